// Configuration data for a passive-serial chain: the bitstreams of the
// chain's elements, in chain order, as one stream. It walks chain elements,
// so it lives with the device model.
#pragma once

#include "pgm_chain_element.h"
#include "pgmio_bit_vector.h"

#include <list>
#include <string>
#include <vector>

// --- Unified run
struct PGMALGO_TRACE_LOG_PACKET;
// --- End of unified run

class PGMIO_F2P {
public:
    // The elements' programming data concatenated, first element first. *ok
    // is false (and the result null) when an element has no programming
    // data. The flags, the scheme and the last pointer are accepted for the
    // other file kinds; plain bitstreams do not use them. The caller deletes
    // the result.
    static PGMIO_BIT_VECTOR* create_concatenated_bitstream(const std::vector<PGM_CHAIN_ELEMENT*>* chain, bool* ok,
                                                           bool compressed, bool reverse_chain, unsigned scheme,
                                                           bool include_dummy, const void* options);
    // The bitstream of one element for a JTAG configuration: its programming
    // data followed, in the buffer beyond the vector's length, by
    // PAD_BITS bits of ones (the padding a configuration shift carries after
    // the data; get_padding() tells how many bits the buffer holds beyond
    // the length). *ok is false (and the result null) after posting a
    // message when the element has no programming data. The option word,
    // the flags, the scheme and the last pointer are accepted for the other
    // file kinds; plain bitstreams do not use them. The caller deletes the
    // result.
    static PGMIO_BIT_VECTOR* create_concatenated_bitstream(PGM_CHAIN_ELEMENT* element, bool* ok, bool compressed,
                                                           bool reserved_flag, unsigned option_word, unsigned scheme,
                                                           bool include_dummy, const void* reserved);
    static constexpr unsigned PAD_BITS = 32;

    // --- Unified run
    // A raw bitstream file (pgmio_rbf_file.h) as a new bit vector of its
    // bitstream (the caller deletes it); null for an empty path, or after
    // posting why the file cannot be read.
    static PGMIO_BIT_VECTOR* create_bv_from_file(const FIO_PATH& path);

    // Output files of the device-manager runs. Each writes its file whole or
    // not at all (pgmio_output_file.h) and is false after posting why, except
    // create_output_file, which posts nothing.
    //
    // An unsigned HPS debug certificate: a binary file, numbers 32-bit
    // little-endian:
    //     "UHDC"  magic
    //     1       format version
    //     permissions word
    //     chip-id byte count, then the chip id's bytes
    //     challenge byte count, then the challenge's bytes
    //     title byte count, then the title (no terminating zero)
    // The extension list and the arguments after it are kept for callers
    // (an unsigned certificate carries no extensions).
    static bool create_cert(const std::string& title, const std::string& path, const unsigned char* chip_id,
                            unsigned chip_id_bytes, unsigned permissions, const unsigned char* challenge,
                            unsigned challenge_bytes, const std::list<std::string>& extensions, unsigned reserved,
                            const std::string& reserved_text, bool reserved_flag);
    // The bytes as they are; false, posting nothing, when the file cannot be
    // written (defined with key provisioning, pgmio_f2p.cpp).
    static bool create_output_file(const std::string& path, const unsigned char* data, unsigned bytes);
    // Each line followed by '\n'.
    static bool create_output_text_file(const std::string& path, const std::vector<std::string>& lines);
    // A device-information file: text, one statement a line:
    //     DEVICE_INFORMATION 1
    //     CHIP_ID <hex>            the CHIPID packet's body (after its
    //                              four-byte header), first byte first;
    //                              only when the list holds such a packet
    //     PACKET <type> <hex>      every packet in list order, whole
    // hex: two lower-case digits a byte, no separator. False, and no file,
    // for an empty list.
    static bool create_device_information_file(const std::string& path,
                                               const std::vector<PGMALGO_TRACE_LOG_PACKET>& packets);
    // --- End of unified run
};
