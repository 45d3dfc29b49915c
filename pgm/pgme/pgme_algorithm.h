// The frame of every programming algorithm: the families it accepts, the
// per-element step state, the activity count that decides whether a pass
// runs, device opens and locks on the JTAG server, progress by shifted bits,
// and the fixed table of virtual steps that engage calls.
#pragma once

#include "pgm_chain_element.h"
#include "pgme_engine.h"
#include "tapx_client.h"

#include <map>
#include <string>
#include <vector>

// A set of DEV_FAMILY_ENUM codes 0 to 79: code c is bit c % 8 of byte c / 8.
class PGME_FAMILY_MASK {
public:
    PGME_FAMILY_MASK();
    ~PGME_FAMILY_MASK();
    PGME_FAMILY_MASK(const PGME_FAMILY_MASK&) = delete;
    PGME_FAMILY_MASK& operator=(const PGME_FAMILY_MASK&) = delete;

    static constexpr unsigned N_BYTES = 10;
    void set_family_mask(unsigned code);
    bool is_set(unsigned code) const;

private:
    unsigned char* m_bits;
};

// The step state of one chain element: fourteen one-bit flags in two bytes.
// Flag 0 is `active` (the element takes part in the current step); each
// algorithm gives flags 1 to 13 their meaning.
struct PGME_ALG_OP_MASK {
    static constexpr unsigned ACTIVE = 0;
    static constexpr unsigned N_FLAGS = 14;

    unsigned char bytes[2] = {0, 0};

    bool get_flag(unsigned flag) const { return flag < N_FLAGS && (bytes[flag / 8] >> (flag % 8)) & 1; }
    void set_flag(unsigned flag, bool on)
    {
        if (flag >= N_FLAGS)
            return;
        unsigned char bit = static_cast<unsigned char>(1u << (flag % 8));
        bytes[flag / 8] = static_cast<unsigned char>(on ? bytes[flag / 8] | bit : bytes[flag / 8] & ~bit);
    }
    bool active() const { return get_flag(ACTIVE); }
    void set_active(bool on) { set_flag(ACTIVE, on); }
    void clear() { bytes[0] = bytes[1] = 0; }
};

class PGME_ALGORITHM {
public:
    // `chain` must not be null; the step-state and open arrays get one entry
    // per element of the chain as it is now.
    PGME_ALGORITHM(PGME_PROGRAMMER* programmer, const std::vector<PGM_CHAIN_ELEMENT*>* chain,
                   TAPX_CHAIN* tapx_chain, const char* name, const char* description, const char* version,
                   bool quiet_open);
    // Algorithm objects are always destroyed through their own type. Open
    // handles must have been closed by unlock before.
    ~PGME_ALGORITHM();
    PGME_ALGORITHM(const PGME_ALGORITHM&) = delete;
    PGME_ALGORITHM& operator=(const PGME_ALGORITHM&) = delete;

    // The steps, in slot order. Steps an algorithm does not implement report
    // "virtual function not defined" and fail. The counting steps (silicon id,
    // program, blank check, verify, examine, secure, status) give the number
    // of devices that passed, which the pass compares with its active count;
    // 0 is failure.
    virtual unsigned n_active(unsigned op_mask, bool qpfl_pass, bool npfl_pass, unsigned index);
    virtual bool init(unsigned index);
    virtual unsigned read_silicon_id(unsigned index);
    virtual unsigned read_id_code(unsigned index, bool display, bool report);
    virtual bool read_user_code(unsigned index);
    virtual bool erase(unsigned index);
    virtual unsigned program(unsigned index);
    virtual bool configure(unsigned index);
    virtual unsigned blank_check(unsigned index);
    virtual unsigned verify(unsigned index);
    virtual unsigned exam(unsigned index);
    virtual unsigned secure(unsigned index);
    virtual unsigned status(unsigned index);
    virtual bool end(unsigned index);
    virtual bool read_jic_silicon_id(unsigned index);
    virtual std::string get_jic_device_name_from_id(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned index);
    virtual bool lock(const unsigned* instructions, unsigned count, TAPX_PACK_STYLE pack_style);
    // Closes the opens (all of them, or those of the active elements) and
    // frees the handle table: from then on the algorithm holds no open
    // (get_n_open() is 0, get_open_ids() null) until the next lock.
    virtual bool unlock(bool all);
    virtual bool request_hardware();
    virtual bool release_hardware();
    virtual void progress_indicator(unsigned bits);
    // The slot of the tap's open. A tap without one is an internal error,
    // except after unlock, when the slot is past every table.
    virtual unsigned get_id_index(unsigned tap);
    virtual void set_family_mask(unsigned code);
    virtual std::string get_cfi_string(unsigned index);
    virtual void reserved_slot();
    virtual bool enable_zeros_programming();
    virtual bool set_active_device(unsigned index, unsigned op_mask);
    virtual void reset_flags();
    virtual const std::vector<PGM_CHAIN_ELEMENT*>* device_chain();

    // Re-sizes the step state and the open slots after the unified algorithm
    // inserted an element at `position` (removed false) or removed the one
    // before `position` (removed true); the chain has already changed.
    bool shift_element_setting_by_index(unsigned position, bool removed);

    // The hardware claim and chain check of request_hardware.
    bool set_hardware_param_and_read_chain();
    bool read_device_chain(bool report);
    bool define_no_idcode_devices(TAPX_DEVICE* records, unsigned count);
    bool allow_read_chain_failure();

    const PGME_FAMILY_MASK* get_family_mask() const { return m_family_mask; }
    const char* get_name() const { return m_name; }
    const char* get_description() const { return m_description; }
    const char* get_version() const { return m_version; }
    PGME_ALG_OP_MASK* get_op_mask() const { return m_op_mask; }
    unsigned get_active_device() const { return m_active_device; }
    unsigned get_n_active() const { return m_n_active; }
    TAPX_OPEN** get_open_ids() const { return m_open_ids; }
    unsigned get_n_open() const { return m_n_open; }

    // Whether an Error was posted since this object was made; the engine
    // makes an algorithm's object where the algorithm's pass starts. A
    // clean-up after a failure that was said keeps quiet what would only
    // say the same cause again (a lost cable fails every call after it).
    bool error_said_in_pass() const;

protected:
    // Opens the device at `tap` with the claims, claiming and checking the
    // chain around the open. The handle (or null) always takes the next slot.
    TAPX_OPEN* open(const TAPX_CLAIM* claims, unsigned count, unsigned tap);
    unsigned n_active_per_element(const PGM_CHAIN_ELEMENT* element, unsigned op_mask, bool qpfl_pass,
                                  bool npfl_pass);
    // Reports "virtual function not defined" for a step this algorithm lacks.
    void report_undefined(int line) const;

    PGME_FAMILY_MASK* m_family_mask;
    PGME_PROGRAMMER* m_programmer;
    const std::vector<PGM_CHAIN_ELEMENT*>* m_device_chain;
    const char* m_name;
    const char* m_description;
    const char* m_version;
    PGME_ALG_OP_MASK* m_op_mask;
    unsigned m_current_instruction;
    unsigned m_active_device;
    unsigned m_n_active;
    TAPX_OPEN** m_open_ids;
    TAPX_CHAIN* m_chain;
    unsigned m_total_bits;
    unsigned m_n_open;
    std::map<unsigned, unsigned> m_tap_to_open_index;
    bool m_quiet_open;

private:
    size_t m_n_slots; // entries of m_op_mask and m_open_ids
    // The process's Error count when the object was made.
    unsigned long m_errors_at_pass;
};
