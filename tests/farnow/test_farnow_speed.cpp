// TALVI speed mode: engage in JTAG mode over a TALVI10 that can run its
// speed-mode design (beside a TORVIL flash CPLD); the design's programming
// core writes the flash blocks. Then what the flash holds, what the core and
// the TAP saw, and what was posted.
#include "engine_bench.h"

#include "pgm_chain_element.h"
#include "sim_tap.h"
#include "sim_torvil.h"
#include "sup_ini.h"
#include "talvi_speed_bench.h"

#include <algorithm>

namespace {

using namespace farnowtest;

constexpr unsigned WORK = PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY;
constexpr unsigned M = 2, D = 5; // two memories of 32 words

class FarnowSpeed : public enginetest::EngineBench {
protected:
    void SetUp() override
    {
        EngineBench::SetUp();
        cable->define_parameter("JtagClock", 6000000);
        cfg_set_value("pgm_debug_level", "2"); // the speed-mode lines
    }

    // The TALVI10 with its speed-mode image, then the flash CPLD.
    TalviSpeedDevice add_device(unsigned op_mask, const std::vector<uint8_t>& image)
    {
        TalviSpeedDevice d = add_talvi_speed(*cable, elements, chain, op_mask, image, folder.path(), M, D);
        sim::Tap& torvil = add_part("TORVIL240", 0);
        torvil.attach(std::make_shared<sim::TorvilDevice>(torvil.desc()));
        return d;
    }

    bool engage()
    {
        if (!shifter)
            connect();
        unsigned result = 0;
        return programmer.engage(PGM_MODE_JTAG, &chain, false, &result);
    }

    bool posted(const std::string& text) const
    {
        const auto texts = posted_texts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    bool debug_line(const std::string& text) const
    {
        const auto lines = texts_of(MSG_RECORD::DEBUG);
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }

    // The image with its two done words as the flash holds them once done.
    static std::vector<uint8_t> done_image(std::vector<uint8_t> image)
    {
        for (uint32_t w : {DONE_WORD, DONE_WORD + WIDTH / 8})
            for (unsigned k = 0; k < 4; ++k)
                image[w + k] = uint8_t(DONE_HELD >> (8 * k));
        return image;
    }
    static unsigned differences(const sim::TalviFlash& flash, const std::vector<uint8_t>& image, uint32_t first = 0,
                                uint32_t last = FLASH_BYTES)
    {
        unsigned wrong = 0;
        for (uint32_t a = first; a < last; ++a)
            wrong += flash.byte(a) != image[a];
        return wrong;
    }
    static void expect_clean(const sim::TalviFlash& flash)
    {
        EXPECT_EQ(flash.lost_words(), 0u);
        EXPECT_EQ(flash.refused_words(), 0u);
        EXPECT_EQ(flash.abandoned_erases(), 0u);
    }

    ImageFolder folder;
};

// Erase, program and verify through the core leave the flash holding the
// image in every slot with its ICB and done words; the device boots from
// it.
TEST_F(FarnowSpeed, WritesTheSameFlashAsThePagePath)
{
    const auto image = random_image(21);
    TalviSpeedDevice d = add_device(WORK, image);
    d.flash->set_word(0x900 / 4, 0);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(texts_of(MSG_RECORD::DEBUG));
    EXPECT_EQ(differences(*d.flash, done_image(image)), 0u);
    EXPECT_TRUE(d.flash->done());
    EXPECT_TRUE(d.flash->running());
    EXPECT_FALSE(d.flash->isp_mode());
    expect_clean(*d.flash);
    EXPECT_EQ(d.core->refusals(), 0u);
    EXPECT_GT(d.core->completed(), 0u);
    EXPECT_TRUE(debug_line("QX IP: Device 1: Memory Count 2, Memory Depth 32")) ;
    EXPECT_TRUE(internal_errors().empty()) << ::testing::PrintToString(internal_errors());
}

} // namespace
