// The fixed sequence of algorithm passes that engage runs in the in-socket and
// JTAG modes when no element carries a Kex file. Each pass belongs to one
// device family or medium; it runs only while every earlier pass succeeded
// and only when its algorithm finds elements to work on. Later objects are
// still built and asked for their counts after a failure, so that every
// device with work marks the run as one that processed a device. The order
// is one table, PASS_ROWS, walked by run_pass_sequence: a family's passes
// are rows there.
#include "pgme_engine.h"

#include "pgm_debug.h"
#include "pgme_asc_algorithm.h"
#include "pgme_brell_kedra_algorithm.h"
#include "pgme_brellan_algorithm.h"
#include "pgme_cpld_algorithm.h"
#include "pgme_cpld_hw_algorithm.h"
#include "pgme_dravo_algorithm.h"
#include "pgme_ekp_algorithm.h"
#include "pgme_farnow_algorithm.h"
#include "pgme_jtag.h"
#include "pgme_kedra_algorithm.h"
#include "pgme_msgs.h"
#include "pgme_npfl_algorithm.h"
#include "pgme_pfl_algorithm.h"
#include "pgme_pr_algorithm.h"
#include "pgme_qpfl_algorithm.h"
#include "pgme_sfl_algorithm.h"
#include "pgme_sram_algorithm.h"
#include "pgme_unified_algorithm.h"
#include "pgme_zenti_algorithm.h"
#include "sup_gen.h"
#include "sup_ini.h"
#include "vordan_fmt.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr unsigned ALL = DEFAULT_STATE;
constexpr unsigned ERASE_OR_PROGRAM = PGM_OP_ERASE | PGM_OP_PROGRAM;
constexpr unsigned PROGRAM_OR_VERIFY = PGM_OP_PROGRAM | PGM_OP_VERIFY;
constexpr unsigned EVERY_STEP = PGM_OP_ERASE | PGM_OP_EXAMINE | PGM_OP_BLANK_CHECK | PGM_OP_VERIFY | PGM_OP_PROGRAM;

// Engine types of the unified algorithm, in the order of the sequence.
constexpr PGMALGO_ENGINE_TYPE UNIFIED_CONFIGURE = PGMALGO_CONFIGURATION;
constexpr PGMALGO_ENGINE_TYPE UNIFIED_CONFIGURE_PCF = PGMALGO_PCF_CONFIGURATION;
constexpr PGMALGO_ENGINE_TYPE UNIFIED_QSPI_FLASH = PGMALGO_QSPI_FLASH;
constexpr PGMALGO_ENGINE_TYPE UNIFIED_SDMMC_FLASH = PGMALGO_SDMMC_FLASH;
constexpr PGMALGO_ENGINE_TYPE UNIFIED_SERIAL_FLASH = PGMALGO_SERIAL_FLASH;
constexpr PGMALGO_ENGINE_TYPE UNIFIED_PARTIAL_RECONFIG = PGMALGO_PARTIAL_RECONFIGURATION;
// The late group, run in this order until one fails; the type-17 requests
// come last.
constexpr PGMALGO_ENGINE_TYPE UNIFIED_LATE_TYPES[] = {
    PGMALGO_INTERNAL_FLASH,      PGMALGO_VOLATILE_FUSE, PGMALGO_VOLATILE_KEY, PGMALGO_FUSE,
    PGMALGO_KEY,                 PGMALGO_CERTIFICATE,   PGMALGO_COMPACT_CERTIFICATE, PGMALGO_DECOMMISSION,
    PGMALGO_PUF,                 PGMALGO_WRAPPED_KEY,   PGMALGO_DEVICE_INFORMATION,  PGMALGO_DEVICE_STATUS,
    PGMALGO_TRACE_LOG,           PGMALGO_ATTESTATION};
constexpr PGMALGO_ENGINE_TYPE UNIFIED_LAST_TYPE = PGMALGO_USER_REQUEST;

// ZENTI devices are found by their family code (not the user family code).
constexpr unsigned ZENTI_FAMILIES[] = {DEV_FAMILY_ZENTI_48, DEV_FAMILY_ZENTI_45, DEV_FAMILY_ZENTI};
// A cable that keeps device locks across operations.
constexpr unsigned FEATURE_KEEP_DEVICE_LOCK = 0x400;

// Instructions of the TORVIL read-backs.
constexpr PGM_INSTR_NAME READ_NORMAL = 15;
constexpr PGM_INSTR_NAME READ_HIGH_MARGIN = 14;
constexpr PGM_INSTR_NAME READ_LOW_MARGIN = 13;

// User-INI value 97: bit 0x400 asks for the serial-flash detection, and bits
// 11 to 13 receive the detected flash.
constexpr unsigned USER_INI_FLASH_DETECT = 97;
constexpr unsigned FLASH_DETECT_MODE = 0x400;
constexpr unsigned FLASH_DETECT_SHIFT = 11;
constexpr unsigned FLASH_DETECT_FIELD = 0x7u << FLASH_DETECT_SHIFT;

// FLASH_DETECT_INDEX of the flashes the detection knows.
struct FLASH_DETECT_ENTRY {
    const char* name;
    unsigned index;
};
constexpr FLASH_DETECT_ENTRY FLASH_DETECT_TABLE[] = {
    {"LORIXS128", 1}, {"LORIXQ128", 2}, {"LORIXQ256", 3}, {"LORIXQ512", 4}, {"N25Q512", 4}, {"LORIXQ1024", 5},
};

void debug_line(const std::string& text)
{
    msg_vdebug_impl(MSG_D_LEVEL_2, "%s", text.c_str());
}

void debug_seconds(const char* format, double seconds)
{
    debug_line(VORDAN::fmt_sprintf(format, seconds));
}

template <class ALG>
unsigned n_of(ALG& algorithm, unsigned op = ALL)
{
    return algorithm.n_active(op, false, false, ALL);
}

// One step of a pass: it runs when the algorithm has work for its operation
// bits and every step so far succeeded. A counting step passes when it
// processed as many devices as the algorithm counts for its bits.
enum STEP_CHECK { STEP_SUCCEEDS, STEP_COUNTS_ALL };

template <class ALG>
struct PASS_STEP {
    unsigned op;
    STEP_CHECK check;
    unsigned (*run)(ALG&);
};

// `count` gives the algorithm's count for a step's bits (0: nothing to do);
// by default its activity count over every device.
template <class ALG, size_t N, class COUNT>
void run_steps(bool& ok, ALG& algorithm, const PASS_STEP<ALG> (&steps)[N], COUNT count)
{
    for (const PASS_STEP<ALG>& step : steps) {
        const unsigned n = count(step.op);
        if (n == 0 || !ok)
            continue;
        const unsigned result = step.run(algorithm);
        ok = step.check == STEP_SUCCEEDS ? result != 0 : result == n;
    }
}

