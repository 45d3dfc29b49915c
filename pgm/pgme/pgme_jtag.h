// The chain-wide JTAG shifter: instruction and data-register scans of one
// device or of every active device of the chain, through the JTAG server.
//
// Bit data is LSB first: bit i in byte i / 8 at bit position i % 8. The
// multi-device forms take one entry per chain element, walked in step with
// the chain, and use only the entries of active elements (the lent step
// state), in chain order; their handle arrays hold one open per active
// element in the same order. Idle clocks and the loops' final flush go to
// the first handle. Every operation returns true on success; a server error
// is posted through decode_error and makes it false.
#pragma once

#include "pgm_bit_array.h"
#include "pgm_chain_element.h"
#include "tapx_client.h"

#include <vector>

struct PGME_ALG_OP_MASK;

class PGME_JTAG_CHAIN {
public:
    explicit PGME_JTAG_CHAIN(const std::vector<PGM_CHAIN_ELEMENT*>& chain);
    virtual ~PGME_JTAG_CHAIN();

    virtual bool load_ir(unsigned n_bits, const unsigned char* bits, unsigned reserved, TAPX_OPEN* handle,
                         unsigned idle);
    virtual bool load_ir(const PGM_BIT_ARRAY& bits, unsigned reserved, TAPX_OPEN* handle, unsigned idle);
    virtual bool load_ir(const std::vector<const PGM_BIT_ARRAY*>& bits, unsigned reserved, TAPX_OPEN** handles,
                         unsigned idle, unsigned* captured);
    // One device; chunk_bits 0 sends everything in one scan, otherwise
    // chunks of that size (each chunk's data starts at a byte boundary).
    virtual bool load_dr(unsigned n_bits, const unsigned char* data, unsigned reserved, TAPX_OPEN* handle,
                         unsigned idle, unsigned chunk_bits);
    virtual bool load_dr(const PGM_BIT_ARRAY& data, unsigned reserved, TAPX_OPEN* handle, unsigned idle);
    virtual bool load_dr(const std::vector<const PGM_BIT_ARRAY*>& data, unsigned reserved, TAPX_OPEN** handles,
                         unsigned idle);
    virtual bool read_dr(unsigned n_bits, unsigned char* buffer, bool reserved_flag, unsigned reserved,
                         TAPX_OPEN* handle, unsigned idle);
    virtual bool read_dr(PGM_BIT_ARRAY& data, bool reserved_flag, unsigned reserved, TAPX_OPEN* handle,
                         unsigned idle);
    virtual bool read_dr(const std::vector<PGM_BIT_ARRAY*>& data, bool reserved_flag, unsigned reserved,
                         TAPX_OPEN** handles, unsigned idle);
    // `scans` captures of bits_per_scan bits, dropping the first skip_bits of
    // each; buffers[tap] of each active element receives them back to back.
    virtual bool read_dr_loop(unsigned char** buffers, unsigned char bits_per_scan, TAPX_OPEN** handles,
                              unsigned scans, unsigned skip_bits);
    // Blocks of bits_per_scan bits from data[tap] of each active element,
    // one block per scan; the last block is sent twice.
    virtual bool load_dr_loop(const unsigned char** data, unsigned char bits_per_scan, TAPX_OPEN** handles,
                              unsigned scans, unsigned idle);
    virtual bool swap_dr(unsigned n_bits, const unsigned char* out, unsigned char* in, unsigned reserved,
                         TAPX_OPEN* handle, unsigned idle);
    virtual bool swap_dr(const PGM_BIT_ARRAY& out, PGM_BIT_ARRAY& in, unsigned reserved, TAPX_OPEN* handle,
                         unsigned idle);
    virtual bool swap_dr(const std::vector<const PGM_BIT_ARRAY*>& out, const std::vector<PGM_BIT_ARRAY*>& in,
                         unsigned reserved, TAPX_OPEN** handles, unsigned idle);
    // Devices and instruction bits before and after chain position `index`.
    virtual void set_padding(unsigned index);
    virtual void set_padding(unsigned after_devices, unsigned after_ir_bits, unsigned before_devices,
                             unsigned before_ir_bits);
    virtual void get_padding(unsigned& after_devices, unsigned& after_ir_bits, unsigned& before_devices,
                             unsigned& before_ir_bits);
    virtual void set_mask(PGME_ALG_OP_MASK* mask);
    virtual bool jtag_delay(unsigned microseconds, TAPX_OPEN* handle);

    const std::vector<PGM_CHAIN_ELEMENT*>* get_device_chain() const { return m_device_chain; }

private:
    bool is_active(const PGM_CHAIN_ELEMENT* element) const;
    bool idle_after(TAPX_OPEN* handle, unsigned idle);
    // One data scan of each active element through tapx_access_dr_multiple.
    bool scan_active(const std::vector<const PGM_BIT_ARRAY*>* out, const std::vector<PGM_BIT_ARRAY*>* in,
                     TAPX_OPEN** handles, unsigned idle);
    bool scan_one(unsigned n_bits, const unsigned char* out, unsigned char* in, TAPX_OPEN* handle, unsigned idle);

    const std::vector<PGM_CHAIN_ELEMENT*>* m_device_chain;
    PGME_ALG_OP_MASK* m_op_mask;
    unsigned m_after_devices;
    unsigned m_after_ir_bits;
    unsigned m_before_devices;
    unsigned m_before_ir_bits;
};
