// A bench for the NAND flash loader: an FPGA of the device table whose running
// design holds a NAND loader as the only node of its debug hub, the NAND chip
// behind it, and the host's element with the NAND child and its partitions.
#pragma once

#include "engine_bench.h"

#include "hub_api.h"
#include "pgm_device_index.h"
#include "pgme_npfl_algorithm.h"
#include "sim_hub.h"
#include "sim_nand_flash.h"
#include "sim_npfl_node.h"
#include "sup_gen.h"
#include "sup_ini.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace npfltest {

using sim::NandFlash;
using sim::NandParams;
using sim::NpflLoaderNode;

// 1 Gbit, 2048 + 64 bytes per page, 64 pages per block, 1024 blocks; the
// RBA is the top 21 blocks (1003 to 1023).
inline NandParams large_1gb()
{
    return NandParams{};
}
constexpr unsigned LARGE_RBA_UNITS = 1003;

// 64 Mbit, 512 + 16 bytes per page, 32 pages per block, 512 blocks of
// 16 KB; the RBA is the top 16 blocks (496 to 511), the factory mark in
// spare byte 6.
inline NandParams small_64mb()
{
    NandParams p;
    p.manufacturer = 0xEC;
    p.device = 0xE6;
    p.small_page = true;
    p.blocks = 512;
    p.pages_per_block = 32;
    p.page_words = 512;
    p.spare_words = 16;
    p.marker_column = 6;
    p.t_read_us = 10;
    return p;
}
constexpr unsigned SMALL_RBA_UNITS = 62;

// The text of a verify or blank-check failure at `address`.
inline std::string fmtaddr(const char* what, uint64_t address)
{
    char text[64];
    std::snprintf(text, sizeof text, "%s (address 0x%08X)", what, unsigned(address));
    return text;
}

inline std::vector<uint8_t> pattern(size_t bytes, unsigned seed = 0)
{
    std::vector<uint8_t> v(bytes);
    for (size_t i = 0; i < bytes; ++i)
        v[i] = uint8_t((i * 7 + (i >> 9) + seed) ^ 0x5A);
    return v;
}

class NpflBench : public enginetest::EngineBench {
protected:
    void SetUp() override
    {
        EngineBench::SetUp();
        cable->set_parameter("JtagClock", 8000000);
        cfg_set_value("pgm_debug_level", "2");
    }

    std::shared_ptr<NpflLoaderNode> add_loader(const NandParams& params, unsigned rba_units, uint8_t node_id = 12)
    {
        nand = std::make_shared<NandFlash>(params);
        node = std::make_shared<NpflLoaderNode>(nand, node_id);
        node->clock_us = [] { return gen_clock_now_us(); };
        node->rba_units = rba_units;
        auto hub = std::make_shared<sim::DebugHub>();
        hub->add_node(node);
        sim::Tap& tap = add_part("vr1k05", 0);
        tap.attach(hub);
        // The NAND runs on the cable's time (TCK periods and waits).
        nand->clock_us = [at = &tap] { return at->cable().now_us(); };
        chain.back()->set_npfl_request_flag(true);
        return node;
    }

    // The element's NAND child (the whole flash, `image` from address 0)
    // with `mask`, and a partition child per entry of `parts` (start, size,
    // mask).
    struct PART {
        uint64_t start, size;
        unsigned mask;
    };
    void give_image(const std::vector<uint8_t>& image, unsigned mask, const std::vector<PART>& parts = {},
                    const char* record = "NAND_1Gb")
    {
        PGM_CHAIN_ELEMENT& e = *chain.back();
        e.add_sec_device(PGM_DEVICE_INDEX::lookup_device(record, nullptr));
        const unsigned child = e.add_child(PGM_POF_BLOCK_PARTITION, record, mask, 0, true);
        e.set_child_range(child, 0, image.size());
        for (const PART& p : parts) {
            const unsigned k = e.add_child(PGM_POF_BLOCK_PARTITION, "part", p.mask, 0, true);
            e.set_child_range(k, p.start, p.size);
        }
        e.init_sec_bitfield(image.data(), unsigned(image.size() * 8), 0);
    }
    void set_masks(unsigned nand_mask, unsigned part_mask = 0)
    {
        PGM_CHAIN_ELEMENT& e = *chain.back();
        for (unsigned k = 0; k < e.get_n_children(); ++k)
            e.set_child_operation_mask(k == 0 ? nand_mask : part_mask, k);
    }

    bool engage()
    {
        sink.clear();
        connect();
        unsigned result = 0;
        return programmer.engage(PGM_MODE_JTAG, &chain, false, &result);
    }

    // The bytes of `blocks` blocks of the NAND from `block` on (main areas).
    std::vector<uint8_t> block_bytes(unsigned block, unsigned blocks = 1) const
    {
        std::vector<uint8_t> out;
        for (unsigned b = block; b < block + blocks; ++b)
            for (unsigned p = 0; p < nand->params().pages_per_block; ++p) {
                const std::vector<uint8_t> page = nand->main_bytes(b, p);
                out.insert(out.end(), page.begin(), page.end());
            }
        return out;
    }
    size_t nand_block_bytes() const
    {
        return size_t(nand->params().pages_per_block) * nand->params().page_words * nand->params().bus_width / 8;
    }
    std::vector<uint8_t> image_block(const std::vector<uint8_t>& image, unsigned block) const
    {
        const size_t bb = nand_block_bytes();
        std::vector<uint8_t> out(bb, 0xFF);
        for (size_t i = 0; i < bb && block * bb + i < image.size(); ++i)
            out[i] = image[block * bb + i];
        return out;
    }

    bool status_has(const std::string& text) const
    {
        for (const std::string& t : posted_texts())
            if (t.find(text) != std::string::npos)
                return true;
        return false;
    }
    bool debug_has(const std::string& text) const
    {
        for (const std::string& t : texts_of(MSG_RECORD::DEBUG))
            if (t.find(text) != std::string::npos)
                return true;
        return false;
    }

    std::shared_ptr<NandFlash> nand;
    std::shared_ptr<NpflLoaderNode> node;
};

} // namespace npfltest