template <class ALG, size_t N>
void run_steps(bool& ok, ALG& algorithm, const PASS_STEP<ALG> (&steps)[N])
{
    run_steps(ok, algorithm, steps, [&](unsigned op) { return n_of(algorithm, op); });
}

// The usual steps of a device pass after init, on every device.
template <class ALG>
struct DEVICE_STEPS {
    static constexpr PASS_STEP<ALG> ERASE = {ERASE_OR_PROGRAM, STEP_SUCCEEDS,
                                             [](ALG& a) -> unsigned { return a.erase(ALL); }};
    static constexpr PASS_STEP<ALG> EXAMINE = {PGM_OP_EXAMINE, STEP_COUNTS_ALL,
                                               [](ALG& a) -> unsigned { return a.exam(ALL); }};
    static constexpr PASS_STEP<ALG> BLANK_CHECK = {PGM_OP_BLANK_CHECK, STEP_COUNTS_ALL,
                                                   [](ALG& a) -> unsigned { return a.blank_check(ALL); }};
    static constexpr PASS_STEP<ALG> PROGRAM = {PGM_OP_PROGRAM, STEP_COUNTS_ALL,
                                               [](ALG& a) -> unsigned { return a.program(ALL); }};
    static constexpr PASS_STEP<ALG> VERIFY = {PGM_OP_VERIFY, STEP_COUNTS_ALL,
                                              [](ALG& a) -> unsigned { return a.verify(ALL); }};
};

bool is_zenti(const PGM_CHAIN_ELEMENT* element)
{
    const PGM_DEVICE* device = element->get_device();
    if (!device)
        return false;
    for (unsigned family : ZENTI_FAMILIES)
        if (device->get_family_type() == family)
            return true;
    return false;
}

// ZENTI devices one at a time, by tap position. A lone secure request on an
// element with a file becomes verify and secure, on every element: the later
// passes see the widened mask, and so does the host.
bool run_zenti_pass(PGME_ZENTI_ALGORITHM& zenti, std::vector<PGM_CHAIN_ELEMENT*>& chain, unsigned features)
{
    auto passed = [](unsigned count) { return count == 1; };
    for (PGM_CHAIN_ELEMENT* element : chain) {
        if (!element->get_file_path().fullpath().empty() && element->get_operation_mask() == PGM_OP_SECURE)
            element->set_operation_mask(PGM_OP_VERIFY | PGM_OP_SECURE);
        const unsigned mask = element->get_operation_mask();
        if (!is_zenti(element) || mask == 0)
            continue;
        const unsigned tap = element->get_tap_position();
        if (!zenti.init(tap) || !passed(zenti.read_silicon_id(tap)))
            return false;
        if ((mask & ERASE_OR_PROGRAM) && !zenti.erase(tap))
            return false;
        if ((mask & PGM_OP_BLANK_CHECK) && !passed(zenti.blank_check(tap)))
            return false;
        if ((mask & PGM_OP_PROGRAM) && !passed(zenti.program(tap)))
            return false;
        if ((mask & PGM_OP_EXAMINE) && !passed(zenti.exam(tap)))
            return false;
        if (mask & PGM_OP_VERIFY) {
            // Verify alone reads back normally; together with another step
            // it is the margin read-back after programming.
            const bool verified = (mask & ~PGM_OP_SECURE) == PGM_OP_VERIFY ? passed(zenti.verify(tap))
                                                                           : zenti.program_verify(tap);
            if (!verified)
                return false;
        }
        if ((mask & PGM_OP_SECURE) && !passed(zenti.secure(tap)))
            return false;
        if (!(features & FEATURE_KEEP_DEVICE_LOCK))
            zenti.release_device_lock(tap);
    }
    return true;
}

// The stringent setting verifies only the automotive-grade devices, each with
// both margin reads; an element that only verifies its one verify-only
// partition is left out.
bool run_torvil_verify(PGME_TORVIL_ALGORITHM& torvil, const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    if (!cfg_is_on("pgme_torvil_es_stringent_verify", false))
        return torvil.verify(ALL, READ_NORMAL) == n_of(torvil, PROGRAM_OR_VERIFY);
    for (const PGM_CHAIN_ELEMENT* element : chain) {
        const PGMIO_BITFIELD* data = element->get_bitfield();
        if (!data || !data->is_automotive_grade())
            continue;
        if (element->get_operation_mask() == PGM_OP_VERIFY && element->get_child_operation_mask(0) == PGM_OP_VERIFY)
            continue;
        debug_line("Performing stringent margin verify on TORVIL automotive grade device");
        const unsigned tap = element->get_tap_position();
        if (torvil.verify(tap, READ_HIGH_MARGIN) != 1 || torvil.verify(tap, READ_LOW_MARGIN) != 1)
            return false;
    }
    return true;
}

// Before the LORIX1 steps, a LORIX2 probe on a one-element chain: a device
// that answers as a LORIX2 cannot take a LORIX1 file. True when the LORIX1
// steps may run; false when the device answered (with its message) or no
// probe could be made.
bool lorix1_may_run(PGME_PROGRAMMER* programmer, PGME_LORIX1_ALGORITHM& lorix1, TAPX_CHAIN* tapx_chain)
{
    std::unique_ptr<std::vector<PGM_CHAIN_ELEMENT*>> probe_chain(lorix1.create_cpld_device_chain());
    if (!probe_chain)
        return false;
    bool answered;
    bool said;
    {
        PGME_JTAG_CHAIN probe_shifter(*probe_chain);
        PGME_CPLD_ALGORITHM probe(programmer, &probe_shifter, tapx_chain, true);
        answered = probe.init(ALL);
        probe.unlock(true);
        said = probe.error_said_in_pass();
    }
    for (PGM_CHAIN_ELEMENT* element : *probe_chain)
        delete element;
    // A quiet probe posts only what kept it from asking at all (a chain
    // claim or release refused): the device is then unknown, and a LORIX1
    // file must not go into it.
    if (said)
        return false;
    if (answered)
        pgme_post_msg(MSG_PGME::E::UNSUPPORTED_COMPATIBILTY_MODE("LORIX1", "LORIX2"));
    return !answered;
}

