// The Kex byte-code player: the interpreter that runs a Kex (STAPL) byte-code
// file on the chain, the driver that opens the chain for it and runs one
// action per requested operation, and the socket set-up for a Kex file that
// targets one device in the programming adapter.
#pragma once

#include "pgm_chain_element.h"
#include "pgme_cpld_hw_algorithm.h"
#include "pgme_engine.h"
#include "pgme_jtag.h"
#include "tapx_client.h"

#include <cstdint>

// The byte-code interpreter. Its TAP movements are buffered as clocks (a TMS
// and a TDI bit each, bit i = clock i, LSB first) and sent in one sequence.
class PGME_BCX_ALGORITHM {
public:
    PGME_BCX_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter);
    ~PGME_BCX_ALGORITHM();
    PGME_BCX_ALGORITHM(const PGME_BCX_ALGORITHM&) = delete;
    PGME_BCX_ALGORITHM& operator=(const PGME_BCX_ALGORITHM&) = delete;

    static constexpr unsigned INITIAL_BUFFER_BYTES = 1024;
    static constexpr unsigned INITIAL_CAPACITY_BITS = 8192;
    // The state word of a new interpreter.
    static constexpr unsigned INITIAL_STATE = 3;

    // The whole-chain open the driver made for the player; null before.
    TAPX_OPEN* get_open() const { return m_open; }
    void set_open(TAPX_OPEN* open) { m_open = open; }
    PGME_PROGRAMMER* get_programmer() const { return m_programmer; }
    PGME_JTAG_CHAIN* get_shifter() const { return m_shifter; }
    unsigned get_state() const { return m_state; }
    unsigned get_capacity_bits() const { return m_capacity_bits; }
    const unsigned char* get_tms_buffer() const { return m_tms; }
    const unsigned char* get_tdi_buffer() const { return m_tdi; }
    // Frees the two clock buffers; the destructor frees them too, so either
    // order of the two is safe.
    void free_scan_buffers();

private:
    PGME_PROGRAMMER* m_programmer;
    PGME_JTAG_CHAIN* m_shifter;
    TAPX_OPEN* m_open = nullptr;
    unsigned m_state = INITIAL_STATE;
    unsigned m_buffered_clocks = 0;
    unsigned m_capacity_bits = INITIAL_CAPACITY_BITS;
    unsigned char* m_tms;
    unsigned char* m_tdi;
};

// The player's driver for one element whose programming data is a Kex file.
// A plain object that its user fills: the interpreter, the programmer, and
// the flags that start false.
struct PGME_BCX {
    PGME_BCX_ALGORITHM* m_algorithm;
    bool m_reserved_0;
    bool m_reserved_1;
    bool m_reserved_2;
    bool m_reserved_3;
    PGME_PROGRAMMER* m_programmer;
    // The cable's "JtagClock" is above 10 MHz (set by tapx_init).
    bool m_high_speed;
    bool m_reserved_4;
    bool m_reserved_5;
    uint32_t m_reserved_value;

    // Opens the whole chain for the player under the client name "KEX
    // Player" and reads the cable's clock; the open goes to the interpreter.
    bool tapx_init(TAPX_CHAIN* tapx_chain);
    // Takes the JTAG server's lock on the whole-chain open.
    bool operation_init();
    // One byte-code action each (ERASE, PROGRAM, CONFIGURE, KEY_CONFIGURE,
    // KEY_PROGRAM, BLANKCHECK, VERIFY, READ_CHECKSUM) with the element's
    // initialisation list; posts its own errors.
    bool kex_erase_one_part(PGM_CHAIN_ELEMENT* element);
    bool kex_program_one_part(PGM_CHAIN_ELEMENT* element);
    bool kex_configure_one_part(PGM_CHAIN_ELEMENT* element);
    bool kex_key_configure_one_part(PGM_CHAIN_ELEMENT* element);
    bool kex_key_program_one_part(PGM_CHAIN_ELEMENT* element);
    bool kex_blank_check_one_part(PGM_CHAIN_ELEMENT* element);
    bool kex_verify_one_part(PGM_CHAIN_ELEMENT* element);
    bool kex_checksum_one_part(PGM_CHAIN_ELEMENT* element);
    // Unlocks and closes the whole-chain open; nothing to release when
    // tapx_init opened none.
    void end();
};

// The socket set-up of a Kex file for one device in the programming adapter.
class PGME_BCX_SINGLE_DEVICE {
public:
    // Runs on the adapter layer built on the player's whole-chain open, the
    // cable's chain and the element: adapter begin, chain lock, adapter
    // initialisation, the socket set-up of the device's kind, chain unlock and
    // adapter end. False, with the adapter's message, when the adapter, the
    // socket or the continuity check fails, or for a kind without set-up.
    static bool kex_program_setup(PGME_HW_ALGORITHM* adapter);
};
