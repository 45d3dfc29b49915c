// A secure-device-manager (SDM) FPGA behind its TAP: the manager takes
// commands through a mailbox and does all the work itself (configuration,
// the flash behind the device, fuses and keys, certificates, trace logs).
//
// Mailbox (two instructions of the device, their opcodes given in SdmConfig):
//   SDM_COMMAND   32-bit data register. Every Update-DR appends the 32 bits
//                 shifted in (bit 0 first) to the command queue as one word.
//   SDM_RESPONSE  33-bit data register. Capture-DR loads bit 0 = 1 and bits
//                 1..32 = the next response word, taking it off the response
//                 queue; while no word is ready it loads all zeros.
// Because every word is one whole scan, the usual one-bit BYPASS padding of
// the other devices of the chain never shifts the framing.
//
// A command is a header word followed by its argument words:
//   header   bits 0..10 command code, 12..22 argument count, 24..27 an id the
//            response echoes, 28..31 the client number (kept, not used).
// When the header and all its arguments are in, the manager runs the command
// and queues the response once the command's busy time has passed (cable
// time, Cable::now_us(): TCK periods and waits):
//   header   bits 0..10 error code (SdmError, 0 = success), 12..22 the count
//            of words that follow, 24..27 the command's id;
//   then that many words. Every command gets a response, a failed one too.
// Byte data travels four bytes a word, the first byte in bits 0..7; a byte
// count comes first and the last word is padded with zeros.
//
// Commands (arguments -> response words):
//   0x001 BOOT_STATUS      -                         boot status word
//   0x002 CHIP_ID          -                         chip id low, high
//   0x003 CONFIG_STATUS    -                         state (SdmState), version,
//                                                    pin status, flags (SdmFlag),
//                                                    error location, error detail
//   0x004 PMF_DIAG_STATUS  -                         byte data: the power-management
//                                                    firmware's status text
//   0x010 CONFIG_BEGIN     byte count, PCF value     -   (drops what was loaded)
//   0x011 CONFIG_DATA      1..256 data words          -
//   0x012 CONFIG_START     -                         -   all bytes in: user mode
//   0x013 CONFIG_CANCEL    -                         -   back to unconfigured
//   0x014 CONFIG_CHECK     -                         bytes held, CRC-32 of them
//   0x018 PR_BEGIN         byte count                -   needs user mode
//   0x019 PR_DATA          1..256 data words          -
//   0x01A PR_END           -                         -   all bytes in: region swapped
//   0x020 FLASH_OPEN       target (SdmTarget)        JEDEC id, size low, size high,
//                                                    1 when secured (else 0)
//   0x021 FLASH_ERASE      address lo, hi, bytes     -   whole 4 KB sectors touched
//   0x022 FLASH_WRITE      address lo, hi, then byte data (at most 1024 bytes);
//                          programming only clears bits, as flash does
//   0x023 FLASH_READ       address lo, hi, bytes (at most 1024)  byte data
//   0x024 FLASH_CLOSE      -                         -
//   0x025 FLASH_SECURE     -                         -   the open flash is locked
//   0x026 RECONFIGURE      -                         -   starts the design held in
//                          the internal flash, else in the flash on chip select 0
//                          (refused with SDM_ERR_DATA when its first sector is blank)
//   0x030 FUSE_READ        bank, volatile            the bank's rows
//   0x031 FUSE_PROGRAM     bank, volatile, rows...   -   bits only ever set
//   0x032 KEY_PROGRAM      volatile, then byte data  -   a non-volatile key once
//   0x033 KEY_STATUS       -                         volatile bytes, CRC-32,
//                                                    non-volatile bytes, CRC-32
//   0x040 OBJECT_WRITE     object (SdmObject), then byte data
//   0x041 OBJECT_READ      object                    byte data
//   0x050 TRACE_LOG        option                    packet count, then per packet:
//                                                    type, then byte data
//   0x051 ATTEST_CERT      certificate type          byte data
//   0x052 ATTEST_CREATE    -                         -   certificates made anew
//
// Effects worth knowing: a decommission certificate (object 3) leaves the
// device decommissioned, after which configuration and key programming are
// refused; a secured flash refuses erase and write; the PR commands need
// user mode, the flash commands do not.
//
// Chain changes: on request the started design makes a device appear just
// before this one on the chain (it takes this TAP's position and this TAP
// moves one towards TDO), or takes away the device just before it. The
// change happens once, at the end of the host packet in which the response
// to CONFIG_START was read (Cable::after_packet).
#pragma once

