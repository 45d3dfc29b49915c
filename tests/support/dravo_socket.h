// A DRAVO or SEVRIN part of the device table as the simulated socket holds
// it: the cells, channels and timing of sim::DravoPart from the part's table
// entries (devdb.h), with what the part's data sheet says of its MSR bytes.
#pragma once

#include "devdb.h"
#include "sim_dravo.h"

#include <algorithm>

namespace dravotest {

// Program pulses in 0.1 ms by MSR byte 8 bits 0-4; erase pulses in ms by
// bits 5-7; Vpp 11.25 V + 0.25 V per step of byte 9 bits 5-7.
constexpr unsigned PART_TPROGRAM_01MS[32] = {20,  40,  60,  80,  100, 120, 140, 160, 180,  200,  220,
                                             240, 260, 280, 300, 340, 360, 380, 400, 440,  480,  520,
                                             560, 600, 660, 720, 800, 900, 1000, 1300, 1600, 2000};
constexpr unsigned PART_TERASE_MS[8] = {10, 20, 30, 40, 60, 100, 200, 500};

// The adapter's output above 5 V sags by 1/50 of the excess on DAC 0.
inline uint32_t vpp_on_dac(uint32_t mv) { return mv > 5000 ? mv + (mv - 5000) / 50 : mv; }

// The part's timing and supply window from its MSR bytes: from its erase
// supply (at most 12.5 V) as set to its programming supply as the adapter's
// correction raises it, 30 mV either way.
inline void set_msr(sim::DravoConfig& c, uint8_t msr8, uint8_t msr9)
{
    c.msr8 = msr8;
    c.msr9 = msr9;
    c.tprogram_us = uint64_t(PART_TPROGRAM_01MS[msr8 & 31]) * 100;
    c.terase_us = uint64_t(PART_TERASE_MS[(msr8 >> 5) & 7]) * 1000;
    const uint32_t vpp = 11250 + 250 * ((msr9 >> 5) & 7u);
    c.vpp_min_mv = std::min<uint32_t>(vpp, 12500) - 30;
    c.vpp_max_mv = vpp_on_dac(vpp) + 30;
}

inline sim::DravoConfig dravo_config(unsigned device)
{
    const DEVDB_DRAVO* d = devdb_find_dravo(device);
    sim::DravoConfig c;
    if (!d)
        return c;
    c.device = d->device;
    c.columns = d->columns;
    c.siid_row = d->siid_row;
    c.spread = d->spread;
    c.siid_text = d->siid_text;
    c.word_bits = DEVDB_DRAVO_WORD_BITS;
    c.ntpw = DEVDB_DRAVO_NTPW;
    unsigned* controls[] = {&c.rck, &c.sck, &c.sk, &c.ss, &c.mt, &c.tm, &c.be, &c.bem, &c.lpt1, &c.lpt2, &c.edt, &c.mtin};
    for (unsigned k = 0; k < sizeof(controls) / sizeof(controls[0]); ++k)
        *controls[k] = DEVDB_DRAVO_FIRST_CHANNEL + k;
    for (unsigned i = 0; i < DEVDB_DRAVO_WORD_BITS; ++i) {
        c.sdin.push_back(DEVDB_DRAVO_SDIN_FIRST + i);
        c.sco.push_back(DEVDB_DRAVO_SCO_FIRST + i);
    }
    c.rdin.assign(std::begin(DEVDB_DRAVO_RDIN), std::end(DEVDB_DRAVO_RDIN));
    c.sdo = DEVDB_DRAVO_SDO;
    set_msr(c, uint8_t(d->msr8), uint8_t(d->msr9));
    return c;
}

} // namespace dravotest