// TALVI flash: init, then either speed mode (which does it all) or the block
// steps; the done bits are programmed only when no examine was asked for.
bool run_farnow_pass(PGME_FARNOW_ALGORITHM& farnow)
{
    if (!farnow.init(ALL)) {
        farnow.special_end(false, ALL);
        farnow.end(ALL);
        return false;
    }
    // The ends report a device left in ISP mode or a close that failed
    // (both posted): the pass fails with them.
    farnow.check_icb_bits();
    if (farnow.check_speedmode())
        return farnow.speedmode(ALL);

    using F = PGME_FARNOW_ALGORITHM;
    const unsigned first = F::FIRST_FLASH_BLOCK;
    const unsigned last = F::LAST_FLASH_BLOCK;
    bool ok = true;
    if (ok && farnow.check_active(ERASE_OR_PROGRAM, ALL, F::ICB_BLOCK, last))
        ok = farnow.erase(ALL);
    if (ok && farnow.check_active(PGM_OP_BLANK_CHECK, ALL, F::ICB_BLOCK, last))
        ok = farnow.blank_check(ALL) != 0;
    if (ok && farnow.check_active(PGM_OP_PROGRAM, ALL, first, last))
        ok = farnow.program(ALL, first, last) != 0;
    if (ok && farnow.check_active(PROGRAM_OR_VERIFY, ALL, F::ICB_BLOCK, last))
        ok = farnow.verify(ALL, READ_NORMAL) != 0;
    if (ok && farnow.check_active(PGM_OP_PROGRAM, ALL, F::ICB_BLOCK, F::ICB_BLOCK))
        ok = farnow.program(ALL, F::ICB_BLOCK, F::ICB_BLOCK) != 0;
    if (ok && farnow.check_active(PGM_OP_EXAMINE, ALL, F::ICB_BLOCK, last)) {
        const unsigned device = farnow.exam(ALL);
        ok = device != DEFAULT_STATE;
        if (ok) {
            ok = farnow.exam_end(device);
            return farnow.end(ALL) && ok;
        }
    }
    ok = farnow.special_end(ok, ALL);
    return farnow.end(ALL) && ok;
}

// The plain KEDRA devices in the first sweep, the devices behind the BRELL
// controller in the second (only after the first succeeded).
bool run_brell_kedra_pass(PGME_BRELL_KEDRA_ALGORITHM& brell)
{
    using B = PGME_BRELL_KEDRA_ALGORITHM;
    static const PASS_STEP<B> SWEEP[] = {
        DEVICE_STEPS<B>::ERASE,   DEVICE_STEPS<B>::BLANK_CHECK, DEVICE_STEPS<B>::PROGRAM,
        DEVICE_STEPS<B>::EXAMINE, DEVICE_STEPS<B>::VERIFY,
    };
    bool ok = brell.init(ALL);
    for (bool second_sweep : {false, true}) {
        if (!ok)
            break;
        brell.m_brell_pass = second_sweep;
        // The sweep's devices for the bits, as the selection leaves them.
        run_steps(ok, brell, SWEEP, [&](unsigned op) {
            return ok && brell.set_active_device(ALL, op, false) ? brell.get_n_active() : 0;
        });
        if (ok)
            ok = brell.end(ALL);
    }
    // A release that failed fails the pass.
    const bool released = brell.unlock_chain();
    return ok && released;
}

// The detect mode of the serial-flash pass: no flash operation; the flash of
// device 0 goes into bits 11 to 13 of user-INI value 97, and the file is
// written.
bool detect_serial_flash(PGME_SFL_ALGORITHM& sfl, unsigned user_value)
{
    unsigned silicon_id = 0;
    unsigned jedec_id = 0;
    const std::string name = sfl.read_jic_silicon_id(0, silicon_id, jedec_id);
    // No flash read is no detection: the stored index stays as it was.
    if (name.empty()) {
        pgme_post_msg(MSG_PGME::E::CANT_RECOGNIZE_FLASH_DEVICE(1));
        return false;
    }
    const FLASH_DETECT_ENTRY* found = nullptr;
    for (const FLASH_DETECT_ENTRY& entry : FLASH_DETECT_TABLE)
        if (name == entry.name)
            found = &entry;
    if (!found) {
        MSG_INTERNAL_ERROR::report("Unsupported LORIXS/LORIXQ device for Glimmerbug", "PGME", __FILE__, __LINE__);
        return false;
    }
    const unsigned value = (user_value & ~FLASH_DETECT_FIELD) | (found->index << FLASH_DETECT_SHIFT);
    cfg_set_user_ini_int_value(USER_INI_FLASH_DETECT, int(value), true);
    cfg_write_user_ini_file();
    return true;
}

bool run_serial_flash_steps(PGME_SFL_ALGORITHM& sfl)
{
    using S = PGME_SFL_ALGORITHM;
    static const PASS_STEP<S> STEPS[] = {
        DEVICE_STEPS<S>::ERASE,   DEVICE_STEPS<S>::EXAMINE, DEVICE_STEPS<S>::BLANK_CHECK,
        DEVICE_STEPS<S>::PROGRAM, DEVICE_STEPS<S>::VERIFY,
    };
    pgme_post_msg(MSG_PGME::I::ENGINE_INFO("Start Serial Flash Loader programming"));
    bool ok = sfl.init(ALL);
    run_steps(ok, sfl, STEPS);
    // An end whose last instruction or release failed fails the pass.
    ok = sfl.end() && ok;
    pgme_post_msg(MSG_PGME::I::ENGINE_INFO("End Serial Flash Loader programming"));
    return ok;
}

// Quad-SPI flash, one loader device at a time; each step runs only when the
// device still has work for it.
bool run_qpfl_pass(PGME_QPFL_ALGORITHM& qpfl, size_t chain_size)
{
    using Q = PGME_QPFL_ALGORITHM;
    struct QPFL_STEP {
        unsigned op;
        bool (*run)(Q&, unsigned);
    };
    static const QPFL_STEP STEPS[] = {
        {ERASE_OR_PROGRAM, [](Q& q, unsigned i) { return bool(q.erase(i)); }},
        {PGM_OP_EXAMINE, [](Q& q, unsigned i) { return q.exam(i) != 0; }},
        {PGM_OP_BLANK_CHECK, [](Q& q, unsigned i) { return q.blank_check(i) != 0; }},
        {PGM_OP_PROGRAM, [](Q& q, unsigned i) { return q.program(i) != 0; }},
        {PGM_OP_VERIFY, [](Q& q, unsigned i) { return q.verify(i) != 0; }},
    };
    bool ok = true;
    for (unsigned i = 0; i < chain_size && ok; ++i) {
        if (qpfl.n_active(ALL, true, false, i) == 0 || !qpfl.set_active_device(ALL, i, EVERY_STEP, 0))
            continue;
        ok = qpfl.init(i);
        for (const QPFL_STEP& step : STEPS)
            if (ok && qpfl.set_active_device(ALL, i, step.op, 0))
                ok = step.run(qpfl, i);
        if (qpfl.set_active_device(ALL, i, EVERY_STEP, 0)) {
            // A refused release of the loader's node fails the pass.
            ok = qpfl.end(i) && ok;
        } else {
            MSG_INTERNAL_ERROR::report("Failed to set active device", "PGME", __FILE__, __LINE__);
            ok = false;
        }
    }
    return ok;
}

