// A bench for the secure-device-manager tests: the engine bench's cable and
// host chain, with a simulated device manager behind every SDM part, the
// configuration files the elements name, and what a host sees of a run
// (progress, removed elements, the chain of the done callback).
#pragma once

#include "engine_bench.h"

#include "pgme_msgs.h"
#include "sim_fpga.h"
#include "sim_sdm.h"
#include "test_files.h"
#include "sup_gen.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace sdmtest {

constexpr unsigned ID_OPERATION_SUCCEEDED = 209011;
constexpr unsigned ID_OPERATION_FAILED = 209012;
constexpr unsigned ID_OPERATION_CANCELLED = 209028;
constexpr unsigned ID_REMOVED = 20103;
constexpr unsigned ID_ADDED = 20104;

// What a host's callbacks saw; plain functions reach it through here.
struct HOST_VIEW {
    std::vector<unsigned> progress;
    std::function<void(unsigned)> on_progress;
    std::vector<PGM_CHAIN_ELEMENT*> removed;
    // The host's chain, from which its remove callback drops an element.
    std::vector<PGM_CHAIN_ELEMENT*>* host_chain = nullptr;
    // The done callback's chain: device name and tap position per element.
    std::vector<std::pair<std::string, unsigned>> done_chain;
};
inline HOST_VIEW g_host;

inline void record_progress(unsigned percent)
{
    g_host.progress.push_back(percent);
    if (g_host.on_progress)
        g_host.on_progress(percent);
}

inline void host_removes(PGM_CHAIN_ELEMENT* element)
{
    g_host.removed.push_back(element);
    if (g_host.host_chain) {
        auto& c = *g_host.host_chain;
        c.erase(std::remove(c.begin(), c.end(), element), c.end());
    }
}

inline void host_sees_done(std::vector<PGM_CHAIN_ELEMENT*> chain)
{
    g_host.done_chain.clear();
    for (PGM_CHAIN_ELEMENT* e : chain)
        g_host.done_chain.emplace_back(e->get_device() ? e->get_device()->get_name() : "", e->get_tap_position());
}

class SdmBench : public enginetest::EngineBench {
protected:
    void SetUp() override
    {
        EngineBench::SetUp();
        g_host = HOST_VIEW();
        programmer.set_progress_func(record_progress);
        programmer.set_programming_done_device_chain_callback(host_sees_done);
    }

    void TearDown() override
    {
        // Elements the engine took out of the chain are the engine's to free.
        for (auto& e : elements)
            if (std::find(chain.begin(), chain.end(), e.get()) == chain.end())
                e.release();
        for (const std::string& path : files)
            std::remove(path.c_str());
        g_host = HOST_VIEW();
        EngineBench::TearDown();
    }

    // A file of `bytes` bytes of a counting pattern with that extension.
    std::string make_file(size_t bytes, const std::string& extension)
    {
        std::string path = gen_get_temp_path() + "/sdm_test_" + std::to_string(getpid()) + "_" +
                           std::to_string(files.size()) + extension;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        for (size_t i = 0; f && i < bytes; ++i)
            std::fputc(int((i * 7 + 3) & 0xFF), f);
        if (f)
            std::fclose(f);
        files.push_back(path);
        return path;
    }

    static std::vector<uint8_t> file_bytes(const std::string& path)
    {
        return test_read_file(path);
    }

    // A device-manager FPGA of the table with its simulated manager; its
    // element asks for `mask` with a configuration file of `bytes` bytes.
    std::shared_ptr<sim::SdmDevice> add_sdm(const char* part, unsigned mask, size_t bytes = 6000,
                                            const char* extension = ".rbf")
    {
        sim::Tap& tap = add_part(part, mask);
        auto sdm = std::make_shared<sim::SdmDevice>(sim::SdmDevice::config_of(tap.desc()));
        tap.attach(sdm);
        if (bytes) {
            // The device takes images of the file's size, not of the part's.
            sdm->set_config_bytes(bytes);
            chain.back()->set_file_path(FIO_PATH(make_file(bytes, extension)));
        }
        return sdm;
    }

    // An SRAM FPGA that takes exactly its element's bitstream.
    std::shared_ptr<sim::SramFpga> add_sram_fpga(const char* part)
    {
        sim::Tap& tap = add_part(part, PGM_OP_PROGRAM);
        auto fpga = std::make_shared<sim::SramFpga>(tap.desc());
        const std::vector<uint8_t> stream = sim::example_bitstream(size_t(tap.desc().fact("config_bits") / 8), 2);
        fpga->expect(stream);
        tap.attach(fpga);
        auto* data = new PGMIO_BITFIELD("design", 0);
        data->set_data(stream.data(), unsigned(stream.size() * 8));
        chain.back()->set_bitfield(data);
        chain.back()->set_file_path(FIO_PATH("design.rbf"));
        return fpga;
    }

    // Whether another application can take the device at `tap` with the
    // mailbox command instruction now: the run left nothing open or locked.
    bool free_for_others(unsigned tap)
    {
        TAPX_SIM_CLIENT_SCOPE other(tapx_sim_new_client("Signal Probe"));
        TAPX_HARDWARE hw;
        if (tapx_find_hardware(cable->persistent_id(), &hw, 0) != 0)
            return false;
        TAPX_OPEN* open = nullptr;
        const TAPX_CLAIM claim{TAPX_CLAIM_EXCLUSIVE, 0x010};
        bool ok = tapx_lock_chain(hw.chain, 0) == 0;
        ok = ok && tapx_open_device(hw.chain, tap, &open, &claim, 1, "Signal Probe") == 0;
        tapx_unlock_chain(hw.chain);
        ok = ok && tapx_lock(open, 0, TAPX_PACK_QUEUE) == 0;
        if (open)
            tapx_close_device(open);
        return ok;
    }

    bool engage()
    {
        connect();
        return programmer.engage(PGM_MODE_JTAG, &chain, false, &result);
    }

    bool posted(unsigned id) const
    {
        return std::any_of(sink.records().begin(), sink.records().end(),
                           [id](const MSG_RECORD& r) { return r.id == id; });
    }
    // The debug lines that name a key being run.
    std::vector<std::string> key_runs() const
    {
        std::vector<std::string> runs;
        for (const std::string& text : texts_of(MSG_RECORD::DEBUG))
            if (text.find("found unified algo") != std::string::npos)
                runs.push_back(text.substr(text.find("... ") + 4));
        return runs;
    }

    std::vector<std::string> files;
    unsigned result = 0;
};

} // namespace sdmtest
