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
//   0x010 CONFIG_BEGIN     byte count, PCF value     -   (drops what was loaded);
//                          a device of a known image size (config_bytes)
//                          takes that count only, else SDM_ERR_DATA
//   0x011 CONFIG_DATA      1..256 data words          -
//   0x012 CONFIG_START     -                         -   all bytes in: user mode
//   0x013 CONFIG_CANCEL    -                         -   back to unconfigured
//   0x014 CONFIG_CHECK     -                         bytes held, CRC-32 of them
//   0x018 PR_BEGIN         byte count                -   needs user mode
//   0x019 PR_DATA          1..256 data words          -
//   0x01A PR_END           -                         -   all bytes in: region swapped;
//                          SDM_ERR_DATA when PR_DATA brought words past the count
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
//   0x040 OBJECT_WRITE     object (SdmObject), then byte data: some bytes;
//                          for the compact and decommission certificates a
//                          whole compact certificate ("CCRT", type, subtype,
//                          key chain, payload count, payload, CRC-32: the
//                          format of prg_dev's compact-certificate writer),
//                          type 10 subtype 26 for decommission, another type
//                          for the compact one; else SDM_ERR_DATA
//   0x041 OBJECT_READ      object                    byte data
//   0x050 TRACE_LOG        option                    packet count, then per packet:
//                                                    type, then byte data
//   0x051 ATTEST_CERT      certificate type (0x1, 0x2, 0x4, ... 0x80,   byte data
//                          0x20000000, 0x60000000; else SDM_ERR_ARGUMENT)
//   0x052 ATTEST_CREATE    -                         -   certificates made anew
// --- HPS reset and trace log
//   0x047 HPS_RESET        - (cold) or 1 word:       -   the hard processor system
//                          0 cold, 1 warm                restarts (hps_resets counts
//                          it); a warm reset needs a running design (else
//                          SDM_ERR_NOT_CONFIGURED), no reset while a configuration
//                          is loading (SDM_ERR_STATE) or once decommissioned
//                          (SDM_ERR_REFUSED); any other word is SDM_ERR_ARGUMENT.
//                          Code 71: the number the host's HPS reset sends.
// --- End of HPS reset and trace log
// --- Quad-SPI flash and remote update
// The quad-SPI interface works in sessions, one at a time, apart from the
// FLASH_* commands above. A session starts on chip select 0 when a flash is
// there (else on none until QSPI_SET_CS). Every command but OPEN and CLOSE
// needs the session (else SDM_ERR_STATE), the data and register commands a
// flash on the session's chip select (else SDM_ERR_NO_FLASH); a range past
// the flash's end is SDM_ERR_ARGUMENT, a write or erase of a secured flash
// SDM_ERR_REFUSED.
//   0x070 QSPI_OPEN        -                         chip select (0xFFFFFFFF: none),
//                                                    JEDEC id, size low, size high;
//                          SDM_ERR_STATE while a session is open
//   0x071 QSPI_CLOSE       -                         -   (also without a session)
//   0x072 QSPI_SET_CS      chip select (0..7)        JEDEC id, size low, size high
//   0x073 QSPI_READ        address lo, hi, words (1..256)    the words: four flash
//                                                    bytes a word, the first in bits 0..7
//   0x074 QSPI_WRITE       address lo, hi, 1..256 words  -  programming only clears bits
//   0x075 QSPI_ERASE       address lo, hi, bytes lo, hi  -  address and byte count in
//                          whole erase sectors (4 KB, the flash's smallest erase type,
//                          else SDM_ERR_ARGUMENT)
//   0x076 QSPI_READ_REGISTER  flash opcode, bytes (1..8),     byte data: what the flash
//                          address bytes (0, 3 or 4),        answers (SdmFlash::read_register)
//                          address, dummy cycles
//   0x077 QSPI_READ_CONFIG -                         the manager's flash configuration:
//                                                    16 words, the flash's SFDP basic
//                                                    parameter table unless written
//   0x078 QSPI_WRITE_CONFIG  16 words                -   the configuration of the
//                                                    session's chip select
//   0x079 QSPI_RESET       hard (0 or 1)             -   resets the flash (qspi_resets
//                          counts it); a hard reset also drops a written configuration
// Remote update: the manager runs application images from the flash on chip
// select 0 and keeps what happened in its RSU state (SdmRsuState).
//   0x080 RSU_STATUS       -                         current image lo, hi, failing image
//                          lo, hi, error code (major << 16 | minor, 0: none), error
//                          location, error details, DCMF index, DCMF version, ACMF
//                          version, retry counter, error source (0 none, 1 decision
//                          firmware, 2 application image)
//   0x081 RSU_IMAGE_UPDATE address lo, hi            -   starts the image there (user
//                          mode); a blank first sector there is SDM_ERR_DATA, recorded
//                          as the failing image (major 1, minor 1, source 2) and
//                          counted by the retry counter; past the end SDM_ERR_ARGUMENT
//   0x082 RSU_NOTIFY       flags, stage              -   flag 1 resets the retry
//                          counter, 2 clears the failure record, 4 records the stage
//                          (notified_stages); any other flag is SDM_ERR_ARGUMENT
// --- End of quad-SPI flash and remote update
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
    // --- HPS reset and trace log
    SDM_HPS_RESET = 0x047,
    // --- End of HPS reset and trace log
    // --- Quad-SPI flash and remote update
    SDM_QSPI_OPEN = 0x070,
    SDM_QSPI_CLOSE = 0x071,
    SDM_QSPI_SET_CS = 0x072,
    SDM_QSPI_READ = 0x073,
    SDM_QSPI_WRITE = 0x074,
    SDM_QSPI_ERASE = 0x075,
    SDM_QSPI_READ_REGISTER = 0x076,
    SDM_QSPI_READ_CONFIG = 0x077,
    SDM_QSPI_WRITE_CONFIG = 0x078,
    SDM_QSPI_RESET = 0x079,
    SDM_RSU_STATUS = 0x080,
    SDM_RSU_IMAGE_UPDATE = 0x081,
    SDM_RSU_NOTIFY = 0x082,
    // --- End of quad-SPI flash and remote update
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

    // --- Quad-SPI flash and remote update
    // What a register-read command (flash opcode) answers, `count` bytes:
    // a preset (set_register) first, else 0x9F the three JEDEC id bytes
    // (manufacturer, memory type, capacity) and 0x00 after them, 0xAF the
    // three id bytes, 0x05 status 0x00, 0x70 flag status 0x80 (ready), 0x5A
    // the SFDP bytes from `address` (sfdp_image); bytes that nothing drives
    // read 0xFF.
    std::vector<uint8_t> read_register(uint8_t opcode, unsigned count, uint32_t address) const;
    void set_register(uint8_t opcode, std::vector<uint8_t> bytes) { m_registers[opcode] = std::move(bytes); }
    // The SFDP basic flash parameter table, 16 words: made from the size
    // (4 KB and 64 KB erase types) unless set.
    std::vector<uint32_t> sfdp() const;
    void set_sfdp(std::vector<uint32_t> words) { m_sfdp = std::move(words); }
    // The whole SFDP area: header, one parameter header, the table at 0x30.
    std::vector<uint8_t> sfdp_image() const;
    // --- End of quad-SPI flash and remote update