// One run of a flash loader (NAND or parallel) on index x, timed: init, the
// requested steps, end; then the timing lines.
template <class ALG>
struct LOADER_STEP {
    unsigned op;
    const char* line;
    // Whether the step passed; `count` is the loader's count for its bits.
    bool (*run)(ALG&, unsigned x, unsigned count);
};

template <class ALG>
struct LOADER_RUN {
    bool npfl_pass;
    // Step lines follow the count of the run's index (NAND) or of every
    // element (parallel flash).
    bool lines_for_all;
    const char* init_line;
    LOADER_STEP<ALG> steps[5];
    const char* release_line;
    const char* overall_line;
};

template <class ALG>
bool run_loader(ALG& loader, unsigned x, const LOADER_RUN<ALG>& run)
{
    GEN_STOPWATCH overall(false, 7);
    GEN_STOPWATCH init(false, 7);
    GEN_STOPWATCH release(false, 7);
    GEN_STOPWATCH step_time[5] = {{false, 7}, {false, 7}, {false, 7}, {false, 7}, {false, 7}};
    auto count = [&](unsigned op, unsigned index) { return loader.n_active(op, false, run.npfl_pass, index); };

    overall.start();
    init.start();
    bool r = loader.init(x);
    init.stop();
    for (size_t s = 0; s < 5; ++s) {
        const unsigned n = count(run.steps[s].op, x);
        if (n == 0 || !r)
            continue;
        step_time[s].start();
        r = run.steps[s].run(loader, x, n);
        step_time[s].stop();
    }
    release.start();
    const bool e = loader.end(x);
    release.stop();
    overall.stop();

    debug_seconds(run.init_line, init.lap_sec(1));
    for (size_t s = 0; s < 5; ++s)
        if (count(run.steps[s].op, run.lines_for_all ? ALL : x) != 0)
            debug_seconds(run.steps[s].line, step_time[s].lap_sec(1));
    debug_seconds(run.release_line, release.lap_sec(6));
    debug_seconds(run.overall_line, overall.lap_sec(1));
    return r && e;
}

using NPFL = PGME_NPFL_ALGORITHM;
const LOADER_RUN<NPFL> NAND_RUN = {
    true,
    false,
    "NPFL initialization time    : %.3f sec",
    {
        {ERASE_OR_PROGRAM, "NPFL flash erasure time     : %.3f sec",
         [](NPFL& a, unsigned x, unsigned) {
             return a.erase(x, a.n_active(PGM_OP_PROGRAM, false, true, x) != 0);
         }},
        {PGM_OP_EXAMINE, "NPFL flash examination time : %.3f sec",
         [](NPFL& a, unsigned x, unsigned) { return a.exam(x) != 0; }},
        {PGM_OP_BLANK_CHECK, "NPFL flash blank check time : %.3f sec",
         [](NPFL& a, unsigned x, unsigned) { return a.blank_check(x) != 0; }},
        {PGM_OP_PROGRAM, "NPFL flash programming time : %.3f sec",
         [](NPFL& a, unsigned x, unsigned) { return a.program(x) != 0; }},
        {PGM_OP_VERIFY, "NPFL flash verification time: %.3f sec",
         [](NPFL& a, unsigned x, unsigned) { return a.verify(x) != 0; }},
    },
    "NPFL release time           : %.3f sec",
    "NPFL overall operation time : %.3f sec",
};

using PFL = PGME_PFL_ALGORITHM;
const LOADER_RUN<PFL> PARALLEL_RUN = {
    false,
    true,
    "PFL initialization time    : %.3f",
    {
        {ERASE_OR_PROGRAM, "PFL flash erasure time     : %.3f",
         [](PFL& a, unsigned x, unsigned n) { return a.program(x, false) == n; }},
        {PGM_OP_EXAMINE, "PFL flash examination time : %.3f",
         [](PFL& a, unsigned x, unsigned) { return a.exam(x) == 1; }},
        {PGM_OP_BLANK_CHECK, "PFL flash blank check time : %.3f",
         [](PFL& a, unsigned x, unsigned n) { return a.verify(x, false) == n; }},
        {PGM_OP_PROGRAM, "PFL flash programming time : %.3f",
         [](PFL& a, unsigned x, unsigned n) { return a.program(x, true) == n; }},
        {PGM_OP_VERIFY, "PFL flash verification time: %.3f",
         [](PFL& a, unsigned x, unsigned n) { return a.verify(x, true) == n; }},
    },
    "PFL release time           : %.3f",
    "PFL overall operation time : %.3f",
};

// --- The sequence ------------------------------------------------------------------------------------

// One run of the sequence: its inputs, the algorithm objects the rows make
// (each in its row's place, so that a later object sees the chain and the
// shifter as the earlier passes left them), and what passes hand on.
struct PASS_RUN {
    PASS_RUN(PGME_PROGRAMMER* programmer, PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*>& chain,
             PGME_JTAG_CHAIN*& shifter, TAPX_CHAIN* tapx_chain, unsigned pid, unsigned features, bool two_pass,
             unsigned* result)
        : programmer(programmer), mode(mode), chain(chain), shifter(shifter), tapx_chain(tapx_chain), pid(pid),
          features(features), two_pass(two_pass), result(result),
          revert_kedra(cfg_is_on("PGME_REVERT_KEDRA_ALGO", false))
    {
    }

    PGME_PROGRAMMER* programmer;
    PGM_PROGRAMMING_MODE mode;
    std::vector<PGM_CHAIN_ELEMENT*>& chain;
    PGME_JTAG_CHAIN*& shifter;
    TAPX_CHAIN* tapx_chain;
    unsigned pid;
    unsigned features;
    bool two_pass;
    unsigned* result;
    bool revert_kedra;

    bool ok = true;
    // The count the current row's object gave.
    unsigned n = 0;

