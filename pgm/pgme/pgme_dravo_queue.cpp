// The DRAVO adapter command queue, the batch exchange and the CSU signal
// sequences built on it.
#include "pgme_dravo_algorithm.h"

#include "pgme_algorithm_steps.h"
#include "sup_msg.h"

#include <cctype>
#include <cstring>
#include <string>

namespace {

// Turns pin-level actions into records of one command letter plus data bytes, collects them in
// m_queue and sends them to the adapter in batches. The setters, strobes and delays only queue;
// nothing reaches the hardware until flush runs, which also decodes the sampled outputs into the
// caller's words. set_mapping has to come first, because pin names, channel lists and flush itself
// depend on m_mapping. Voltages, header levels and the switch go directly to m_adapter, so those
// methods flush beforehand to keep the order. The row, erase and set-up sequences are chains of
// these calls.
constexpr unsigned DEVICE_769 = 769;
constexpr unsigned FIRST_HIGH_GROUP = 11;
constexpr unsigned LAST_LOW_GROUP = 7;
constexpr unsigned FIRST_GROUP = 3;
constexpr unsigned MIN_HIGHEST_GROUP = 8;
constexpr size_t NAME_BUFFER_BYTES = 1024;
constexpr uint32_t MAX_STROBES = 255;
constexpr int ROWS = 256;
constexpr int BANK_ROWS = 128;
constexpr uint32_t RESET_STROBES = 110;
constexpr int CODE_LOW_ROWS = 15;
constexpr int CODE_HIGH_ROWS = 16;
constexpr int FRAME_WORDS = 80;
constexpr int COLUMN_WORDS = 16;
constexpr int FRAME_STRIDE = 5;
// Read waits, microseconds.
constexpr uint32_t READ_SETTLE_US = 100;
// Programming-mode entry: SCK strobes with SDIN low and the wait after them.
constexpr uint32_t PROG_ENTRY_STROBES = 120;
constexpr uint32_t PROG_ENTRY_US = 1000;
// Adapter output correction above 5 V: the supplies sag by 1/12 (margin and
// auxiliary) and 1/50 (Vpp) of what lies above 5 V.
constexpr int CORRECTION_BASE_MV = 5000;

void report(const char* text) { MSG_INTERNAL_ERROR::report(text, "PGME", __FILE__, __LINE__); }

// Decodes bytes 1 to 4 of a list entry as a little-endian mask; byte 0 is the channel and missing
// bytes count as zero. Bytes 12, 0, 1 give channel 12 with mask 0x100.
uint32_t entry_mask(const std::string& entry)
{
    uint32_t m = 0;
    for (size_t k = 0; k < 4 && 1 + k < entry.size(); ++k)
        m |= uint32_t(static_cast<unsigned char>(entry[1 + k])) << (8 * k);
    return m;
}

} // namespace

void PGME_DRAVO_ALGORITHM::set_mapping(const PGMIO_ADAPTER_MAPPING* mapping)
{
    // Only the pointer is kept, so the mapping must stay alive until it is replaced.
    m_mapping = mapping;
    m_pins.clear();
    if (!mapping)
        return;
    m_pins = mapping->get_pin_list();
    // Appended after the common pins: get_pin_to_channel keeps the last match, so a device entry
    // overrides a common one of the same name.
    if (const std::vector<PGMIO_CHANNEL_PIN_PAIR>* device = mapping->get_p2c_list(device_code()))
        m_pins.insert(m_pins.end(), device->begin(), device->end());
}

void PGME_DRAVO_ALGORITHM::clear_queue()
{
    for (SET_PARAMETER_BUFFER* record : m_queue) {
        delete[] record->data;
        delete record;
    }
    m_queue.clear();
}

bool PGME_DRAVO_ALGORITHM::queue(char letter, const uint32_t* words, size_t n)
{
    auto* record = new SET_PARAMETER_BUFFER;
    record->command = letter;
    record->add_raw(words, uint32_t(n));
    m_queue.push_back(record);
    return true;
}

