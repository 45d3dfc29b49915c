// One target device behind one download cable: the cable selected by name
// or persistent id, the scanned JTAG chain as chain elements, the device at
// a 1-based position of it, and the device API object that serves the
// device's secure device manager while it is open.
#pragma once

#include "pgmtcl_device_api_sdm.h"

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

    const std::vector<std::string>& get_device_names() const { return m_device_names; }

private:
    friend class PGMTCL_DEVICE_API_SDM;

    // The open device API, or null after reporting that none is open.
    PGMTCL_DEVICE_API* api() const;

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
