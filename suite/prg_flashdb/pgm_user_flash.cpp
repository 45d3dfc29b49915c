/*
 * Turns the user's text file of parallel flashes into FLASH_DEVICE records. The file is read whole
 * into memory and handed to parse(), which drops comments, splits each line into words and keeps
 * the lines whose numbers all convert.
 */
#include "pgm_user_flash.h"

#include "sup_fio_open.h"
#include "sup_ini.h"

#include <cstdlib>
#include <cstdio>
#include <sstream>

namespace {

constexpr size_t NAME_LIMIT = 255;

bool number(const std::string& text, unsigned* value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    // Base 0 lets the prefix choose the radix, so a leading 0 means octal: "010" is 8. The check
    // of `end` below refuses trailing text such as "12us".
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (*end != '\0' || v > 0xFFFFFFFFul)
        return false;
    *value = unsigned(v);
    return true;
}

} // namespace

std::vector<FLASH_DEVICE> PGM_USER_FLASH::parse(const std::string& text)
{
    std::vector<FLASH_DEVICE> list;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::istringstream fields(line);
        std::vector<std::string> f;
        std::string word;
        while (fields >> word)
            f.push_back(word);
        // Blank and comment-only lines end here too; words after the ninth are ignored.
        if (f.size() < 9)
            continue;
        FLASH_DEVICE d;
        unsigned tavio = 0;
        // `d` is local to the line, so a line that fails halfway leaves nothing behind in the
        // list.
        if (!number(f[1], &d.manufacturer_id) || !number(f[2], &d.device_id) || !number(f[3], &d.second_id) ||
            !number(f[4], &d.typ_word_us) || !number(f[5], &d.max_word_us) || !number(f[6], &d.typ_buffer_us) ||
            !number(f[7], &d.max_buffer_us) || !number(f[8], &tavio))
            continue;
        d.name = f[0].substr(0, NAME_LIMIT);
        d.tavio_command_set = tavio != 0;
        list.push_back(d);
    }
    return list;
}

std::vector<FLASH_DEVICE> PGM_USER_FLASH::get_user_defined_flash()
{
    const std::string path = cfg_get_value("PGM_USER_FLASH_FILE");
    if (path.empty())
        return {};
    std::FILE* file = fio_fopen_regular_file(path);
    if (!file)
        return {};
    std::string text;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        text.append(chunk, n);
    std::fclose(file);
    return parse(text);
}