#include "sim_device.h"
#include "sim_register.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sim {

enum SdmCommand : uint32_t {
    SDM_BOOT_STATUS = 0x001,
    SDM_CHIP_ID = 0x002,
    SDM_CONFIG_STATUS = 0x003,
    SDM_PMF_DIAG_STATUS = 0x004,
    SDM_CONFIG_BEGIN = 0x010,
    SDM_CONFIG_DATA = 0x011,
    SDM_CONFIG_START = 0x012,
    SDM_CONFIG_CANCEL = 0x013,
    SDM_CONFIG_CHECK = 0x014,
    SDM_PR_BEGIN = 0x018,
    SDM_PR_DATA = 0x019,
    SDM_PR_END = 0x01A,
    SDM_FLASH_OPEN = 0x020,
    SDM_FLASH_ERASE = 0x021,
    SDM_FLASH_WRITE = 0x022,
    SDM_FLASH_READ = 0x023,
    SDM_FLASH_CLOSE = 0x024,
    SDM_FLASH_SECURE = 0x025,
    SDM_RECONFIGURE = 0x026,
    SDM_FUSE_READ = 0x030,
    SDM_FUSE_PROGRAM = 0x031,
    SDM_KEY_PROGRAM = 0x032,
    SDM_KEY_STATUS = 0x033,
    SDM_OBJECT_WRITE = 0x040,
    SDM_OBJECT_READ = 0x041,
    SDM_TRACE_LOG = 0x050,
    SDM_ATTEST_CERT = 0x051,
    SDM_ATTEST_CREATE = 0x052,
};

enum SdmError : uint32_t {
    SDM_OK = 0,
    SDM_ERR_UNKNOWN_COMMAND = 1,
    SDM_ERR_LENGTH = 2,        // wrong argument count
    SDM_ERR_STATE = 3,         // not possible in the present state
    SDM_ERR_ARGUMENT = 4,      // address, bank, target or object out of range
    SDM_ERR_NOT_CONFIGURED = 5,
    SDM_ERR_REFUSED = 6,       // decommissioned, secured or key already fused
    SDM_ERR_NO_FLASH = 8,      // nothing at that target, or no flash open
    SDM_ERR_DATA = 9,          // configuration data rejected (count mismatch)
};

// CONFIG_STATUS state word.
enum SdmState : uint32_t {
    SDM_STATE_UNCONFIGURED = 0,
    SDM_STATE_LOADING = 1,  // CONFIG_BEGIN taken, data incomplete
    SDM_STATE_LOADED = 2,   // every byte in, not started
    SDM_STATE_USER_MODE = 3,
};

// CONFIG_STATUS flags word.
enum SdmFlag : uint32_t {
    SDM_FLAG_CONF_DONE = 0x1,
    SDM_FLAG_INIT_DONE = 0x2,
    SDM_FLAG_NSTATUS = 0x4,
    SDM_FLAG_DECOMMISSIONED = 0x10,
    SDM_FLAG_ERROR = 0x80,  // the last configuration failed (location and detail say where)
};

// FLASH_OPEN targets: a quad-SPI chip select, the SD/MMC card, or the
// internal configuration flash.
enum SdmTarget : uint32_t {
    SDM_TARGET_QSPI_LAST = 7,  // chip selects 0..7
    SDM_TARGET_SDMMC = 0x10,
    SDM_TARGET_INTERNAL = 0x20,
};

// OBJECT_WRITE / OBJECT_READ objects.
enum SdmObject : uint32_t {
    SDM_OBJECT_HPS_DEBUG_CERT = 1,
    SDM_OBJECT_COMPACT_CERT = 2,
    SDM_OBJECT_DECOMMISSION_CERT = 3,
    SDM_OBJECT_PUF = 4,
    SDM_OBJECT_WRAPPED_KEY = 5,
    SDM_OBJECT_USER_REQUEST = 6,
    SDM_OBJECT_COUNT = 7,
};

