// RBF reader tests: fixture files from text descriptions (tools/pgm_rbf_writer.h)
// read through the parser factory, with the messages they posted.
#pragma once

#include "files_fixture.h"
#include "pgm_rbf_writer.h"
#include "pgmtcl_file_parser.h"
#include "pgmtcl_mgr.h"

#include "sup_msg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct RBF_RUN {
    bool ok = false;
    PGMTCL_FILE_INFO_REPORT report;
    std::vector<MSG_RECORD> messages;

    // The keys of the first group titled `title` of the one section; null
    // when there is none.
    const PGMTCL_FILE_INFO_KEYS* group(const std::string& title) const
    {
        if (report.size() != 1)
            return nullptr;
        for (const auto& [name, keys] : report[0].second)
            if (name == title)
                return &keys;
        return nullptr;
    }
    std::vector<std::string> titles() const
    {
        std::vector<std::string> names;
        if (report.size() == 1)
            for (const auto& group : report[0].second)
                names.push_back(group.first);
        return names;
    }
    // The value of `key` in group `title`; "<none>" when either is missing.
    std::string value(const std::string& title, const std::string& key) const
    {
        const PGMTCL_FILE_INFO_KEYS* keys = group(title);
        if (keys != nullptr)
            for (const auto& [k, v] : *keys)
                if (k == key)
                    return v;
        return "<none>";
    }
};

// One case of a group table: a file's description and the keys its report
// must give the group `title`.
struct GroupCase {
    const char* name;
    std::string description;
    const char* title;
    PGMTCL_FILE_INFO_KEYS keys; // empty: the group is absent
};

// The run reports the case's group with exactly its keys, or no such group.
inline void expect_group(const RBF_RUN& run, const GroupCase& c)
{
    const PGMTCL_FILE_INFO_KEYS* keys = run.group(c.title);
    if (c.keys.empty()) {
        EXPECT_EQ(keys, nullptr);
        return;
    }
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(*keys, c.keys);
}

// A file `name` that goes away between the factory and the report: the
// parser reports nothing and posts the file-I/O error naming the path.
inline void expect_vanished_file_fails(const std::string& name)
{
    TEST_FOLDER folder;
    const std::string path = folder.write(name, {1});
    std::unique_ptr<PGMTCL_FILE_PARSER> parser(PGMTCL_MGR::get_file_parser(FIO_PATH(path), nullptr));
    ASSERT_NE(parser, nullptr);
    std::remove(path.c_str());
    MSG_CAPTURE_SINK sink;
    PGMTCL_FILE_INFO_REPORT report;
    EXPECT_FALSE(parser->get_file_info(report));
    EXPECT_TRUE(report.empty());
    ASSERT_EQ(sink.records().size(), 1u);
    EXPECT_EQ(sink.records()[0].id, 22600u);
    EXPECT_EQ(sink.records()[0].text, "Cannot save or open file " + path);
}

// Reads `bytes` as the file `name` of a fresh folder through the factory.
inline RBF_RUN read_file_bytes(const std::vector<uint8_t>& bytes, const std::string& name = "design.rbf")
{
    TEST_FOLDER folder;
    const std::string path = folder.write(name, bytes);
    RBF_RUN run;
    MSG_CAPTURE_SINK sink;
    std::unique_ptr<PGMTCL_FILE_PARSER> parser(PGMTCL_MGR::get_file_parser(FIO_PATH(path), nullptr));
    EXPECT_NE(parser, nullptr);
    if (parser)
        run.ok = parser->get_file_info(run.report);
    run.messages = sink.records();
    return run;
}

inline std::vector<uint8_t> rbf_bytes(const std::string& description)
{
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(pgm_write_rbf(description, bytes, error)) << error;
    return bytes;
}

inline RBF_RUN read_rbf(const std::string& description)
{
    return read_file_bytes(rbf_bytes(description));
}
