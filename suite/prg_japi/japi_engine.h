// The batched JTAG access engine: one object drives several devices of one
// chain side by side. The caller names, per device, the instruction and the
// data-register access of the next scan; one send then scans all of them at
// once (one instruction scan, or one data scan whose bits for each device are
// its own), and the captured bits come back per device after flush.
//
// Use: setup_element for each device, open_tapx_devices, then per sequence
// reset, set_instruction / set_dr_access (or the access pointers) for the
// devices that take part, send_instruction / send_dr, delay, flush. Nothing
// reaches the cable before flush; read buffers and read pointers are filled
// by it. close_tapx_devices (or the destructor) closes everything.
//
// Send arguments. send_dr takes 1 for a single scan and 3 for one scan of a
// word stream (consecutive scans of the same register, each with its own
// write and read pointers); send_instruction takes 16, the flag that the
// instruction's capture is not wanted. The bits on the cable are the same
// for all of them; other values are a bad argument (3) and queue nothing.
//
// Buffers: set_dr_access hands out a zeroed write buffer of the register's
// length (bit p in byte p / 8 at bit p % 8, bit 0 shifted first) and a read
// buffer that flush fills. A write pointer given by set_dr_write_access_ptr
// replaces the write buffer, a read pointer the read buffer, until cleared
// with a null pointer; write data is taken when the scan is sent.
//
// Refused: a device index not set up (3), a send with no device selected for
// it (3), a send or flush before open_tapx_devices (3).
#pragma once

#include "tapx_client.h"

#include <vector>

class JAPI_ENGINE {
public:
    JAPI_ENGINE(const char* client_name, TAPX_CHAIN* chain, unsigned n_elements, TAPX_PACK_STYLE style);
    ~JAPI_ENGINE();
    JAPI_ENGINE(const JAPI_ENGINE&) = delete;
    JAPI_ENGINE& operator=(const JAPI_ENGINE&) = delete;

    // Takes the device at chain position `index` (its user family and the
    // claim type of its open, TAPX_CLAIM_*); false for an index outside the
    // chain.
    bool setup_element(unsigned index, unsigned family, unsigned claim_type);
    // Opens and locks every device set up (`index` 0xFFFFFFFF) or the one.
    TAPX_ERROR open_tapx_devices(unsigned index);
    // Unlocks and closes them (what is queued is sent first).
    TAPX_ERROR close_tapx_devices(unsigned index);
    // The device is set up (and so can take part in scans).
    bool is_possible_active(unsigned index) const;

    // Forgets the instruction and data-register selections of the devices
    // (all for 0xFFFFFFFF); pointers are kept.
    void reset(unsigned index);
    void set_instruction(unsigned length, unsigned opcode, unsigned index);
    void set_dr_access(unsigned length, unsigned write_bits, unsigned read_bits, unsigned index, unsigned flags);
    unsigned char* get_element_write_dr_data(unsigned index);
    // The bits the last flushed data scan captured of the device.
    const unsigned char* get_element_read_dr_data(unsigned index) const;
    void set_dr_write_access_ptr(unsigned length, const unsigned char* data, unsigned index);
    void set_dr_read_access_ptr(unsigned length, unsigned char* data, unsigned index);

    TAPX_ERROR send_instruction(unsigned argument, bool capture);
    TAPX_ERROR send_dr(unsigned argument);
    TAPX_ERROR delay(unsigned microseconds);
    TAPX_ERROR flush();

private:
    struct ELEMENT {
        bool set_up = false;
        unsigned claim_type = 0;
        TAPX_OPEN* open = nullptr;
        bool has_instruction = false;
        unsigned opcode = 0;
        bool has_dr = false;
        unsigned length = 0;
        std::vector<unsigned char> write, read;
        const unsigned char* write_ptr = nullptr;
        unsigned char* read_ptr = nullptr;
    };
    ELEMENT* element(unsigned index);
    TAPX_OPEN* any_open() const;

    const char* m_client_name;
    TAPX_CHAIN* m_chain;
    TAPX_PACK_STYLE m_style;
    std::vector<ELEMENT> m_elements;
    // The arguments of one multi-device data scan, kept between scans so
    // that a scan allocates nothing.
    std::vector<TAPX_OPEN*> m_scan_handles;
    std::vector<unsigned> m_scan_lengths;
    std::vector<const unsigned char*> m_scan_writes;
    std::vector<unsigned char*> m_scan_reads;
};
