// One target device behind one download cable: the cable selected by name
// or persistent id, the scanned JTAG chain as chain elements, the device at
// a 1-based position of it, and the device API object that serves the
// device's secure device manager while it is open.
#pragma once

#include "pgmtcl_device_api_sdm.h"
#include "sup_fio.h" // quad-SPI flash files

#include <tcl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class PGME_PROGRAMMER;
class PGM_CHAIN_ELEMENT;

class PGMTCL_DEVICE {
public:
    // A null programmer is an internal error; the object is then not usable.
    PGMTCL_DEVICE(PGME_PROGRAMMER* programmer, Tcl_Interp* interp);
    ~PGMTCL_DEVICE();
    PGMTCL_DEVICE(const PGMTCL_DEVICE&) = delete;
    PGMTCL_DEVICE& operator=(const PGMTCL_DEVICE&) = delete;

    // Select the cable, then scan its chain afresh. A name that matches no
    // cable or several leaves the device as it was.
    bool set_device_cable(std::string name);
    bool set_device_cable(unsigned hardware_id);
    // Scans the chain unless one is held; `lookup_by_idcode` lets a device
    // be found by its IDCODE alone.
    bool create_chain(bool lookup_by_idcode);
    // Selects the device at the 1-based `index` (taken as signed).
    bool set_device_index(unsigned index);

    // Opens the device API for the selected device; terminate closes it
    // (always true); clear closes everything and drops the chain.
    bool init();
    bool terminate();
    bool clear();

    // Name and JTAG ID of the selected device, then the device API's keys
    // when it is open.
    bool get_device_info(std::map<PGMTCL_DEVICE_INFO_PARAM, std::string>& info);

    // A mailbox command: the response and the words sent (header first) are
    // new[] arrays the caller frees. Needs an open device API.
    bool send_command(unsigned code, const unsigned* arguments, unsigned count, unsigned** response,
                      unsigned* response_count, unsigned** command, unsigned* command_count);

    // The same exchange decoded into `text` (or the decoded error code of a
    // refusal); the readable forms of commands, responses and error codes.
    // Each needs an open device API ("" or false without one).
    bool send_command(unsigned code, const unsigned* arguments, unsigned count, std::string& text);
    std::string decode_command(unsigned code, const unsigned* arguments, unsigned count);
    // "" without asking the API for no words.
    std::string decode_response(const unsigned* words, unsigned count);
    std::string decode_response_error_code(unsigned code);

    // --- HPS reset and trace log
    // The device API's trace-log capture into `file_name`; afterwards the
    // other device-manager operations need a new init. Needs an open API.
    bool capture_debug_trace_log(std::string file_name, unsigned trace_option);
    // The device API's HPS reset (and image load with a file name): its
    // report, "" when all went well. Needs an open API: without one the
    // report is the line of a reset that could not be sent.
    std::string hps_reset(std::string file_name, bool warm);
    // The orderable part numbers of the devices that answer with the selected
    // device's IDCODE, in the device list's order, each once.
    std::vector<std::string> get_possible_opns();
    // --- End of HPS reset and trace log

    // --- Quad-SPI flash and remote update (pgmtcl_device_qspi.cpp)
    // Each needs an open device API. The quad-SPI operations open a flash
    // session around themselves (with the chip select set up) unless a
    // debug session is held open; the u32 ones answer 1301 when that
    // session cannot be opened, else 0 or the engine's status.
    // A debug session keeps one flash session open across calls.
    void set_qspi_debug_session(bool open);
    // On success also the chip select of later sessions.
    bool qspi_set_chip_select(unsigned chip_select);
    bool qspi_read_flash_info(std::map<PGMTCL_QSPI_FLASH_INFO_PARAM, std::string>& info);
    bool qspi_read_register(unsigned command, unsigned count, unsigned char** bytes);
    unsigned qspi_read_register_advance(unsigned command, unsigned count, unsigned param1, unsigned param2,
                                        unsigned param3, unsigned char** bytes);
    // Words from a byte address of the flash, a new[] array the caller frees.
    bool qspi_read_memory(unsigned address, unsigned word_count, unsigned** words);
    bool qspi_write_memory(unsigned address, unsigned word_count, const unsigned* words);
    bool qspi_erase_memory(unsigned address, unsigned size_kb);
    unsigned qspi_read_config_sfdp(unsigned** words);
    unsigned qspi_write_config(const unsigned* words);
    unsigned qspi_reset(bool hard);
    // Files of raw flash bytes (.rpd): read `word_count` words into the
    // file, write the file's words (a whole number of them), verify the
    // flash against the file.
    bool qspi_read_memory(unsigned address, unsigned word_count, FIO_PATH file);
    bool qspi_write_memory(unsigned address, FIO_PATH file);
    bool qspi_verify_memory(unsigned address, FIO_PATH file);
    // Remote update, without a flash session of their own (the two readers
    // open theirs).
    bool rsu_get_status(std::map<PGMTCL_RSU_STATUS_PARAM, std::string>& status);
    bool rsu_image_update(unsigned long long address);
    bool rsu_reset_retry_counter();
    bool rsu_clean_log();
    PGMTCL_RSU_SUB_PARTITION_TABLE* rsu_get_sub_partition_table(bool first);
    PGMTCL_RSU_CONFIG_POINTER_BLOCK* rsu_get_configuration_pointer_block(bool first);
    // --- End of quad-SPI flash and remote update

    const std::vector<std::string>& get_device_names() const { return m_device_names; }

private:
    friend class PGMTCL_DEVICE_API_SDM;

    // The open device API, or null after reporting that none is open.
    PGMTCL_DEVICE_API* api() const;
    // --- Quad-SPI flash and remote update
    // `call(api)` inside a flash session of its own unless a debug session
    // is open; `no_session` when that session cannot be opened, `failure`
    // without an API.
    template <typename Result, typename Call>
    Result in_qspi_session(Result failure, Result no_session, Call call);
    // Ends a debug session (clear does it first).
    void close_qspi_debug_session();
    // --- End of quad-SPI flash and remote update

    Tcl_Interp* m_interp;
    std::string m_cable_name;
    unsigned m_hardware_id;
    unsigned m_qspi_chip_select;
    unsigned m_device_index;
    bool m_qspi_debug_session;
    PGME_PROGRAMMER* m_programmer;
    std::vector<std::string> m_device_names;
    std::vector<PGM_CHAIN_ELEMENT*> m_device_chain;
    PGM_CHAIN_ELEMENT* m_selected_element;
    std::unique_ptr<PGMTCL_DEVICE_API> m_api;
    // Non-zero: the device API opens the custom engine in simulation mode.
    uint64_t m_simulation_value;
};