// Trace-log packet types.
enum SdmPacket : uint32_t {
    SDM_PACKET_CONFIG_STATE = 1,
    SDM_PACKET_CHIPID = 11,
    SDM_PACKET_SECURITY_CHALLENGE = 12,
};

constexpr unsigned SDM_MAX_DATA_WORDS = 256;
constexpr unsigned SDM_MAX_FLASH_BYTES = 1024;
constexpr unsigned SDM_FLASH_SECTOR = 4096;

// A flash memory behind the manager, erased to 0xFF, kept sparsely by 4 KB
// sector so that a gigabit part costs only what was written.
class SdmFlash {
public:
    SdmFlash(uint32_t jedec_id, uint64_t size_bytes) : m_jedec_id(jedec_id), m_size(size_bytes) {}
    uint32_t jedec_id() const { return m_jedec_id; }
    uint64_t size() const { return m_size; }
    bool secured() const { return m_secured; }
    void set_secured(bool on) { m_secured = on; }
    // False (nothing done) for a range past the end.
    bool read(uint64_t address, size_t count, uint8_t* out) const;
    bool write(uint64_t address, const uint8_t* data, size_t count);
    bool erase(uint64_t address, uint64_t count);
    std::vector<uint8_t> read(uint64_t address, size_t count) const;
    uint64_t erase_count() const { return m_erases; }

private:
    uint32_t m_jedec_id;
    uint64_t m_size;
    bool m_secured = false;
    uint64_t m_erases = 0;
    std::map<uint64_t, std::vector<uint8_t>> m_sectors;
};

struct SdmConfig {
    uint32_t command_opcode = 0x010;
    uint32_t response_opcode = 0x011;
    uint64_t chip_id = 0x00C0FFEE12345678ull;
    uint32_t firmware_version = 0x00050001;
    // Largest configuration image in bytes (0: any).
    uint64_t config_bytes = 0;
    // Internal configuration flash (0: none).
    uint64_t internal_flash_bytes = 0;
    unsigned fuse_banks = 4;
    unsigned fuse_rows = 8;
    // Busy times in microseconds of cable time.
    uint64_t command_us = 5;
    uint64_t startup_us = 2000;
    uint64_t erase_us_per_sector = 200;
};

class SdmDevice : public DeviceModel {
public:
    explicit SdmDevice(SdmConfig config = SdmConfig());
    ~SdmDevice() override;
    // Whether a description is of a device with a manager's mailbox: it has
    // "SDM_COMMAND" and "SDM_RESPONSE" opcodes.
    static bool describes(const DeviceDesc& desc);
    // The configuration a description gives: its mailbox opcodes and the
    // facts "config_bytes" and "internal_flash_bytes"; the rest default.
    static SdmConfig config_of(const DeviceDesc& desc);

    DataRegister* data_register(uint32_t instruction) override;
    void on_wait(uint64_t microseconds) override;

    const SdmConfig& config() const { return m_config; }

    // --- What the device holds.
    SdmState state() const { return m_state; }
    bool configured() const { return m_state == SDM_STATE_USER_MODE; }
    // The image of the last started configuration (or of the one loading).
    const std::vector<uint8_t>& configuration() const { return m_config_image; }
    uint32_t pcf_value() const { return m_pcf_value; }
    unsigned configurations() const { return m_configurations; }
    const std::vector<uint8_t>& pr_image() const { return m_pr_image; }
    unsigned reconfigurations() const { return m_reconfigurations; }
    bool decommissioned() const { return m_decommissioned; }
    // Fuse rows of a bank (volatile: the volatile shadow); empty past the end.
    std::vector<uint32_t> fuses(unsigned bank, bool is_volatile = false) const;
    const std::vector<uint8_t>& key(bool is_volatile) const { return is_volatile ? m_volatile_key : m_nv_key; }
    const std::vector<uint8_t>& object(SdmObject object) const;
    unsigned attestation_creations() const { return m_attest_creations; }
    uint32_t last_trace_option() const { return m_trace_option; }
    // Every command code taken, in order.
    const std::vector<uint32_t>& command_log() const { return m_command_log; }

