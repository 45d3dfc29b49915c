// KEDRA flash configuration devices through the whole-chain algorithm the
// engine takes by default: plain KEDRA devices in the first sweep, KEDRA
// behind a BRELL controller in the second, every scan built across the
// whole chain. Engage over simulated arrays, then what they hold, what each
// TAP lived through and what was posted.
#include "engine_bench.h"
#include "kedra_fixture.h"

#include "pgm_chain_element.h"
#include "pgme_brell_kedra_algorithm.h"
#include "pgmio_bitfield.h"
#include "sim_brell_controller.h"
#include "sim_cable.h"
#include "sim_kedra.h"
#include "sim_tap.h"
#include "tapx_client_sim.h"

#include <algorithm>
#include <random>

namespace {

using enginetest::EngineBench;
using Kind = sim::TapEvent::Kind;

using kedratest::DONE_BYTE;
using kedratest::DONE_MASK;
using kedratest::kedra_file;

constexpr unsigned WORK = PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY;

// A large device's file kept quick: the same pattern in the first 64 KiB,
// around the done word and in the last block, 0xFF elsewhere.
std::vector<uint8_t> sparse_file(unsigned seed, size_t bytes)
{
    std::vector<uint8_t> data = kedra_file(seed, bytes), out(bytes, 0xFF);
    for (size_t from : {size_t(0), size_t(0x10000), bytes - 4096})
        std::copy(data.begin() + long(from), data.begin() + long(from + (from == 0 ? 0x10000 : 4096)),
                  out.begin() + long(from));
    return out;
}

std::vector<uint8_t> programmed_image(std::vector<uint8_t> file)
{
    file[DONE_BYTE] &= uint8_t(~DONE_MASK);
    return file;
}

class BrellKedra : public EngineBench {
protected:
    void SetUp() override
    {
        EngineBench::SetUp();
        cable->define_parameter("JtagClock", 6000000);
    }

    // A KEDRA on the chain: a plain one as its own TAP, a LORIXE one behind
    // a BRELL controller; `edit` may change the description first (knobs
    // for wrong ids and hub words).
    template <class EDIT>
    std::shared_ptr<sim::KedraDevice> add_kedra(const char* part, unsigned op_mask, EDIT edit)
    {
        sim::DeviceDesc desc = tapx_sim_part_desc(part);
        edit(desc);
        sim::Tap& tap = cable->add_device(desc);
        add_element(part, op_mask);
        taps.push_back(&tap);
        return sim::attach_kedra(tap, desc);
    }
    std::shared_ptr<sim::KedraDevice> add_kedra(const char* part, unsigned op_mask)
    {
        return add_kedra(part, op_mask, [](sim::DeviceDesc&) {});
    }

    void give(const std::vector<uint8_t>& bytes) { kedratest::give(chain.back(), bytes); }

    bool engage()
    {
        if (!shifter)
            connect();
        unsigned result = 0;
        return programmer.engage(PGM_MODE_JTAG, &chain, false, &result);
    }

    std::unique_ptr<PGME_BRELL_KEDRA_ALGORITHM> algorithm()
    {
        if (!shifter)
            connect();
        return std::make_unique<PGME_BRELL_KEDRA_ALGORITHM>(&programmer, shifter.get(), programmer.get_chain_id());
    }

    bool posted(const std::string& text) const
    {
        auto texts = posted_texts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    static std::vector<uint8_t> held(const sim::KedraDevice& d) { return kedratest::held(d); }

    std::vector<sim::Tap*> taps;
};

// [KEDRA 16 Mbit, BRELL controller with a 4-Mbit KEDRA, TORVIL240]: erase,
// program and verify in both sweeps leave each array holding its file with
// the done bit programmed, the one that asks for it configuring; a second
// run examines both back to their files.
TEST_F(BrellKedra, ProgramsBothKindsAndExaminesThem)
{
    auto plain = add_kedra("KEDRA16", WORK);
    const std::vector<uint8_t> plain_file = sparse_file(1, 2097152);
    give(plain_file);
    auto behind = add_kedra("LORIXE4", WORK);
    const std::vector<uint8_t> behind_file = sparse_file(2, 524288);
    give(behind_file);
    chain.back()->set_initiate_configuration_option(true);
    add_part("TORVIL240", 0);
    plain->set_word(40000, 0);
    behind->set_word(200000, 0);

    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    EXPECT_EQ(internal_errors().size(), 0u);
    EXPECT_TRUE(held(*plain) == programmed_image(plain_file));
    EXPECT_TRUE(held(*behind) == programmed_image(behind_file));
    EXPECT_FALSE(plain->configuring());
    EXPECT_TRUE(behind->configuring());
    EXPECT_FALSE(plain->in_isp() || behind->in_isp());
    EXPECT_EQ(plain->words_ignored() + behind->words_ignored() + behind->words_refused(), 0u);
    EXPECT_TRUE(posted("Device 1 contains JTAG ID code 0x0100A0DD"));
    EXPECT_TRUE(posted("Device 2 contains JTAG ID code 0x020A40DD"));
    EXPECT_TRUE(posted("Device 2 silicon ID is 0x1204"));
    EXPECT_TRUE(posted("Erasing LORIX(4|8|16)/LORIXE(4|8|16) configuration device(s)"));

    for (size_t i = 0; i < 2; ++i)
        chain[i]->set_operation_mask(PGM_OP_EXAMINE);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    for (size_t i = 0; i < 2; ++i) {
        const std::vector<uint8_t>& file = i == 0 ? plain_file : behind_file;
        const PGMIO_BITFIELD* read = chain[i]->get_bitfield();
        ASSERT_NE(read, nullptr);
        ASSERT_EQ(read->get_n_bytes(), file.size());
        EXPECT_TRUE(std::equal(file.begin(), file.end(), read->get_base_address())) << i;
    }
}

} // namespace
