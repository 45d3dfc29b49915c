// TALVI flash FPGAs, through the batched JTAG access engine: every selected
// TALVI device of the chain is erased, programmed, blank-checked and
// verified side by side, page by page. A device's flash is seven slots:
// 0 the DSM (ICB data and done bits), 1 to 5 the blocks UFM1, UFM0, CFM2,
// CFM1, CFM0, 6 the done-bit words. The key mode programs key files.
#pragma once

#include "pgme_algorithm_steps.h"

#include <memory>
#include <string>
#include <vector>

class JAPI_ENGINE;
class PGM_BIT_ARRAY;
class PGM_JTAG_BSR;
struct SLD_NODE;

class PGME_FARNOW_ALGORITHM : public PGME_ALGORITHM {
public:
    // `hardware_id` is the cable's persistent id (used by speed mode).
    PGME_FARNOW_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                          TAPX_CHAIN* tapx_chain, unsigned hardware_id, bool key_mode);
    // Runs end first.
    ~PGME_FARNOW_ALGORITHM();

    static constexpr unsigned ICB_BLOCK = 0;
    static constexpr unsigned FIRST_FLASH_BLOCK = 1;
    static constexpr unsigned LAST_FLASH_BLOCK = 5;
    static constexpr unsigned DONE_BITS_BLOCK = 6;
    static constexpr unsigned N_SLOTS = 7;
    static constexpr unsigned PAGE_BYTES = 2048;

    // Creates the engine for the selected devices, checks their IDCODEs,
    // enters programming mode, checks the flash ids and (normal mode) builds
    // the block table.
    bool init(unsigned index) override;
    unsigned read_id_code(unsigned index, bool display, bool report) override;
    bool read_user_code(unsigned) override { return false; }
    // Key mode: after a full-chip erase the key backup record at the key
    // address (programmed and read back), then the key ICB data into the DSM
    // and the exit from programming mode.
    bool program_key(unsigned index);
    // Closes the engine's device handles, deletes the engine and the table.
    bool end(unsigned index) override;

    // The ICB backup check of the plan: a device that keeps its ICB while
    // some of its blocks are programmed is widened to a full-chip erase and
    // program unless it holds the backup record of its new data.
    void check_icb_bits();
    void check_icb_bits(unsigned index);
    // The 16 bytes at `address` of one device (the active one).
    bool read_icb_backup_data(unsigned index, unsigned address, unsigned char* backup);
    // Speed mode (programming through a core loaded into the device) is
    // chosen: a normal pass without real-time ISP, I/O clamp or examine, not
    // an erase alone, the setting on and a speed-mode image for every device.
    bool check_speedmode();
    // Device by device: the speed-mode design loaded, real-time ISP with the
    // DSM prepared, the flash blocks written by the design's programming
    // core, then a restart through ISP. False when any device failed.
    bool speedmode(unsigned index);
    // ISP (5) or real-time ISP (25) entry of one device, its DSM cleared
    // and/or its ICB and done words programmed, then the matching exit; the
    // device's engine handle is closed in every case.
    bool enter_mode_n_dsm(unsigned index, PGM_INSTR_NAME instruction, bool dsm_clear, bool dsm_program, bool);
    // The programming core of the speed-mode design (hub node 24): its
    // memory count and depth exponent (a memory holds 2^depth 32-bit words);
    // a depth above 20 leaves no room for the completed count and fails.
    static bool read_ip_info(SLD_NODE* node, unsigned* count, unsigned* depth);
    // The count of units the core has completed (`width` bits after 3 status
    // bits per memory of `count`); false when some memory reports a failure.
    static bool read_ip_status(SLD_NODE* node, unsigned* completed, unsigned count, unsigned width);
    // Some selected device the engine holds asks for a bit of `mask` in one
    // of the slots first to last.
    bool check_active(unsigned mask, unsigned index, unsigned first, unsigned last);

    bool erase(unsigned index) override;
    unsigned blank_check(unsigned index) override;
    // 0 is failure.
    unsigned program(unsigned index, unsigned first, unsigned last);
    unsigned verify(unsigned index, PGM_INSTR_NAME read_instruction);
    // The examined device's index; 0xFFFFFFFF on failure.
    unsigned exam(unsigned index) override;
    bool exam_end(unsigned device);
    // The flash-mapping text of an examined image of device `index`; its
    // ICB region is rebuilt from the backup record found in a CFM block.
    // Empty on failure.
    std::string interpret_backup_bits(unsigned char* data, unsigned index);
    unsigned secure(unsigned) override { return 0; }
    unsigned status(unsigned) override { return 0; }
    // The done words of the devices whose ICB was programmed (when ok), then
    // the exit from programming mode.
    bool special_end(bool ok, unsigned index);
    // From the clamped ISP state into user mode (the active devices that
    // entered with their I/O clamp).
    bool start_up_with_io_clamp(unsigned index);
    // The status register of the active devices; check_status: every active
    // device has the key (mode 0) or its ICB done bits (mode 1) programmed,
    // else (with report) the first one without gets the error.
    bool read_status();
    bool check_status(unsigned mode, bool report);
    bool clamp_in_use() const { return m_clamp_in_use; }

    unsigned get_hardware_id() const { return m_hardware_id; }
    bool is_key_mode() const { return m_is_ekp; }

    // One element's plan and cursor.
    struct BLOCK_RECORD {
        unsigned current_addr = 0;
        unsigned block_op_mask[N_SLOTS] = {};
        unsigned block_start_addr[N_SLOTS] = {};
        unsigned block_byte_size[N_SLOTS] = {};
        std::vector<unsigned char> data;
    };
    const BLOCK_RECORD* block_record(unsigned index) const
    {
        return index < m_data.size() ? &m_data[index] : nullptr;
    }

