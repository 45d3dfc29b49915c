// The Kex player's driver: the whole-chain open, the operation lock, the
// initialisation list of each action, and the player's results as messages.
#include "pgme_bcx.h"

#include "pgm_debug.h"
#include "vordan_fmt.h"
#include "pgme_algorithm_steps.h"
#include "pgme_msgs.h"
#include "sup_gen.h"
#include "sup_ini.h"
#include "sup_msg.h"

#include <cstring>

namespace {

constexpr unsigned CHAIN_LOCK_MS = 10000;
// "JtagClock" from which on the byte code may run its loader at high speed,
// Hz.
constexpr unsigned HIGH_SPEED_HZ = 10000001;

// The fixed slots of the initialisation list, "=0" and "=1" forms.
struct INIT_SLOT {
    // Both members point at string literals, so a list that borrows them must not free them.
    const char* off;
    const char* on;
};

// The values index INIT_SLOTS and the finished list alike. FIXED_SLOTS stays last so that it
// counts the slots, 16 here. It has to stay below KEX_INIT_LIST_SLOTS (21), because the list ends
// at its first null and needs room for one.
enum : unsigned {
    SLOT_ERASE,
    SLOT_BLANKCHECK,
    SLOT_PROGRAM,
    SLOT_VERIFY,
    SLOT_SECURE,
    SLOT_SECURE_ALL,
    SLOT_CONFIGURE,
    SLOT_BLANK_CHECK,
    SLOT_READ_USERCODE,
    SLOT_READ_UES,
    SLOT_INIT_CONFIGURATION,
    SLOT_EXAMINE,
    SLOT_REAL_TIME_ISP,
    SLOT_KEY_SECURE,
    SLOT_HALT_ON_CHIP_CC,
    SLOT_PFL_AT_HIGH_SPEED,
    FIXED_SLOTS
};

// Rows stand in the order of the SLOT_ values: position alone ties a slot to its strings, so a
// slot added or moved in the enum needs the same change here.
constexpr INIT_SLOT INIT_SLOTS[FIXED_SLOTS] = {
    {"DO_ERASE=0", "DO_ERASE=1"},
    {"DO_BLANKCHECK=0", "DO_BLANKCHECK=1"},
    {"DO_PROGRAM=0", "DO_PROGRAM=1"},
    {"DO_VERIFY=0", "DO_VERIFY=1"},
    {"DO_SECURE=0", "DO_SECURE=1"},
    {"DO_SECURE_ALL=0", "DO_SECURE_ALL=1"},
    {"DO_CONFIGURE=0", "DO_CONFIGURE=1"},
    {"DO_BLANK_CHECK=0", "DO_BLANK_CHECK=1"},
    {"DO_READ_USERCODE=0", "DO_READ_USERCODE=1"},
    {"DO_READ_UES=0", "DO_READ_UES=1"},
    {"DO_INIT_CONFIGURATION=0", "DO_INIT_CONFIGURATION=1"},
    {"DO_EXAMINE=0", "DO_EXAMINE=1"},
    {"DO_REAL_TIME_ISP=0", "DO_REAL_TIME_ISP=1"},
    {"DO_KEY_SECURE=0", "DO_KEY_SECURE=1"},
    {"DO_HALT_ON_CHIP_CC=0", "DO_HALT_ON_CHIP_CC=1"},
    {"DO_PFL_AT_HIGH_SPEED=0", "DO_PFL_AT_HIGH_SPEED=1"},
};

// The nine action drivers: byte-code action, init-list code, timing line.
struct ACTION_ROW {
    int code;
    const char* action;
    // A format taking one int of whole seconds; null means the action logs no time.
    const char* timing;
};

// run_action finds a row by its code, so the order of the rows does not matter.
constexpr ACTION_ROW ACTIONS[] = {
    {PGME_BCX::ACTION_PROGRAM, "PROGRAM", "Programming time -- %d seconds"},
    {PGME_BCX::ACTION_VERIFY, "VERIFY", "Verifying time -- %d seconds"},
    {PGME_BCX::ACTION_BLANK_CHECK, "BLANKCHECK", "Blank Check time -- %d seconds"},
    {PGME_BCX::ACTION_CONFIGURE, "CONFIGURE", "Configuration time -- %d seconds"},
    {PGME_BCX::ACTION_CHECKSUM, "READ_CHECKSUM", "Programming time -- %d seconds"},
    {PGME_BCX::ACTION_EXAMINE, "EXAMINE", nullptr},
    {PGME_BCX::ACTION_KEY_PROGRAM, "KEY_PROGRAM", "Programming time -- %d seconds"},
    {PGME_BCX::ACTION_KEY_CONFIGURE, "KEY_CONFIGURE", "Programming time -- %d seconds"},
    {PGME_BCX::ACTION_ERASE, "ERASE", "Erasing time -- %d seconds"},
};

void internal_error(const char* text)
{
    MSG_INTERNAL_ERROR::report(text, "PGME", __FILE__, __LINE__);
}

} // namespace

