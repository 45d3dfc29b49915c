// The fuse-file reader of PGMIO_FUSE (the format is in pgmio_fuse.h).
#include "pgmio_fuse.h"

#include "pgmio_file.h"
#include "pgmio_msgs.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace {

constexpr unsigned MAX_ROWS = 4096;
// A fuse file is text of a few thousand rows a bank; this holds far more.
constexpr uint64_t MAX_FILE_BYTES = 64u << 20;

bool number(const std::string& text, unsigned& value)
{
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno || !end || *end || v > 0xFFFFFFFFull)
        return false;
    value = unsigned(v);
    return true;
}

// Reads `n` numbers of the statement.
bool numbers(std::istringstream& in, unsigned* out, unsigned n)
{
    std::string word;
    for (unsigned i = 0; i < n; ++i)
        if (!(in >> word) || !number(word, out[i]))
            return false;
    return !(in >> word);
}

} // namespace

bool PGMIO_FUSE::read_fuse_file(const std::string& path, bool complete)
{
    const PGM_DEVICE* device = m_device;
    *this = PGMIO_FUSE();
    init(device);
    std::vector<unsigned char> bytes;
    if (!pgmio_read_whole_file(FIO_PATH(path), &bytes, MAX_FILE_BYTES))
        return false;
    std::istringstream file(std::string(bytes.begin(), bytes.end()));
    PGMIO_FUSE read;
    read.init(device);
    std::vector<unsigned> rows_seen;
    std::string line, error;
    unsigned line_number = 0;
    bool header = false;
    while (error.empty() && std::getline(file, line)) {
        ++line_number;
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::istringstream in(line);
        std::string statement;
        if (!(in >> statement))
            continue;
        unsigned v[6] = {};
        if (!header) {
            if (statement != "FUSE_FILE" || !numbers(in, v, 1) || v[0] != 1)
                error = "it does not begin with FUSE_FILE 1";
            header = true;
        } else if (statement == "SECURITY_OPTIONS") {
            if (!numbers(in, &read.m_security_options, 1))
                error = "bad SECURITY_OPTIONS";
        } else if (statement == "USER_FUSES") {
            if (!numbers(in, read.m_user_fuses, 3))
                error = "USER_FUSES takes three words";
        } else if (statement == "VAB_COUNTERS" || statement == "FP_COUNTERS") {
            if (!numbers(in, statement[0] == 'V' ? read.m_vab_counters : read.m_fp_counters, 6))
                error = statement + " takes six counters";
        } else if (statement == "GDR_SP0_ACCESS" || statement == "FULL_SEU") {
            if (!numbers(in, v, 1) || v[0] > 1)
                error = statement + " takes 0 or 1";
            else
                (statement[0] == 'G' ? read.m_gdr_sp0_access : read.m_full_seu) = v[0] == 1;
        } else if (statement == "BANK") {
            if (!numbers(in, v, 3) || v[2] == 0 || v[2] > MAX_ROWS) {
                error = "BANK takes two words and a row count of 1 to 4096";
            } else {
                read.m_banks.push_back(BANK{v[0], v[1], v[2], {}, {}});
                for (auto& array : read.m_banks.back().arrays)
                    array.assign(size_t(v[2]) * 4, 0);
                rows_seen.push_back(0);
            }
        } else if (statement == "ROWS") {
            std::string word;
            unsigned row = 0;
            if (read.m_banks.empty())
                error = "ROWS before any BANK";
            while (error.empty() && in >> word) {
                BANK& bank = read.m_banks.back();
                unsigned& at = rows_seen.back();
                if (!number(word, row))
                    error = "bad row \"" + word + "\"";
                else if (at >= bank.row_count)
                    error = "more rows than the bank has";
                else
                    for (unsigned k = 0; k < 4; ++k)
                        bank.arrays[0][size_t(at) * 4 + k] = (unsigned char)(row >> (8 * k));
                ++at;
            }
        } else if (statement == "FUSE") {
            std::string name;
            unsigned w[4];
            std::string word;
            bool ok = !read.m_banks.empty();
            for (unsigned i = 0; ok && i < 4; ++i)
                ok = (in >> word) && number(word, w[i]) && (i < 3 || w[i] <= 0xFF);
            std::getline(in >> std::ws, name);
            if (!ok || name.empty()) {
                error = "FUSE takes three words, a flag byte and a name, after a BANK";
            } else {
                const unsigned bank = unsigned(read.m_banks.size() - 1);
                read.m_fuse_names.push_back(FUSE_NAME{bank, read.m_banks.back().fuses.size(), name});
                read.m_banks.back().fuses.push_back(PGMIO_FUSE_INFO{w[0], w[1], w[2], (unsigned char)w[3]});
            }
        } else {
            error = "unknown statement \"" + statement + "\"";
        }
    }
    if (error.empty() && !header)
        error = "the file is empty";
    for (size_t b = 0; error.empty() && complete && b < read.m_banks.size(); ++b)
        if (rows_seen[b] != read.m_banks[b].row_count)
            error = "bank " + std::to_string(b) + " lists " + std::to_string(rows_seen[b]) + " of its " +
                    std::to_string(read.m_banks[b].row_count) + " rows";
    if (error.empty() && read.m_banks.empty())
        error = "no BANK";
    if (!error.empty()) {
        pgmio_post_error(PGMIO_MSG_BAD_FUSE_FILE, path, std::to_string(line_number), error);
        return false;
    }
    *this = std::move(read);
    return true;
}

bool PGMIO_FUSE::get_fuse_info_based_on_user_name(PGMIO_FUSE_INFO& info, unsigned& count,
                                                  const std::string& name) const
{
    for (const FUSE_NAME& entry : m_fuse_names)
        if (entry.name == name && entry.bank < m_banks.size() && entry.index < m_banks[entry.bank].fuses.size()) {
            info = m_banks[entry.bank].fuses[entry.index];
            count = m_banks[entry.bank].row_count;
            return true;
        }
    return false;
}