private:
    bool access_japi_engine(bool instruction, bool data, unsigned instruction_argument, unsigned data_argument,
                            bool instruction_flag);
    bool japi_delay(unsigned microseconds);
    bool japi_flush();
    // A queue call's result: false on an error, posted unless the exit after
    // a failure is running (it meets what stopped the run and said so).
    bool japi_ok(TAPX_ERROR error);
    // The instructions set for the active devices, a wait of `wait_us`
    // (none when 0), flushed.
    bool send_instruction_flushed(unsigned wait_us = 0);
    bool set_japi_instruction(PGM_INSTR_NAME instruction, unsigned index);
    bool set_japi_dr_access(unsigned length, unsigned write_bits, unsigned read_bits, unsigned value,
                            unsigned index);
    bool is_possible_active(unsigned index, unsigned device) const;
    bool selected(unsigned index, unsigned device) const;
    bool active(unsigned index) const;
    void set_active(unsigned index, bool on);
    // Makes active exactly the selected devices the engine holds for which
    // `wanted(record)` holds; their count.
    template <class F> unsigned select(unsigned device, F wanted);
    void set_current_block(unsigned slot);
    bool read_fid(unsigned index);
    bool enter_mode(unsigned index);
    bool exit_mode(unsigned index);
    bool set_up_io_clamp(unsigned index);
    bool clamp_vector(unsigned index, bool pin_a, bool pin_b);
    bool overwrite_io_clamp_bit(const PGM_JTAG_BSR* bsr, PGM_BIT_ARRAY& bits, unsigned index, bool oe, bool output);
    bool get_pcf_block_info();
    bool setup_address();
    bool setup_block_address(unsigned slot);
    bool fullchip_erase(bool force, bool no_check, unsigned index);
    bool verify_dsm(bool retry);
    bool access_flash(unsigned slot, PGM_INSTR_NAME instruction, bool blank, unsigned char* exam_data);
    bool slot_pass(unsigned device, unsigned slot, unsigned mask, const char* debug_format,
                   PGM_INSTR_NAME instruction, bool blank);
    bool start_page(PGM_INSTR_NAME instruction);
    bool program_flash_block(PGM_INSTR_NAME instruction);
    bool read_flash_block(PGM_INSTR_NAME instruction, bool blank, unsigned char* exam_data);
    bool program_done_bit(unsigned mode);
    const unsigned char* key_area(unsigned index, unsigned which) const;
    bool setup_ekp_address();
    bool ekp_words(PGM_INSTR_NAME instruction, unsigned which, unsigned n, bool write);
    bool prepare_data(unsigned n);
    void reset_data();
    void set_progress(unsigned percent);
    bool user_stop();
    const unsigned char* image_at(unsigned index, unsigned address, unsigned char* spare) const;
    bool open_engine_device(unsigned index);
    // The core's work on the flash blocks of one device (its node open);
    // false when a slot failed three times or the user stopped.
    bool speedmode_blocks(SLD_NODE* node, unsigned index, unsigned count, unsigned depth);
    // One slot through the core: 2^depth-word units, up to `count` of them
    // in flight; `operation` bit 0 erase, 1 blank check, 2 program, 3 verify.
    bool ip_access_flash(SLD_NODE* node, unsigned index, unsigned slot, unsigned count, unsigned depth,
                         unsigned device_words, unsigned percent_base, unsigned operation);

    unsigned m_hardware_id;
    std::unique_ptr<JAPI_ENGINE> m_engine;
    std::vector<BLOCK_RECORD> m_data;
    bool m_real_time_isp = false;
    bool m_clamp_in_use = false;
    bool m_mode_entered = false;
    bool m_quiet_queue_errors = false;
    unsigned m_largest_block_bytes[6] = {};
    unsigned m_start_percent[6] = {};
    unsigned m_total_bytes = 0;
    // The end (byte address) of the slot an examine reads.
    unsigned m_exam_end = 0;
    bool m_is_ekp;
};
