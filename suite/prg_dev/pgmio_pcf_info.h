// The device model's description of a socketed device (LORIX1, DRAVO,
// SEVRIN, ZENTI): for each variant its programming constants
// (PGMIO_PCF_FILE_INFO: areas, expected silicon ids, programming records,
// geometry) and its SOCKET_LAYOUT (where the silicon id, the security and
// the program-done bits sit, and the memory as a list of columns), plus the
// device's bit image, which the columns of a variant are written back into.
//
// A chain element holds its description (PGM_CHAIN_ELEMENT::get_pcf_info);
// the variant in use is the element's variant index. The element builds it
// from the device table when it takes a socketed device
// (pgmio_create_pcf_info); a socket programming file fills its columns
// (pgmio_socket_file.h).
//
// Column words hold `word_bits` bits each (at most 32). The bit image is the
// columns that carry data, in column order, each word's `word_bits` bits
// from bit 0 up, packed from bit 0 of byte 0 (least significant bit first).
//
// Every word array of a location and a column is sized when the record is
// built (SOCKET_LOCATION::resize, PGMIO_COLUMN::resize); readers stop at
// size() so that a record a file left short is never read past its end.
#pragma once

#include "pgmio_pcf_file_info.h"

#include <cstdint>
#include <memory>
#include <vector>

struct DEVDB_PART;

// A run of words of one row of the device: the silicon id bytes, the
// security bits, the program-done bits. `first` is the first byte (word)
// index in the row.
struct SOCKET_LOCATION {
    uint32_t row = 0;
    uint32_t first = 0;
    std::vector<uint32_t> data;     // words to program (security, program done),
                                    // or the silicon-id bytes last read
    std::vector<uint32_t> results;  // read results
    std::vector<uint32_t> mask;     // bits that count

    void resize(uint32_t words);
    // The words every array holds.
    uint32_t size() const;
};

// One column of the device memory: `first_address` is the word address of
// its word 0.
struct PGMIO_COLUMN {
    uint32_t first_address = 0;
    std::vector<uint32_t> expected;     // the programming data; empty: no data
    std::vector<uint32_t> read_back;
    std::vector<uint32_t> verify_mask;
    std::vector<uint32_t> blank_mask;   // blank-check mask: the bits that
                                        // exist (an erased word reads it)

    // All arrays word_count long; `with_data` decides whether the column
    // carries programming data.
    void resize(uint32_t words, bool with_data);
    bool has_data() const { return !expected.empty(); }
    // The words every array holds (the expected words only when the column
    // has data).
    uint32_t size() const;
};

struct SOCKET_LAYOUT {
    std::vector<SOCKET_LOCATION> siid_locations;
    std::vector<SOCKET_LOCATION> security_locations;
    std::vector<SOCKET_LOCATION> program_done_locations;
    std::vector<PGMIO_COLUMN> columns;
    uint32_t word_bits = 16;

    // Null past the end.
    PGMIO_COLUMN* column(size_t index) { return index < columns.size() ? &columns[index] : nullptr; }
    const PGMIO_COLUMN* column(size_t index) const { return index < columns.size() ? &columns[index] : nullptr; }
    // Bits the columns with data hold.
    uint64_t data_bits() const;
};

class PGMIO_PCF_INFO {
public:
    // One file info and one layout per variant (the shorter list decides
    // the variant count); the bit count and image follow variant 0's
    // layout.
    PGMIO_PCF_INFO(std::vector<PGMIO_PCF_FILE_INFO> file_infos, std::vector<SOCKET_LAYOUT> layouts);

    unsigned get_n_variants() const;
    // Null for a variant outside the list.
    PGMIO_PCF_FILE_INFO* get_file_info(unsigned variant);
    const PGMIO_PCF_FILE_INFO* get_file_info(unsigned variant) const;
    SOCKET_LAYOUT* get_layout(unsigned variant);
    const SOCKET_LAYOUT* get_layout(unsigned variant) const;

    uint64_t get_bit_count() const { return m_bit_count; }
    const std::vector<uint8_t>& get_bit_image() const { return m_image; }
    // Writes the expected words of the variant's columns into the bit
    // image; false for a variant outside the list (nothing changes).
    bool svf_update_tree(unsigned variant);
    // The reverse: an image of (bit count + 7) / 8 bytes into the expected
    // words; false (nothing changes) for a variant outside the list or an
    // image of another size.
    bool load_bit_image(unsigned variant, const std::vector<uint8_t>& image);

private:
    std::vector<PGMIO_PCF_FILE_INFO> m_file_infos;
    std::vector<SOCKET_LAYOUT> m_layouts;
    uint64_t m_bit_count = 0;
    std::vector<uint8_t> m_image;
};

// The description of a socketed part of the device table; null for a part
// the table gives no socket layout (see pgmio_pcf_info.cpp).
std::unique_ptr<PGMIO_PCF_INFO> pgmio_create_pcf_info(const DEVDB_PART& part);
