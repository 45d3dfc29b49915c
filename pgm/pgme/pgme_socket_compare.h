// What the socket algorithms (LORIX1, DRAVO and SEVRIN, ZENTI) share on a
// socketed device's description (pgmio_pcf_info.h): the silicon-id check,
// the read-back failure count, the ignored data locations, and the MSR
// programming parameters of the EEPROM CPLDs.
#pragma once

#include "pgm_chain_element.h"

#include <cstdint>

// The silicon-id array the algorithms read into: 256 words.
constexpr unsigned SOCKET_SIID_WORDS = 256;

// Where the families differ in the silicon-id check.
struct SOCKET_COMPARE_OPTIONS {
    // Posted with the id's text.
    int device_number = 1;
    // LORIX1: alternative a is judged with its own record (flag bit 16 and
    // word 110), and a match makes that record the variant's record in use.
    // Otherwise every alternative is judged with the record in use.
    bool record_per_alternative = false;
    // ZENTI, LORIX1: an alternative whose silicon-id locations cover more or
    // fewer than L words is passed over. Otherwise that is an internal
    // error ("silicon id error") and the check fails.
    bool pass_over_length_mismatch = false;
};

// The silicon id read into `ids` (SOCKET_SIID_WORDS words, in the order of
// the variant's silicon-id locations) against the variant's expected ids,
// alternative by alternative under each location word's mask; the last id
// byte does not count when the record has flag bit 16 and word 110 equal to
// 1. A match posts DISPLAY_SIID with the name bytes and the revision byte
// ("%s (%X)"). False when no alternative matches or the element has no
// description.
bool pgme_socket_compare_silicon_id(const uint32_t* ids, PGM_CHAIN_ELEMENT* element,
                                    const SOCKET_COMPARE_OPTIONS& options);

// The words of the columns with data whose read-back differs from the
// programming data under the verify mask (use_verify_mask) or the
// blank-check mask; 0 when neither the data nor the read-back holds any
// content under the blank-check mask (content is 1 bits, or 0 bits when
// word 110 of the record in use is 1).
uint32_t pgme_socket_count_fails(const PGM_CHAIN_ELEMENT* element, bool use_verify_mask);

// Sets (record flag bit 7, or word 110 equal to 1) or clears the bits of
// every ignore-data area in the programming data (to_expected) or the
// read-back words. Rows and columns the layout lacks are skipped.
void pgme_socket_process_ignore_data_locations(PGM_CHAIN_ELEMENT* element, bool to_expected);

// The EEPROM CPLDs' programming parameters from MSR words 8 and 9 of the
// silicon id.
// MSR word 8 bits 0-4: program pulse, 0.1 ms units.
extern const uint32_t MSR_TPROGRAM_TABLE[32];
// MSR word 8 bits 5-7: erase time, ms.
extern const uint32_t MSR_TERASE_TABLE[8];
// MSR word 9 bits 5-7: Vpp in millivolts, 11250 to 13000.
inline uint32_t msr_vpp_mv(uint32_t w9) { return 11250 + 250 * ((w9 >> 5) & 7); }

struct MSR_PARAMETERS {
    uint32_t vpp_mv;
    uint32_t tprogram_ms;  // whole milliseconds, at least 1
    uint32_t terase_ms;
};
// The parameters with their debug lines; without `msr_timing` (ZENTI
// devices whose record says their MSR timing is not valid) the ISP timing
// of 10 ms pulses and 100 ms erase is used.
MSR_PARAMETERS pgme_msr_parameters(uint32_t w8, uint32_t w9, bool msr_timing = true);
