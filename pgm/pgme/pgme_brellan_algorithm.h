// TORVIL and TORVIN flash CPLDs over JTAG: the configuration flash (CFM) and
// the two halves of the user flash (UFM), addressed as sectors.
#pragma once

#include "pgme_algorithm_steps.h"
#include "pgme_jtag_algorithm.h"

// The sectors a TORVIL device is addressed by; each selects its devices by
// the operation mask of its child partitions.
enum PGME_BRELL_SECTOR : unsigned {
    PGME_BRELL_SECTOR_CFM = 0,
    PGME_BRELL_SECTOR_UFM_FIRST = 1,
    PGME_BRELL_SECTOR_UFM_SECOND = 2,
    PGME_BRELL_SECTOR_SILICON_ID = 3,
    PGME_BRELL_SECTOR_DEVICE = 5,
};

class PGME_TORVIL_ALGORITHM : public PGME_JTAG_ALGORITHM {
    // The frame's verify stays out of reach: a verify names its read.
    using PGME_ALGORITHM::verify;

public:
    PGME_TORVIL_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter, TAPX_CHAIN* tapx_chain, bool quiet);

    bool init(unsigned index) override;
    // The number of devices whose silicon id matched their table.
    unsigned read_silicon_id(unsigned index) override;
    bool read_user_code(unsigned index) override;
    bool erase(unsigned index) override;
    unsigned exam(unsigned index) override;
    unsigned blank_check(unsigned index) override;
    unsigned program(unsigned index) override;
    unsigned secure(unsigned index) override;
    unsigned status(unsigned index) override;
    // Reads back with `read_instruction`: 15 the normal read, 14 and 13 the
    // high and low margin reads. The number of devices that passed.
    unsigned verify(unsigned index, PGM_INSTR_NAME read_instruction);
    // Writes and checks the first four CFM words and leaves ISP.
    bool end(unsigned index) override;

    // The whole-device form of the sector selection.
    bool set_active_device(unsigned index, unsigned op_mask) override;
    void reset_flags() override;
    // Selects the devices of the families that take part in `mask` on the
    // sector: the sector's child mask ORed with the element's own operation
    // mask decides, and of those only the devices with more than `words` CFM
    // words stay selected. True when some device ended up active.
    bool set_active_device(PGME_BRELL_SECTOR sector, unsigned words, unsigned index, unsigned mask);

    // Loads the address register of every active device of the range with
    // `address` (DEFAULT_STATE: the sector's start); null handles are the
    // base's.
    bool set_address(PGME_BRELL_SECTOR sector, TAPX_OPEN** handles, unsigned index, unsigned address);
    // CFM word k (0 to 3) of `source` with the done bit and the security bits
    // cleared when their flag is true and set otherwise, written bit-reversed
    // to `target`; `reversed` says `source` is in the device's bit order.
    bool make_first_four_words(const PGM_CHAIN_ELEMENT* element, const unsigned char* source, unsigned char* target,
                               unsigned k, bool done, bool secure, bool reversed);
    // The number of active devices that are no BRELL-KEDRA devices; 0 when
    // one is, or on failure.
    unsigned check_brell_kedra(unsigned index);
    bool program_unvm(unsigned index);
    // Leaves ISP after a failure (once) and closes the devices.
    void special_end(unsigned index);
    bool get_lock(TAPX_OPEN** handles);
    bool unlock_device(TAPX_OPEN* handle);
    // A new array of the active elements' opens (the caller deletes it).
    TAPX_OPEN** get_open_ids();
    bool delay(unsigned us, TAPX_OPEN* handle);
    bool flush(TAPX_OPEN* handle);
    // Bytes of the CFM chunk that starts at word w: up to 1,024, cut at the
    // first reference device's CFM end inside the chunk.
    unsigned get_bytes_to_cmp(unsigned w) const;
    bool exam_unvm(unsigned char** ufm_images, unsigned index);
    bool blank_check_unvm(unsigned index);
    bool verify_unvm(unsigned index, PGM_INSTR_NAME read_instruction);

    unsigned get_erase_passes(unsigned tap) const { return tap < m_erase_passes.size() ? m_erase_passes[tap] : 0; }
    bool is_programmed() const { return m_programmed; }
    bool is_background() const { return m_background; }
    unsigned get_progress_total() const { return m_progress_total; }

private:
    enum READ_KIND { READ_EXAMINE, READ_BLANK_CHECK, READ_VERIFY };
    // The CFM and UFM parts of a read-back; examine fills `images` (by tap
    // position). False on failure (the UFM part has then left ISP).
    unsigned cfm_read_back(unsigned index, READ_KIND kind, PGM_INSTR_NAME instr,
                           std::vector<std::vector<unsigned char>>& images);
    bool ufm_read_back(unsigned index, READ_KIND kind, PGM_INSTR_NAME instr,
                       std::vector<std::vector<unsigned char>>& images);
    bool compare(unsigned char** read, unsigned char** expected, unsigned bytes, bool blank_check);
    // The handles of the active devices, locked; release_lock unlocks them.
    bool take_lock();
    bool release_lock();
    // Hands the lock over to the devices active now.
    bool renew_lock();
    // Ends a step: releases the lock and, after a failure, leaves ISP and
    // closes the devices. The step's result.
    bool finish_step(bool ok);
    void set_progress(unsigned done, unsigned total);
    bool leave_isp_instruction();
    // The I/O-sag preload of the devices without a clamp, and the ISP clamp
    // of the active devices that ask for it (their pins held at what the
    // clamp file says while in ISP).
    bool preload_pins(unsigned index);
    bool set_up_clamp();
    // Shifts CFM word k of every active device with its done and security
    // bits set as asked, then waits one word time.
    // Shifts word w of every active device's CFM (or UFM) data (zeros when
    // `zeros`), then waits one word time.
    bool shift_data_word(std::vector<PGM_BIT_ARRAY>& words, bool ufm, unsigned w, bool zeros);
    bool shift_first_four_word(unsigned index, unsigned k, bool done, bool secure);

    PGM_INSTR_NAME m_read_instruction = 15;
    bool m_programmed = false;
    // Some device's CFM word count equals the `words` of the last selection.
    bool m_exact_size_seen = false;
    bool m_background = false;
    bool m_override_isp = false;
    bool m_isp_entered = false;
    // Set while the exit from ISP runs after a failure that was said (a
    // lost cable fails it too): its flush errors are kept quiet then.
    bool m_quiet_flush = false;
    unsigned m_reference_words[4] = {0, 0, 0, 0};
    bool m_constructed = true;
    std::vector<unsigned> m_erase_passes;
    unsigned m_max_cfm_words = 0;
    unsigned m_max_ufm_words = 0;
    unsigned m_progress_total = 0;
    unsigned m_progress_done = 0;
    std::vector<TAPX_OPEN*> m_handles;
    unsigned m_n_locked = 0;
};