bool PGME_DRAVO_ALGORITHM::queue_bytes(char letter, std::vector<unsigned char> bytes)
{
    if (bytes.size() > MAX_BATCH_BYTES) {
        report("record length <= 2999");
        return false;
    }
    auto* record = new SET_PARAMETER_BUFFER;
    record->command = letter;
    record->data = new unsigned char[bytes.size()];
    std::memcpy(record->data, bytes.data(), bytes.size());
    record->length = uint32_t(bytes.size());
    m_queue.push_back(record);
    return true;
}

bool PGME_DRAVO_ALGORITHM::strobe_chn(int channel, uint32_t n)
{
    // The strobe count travels in one byte, the channel must be a pin.
    if (n > MAX_STROBES || channel < 0) {
        report(channel < 0 ? "channel >= 0" : "strobe count < 256");
        return false;
    }
    const uint32_t v = uint32_t(channel) << 8 | n;
    return queue('L', &v, 1);
}

bool PGME_DRAVO_ALGORITHM::mod_apu_dr(int channel, uint32_t level)
{
    if (channel < 0) {
        report("channel >= 0");
        return false;
    }
    const uint32_t v = uint32_t(channel) << 8 | (level & 1);
    return queue('j', &v, 1);
}

bool PGME_DRAVO_ALGORITHM::mod_apu_dr(uint32_t group, uint32_t set, uint32_t clear)
{
    // The group sits above the set byte and the clear byte: group 2, set 64, clear 0 gives
    // 0x24000.
    const uint32_t v = group << 16 | (set & 0xFF) << 8 | (clear & 0xFF);
    return queue('N', &v, 1);
}

bool PGME_DRAVO_ALGORITHM::mod_apu_io(int channel, uint32_t dir)
{
    if (channel < 0) {
        report("channel >= 0");
        return false;
    }
    const uint32_t v = uint32_t(channel) << 8 | (dir & 1);
    return queue('i', &v, 1);
}

bool PGME_DRAVO_ALGORITHM::set_apu_io(uint32_t group, uint32_t bits)
{
    const uint32_t v[2] = {group, bits};
    return queue('k', v, 2);
}

bool PGME_DRAVO_ALGORITHM::set_apu_dr(uint32_t group, uint32_t bits)
{
    const uint32_t v[2] = {group, bits};
    return queue('l', v, 2);
}

bool PGME_DRAVO_ALGORITHM::delay(uint32_t microseconds) { return queue('y', &microseconds, 1); }

bool PGME_DRAVO_ALGORITHM::entries(const std::vector<std::string>* list,
                                   std::vector<std::pair<int, uint32_t>>& out) const
{
    out.clear();
    if (!list)
        return false;
    for (const std::string& e : *list)
        if (!e.empty())
            out.emplace_back(static_cast<unsigned char>(e[0]), entry_mask(e));
    return true;
}

// Queues one sample of the device outputs without returning it: the record holds the entry count
// and one group number per entry. The value appears only when flush decodes the reply, so the
// pointer argument is unused.
bool PGME_DRAVO_ALGORITHM::read_csu_sco(uint32_t*)
{
    std::vector<std::pair<int, uint32_t>> sco;
    if (!m_mapping || !entries(m_mapping->get_sco_list(device_code()), sco)) {
        report("sco != NULL");
        return false;
    }
    if (sco.size() > MAX_SCO_ENTRIES) {
        report("sco entries <= 32");
        return false;
    }
    std::vector<unsigned char> bytes;
    bytes.push_back(static_cast<unsigned char>(sco.size()));
    for (const auto& e : sco)
        bytes.push_back(static_cast<unsigned char>(get_chn_to_grp(unsigned(e.first))));
    return queue_bytes('a', std::move(bytes));
}

