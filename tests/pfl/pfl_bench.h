// A bench for the parallel flash loader: FPGAs of the device table whose
// running design holds a parallel flash loader as the only node of its
// debug hub, with CFI flash chips behind it, and the host's elements that
// name the flashes as the loader's children.
#pragma once

#include "engine_bench.h"

#include "hub_api.h"
#include "pgm_device_index.h"
#include "pgme_pfl_algorithm.h"
#include "sim_cfi_flash.h"
#include "sim_hub.h"
#include "sim_pfl_node.h"
#include "sup_gen.h"
#include "sup_ini.h"

#include <memory>
#include <string>
#include <vector>

namespace pfltest {

using sim::CfiFlash;
using sim::CfiParams;
using sim::PflLoaderNode;

// A 16-bit status-register flash of 64 Mbit the device table lists
// ("TVF64P30B": 64-byte buffer).
inline CfiParams tavio64()
{
    CfiParams p;
    p.organisation = CfiParams::X16;
    p.manufacturer = 0x89;
    p.device = 0x8817;
    p.command_set = 1;
    p.size_exponent = 23;
    p.interface_code = 1;
    p.buffer_exponent = 6;
    p.regions = {{64, 128 * 1024}};
    return p;
}

// An AMD-type flash with extended ids ("AMX128S" at 128 Mbit).
inline CfiParams amd(uint8_t size_exponent = 24, uint16_t ext1 = 0x2221, CfiParams::Organisation org = CfiParams::X16)
{
    CfiParams p;
    p.organisation = org;
    p.manufacturer = 0x01;
    p.device = 0x227E;
    p.command_set = 2;
    p.size_exponent = size_exponent;
    p.interface_code = 2;
    p.buffer_exponent = 6;
    p.regions = {{uint32_t(1u << (size_exponent - 17)), 128 * 1024}};
    p.extended_id1 = ext1;
    p.extended_id2 = 0x2201;
    p.version_major = '1';
    p.version_minor = '3';
    p.boot_byte = 2;
    return p;
}

// A 32-bit flash of the command set 3 of manufacturer 0x20 (64 Mbit), with
// the device id given.
inline CfiParams st32(uint16_t device)
{
    CfiParams p = tavio64();
    p.organisation = CfiParams::X32;
    p.manufacturer = 0x20;
    p.device = device;
    p.command_set = 3;
    p.interface_code = 3;
    return p;
}

class PflBench : public enginetest::EngineBench {
protected:
    void SetUp() override
    {
        EngineBench::SetUp();
        cable->set_parameter("JtagClock", 8000000);
        cfg_set_value("pgm_debug_level", "2");
        PGME_PFL_ALGORITHM::N_INFO_BITS = 23;
        PGME_PFL_ALGORITHM::PFL_IP_VERSION = 0;
    }

    // A device of the table at the end of the chain running a loader; its
    // element is a parallel-loader element with no flash yet.
    std::shared_ptr<PflLoaderNode> add_loader(uint8_t version, PflLoaderNode::Bus bus, unsigned address_width,
                                              const char* part = "vr1k05")
    {
        auto node = std::make_shared<PflLoaderNode>(version, bus, address_width);
        node->clock_us = [] { return gen_clock_now_us(); };
        hub = std::make_shared<sim::DebugHub>();
        hub->add_node(node);
        sim::Tap& tap = add_part(part, 0);
        tap.attach(hub);
        taps.push_back(&tap);
        chain.back()->set_pfl(true);
        return node;
    }

    // Flash `flash` of the last element: the generic record `record` and one
    // child for the whole flash with `mask`.
    void add_flash_child(unsigned flash, const char* record = "CFI_64Mb", unsigned mask = PGM_OP_SECURE)
    {
        PGM_CHAIN_ELEMENT& e = *chain.back();
        e.add_sec_device(PGM_DEVICE_INDEX::lookup_device(record, nullptr));
        const unsigned child = e.add_child(PGM_POF_BLOCK_PARTITION, "flash.pof", mask, 0, true);
        e.set_child_flash_index(child, flash);
    }

    // One chip (or pair) behind `node` and its host child.
    std::shared_ptr<CfiFlash> add_chip(PflLoaderNode& node, const CfiParams& params,
                                       std::shared_ptr<CfiFlash> high = nullptr, const char* record = "CFI_64Mb")
    {
        auto chip = std::make_shared<CfiFlash>(params);
        // The flash runs on the cable's time (TCK periods and waits), so a
        // paced stream within one batch of scans gives it time.
        sim::Tap* at = taps.back();
        chip->clock_us = [at] { return at->cable().now_us(); };
        if (high)
            high->clock_us = chip->clock_us;
        node.add_flash(chip, high);
        add_flash_child(node.flash_count() - 1, record);
        return chip;
    }

    // An empty bench again, for a test that walks several set-ups.
    void fresh_bench()
    {
        sink.clear();
        elements.clear();
        chain.clear();
        taps.clear();
        hub.reset();
        shifter.reset();
        bench = std::make_shared<sim::Bench>();
        cable = &bench->add_cable("Engine Cable [SIM-1]");
        cable->define_parameter("JtagClock", 8000000);
    }

    bool engage()
    {
        connect();
        unsigned result = 0;
        return programmer.engage(PGM_MODE_JTAG, &chain, false, &result);
    }

    bool posted(unsigned id) const
    {
        for (const MSG_RECORD& r : sink.records())
            if (r.id == id)
                return true;
        return false;
    }
    unsigned count_of(unsigned id) const
    {
        unsigned n = 0;
        for (const MSG_RECORD& r : sink.records())
            n += r.id == id;
        return n;
    }
    bool debug_has(const std::string& text) const
    {
        for (const std::string& t : texts_of(MSG_RECORD::DEBUG))
            if (t == text)
                return true;
        return false;
    }

    std::vector<sim::Tap*> taps;
    // The hub of the last loader added.
    std::shared_ptr<sim::DebugHub> hub;
};

} // namespace pfltest
