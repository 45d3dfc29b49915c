// KEDRA-style flash programming for plain KEDRA devices and for those
// reached through the BRELL controller's user instructions, over one open of
// the whole chain. The engine works on the two kinds in two sweeps.
#pragma once

#include "pgme_algorithm_steps.h"
#include "pgme_jtag_algorithm.h"

#include "pgm_bit_array.h"

#include <vector>

class PGMIO_PCF_FILE_INFO;
struct PGMIO_KEDRA_CONSTANTS;

// The controller's user instructions (10-bit opcodes) that reach the KEDRA
// behind it: USER1 selects the virtual instruction register, USER0 the
// KEDRA data register the virtual instruction chose.
constexpr unsigned BRELL_KEDRA_INSTR_USER1 = 14;
constexpr unsigned BRELL_KEDRA_INSTR_USER0 = 12;

class PGME_BRELL_KEDRA_ALGORITHM : public PGME_JTAG_ALGORITHM {
    // The plain JTAG selection and instruction load stay out of reach: the
    // devices behind the controller need the forms below.
    using PGME_JTAG_ALGORITHM::set_active_device;
    using PGME_JTAG_ALGORITHM::load_instruction;

public:
    enum ISC_CONFIG_MODE { ISC_ERASE = 1, ISC_PROGRAM = 2, ISC_READ = 3 };

    PGME_BRELL_KEDRA_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter, TAPX_CHAIN* tapx_chain);
    ~PGME_BRELL_KEDRA_ALGORITHM();

    // Opens the whole chain, checks IDCODEs and hub ids, the programming
    // files' compatibility and the silicon ids.
    bool init(unsigned index) override;
    unsigned read_silicon_id(unsigned index) override;
    bool read_user_code(unsigned index) override;
    unsigned secure(unsigned index) override;
    unsigned status(unsigned index) override;
    bool erase(unsigned index) override;
    unsigned blank_check(unsigned index) override;
    unsigned program(unsigned index) override;
    unsigned exam(unsigned index) override;
    unsigned verify(unsigned index) override;
    // Done word, ISP exit and, where asked, start of configuration.
    bool end(unsigned index) override;
    void reset_flags() override;

    // Selects the elements of its families whose operation mask shares a bit
    // with `mask` (all of them, or the one at position index). Unless
    // `all_kinds`, only one kind then stays active: the plain KEDRA devices
    // in the first sweep, the devices behind the BRELL controller in the
    // second. True when some element is active.
    bool set_active_device(unsigned index, unsigned mask, bool all_kinds);
    // Closes the whole-chain handle and releases its lock; nothing to do when
    // init opened none. False when the server refused either (posted).
    bool unlock_chain();
    // Opens the whole chain as one device ("Chainlens"), locks it for the
    // object's life and resets every TAP (five clocks with TMS 1). False,
    // with the server's error posted, when any of it fails.
    bool open_chain();
    bool initialize_chain() { return open_chain(); }
    // Moves the chain to Run-Test/Idle and stays there `clocks` TCK; false,
    // with the server's error posted, when that fails.
    bool run_test_idle(unsigned clocks);
    // `count` complete data-register scans of `bits` bits each, from and back
    // to Run-Test/Idle, as one raw sequence of count x (bits + 5) clocks with
    // TDI 0: per scan TMS 1 at clock 0 (Select-DR) and at clocks bits + 2
    // and bits + 3 (Exit1-DR is left by the last shift, then Update-DR and
    // Run-Test/Idle). TDO of clocks 3 to bits + 2 of scan k is capture k.
    // False (no captures) after a server error.
    bool send_repeated_jtag_data(unsigned bits, unsigned count, std::vector<PGM_BIT_ARRAY>& captures);

    // Identification: the number of KEDRA devices found (plain ones by their
    // IDCODE, the others by the controller's IDCODE, the virtual IDCODE and
    // the hub words); 0 on the first failure.
    unsigned read_idcode(unsigned index);
    bool check_pof_compatibility(unsigned index);
    bool get_element_idcode(PGM_CHAIN_ELEMENT* element, unsigned opcode, unsigned& idcode);
    bool get_element_virtual_idcode(PGM_CHAIN_ELEMENT* element);
    bool get_element_brell_kedra_sld(PGM_CHAIN_ELEMENT* element);

    // One whole-chain scan of the elements' scan arrays (the last element's
    // bits shifted first; an element without a program array is in BYPASS:
    // ones over its IR, one bit of DR), the captures back into the read
    // arrays, then `rti` idle clocks.
    bool send_jtag_data(bool instruction, unsigned rti);
    void reset_chain_element();
    // The instruction into every active device: the plain ones by opcode, the
    // ones behind the controller as a virtual instruction. An idle request
    // of 1 gives 16 idle clocks after it.
    bool load_instruction(PGM_INSTR_NAME name, unsigned rti);
    bool enable_isp(ISC_CONFIG_MODE mode, unsigned index);
    bool disable_isp(unsigned index);
    bool set_address(unsigned address, unsigned index);
    // The set-up the controller's KEDRA wants before a sector erase, and
    // before programming the sector at `address` (word address).
    bool setup_erase();
    void setup_program(unsigned address);
    // Waits for the running erase or program step (budget in µs, read as in
    // the plain algorithm); after sector erases ISP is left and entered
    // again as described with the class.
    bool poll_status(unsigned budget_us, bool reenter, unsigned index, bool idle_first);
    bool program_with_polling(unsigned index, unsigned address);
    bool program_with_delay(unsigned index, unsigned address);
    bool unlock_program_block(unsigned index);
    // One block of 2,048 words read from every active device into
    // buffers[tap] (4,096 bytes each) as one raw sequence.
    bool scan_block_data_with_special_code(unsigned char** buffers);
    // The word-by-word form of the same read.
    bool scan_block_data(unsigned char** buffers);
    // The largest array (bits) and sector count of the active devices; 0
    // (internal error posted) when not usable.
    unsigned get_count();
    unsigned get_block_count();
    // The sector of the element's constants that holds the word address: 0
    // without sectors, the sector count when none holds it.
    unsigned find_device_block_loc(const PGM_CHAIN_ELEMENT* element, unsigned word);
    bool delay(unsigned us);
    bool compare(unsigned char** read, unsigned char** expected, unsigned bytes, bool blank_check);

    bool is_programmed() const { return m_programmed; }
    bool is_brell_kedra(unsigned tap) const { return tap < m_brell_kedra.size() && m_brell_kedra[tap]; }
    unsigned get_silicon_id(unsigned tap) const { return tap < m_silicon_ids.size() ? m_silicon_ids[tap] : 0; }

    // False: the plain KEDRA devices are worked on; true: the devices behind
    // the BRELL controller. Set by the engine before each sweep.
    bool m_brell_pass = false;