    std::unique_ptr<PGME_UNIFIED_ALGORITHM> unified;
    std::unique_ptr<PGME_DRAVO_ALGORITHM> dravo;
    std::unique_ptr<PGME_JTAG_SRAM_ALGORITHM> sram;
    std::unique_ptr<PGME_ZENTI_ALGORITHM> zenti;
    std::unique_ptr<PGME_TORVIL_ALGORITHM> torvil;
    std::unique_ptr<PGME_CPLD_ALGORITHM> lorix2;
    std::unique_ptr<PGME_LORIX1_ALGORITHM> lorix1;
    std::unique_ptr<PGME_KEDRA_ALGORITHM> kedra;
    std::unique_ptr<PGME_ASC_ALGORITHM> asc;
    std::unique_ptr<PGME_FARNOW_ALGORITHM> farnow_key;
    std::unique_ptr<PGME_FARNOW_ALGORITHM> farnow;
    std::unique_ptr<PGME_BRELL_KEDRA_ALGORITHM> brell;
    std::vector<PGM_CHAIN_ELEMENT*>* dummy_chain = nullptr;
    std::unique_ptr<PGME_SFL_ALGORITHM> sfl;
    std::unique_ptr<PGME_QPFL_ALGORITHM> qpfl;
    std::unique_ptr<PGME_NPFL_ALGORITHM> npfl;
    std::unique_ptr<PGME_PFL_ALGORITHM> pfl;
    std::unique_ptr<PGME_PR_ALGORITHM> pr;
    std::unique_ptr<PGME_JTAG_EKP_ALGORITHM> ekp;

    // The LORIX2 probe found nothing and the LORIX1 steps were started.
    bool lorix1_ran = false;
    // The serial-flash detection setting (user-INI value 97) and the
    // serial-flash object's count.
    unsigned flash_detect_value = 0;
    unsigned n_sfl = 0;
    // NAND devices, which the parallel-flash row counts too.
    unsigned n_nand = 0;
    // The loader or partial-reconfiguration devices of the current row.
    std::vector<unsigned> indices;
    bool unified_ended = false;
};

// --- Start and end steps of the rows

bool unified_init(PASS_RUN& r)
{
    return r.unified->init(ALL);
}

bool dravo_with_kex_file(PASS_RUN& r)
{
    return r.dravo->program_with_kex_file();
}

bool dravo_steps(PASS_RUN& r)
{
    PGME_DRAVO_ALGORITHM& dravo = *r.dravo;
    return dravo.init() && dravo.erase() && dravo.blank_check() && dravo.program() && dravo.verify() &&
           dravo.secure();
}

bool dravo_end(PASS_RUN& r)
{
    return r.dravo->end();
}

// Configuration of secure-device-manager devices; the chain may gain or lose
// devices, and every later row builds its object on a shifter over the new
// one.
bool unified_configure(PASS_RUN& r)
{
    bool chain_changed = false;
    const bool configured = r.unified->program(UNIFIED_CONFIGURE, &chain_changed, ALL);
    if (chain_changed) {
        delete r.shifter;
        r.shifter = new PGME_JTAG_CHAIN(r.chain);
    }
    return configured && r.unified->program(UNIFIED_CONFIGURE_PCF, nullptr, ALL);
}

bool sram_steps(PASS_RUN& r)
{
    PGME_JTAG_SRAM_ALGORITHM& sram = *r.sram;
    bool ok = sram.init_chain();
    if (ok && sram.check_need_intosc_bypass())
        ok = sram.unlock_chain() && sram.intosc_bypass(false) && sram.init_chain();
    if (!ok)
        return false;
    sram.set_two_pass(r.two_pass);
    return sram.program(ALL, r.result) == r.n;
}

bool zenti_steps(PASS_RUN& r)
{
    return run_zenti_pass(*r.zenti, r.chain, r.features);
}

bool torvil_steps(PASS_RUN& r)
{
    using T = PGME_TORVIL_ALGORITHM;
    static const PASS_STEP<T> BEFORE_VERIFY[] = {
        DEVICE_STEPS<T>::ERASE,
        DEVICE_STEPS<T>::EXAMINE,
        DEVICE_STEPS<T>::BLANK_CHECK,
        DEVICE_STEPS<T>::PROGRAM,
    };
    static const PASS_STEP<T> AFTER_VERIFY[] = {
        {PGM_OP_SECURE, STEP_COUNTS_ALL, [](T& t) -> unsigned { return t.secure(ALL); }},
    };
    PGME_TORVIL_ALGORITHM& torvil = *r.torvil;
    bool ok = torvil.init(ALL);
    run_steps(ok, torvil, BEFORE_VERIFY);
    if (n_of(torvil, PROGRAM_OR_VERIFY) && ok)
        ok = run_torvil_verify(torvil, r.chain);
    run_steps(ok, torvil, AFTER_VERIFY);
    return ok;
}

// init on every device, then the steps in their order.
template <class ALG, size_t N>
bool init_and_steps(ALG& algorithm, const PASS_STEP<ALG> (&steps)[N])
{
    bool ok = algorithm.init(ALL);
    run_steps(ok, algorithm, steps);
    return ok;
}

bool lorix2_steps(PASS_RUN& r)
{
    using C = PGME_CPLD_ALGORITHM;
    static const PASS_STEP<C> STEPS[] = {
        DEVICE_STEPS<C>::ERASE,   DEVICE_STEPS<C>::EXAMINE, DEVICE_STEPS<C>::BLANK_CHECK,
        DEVICE_STEPS<C>::PROGRAM, DEVICE_STEPS<C>::VERIFY,
    };
    return init_and_steps(*r.lorix2, STEPS);
}

// LORIX1 has no erase step.
bool lorix1_steps(PASS_RUN& r)
{
    using L = PGME_LORIX1_ALGORITHM;
    static const PASS_STEP<L> STEPS[] = {
        DEVICE_STEPS<L>::EXAMINE,
        DEVICE_STEPS<L>::BLANK_CHECK,
        DEVICE_STEPS<L>::PROGRAM,
        DEVICE_STEPS<L>::VERIFY,
    };
    r.lorix1_ran = lorix1_may_run(r.programmer, *r.lorix1, r.tapx_chain);
    bool ok = r.lorix1_ran && r.lorix1->init(ALL);
    run_steps(ok, *r.lorix1, STEPS);
    return ok;
}

// KEDRA examines after programming.
bool kedra_steps(PASS_RUN& r)
{
    using K = PGME_KEDRA_ALGORITHM;
    static const PASS_STEP<K> STEPS[] = {
        DEVICE_STEPS<K>::ERASE,   DEVICE_STEPS<K>::BLANK_CHECK, DEVICE_STEPS<K>::PROGRAM,
        DEVICE_STEPS<K>::EXAMINE, DEVICE_STEPS<K>::VERIFY,
    };
    return init_and_steps(*r.kedra, STEPS);
}