// Sends the queue in order and stores each sampled word in data. The queue is empty afterwards
// whatever the result, so a failed sequence has to be queued again from its start. With data null
// and count 0 it accepts writes only.
bool PGME_DRAVO_ALGORITHM::flush(uint32_t* data, uint32_t count)
{
    std::vector<std::pair<int, uint32_t>> sco;
    // Checked before the empty-queue exit, so flush fails without a mapping even with nothing to
    // send.
    if (!m_mapping || !entries(m_mapping->get_sco_list(device_code()), sco) || sco.size() > MAX_SCO_ENTRIES) {
        report("sco != NULL");
        clear_queue();
        return false;
    }
    if (m_queue.empty())
        return true;

    // Results go only where they fit: reads need a result array of 16 or
    // 80 words and no more reads than it holds.
    uint32_t reads = 0;
    for (const SET_PARAMETER_BUFFER* r : m_queue)
        reads += r->command == 'a';
    if (reads > 0 && !data) {
        report("data != NULL");
        clear_queue();
        return false;
    }
    if (reads > 0 && ((count != COLUMN_WORDS && count != FRAME_WORDS) || reads > count)) {
        report("data_index == count");
        clear_queue();
        return false;
    }

    std::vector<unsigned char> buffer(BATCH_BUFFER_BYTES);
    std::vector<char> name(NAME_BUFFER_BYTES);
    bool ok = true;
    uint32_t k = 0;
    size_t next = 0;
    while (next < m_queue.size() && ok) {
        std::fill(buffer.begin(), buffer.end(), 0);
        std::fill(name.begin(), name.end(), 0);
        size_t first = next;
        uint32_t length = 0;
        while (next < m_queue.size() && next - first < MAX_BATCH_RECORDS &&
               length + m_queue[next]->length <= MAX_BATCH_BYTES) {
            std::memcpy(buffer.data() + length, m_queue[next]->data, m_queue[next]->length);
            length += m_queue[next]->length;
            name[next - first] = m_queue[next]->command;
            ++next;
        }
        if (next == first) {
            // Never queued: every record is checked against the limit.
            report("record length <= 2999");
            ok = false;
            break;
        }
        // The name string is one letter per record, closed by M; the zero fill above terminates
        // it, so the buffer must have room for MAX_BATCH_RECORDS plus two characters.
        name[next - first] = 'M';
        unsigned reply_length = length;
        if (pgme_posted_error(tapx_get_parameter(m_chain, name.data(), buffer.data(), &reply_length, length)))
            ok = false;

        uint32_t offset = 0;
        for (size_t r = first; r < next; ++r) {
            const SET_PARAMETER_BUFFER* record = m_queue[r];
            if (record->command != 'a')
                continue;
            // The reply holds bytes for the sampling records only, packed one after another, hence
            // offset moves on by the entry count of each one.
            const uint32_t n = record->data[0];
            uint32_t word = 0;
            // Bit i of the word is set when the reply byte of entry i has the entry's mask bit:
            // bytes 0x04 and 0x00 against masks 0x04 and 0x01 give 1.
            for (uint32_t i = 0; i < n && i < sco.size() && offset + i < BATCH_BUFFER_BYTES; ++i)
                if (buffer[offset + i] & sco[i].second)
                    word |= 1u << i;
            offset += n;
            // Samples arrive last word first. With 16 words sample 0 lands in data[15]. With 80
            // words samples 0 to 15 fill 75, 70 down to 0, samples 16 to 31 fill 76 down to 1, and
            // sample 79 ends in 4.
            const uint32_t index = count == COLUMN_WORDS ? 15 - k : (k >> 4) + count - 5 - 5 * (k & 15);
            data[index] = word;
            ++k;
        }
    }
    if (k != count && reads > 0) {
        report("data_index == count");
        ok = false;
    }
    clear_queue();
    return ok;
}

bool PGME_DRAVO_ALGORITHM::set_voltages(bool, uint32_t program_ms, uint32_t vcc, uint32_t margin, uint32_t vpp,
                                        uint32_t aux)
{
    // Stored for program_csu_row, which times its pulse with it.
    m_row_program_ms = program_ms;
    // Queued pin changes are played first, because the voltages bypass the queue and would
    // overtake them.
    if (!flush(nullptr, 0))
        return false;
    if (!m_adapter) {
        report("m_adapter != NULL");
        return false;
    }
    return !pgme_posted_error(m_adapter->set_voltages(vcc, margin, vpp, aux));
}

bool PGME_DRAVO_ALGORITHM::set_header_level(uint32_t level, PGMDRV_HEADER_CONTROL control)
{
    if (!flush(nullptr, 0))
        return false;
    if (!m_adapter) {
        report("m_adapter != NULL");
        return false;
    }
    return !pgme_posted_error(m_adapter->set_header_level(level, control));
}