bool PGME_BCX::tapx_init(TAPX_CHAIN* tapx_chain)
{
    if (!m_algorithm)
        return false;
    if (TAPX_ERROR e = tapx_lock_chain(tapx_chain, CHAIN_LOCK_MS)) {
        decode_error(e);
        return false;
    }
    // The chain lock covers just the open and is dropped before the result is looked at, so a
    // failed open leaves no lock behind. The player gets the open and the chain only after
    // success; operation_init and end then fetch the open from there.
    TAPX_OPEN* open = nullptr;
    TAPX_ERROR e = tapx_open_entire_device_chain(tapx_chain, &open, TAPX_CHAIN_TYPE(1), "KEX Player");
    tapx_unlock_chain(tapx_chain);
    if (e != 0) {
        decode_error(e);
        return false;
    }
    m_algorithm->set_open(open);
    m_algorithm->set_tapx_chain(tapx_chain);
    // The clock read is a hint for the byte code; a failure leaves the flag.
    if (tapx_lock_chain(tapx_chain, CHAIN_LOCK_MS) == 0) {
        unsigned hz = 0;
        // The limit lies one above 10 MHz: a clock of exactly 10000000 Hz does not set the flag,
        // 10000001 Hz does.
        if (tapx_get_parameter(tapx_chain, "JtagClock", &hz) == 0 && hz >= HIGH_SPEED_HZ)
            m_high_speed = true;
        tapx_unlock_chain(tapx_chain);
    }
    return true;
}

// Has to follow a successful tapx_init, which gives the player its open; without one this fails
// and posts nothing.
bool PGME_BCX::operation_init()
{
    if (!m_algorithm || !m_algorithm->get_open())
        return false;
    if (TAPX_ERROR e = tapx_lock(m_algorithm->get_open(), CHAIN_LOCK_MS, TAPX_PACK_STYLE(0))) {
        decode_error(e);
        return false;
    }
    return true;
}

bool PGME_BCX::end()
{
    bool released = true;
    if (m_algorithm) {
        TAPX_OPEN* open = m_algorithm->get_open();
        released = pgme_release_open(open);
        m_algorithm->set_open(open);
    }
    // An Error posted anywhere in the run takes back the success lines of
    // actions that all succeeded.
    bool clean = released && m_succeeded != 0;
    // The programmer is asked only when the release worked and there is a success line to post.
    if (clean && m_programmer)
        clean = m_programmer->check_posted_errors(true);
    // One line per counted action: three successes post the message three times.
    for (; clean && m_succeeded != 0; --m_succeeded)
        pgme_post_msg(MSG_PGME::I::OPERATION_SUCCEEDED());
    // Cleared also when the lines were held back, so a later call of end cannot post them after
    // all.
    m_succeeded = 0;
    return released;
}

