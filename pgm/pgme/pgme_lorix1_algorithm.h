// The LORIX1 algorithm: one LORIX1 configuration device in the programming
// adapter's socket. The adapter's firmware works the device; the host sends
// it the columns of the device description (pgmio_pcf_info.h) and commands
// through the adapter parameters (pgme_hw_algorithm.h) and reads results
// back the same way. The device is one-time programmable and has no erase.
#pragma once

#include "pgme_algorithm.h"
#include "pgme_hw_algorithm.h"
#include "pgme_jtag.h"
#include "tapx_client.h"

#include <vector>

class PGME_LORIX1_ALGORITHM : public PGME_ALGORITHM {
public:
    PGME_LORIX1_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter, TAPX_CHAIN* tapx_chain);

    // A new one-element chain holding a LORIX2 device (its variant 1) with
    // the operation mask of this object's element, for the compatibility
    // probe; the caller owns the vector and its element. Null without an
    // element or a LORIX2 device.
    std::vector<PGM_CHAIN_ELEMENT*>* create_cpld_device_chain();

    bool init(unsigned index) override;
    unsigned read_silicon_id(unsigned index) override;
    bool read_user_code(unsigned) override { return false; }
    bool erase(unsigned) override { return false; }
    unsigned program(unsigned index) override;
    unsigned blank_check(unsigned index) override;
    unsigned verify(unsigned index) override;
    unsigned exam(unsigned index) override;
    unsigned secure(unsigned) override { return 0; }
    unsigned status(unsigned) override { return 0; }
    // Restores the record in use at init and releases the hardware.
    bool end(unsigned index) override;
    bool request_hardware() override;
    bool set_active_device(unsigned index, unsigned op_mask) override;
    void reset_flags() override;

    // Reads every column with data into its read-back words under the
    // set-up (its supplies and pulse).
    bool program_exam(HW_PGM_SETUP setup);
    bool program_verify(unsigned index);
    // The chain lock and the socket's preparation in LORIX1 mode.
    bool hardware_setup();
    using PGME_ALGORITHM::lock;
    // request_hardware when the element is active.
    bool lock();
    // The saved record back, the hardware released.
    bool finalize();
    // The record in use of the variant (a matched silicon-id alternative
    // may switch it) is saved at init and put back by finalize.
    void store_init_param_block();
    void restore_init_param_block();
    bool compare_silicon_id(const uint32_t* ids, PGM_CHAIN_ELEMENT* element);
    uint32_t count_fails(bool use_verify_mask);
    void process_ignore_data_locations(bool to_expected);
    // The read-back words of the variant's columns over their programming
    // data.
    void pgme_lorix1_copy_buffer(unsigned variant);
    // With record flag bit 13: a column 0 whose first 64 words are not all
    // erased and whose word 1 has bit 11, with bit 0 of word 0 of column
    // 1024 set, gets bit 11 of word 1 cleared for the programming run (true);
    // a layout without those columns forces nothing.
    bool force_lorix1_no_error_bit();
    void restore_lorix1_no_error_bit();

    unsigned char get_step_flags_a() const { return m_flags_a; }
    unsigned char get_step_flags_b() const { return m_flags_b; }

private:
    bool fail();
    // One read of column c: 'G', 'n' with the mask words, then a word per
    // 'e' into the read-back words.
    bool read_column(unsigned c, const PGMIO_COLUMN& column, const std::vector<uint32_t>& mask,
                     std::vector<uint32_t>& into);
    void progress(size_t done, size_t total);
    const HW_VOLTAGE_RECORD* record() const;

    // The first (only) element of the chain; null on an empty chain.
    PGM_CHAIN_ELEMENT* m_element;
    // Pending steps of the element: A bit 0 is `active`.
    unsigned char m_flags_a = 0;
    unsigned char m_flags_b = 0;
    // The record in use at init (an alternative's index).
    unsigned m_saved_record = 0;
    bool m_record_saved = false;
};
