// The device-management API of a selected device, and its implementation
// for devices with a secure device manager, which does all its work through
// the programmer's custom engine object (the device-manager utility, engine
// type 22). The object holds that engine open from init to terminate or its
// destruction; only one can be open per programmer.
#pragma once

#include <tcl.h>

#include <map>
#include <string>
#include <vector>

class PGME_PROGRAMMER;
class PGM_CHAIN_ELEMENT;
class PGMTCL_DEVICE;
class PGMALGO_DO_SDM_UTIL;

// The keys of a device-information report, in order; the names table below
// gives each key's display name (the last key's is empty: the error text
// after the error message).
enum PGMTCL_DEVICE_INFO_PARAM : int {
    PGMTCL_DEVICE_INFO_NAME = 0,
    PGMTCL_DEVICE_INFO_JTAG_ID,
    PGMTCL_DEVICE_INFO_CHIP_ID,
    PGMTCL_DEVICE_INFO_BOOT_STATUS,
    PGMTCL_DEVICE_INFO_STATE,
    PGMTCL_DEVICE_INFO_MSEL,
    PGMTCL_DEVICE_INFO_NSTATUS, // first of the eleven status flags
    PGMTCL_DEVICE_INFO_NCONFIG,
    PGMTCL_DEVICE_INFO_CONF_DONE,
    PGMTCL_DEVICE_INFO_INIT_DONE,
    PGMTCL_DEVICE_INFO_CVP_DONE,
    PGMTCL_DEVICE_INFO_SEU_ERROR,
    PGMTCL_DEVICE_INFO_HPS_COLDRESET,
    PGMTCL_DEVICE_INFO_HPS_WARMRESET,
    PGMTCL_DEVICE_INFO_POR_WAIT,
    PGMTCL_DEVICE_INFO_CMF_TRANSITION_DISABLED,
    PGMTCL_DEVICE_INFO_PROVISION_CMF,
    PGMTCL_DEVICE_INFO_ERROR_LOCATION, // first of the error texts
    PGMTCL_DEVICE_INFO_ERROR_DETAIL,
    PGMTCL_DEVICE_INFO_MAJOR_ERROR_CODE,
    PGMTCL_DEVICE_INFO_MAJOR_ERROR_TYPE,
    PGMTCL_DEVICE_INFO_MINOR_ERROR_CODE,
    PGMTCL_DEVICE_INFO_MINOR_ERROR_TYPE,
    PGMTCL_DEVICE_INFO_ERROR_MESSAGE,
    PGMTCL_DEVICE_INFO_VID,
    PGMTCL_DEVICE_INFO_DEV_IN_TEST,
    PGMTCL_DEVICE_INFO_CLOCK_SOURCE,
    PGMTCL_DEVICE_INFO_ERROR_TEXT,
    PGMTCL_DEVICE_INFO_PARAM_COUNT
};
extern const char* const PGMTCL_DEVICE_INFO_PARAM_NAME[PGMTCL_DEVICE_INFO_PARAM_COUNT];

// --- Quad-SPI flash and remote update
// The keys of a quad-SPI flash description (names in the table below).
enum PGMTCL_QSPI_FLASH_INFO_PARAM : int {
    PGMTCL_QSPI_FLASH_INFO_MANUFACTURER = 0,
    PGMTCL_QSPI_FLASH_INFO_TYPE,
    PGMTCL_QSPI_FLASH_INFO_DENSITY,
    PGMTCL_QSPI_FLASH_INFO_DENSITY_IN_BYTES,
    PGMTCL_QSPI_FLASH_INFO_PARAM_COUNT
};
extern const char* const PGMTCL_QSPI_FLASH_INFO_PARAM_NAME[PGMTCL_QSPI_FLASH_INFO_PARAM_COUNT];

