#include "sup_fio.h"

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
