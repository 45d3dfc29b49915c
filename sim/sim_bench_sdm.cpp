// The bench-file statements of the secure device manager: its knobs, its
// quad-SPI flashes and its remote-update state (the reader is in
// sim_bench_reader.h).
#include "sim_bench_reader.h"

namespace sim::bench_file {

namespace {

// The answers that an sdm fail= gives, by name.
const struct {
    // The text after the colon of fail=, matched whole and with its case.
    const char* name;
    SdmError error;
} SDM_ERRORS[] = {
    {"unknown_command", SDM_ERR_UNKNOWN_COMMAND}, {"length", SDM_ERR_LENGTH},
    {"state", SDM_ERR_STATE},                     {"argument", SDM_ERR_ARGUMENT},
    {"not_configured", SDM_ERR_NOT_CONFIGURED},   {"refused", SDM_ERR_REFUSED},
    {"no_flash", SDM_ERR_NO_FLASH},               {"data", SDM_ERR_DATA},
};

} // namespace

// Gathers knobs for make_sdm to apply later. The statement may be repeated on a device: a new
// pmf_status= replaces the old one, fail= entries add up, and no line takes unresponsive back.
bool Reader::sdm_statement(const Line& line, std::string& why)
{
    if (!SdmDevice::describes(m_desc)) {
        why = "sdm needs a device with a manager's mailbox (SDM_COMMAND and SDM_RESPONSE opcodes)";
        return false;
    }
    // The knobs must exist before the line is read, since take_flags gets a pointer to a member of
    // them. The qspi and rsu statements share the same object, so whichever comes first makes it.
    if (!m_sdm)
        m_sdm.reset(new SdmKnobs);
    if (!known_keys(line, "sdm", {"pmf_status", "fail"}, why) ||
        !take_flags(line, "sdm", {{"unresponsive", &m_sdm->unresponsive}}, why))
        return false;
    auto pmf = line.keys.find("pmf_status");
    if (pmf != line.keys.end()) {
        // make_sdm goes by this flag and not by the text, so a device without the key keeps the
        // model's own status.
        m_sdm->has_pmf_status = true;
        m_sdm->pmf_status = pmf->second;
    }
    auto fail = line.keys.find("fail");
    if (fail != line.keys.end()) {
        // For fail=0x10:refused the colon is at 4: "refused" picks SDM_ERR_REFUSED from the table,
        // and "0x10" becomes command code 16.
        const size_t colon = fail->second.find(':');
        uint64_t code = 0;
        const SdmError* error = nullptr;
        if (colon != std::string::npos)
            for (const auto& e : SDM_ERRORS)
                if (fail->second.substr(colon + 1) == e.name)
                    error = &e.error;
        // Without a colon `error` is still null, so the line is refused before the command part is
        // parsed. Codes up to 0x7FF pass and 0x800 does not.
        if (!error || !parse_number(fail->second.substr(0, colon), code) || code > 0x7FF) {
            why = "sdm fail= needs COMMAND:ERROR (a command code and an error name such as refused)";
            return false;
        }
        // The map holds one error for each command code: a second fail= for the same code replaces
        // the first.
        m_sdm->failures[uint32_t(code)] = *error;
    }
    return true;
}

// Describes one flash and queues it in the knobs; the model's flash is made from it in make_sdm.
// The entry is pushed only after all checks, so a refused line leaves the list as it was.
bool Reader::qspi_statement(const Line& line, std::string& why)
{
    if (!SdmDevice::describes(m_desc)) {
        why = "qspi needs a device with a manager's mailbox";
        return false;
    }
    if (!m_sdm)
        m_sdm.reset(new SdmKnobs);
    QspiFlash flash{0, 0, 0, {}, false};
    uint64_t cs = 0, jedec = 0, bytes = 0;
    if (!known_keys(line, "qspi", {"cs", "jedec", "bytes", "file"}, why) ||
        !take_flags(line, "qspi", {{"secured", &flash.secured}}, why) || !number(line, "cs", cs, why, 7) ||
        !number(line, "jedec", jedec, why, 0xFFFFFF) || !number(line, "bytes", bytes, why, 1ull << 32))
        return false;
    // 0 is a valid chip select, so cs and jedec are checked by the presence of their keys. bytes
    // is checked by value, which catches both a missing key and bytes=0.
    if (!line.keys.count("cs") || !line.keys.count("jedec") || bytes == 0) {
        why = "qspi needs cs=0..7, jedec=ID and bytes=N";
        return false;
    }
    // Keeps chip selects unique within the device, so each add_qspi call in make_sdm gets a select
    // of its own.
    for (const QspiFlash& other : m_sdm->flashes)
        if (other.chip_select == cs) {
            why = "two flashes on chip select " + std::to_string(cs);
            return false;
        }
    auto file = line.keys.find("file");
    if (file != line.keys.end()) {
        std::string text;
        if (!read_bounded_file(path_of(file->second), size_t(bytes), "flash contents file", text, why))
            return false;
        // Without file= the contents stay empty, and make_sdm then writes nothing into the flash.
        flash.contents.assign(text.begin(), text.end());
    }
    flash.chip_select = unsigned(cs);
    flash.jedec_id = uint32_t(jedec);
    flash.bytes = bytes;
    m_sdm->flashes.push_back(std::move(flash));
    return true;
}

// Fills the remote-update state straight in the knobs. Several rsu lines therefore add up: a field
// that a line does not name keeps its earlier value.
bool Reader::rsu_statement(const Line& line, std::string& why)
{
    if (!SdmDevice::describes(m_desc)) {
        why = "rsu needs a device with a manager's mailbox";
        return false;
    }
    if (!m_sdm)
        m_sdm.reset(new SdmKnobs);
    SdmRsuState& r = m_sdm->rsu;
    // Each row sets exactly one of the two pointers, which tells the width of the field. The
    // 32-bit rows have a `max` that fits 32 bits, so the cast below loses nothing; a new row has
    // to keep both rules.
    const struct {
        const char* key;
        uint64_t max;
        uint64_t* u64;
        uint32_t* u32;
    } fields[] = {
        {"current", ~0ull, &r.current_image, nullptr},      {"failing", ~0ull, &r.failing_image, nullptr},
        {"error", 0xFFFFFFFF, nullptr, &r.error_code},      {"location", 0xFFFFFFFF, nullptr, &r.error_location},
        {"details", 0xFFFFFFFF, nullptr, &r.error_details}, {"source", 2, nullptr, &r.error_source},
        {"dcmf_index", 0xFFFFFFFF, nullptr, &r.dcmf_index}, {"dcmf_version", 0xFFFFFFFF, nullptr, &r.dcmf_version},
        {"acmf_version", 0xFFFFFFFF, nullptr, &r.acmf_version}, {"retry", 0xFFFFFFFF, nullptr, &r.retry_counter},
    };
    // The empty flag list refuses any word after the keyword; only key= arguments may follow.
    if (!take_flags(line, "rsu", {}, why))
        return false;
    // Walks the keys that the line has, in the map's sorted order. The table serves as the list of
    // known keys too, which is why known_keys is not called here.
    for (const auto& key : line.keys) {
        bool known = false;
        for (const auto& f : fields)
            if (key.first == f.key) {
                uint64_t v = 0;
                if (!number(line, f.key, v, why, f.max))
                    return false;
                if (f.u64)
                    *f.u64 = v;
                else
                    *f.u32 = uint32_t(v);
                known = true;
            }
        if (!known) {
            why = "unknown rsu argument '" + key.first + "='";
            return false;
        }
    }
    // Set once all keys have passed, and also by a bare rsu line, which gives the model the state
    // with its default values.
    m_sdm->has_rsu = true;
    return true;
}

// Builds the manager from the device's description, then applies what the three statements
// gathered. A device with none of them has null knobs and gets the model as its description makes
// it.
void Reader::make_sdm(const PendingDevice& device, Tap& tap)
{
    auto sdm = std::make_shared<SdmDevice>(SdmDevice::config_of(device.m_desc));
    if (const SdmKnobs* knobs = device.m_sdm.get()) {
        sdm->set_unresponsive(knobs->unresponsive);
        if (knobs->has_pmf_status)
            sdm->set_pmf_status(knobs->pmf_status);
        for (const auto& failure : knobs->failures)
            sdm->fail_command(failure.first, failure.second);
        for (const QspiFlash& f : knobs->flashes) {
            // The reference is to the flash inside the model, so the contents and the secured mark
            // go directly into it.
            SdmFlash& flash = sdm->add_qspi(f.chip_select, f.jedec_id, f.bytes);
            if (!f.contents.empty())
                flash.write(0, f.contents.data(), f.contents.size());
            flash.set_secured(f.secured);
        }
        if (knobs->has_rsu)
            sdm->set_rsu(knobs->rsu);
    }
    tap.attach(sdm);
}

} // namespace sim::bench_file
