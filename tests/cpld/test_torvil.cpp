// TORVIL and TORVIN flash CPLDs over JTAG: engage in JTAG mode over simulated
// flash CPLDs (beside a LORIX2), then what their flashes hold, what each TAP
// lived through and what was posted.
#include "engine_bench.h"

#include "pgm_chain_element.h"
#include "pgme_brellan_algorithm.h"
#include "pgmio_bitfield.h"
#include "sim_brell_controller.h"
#include "sim_cable.h"
#include "sim_lorix2.h"
#include "sim_tap.h"
#include "sim_torvil.h"

#include <algorithm>
#include <random>

namespace {

using enginetest::EngineBench;

// Where the device table puts the marks (host bit p % 16 of word p / 16).
constexpr unsigned DONE_BIT = 14;
constexpr unsigned SECURITY_BITS[2] = {29, 45};
constexpr unsigned UFM_BITS = 8192;

uint16_t reverse16(unsigned v)
{
    uint16_t out = 0;
    for (unsigned i = 0; i < 16; ++i)
        if ((v >> i) & 1)
            out = uint16_t(out | (1u << (15 - i)));
    return out;
}

std::vector<uint8_t> random_bytes(unsigned seed, size_t bytes)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> data(bytes);
    for (uint8_t& b : data)
        b = uint8_t(gen());
    return data;
}

void set_host_bit(std::vector<uint8_t>& data, unsigned position, bool value)
{
    const uint8_t mask = uint8_t(1u << (position % 8));
    data[position / 8] = value ? uint8_t(data[position / 8] | mask) : uint8_t(data[position / 8] & ~mask);
}

struct FILE_DATA {
    std::vector<uint8_t> cfm, ufm;
};

// A file's data: the done and security bits 1, as files carry them.
FILE_DATA random_file(unsigned seed, unsigned cfm_bits)
{
    FILE_DATA f{random_bytes(seed, cfm_bits / 8), random_bytes(seed + 100, UFM_BITS / 8)};
    set_host_bit(f.cfm, DONE_BIT, true);
    for (unsigned p : SECURITY_BITS)
        set_host_bit(f.cfm, p, true);
    return f;
}

uint16_t host_word(const std::vector<uint8_t>& data, unsigned w)
{
    return uint16_t(data[2 * w] | (data[2 * w + 1] << 8));
}

class Torvil : public EngineBench {
protected:
    void SetUp() override
    {
        EngineBench::SetUp();
        cable->define_parameter("JtagClock", 6000000);
    }

    std::shared_ptr<sim::TorvilDevice> add_torvil(const char* part, unsigned op_mask)
    {
        sim::Tap& tap = add_part(part, op_mask);
        auto device = std::make_shared<sim::TorvilDevice>(tap.desc());
        tap.attach(device);
        return device;
    }

    void give(PGM_CHAIN_ELEMENT* element, const FILE_DATA& f)
    {
        auto* data = new PGMIO_BITFIELD("design.pof", 0);
        data->set_data(f.cfm.data(), unsigned(f.cfm.size() * 8));
        data->set_unvm_data(f.ufm.data(), unsigned(f.ufm.size() * 8));
        element->set_bitfield(data);
    }

    bool engage()
    {
        if (!shifter)
            connect();
        unsigned result = 0;
        return programmer.engage(PGM_MODE_JTAG, &chain, false, &result);
    }

    std::unique_ptr<PGME_TORVIL_ALGORITHM> algorithm()
    {
        if (!shifter)
            connect();
        return std::make_unique<PGME_TORVIL_ALGORITHM>(&programmer, shifter.get(), programmer.get_chain_id(), false);
    }

    bool posted(const std::string& text) const
    {
        auto texts = posted_texts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    // The device holds the file: every word as shifted, the done bit
    // programmed and the security bits as asked.
    static void expect_holds(const sim::TorvilDevice& device, const FILE_DATA& f, bool secured)
    {
        std::vector<uint8_t> cfm = f.cfm;
        set_host_bit(cfm, DONE_BIT, false);
        for (unsigned p : SECURITY_BITS)
            set_host_bit(cfm, p, !secured);
        unsigned wrong = 0;
        for (unsigned w = 0; w < device.cfm_words(); ++w)
            wrong += device.cfm(w) != reverse16(host_word(cfm, w));
        for (unsigned u = 0; u < device.ufm_words(); ++u)
            wrong += device.ufm(u) != reverse16(host_word(f.ufm, u));
        EXPECT_EQ(wrong, 0u);
        EXPECT_TRUE(device.done_programmed());
        EXPECT_EQ(device.secured(), secured);
    }
};

// Two flash CPLDs of different sizes and a LORIX2: erase, program and verify
// leave each holding its file, the second secured and every one finished;
// a second run examines the unsecured one back to its file.
TEST_F(Torvil, ProgramsTwoSizesBesideALorix2AndExaminesTheResult)
{
    const unsigned WORK = PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY;
    auto small = add_torvil("TORVIL240", WORK);
    const FILE_DATA small_file = random_file(1, 49152);
    give(chain.back(), small_file);
    auto large = add_torvil("TORVIL570", WORK | PGM_OP_SECURE);
    const FILE_DATA large_file = random_file(2, 98304);
    give(chain.back(), large_file);
    sim::Tap& lorix_tap = add_part("LORIX2", PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY);
    auto lorix2 = std::make_shared<sim::Lorix2Device>(lorix_tap.desc());
    lorix_tap.attach(lorix2);
    std::vector<uint8_t> image = random_bytes(3, DEVDB_LORIX2_IMAGE_BYTES);
    image[3] |= 0x40;
    auto* bits = new PGMIO_BITFIELD("config.pof", 0);
    bits->set_data(image.data(), unsigned(image.size() * 8));
    chain.back()->set_bitfield(bits);
    // Nothing held before: the flashes start programmed with something else.
    small->set_cfm(100, 0);
    large->set_ufm(3, 0);

    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    expect_holds(*small, small_file, false);
    expect_holds(*large, large_file, true);
    EXPECT_TRUE(small->user_mode());
    EXPECT_FALSE(small->in_isp());
    EXPECT_EQ(small->words_lost() + large->words_lost(), 0u);
    EXPECT_EQ(small->erases_abandoned() + large->erases_abandoned(), 0u);
    EXPECT_TRUE(lorix2->done_programmed());
    EXPECT_TRUE(posted("Device 1 silicon ID is TORV0240-1"));
    EXPECT_TRUE(posted("Erasing TORVIL/TORVIN configuration device(s)"));

    for (PGM_CHAIN_ELEMENT* e : chain)
        e->set_operation_mask(0);
    chain[0]->set_operation_mask(PGM_OP_EXAMINE);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    const PGMIO_BITFIELD* read = chain[0]->get_bitfield();
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(read->get_n_bytes(), small_file.cfm.size());
    EXPECT_TRUE(std::equal(small_file.cfm.begin(), small_file.cfm.end(), read->get_base_address()));
    ASSERT_EQ(read->get_n_unvm_bytes(), small_file.ufm.size());
    EXPECT_TRUE(std::equal(small_file.ufm.begin(), small_file.ufm.end(), read->get_unvm_base_address()));
}

} // namespace