private:
    uint32_t m_jedec_id;
    uint64_t m_size;
    bool m_secured = false;
    uint64_t m_erases = 0;
    std::map<uint64_t, std::vector<uint8_t>> m_sectors;
    // --- Quad-SPI flash and remote update
    std::map<uint8_t, std::vector<uint8_t>> m_registers;
    std::vector<uint32_t> m_sfdp;
    // --- End of quad-SPI flash and remote update
};

// --- Quad-SPI flash and remote update
// The remote-update state of a manager (RSU_STATUS gives it).
struct SdmRsuState {
    uint64_t current_image = 0;
    uint64_t failing_image = 0;
    uint32_t error_code = 0;  // major << 16 | minor; 0: no failure recorded
    uint32_t error_location = 0;
    uint32_t error_details = 0;
    uint32_t error_source = 0;  // 0 none, 1 decision firmware, 2 application image
    uint32_t dcmf_index = 0;
    uint32_t dcmf_version = 0x00050001;
    uint32_t acmf_version = 0x00050001;
    uint32_t retry_counter = 0;
};
// --- End of quad-SPI flash and remote update

struct SdmConfig {
    uint32_t command_opcode = 0x010;
    uint32_t response_opcode = 0x011;
    uint64_t chip_id = 0x00C0FFEE12345678ull;
    uint32_t firmware_version = 0x00050001;
    // The configuration image's size in bytes, the only count CONFIG_BEGIN
    // takes (0: any).
    uint64_t config_bytes = 0;
    // Internal configuration flash (0: none).
    uint64_t internal_flash_bytes = 0;
    unsigned fuse_banks = 4;
    unsigned fuse_rows = 8;
    // Busy times in microseconds of cable time.
    uint64_t command_us = 5;
    uint64_t startup_us = 2000;
    uint64_t erase_us_per_sector = 200;
    // --- HPS reset and trace log
    // Time the hard processor system takes to come out of a reset, µs.
    uint64_t hps_reset_us = 500;
    // --- End of HPS reset and trace log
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
    // --- HPS reset and trace log
    // HPS resets taken, warm or cold.
    unsigned hps_resets(bool warm) const { return warm ? m_hps_warm_resets : m_hps_cold_resets; }
    // --- End of HPS reset and trace log

