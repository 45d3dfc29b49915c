// A LORIX2 serial EEPROM configuration device as its JTAG ISP port sees it:
// an array of 64-bit words behind ISP enable, program/read mode, address,
// data-load, program, erase, read, status and silicon-id instructions.
//
// Opcodes come from the description by role ("ROLE_<n>" of the device table:
// 5 ISP enable, 7 ISP exit, 8 data load, 9 program/read mode, 10 address,
// 11 erase, 12 program, 15 read, 16 status, 17 silicon id, 18 start
// configuration); the description's fact "lorix2_words" gives the array
// size in words and marks the part as one of these devices.
//
// Protocol, and what the model refuses:
//   - Cells change only in ISP mode (ISP enable latched, ISP exit or
//     Test-Logic-Reset leaves it). Outside ISP mode erase and program do
//     nothing and reads capture zeros.
//   - Erase (latched at Update-IR) sets every word to all ones and keeps the
//     device busy for erase_time_us of cable time.
//   - Program/read mode entry sets the word address to 0. ADDRESS is a 15-bit
//     register (bit 0 first) that sets the address at Update-DR.
//   - DATA LOAD latches a 64-bit word (bit i of the scan is bit i of the
//     word). Latching PROGRAM programs the latched word at the address; every
//     later 64-bit Update-DR while PROGRAM is in force programs the scanned
//     word. Programming ANDs the word into the cell (only erase brings ones
//     back), moves the address on by one and keeps the device busy for
//     word_time_us. A word that arrives while the device is busy (from an
//     erase or the previous word) is lost and sets the failure bits.
//   - READ captures the word at the address; Update-DR moves the address on.
//     A device whose silicon id is "A9800" loses its address (back to 0)
//     whenever the address moves onto a multiple of 128 words.
//   - STATUS is 3 bits: bit 2 busy, bits 0 and 1 failure.
//   - SILICON ID is 32 bits: byte 3, 2 and 1 are the characters of the id
//     text, byte 0 its last two characters read as a hexadecimal number.
//   - START CONFIGURATION latched outside ISP mode with the done bit (bit 30
//     of word 0) programmed to 0 starts configuring the FPGA it feeds.
#pragma once

#include "sim_device.h"
#include "sim_register.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class Lorix2Device : public DeviceModel {
public:
    static constexpr unsigned DONE_BIT = 30;

    explicit Lorix2Device(const DeviceDesc& desc);
    ~Lorix2Device() override;

    // Whether the description is one of these devices (has "lorix2_words").
    static bool describes(const DeviceDesc& desc);

    size_t n_words() const { return m_words.size(); }
    uint64_t word(size_t index) const { return index < m_words.size() ? m_words[index] : 0; }
    void set_word(size_t index, uint64_t value);
    // The array as bytes, word k at bytes 8k to 8k + 7 (least significant first).
    std::vector<uint8_t> image() const;
    void load_image(const std::vector<uint8_t>& bytes);

    bool in_isp() const { return m_isp; }
    bool configuring() const { return m_configuring; }
    bool done_programmed() const { return !m_words.empty() && !((m_words[0] >> DONE_BIT) & 1); }
    // Words programmed since construction, and those lost to a busy device.
    unsigned words_programmed() const { return m_programmed; }
    unsigned words_lost() const { return m_lost; }
    unsigned erases() const { return m_erases; }

    // Knobs.
    // The silicon-id text (five characters; default "A9801").
    void set_silicon_id(const std::string& text) { m_silicon_id = text; }
    void set_word_time_us(uint64_t us) { m_word_time_us = us; }
    void set_erase_time_us(uint64_t us) { m_erase_time_us = us; }
    // Status reads busy for ever.
    void set_stuck_busy(bool on) { m_stuck_busy = on; }
    // Failure bits shown in the status whatever happened.
    void set_failure_bits(unsigned bits) { m_forced_failure = bits & 3; }

    DataRegister* data_register(uint32_t instruction) override;
    void on_update_ir(uint32_t instruction) override;
    void on_test_logic_reset() override;

private:
    class AddressRegister;
    class DataLoadRegister;
    class ReadRegister;
    class StatusRegister;
    class SiliconIdRegister;

    bool busy() const;
    void program_word(uint64_t value);
    void advance_read();
    uint32_t silicon_id_value() const;

    struct Opcodes {
        uint32_t isp_enable, isp_exit, data_load, mode, address, erase, program, read, status, silicon_id,
            start_config;
    } m_op;
    std::vector<uint64_t> m_words;
    std::string m_silicon_id = "A9801";
    uint64_t m_word_time_us = 450;
    uint64_t m_erase_time_us = 2000000;
    bool m_stuck_busy = false;
    unsigned m_forced_failure = 0;

    bool m_isp = false;
    bool m_configuring = false;
    uint32_t m_address = 0;
    uint64_t m_latched = 0xFFFFFFFFFFFFFFFFull;
    uint64_t m_busy_until = 0;
    unsigned m_failure = 0;
    unsigned m_programmed = 0;
    unsigned m_lost = 0;
    unsigned m_erases = 0;

    std::unique_ptr<AddressRegister> m_address_register;
    std::unique_ptr<DataLoadRegister> m_data_register;
    std::unique_ptr<ReadRegister> m_read_register;
    std::unique_ptr<StatusRegister> m_status_register;
    std::unique_ptr<SiliconIdRegister> m_silicon_id_register;
};

} // namespace sim
