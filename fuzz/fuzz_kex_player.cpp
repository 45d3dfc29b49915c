// libFuzzer target of the Kex player: an input is a Kex image, run on a
// simulated two-device chain once per action it names (version 2) and once
// for "PROGRAM", or once (version 1). Each run is stopped through the
// programmer's stop flag once its progress reaches 10 %, that is within
// about 10^3 instructions, so that looping programs end: in this build an
// instruction costs some 0.3 us and a captured scan some 15 us, so a loop
// run to 50 % (3 x 10^4 instructions) would cost 10 to 100 ms. Scans cost
// by their length (paddings reach 2^31 bits), so the cable also loses
// every host packet once a run has shifted SHIFT_BUDGET bits, which ends
// the run with a hardware failure.
#include "pgm_chain_element.h"
#include "pgm_device_index.h"
#include "pgme_bcx.h"
#include "pgme_engine.h"
#include "pgmio_bcx_jtag.h"
#include "sim_bench.h"
#include "sup_msg.h"
#include "tapx_client_sim.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr unsigned STOP_PERCENT = 10;
// Actions of one input that are run at most.
constexpr uint32_t MAX_ACTIONS = 16;
// Bits one run may shift, some 30 ms in this build.
constexpr uint64_t SHIFT_BUDGET = uint64_t(1) << 24;

class QuietSink : public MSG_SINK {
public:
    void take(const MSG_RECORD&) override {}
};

PGME_PROGRAMMER* g_programmer = nullptr;

void stop_when_half_done(unsigned percent)
{
    if (percent >= STOP_PERCENT && percent < 100 && g_programmer)
        g_programmer->set_user_stop(true);
}

struct KEX_FUZZ_BENCH {
    QuietSink sink;
    std::shared_ptr<sim::Bench> bench;
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> elements;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    PGME_PROGRAMMER programmer;
    std::unique_ptr<PGME_JTAG_CHAIN> shifter;
    std::unique_ptr<PGME_BCX_ALGORITHM> player;
    PGME_BCX driver{nullptr, nullptr, false};
    bool ready = false;

    KEX_FUZZ_BENCH()
    {
        msg_set_sink(&sink);
        bench = std::make_shared<sim::Bench>();
        sim::Cable& cable = bench->add_cable("Fuzz Cable [SIM-1]");
        cable.define_parameter("JtagClock", 24000000);
        cable.define_parameter("Set_TCK_Frequency_KHz", 0);
        cable.define_parameter("Set_TCK_Frequency_Control", 0);
        for (const char* part : {"vr1k05", "vr2k15"}) {
            cable.add_device(tapx_sim_part_desc(part));
            elements.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(PGM_DEVICE_INDEX::lookup_device(part, nullptr)));
            chain.push_back(elements.back().get());
        }
        tapx_sim_use_bench(bench);
        ready = programmer.set_hardware(cable.persistent_id());
        shifter = std::make_unique<PGME_JTAG_CHAIN>(chain);
        player = std::make_unique<PGME_BCX_ALGORITHM>(&programmer, shifter.get());
        driver = PGME_BCX{player.get(), &programmer, false};
        ready = ready && driver.init(programmer.get_chain_id());
        programmer.set_progress_func(stop_when_half_done);
        g_programmer = &programmer;
    }
};

// The action names of a version 2 image, as far as its table can be read.
std::vector<std::string> action_names(const uint8_t* data, size_t size)
{
    std::vector<std::string> names;
    if (size < 68 || std::memcmp(data, "KEX\x01", 4) != 0)
        return names;
    const uint64_t table = PGMIO_BCX_JTAG::bcx_get_dword(data + 4);
    const uint64_t strings = PGMIO_BCX_JTAG::bcx_get_dword(data + 12);
    const uint64_t count = PGMIO_BCX_JTAG::bcx_get_dword(data + 48);
    for (uint64_t i = 0; i < count && i < MAX_ACTIONS && table + (i + 1) * 12 <= size; ++i) {
        const uint64_t at = strings + PGMIO_BCX_JTAG::bcx_get_dword(data + table + i * 12);
        std::string name;
        for (uint64_t k = at; k < size && data[k] && name.size() < 64; ++k)
            name += char(data[k]);
        names.push_back(name);
    }
    return names;
}

void run(KEX_FUZZ_BENCH& fb, const uint8_t* data, size_t size, const char* action)
{
    static const char* const INIT_LIST[] = {"DO_PROGRAM=1", "DO_VERIFY=1", "DO_BLANKCHECK=1", "DO_ERASE=1", nullptr};
    previous_yield_count = 0;
    fb.programmer.set_user_stop(false);
    fb.programmer.set_percent_complete(0);
    sim::Cable& cable = fb.bench->cable(0);
    cable.lose_packets_after_bits(cable.stats().bits_shifted + SHIFT_BUDGET);
    long error_address = 0;
    int exit_code = 0;
    const char* list[sizeof INIT_LIST / sizeof INIT_LIST[0]];
    std::memcpy(list, INIT_LIST, sizeof list);
    fb.player->bcx_execute(reinterpret_cast<const char*>(data), long(size), nullptr, 0, action, list,
                           &error_address, &exit_code, fb.chain.front());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static KEX_FUZZ_BENCH fb;
    if (!fb.ready)
        return 0;
    // The player reads the image in place: a copy of exactly `size` bytes
    // lets the sanitizers see any read past it.
    std::vector<uint8_t> image(data, data + size);
    if (size >= 4 && std::memcmp(data, "KEX\x01", 4) == 0) {
        for (const std::string& name : action_names(image.data(), size))
            run(fb, image.data(), size, name.c_str());
        run(fb, image.data(), size, "PROGRAM");
    } else {
        run(fb, image.data(), size, nullptr);
    }
    return 0;
}
