// The fixtures of the parallel-flash-loader tests, on the bench of
// pfl_bench.h: an algorithm over the bench as the engine builds it, and an
// element whose file has one partition of random data for the erase,
// program and verify steps.
#pragma once

#include "pfl_bench.h"

#include "pgmio_bitfield.h"
#include "sup_ini.h"
#include "tapx_client.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pfltest {

// Message ids the tests look for.
constexpr unsigned ID_CANT_RECOGNIZE = 18591;
constexpr unsigned ID_BCX_DUMMY = 209006;
constexpr unsigned ID_DISPLAY_SIID = 209018;
constexpr unsigned ID_DEVICE_SIID_ERROR = 209025;
constexpr unsigned ID_SFL_NOT_FOUND = 209062;
constexpr unsigned ID_FLASH_ACCESS_TIME_OUT = 209064;
constexpr unsigned ID_PROGRAM_FAILURE = 209048;
constexpr unsigned ID_OPERATION_SUCCEEDED = 209011;

// Loaders on the bench and an algorithm of the test's own over them.
class PflLoader : public PflBench {
protected:
    // The algorithm over the connected bench, as the engine builds it.
    std::unique_ptr<PGME_PFL_ALGORITHM> algorithm()
    {
        if (!shifter)
            connect();
        TAPX_HARDWARE hw;
        EXPECT_EQ(tapx_find_hardware(cable->persistent_id(), &hw, 0), 0u);
        return std::make_unique<PGME_PFL_ALGORITHM>(&programmer, shifter.get(), hw.chain, cable->persistent_id(),
                                                    false);
    }

    std::string cfi_name(unsigned index = 0)
    {
        if (!shifter)
            connect();
        return programmer.get_cfi_name(chain, index);
    }
};

// One loader with one flash whose element's file has one partition to
// erase, program or verify; the chip holds older data inside and outside.
class PflProgramming : public PflLoader {
protected:
    static constexpr uint64_t kPartStart = 0x21000;
    static constexpr uint64_t kPartBytes = 0x3000;

    // The element's file: random data in one partition of flash 0, 0xFF
    // elsewhere; the flash chip holds older data inside and outside it.
    void give_file(uint64_t flash_bytes, unsigned mask = PGM_OP_PROGRAM)
    {
        image.assign(flash_bytes, 0xFF);
        uint32_t x = 99;
        for (uint64_t a = kPartStart; a < kPartStart + kPartBytes; ++a) {
            x = x * 1103515245u + 12345u;
            image[a] = uint8_t(x >> 16);
        }
        PGM_CHAIN_ELEMENT& e = *chain.back();
        auto* bits = new PGMIO_BITFIELD("flash.pof", 0);
        bits->set_sec_data(0, image.data(), unsigned(flash_bytes * 8));
        e.set_bitfield(bits);
        e.set_child_operation_mask(0, 0);
        const unsigned child = e.add_child(PGM_POF_BLOCK_PARTITION, "flash.pof", mask, 0, true);
        e.set_child_range(child, kPartStart, kPartBytes);
    }

    void expect_image(const CfiFlash& chip)
    {
        for (uint64_t a = kPartStart; a < kPartStart + kPartBytes; ++a)
            ASSERT_EQ(chip.byte_at(a), image[a]) << std::hex << a;
        // The rest of the partition's erase block is erased, other blocks
        // keep their data.
        EXPECT_EQ(chip.byte_at(0x20000), 0xFF);
        EXPECT_EQ(chip.byte_at(0x3FFFF), 0xFF);
        EXPECT_EQ(chip.byte_at(0x50000), 0x12);
        EXPECT_EQ(chip.byte_at(0x1FFFF), 0x34);
    }

    std::shared_ptr<CfiFlash> bench_with(const CfiParams& p, const char* record, uint64_t bytes,
                                         unsigned mask = PGM_OP_PROGRAM, uint8_t version = 8)
    {
        cfg_set_value("PGM_PFL_DEFAULT_MODE", "on");
        auto node = add_loader(version, PflLoaderNode::BUS_16, 23);
        loader = node;
        auto chip = add_chip(*node, p, nullptr, record);
        chip->set_bytes(0x20000, std::vector<uint8_t>(0x20000, 0x00));
        chip->set_bytes(0x50000, {0x12});
        chip->set_bytes(0x1FFFF, {0x34});
        give_file(bytes, mask);
        return chip;
    }

    // The chip holds the file's bytes of the partition's 8-KB block but for
    // one bit at `address`.
    void load_with_one_wrong_bit(CfiFlash& chip, uint64_t address)
    {
        chip.set_bytes(0x20000, std::vector<uint8_t>(image.begin() + 0x20000, image.begin() + 0x22000));
        chip.set_bytes(address, {uint8_t(image[address] ^ 0x40)});
    }

    // A version-8 loader in default mode with a 64-Mbit status-register
    // flash (index 0) and a 128-Mbit AMD-type flash (index 1).
    void two_flash_loader(std::shared_ptr<CfiFlash>* first, std::shared_ptr<CfiFlash>* second)
    {
        cfg_set_value("PGM_PFL_DEFAULT_MODE", "on");
        loader = add_loader(8, PflLoaderNode::BUS_16, 23);
        *first = std::make_shared<CfiFlash>(tavio64());
        *second = std::make_shared<CfiFlash>(amd(24));
        loader->add_flash(*first);
        loader->add_flash(*second);
    }

    std::vector<uint8_t> image;
    std::shared_ptr<PflLoaderNode> loader;
};

} // namespace pfltest