// Writes only the first FIXED_SLOTS entries. The caller passes an array of KEX_INIT_LIST_SLOTS
// nulls, so that entry 16 ends the list.
bool PGME_BCX::make_kex_init_list(const char** list, int action, unsigned mask, PGM_CHAIN_ELEMENT* element)
{
    if (!element) {
        internal_error("element != NULL");
        return false;
    }
    // The range test relies on the action codes running without a gap from 1 (ACTION_PROGRAM) to 9
    // (ACTION_ERASE).
    if (action < ACTION_PROGRAM || action > ACTION_ERASE) {
        internal_error("make_kex_init_list");
        return false;
    }
    bool on[FIXED_SLOTS] = {};
    const unsigned flags = element->get_loader_kind_flags();
    const PGMIO_BITFIELD* data = element->get_bitfield();
    // An element without data counts as type 0, which leaves the key-security slot off.
    const unsigned type = data ? data->get_kex_device_type() : 0;
    // These two slots depend on the element and the cable, not on the action, so they are set
    // ahead of the switch.
    on[SLOT_REAL_TIME_ISP] = flags & PGM_KEX_REAL_TIME_ISP;
    on[SLOT_PFL_AT_HIGH_SPEED] = m_high_speed;
    switch (action) {
    case ACTION_PROGRAM:
        on[SLOT_ERASE] = on[SLOT_PROGRAM] = true;
        // Both spellings of the blank check are switched together, so an image that reads either
        // one gets the same answer.
        on[SLOT_BLANKCHECK] = on[SLOT_BLANK_CHECK] = mask & PGM_OP_BLANK_CHECK;
        on[SLOT_VERIFY] = mask & PGM_OP_VERIFY;
        on[SLOT_SECURE] = on[SLOT_SECURE_ALL] = mask & 0x10;
        on[SLOT_READ_USERCODE] = on[SLOT_READ_UES] = true;
        on[SLOT_INIT_CONFIGURATION] = flags & PGM_KEX_INIT_CONFIGURATION;
        break;
    case ACTION_VERIFY:
        on[SLOT_VERIFY] = on[SLOT_READ_USERCODE] = on[SLOT_READ_UES] = true;
        break;
    case ACTION_BLANK_CHECK:
        on[SLOT_BLANKCHECK] = on[SLOT_BLANK_CHECK] = true;
        break;
    case ACTION_CONFIGURE:
        on[SLOT_CONFIGURE] = on[SLOT_READ_USERCODE] = true;
        // Either source is enough: the element's own flag or the HALT_ON_CHIP_CC setting.
        on[SLOT_HALT_ON_CHIP_CC] = (flags & PGM_KEX_HALT_ON_CHIP_CC) || cfg_is_on("HALT_ON_CHIP_CC", false);
        break;
    case ACTION_EXAMINE:
        on[SLOT_EXAMINE] = true;
        break;
    case ACTION_KEY_PROGRAM:
    case ACTION_KEY_CONFIGURE:
        on[SLOT_KEY_SECURE] = type & PGMIO_KEX_SECURITY_OPTION;
        break;
    case ACTION_ERASE:
        on[SLOT_ERASE] = true;
        on[SLOT_BLANKCHECK] = on[SLOT_BLANK_CHECK] = mask & PGM_OP_BLANK_CHECK;
        break;
    // Of the codes that pass the range test only ACTION_CHECKSUM lands here; its list keeps just
    // the two slots set before the switch.
    default:
        break;
    }
    // Every slot gets an explicit "=0" or "=1". An erase without the blank-check bit in its mask
    // gives "DO_ERASE=1" and "DO_BLANKCHECK=0", for example.
    for (unsigned i = 0; i < FIXED_SLOTS; ++i)
        list[i] = on[i] ? INIT_SLOTS[i].on : INIT_SLOTS[i].off;
    return true;
}

void PGME_BCX::free_kex_init_list(const char** list)
{
    // Starts behind the literals of INIT_SLOTS, which must not be deleted, and stops at the first
    // null. Strings put there have to come from new[]; a list filled by make_kex_init_list alone
    // has nothing to free.
    for (unsigned i = FIXED_SLOTS; i < KEX_INIT_LIST_SLOTS && list[i]; ++i) {
        delete[] list[i];
        list[i] = nullptr;
    }
}

void PGME_BCX::report_kex_error(int status, int exit_code, long, const PGM_CHAIN_ELEMENT* element)
{
    // The status tells how the player fared, the exit code what the byte code decided. The exit
    // code is looked at only once the player itself ran to its end.
    if (status != KEX_SUCCESS) {
        pgme_post_msg(MSG_PGME::E::PROCESSING_ERROR(KEX_STATUS_TEXT(status)));
        return;
    }
    switch (exit_code) {
    case 2:
        pgme_post_msg(MSG_PGME::E::KEX_DEVICE_IDCODE_ERROR());
        break;
    case 4:
    case 10:
        pgme_post_msg(MSG_PGME::E::OPERATION_FAILED());
        break;
    case 5:
        pgme_post_msg(MSG_PGME::E::KEX_DEVICE_BLANK_CHECK_ERROR());
        break;
    case 6:
        pgme_post_msg(MSG_PGME::E::KEX_DEVICE_VERIFY_ERROR());
        break;
    case 7:
    case 9:
        pgme_post_msg(MSG_PGME::E::CONFIGURATION_FAILED());
        break;
    default:
        // A code the table does not know still fails, and says so.
        pgme_post_msg(MSG_PGME::E::UNREC_KEX_EXIT_CODE(exit_code,
                                                       element ? element->get_file_path().fullpath() : ""));
        break;
    }
}