    // --- Flash behind the manager.
    SdmFlash& add_qspi(unsigned chip_select, uint32_t jedec_id, uint64_t size_bytes);
    SdmFlash& add_sdmmc(uint64_t size_bytes);
    // Null when nothing is at that target.
    SdmFlash* flash(uint32_t target);

    // --- Bench knobs.
    // The next successful CONFIG_START makes `desc` appear just before this
    // device, or the device just before it leave the chain.
    void appear_after_configuration(DeviceDesc desc);
    void leave_after_configuration();
    // The next command with this code answers `error` and does nothing.
    void fail_command(uint32_t code, SdmError error) { m_failures[code] = error; }
    // Responses never become ready (a hung manager).
    void set_unresponsive(bool on) { m_unresponsive = on; }
    void set_pmf_status(const std::string& text) { m_pmf_status = text; }
    // Presets the rows of a bank (volatile: the volatile shadow), as fuses
    // blown before the run; rows past the bank's are dropped, missing ones
    // stay 0. Nothing for a bank past the end.
    void set_fuses(unsigned bank, const std::vector<uint32_t>& rows, bool is_volatile = false);

private:
    class CommandRegister;
    class ResponseRegister;

    void push_command_word(uint32_t word);
    uint64_t response_word();
    void execute(uint32_t header, const std::vector<uint32_t>& args);
    SdmError run(uint32_t code, const std::vector<uint32_t>& args, std::vector<uint32_t>& out, uint64_t& busy_us);
    SdmError flash_command(uint32_t code, const std::vector<uint32_t>& args, std::vector<uint32_t>& out,
                           uint64_t& busy_us);
    SdmError secure_command(uint32_t code, const std::vector<uint32_t>& args, std::vector<uint32_t>& out);
    void schedule_chain_change();
    uint64_t now_us() const;

    SdmConfig m_config;
    std::unique_ptr<CommandRegister> m_command;
    std::unique_ptr<ResponseRegister> m_response;
    std::vector<uint32_t> m_pending;  // header and arguments of the command coming in
    struct Response {
        uint64_t ready_at_us;
        std::vector<uint32_t> words;
        bool starts_design;
    };
    std::vector<Response> m_responses;
    size_t m_response_pos = 0;  // next word of m_responses.front()
    uint64_t m_local_us = 0;    // time seen without a cable (models tested alone)

    SdmState m_state = SDM_STATE_UNCONFIGURED;
    uint64_t m_expected_bytes = 0;
    std::vector<uint8_t> m_config_image;
    uint32_t m_pcf_value = 0;
    unsigned m_configurations = 0;
    uint32_t m_error_location = 0;
    uint32_t m_error_detail = 0;
    bool m_pr_active = false;
    uint64_t m_pr_expected = 0;
    std::vector<uint8_t> m_pr_image;
    unsigned m_reconfigurations = 0;
    bool m_decommissioned = false;

    std::map<uint32_t, std::unique_ptr<SdmFlash>> m_flash;
    uint32_t m_open_flash = 0xFFFFFFFF;

    std::vector<std::vector<uint32_t>> m_fuses;
    std::vector<std::vector<uint32_t>> m_volatile_fuses;
    std::vector<uint8_t> m_volatile_key;
    std::vector<uint8_t> m_nv_key;
    std::vector<std::vector<uint8_t>> m_objects;
    unsigned m_attest_creations = 0;
    uint32_t m_trace_option = 0;
    std::string m_pmf_status;

    enum class ChainChange { None, Appear, Leave };
    ChainChange m_chain_change = ChainChange::None;
    DeviceDesc m_appearing;
    std::map<uint32_t, SdmError> m_failures;
    bool m_unresponsive = false;
    std::vector<uint32_t> m_command_log;
};

// CRC-32 (IEEE 802.3, reflected, as zlib computes it) of a byte range: the
// check value of CONFIG_CHECK and KEY_STATUS.
uint32_t sdm_crc32(const uint8_t* data, size_t count);

} // namespace sim
