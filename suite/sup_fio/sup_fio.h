// Path helpers of the suite. A FIO_PATH holds one path text as given; its
// parts are split on '/' and on the last '.' of the file name.
//
// File-extension types: the numbered kinds of files the suite knows by their
// extension. The extension texts are lower case with their leading dot; the
// numbers are the suite's own and never change:
//    85 ".sof"   SRAM object file
//    87 ".kbc"   Kex byte code
//    86 ".pof"   programmer object file (flash and configuration memory image)
//    88 ".kbx"   Kex byte code, the second kind (same player, own extension)
//    92 ".rbf"   raw binary configuration bitstream
//   107 ".rpd"   raw programming data
//   109 ".jic"   JTAG indirect-configuration file (flash behind an FPGA)
//   114 ".sif"   SRAM image of a flash FPGA, configured like an SOF (the
//                number is the suite's; the text is this stand-in's own)
//   120 ".ekp"   design-security key file
// --- Unified run
//    95 ".pmsf"  partial-reconfiguration mask settings file
//   258 ".ccert" compact certificate
// --- End of unified run
// --- File parsers
//   250 ".zky"   authentication key file (keychain)
// --- End of file parsers
#pragma once

#include <string>

class FIO_PATH {
public:
    FIO_PATH() = default;
    explicit FIO_PATH(std::string path) : m_path(std::move(path)) {}
    explicit FIO_PATH(const char* path) : m_path(path ? path : "") {}

    // The path as given ("" when none).
    const std::string& fullpath() const { return m_path; }
    bool is_empty() const { return m_path.empty(); }
    // The folder part without the last '/' ("" when the path has none).
    std::string directory() const;
    // The file name with its extension.
    std::string filename() const;
    // The file name without its extension.
    std::string base() const;
    // The extension without its dot ("" when the file name has none).
    std::string extension() const;
    // The file `name` in this path's folder (the name alone when the path has
    // no folder); an empty path when `name` is no plain file name (empty,
    // "." or "..", or holding a '/').
    FIO_PATH sibling(const std::string& name) const;

    bool operator==(const FIO_PATH& other) const { return m_path == other.m_path; }

private:
    std::string m_path;
};

enum FIO_EXTENSION_TYPE : unsigned {
    FIO_EXTENSION_TYPE_UNKNOWN = 0,
    FIO_EXTENSION_TYPE_SOF = 85,
    FIO_EXTENSION_TYPE_POF = 86,
    FIO_EXTENSION_TYPE_KBC = 87,
    FIO_EXTENSION_TYPE_KBX = 88,
    FIO_EXTENSION_TYPE_RBF = 92,
    FIO_EXTENSION_TYPE_RPD = 107,
    FIO_EXTENSION_TYPE_JIC = 109,
    FIO_EXTENSION_TYPE_SIF = 114,
    FIO_EXTENSION_TYPE_EKP = 120,
    // --- Unified run
    FIO_EXTENSION_TYPE_PMSF = 95,
    FIO_EXTENSION_TYPE_CCERT = 258,
    // --- End of unified run
    // --- File parsers
    FIO_EXTENSION_TYPE_ZKY = 250,
    // --- End of file parsers
};

class FIO_EXTENSION_TYPE_INFO {
public:
    // The extension text of a type with its leading dot; "" for a type the
    // table does not hold.
    static const char* get_extension_string(FIO_EXTENSION_TYPE type);
};

// The type of an extension given with or without its dot, in any case;
// FIO_EXTENSION_TYPE_UNKNOWN when the table does not hold it.
FIO_EXTENSION_TYPE fio_get_extension_type(const std::string& extension);

// --- Key provisioning
class FIO_FILE_SYSTEM {
public:
    // True when something exists at `path` (a link counts by its target, so
    // a dangling link does not); false for an empty path.
    static bool exists(const std::string& path);
};
// --- End of key provisioning
