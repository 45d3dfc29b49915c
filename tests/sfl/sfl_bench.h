// The serial-flash loader's test benches: an FPGA whose design holds a
// loader node on its debug hub, with serial flashes on the loader's chip
// selects, and its host element with an image for the flash.
#pragma once

#include "engine_bench.h"

#include "pgme_sfl_algorithm.h"
#include "sim_cable.h"
#include "sim_fpga.h"
#include "sim_hub.h"
#include "sim_sfl_node.h"
#include "sim_spi_flash.h"
#include "spi_parts.h"
#include "sup_ini.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace sfltest {

using enginetest::EngineBench;

constexpr unsigned ALL = 0xFFFFFFFF;
constexpr unsigned ID_SIID_ERROR = 209025;
constexpr unsigned ID_DISPLAY_SIID = 209018;
constexpr unsigned ID_SFL_NOT_FOUND = 209062;
constexpr unsigned ID_VERSION_INCONSISTENCE = 209072;
constexpr unsigned ID_GRANTED_FAILED = 209075;
constexpr unsigned ID_INCOMPATIBLE_SFL_IP = 209080;
constexpr unsigned ID_INCONSISTENT_MULTI = 16280;
constexpr unsigned ID_MISMATCH_SETUP = 16281;
constexpr unsigned ID_NO_MULTI_FLASH = 16284;

class SflBench : public EngineBench {
protected:
    // A vr1k05 whose hub holds a scratch node and then the loader, with one
    // flash per entry of `flashes` on consecutive chip selects; its host
    // element is a loader element for `image` (the part the file targets,
    // by default the first flash) with the operation mask `op`.
    std::shared_ptr<sim::SflLoaderNode> add_loader(unsigned version, std::vector<const char*> flashes,
                                                   const char* image = nullptr, unsigned op = 0x01)
    {
        std::vector<sim::SpiFlashPart> parts;
        for (const char* f : flashes)
            parts.push_back(spi_part(f));
        return add_loader_of(version, parts, image ? image : flashes.at(0), op);
    }
    // The same with flashes as given, and `scratch` scratch nodes on the hub
    // before the loader.
    std::shared_ptr<sim::SflLoaderNode> add_loader_of(unsigned version, const std::vector<sim::SpiFlashPart>& flashes,
                                                      const char* image, unsigned op = 0x01, unsigned scratch = 1)
    {
        auto node = std::make_shared<sim::SflLoaderNode>(version);
        for (const sim::SpiFlashPart& f : flashes)
            node->add_flash(std::make_shared<sim::SpiFlash>(f));
        auto hub = std::make_shared<sim::DebugHub>();
        for (unsigned i = 0; i < scratch; ++i)
            hub->add_node(std::make_shared<sim::ScratchNode>(sim::NodeInfo{110, 113, 1}, 6, 16));
        hub->add_node(node);
        add_part("vr1k05", 0).attach(hub);
        make_loader_element(*chain.back(), image, op);
        return node;
    }

    void make_loader_element(PGM_CHAIN_ELEMENT& e, const char* image, unsigned op)
    {
        const PGM_DEVICE* flash = PGM_DEVICE_INDEX::lookup_device(image, nullptr);
        ASSERT_NE(flash, nullptr) << image;
        e.set_sfl(true);
        e.add_sec_device(flash);
        e.add_child(8, "flash.jic", op);
        auto* bits = new PGMIO_BITFIELD("Programmer", 0);
        std::vector<unsigned char> data(flash->get_config_bits() / 8, 0xFF);
        bits->set_sec_data(0, data.data(), flash->get_config_bits());
        e.set_bitfield(bits);
    }

    // A device of the table without hub in BYPASS.
    void add_plain(const char* part) { add_part(part, 0); }

    void start()
    {
        connect();
        sfl = std::make_unique<PGME_SFL_ALGORITHM>(&programmer, &chain, programmer_chain(), cable->persistent_id());
    }

    TAPX_CHAIN* programmer_chain()
    {
        TAPX_HARDWARE hw{};
        EXPECT_EQ(tapx_find_hardware(cable->persistent_id(), &hw, 0), 0u);
        return hw.chain;
    }

    // A new empty bench and chain, for tests that run several benches.
    void fresh_bench()
    {
        sfl.reset();
        chain.clear();
        elements.clear();
        bench = std::make_shared<sim::Bench>();
        cable = &bench->add_cable("Engine Cable [SIM-1]");
    }

    // Runs what the algorithm queued: writes reach the flashes only then.
    void flush()
    {
        if (sfl && sfl->get_open_ids() && sfl->get_open_ids()[0])
            tapx_flush(sfl->get_open_ids()[0]);
    }

    std::unique_ptr<PGME_SFL_ALGORITHM> sfl;
};

// The flow benches' progress function: the last percentage and all of them.
inline unsigned g_last_percent = 0;
inline std::vector<unsigned> g_percents;
inline void on_progress(unsigned percent)
{
    g_last_percent = percent;
    g_percents.push_back(percent);
}

// A byte as the flash holds an image byte: bit order reversed.
inline unsigned char reversed(unsigned char b)
{
    unsigned char r = 0;
    for (unsigned i = 0; i < 8; ++i)
        if (b & (1u << i))
            r = (unsigned char)(r | (0x80u >> i));
    return r;
}

// The bench for erase, program, examine, blank check and verify: the
// element's image and engage as a host runs it.
class SflFlowBench : public SflBench {
protected:
    // The loader element's image: a pattern in the first `data` bytes, blank
    // after them.
    void set_image(PGM_CHAIN_ELEMENT& e, size_t data)
    {
        const unsigned bytes = e.get_bitfield()->get_sec_n_bytes(0);
        std::vector<unsigned char> image(bytes, 0xFF);
        const std::vector<uint8_t> pattern = sim::example_bitstream(data, 9);
        std::copy(pattern.begin(), pattern.end(), image.begin());
        e.get_bitfield()->set_sec_data(0, image.data(), bytes * 8);
        this->image = image;
    }

    bool engage()
    {
        connect();
        g_last_percent = 0;
        g_percents.clear();
        programmer.set_progress_func(on_progress);
        unsigned result = 0;
        return programmer.engage(PGM_MODE_JTAG, &chain, false, &result);
    }

    void examine_returns_the_flash(unsigned version)
    {
        auto node = add_loader(version, {"LORIXS4"}, nullptr, 0x08);
        std::vector<uint8_t>& flash = node->flash(0).memory();
        const std::vector<uint8_t> pattern = sim::example_bitstream(flash.size(), 4);
        for (size_t a = 0; a < flash.size(); ++a)
            flash[a] = reversed(pattern[a]);
        start();
        ASSERT_TRUE(sfl->init(ALL));
        EXPECT_EQ(sfl->exam(ALL), 1u);
        sfl->end();
        const PGMIO_BITFIELD* bits = chain.back()->get_bitfield();
        ASSERT_EQ(bits->get_sec_n_bytes(0), flash.size());
        EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), bits->get_sec_base_address(0)));
        EXPECT_EQ(node->protocol_errors(), 0u);
    }

    std::vector<unsigned char> image;
};

} // namespace sfltest
