#include "sup_fio.h"

#include <cctype>

std::string FIO_PATH::directory() const
{
    size_t slash = m_path.rfind('/');
    return slash == std::string::npos ? std::string() : m_path.substr(0, slash);
}

std::string FIO_PATH::filename() const
{
    size_t slash = m_path.rfind('/');
    return slash == std::string::npos ? m_path : m_path.substr(slash + 1);
}

std::string FIO_PATH::base() const
{
    std::string name = filename();
    size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string FIO_PATH::extension() const
{
    std::string name = filename();
    size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
}

FIO_PATH FIO_PATH::sibling(const std::string& name) const
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return FIO_PATH();
    size_t slash = m_path.rfind('/');
    return FIO_PATH(slash == std::string::npos ? name : m_path.substr(0, slash + 1) + name);
}

namespace {

struct EXTENSION_ENTRY {
    FIO_EXTENSION_TYPE type;
    const char* text;
};

// The extension table, by type number.
constexpr EXTENSION_ENTRY EXTENSIONS[] = {
    {FIO_EXTENSION_TYPE_SOF, ".sof"},
    {FIO_EXTENSION_TYPE_POF, ".pof"},
    {FIO_EXTENSION_TYPE_KBC, ".kbc"},
    {FIO_EXTENSION_TYPE_KBX, ".kbx"},
    {FIO_EXTENSION_TYPE_RBF, ".rbf"},
    {FIO_EXTENSION_TYPE_JIC, ".jic"},
    {FIO_EXTENSION_TYPE_RPD, ".rpd"},
    {FIO_EXTENSION_TYPE_SIF, ".sif"},
    {FIO_EXTENSION_TYPE_EKP, ".ekp"},
    // --- Unified run
    {FIO_EXTENSION_TYPE_PMSF, ".pmsf"},
    {FIO_EXTENSION_TYPE_CCERT, ".ccert"},
    // --- End of unified run
    // --- File parsers
    {FIO_EXTENSION_TYPE_ZKY, ".zky"},
    // --- End of file parsers
};

} // namespace

const char* FIO_EXTENSION_TYPE_INFO::get_extension_string(FIO_EXTENSION_TYPE type)
{
    for (const EXTENSION_ENTRY& entry : EXTENSIONS)
        if (entry.type == type)
            return entry.text;
    return "";
}

FIO_EXTENSION_TYPE fio_get_extension_type(const std::string& extension)
{
    std::string text = extension.empty() || extension[0] != '.' ? "." + extension : extension;
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const EXTENSION_ENTRY& entry : EXTENSIONS)
        if (text == entry.text)
            return entry.type;
    return FIO_EXTENSION_TYPE_UNKNOWN;
}

// --- Key provisioning

#include <sys/stat.h>

bool FIO_FILE_SYSTEM::exists(const std::string& path)
{
    struct stat info;
    return !path.empty() && stat(path.c_str(), &info) == 0;
}
// --- End of key provisioning