bool PGME_BCX::run_action(int code, PGM_CHAIN_ELEMENT* element, PGM_CHAIN_ELEMENT* examine_element)
{
    // A failed action takes back the success of those before it.
    const unsigned succeeded = m_succeeded;
    // Zeroed up front, so each early return below counts as a failure without further code. After
    // two successes the count is 2; a failing third action leaves 0, and a success after that
    // makes it 1.
    m_succeeded = 0;
    const ACTION_ROW* row = nullptr;
    for (const ACTION_ROW& r : ACTIONS)
        if (r.code == code)
            row = &r;
    const char* list[KEX_INIT_LIST_SLOTS] = {};
    // A null element is let through to make_kex_init_list, which reports it; past this line the
    // element is not null.
    if (!row || !m_algorithm || !make_kex_init_list(list, code, element ? element->get_operation_mask() : 0, element))
        return false;
    const PGMIO_BITFIELD* data = element->get_bitfield();
    // A missing image is reported with the text of the player's I/O error status, though the
    // player never started.
    if (!data || !data->get_kex_buffer()) {
        pgme_post_msg(MSG_PGME::E::PROCESSING_ERROR(KEX_STATUS_TEXT(KEX_IO_ERROR)));
        return false;
    }
    const uint64_t start_us = gen_clock_now_us();
    // Progress is shown as a fraction of the last run's yields, which means nothing against a
    // different action.
    if (kex_previous_action != code)
        previous_yield_count = 0;
    long error_address = 0;
    int exit_code = 0;
    const int status = m_algorithm->bcx_execute(data->get_kex_buffer(), long(data->get_byte_size()), nullptr, 0,
                                                row->action, list, &error_address, &exit_code, examine_element);
    // Filled whatever the result, before the status is examined.
    if (m_programmer)
        m_programmer->set_percent_complete(100);
    // A stop by the user is posted as information, not as an error, but still returns false and so
    // drops the earlier successes. The yield count goes too, so the next run is not measured
    // against it.
    if (status == KEX_USER_ABORT) {
        previous_yield_count = 0;
        pgme_post_msg(MSG_PGME::I::OPERATION_CANCELLED());
        free_kex_init_list(list);
        return false;
    }
    free_kex_init_list(list);
    if (status != KEX_SUCCESS || exit_code != 0) {
        report_kex_error(status, exit_code, error_address, element);
        return false;
    }
    // Reached on success only; a failed or cancelled run leaves the earlier code in place.
    kex_previous_action = code;
    // Integer division drops the fraction: 12900000 microseconds are logged as 12 seconds.
    if (row->timing)
        msg_vdebug_impl(MSG_D_LEVEL_2, "%s",
                        VORDAN::fmt_sprintf(row->timing, int((gen_clock_now_us() - start_us) / 1000000)).c_str());
    m_succeeded = succeeded + 1;
    return true;
}

bool PGME_BCX::kex_program_one_part(PGM_CHAIN_ELEMENT* e) { return run_action(ACTION_PROGRAM, e, nullptr); }
bool PGME_BCX::kex_verify_one_part(PGM_CHAIN_ELEMENT* e) { return run_action(ACTION_VERIFY, e, nullptr); }
bool PGME_BCX::kex_blank_check_one_part(PGM_CHAIN_ELEMENT* e) { return run_action(ACTION_BLANK_CHECK, e, nullptr); }
bool PGME_BCX::kex_configure_one_part(PGM_CHAIN_ELEMENT* e) { return run_action(ACTION_CONFIGURE, e, nullptr); }
bool PGME_BCX::kex_checksum_one_part(PGM_CHAIN_ELEMENT* e) { return run_action(ACTION_CHECKSUM, e, nullptr); }
// The one action that hands the player a second element: `e` supplies the image and the flags,
// `examine_element` goes along to the export-array callback. The other actions pass null there.
bool PGME_BCX::kex_examine_one_part(PGM_CHAIN_ELEMENT* e, PGM_CHAIN_ELEMENT* examine_element)
{
    return run_action(ACTION_EXAMINE, e, examine_element);
}
bool PGME_BCX::kex_key_program_one_part(PGM_CHAIN_ELEMENT* e) { return run_action(ACTION_KEY_PROGRAM, e, nullptr); }
bool PGME_BCX::kex_key_configure_one_part(PGM_CHAIN_ELEMENT* e)
{
    return run_action(ACTION_KEY_CONFIGURE, e, nullptr);
}
bool PGME_BCX::kex_erase_one_part(PGM_CHAIN_ELEMENT* e) { return run_action(ACTION_ERASE, e, nullptr); }

