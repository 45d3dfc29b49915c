// The fixed sequence of algorithm passes that engage runs in the in-socket and
// JTAG modes when no element carries a Kex file. Each pass belongs to one
// device family or medium; it runs only while every earlier pass succeeded
// and only when its algorithm finds elements to work on. Later objects are
// still built and asked for their counts after a failure, so that every
// device with work marks the run as one that processed a device.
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
    const unsigned long errors_before = msg_error_count();
    bool answered;
    {
        PGME_JTAG_CHAIN probe_shifter(*probe_chain);
        PGME_CPLD_ALGORITHM probe(programmer, &probe_shifter, tapx_chain, true);
        answered = probe.init(ALL);
        probe.unlock(true);
    }
    for (PGM_CHAIN_ELEMENT* element : *probe_chain)
        delete element;
    // A quiet probe posts only what kept it from asking at all (a chain
    // claim or release refused): the device is then unknown, and a LORIX1
    // file must not go into it.
    if (msg_error_count() != errors_before)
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
            qpfl.end(i);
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

} // namespace

bool PGME_PROGRAMMER::run_pass_sequence(PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*>& chain,
                                        PGME_JTAG_CHAIN*& shifter, TAPX_CHAIN* tapx_chain, unsigned pid,
                                        unsigned features, bool two_pass, unsigned* result)
{
    const bool socket = mode == PGM_MODE_IN_SOCKET;
    const bool jtag = mode == PGM_MODE_JTAG;
    const bool revert_kedra = cfg_is_on("PGME_REVERT_KEDRA_ALGO", false);
    bool ok = true;

    // Secure-device-manager devices: the unified start.
    PGME_UNIFIED_ALGORITHM unified(this, &chain, tapx_chain);
    ok = unified.init(ALL);

    // DRAVO, through a generated Kex file on a JTAG chain or in the socket.
    {
        PGME_DRAVO_ALGORITHM dravo(this, shifter, tapx_chain);
        if (n_of(dravo) && ok) {
            if (jtag) {
                ok = dravo.program_with_kex_file();
            } else {
                ok = dravo.init();
                ok = ok && dravo.erase();
                ok = ok && dravo.blank_check();
                ok = ok && dravo.program();
                ok = ok && dravo.verify();
                ok = ok && dravo.secure();
                // A refused release (posted) fails the pass.
                ok = dravo.end() && ok;
            }
        }
    }

    // Configuration of secure-device-manager devices; the chain may gain or
    // lose devices, and every later pass works on a shifter over the new one.
    if (ok) {
        bool chain_changed = false;
        const bool configured = unified.program(UNIFIED_CONFIGURE, &chain_changed, ALL);
        if (chain_changed) {
            delete shifter;
            shifter = new PGME_JTAG_CHAIN(chain);
        }
        ok = configured && unified.program(UNIFIED_CONFIGURE_PCF, nullptr, ALL);
    }

    // SRAM configuration.
    PGME_JTAG_SRAM_ALGORITHM sram(this, shifter, tapx_chain);
    const unsigned n_sram = n_of(sram);
    if (n_sram && ok) {
        ok = sram.init_chain();
        if (ok && sram.check_need_intosc_bypass()) {
            ok = sram.unlock_chain();
            ok = ok && sram.intosc_bypass(false);
            ok = ok && sram.init_chain();
        }
        if (ok) {
            sram.set_two_pass(two_pass);
            ok = sram.program(ALL, result) == n_sram;
        }
    }

    PGME_ZENTI_ALGORITHM zenti(this, shifter, tapx_chain);
    if (n_of(zenti) && ok)
        ok = run_zenti_pass(zenti, chain, features);

    PGME_TORVIL_ALGORITHM torvil(this, shifter, tapx_chain, false);
    if (n_of(torvil) && ok) {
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
        ok = torvil.init(ALL);
        run_steps(ok, torvil, BEFORE_VERIFY);
        if (n_of(torvil, PROGRAM_OR_VERIFY) && ok)
            ok = run_torvil_verify(torvil, chain);
        run_steps(ok, torvil, AFTER_VERIFY);
    }

    PGME_CPLD_ALGORITHM lorix2(this, shifter, tapx_chain, false);
    if (n_of(lorix2) && ok) {
        using C = PGME_CPLD_ALGORITHM;
        static const PASS_STEP<C> STEPS[] = {
            DEVICE_STEPS<C>::ERASE,   DEVICE_STEPS<C>::EXAMINE, DEVICE_STEPS<C>::BLANK_CHECK,
            DEVICE_STEPS<C>::PROGRAM, DEVICE_STEPS<C>::VERIFY,
        };
        ok = lorix2.init(ALL);
        run_steps(ok, lorix2, STEPS);
    }

    // LORIX1 has no erase step.
    PGME_LORIX1_ALGORITHM lorix1(this, shifter, tapx_chain);
    bool lorix1_ran = false;
    if (n_of(lorix1) && ok) {
        using L = PGME_LORIX1_ALGORITHM;
        static const PASS_STEP<L> STEPS[] = {
            DEVICE_STEPS<L>::EXAMINE,
            DEVICE_STEPS<L>::BLANK_CHECK,
            DEVICE_STEPS<L>::PROGRAM,
            DEVICE_STEPS<L>::VERIFY,
        };
        lorix1_ran = lorix1_may_run(this, lorix1, tapx_chain);
        ok = lorix1_ran && lorix1.init(ALL);
        run_steps(ok, lorix1, STEPS);
    }

    // KEDRA examines after programming.
    PGME_KEDRA_ALGORITHM kedra(this, shifter, tapx_chain);
    if (revert_kedra && n_of(kedra) && ok) {
        using K = PGME_KEDRA_ALGORITHM;
        static const PASS_STEP<K> STEPS[] = {
            DEVICE_STEPS<K>::ERASE,   DEVICE_STEPS<K>::BLANK_CHECK, DEVICE_STEPS<K>::PROGRAM,
            DEVICE_STEPS<K>::EXAMINE, DEVICE_STEPS<K>::VERIFY,
        };
        ok = kedra.init(ALL);
        run_steps(ok, kedra, STEPS);
    }

    // A serial configuration flash in the socket.
    PGME_ASC_ALGORITHM asc(this, &chain, tapx_chain);
    if (socket && n_of(asc) && ok) {
        using A = PGME_ASC_ALGORITHM;
        static const PASS_STEP<A> STEPS[] = {
            {ERASE_OR_PROGRAM, STEP_SUCCEEDS, [](A& a) -> unsigned { return a.erase(); }},
            {PGM_OP_EXAMINE, STEP_SUCCEEDS, [](A& a) -> unsigned { return a.exam(); }},
            {PGM_OP_BLANK_CHECK, STEP_SUCCEEDS, [](A& a) -> unsigned { return a.blank_check(); }},
            {PGM_OP_PROGRAM, STEP_SUCCEEDS, [](A& a) -> unsigned { return a.program(); }},
            {PGM_OP_VERIFY, STEP_SUCCEEDS, [](A& a) -> unsigned { return a.verify(); }},
        };
        ok = asc.init();
        run_steps(ok, asc, STEPS);
    }

    // The ends of the device passes, in this order; the SRAM end starts every
    // configured device up together.
    if (n_of(sram) && ok) {
        ok = sram.end(ALL);
        if (ok)
            pgme_post_msg(MSG_PGME::I::CONFIGURATION_SUCCEEDED(int(n_of(sram))));
    }
    if (n_of(zenti) && ok)
        ok = zenti.end(ALL);
    if (n_of(torvil) && ok)
        ok = torvil.end(ALL);
    if (n_of(lorix2) && ok)
        ok = lorix2.end(ALL);
    if (revert_kedra && n_of(kedra) && ok)
        ok = kedra.end(ALL);
    if (socket && n_of(asc) && ok)
        ok = asc.end();
    if (lorix1_ran && n_of(lorix1) && ok)
        ok = lorix1.end(ALL);

    // TALVI key mode, then the TALVI flash.
    PGME_FARNOW_ALGORITHM farnow_key(this, &chain, tapx_chain, pid, true);
    if (n_of(farnow_key) && ok) {
        ok = farnow_key.init(ALL);
        ok = ok && farnow_key.program_key(ALL);
        // A close that failed (posted) fails the pass.
        ok = farnow_key.end(ALL) && ok;
    }
    PGME_FARNOW_ALGORITHM farnow(this, &chain, tapx_chain, pid, false);
    if (n_of(farnow) && ok)
        ok = run_farnow_pass(farnow);

    if (!revert_kedra) {
        PGME_BRELL_KEDRA_ALGORITHM brell(this, shifter, tapx_chain);
        if (n_of(brell) && ok)
            ok = run_brell_kedra_pass(brell);
    }

    // Flash behind the devices and partial reconfiguration: JTAG chains only.
    if (jtag) {
        if (ok) {
            ok = unified.program(UNIFIED_QSPI_FLASH, nullptr, ALL) &&
                 unified.program(UNIFIED_SDMMC_FLASH, nullptr, ALL);
            for (PGM_CHAIN_ELEMENT* element : chain) {
                if (!ok)
                    break;
                if (element->get_pravon2_flash_flag())
                    ok = do_ufp(element, true);
            }
            ok = ok && unified.program(UNIFIED_SERIAL_FLASH, nullptr, ALL);
        }

        // Serial flash behind the serial-flash loaders, on the chain with its
        // dummy JTAG bits.
        {
            std::vector<PGM_CHAIN_ELEMENT*>* dummy_chain =
                get_device_chain_with_dummy_jtag_bit("SFL Japi Engine", &chain, tapx_chain);
            {
                PGME_SFL_ALGORITHM sfl(this, dummy_chain, tapx_chain, pid);
                const unsigned user_value = unsigned(cfg_get_user_ini_int_value(USER_INI_FLASH_DETECT, 0));
                const bool detect = user_value != 0 && (user_value & FLASH_DETECT_MODE);
                const unsigned n = n_of(sfl);
                if (ok) {
                    const bool flashes_known = check_sfl_flash_devices(&chain);
                    if (n == 0 || !flashes_known)
                        ok = flashes_known;
                    else
                        ok = detect ? detect_serial_flash(sfl, user_value) : run_serial_flash_steps(sfl);
                }
            }
            delete_device_chain_with_dummy_jtag_bit(dummy_chain);
        }

        PGME_QPFL_ALGORITHM qpfl(this, &chain, tapx_chain);
        if (qpfl.n_active(ALL, true, false, ALL) && ok)
            ok = run_qpfl_pass(qpfl, chain.size());

        // NAND flash: one device on this object, several on one object each.
        PGME_NPFL_ALGORITHM npfl(this, shifter, tapx_chain, pid);
        const unsigned n_nand = npfl.n_active_npfl(ALL, false, true);
        if (n_nand == 1) {
            if (npfl.n_active(ALL, false, true, ALL) && ok)
                ok = run_loader(npfl, ALL, NAND_RUN);
        } else if (n_nand > 1) {
            for (unsigned index : npfl.get_active_npfl_indices()) {
                if (!ok)
                    break;
                PGME_NPFL_ALGORITHM one(this, shifter, tapx_chain, pid);
                ok = run_loader(one, index, NAND_RUN);
            }
        }

        PGME_PFL_ALGORITHM pfl(this, shifter, tapx_chain, pid, false);
        if (pfl.n_active_pfl(ALL, false, false) + n_nand != 0) {
            for (unsigned index : pfl.get_active_pfl_indices()) {
                if (!ok)
                    break;
                PGME_PFL_ALGORITHM one(this, shifter, tapx_chain, pid, false);
                ok = run_loader(one, index, PARALLEL_RUN);
            }
        }

        if (ok)
            ok = unified.program(UNIFIED_PARTIAL_RECONFIG, nullptr, ALL);

        // Partial reconfiguration, one PR device at a time; a device taken
        // up counts as processed even when its steps fail.
        PGME_PR_ALGORITHM pr(this, shifter, tapx_chain, pid);
        if (pr.n_active_pr(PGM_OP_PROGRAM) != 0) {
            for (unsigned index : pr.get_active_pr_indices()) {
                if (!ok)
                    break;
                set_device_processed();
                PGME_PR_ALGORITHM one(this, shifter, tapx_chain, pid);
                GEN_STOPWATCH overall(false, 7);
                GEN_STOPWATCH init(false, 7);
                GEN_STOPWATCH programming(false, 7);
                GEN_STOPWATCH release(false, 7);
                overall.start();
                init.start();
                bool r = one.init(index);
                init.stop();
                if (r) {
                    programming.start();
                    r = one.program(index);
                    programming.stop();
                }
                release.start();
                const bool e = one.end(index);
                release.stop();
                overall.stop();
                ok = r && e;
                debug_seconds("PR initialization time : %.3f sec", init.lap_sec(1));
                debug_seconds("PR programming time : %.3f sec", programming.lap_sec(1));
                debug_seconds("PR release time : %.3f sec", release.lap_sec(6));
                debug_seconds("PR overall operation time : %.3f sec", overall.lap_sec(1));
            }
        }
    }

    // Design-security keys: program runs init for each device itself.
    PGME_JTAG_EKP_ALGORITHM ekp(this, shifter, tapx_chain);
    const unsigned n_ekp = n_of(ekp);
    if (n_ekp && ok) {
        const unsigned programmed = ekp.program(ALL);
        const bool ended = ekp.end(ALL);
        ok = programmed == n_ekp && ended;
    }

    // The unified algorithm's late group; its end follows the last type
    // whatever that gave, or the first failure of the sequence.
    bool unified_ended = false;
    if (ok) {
        for (PGMALGO_ENGINE_TYPE type : UNIFIED_LATE_TYPES) {
            ok = unified.program(type, nullptr, ALL);
            if (!ok)
                break;
        }
        if (ok) {
            ok = unified.program(UNIFIED_LAST_TYPE, nullptr, ALL);
            unified.end(ALL);
            unified_ended = true;
        }
    }
    if (!ok) {
        if (!unified_ended)
            unified.end(ALL);
        sram.unlock(true);
        zenti.unlock(true);
        lorix2.unlock(true);
        torvil.unlock(true);
        kedra.unlock(true);
        asc.unlock(true);
        lorix1.unlock(true);
        ekp.unlock(true);
    }
    return pass_outcome(ok);
}
