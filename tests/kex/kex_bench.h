// A bench for the Kex player's tests: the engine bench's cable and chain, a
// player and its driver on the cable's whole chain, and programs assembled
// from text.
#pragma once

#include "engine_bench.h"
#include "kex_asm.h"
#include "pgme_bcx.h"
#include "pgmio_bcx_jtag.h"

#include <memory>
#include <string>
#include <vector>

namespace kextest {

// The result of one run.
struct RUN_RESULT {
    int status = -1;
    int exit_code = -99;
    long error_address = -1;
};

class KexBench : public enginetest::EngineBench {
protected:
    void TearDown() override
    {
        close();
        EngineBench::TearDown();
    }

    // Installs the bench, opens the whole chain for a player and locks it.
    void open()
    {
        connect();
        player = std::make_unique<PGME_BCX_ALGORITHM>(&programmer, shifter.get());
        driver = PGME_BCX{player.get(), &programmer, false};
        ASSERT_TRUE(driver.tapx_init(programmer.get_chain_id()));
        ASSERT_TRUE(driver.operation_init());
    }

    void close()
    {
        if (player) {
            driver.end();
            player.reset();
        }
    }

    static std::vector<unsigned char> assemble(const std::string& text)
    {
        kexasm::RESULT r = kexasm::assemble(text);
        EXPECT_TRUE(r.ok) << r.error;
        return r.image;
    }

    RUN_RESULT run_image(const std::vector<unsigned char>& image, const char* action = nullptr,
                         const char** init_list = nullptr, PGM_CHAIN_ELEMENT* element = nullptr)
    {
        RUN_RESULT r;
        r.status = player->bcx_execute(reinterpret_cast<const char*>(image.data()), long(image.size()), nullptr, 0,
                                       action, init_list, &r.error_address, &r.exit_code, element);
        return r;
    }

    RUN_RESULT run_text(const std::string& text, const char* action = nullptr, const char** init_list = nullptr)
    {
        return run_image(assemble(text), action, init_list);
    }

    std::unique_ptr<PGME_BCX_ALGORITHM> player;
    PGME_BCX driver{nullptr, nullptr, false};
};

} // namespace kextest
