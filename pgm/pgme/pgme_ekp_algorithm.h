// Design-security key programming of FPGAs over JTAG, from the user's key
// file: a volatile or a non-volatile key, optionally with the security
// option that restricts the device to secured bitstreams.
//
// The key, its option fuses, the TCK frequency and the security-option
// request come from the element's key file (PGMIO_BITFIELD). Keys are
// secrets: no key or fuse bit ever goes into a message or a debug line.
#pragma once

#include "pgme_algorithm_steps.h"
#include "pgme_jtag_algorithm.h"

#include <vector>

// The generations of key blocks, chosen from the device family by init.
enum EKP_ALG_FAMILY : unsigned {
    EKP_ALG_FAMILY_PIN_CONTROLLED = 0,  // fuses programmed with VPP on the cable pins
    EKP_ALG_FAMILY_STANDARD = 1,
    EKP_ALG_FAMILY_MIRVAK = 2,          // volatile keys may take the security option
    EKP_ALG_FAMILY_VOLATILE_ONLY = 3,
    EKP_ALG_FAMILY_PELVRAV = 4,         // verified state reads; volatile security option
    EKP_ALG_FAMILY_MASKED_STATE = 5,    // 21-bit state read through masks
    EKP_ALG_FAMILY_COUNT = 6
};

class PGME_JTAG_EKP_ALGORITHM : public PGME_JTAG_ALGORITHM {
public:
    PGME_JTAG_EKP_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter, TAPX_CHAIN* tapx_chain);

    // Reads and reports the key state of the selected device and prepares
    // it: claims, the cable's TCK setting, the device lock.
    bool init(unsigned index) override;
    // Every active device, one at a time (index must be DEFAULT_STATE), each
    // with its own init; the number programmed, 0 after any failure.
    unsigned program(unsigned index) override;
    // Checks every IDCODE, puts the cable's TCK control back and closes the
    // claims.
    bool end(unsigned index) override;
    // A key-programming element of the families with program in its
    // operation mask takes part when it is addressed; a single index also
    // makes it the selected element.
    bool set_active_device(unsigned index, unsigned op_mask) override;
    void reset_flags() override;

    // Reads the key-state register of the selected device into the raw and
    // the decoded state. With power_up the key block is woken first. mask
    // and expected: the masked compare of family 5, or the value a verified
    // read writes (families 4); 0xFFFFFFFF expects nothing.
    bool get_ekp_state(bool power_up, unsigned mask, unsigned expected);
    // Decodes a state value of families 4 and 5 into the key state; a value
    // with the disabled bit becomes 128.
    void check_28nm_20nm_device_state(unsigned& value);
    // Run-Test/Idle clocks, then a wait (each only when non-zero); server
    // errors are posted.
    bool rti_and_delay(TAPX_OPEN* open, unsigned idle_clocks, unsigned microseconds);

    PGM_CHAIN_ELEMENT* get_selected_element() const { return m_element; }
    // The instruction codes every lock claims, from the first active element.
    const std::vector<unsigned>& get_instruction_codes() const { return m_instruction_codes; }
    EKP_ALG_FAMILY get_ekp_alg_family() const { return m_ekp_alg_family; }
    bool get_volatile_key() const { return m_volatile_key; }
    unsigned get_key_idle_count() const { return m_key_idle_count; }
    unsigned get_state_length() const { return m_n_verify_bits; }
    bool get_verify_read() const { return m_verify_read; }
    // The last raw value of the key-state register (0x200000: not read) and
    // the decoded state 0 to 22 (23: not decided).
    unsigned get_raw_key_state() const { return m_raw_key_state; }
    unsigned get_key_state() const { return m_key_state; }
    bool get_tamper_bit() const { return m_tamper_bit; }
    // init set the cable's TCK frequency and end has not released it yet.
    bool get_tck_set() const { return m_tck_set; }

private:
    // The selected device's open.
    TAPX_OPEN* selected_open();
    bool choose_family();
    bool set_tck_frequency();
    bool read_initial_state(TAPX_OPEN* open, unsigned index);
    bool report_state(unsigned index);
    bool check_device_answers(TAPX_OPEN* open, unsigned index);
    bool power_up_and_read_id(TAPX_OPEN* open, unsigned index);
    // The device's key sequence (after init) and its parts.
    bool program_masked_state(TAPX_OPEN* open, unsigned position);
    bool program_standard(TAPX_OPEN* open, unsigned position);
    bool program_fuses(TAPX_OPEN* open);
    bool program_security_option(TAPX_OPEN* open, unsigned position);
    bool expect_state(bool read_ok, unsigned state, unsigned position);
    // Shifts: the key bits, the fuse bits, a single 0 bit; pins for VPP.
    bool shift_bits(TAPX_OPEN* open, unsigned n_bits, const unsigned char* bits);
    bool shift_key(TAPX_OPEN* open);
    bool shift_zero(TAPX_OPEN* open);
    bool pins(TAPX_OPEN* open, bool low);
    bool wants_security_option() const;
    // A key-file element whose file has no key cannot be programmed.
    bool has_key_data() const;
    void unlock_device(TAPX_OPEN* open);

    PGM_CHAIN_ELEMENT* m_element = nullptr;
    std::vector<unsigned> m_instruction_codes;
    EKP_ALG_FAMILY m_ekp_alg_family = EKP_ALG_FAMILY_PIN_CONTROLLED;
    bool m_volatile_key = true;
    unsigned m_key_idle_count = 0;  // clocks after a key or fuse shift
    unsigned m_n_verify_bits = 0;   // key-state register length, bits
    unsigned m_raw_key_state = 0x200000;
    unsigned m_key_state = 23;
    bool m_verify_read = false;
    bool m_tamper_bit = false;
    bool m_tck_set = false;
    // Set when program stopped at a failure it said: end's IDCODE check
    // would only meet the same held chain, held device or lost cable.
    bool m_program_failed = false;
    bool m_tck_wanted = false;
};
