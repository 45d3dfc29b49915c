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

class PGMTCL_DEVICE_API {
public:
    virtual ~PGMTCL_DEVICE_API() = default;
    virtual int get_type() const = 0;
    virtual bool init(PGMTCL_DEVICE* device) = 0;
    virtual bool terminate() = 0;
    // Adds the device manager's keys (CHIP ID onwards) as far as the device
    // reports them; other entries stay.
    virtual bool get_device_info(std::map<PGMTCL_DEVICE_INFO_PARAM, std::string>& info) = 0;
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
};

class PGMTCL_DEVICE_API_SDM : public PGMTCL_DEVICE_API {
public:
    PGMTCL_DEVICE_API_SDM() = default;
    // Closes the custom engine when a programmer is bound.
    ~PGMTCL_DEVICE_API_SDM() override;
    PGMTCL_DEVICE_API_SDM(const PGMTCL_DEVICE_API_SDM&) = delete;
    PGMTCL_DEVICE_API_SDM& operator=(const PGMTCL_DEVICE_API_SDM&) = delete;

    int get_type() const override { return 0; }
    // Binds to the device object and opens the device-manager engine for
    // its selected device. False when it cannot be opened.
    bool init(PGMTCL_DEVICE* device) override;
    bool terminate() override;
    bool get_device_info(std::map<PGMTCL_DEVICE_INFO_PARAM, std::string>& info) override;

    bool send_command(unsigned code, const unsigned* arguments, unsigned count, std::string& text) override;
    bool send_command(unsigned code, const unsigned* arguments, unsigned count, unsigned** response,
                      unsigned* response_count, unsigned** command, unsigned* command_count) override;
    std::string decode_command(unsigned value, const unsigned* words, unsigned count) override;
    std::string decode_response(const unsigned* words, unsigned count) override;
    std::string decode_response_error_code(unsigned code) override;

private:
    // The programmer's current engine object as the device-manager utility;
    // null when none is open (after terminate or a failed init).
    PGMALGO_DO_SDM_UTIL* engine() const;
    // Posts the engine object's pending message (taken from it) to the
    // interpreter; nothing when there is none.
    void post_pending_message();
    // Builds the command (header word, then the arguments) into a new[]
    // array `words` of count + 1 words and sends it; `size_check` names the
    // failed check of a count or buffer that cannot be sent. `words` stays
    // null when nothing was sent.
    bool exchange(unsigned code, const unsigned* arguments, unsigned count, const char* size_check,
                  unsigned** response, unsigned* response_count, unsigned** words);

    PGME_PROGRAMMER* m_programmer = nullptr;
    std::vector<PGM_CHAIN_ELEMENT*>* m_device_chain = nullptr;
    unsigned m_device_index = 0;
    unsigned m_qspi_chip_select = 0;
    Tcl_Interp* m_interp = nullptr;
};