    // --- Quad-SPI flash and remote update
    bool qspi_session_open() const { return m_qspi_open; }
    // The session's chip select (0xFFFFFFFF: none).
    uint32_t qspi_chip_select() const { return m_qspi_cs; }
    unsigned qspi_resets(bool hard) const { return m_qspi_resets[hard ? 1 : 0]; }
    const SdmRsuState& rsu() const { return m_rsu; }
    void set_rsu(const SdmRsuState& state) { m_rsu = state; }
    // The stages RSU_NOTIFY recorded, in order.
    const std::vector<uint32_t>& notified_stages() const { return m_rsu_stages; }
    // --- End of quad-SPI flash and remote update
    // --- Flash behind the manager.
    SdmFlash& add_qspi(unsigned chip_select, uint32_t jedec_id, uint64_t size_bytes);
    // The SD/MMC card, FLASH_OPEN target SDM_TARGET_SDMMC only (never a
    // quad-SPI chip select): it answers the id 0x00100000 (a card has no
    // JEDEC id) and its size, and is erased, written and read like a flash.
    SdmFlash& add_sdmmc(uint64_t size_bytes);
    // Null when nothing is at that target.
    SdmFlash* flash(uint32_t target);

    // --- Bench knobs.
    // The next successful CONFIG_START makes `desc` appear just before this
    // device, or the device just before it leave the chain.
    void appear_after_configuration(DeviceDesc desc);
    void leave_after_configuration();
    // The image size the device takes from now on (0: any), for benches
    // that configure with images smaller than the part's.
    void set_config_bytes(uint64_t bytes) { m_config.config_bytes = bytes; }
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
    // The design in flash starts: user mode after the start-up time.
    void start_from_flash(uint64_t& busy_us);
    // --- HPS reset and trace log (sim_sdm_hps.cpp)
    SdmError hps_command(const std::vector<uint32_t>& args, uint64_t& busy_us);
    unsigned m_hps_cold_resets = 0;
    unsigned m_hps_warm_resets = 0;
    // --- End of HPS reset and trace log
    // --- Quad-SPI flash and remote update (sim_sdm_qspi.cpp)
    SdmError qspi_command(uint32_t code, const std::vector<uint32_t>& args, std::vector<uint32_t>& out,
                          uint64_t& busy_us);
    SdmError rsu_command(uint32_t code, const std::vector<uint32_t>& args, std::vector<uint32_t>& out,
                         uint64_t& busy_us);
    bool m_qspi_open = false;
    uint32_t m_qspi_cs = 0xFFFFFFFF;
    std::map<uint32_t, std::vector<uint32_t>> m_qspi_config;  // written configurations by chip select
    unsigned m_qspi_resets[2] = {};
    SdmRsuState m_rsu;
    std::vector<uint32_t> m_rsu_stages;
    // --- End of quad-SPI flash and remote update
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
    bool m_pr_overrun = false;  // PR_DATA brought more than PR_BEGIN announced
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
