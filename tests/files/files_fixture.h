// What the file-reader tests share: a private folder for the files of one
// test, removed with everything in it when the test ends.
#pragma once

#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class TEST_FOLDER {
public:
    TEST_FOLDER()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "pgm_files_XXXXXX").string();
        if (mkdtemp(&pattern[0]) != nullptr)
            m_path = pattern;
        EXPECT_FALSE(m_path.empty()) << "cannot make a test folder";
    }
    ~TEST_FOLDER()
    {
        std::error_code ignored;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ignored);
    }
    TEST_FOLDER(const TEST_FOLDER&) = delete;
    TEST_FOLDER& operator=(const TEST_FOLDER&) = delete;

    const std::string& path() const { return m_path; }
    // The path of `name` inside the folder.
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    // Writes `bytes` as the file `name` and returns its path.
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        const std::string path = file(name);
        EXPECT_TRUE(test_write_file(path, bytes)) << path;
        return path;
    }

private:
    std::string m_path;
};
