#include "pgm_jtag_bsr.h"

#include <cstdlib>
#include <sstream>

bool PGM_JTAG_BSR::read_ips_text(const std::string& text, std::string* why)
{
    static const struct {
        const char* word;
        CLAMP clamp;
    } WORDS[] = {{"HIGH", CLAMP_HIGH}, {"LOW", CLAMP_LOW}, {"TRI", CLAMP_TRI}, {"SAMPLE", CLAMP_SAMPLE}};
    std::vector<unsigned char> settings(m_settings.size(), CLAMP_SAMPLE);
    std::vector<bool> named(m_settings.size(), false);
    std::istringstream lines(text);
    std::string line;
    for (unsigned number = 1; std::getline(lines, line); ++number) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string pin, cell, level, extra;
        if (!(words >> pin))
            continue;
        words >> cell >> level;
        char* end = nullptr;
        const unsigned long index = cell.empty() ? 0 : std::strtoul(cell.c_str(), &end, 10);
        const bool number_ok = !cell.empty() && end && *end == 0 && cell[0] != '-' && index < settings.size();
        int found = -1;
        for (unsigned w = 0; w < sizeof WORDS / sizeof WORDS[0]; ++w)
            if (level == WORDS[w].word)
                found = int(w);
        if (pin != "PIN" || !number_ok || found < 0 || (words >> extra) || named[index]) {
            *why = "line " + std::to_string(number) + ": bad clamp setting";
            return false;
        }
        named[index] = true;
        settings[index] = WORDS[found].clamp;
    }
    m_settings = settings;
    m_clamp = true;
    return true;
}

bool PGM_JTAG_BSR::make_bsr_vector(PGM_BIT_ARRAY& bits, bool) const
{
    if (bits.n_bits() != 3 * m_settings.size())
        return false;
    for (unsigned cell = 0; cell < m_settings.size(); ++cell) {
        const bool sampled = bits.get_bit(3 * cell);
        const CLAMP clamp = CLAMP(m_settings[cell]);
        bits.set_bit(3 * cell + 1, clamp == CLAMP_HIGH || (clamp == CLAMP_SAMPLE && sampled));
        bits.set_bit(3 * cell + 2, clamp != CLAMP_TRI);
    }
    return true;
}