bool asc_steps(PASS_RUN& r)
{
    using A = PGME_ASC_ALGORITHM;
    static const PASS_STEP<A> STEPS[] = {
        {ERASE_OR_PROGRAM, STEP_SUCCEEDS, [](A& a) -> unsigned { return a.erase(); }},
        {PGM_OP_EXAMINE, STEP_SUCCEEDS, [](A& a) -> unsigned { return a.exam(); }},
        {PGM_OP_BLANK_CHECK, STEP_SUCCEEDS, [](A& a) -> unsigned { return a.blank_check(); }},
        {PGM_OP_PROGRAM, STEP_SUCCEEDS, [](A& a) -> unsigned { return a.program(); }},
        {PGM_OP_VERIFY, STEP_SUCCEEDS, [](A& a) -> unsigned { return a.verify(); }},
    };
    bool ok = r.asc->init();
    run_steps(ok, *r.asc, STEPS);
    return ok;
}

// The SRAM end starts every configured device up together.
bool sram_end(PASS_RUN& r)
{
    if (!r.sram->end(ALL))
        return false;
    pgme_post_msg(MSG_PGME::I::CONFIGURATION_SUCCEEDED(int(n_of(*r.sram))));
    return true;
}

bool asc_end(PASS_RUN& r)
{
    return r.asc->end();
}

unsigned count_lorix1_ran(PASS_RUN& r)
{
    return r.lorix1_ran ? n_of(*r.lorix1) : 0;
}

bool farnow_key_steps(PASS_RUN& r)
{
    return r.farnow_key->init(ALL) && r.farnow_key->program_key(ALL);
}

bool farnow_steps(PASS_RUN& r)
{
    return run_farnow_pass(*r.farnow);
}

bool brell_kedra_steps(PASS_RUN& r)
{
    return run_brell_kedra_pass(*r.brell);
}

// Flash behind the devices, before the loaders: quad-SPI and SD/MMC of the
// secure device managers, the retired Pravon II flash, serial flash.
bool unified_flash(PASS_RUN& r)
{
    bool ok = r.unified->program(UNIFIED_QSPI_FLASH, nullptr, ALL) &&
              r.unified->program(UNIFIED_SDMMC_FLASH, nullptr, ALL);
    for (PGM_CHAIN_ELEMENT* element : r.chain) {
        if (!ok)
            break;
        if (element->get_pravon2_flash_flag())
            ok = r.programmer->do_ufp(element, true);
    }
    return ok && r.unified->program(UNIFIED_SERIAL_FLASH, nullptr, ALL);
}

// Serial flash behind the serial-flash loaders, on the chain with its dummy
// JTAG bits. The flash check runs whatever the object counts.
void sfl_on_dummy_chain(PASS_RUN& r)
{
    r.dummy_chain = PGME_PROGRAMMER::get_device_chain_with_dummy_jtag_bit("SFL Japi Engine", &r.chain, r.tapx_chain);
    r.sfl = std::make_unique<PGME_SFL_ALGORITHM>(r.programmer, r.dummy_chain, r.tapx_chain, r.pid);
    r.flash_detect_value = unsigned(cfg_get_user_ini_int_value(USER_INI_FLASH_DETECT, 0));
    r.n_sfl = n_of(*r.sfl);
}

bool sfl_steps(PASS_RUN& r)
{
    const bool detect = r.flash_detect_value != 0 && (r.flash_detect_value & FLASH_DETECT_MODE);
    const bool flashes_known = r.programmer->check_sfl_flash_devices(&r.chain);
    if (r.n_sfl == 0 || !flashes_known)
        return flashes_known;
    return detect ? detect_serial_flash(*r.sfl, r.flash_detect_value) : run_serial_flash_steps(*r.sfl);
}

void drop_sfl(PASS_RUN& r)
{
    r.sfl.reset();
    PGME_PROGRAMMER::delete_device_chain_with_dummy_jtag_bit(r.dummy_chain);
}

unsigned count_qpfl(PASS_RUN& r)
{
    return r.qpfl->n_active(ALL, true, false, ALL);
}

bool qpfl_steps(PASS_RUN& r)
{
    return run_qpfl_pass(*r.qpfl, r.chain.size());
}

// NAND flash: one device runs on the row's object, several on one object
// each.
unsigned count_nand(PASS_RUN& r)
{
    r.n_nand = r.npfl->n_active_npfl(ALL, false, true);
    if (r.n_nand == 1)
        return r.npfl->n_active(ALL, false, true, ALL);
    r.indices = r.n_nand > 1 ? r.npfl->get_active_npfl_indices() : std::vector<unsigned>();
    return unsigned(r.indices.size());
}

bool nand_steps(PASS_RUN& r)
{
    if (r.n_nand == 1)
        return run_loader(*r.npfl, ALL, NAND_RUN);
    bool ok = true;
    for (unsigned index : r.indices) {
        if (!ok)
            break;
        PGME_NPFL_ALGORITHM one(r.programmer, r.shifter, r.tapx_chain, r.pid);
        ok = run_loader(one, index, NAND_RUN);
    }
    return ok;
}

// Parallel flash, one object per device; NAND devices count here too.
unsigned count_parallel(PASS_RUN& r)
{
    r.indices.clear();
    if (r.pfl->n_active_pfl(ALL, false, false) + r.n_nand != 0)
        r.indices = r.pfl->get_active_pfl_indices();
    return unsigned(r.indices.size());
}

bool parallel_steps(PASS_RUN& r)
{
    bool ok = true;
    for (unsigned index : r.indices) {
        if (!ok)
            break;
        PGME_PFL_ALGORITHM one(r.programmer, r.shifter, r.tapx_chain, r.pid, false);
        ok = run_loader(one, index, PARALLEL_RUN);
    }
    return ok;
}

bool unified_pr_type(PASS_RUN& r)
{
    return r.unified->program(UNIFIED_PARTIAL_RECONFIG, nullptr, ALL);
}

unsigned count_pr(PASS_RUN& r)
{
    r.indices.clear();
    if (r.pr->n_active_pr(PGM_OP_PROGRAM) != 0)
        r.indices = r.pr->get_active_pr_indices();
    return unsigned(r.indices.size());
}

