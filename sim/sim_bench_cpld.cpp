// The bench-file statements of the configuration devices and CPLDs on a
// chain: the knobs of a LORIX2 configuration device, a TORVIL/TORVIN flash
// CPLD and a KEDRA device, each a device that part= describes (the reader
// is in sim_bench_reader.h).
#include "sim_bench_reader.h"

#include "sim_kedra.h"
#include "sim_lorix2.h"
#include "sim_torvil.h"

#include <sstream>

namespace sim::bench_file {

namespace {

// The busy times in microseconds of cable time, when the line gives them.
bool busy_times(const Line& line, CpldKnobs& knobs, std::string& why)
{
    // Each key is paired with a pointer to the knob it fills. A key the line leaves out keeps its
    // knob as it was, which is how the make functions below can tell a given time from an absent
    // one.
    for (const auto& key : {std::make_pair("word_us", &knobs.word_us), std::make_pair("erase_us", &knobs.erase_us)}) {
        auto it = line.keys.find(key.first);
        if (it == line.keys.end())
            continue;
        uint64_t v = 0;
        // The top bit is dropped when the time is stored, because the knob is signed and the make
        // functions take a negative time as not given. An input of 0x8000000000000005 is therefore
        // stored as 5, not as a negative number.
        if (!parse_number(it->second, v)) {
            why = std::string("bad number '") + it->second + "' for " + key.first;
            return false;
        }
        *key.second = int64_t(v & 0x7FFFFFFFFFFFFFFFull);
    }
    return true;
}

} // namespace

bool Reader::lorix2_statement(const Line& line, std::string& why)
{
    CpldKnobs* knobs = device_knobs(line, Lorix2Device::describes(m_desc),
                                    "a LORIX2 device (device part=LORIX2) above it", m_cpld,
                                    {"failure_bits", "word_us", "erase_us"},
                                    {{"stuck_busy", &CpldKnobs::stuck_busy}}, why);
    // The count starts at 0 and is stored even when failure_bits= is absent. number() leaves it
    // alone for a missing key and refuses values above 3.
    uint64_t bits = 0;
    if (!knobs || !number(line, "failure_bits", bits, why, 3) || !busy_times(line, *knobs, why))
        return false;
    knobs->failure_bits = unsigned(bits);
    return true;
}

bool Reader::torvil_statement(const Line& line, std::string& why)
{
    CpldKnobs* knobs = device_knobs(line, TorvilDevice::describes(m_desc),
                                    "a TORVIL or TORVIN device (device part=...) above it", m_cpld,
                                    {"weak_words", "word_us"}, {{"user_mode", &CpldKnobs::user_mode}}, why);
    if (!knobs || !busy_times(line, *knobs, why))
        return false;
    auto weak = line.keys.find("weak_words");
    if (weak != line.keys.end()) {
        std::stringstream in(weak->second);
        std::string item;
        // An empty value would give getline no item to refuse, so it is ruled out before the loop.
        bool ok = !weak->second.empty();
        while (ok && std::getline(in, item, ',')) {
            uint64_t w = 0;
            // Each item must be a whole number of at most 32 bits. "5,0x20" gives 5 and 32, while
            // "5,,6" fails on its empty middle item.
            ok = parse_number(item, w) && w <= 0xFFFFFFFF;
            knobs->weak_words.push_back(unsigned(w));
        }
        // Words read before a bad item are already in the knobs. This does no harm, since a false
        // return makes Bench::parse drop the whole bench.
        if (!ok) {
            why = "torvil weak_words= needs WORD,... (CFM word addresses)";
            return false;
        }
    }
    return true;
}

bool Reader::kedra_statement(const Line& line, std::string& why)
{
    CpldKnobs* knobs = device_knobs(line, KedraDevice::describes(m_desc), "a KEDRA device (device part=...) above it",
                                    m_cpld, {"stuck_sector", "word_us", "erase_us"},
                                    {{"failure", &CpldKnobs::failure}}, why);
    uint64_t sector = 0;
    if (!knobs || !number(line, "stuck_sector", sector, why) || !busy_times(line, *knobs, why))
        return false;
    // The sector is stored only when the key is there, so sector 0 can be named and an absent key
    // keeps the knob's initial value.
    if (line.keys.count("stuck_sector"))
        knobs->stuck_sector = uint32_t(sector);
    return true;
}

void Reader::make_lorix2(const PendingDevice& device, Tap& tap)
{
    auto lorix2 = std::make_shared<Lorix2Device>(device.m_desc);
    // Without a lorix2 line there are no knobs, and the model keeps its own defaults.
    if (const CpldKnobs* knobs = device.m_cpld.get()) {
        lorix2->set_stuck_busy(knobs->stuck_busy);
        lorix2->set_failure_bits(knobs->failure_bits);
        // Zero is a real setting and reaches the model; only a negative time means that the line
        // gave none.
        if (knobs->word_us >= 0)
            lorix2->set_word_time_us(uint64_t(knobs->word_us));
        if (knobs->erase_us >= 0)
            lorix2->set_erase_time_us(uint64_t(knobs->erase_us));
    }
    tap.attach(lorix2);
}

void Reader::make_torvil(const PendingDevice& device, Tap& tap)
{
    auto torvil = std::make_shared<TorvilDevice>(device.m_desc);
    if (const CpldKnobs* knobs = device.m_cpld.get()) {
        // Each weak word is passed on by itself, in the order of the list; an empty list changes
        // nothing.
        for (unsigned w : knobs->weak_words)
            torvil->set_weak_word(w);
        torvil->set_user_mode(knobs->user_mode);
        if (knobs->word_us >= 0)
            torvil->set_word_time_us(uint64_t(knobs->word_us));
    }
    tap.attach(torvil);
}

// A KEDRA device answers on its own TAP, or behind a controller's user
// instructions.
void Reader::make_kedra(const PendingDevice& device, Tap& tap)
{
    // There is no tap.attach() in this function: attach_kedra() picks the place for the device and
    // hands it back, so its knobs are set after it is placed.
    std::shared_ptr<KedraDevice> kedra = attach_kedra(tap, device.m_desc);
    if (const CpldKnobs* knobs = device.m_cpld.get()) {
        kedra->set_stuck_sector(knobs->stuck_sector);
        kedra->set_failure_status(knobs->failure);
        if (knobs->word_us >= 0)
            kedra->set_word_time_us(uint64_t(knobs->word_us));
        if (knobs->erase_us >= 0)
            kedra->set_erase_time_us(uint64_t(knobs->erase_us));
    }
}

} // namespace sim::bench_file
