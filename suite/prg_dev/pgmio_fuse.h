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

    // --- Unified run
    // Reads a fuse file (the text format below) in place of the banks held:
    // its banks, their rows and named fuses, and the fuse details. With
    // `complete`, every bank must list all its rows; without, missing rows
    // are 0. False, after posting why, for a file that cannot be read or is
    // not a fuse file; the data is then left empty.
    //
    // Fuse file: UTF-8 text, one statement a line; '#' starts a comment;
    // numbers are decimal or 0x-prefixed hexadecimal, 32 bits.
    //   FUSE_FILE 1                       first statement, format version 1
    //   SECURITY_OPTIONS <word>
    //   USER_FUSES <w0> <w1> <w2>
    //   VAB_COUNTERS <c0> ... <c5>
    //   FP_COUNTERS <c0> ... <c5>
    //   GDR_SP0_ACCESS 0|1
    //   FULL_SEU 0|1
    //   BANK <first word> <second word> <row count>   (1 to 4096 rows)
    //   ROWS <row> ...                     rows of the last bank, in order
    //   FUSE <w1> <w2> <w3> <flag> <name>  a named fuse of the last bank;
    //                                      the name is the rest of the line
    // Statements other than FUSE_FILE, BANK, ROWS and FUSE may be left out
    // (security options and counters then read 0xFFFFFFFF, flags false).
    bool read_fuse_file(const std::string& path, bool complete);
    unsigned get_fuse_security_options() const { return m_security_options; }
    void get_user_fuses_info(unsigned& w0, unsigned& w1, unsigned& w2) const
    {
        w0 = m_user_fuses[0];
        w1 = m_user_fuses[1];
        w2 = m_user_fuses[2];
    }
    // Six counters each.
    const unsigned* get_fuse_vab_counters() const { return m_vab_counters; }
    const unsigned* get_fuse_fp_counters() const { return m_fp_counters; }
    bool get_fuse_gdr_sp0_access() const { return m_gdr_sp0_access; }
    bool get_fuse_full_seu() const { return m_full_seu; }
    // The named fuse `name` of any bank: its entry and the bank's row count;
    // false (nothing written) when no fuse has that name.
    bool get_fuse_info_based_on_user_name(PGMIO_FUSE_INFO& info, unsigned& count, const std::string& name) const;
    // --- End of unified run

private:
    // --- Unified run
    unsigned m_security_options = 0xFFFFFFFFu;
    unsigned m_user_fuses[3] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    unsigned m_vab_counters[6] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    unsigned m_fp_counters[6] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    bool m_gdr_sp0_access = false;
    bool m_full_seu = false;
    // Names of the named fuses: bank, index in the bank's list, name.
    struct FUSE_NAME {
        unsigned bank;
        size_t index;
        std::string name;
    };
    std::vector<FUSE_NAME> m_fuse_names;
    // --- End of unified run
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
