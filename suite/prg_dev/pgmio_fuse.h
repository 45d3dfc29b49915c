// The fuse data of a chain element: the device's fuse banks as a key or
// fuse file describes them (two identifying words, the rows, and the named
// fuses of the bank), kept for the algorithm engine and written back with
// what a device read-back found.
//
// Rows are 32-bit words stored four bytes a row, least significant byte
// first. A bank's three byte arrays (rows, program mask, read mask) have
// row count x 4 bytes each; the data keeps its own copies.
#pragma once

#include <string>
#include <vector>

class PGM_DEVICE;

// A named fuse of a bank: three words and a flag byte of the fuse file.
struct PGMIO_FUSE_INFO {
    unsigned word1;
    unsigned word2;
    unsigned word3;
    unsigned char flag;
};

class PGMIO_FUSE {
public:
    // Ties the data to the element's device (its fuse layout); the banks
    // stay.
    void init(const PGM_DEVICE* device) { m_device = device; }
    const PGM_DEVICE* get_device() const { return m_device; }

    unsigned get_fuse_bank_count() const { return unsigned(m_banks.size()); }
    // False for a bank past the end; otherwise the words, the row count and
    // the three arrays (null when empty), valid until the bank changes.
    bool get_fuse_bank_info(unsigned bank, unsigned& first, unsigned& second, unsigned& row_count,
                            const unsigned char*& rows, const unsigned char*& program_mask,
                            const unsigned char*& read_mask) const;
    // Empty past the end.
    std::vector<PGMIO_FUSE_INFO> get_fuse_info_list(unsigned bank) const;
    // Stores the rows of the bank with these two words (a new bank when none
    // has them), taking `rows` (new[], row count x 4 bytes). 0 (and `rows`
    // freed) for a row count of 0 or no rows; otherwise the bank's number + 1.
    unsigned set_fuse_bank_info(unsigned first, unsigned second, unsigned row_count, unsigned char* rows);
    void add_fuse_info(unsigned bank, const PGMIO_FUSE_INFO& info);

private:
    struct BANK {
        unsigned first;
        unsigned second;
        unsigned row_count;
        std::vector<unsigned char> arrays[3];
        std::vector<PGMIO_FUSE_INFO> fuses;
    };
    const PGM_DEVICE* m_device = nullptr;
    std::vector<BANK> m_banks;
};
