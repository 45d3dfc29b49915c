// The bench-file statements of the FPGAs: passive-serial FPGAs, the SRAM
// FPGA's bitstream, fault knobs, key block and done bits, and the partial-
// reconfiguration controller on a hub (the reader is in sim_bench_reader.h).
#include "sim_bench_reader.h"

#include "sim_fpga.h"
#include "sim_pr_node.h"
#include "sim_serial.h"

namespace sim::bench_file {

namespace {

// The key block's opcodes by the role names of the device description.
const struct {
    // The name under which make_key() looks up the opcode in the device's description.
    const char* role;
    // A pointer to member, so that one loop can fill the whole opcode set. An opcode without a row
    // here is not taken from the description.
    uint32_t KeyFpgaOpcodes::*field;
} KEY_ROLES[] = {
    {"KEY_ENABLE", &KeyFpgaOpcodes::key_enable},
    {"FUSE_PROGRAM", &KeyFpgaOpcodes::fuse_program},
    {"KEY_NV_SETUP", &KeyFpgaOpcodes::key_nv_setup},
    {"KEY_NV_PROGRAM", &KeyFpgaOpcodes::key_nv_program},
    {"KEY_V_PROGRAM", &KeyFpgaOpcodes::key_v_program},
    {"KEY_STATE", &KeyFpgaOpcodes::key_state},
    {"KEY_SECURE_NV", &KeyFpgaOpcodes::key_secure_nv},
    {"KEY_SECURE_V", &KeyFpgaOpcodes::key_secure_v},
    {"KEY_SECURE_CONFIRM", &KeyFpgaOpcodes::key_secure_confirm},
    {"KEY_NV_ENABLE", &KeyFpgaOpcodes::key_nv_enable},
    {"SECURE_OPTION", &KeyFpgaOpcodes::secure_option},
    {"SECURE_OPTION_CONFIRM", &KeyFpgaOpcodes::secure_option_confirm},
};

// The controller's status bits that a pr_node error= raises, by name.
const struct {
    const char* name;
    // pr_node_statement() keeps a pointer to this field, with null meaning that no name matched.
    PrControllerNode::StatusBit bit;
} PR_ERRORS[] = {
    {"crc", PrControllerNode::CRC_ERROR},
    {"pr", PrControllerNode::PR_ERROR},
    {"incompatible", PrControllerNode::INFO_BITSTREAM_INCOMPATIBLE_REG},
};

// ADDRESS:VALUE pairs, comma-separated.
bool parse_words(const std::string& text, std::vector<FlashFpgaDoneBits::Word>& words)
{
    size_t start = 0;
    // Each turn takes the text up to the next comma: "0x10:1,0x11:2" gives address 16 with value 1
    // and address 17 with value 2. Empty text or a trailing comma leaves a pair without a colon,
    // which is refused.
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string pair = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t colon = pair.find(':');
        uint64_t address = 0, value = 0;
        // The bounds make the casts to 32 bits below lossless. Pairs before a bad one are already
        // in the vector, so a caller must not use it after a false return.
        if (colon == std::string::npos || !parse_number(pair.substr(0, colon), address) ||
            !parse_number(pair.substr(colon + 1), value) || address > 0x7FFFFF || value > 0xFFFFFFFF)
            return false;
        words.push_back({uint32_t(address), uint32_t(value)});
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

} // namespace

bool Reader::passive_serial_statement(const Line& line, std::string& why)
{
    uint64_t bits = 0, reject_after = 0;
    bool fail_reset = false, conf_done_stuck_low = false;
    if (!check_form(line, {"a name"}, {"bits", "reject_after"},
                    {{"fail_reset", &fail_reset}, {"conf_done_stuck_low", &conf_done_stuck_low}}, why))
        return false;
    // Tested apart from the value, because number() accepts a missing key and would leave the
    // length at 0.
    if (!line.keys.count("bits")) {
        why = "passive_serial needs a name and bits=N";
        return false;
    }
    if (!number(line, "bits", bits, why, 0xFFFFFFFFull) || !number(line, "reject_after", reject_after, why))
        return false;
    auto fpga = std::make_shared<PassiveSerialFpga>(line.words[1], size_t(bits));
    // Written only when given, so the model's own default stays otherwise and 0 can still be asked
    // for.
    if (line.keys.count("reject_after"))
        fpga->reject_after_bits = size_t(reject_after);
    fpga->fail_reset = fail_reset;
    fpga->conf_done_stuck_low = conf_done_stuck_low;
    // The device hangs on the cable itself and not on the chain, so it is made at once and a
    // pending device above the line stays pending.
    m_cable->add_passive_serial_device(fpga);
    return true;
}

bool Reader::bitstream_statement(const Line& line, std::string& why)
{
    // Tests the description as it stands at this line, so the CONFIG opcode has to come from part=
    // or from an opcode line further up.
    if (!SramFpga::describes(m_desc)) {
        why = "bitstream needs an SRAM FPGA device (a CONFIG opcode and config_bits)";
        return false;
    }
    if (!check_form(line, {}, {"file", "pattern"}, {}, why) || !no_talvi_core("bitstream", why))
        return false;
    auto file = line.keys.find("file");
    auto pattern = line.keys.find("pattern");
    // The two sides are equal when both keys are missing or both are there, and either case is
    // refused.
    if ((file == line.keys.end()) == (pattern == line.keys.end())) {
        why = "bitstream needs either file=\"PATH\" or pattern=SEED";
        return false;
    }
    if (file != line.keys.end()) {
        // The device takes its configuration and nothing more.
        if (!read_bitstream_file(path_of(file->second), size_t(bytes_for(m_desc.fact("config_bits"))), m_stream, why))
            return false;
    } else {
        uint64_t seed = 0;
        if (!number(line, "pattern", seed, why))
            return false;
        // The pattern is made to the same length that limits a file, the size of the device's
        // configuration.
        m_stream = example_bitstream(size_t(bytes_for(m_desc.fact("config_bits"))), unsigned(seed));
    }
    // Tells make_sram_fpga() to hand over the stream; without it the model is not told what to
    // expect.
    m_has_stream = true;
    return true;
}

bool Reader::fpga_statement(const Line& line, std::string& why)
{
    if (!SramFpga::describes(m_desc)) {
        why = "fpga needs an SRAM FPGA device (a CONFIG opcode and config_bits)";
        return false;
    }
    // The knobs are made once per device, so several fpga lines add to each other.
    if (!m_fpga)
        m_fpga.reset(new FpgaKnobs);
    // Starts from the current knobs, so a second fpga line changes only the keys it names. The
    // flag is written straight into the knobs and cannot be taken back by a later line.
    uint64_t reset_us = m_fpga->power_on_reset_us, idcode = m_fpga->idcode_after_startup, usercode = 0;
    if (!known_keys(line, "fpga", {"power_on_reset_us", "idcode_after_startup", "usercode"}, why) ||
        !take_flags(line, "fpga", {{"conf_done_stuck_low", &m_fpga->conf_done_stuck_low}}, why) ||
        !number(line, "power_on_reset_us", reset_us, why, ~0ull) || !number(line, "idcode_after_startup", idcode, why) ||
        !number(line, "usercode", usercode, why))
        return false;
    m_fpga->power_on_reset_us = reset_us;
    m_fpga->idcode_after_startup = uint32_t(idcode);
    // Any 32-bit value may be a real usercode, 0 included, so a separate flag records that one was
    // given.
    if (line.keys.count("usercode")) {
        m_fpga->has_usercode = true;
        m_fpga->usercode = uint32_t(usercode);
    }
    return true;
}

bool Reader::key_statement(const Line& line, std::string& why)
{
    if (m_key) {
        why = "a device has one key block";
        return false;
    }
    // Built aside and moved into m_key at the end, so the reader holds only a complete key block.
    // The opcodes are not set here; make_key() adds them when the device is built.
    std::unique_ptr<KeyBlock> key(new KeyBlock);
    KeyFpgaConfig& c = key->config;
    uint64_t family = 0, key_bits = c.key_bits, fuse_bits = 0, state = 0, tck = 0;
    bool plain_read = false;
    if (!known_keys(line, "key", {"family", "key_bits", "fuse_bits", "state", "tck"}, why) ||
        !take_flags(line, "key",
                    {{"plain_read", &plain_read},
                     {"refuse_key", &key->refuse_key},
                     {"refuse_security", &key->refuse_security}},
                    why) ||
        !number(line, "family", family, why, 5) || !number(line, "key_bits", key_bits, why, 65536) ||
        !number(line, "fuse_bits", fuse_bits, why, 65536) || !number(line, "state", state, why) ||
        !number(line, "tck", tck, why))
        return false;
    // Family 0 is valid, so only the presence of the key shows that one was chosen. A key_bits=
    // left out keeps the default from KeyFpgaConfig and passes.
    if (!line.keys.count("family") || key_bits == 0) {
        why = "key needs family=0..5 (and key_bits=N > 0)";
        return false;
    }
    c.family = unsigned(family);
    c.key_bits = unsigned(key_bits);
    c.fuse_bits = unsigned(fuse_bits);
    c.initial_state = uint32_t(state);
    c.required_tck_hz = uint32_t(tck);
    // The statement names the exception, so the flag is turned round: without plain_read the read
    // is a verified one.
    c.verified_read = !plain_read;
    m_key = std::move(key);
    return true;
}

bool Reader::pr_node_statement(const Line& line, std::string& why)
{
    // The node is added to the hub directly, so the hub line must stand above this one.
    if (!m_hub) {
        why = "pr_node needs a hub statement on its device";
        return false;
    }
    uint64_t version = 2, words = 0, first_done = 0;
    bool internal_host = false, enhanced = false, frozen = false, never_ready = false, never_idle = false,
         fifo_stuck = false;
    if (!known_keys(line, "pr_node", {"version", "words", "bitstream", "first_pr_done_word", "error"}, why) ||
        !take_flags(line, "pr_node",
                    {{"internal_host", &internal_host},
                     {"enhanced_decompression", &enhanced},
                     {"frozen", &frozen},
                     {"never_ready", &never_ready},
                     {"never_idle", &never_idle},
                     {"fifo_stuck", &fifo_stuck}},
                    why) ||
        !number(line, "version", version, why, 0xFF) || !number(line, "words", words, why, ~0ull) ||
        !number(line, "first_pr_done_word", first_done, why, ~0ull))
        return false;
    // The upper bound in number() makes the version fit its byte; 0 has to be refused here.
    if (version == 0) {
        why = "pr_node needs version=1..255";
        return false;
    }
    if (line.keys.count("words") && line.keys.count("bitstream")) {
        why = "pr_node takes words=N or bitstream=\"PATH\", not both";
        return false;
    }
    auto node = std::make_shared<PrControllerNode>(uint8_t(version));
    node->bitstream_words = size_t(words);
    auto file = line.keys.find("bitstream");
    if (file != line.keys.end()) {
        // The controller counts the 16-bit words of the bitstream it is to get;
        // a region's bitstream is never larger than a whole device's.
        constexpr size_t MAX_PR_BITSTREAM_BYTES = size_t(64) << 20;
        std::vector<uint8_t> bytes;
        if (!read_bitstream_file(path_of(file->second), MAX_PR_BITSTREAM_BYTES, bytes, why))
            return false;
        // Rounds up, so an odd last byte still counts as a word: 5 bytes make 3 words, 4 bytes
        // make 2.
        node->bitstream_words = (bytes.size() + 1) / 2;
    }
    node->internal_host = internal_host;
    node->enhanced_decompression = enhanced;
    node->frozen = frozen;
    node->never_ready = never_ready;
    node->never_idle = never_idle;
    node->fifo_stuck = fifo_stuck;
    if (line.keys.count("first_pr_done_word"))
        node->first_pr_done_word = size_t(first_done);
    auto error = line.keys.find("error");
    if (error != line.keys.end()) {
        // "crc@100" splits into the name crc and word 100. Without an '@' the name is the whole
        // text, which the test below refuses.
        const size_t at = error->second.find('@');
        uint64_t word = 0;
        const std::string name = error->second.substr(0, at);
        const PrControllerNode::StatusBit* bit = nullptr;
        for (const auto& e : PR_ERRORS)
            if (name == e.name)
                bit = &e.bit;
        // The '@' is tested before the number is read. A missing one would make at + 1 wrap to 0
        // and parse the text from its start.
        if (!bit || at == std::string::npos || !parse_number(error->second.substr(at + 1), word)) {
            why = "pr_node error= needs crc@WORD, pr@WORD or incompatible@WORD";
            return false;
        }
        node->inject_error(*bit, size_t(word));
    }
    // Counts the nodes that are already there, so the 255th is still accepted and the next one is
    // not.
    if (m_hub->node_count() >= 255) {
        why = "a hub holds at most 255 nodes";
        return false;
    }
    // The controller lives on the hub and reaches the TAP with it, so it has no row of its own in
    // the table of models.
    m_hub->add_node(node);
    return true;
}

bool Reader::done_bits_statement(const Line& line, std::string& why)
{
    if (!SramFpga::describes(m_desc)) {
        why = "done_bits needs an SRAM FPGA device";
        return false;
    }
    // Filled aside and then moved into place, so a second done_bits line replaces the first as a
    // whole, where a second key line is refused.
    std::unique_ptr<DoneBits> done(new DoneBits);
    uint64_t fail_after = 0;
    std::vector<FlashFpgaDoneBits::Word> id;
    if (!known_keys(line, "done_bits", {"words", "flash_id", "fail_after"}, why) ||
        !take_flags(line, "done_bits", {{"present", &done->present}}, why) ||
        !number(line, "fail_after", fail_after, why, ~0ull))
        return false;
    auto words = line.keys.find("words");
    auto flash_id = line.keys.find("flash_id");
    // Both keys are tested before their values are used. flash_id= goes through the same parser as
    // the word list, so its size is checked to be exactly one pair.
    if (words == line.keys.end() || flash_id == line.keys.end() || !parse_words(words->second, done->words) ||
        !parse_words(flash_id->second, id) || id.size() != 1) {
        why = "done_bits needs words=ADDRESS:VALUE,... and flash_id=ADDRESS:VALUE";
        return false;
    }
    done->flash_id = id[0];
    if (line.keys.count("fail_after"))
        done->fail_after = size_t(fail_after);
    m_done_bits = std::move(done);
    return true;
}

// --- The models these statements ask for

void Reader::make_sram_fpga(const PendingDevice& device, Tap& tap)
{
    auto fpga = std::make_shared<SramFpga>(device.m_desc);
    // Only a bitstream line sets this flag, so an FPGA without one is attached with no expected
    // stream.
    if (device.m_has_stream)
        fpga->expect(device.m_stream);
    if (const FpgaKnobs* knobs = device.m_fpga.get()) {
        fpga->conf_done_stuck_low = knobs->conf_done_stuck_low;
        fpga->power_on_reset_us = knobs->power_on_reset_us;
        fpga->idcode_after_startup = knobs->idcode_after_startup;
        // Copied only when the line gave one, so that the 0 held by an unused knob does not
        // replace the model's own usercode.
        if (knobs->has_usercode)
            fpga->design_usercode = knobs->usercode;
    }
    tap.attach(fpga);
    // Leaves the FPGA for the model kinds that come later in the same flush; the reset at the end
    // of flush_device() clears it.
    device.m_made_fpga = fpga;
}

bool Reader::has_key(const PendingDevice& device)
{
    return device.m_key != nullptr;
}

void Reader::make_key(const PendingDevice& device, Tap& tap)
{
    // Works on a copy, since the pending device is const here.
    KeyFpgaConfig config = device.m_key->config;
    // The lookup waits until the device is built, so opcode lines may stand above or below the key
    // line.
    for (const auto& role : KEY_ROLES)
        config.opcodes.*role.field = device.m_desc.opcode(role.role);
    auto key = std::make_shared<KeyFpga>(config);
    key->set_refuse_key(device.m_key->refuse_key);
    key->set_refuse_security_option(device.m_key->refuse_security);
    tap.attach(key);
}

bool Reader::has_done_bits(const PendingDevice& device)
{
    return device.m_done_bits != nullptr;
}

void Reader::make_done_bits(const PendingDevice& device, Tap& tap)
{
    const DoneBits& done = *device.m_done_bits;
    auto flash = std::make_shared<FlashFpgaDoneBits>(device.m_desc, done.words, done.flash_id);
    // With the present flag the listed words are written into the flash before it is attached, so
    // the bench starts with the done bits in place. The model is given the list in either case.
    if (done.present)
        for (const auto& w : done.words)
            flash->set_word(w.address, w.value);
    flash->fail_after_programs = done.fail_after;
    tap.attach(flash);
}

} // namespace sim::bench_file