// The keys of a remote-update status report; the last one's display name
// is empty (the error text after the error message).
enum PGMTCL_RSU_STATUS_PARAM : int {
    PGMTCL_RSU_STATUS_CURRENT_IMAGE_ADDRESS = 0,
    PGMTCL_RSU_STATUS_FAILING_IMAGE_ADDRESS,
    PGMTCL_RSU_STATUS_DCMF_INDEX,
    PGMTCL_RSU_STATUS_DCMF_VERSION,
    PGMTCL_RSU_STATUS_ACMF_VERSION,
    PGMTCL_RSU_STATUS_RETRY_COUNTER,
    PGMTCL_RSU_STATUS_ERROR_SOURCE, // first of the error texts
    PGMTCL_RSU_STATUS_ERROR_LOCATION,
    PGMTCL_RSU_STATUS_ERROR_DETAILS,
    PGMTCL_RSU_STATUS_MAJOR_ERROR_CODE,
    PGMTCL_RSU_STATUS_MAJOR_ERROR_TYPE,
    PGMTCL_RSU_STATUS_MINOR_ERROR_CODE,
    PGMTCL_RSU_STATUS_MINOR_ERROR_TYPE,
    PGMTCL_RSU_STATUS_ERROR_MESSAGE,
    PGMTCL_RSU_STATUS_ERROR_TEXT,
    PGMTCL_RSU_STATUS_PARAM_COUNT
};
extern const char* const PGMTCL_RSU_STATUS_PARAM_NAME[PGMTCL_RSU_STATUS_PARAM_COUNT];

// The remote-update structures read from the flash; the caller of the
// readers owns (deletes) the records.
struct PGMTCL_RSU_SUB_PARTITION_ENTRY {
    std::string name;
    unsigned long long start_offset = 0; // bytes from the start of the flash
    unsigned length = 0;                 // bytes
    unsigned flags = 0;
};
struct PGMTCL_RSU_SUB_PARTITION_TABLE {
    unsigned version = 0;
    unsigned checksum = 0; // as stored, not checked
    std::vector<PGMTCL_RSU_SUB_PARTITION_ENTRY> entries;
};
struct PGMTCL_RSU_CONFIG_POINTER_BLOCK {
    unsigned header_size = 0;
    unsigned block_size = 0;
    unsigned image_pointer_offset = 0; // bytes from the start of the block
    unsigned slot_count = 0;
    // The slots that are not empty, in slot order.
    std::vector<unsigned long long> image_pointers;
};
// --- End of quad-SPI flash and remote update

class PGMTCL_DEVICE_API {
public:
    virtual ~PGMTCL_DEVICE_API() = default;
    virtual int get_type() const = 0;
    virtual bool init(PGMTCL_DEVICE* device) = 0;
    virtual bool terminate() = 0;
    // Adds the device manager's keys (CHIP ID onwards) as far as the device
    // reports them; other entries stay.
    virtual bool get_device_info(std::map<PGMTCL_DEVICE_INFO_PARAM, std::string>& info) = 0;
    // --- Quad-SPI flash and remote update
    // A quad-SPI session: qspi_open (with `set_chip_select` it also selects
    // the API's chip select), qspi_close; the chip select for later opens.
    virtual bool qspi_open(bool set_chip_select) = 0;
    virtual bool qspi_close() = 0;
    virtual bool qspi_set_chip_select(unsigned chip_select) = 0;
    // Manufacturer, type and density of the flash on the chip select.
    virtual bool qspi_read_flash_info(std::map<PGMTCL_QSPI_FLASH_INFO_PARAM, std::string>& info) = 0;
    // `count` (1 to 8) bytes a flash command answers, as a new[] array.
    virtual bool qspi_read_register(unsigned command, unsigned count, unsigned char** bytes) = 0;
    // Flash words from a byte address: a new[] array the caller frees.
    virtual bool qspi_read_memory(unsigned address, unsigned word_count, unsigned** words) = 0;
    virtual bool qspi_write_memory(unsigned address, unsigned word_count, const unsigned* words) = 0;
    virtual bool qspi_erase_memory(unsigned address, unsigned size_kb) = 0;
    virtual bool qspi_verify_memory(unsigned address, unsigned word_count, const unsigned* words) = 0;
    // Status operations: 0 success, else the engine's status.
    virtual unsigned qspi_read_register_advance(unsigned command, unsigned count, unsigned param1, unsigned param2,
                                                unsigned param3, unsigned char** bytes) = 0;
    virtual unsigned qspi_read_config_sfdp(unsigned** words) = 0;
    virtual unsigned qspi_write_config(const unsigned* words) = 0;
    virtual unsigned qspi_reset(bool hard) = 0;
    // Remote update.
    virtual bool rsu_get_status(std::map<PGMTCL_RSU_STATUS_PARAM, std::string>& status) = 0;
    virtual bool rsu_image_update(unsigned long long address) = 0;
    virtual bool rsu_reset_retry_counter() = 0;
    virtual bool rsu_clean_log() = 0;
    // Copy 0 (`first`) or 1 of a structure read from the flash; a new
    // record, or null after posting why.
    virtual PGMTCL_RSU_SUB_PARTITION_TABLE* rsu_get_sub_partition_table(bool first) = 0;
    virtual PGMTCL_RSU_CONFIG_POINTER_BLOCK* rsu_get_configuration_pointer_block(bool first) = 0;
    // --- End of quad-SPI flash and remote update
    // --- HPS reset and trace log
    // Captures the device manager's debug trace log with that trace option
    // into the file `file_name` (the packets as the device gives them, see
    // PGMALGO_TRACE_LOG_CAPTURE). False, with the engine's message posted,
    // when the log could not be read or written. Leaves the programmer
    // without a device-manager engine: other operations fail until the next
    // init.
    virtual bool capture_debug_trace_log(std::string file_name, unsigned trace_option) = 0;
    // --- End of HPS reset and trace log
    // The exchange decoded into `text` (on failure the decoded error code of
    // the response, when one came); nothing is posted.
    virtual bool send_command(unsigned code, const unsigned* arguments, unsigned count, std::string& text) = 0;
    // The response and, when `command` is given, the words sent, as new[]
    // arrays the caller frees; nothing is decoded or posted.
    virtual bool send_command(unsigned code, const unsigned* arguments, unsigned count, unsigned** response,
                              unsigned* response_count, unsigned** command, unsigned* command_count) = 0;
    virtual std::string decode_command(unsigned value, const unsigned* words, unsigned count) = 0;
    virtual std::string decode_response(const unsigned* words, unsigned count) = 0;
    virtual std::string decode_response_error_code(unsigned code) = 0;
    // --- HPS reset and trace log
    // Resets the device's hard processor system, warm or cold, and with a
    // file name then loads that file's image through the device manager.
    // "" (or the engine's own text) when all went well, else the report of
    // what failed.
    virtual std::string hps_reset(std::string file_name, bool warm) = 0;
    // --- End of HPS reset and trace log
};