private:
    enum POLL_RESULT { POLL_READY, POLL_TIMED_OUT, POLL_FAILED };
    enum READ_KIND { READ_BLANK_CHECK, READ_VERIFY, READ_EXAMINE };
    // The poll itself, telling a time-out from a failure status or scan.
    POLL_RESULT poll(unsigned budget_us, unsigned index, bool idle_first);
    unsigned read_blocks(unsigned index, READ_KIND kind);
    // 2,048 words from `address` on into every active device, each followed
    // by a status poll or by the fixed wait.
    bool program_block(unsigned index, unsigned address, bool fixed_waits);
    const PGMIO_KEDRA_CONSTANTS* constants(const PGM_CHAIN_ELEMENT* element) const;
    bool active(size_t i) const;
    bool any_active() const;
    // Gives every active element a program array of `bits` from `value`
    // (and, with `read`, a read array of as many bits).
    void load_registers(unsigned bits, unsigned value, bool read);
    bool check_capture_mark();
    void set_progress(uint64_t done, uint64_t total);
    bool stopped() const;
    size_t index_of(const PGM_CHAIN_ELEMENT* element) const;
    // USER1, `vir` into the controller's virtual instruction register of
    // element i, then USER0 (the others in BYPASS).
    bool user_select(size_t i, const PGM_BIT_ARRAY& vir);
    // Takes the active element i out when the block address is past its
    // array, marking it finished; `changed` is set the first time.
    bool drop_finished(size_t i, unsigned address, bool& changed);

    PGM_INSTR_NAME m_read_instruction = 15;
    bool m_programmed = false;
    // 1 for an element found to be behind the BRELL controller, by position.
    std::vector<unsigned char> m_brell_kedra;
    bool m_chain_got_kedra = false;
    bool m_chain_got_brell_kedra = false;
    std::vector<unsigned> m_silicon_ids;
    // 1 for a device that dropped out of the running operation, by position.
    std::vector<unsigned char> m_finished;
    bool m_erase_setup_due = true;
    PGM_INSTR_NAME m_last_instruction = 0;
    // The elements' scan arrays, by chain index: bits shifted in, bits
    // captured.
    std::vector<PGM_BIT_ARRAY> m_program;
    std::vector<PGM_BIT_ARRAY> m_read;
    // The whole-chain open of init, locked while it is held.
    TAPX_OPEN* m_chain_open = nullptr;
};
