// File inspection: the readers of programming and key files and the report
// tree they fill. A client asks PGMTCL_MGR::get_file_parser for a reader of a
// path, then asks the reader for a report, as a tree or as ready-made text.
// Only this base class is exported; the readers of each file kind are
// reached through it.
#pragma once

#include "bitasm_types.h"
#include "sup_fio.h"

#include <tcl.h>

#include <string>
#include <utility>
#include <vector>

// The report tree. Every list keeps insertion order and may hold repeated
// titles or keys; readers only append, so one report can take the sections
// of several readers in turn.
typedef std::vector<std::pair<std::string, std::string>> PGMTCL_FILE_INFO_KEYS;        // key, value
typedef std::vector<std::pair<std::string, PGMTCL_FILE_INFO_KEYS>> PGMTCL_FILE_INFO_GROUPS;   // group title, keys
typedef std::vector<std::pair<std::string, PGMTCL_FILE_INFO_GROUPS>> PGMTCL_FILE_INFO_REPORT; // section title ("" has no heading), groups

class PGMTCL_FILE_PARSER {
public:
    // `interp` (may be null) is where the readers' messages go.
    PGMTCL_FILE_PARSER(FIO_PATH path, Tcl_Interp* interp);
    virtual ~PGMTCL_FILE_PARSER();
    PGMTCL_FILE_PARSER(const PGMTCL_FILE_PARSER&) = delete;
    PGMTCL_FILE_PARSER& operator=(const PGMTCL_FILE_PARSER&) = delete;

    // The report as text: a titled section between two lines of 50 '#', each
    // group's title between two lines of 50 '=', then "key: value" lines and
    // one empty line. False, with `text` as it was, when the report fails.
    virtual bool get_file_info(std::string& text);
    // Appends what the file holds to `report`; false when the file cannot be
    // inspected (after posting why). Each call reads the file again.
    virtual bool get_file_info(PGMTCL_FILE_INFO_REPORT& report) = 0;

    // Appends the signature keys of the file's chains to `keys`: by default
    // those of the last chain (with "Signed", except for a key file); in the
    // detailed form every chain and entry under numbered key prefixes.
    void read_signature_chain(std::vector<BITASM_SIGNATURE_CHAIN_INFO> chains, PGMTCL_FILE_INFO_KEYS& keys);

    std::string bool_to_string(bool value);                 // "TRUE" / "FALSE"
    std::string uint_to_string(unsigned int value);         // unsigned decimal
    std::string int_to_string(int value);                   // signed decimal
    std::string word_to_hex_string(unsigned short value);   // "0x%04X"
    std::string dword_to_hex_string(unsigned int value);    // "0x%08X"
    std::string qword_to_hex_string(unsigned long long value); // "0x%016llX"

protected:
    FIO_PATH m_path;
    Tcl_Interp* m_interp;
    // The detailed form of read_signature_chain; the factory leaves it off.
    bool m_detailed_signature;
};