// Partial reconfiguration, one PR device at a time; a device taken up counts
// as processed even when its steps fail.
bool pr_steps(PASS_RUN& r)
{
    bool ok = true;
    for (unsigned index : r.indices) {
        if (!ok)
            break;
        r.programmer->set_device_processed();
        PGME_PR_ALGORITHM one(r.programmer, r.shifter, r.tapx_chain, r.pid);
        GEN_STOPWATCH overall(false, 7);
        GEN_STOPWATCH init(false, 7);
        GEN_STOPWATCH programming(false, 7);
        GEN_STOPWATCH release(false, 7);
        overall.start();
        init.start();
        bool done = one.init(index);
        init.stop();
        if (done) {
            programming.start();
            done = one.program(index);
            programming.stop();
        }
        release.start();
        const bool ended = one.end(index);
        release.stop();
        overall.stop();
        ok = done && ended;
        debug_seconds("PR initialization time : %.3f sec", init.lap_sec(1));
        debug_seconds("PR programming time : %.3f sec", programming.lap_sec(1));
        debug_seconds("PR release time : %.3f sec", release.lap_sec(6));
        debug_seconds("PR overall operation time : %.3f sec", overall.lap_sec(1));
    }
    return ok;
}

// The flash-loader and partial-reconfiguration objects live until the
// partial-reconfiguration row is over.
void drop_jtag_loaders(PASS_RUN& r)
{
    r.pr.reset();
    r.pfl.reset();
    r.npfl.reset();
    r.qpfl.reset();
}

// Design-security keys: program runs init for each device itself.
bool ekp_program(PASS_RUN& r)
{
    return r.ekp->program(ALL) == r.n;
}

// The unified algorithm's late group, stopping at the first failure; the
// type-17 requests come last, and the unified end follows them whatever
// they gave.
bool unified_late_group(PASS_RUN& r)
{
    for (PGMALGO_ENGINE_TYPE type : UNIFIED_LATE_TYPES)
        if (!r.unified->program(type, nullptr, ALL))
            return false;
    const bool ok = r.unified->program(UNIFIED_LAST_TYPE, nullptr, ALL);
    r.unified->end(ALL);
    r.unified_ended = true;
    return ok;
}

// --- The table

// When a row applies at all.
enum PASS_WHEN : unsigned {
    BOTH_MODES = 0,
    SOCKET_ONLY = 1u << 0,
    JTAG_ONLY = 1u << 1,
    // INI "PGME_REVERT_KEDRA_ALGO" on: KEDRA by the per-device algorithm;
    // off: by the whole-chain algorithm.
    REVERTED_KEDRA = 1u << 2,
    WHOLE_CHAIN_KEDRA = 1u << 3,
    // The row's object is made also where the row does not apply: the
    // unlocks after a failure reach it, and a KEDRA object's construction
    // sets the chain shifter's selection.
    BUILT_ALWAYS = 1u << 4,
};

// One row of the sequence. A row that applies makes its object (`build`,
// null when the object is an earlier row's) and asks its count (`count`,
// null when the row always has work) whatever happened before it, so that
// every device with work marks the run as one that processed a device. Its
// `start` runs only when there is work and every step so far succeeded, and
// gives ok; `end`, when there is one, follows `start` whatever that gave and
// fails the row when it fails. `drop` frees objects that live for the row
// only. The ends of the device passes that wait for the later passes of
// their group are rows of their own.
struct PASS_ROW {
    unsigned when;
    void (*build)(PASS_RUN&);
    unsigned (*count)(PASS_RUN&);
    bool (*start)(PASS_RUN&);
    bool (*end)(PASS_RUN&);
    void (*drop)(PASS_RUN&);
};

// The rows' objects, by their place in the run.
constexpr auto UNIFIED = &PASS_RUN::unified;
constexpr auto DRAVO = &PASS_RUN::dravo;
constexpr auto SRAM = &PASS_RUN::sram;
constexpr auto ZENTI = &PASS_RUN::zenti;
constexpr auto TORVIL = &PASS_RUN::torvil;
constexpr auto LORIX2 = &PASS_RUN::lorix2;
constexpr auto LORIX1 = &PASS_RUN::lorix1;
constexpr auto KEDRA = &PASS_RUN::kedra;
constexpr auto ASC = &PASS_RUN::asc;
constexpr auto FARNOW_KEY = &PASS_RUN::farnow_key;
constexpr auto FARNOW = &PASS_RUN::farnow;
constexpr auto BRELL = &PASS_RUN::brell;
constexpr auto QPFL = &PASS_RUN::qpfl;
constexpr auto NAND = &PASS_RUN::npfl;
constexpr auto PR = &PASS_RUN::pr;
constexpr auto EKP = &PASS_RUN::ekp;

template <class ALG, class... ARGS>
void make(std::unique_ptr<ALG>& slot, ARGS&&... args)
{
    slot = std::make_unique<ALG>(std::forward<ARGS>(args)...);
}

// Objects on the chain shifter current when the row is reached, with the
// cable's persistent id, not quiet, or on the working chain.
template <auto SLOT>
void on_shifter(PASS_RUN& r)
{
    make(r.*SLOT, r.programmer, r.shifter, r.tapx_chain);
}
template <auto SLOT>
void on_shifter_with_pid(PASS_RUN& r)
{
    make(r.*SLOT, r.programmer, r.shifter, r.tapx_chain, r.pid);
}
template <auto SLOT>
void on_shifter_not_quiet(PASS_RUN& r)
{
    make(r.*SLOT, r.programmer, r.shifter, r.tapx_chain, false);
}
template <auto SLOT>
void on_chain(PASS_RUN& r)
{
    make(r.*SLOT, r.programmer, &r.chain, r.tapx_chain);
}
void farnow_key_on_chain(PASS_RUN& r)
{
    make(r.farnow_key, r.programmer, &r.chain, r.tapx_chain, r.pid, true);
}
void farnow_on_chain(PASS_RUN& r)
{
    make(r.farnow, r.programmer, &r.chain, r.tapx_chain, r.pid, false);
}
void pfl_on_shifter(PASS_RUN& r)
{
    make(r.pfl, r.programmer, r.shifter, r.tapx_chain, r.pid, false);
}

// The object's count over every device and operation.
template <auto SLOT>
unsigned count_of(PASS_RUN& r)
{
    return n_of(*(r.*SLOT));
}

template <auto SLOT>
bool end_all(PASS_RUN& r)
{
    return (r.*SLOT)->end(ALL);
}

template <auto SLOT>
void drop(PASS_RUN& r)
{
    (r.*SLOT).reset();
}

