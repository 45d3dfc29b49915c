// ZENTI EEPROM CPLDs over JTAG ISP, one device at a time: the engine passes
// the element's tap position as the index of every step. The device is worked
// by word lines: instruction 10 selects one through a one-hot address
// register, 15 gives access to its data register, 12 starts the program
// pulse and 11 the bulk erase; line 0 holds the program-done bits, line 1
// the security bits, lines 2 up the design (a socket layout's column k is
// word line k).
#pragma once

#include "pgme_algorithm_steps.h"
#include "pgme_jtag_algorithm.h"

#include <cstdint>
#include <functional>
#include <vector>

// The word-line geometry of one element: W data bits per column word, G
// extra bits, an N-bit address register, the device code that decides the
// register's row order, and the column-word bits of each extra bit.
//
// The register of 80 x W + G bits (bit p the p-th bit shifted): with half =
// W / 2 and base = 80 x half + G, bit (half + i) of column word j lies at
// 80 x hi(i) + 79 - j, bit i at base + 80 x lo(i) + 79 - j, extra bit t at
// base - 1 - t, standing for mask(t) of column word 80 + k(t) (k restarts at
// 0 whenever the mask changes).
struct PGME_ZENTI_GEOMETRY {
    static constexpr uint32_t COLUMN_WORDS = 80;
    // Column-word images are 256 words long.
    static constexpr uint32_t IMAGE_WORDS = 256;
    static constexpr uint32_t MAX_ADDRESS_BITS = 320;
    static constexpr uint32_t MAX_REGISTER_BITS = 4096;

    uint32_t w = 0, g = 0, n = 0, device = 0;
    std::vector<uint32_t> masks;       // per extra bit
    std::vector<uint32_t> extra_word;  // per extra bit: k

    uint32_t half() const { return w >> 1; }
    uint32_t bits() const { return COLUMN_WORDS * w + g; }
    uint32_t base() const { return COLUMN_WORDS * half() + g; }
    uint32_t lo(uint32_t i) const;
    uint32_t hi(uint32_t i) const;

    // From W, G, N, the device code and the masks (G of them).
    static PGME_ZENTI_GEOMETRY make(uint32_t w, uint32_t g, uint32_t n, uint32_t device,
                                    std::vector<uint32_t> masks);
    // Null when the geometry can be worked, else what is wrong with it: N
    // outside 1..320, a register over 4096 bits, W outside 1..32, extra
    // words past the 256-word image, a row order that leaves 0..half-1 or
    // is not one-to-one.
    const char* fault() const;
};

// Register bits -> column words 0..79 and the extra words (other bits of
// the words are kept). `words` holds IMAGE_WORDS.
void pgme_zenti_decode_wl(const PGME_ZENTI_GEOMETRY& geometry, const PGM_BIT_ARRAY& bits, uint32_t* words);
// Column words -> the whole register (`bits` becomes geometry.bits() long).
void pgme_zenti_encode_wl(const PGME_ZENTI_GEOMETRY& geometry, const uint32_t* words, PGM_BIT_ARRAY& bits);
// Silicon-id / MSR byte `index` of a decoded word-line image.
uint32_t pgme_zenti_msr_byte(const PGME_ZENTI_GEOMETRY& geometry, const uint32_t* words, uint32_t index);