int PGME_DRAVO_ALGORITHM::get_pin_to_channel(const char* name) const
{
    std::string upper = name ? name : "";
    for (char& c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    int channel = -1;
    // The last match wins. Only the searched name is upper-cased, so the mapping must supply
    // upper-case names. An unknown pin gives -1, which the channel commands refuse.
    for (const PGMIO_CHANNEL_PIN_PAIR& p : m_pins)
        if (p.pin == upper)
            channel = p.channel;
    return channel;
}

std::vector<unsigned> PGME_DRAVO_ALGORITHM::groups() const
{
    std::vector<unsigned> g;
    const unsigned highest = m_mapping ? m_mapping->get_highest_group() : 0;
    // Groups 8 to 10 are left out: a highest group of 12 gives 3 to 7, 11 and 12.
    for (unsigned x = FIRST_GROUP; x <= highest; x = x == LAST_LOW_GROUP ? FIRST_HIGH_GROUP : x + 1)
        g.push_back(x);
    return g;
}

// --- Pins ------------------------------------------------------------------------------------

bool PGME_DRAVO_ALGORITHM::set_pin(const char* pin, bool level) { return mod_apu_dr(get_pin_to_channel(pin), level); }

namespace {

// The pin of each level setter and whether the level is sent inverted.
struct CSU_PIN {
    const char* pin;
    bool inverted;
};
constexpr CSU_PIN CSU_MT = {"MT", false};
constexpr CSU_PIN CSU_SS = {"SS", false};
// The security bit input shares the SS pin.
constexpr CSU_PIN CSU_SBI = {"SS", false};
constexpr CSU_PIN CSU_TM = {"TM", false};
// NTPW is active low: asserting the pulse drives 0.
constexpr CSU_PIN CSU_NTPW = {"NTPW", true};
constexpr CSU_PIN CSU_BE = {"BE", false};
constexpr CSU_PIN CSU_BEM = {"BEM", false};

} // namespace

#define PGME_DRAVO_PIN_SETTER(member, row)                                                                        \
    bool PGME_DRAVO_ALGORITHM::member(bool level) { return set_pin(row.pin, row.inverted ? !level : level); }
PGME_DRAVO_PIN_SETTER(set_csu_mt, CSU_MT)
PGME_DRAVO_PIN_SETTER(set_csu_ss, CSU_SS)
PGME_DRAVO_PIN_SETTER(set_csu_sbi, CSU_SBI)
PGME_DRAVO_PIN_SETTER(set_csu_tm, CSU_TM)
PGME_DRAVO_PIN_SETTER(set_csu_ntpw, CSU_NTPW)
PGME_DRAVO_PIN_SETTER(set_csu_be, CSU_BE)
PGME_DRAVO_PIN_SETTER(set_csu_bem, CSU_BEM)
#undef PGME_DRAVO_PIN_SETTER

bool PGME_DRAVO_ALGORITHM::set_csu_lpt(bool level)
{
    if (!set_pin("LPT1", level))
        return false;
    return device_code() == DEVICE_769 || set_pin("LPT2", level);
}

bool PGME_DRAVO_ALGORITHM::set_csu_sk(bool level)
{
    if (device_code() != DEVICE_769)
        return set_pin("SK", level);
    // Device 769 takes SK through its direction: the pin is made an input,
    // given its level and made an output again, with the port bit of group
    // 2 (high) or 9 (low) held around it.
    const int sk = get_pin_to_channel("SK");
    const uint32_t group = level ? 2 : 9;
    return mod_apu_dr(group, 64, 0) && mod_apu_io(sk, 0) && mod_apu_dr(sk, level ? 1 : 0) && mod_apu_io(sk, 1) &&
           mod_apu_dr(group, 0, 64);
}

bool PGME_DRAVO_ALGORITHM::set_list(const std::vector<std::string>* list, int value, const char* what)
{
    std::vector<std::pair<int, uint32_t>> pins;
    if (!entries(list, pins)) {
        report(what);
        return false;
    }
    // Each pin takes the bit of value its mask selects: value 5 against masks 1, 2 and 4 sends 1,
    // 0, 1.
    for (const auto& p : pins)
        if (!mod_apu_dr(p.first, (uint32_t(value) & p.second) != 0 ? 1 : 0))
            return false;
    return true;
}

bool PGME_DRAVO_ALGORITHM::set_csu_sdin(int value)
{
    return set_list(m_mapping ? m_mapping->get_sdin_list(device_code()) : nullptr, value, "sdin != NULL");
}

bool PGME_DRAVO_ALGORITHM::set_csu_rdin(int value)
{
    return set_list(m_mapping ? m_mapping->get_rdin_list(device_code()) : nullptr, value, "rdin != NULL");
}

bool PGME_DRAVO_ALGORITHM::strobe_rck(uint32_t n) { return strobe_chn(get_pin_to_channel("RCK"), n); }
bool PGME_DRAVO_ALGORITHM::strobe_sck(uint32_t n) { return strobe_chn(get_pin_to_channel("SCK"), n); }

bool PGME_DRAVO_ALGORITHM::strobe_sk(uint32_t n)
{
    if (device_code() == DEVICE_769)
        return set_csu_sk(true) && set_csu_sk(false);
    return strobe_chn(get_pin_to_channel("SK"), n);
}

// --- Rows ------------------------------------------------------------------------------------

bool PGME_DRAVO_ALGORITHM::set_csu_ad(int row) { return set_csu_row_select_reg(row); }

// With RDIN at zero, 110 strobes precede the bank code, which a single strobe clocks in; further
// strobes then select the row within the bank. Row 5 uses code 15 and 5 strobes, row 200 uses code
// 16 and 200 - 128 = 72 strobes, so the count stays within the one-byte limit.
bool PGME_DRAVO_ALGORITHM::set_csu_row_select_reg(int row)
{
    if (row < 0 || row >= ROWS) {
        report("row < 256");
        return false;
    }
    const bool high = row >= BANK_ROWS;
    return set_csu_rdin(0) && strobe_rck(RESET_STROBES) && set_csu_rdin(high ? CODE_HIGH_ROWS : CODE_LOW_ROWS) &&
           strobe_rck(1) && set_csu_rdin(0) && strobe_rck(uint32_t(high ? row - BANK_ROWS : row));
}

// Queues one program cycle for a row and leaves the flush to the caller. m_row_program_ms must
// have been set by set_voltages, since it gives the pulse length: 10 ms becomes a delay of 10000.
bool PGME_DRAVO_ALGORITHM::program_csu_row(uint32_t* words, int n)
{
    uint32_t frame[FRAME_WORDS];
    const uint32_t* shift = words;
    int count = n;
    if (n == COLUMN_WORDS) {
        // A column of 16 words is spread over a whole frame: word 3 goes to frame[15]. The other
        // words are all ones, the value that programs nothing.
        for (uint32_t& w : frame)
            w = 0xFFFFFFFF;
        for (int i = 0; i < COLUMN_WORDS; ++i)
            frame[FRAME_STRIDE * i] = words[i];
        shift = frame;
        count = FRAME_WORDS;
    }
    for (int i = count - 1; i >= 0; --i)
        if (!set_csu_sdin(int(shift[i])) || !strobe_sck(1))
            return false;
    return set_csu_sbi(true) && set_csu_tm(true) && set_csu_ntpw(true) && delay(m_row_program_ms * 1000) &&
           set_csu_ntpw(false) && set_csu_tm(false) && set_csu_sbi(false) && strobe_sck(1);
}

bool PGME_DRAVO_ALGORITHM::program_bytes_on_column(uint32_t n, const uint32_t* mask, uint32_t* words)
{
    // Bits outside the mask are never programmed.
    for (uint32_t i = 0; i < n; ++i)
        words[i] |= ~mask[i];
    return program_csu_row(words, int(n));
}

// Shifts in a frame that is zero except for every fifth word, raises LPT or MT, then queues count
// samples; count has to be 16 or 80 because flush takes no other size.
bool PGME_DRAVO_ALGORITHM::read_csu_row(uint32_t* data, int count)
{
    bool ok = set_csu_sdin(0);
    for (int i = 0; i < FRAME_WORDS && ok; ++i) {
        if (i % FRAME_STRIDE == 4)
            ok = set_csu_sdin(int(0xFFFFFFFF)) && strobe_sck(1) && set_csu_sdin(0);
        else
            ok = strobe_sck(1);
    }
    ok = ok && (m_last_column == 0 ? set_csu_lpt(true) : set_csu_mt(true));
    // The set-up is sent before sampling starts, so the later flush carries the samples and their
    // strobes alone.
    if (!ok || !flush(nullptr, 0)) {
        clear_queue();
        return false;
    }
    for (int k = 0; k < count && ok; ++k) {
        // Samples come in runs of 16: the first of a run needs the SK and SS sequence with its
        // settling waits, the other 15 only an SK strobe.
        if (k % COLUMN_WORDS != 0) {
            ok = strobe_sk(1);
        } else {
            if (k > 0)
                ok = set_csu_ss(false) && delay(READ_SETTLE_US) && strobe_sck(1) && delay(READ_SETTLE_US);
            ok = ok && set_csu_sk(true) && delay(READ_SETTLE_US) && set_csu_ss(true) && delay(READ_SETTLE_US) &&
                 set_csu_sk(false);
        }
        ok = ok && read_csu_sco(nullptr);
    }
    if (!ok) {
        clear_queue();
        return false;
    }
    ok = flush(data, uint32_t(count));
    // The signals are released even after a failed read, hence the call on the left of &&. These
    // commands stay queued until the next flush.
    ok = set_csu_ss(false) && ok;
    ok = set_csu_mt(false) && ok;
    ok = set_csu_lpt(false) && ok;
    return ok;
}

bool PGME_DRAVO_ALGORITHM::read_bytes_on_column(uint32_t n, const uint32_t* mask, uint32_t* out)
{
    const bool ok = read_csu_row(out, int(n));
    for (uint32_t i = 0; i < n; ++i)
        out[i] &= mask[i];
    return ok;
}

bool PGME_DRAVO_ALGORITHM::dravo_bulk_erase(int terase_ms, int mode)
{
    constexpr int ERASE_PULSES = 100;
    bool ok = set_csu_tm(true) && set_csu_be(true) && set_csu_bem(mode & 1) && delay(10) && set_csu_ntpw(true);
    // NTPW stays asserted through all the waits, so the hold time is 100 * terase_ms: 10 ms gives
    // one second. Bit 0 of mode goes to BEM before the pulse, bit 1 to MT after it.
    for (int i = 0; i < ERASE_PULSES && ok; ++i)
        ok = delay(uint32_t(terase_ms) * 1000);
    return ok && set_csu_ntpw(false) && delay(4000) && set_csu_mt((mode >> 1) & 1) && delay(10) &&
           set_csu_be(false) && set_csu_bem(false) && delay(10) && set_csu_tm(false) && set_csu_mt(false);
}

// --- Socket set-ups ------------------------------------------------------------------------

bool PGME_DRAVO_ALGORITHM::ext_program_setup(int mode, int program_ms, int vcc, int margin, int vpp, int aux)
{
    // Values up to 5000 pass unchanged. A margin of 12000 gains 7000 / 12 = 583 and becomes 12583;
    // a vpp of 12000 gains 7000 / 50 = 140. vcc is passed on uncorrected.
    if (margin > CORRECTION_BASE_MV)
        margin += (margin - CORRECTION_BASE_MV) / 12;
    if (vpp > CORRECTION_BASE_MV)
        vpp += (vpp - CORRECTION_BASE_MV) / 50;
    if (aux > CORRECTION_BASE_MV)
        aux += (aux - CORRECTION_BASE_MV) / 12;
    bool ok = set_voltages(true, uint32_t(program_ms), uint32_t(vcc), uint32_t(margin), uint32_t(vpp), uint32_t(aux));
    if (ok)
        ok = (mode & 1) ? ext_pgm_setup_prog(mode) : ext_pgm_setup_normop(mode);
    // flush stands on the left so that it also sends what was queued before a failure.
    ok = flush(nullptr, 0) && ok;
    return ok;
}

bool PGME_DRAVO_ALGORITHM::ext_pgm_setup_prog(int)
{
    return set_csu_sdin(0) && strobe_sck(PROG_ENTRY_STROBES) && delay(PROG_ENTRY_US);
}

bool PGME_DRAVO_ALGORITHM::ext_pgm_setup_normop(int)
{
    if (!set_header_level(255, PGMDRV_HEADER_CONTROL_4))
        return false;
    const int pins[4] = {get_pin_to_channel("NTPW"), get_pin_to_channel("EDT"), get_pin_to_channel("MTIN"),
                         get_pin_to_channel("SK")};
    // The switch goes straight to the adapter, so earlier pin commands have to be sent first.
    if (!flush(nullptr, 0) || !m_adapter)
        return false;
    if (pgme_posted_error(m_adapter->turn_switch(SWITCH_ON)))
        return false;
    bool ok = delay(10000);
    if (m_mapping && m_mapping->get_highest_group() > 2)
        for (unsigned g : groups()) {
            // A set bit makes the channel an output, so all but these four become inputs within
            // the groups visited; ch & 7 is the bit in the group, 5 for channel 29.
            uint32_t bits = 0;
            for (int ch : pins)
                if (ch >= 0 && get_chn_to_grp(unsigned(ch)) == g)
                    bits |= 1u << (ch & 7);
            ok = ok && set_apu_io(g, bits);
        }
    return ok && delay(150000);
}

// Brings the channels to their idle levels and final directions. The last directions are only
// queued, so the caller has to flush.
bool PGME_DRAVO_ALGORITHM::initialize_channels()
{
    const int ntpw = get_pin_to_channel("NTPW"), edt = get_pin_to_channel("EDT"),
              mtin = get_pin_to_channel("MTIN"), sk = get_pin_to_channel("SK");
    const unsigned highest = m_mapping ? m_mapping->get_highest_group() : 0;
    if (highest < MIN_HIGHEST_GROUP) {
        report("invalid channel group");
        return false;
    }
    auto bits_in = [](unsigned g, std::initializer_list<int> channels) {
        uint32_t bits = 0;
        for (int ch : channels)
            if (ch >= 0 && get_chn_to_grp(unsigned(ch)) == g)
                bits |= 1u << (ch & 7);
        return bits;
    };
    bool ok = true;
    // Levels go before directions, so EDT and NTPW are already high when they become outputs; NTPW
    // is active low, and a low start would look like a pulse.
    for (unsigned g : groups())
        ok = ok && set_apu_dr(g, bits_in(g, {edt, ntpw}));
    for (unsigned g : groups())
        ok = ok && set_apu_io(g, bits_in(g, {mtin, sk, edt, ntpw}));
    ok = ok && set_header_level(1, PGMDRV_HEADER_CONTROL_3) && delay(1000) &&
         set_header_level(128, PGMDRV_HEADER_CONTROL_3);
    // MTIN is for a while the only output of its group; below it turns into an input.
    if (ok && mtin >= 0)
        ok = set_apu_io(get_chn_to_grp(unsigned(mtin)), 1u << (mtin & 7));
    if (!ok || !delay(1000))
        return false;

    std::vector<std::pair<int, uint32_t>> sco, rdo_sdo;
    // m_mapping cannot be null here: without it highest is 0 and the method has returned.
    if (!entries(m_mapping->get_sco_list(device_code()), sco) ||
        !entries(m_mapping->get_rdo_sdo_list(device_code()), rdo_sdo)) {
        report("dev_p2c != nullptr");
        return false;
    }
    // The device outputs and MTIN are inputs, every other channel an output.
    std::vector<uint8_t> m(highest + 1, 0xFF);
    std::vector<int> inputs;
    for (const auto& e : rdo_sdo)
        inputs.push_back(e.first);
    for (const auto& e : sco)
        inputs.push_back(e.first);
    inputs.push_back(mtin);
    for (int ch : inputs) {
        if (ch < 0)
            continue;
        const unsigned g = get_chn_to_grp(unsigned(ch));
        // m has one byte per group up to highest, so a larger group would write past its end.
        if (g > highest) {
            report("channel group <= highest group");
            return false;
        }
        m[g] = uint8_t(m[g] & ~(1u << (ch & 7)));
    }
    for (unsigned g : groups())
        if (!set_apu_io(g, m[g]))
            return false;
    return true;
}