const PASS_ROW PASS_ROWS[] = {
    // when                         build                         count                 start                end                  drop
    // Secure-device-manager devices: the unified start.
    {BOTH_MODES,                    on_chain<UNIFIED>,            nullptr,              unified_init,        nullptr,             nullptr},
    // DRAVO, through a generated Kex file on a JTAG chain or in the socket.
    {JTAG_ONLY,                     on_shifter<DRAVO>,            count_of<DRAVO>,      dravo_with_kex_file, nullptr,             drop<DRAVO>},
    {SOCKET_ONLY,                   on_shifter<DRAVO>,            count_of<DRAVO>,      dravo_steps,         dravo_end,           drop<DRAVO>},
    {BOTH_MODES,                    nullptr,                      nullptr,              unified_configure,   nullptr,             nullptr},
    // The device passes; their ends follow in a group.
    {BOTH_MODES,                    on_shifter<SRAM>,             count_of<SRAM>,       sram_steps,          nullptr,             nullptr},
    {BOTH_MODES,                    on_shifter<ZENTI>,            count_of<ZENTI>,      zenti_steps,         nullptr,             nullptr},
    {BOTH_MODES,                    on_shifter_not_quiet<TORVIL>, count_of<TORVIL>,     torvil_steps,        nullptr,             nullptr},
    {BOTH_MODES,                    on_shifter_not_quiet<LORIX2>, count_of<LORIX2>,     lorix2_steps,        nullptr,             nullptr},
    {BOTH_MODES,                    on_shifter<LORIX1>,           count_of<LORIX1>,     lorix1_steps,        nullptr,             nullptr},
    {REVERTED_KEDRA | BUILT_ALWAYS, on_shifter<KEDRA>,            count_of<KEDRA>,      kedra_steps,         nullptr,             nullptr},
    {SOCKET_ONLY | BUILT_ALWAYS,    on_chain<ASC>,                count_of<ASC>,        asc_steps,           nullptr,             nullptr},
    // The ends of the device passes, in this order; LORIX1's only when the
    // LORIX2 probe found nothing.
    {BOTH_MODES,                    nullptr,                      count_of<SRAM>,       sram_end,            nullptr,             nullptr},
    {BOTH_MODES,                    nullptr,                      count_of<ZENTI>,      end_all<ZENTI>,      nullptr,             nullptr},
    {BOTH_MODES,                    nullptr,                      count_of<TORVIL>,     end_all<TORVIL>,     nullptr,             nullptr},
    {BOTH_MODES,                    nullptr,                      count_of<LORIX2>,     end_all<LORIX2>,     nullptr,             nullptr},
    {REVERTED_KEDRA,                nullptr,                      count_of<KEDRA>,      end_all<KEDRA>,      nullptr,             nullptr},
    {SOCKET_ONLY,                   nullptr,                      count_of<ASC>,        asc_end,             nullptr,             nullptr},
    {BOTH_MODES,                    nullptr,                      count_lorix1_ran,     end_all<LORIX1>,     nullptr,             nullptr},
    // TALVI key mode, then the TALVI flash; KEDRA by the whole-chain
    // algorithm.
    {BOTH_MODES,                    farnow_key_on_chain,          count_of<FARNOW_KEY>, farnow_key_steps,    end_all<FARNOW_KEY>, nullptr},
    {BOTH_MODES,                    farnow_on_chain,              count_of<FARNOW>,     farnow_steps,        nullptr,             nullptr},
    {WHOLE_CHAIN_KEDRA,             on_shifter<BRELL>,            count_of<BRELL>,      brell_kedra_steps,   nullptr,             drop<BRELL>},
    // Flash behind the devices and partial reconfiguration: JTAG chains only.
    {JTAG_ONLY,                     nullptr,                      nullptr,              unified_flash,       nullptr,             nullptr},
    {JTAG_ONLY,                     sfl_on_dummy_chain,           nullptr,              sfl_steps,           nullptr,             drop_sfl},
    {JTAG_ONLY,                     on_chain<QPFL>,               count_qpfl,           qpfl_steps,          nullptr,             nullptr},
    {JTAG_ONLY,                     on_shifter_with_pid<NAND>,    count_nand,           nand_steps,          nullptr,             nullptr},
    {JTAG_ONLY,                     pfl_on_shifter,               count_parallel,       parallel_steps,      nullptr,             nullptr},
    {JTAG_ONLY,                     nullptr,                      nullptr,              unified_pr_type,     nullptr,             nullptr},
    {JTAG_ONLY,                     on_shifter_with_pid<PR>,      count_pr,             pr_steps,            nullptr,             drop_jtag_loaders},
    // Design-security keys, then the unified algorithm's late group.
    {BOTH_MODES,                    on_shifter<EKP>,              count_of<EKP>,        ekp_program,         end_all<EKP>,        nullptr},
    {BOTH_MODES,                    nullptr,                      nullptr,              unified_late_group,  nullptr,             nullptr},
};

bool applies(const PASS_RUN& r, unsigned when)
{
    if ((when & SOCKET_ONLY) && r.mode != PGM_MODE_IN_SOCKET)
        return false;
    if ((when & JTAG_ONLY) && r.mode != PGM_MODE_JTAG)
        return false;
    if ((when & REVERTED_KEDRA) && !r.revert_kedra)
        return false;
    return !((when & WHOLE_CHAIN_KEDRA) && r.revert_kedra);
}

// After a failure: the unified end unless the late group gave it, then the
// device passes' objects let go of what they hold.
void unlock_after_failure(PASS_RUN& r)
{
    if (!r.unified_ended)
        r.unified->end(ALL);
    r.sram->unlock(true);
    r.zenti->unlock(true);
    r.lorix2->unlock(true);
    r.torvil->unlock(true);
    r.kedra->unlock(true);
    r.asc->unlock(true);
    r.lorix1->unlock(true);
    r.ekp->unlock(true);
}

} // namespace

bool PGME_PROGRAMMER::run_pass_sequence(PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*>& chain,
                                        PGME_JTAG_CHAIN*& shifter, TAPX_CHAIN* tapx_chain, unsigned pid,
                                        unsigned features, bool two_pass, unsigned* result)
{
    PASS_RUN run(this, mode, chain, shifter, tapx_chain, pid, features, two_pass, result);
    for (const PASS_ROW& row : PASS_ROWS) {
        const bool applies_here = applies(run, row.when);
        if (row.build && (applies_here || (row.when & BUILT_ALWAYS)))
            row.build(run);
        if (!applies_here)
            continue;
        run.n = row.count ? row.count(run) : 1;
        if (run.n != 0 && run.ok) {
            run.ok = row.start(run);
            if (row.end)
                run.ok = row.end(run) && run.ok;
        }
        if (row.drop)
            row.drop(run);
    }
    if (!run.ok)
        unlock_after_failure(run);
    return pass_outcome(run.ok);
}