class PGMTCL_DEVICE_API_SDM : public PGMTCL_DEVICE_API {
public:
    PGMTCL_DEVICE_API_SDM() = default;
    // Closes the custom engine when this object holds it open.
    ~PGMTCL_DEVICE_API_SDM() override;
    PGMTCL_DEVICE_API_SDM(const PGMTCL_DEVICE_API_SDM&) = delete;
    PGMTCL_DEVICE_API_SDM& operator=(const PGMTCL_DEVICE_API_SDM&) = delete;

    int get_type() const override { return 0; }
    // Binds to the device object and opens the device-manager engine for
    // its selected device. False when it cannot be opened.
    bool init(PGMTCL_DEVICE* device) override;
    bool terminate() override;
    bool get_device_info(std::map<PGMTCL_DEVICE_INFO_PARAM, std::string>& info) override;
    // --- Quad-SPI flash and remote update (pgmtcl_device_api_sdm_qspi.cpp, _rsu.cpp)
    bool qspi_open(bool set_chip_select) override;
    bool qspi_close() override;
    bool qspi_set_chip_select(unsigned chip_select) override;
    bool qspi_read_flash_info(std::map<PGMTCL_QSPI_FLASH_INFO_PARAM, std::string>& info) override;
    bool qspi_read_register(unsigned command, unsigned count, unsigned char** bytes) override;
    bool qspi_read_memory(unsigned address, unsigned word_count, unsigned** words) override;
    bool qspi_write_memory(unsigned address, unsigned word_count, const unsigned* words) override;
    bool qspi_erase_memory(unsigned address, unsigned size_kb) override;
    bool qspi_verify_memory(unsigned address, unsigned word_count, const unsigned* words) override;
    unsigned qspi_read_register_advance(unsigned command, unsigned count, unsigned param1, unsigned param2,
                                        unsigned param3, unsigned char** bytes) override;
    unsigned qspi_read_config_sfdp(unsigned** words) override;
    unsigned qspi_write_config(const unsigned* words) override;
    unsigned qspi_reset(bool hard) override;
    bool rsu_get_status(std::map<PGMTCL_RSU_STATUS_PARAM, std::string>& status) override;
    bool rsu_image_update(unsigned long long address) override;
    bool rsu_reset_retry_counter() override;
    bool rsu_clean_log() override;
    PGMTCL_RSU_SUB_PARTITION_TABLE* rsu_get_sub_partition_table(bool first) override;
    PGMTCL_RSU_CONFIG_POINTER_BLOCK* rsu_get_configuration_pointer_block(bool first) override;
    // Describes the flash of an identifier (bits 0-7 manufacturer, 8-15
    // memory type, 16-23 capacity) from the flash database: all four keys
    // are written; true when the flash is known.
    bool get_qspi_flash_info(unsigned identifier, std::map<PGMTCL_QSPI_FLASH_INFO_PARAM, std::string>& info);
    // --- End of quad-SPI flash and remote update

