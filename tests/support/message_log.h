// What a test's capturing message sink received, asked the ways the bench
// fixtures ask it: by kind, by id, by text. A fixture inherits it and gets
// `sink`, which captures while the fixture lives.
#pragma once

#include "sup_msg.h"

#include <algorithm>
#include <string>
#include <vector>

namespace testsupport {

class MessageLog {
protected:
    // The texts of everything of one kind that reached the sink, in order.
    std::vector<std::string> texts_of(MSG_RECORD::Kind kind) const
    {
        return texts_where([kind](const MSG_RECORD& r) { return r.kind == kind; });
    }
    std::vector<std::string> internal_errors() const { return texts_of(MSG_RECORD::INTERNAL_ERROR); }
    std::vector<std::string> debug_lines() const { return texts_of(MSG_RECORD::DEBUG); }
    // Errors and internal errors together, in the order they came.
    std::vector<std::string> errors() const
    {
        return texts_where([](const MSG_RECORD& r) {
            return r.kind == MSG_RECORD::ERROR || r.kind == MSG_RECORD::INTERNAL_ERROR;
        });
    }

    // How many messages of one id were posted, and their texts in order.
    unsigned count_id(unsigned id) const
    {
        unsigned n = 0;
        for (const MSG_RECORD& r : sink.records())
            n += r.id == id;
        return n;
    }
    std::vector<std::string> texts_with_id(unsigned id) const
    {
        return texts_where([id](const MSG_RECORD& r) { return r.id == id; });
    }

    // The ids and texts of everything but debug lines, in order.
    std::vector<unsigned> posted_ids() const
    {
        std::vector<unsigned> ids;
        for (const MSG_RECORD& r : sink.records())
            if (r.kind != MSG_RECORD::DEBUG)
                ids.push_back(r.id);
        return ids;
    }
    std::vector<std::string> posted_texts() const
    {
        return texts_where([](const MSG_RECORD& r) { return r.kind != MSG_RECORD::DEBUG; });
    }

    // Whether a message other than a debug line was posted with this text,
    // or with a text that holds this one.
    bool posted(const std::string& text) const
    {
        const std::vector<std::string> texts = posted_texts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    bool posted_containing(const std::string& text) const
    {
        for (const std::string& t : posted_texts())
            if (t.find(text) != std::string::npos)
                return true;
        return false;
    }

    MSG_CAPTURE_SINK sink;

private:
    // The texts of the records `keep` holds for, in order.
    template <class KEEP>
    std::vector<std::string> texts_where(KEEP keep) const
    {
        std::vector<std::string> texts;
        for (const MSG_RECORD& r : sink.records())
            if (keep(r))
                texts.push_back(r.text);
        return texts;
    }
};

} // namespace testsupport