bool PGME_BCX_SINGLE_DEVICE::kex_program_setup(PGME_HW_ALGORITHM* adapter)
{
    if (!adapter || !adapter->get_element()) {
        MSG_INTERNAL_ERROR::report("adapter != NULL", "PGME", __FILE__, __LINE__);
        return false;
    }
    // Works on the adapter's own open, chain and element, and lives only for this call.
    PGME_BCX_SINGLE_DEVICE single(adapter->get_open(), adapter->get_chain(), adapter->get_element());
    // A refused command would otherwise fail the run without a word.
    single.name_refused_commands();
    return single.setup();
}

// Has a single way out, so that the adapter manager's end matches its begin on each path, and the
// chain is unlocked exactly when the lock was obtained.
bool PGME_BCX_SINGLE_DEVICE::setup()
{
    PGMIO_ADAPTER_MANAGER::get_instance()->begin();
    bool ok = false;
    const TAPX_ERROR error = tapx_lock_chain(m_chain, 10000);
    if (error != 0) {
        decode_error(error);
    } else {
        if (initialize_adapter()) {
            const PGM_DEVICE* device = m_element->get_device();
            switch (device ? device->get_family_type() : 0) {
            case DEV_FAMILY_KEDRA:
                ok = kex_program_setup_kedra();
                break;
            case DEV_FAMILY_LORIX1:
            case DEV_FAMILY_LORIX2:
                ok = kex_program_setup_cpld();
                break;
            case DEV_FAMILY_ZENTI:
            case DEV_FAMILY_ZENTI_48:
                ok = kex_program_setup_ZENTI();
                break;
            // A family without a set-up, or an element without a device (family 0 unless a case
            // matches it), leaves the result false.
            default:
                break;
            }
        }
        tapx_unlock_chain(m_chain);
    }
    PGMIO_ADAPTER_MANAGER::get_instance()->end();
    return ok;
}

bool PGME_BCX_SINGLE_DEVICE::initialize_adapter()
{
    // Tested ahead of identify, so a bad variant index never reaches the hardware.
    if (m_bad_variant) {
        MSG_INTERNAL_ERROR::report("variant index < variant count", "PGME", __FILE__, __LINE__);
        return false;
    }
    return identify();
}

bool PGME_BCX_SINGLE_DEVICE::kex_program_setup_cpld()
{
    if (!pin_continuity_check()) {
        pgme_post_msg(MSG_PGME::E::BACKWARDS_CHECK_ERROR());
        return false;
    }
    if (!adjust_voltages({0, 0, 0}))
        return false;
    // The step functions and delay return 0 for success, while adjust_voltages returns true for
    // it; mind the opposite senses when changing these conditions.
    if (cpld_power_on_steps() != 0) {
        // Back to the programming supplies before giving up.
        adjust_voltages({1, 0, 0});
        return false;
    }
    // Both results are taken before either is tested, so the supplies are switched back even when
    // the delay fails. The programming mode is entered only when both succeeded.
    const bool settled = delay(200000) == 0;
    const bool powered = adjust_voltages({1, 0, 0});
    // Both LORIX kinds take the LORIX2 programming mode here.
    return settled && powered && lorix2_prog_verf();
}

bool PGME_BCX_SINGLE_DEVICE::kex_program_setup_kedra() { return pin_continuity_check() && kedra_power_on(); }

bool PGME_BCX_SINGLE_DEVICE::kex_program_setup_ZENTI()
{
    if (!pin_continuity_check() || !adjust_voltages({0, 0, 0}))
        return false;
    if (zenti_power_on_steps() != 0) {
        adjust_voltages({1, 0, 0});
        return false;
    }
    // The order matters: the wait comes first, then the supplies, then the mode pins, and the
    // first failure skips the steps after it.
    return delay(150000) == 0 && adjust_voltages({1, 0, 0}) && zenti_prog_verf_pin_steps() == 0;
}