    bool send_command(unsigned code, const unsigned* arguments, unsigned count, std::string& text) override;
    bool send_command(unsigned code, const unsigned* arguments, unsigned count, unsigned** response,
                      unsigned* response_count, unsigned** command, unsigned* command_count) override;
    std::string decode_command(unsigned value, const unsigned* words, unsigned count) override;
    std::string decode_response(const unsigned* words, unsigned count) override;
    std::string decode_response_error_code(unsigned code) override;
    // --- HPS reset and trace log
    bool capture_debug_trace_log(std::string file_name, unsigned trace_option) override;
    std::string hps_reset(std::string file_name, bool warm) override;
    // The first line of the report of an HPS reset the device did not take.
    static std::string hps_reset_refusal(bool warm);
    // --- End of HPS reset and trace log

    // Posts the engine object's pending message (taken from it) to the
    // interpreter; nothing when there is none. The mailbox commands leave
    // theirs for the caller: the device posts it for a refused command in
    // the buffer form, whose caller gets no decoded text.
    void post_pending_message();

private:
    // The programmer's current engine object as the device-manager utility;
    // null, reported as an internal error, when none is open (after
    // terminate, a failed init or a trace-log capture).
    PGMALGO_DO_SDM_UTIL* engine() const;
    // Builds the command (header word, then the arguments) into a new[]
    // array `words` of count + 1 words and sends it; `size_check` names the
    // failed check of a count or buffer that cannot be sent. `words` stays
    // null when nothing was sent.
    bool exchange(unsigned code, const unsigned* arguments, unsigned count, const char* size_check,
                  unsigned** response, unsigned* response_count, unsigned** words);
    // --- HPS reset and trace log
    // Loads the HPS image of `file_name` into the selected device and checks
    // that the device took it; what failed is appended to `report`.
    bool load_hps_image(const std::string& file_name, std::string& report);
    // --- End of HPS reset and trace log

    // --- Quad-SPI flash and remote update
    // Reads copy `first` ? 0 : 1 of a remote-update structure (the table
    // or the block) into a new[] array of 1024 words, or null after posting.
    unsigned* read_rsu_structure(bool table, bool first);
    // `call(engine)` under the failure convention: a false (or non-zero
    // status) result posts the pending message; `failure` without an engine.
    template <typename Result, typename Call>
    Result engine_call(Result failure, Call call)
    {
        PGMALGO_DO_SDM_UTIL* sdm = engine();
        if (sdm == nullptr)
            return failure;
        const Result result = call(sdm);
        if (!succeeded(result))
            post_pending_message();
        return result;
    }
    static bool succeeded(bool ok) { return ok; }
    static bool succeeded(unsigned status) { return status == 0; }
    // --- End of quad-SPI flash and remote update

    PGME_PROGRAMMER* m_programmer = nullptr;
    std::vector<PGM_CHAIN_ELEMENT*>* m_device_chain = nullptr;
    unsigned m_device_index = 0;
    unsigned m_qspi_chip_select = 0;
    Tcl_Interp* m_interp = nullptr;
    // --- HPS reset and trace log
    // This object opened the programmer's custom engine and still holds it.
    // The programmer is shared: an object whose open was refused, or that
    // gave the engine up for a trace log, neither uses nor closes the engine
    // another object opened since.
    bool m_engine_open = false;
    // --- End of HPS reset and trace log
};