class PGME_ZENTI_ALGORITHM : public PGME_JTAG_ALGORITHM {
public:
    PGME_ZENTI_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter, TAPX_CHAIN* tapx_chain);

    // ISP clamp, ISP enable and 1000 µs.
    bool init(unsigned tap) override;
    // 1 when the silicon id of one of the element's variants matched.
    unsigned read_silicon_id(unsigned tap) override;
    bool read_user_code(unsigned tap) override;
    bool erase(unsigned tap) override;
    unsigned blank_check(unsigned tap) override;
    unsigned program(unsigned tap) override;
    unsigned exam(unsigned tap) override;
    unsigned verify(unsigned tap) override;
    unsigned secure(unsigned tap) override;
    unsigned status(unsigned tap) override;
    // The read-back check after programming.
    bool program_verify(unsigned tap);
    // Reads every data word line of the active devices into their columns'
    // read-back words.
    bool program_exam(unsigned tap);
    // Deselects every device and closes the opens.
    void release_device_lock(unsigned tap);
    // Programs the program-done line of each programmed device, leaves ISP.
    bool end(unsigned index) override;
    // The LORIX2 selection (pgme_cpld_algorithm.h) without bypass padding:
    // every scan covers the whole chain.
    bool set_active_device(unsigned index, unsigned op_mask) override;
    void reset_flags() override;

    bool compare_silicon_id(const uint32_t* ids, PGM_CHAIN_ELEMENT* element);
    uint32_t count_fails(bool use_verify_mask, PGM_CHAIN_ELEMENT* element);
    void process_ignore_data_locations(bool to_expected, PGM_CHAIN_ELEMENT* element);
    // The read-back words of each column with data become its expected words.
    void pgme_zenti_copy_buffer(PGM_CHAIN_ELEMENT* element, unsigned variant);
    // The part's supplies and pulse times from its MSR bytes; false when
    // the bytes could not be read (the failed scan posted its error).
    bool pgm_get_msr_parameters(PGM_CHAIN_ELEMENT* element);

    // Word-line scans on every active device. False on a failed scan or a
    // geometry that cannot be worked (internal error).
    bool pgme_zenti_isp_select_wl(uint32_t wl);
    bool pgme_zenti_isp_read_wl(uint32_t* words, PGM_CHAIN_ELEMENT* element);
    bool pgme_zenti_program_wl(const uint32_t* words, uint32_t count, PGM_CHAIN_ELEMENT* element);
    uint32_t pgme_zenti_isp_read_msrwl(uint32_t index, PGM_CHAIN_ELEMENT* element);
    // tapx_delay on the first open; true when it was queued.
    bool delay(uint32_t us);
    // Records program_ms as the program pulse time; a JTAG device takes no
    // voltages.
    void set_voltages(int correction, uint32_t program_ms, uint32_t vcc = 0, uint32_t vpp = 0);

    // The element's geometry (first variant's extra-bit masks); false with
    // an internal error when it has none or it cannot be worked.
    bool geometry(const PGM_CHAIN_ELEMENT* element, PGME_ZENTI_GEOMETRY& out) const;

    bool is_programmed() const { return m_programmed; }
    int get_last_selected_wl() const { return m_last_wl; }
    bool get_auto_advance() const { return m_auto_advance; }
    void set_auto_advance(bool on) { m_auto_advance = on; }
    uint32_t get_vcc() const { return m_vcc; }
    uint32_t get_vpp() const { return m_vpp; }
    uint32_t get_tprogram_ms() const { return m_tprogram; }
    uint32_t get_terase_ms() const { return m_terase; }

private:
    // Chain slot of an element (its tap position), or the chain size.
    size_t slot(const PGM_CHAIN_ELEMENT* element) const;
    bool active(const PGM_CHAIN_ELEMENT* element) const;
    // Every element's read array 80 x W + G bits when active, else 1 bit.
    bool size_read_arrays();
    bool read_arrays(unsigned idle);
    bool load_write_arrays(unsigned idle);
    // The opens of the active devices, locked for one step.
    bool lock_step(std::vector<TAPX_OPEN*>& handles);
    bool unlock_step(std::vector<TAPX_OPEN*>& handles);
    bool flush();
    // Builds the 256-word image of the program-done (row 0) or security
    // (row 1) locations; false with `error` as internal error.
    bool location_image(const PGM_CHAIN_ELEMENT* element, bool security, uint32_t* image, uint32_t* mask,
                        uint32_t* total);
    // Reads data word lines 2 up (the largest column count among the active
    // elements) and hands each active element's decoded column to `check`;
    // false at the first failed scan, failed check or stop request.
    typedef std::function<bool(PGM_CHAIN_ELEMENT*, uint32_t wl, PGMIO_COLUMN&, const std::vector<uint32_t>&)>
        LINE_CHECK;
    bool read_lines(const LINE_CHECK& check);
    // Unlocks a step's opens (when locked); a failed step also closes them.
    bool finish_step(bool locked, std::vector<TAPX_OPEN*>& handles, bool ok);
    // The largest column count among the active elements.
    uint32_t max_columns() const;
    void progress(uint32_t wl, uint32_t n);
    bool user_stop();
    // The opcodes of instructions 0..77 of the element.
    std::vector<unsigned> claimed_opcodes(const PGM_CHAIN_ELEMENT* element) const;
    // Programs the image of each active element's program-done (false) or
    // security (true) locations into word line 0 or 1.
    bool program_location_line(bool security);

    // Whether the last select sent an address scan (which leaves the select
    // instruction in force).
    bool m_select_sent = false;
    PGM_INSTR_NAME m_read_instruction = 15;
    bool m_programmed = false;
    int m_last_wl = -1;
    bool m_auto_advance = true;
    uint32_t m_vcc = 0, m_vpp = 0, m_tprogram = 0, m_terase = 0;
    uint32_t m_program_pulse = 0;
    std::vector<PGM_BIT_ARRAY> m_write;
    std::vector<PGM_BIT_ARRAY> m_read;
};
