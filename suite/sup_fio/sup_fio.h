// Path helpers of the suite. A FIO_PATH holds one path text as given; its
// parts are split on '/' and on the last '.' of the file name.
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

    bool operator==(const FIO_PATH& other) const { return m_path == other.m_path; }

private:
    std::string m_path;
};
