// Design-security key programming over JTAG: volatile and non-volatile keys, the security option.
#include "pgme_ekp_algorithm.h"

#include "devdb.h"
#include "pgme_msgs.h"
#include "sup_ini.h"
#include "vordan_fmt.h"

#include <string>

namespace {

// Writes the design security key, and optionally the security option, into each selected device
// and reads the key state back to confirm it. program walks the chain one device at a time:
// set_active_device points m_element at it, init picks the procedure, locks the hardware and
// refuses devices whose present state rules the job out, then program_masked_state or
// program_standard does the work. Each get_ekp_state call leaves its result in m_key_state and
// m_raw_key_state, which the next step tests. end has to follow program, even a failed one,
// because it puts the TCK control back.
const unsigned EKP_FAMILIES[] = {6, 7, 8, 9, 15, 19, 54, 58, 64, 65, 66, 69, 70, 71};

// Opcodes are claimed by their first 10 bits; 1023 marks a role the device
// does not have.
constexpr unsigned OPCODE_BITS = 10;
constexpr unsigned NO_OPCODE = 1023;

constexpr unsigned LOCK_TIMEOUT_MS = 10000;
// Bit 21 lies above the longest state register (21 bits, 0 to 20), so no real read can produce
// this value.
constexpr unsigned RAW_NOT_READ = 0x200000;
constexpr unsigned STATE_NOT_DECIDED = 23;
constexpr unsigned NO_EXPECTED_STATE = 0xFFFFFFFF;

// User-INI value 97, bit 0x20000: program a volatile key whatever the family.
constexpr unsigned USER_INI_OPTIONS = 97;
constexpr unsigned FORCE_VOLATILE_KEY = 0x20000;

// load_instruction selectors: 1 adds 16 idle clocks, this one none.
constexpr unsigned WITH_IDLE = 1;
constexpr unsigned WITHOUT_IDLE = 15;
// load_dr's value for key and fuse shifts.
constexpr unsigned KEY_SHIFT = 6;
// Run-Test/Idle flags of the long idles.
constexpr unsigned LONG_IDLE = 3;
// VPP of the pin-controlled family on cable pins 3 and 4 (mask 24): 16
// applies it ("pins low"), 24 removes it ("pins high").
constexpr unsigned VPP_PINS = 24;
constexpr unsigned VPP_ON = 16;
constexpr unsigned VPP_OFF = 24;

// Raw key-state bits the sequences test.
constexpr unsigned RAW_NV_SECURED = 0x04;
constexpr unsigned RAW_V_SECURED = 0x10;  // also family 5's tamper bit
constexpr unsigned RAW_VERIFY_IGNORED = 0x100;
constexpr unsigned RAW_DISABLED = 0x80;
constexpr unsigned RAW_NV_KEY = 0x0A;
// Family 5's masks: the bits compared and those decoded.
constexpr unsigned MASKED_DECODE = 0x680FF;

// Device families with their own steps.
constexpr unsigned FAMILY_POWER_UP = DEV_FAMILY_FPGA_66;  // powered up before the state read; may skip verifying

enum KEY_KIND { KEY_NON_VOLATILE, KEY_AS_ELEMENT_SAYS, KEY_VOLATILE };

// What each key block is, by EKP_ALG_FAMILY.
struct KEY_BLOCK {
    KEY_KIND key;
    unsigned idle_count;    // clocks after a key or fuse shift
    unsigned state_length;  // key-state register, bits
    // Such a register is read with one extra leading bit when a state is expected: 9 bits become a
    // 10-bit shift.
    bool verify_read;
};

// The rows stand in the order of EKP_ALG_FAMILY and are found by index. A value added to the enum
// without a row here would get zeros: a non-volatile key, no clocks and a register of 0 bits.
constexpr KEY_BLOCK KEY_BLOCKS[EKP_ALG_FAMILY_COUNT] = {
    {KEY_NON_VOLATILE, 256, 4, false},
    {KEY_AS_ELEMENT_SAYS, 1024, 4, false},
    {KEY_AS_ELEMENT_SAYS, 1024, 6, false},
    {KEY_VOLATILE, 1024, 4, false},
    {KEY_AS_ELEMENT_SAYS, 1024, 9, true},
    {KEY_AS_ELEMENT_SAYS, 1024, 21, false},
};

struct FAMILY_OF_DEVICE {
    unsigned device_family;
    EKP_ALG_FAMILY family;
};

// Has to cover the same device families as EKP_FAMILIES: one listed only there would be marked as
// supported and then be refused by choose_family.
constexpr FAMILY_OF_DEVICE FAMILY_OF_DEVICES[] = {
    {6, EKP_ALG_FAMILY_PIN_CONTROLLED},  {64, EKP_ALG_FAMILY_PIN_CONTROLLED}, {65, EKP_ALG_FAMILY_PIN_CONTROLLED},
    {7, EKP_ALG_FAMILY_STANDARD},        {70, EKP_ALG_FAMILY_STANDARD},       {71, EKP_ALG_FAMILY_STANDARD},
    {58, EKP_ALG_FAMILY_MIRVAK},         {69, EKP_ALG_FAMILY_VOLATILE_ONLY},  {8, EKP_ALG_FAMILY_PELVRAV},
    {9, EKP_ALG_FAMILY_PELVRAV},         {19, EKP_ALG_FAMILY_PELVRAV},        {66, EKP_ALG_FAMILY_PELVRAV},
    {15, EKP_ALG_FAMILY_MASKED_STATE},   {54, EKP_ALG_FAMILY_MASKED_STATE},
};

// When init goes on after reporting a state.
enum GO_ON { GO_ON_ALWAYS, GO_ON_NEVER, GO_ON_VOLATILE, GO_ON_VOLATILE_WITHOUT_TCK };

// The text reaches a printf-style formatter with a single int, so a text needs exactly one %d.
// State 0 may have none, because report_state returns before using it.
struct KEY_STATE_REPORT {
    const char* text;  // %d: the device's 1-based position
    GO_ON go_on;
};

#define NV_KEY_FAILED "Detected failed attempt to program the non-volatile design security key on device %d"

// The key states 0 to 23, in order.
constexpr KEY_STATE_REPORT KEY_STATE_REPORTS[] = {
    {nullptr, GO_ON_ALWAYS},
    {"Device %d has already had a volatile design security key successfully programmed for optional-secure "
     "bitstream configuration.  It can accept both secured and unsecured configuration bitstreams",
     GO_ON_ALWAYS},
    {"Device %d has already had a volatile design security key successfully programmed for exclusive-secure "
     "bitstream configuration.  It can only accept secured configuration bitstreams",
     GO_ON_VOLATILE},
    {"Device %d has already had a locked volatile design security key successfully programmed for "
     "exclusive-secure bitstream configuration.  It can only accept secured configuration bitstreams",
     GO_ON_NEVER},
    {"Device %d has already had a volatile design security key successfully programmed for optional-secure "
     "bitstream configuration and reduced JTAG functionality.  It can accept both secured and unsecured "
     "configuration bitstreams",
     GO_ON_VOLATILE_WITHOUT_TCK},
    {"Device %d has already had a volatile design security key successfully programmed for exclusive-secure "
     "bitstream configuration and reduced JTAG functionality.  It can only accept secured configuration bitstreams",
     GO_ON_VOLATILE},
    {"Device %d has already had a volatile design security key successfully programmed for optional-secure "
     "bitstream configuration and factory test-mode disabled.  It can accept both secured and unsecured "
     "configuration bitstreams",
     GO_ON_ALWAYS},
    {"Device %d has already had a volatile design security key successfully programmed for exclusive-secure "
     "bitstream configuration and factory test-mode disabled.  It can only accept secured configuration "
     "bitstreams",
     GO_ON_VOLATILE},
    {"Device %d has already had a locked volatile design security key successfully programmed for "
     "exclusive-secure bitstream configuration and factory test-mode disabled.  It can only accept secured "
     "configuration bitstreams",
     GO_ON_NEVER},
    {"Device %d has already had a non-volatile design security key successfully programmed for optional-secure "
     "bitstream configuration.  It can accept both secured and unsecured configuration bitstreams",
     GO_ON_NEVER},
    {"Device %d has already had a non-volatile design security key successfully programmed for exclusive-secure "
     "bitstream configuration.  It can only accept secured configuration bitstreams",
     GO_ON_NEVER},
    {"Device %d has already had a non-volatile design security key successfully programmed for exclusive-secure "
     "bitstream configuration with the tamper protection bit set.  It can only accept secured configuration "
     "bitstreams",
     GO_ON_NEVER},
    {"Device %d has already had a non-volatile design security key successfully programmed for optional-secure "
     "bitstream configuration and reduced JTAG functionality.  It can accept both secured and unsecured "
     "configuration bitstreams",
     GO_ON_NEVER},
    {"Device %d has already had a non-volatile design security key successfully programmed for optional-secure "
     "bitstream configuration and factory test-mode disabled.  It can accept both secured and unsecured "
     "configuration bitstreams",
     GO_ON_NEVER},
    {"Device %d has already had a non-volatile design security key successfully programmed for exclusive-secure "
     "bitstream configuration and reduced JTAG functionality.  It can only accept secured configuration "
     "bitstreams",
     GO_ON_NEVER},
    {"Device %d has already had a non-volatile design security key successfully programmed for exclusive-secure "
     "bitstream configuration and factory test-mode disabled.  It can only accept secured configuration "
     "bitstreams",
     GO_ON_NEVER},
    {"Device %d has been successfully programmed for reduced JTAG functionality.  It can accept both secured and "
     "unsecured configuration bitstreams",
     GO_ON_VOLATILE_WITHOUT_TCK},
    {NV_KEY_FAILED, GO_ON_NEVER},
    {"Device %d is disabled. It cannot accept any configuration bitstreams", GO_ON_NEVER},
    {NV_KEY_FAILED, GO_ON_NEVER},
    {NV_KEY_FAILED, GO_ON_NEVER},
    {NV_KEY_FAILED, GO_ON_NEVER},
    {"Detected failed attempt to configure the volatile design security key on device %d", GO_ON_NEVER},
    {NV_KEY_FAILED, GO_ON_NEVER},
};
#undef NV_KEY_FAILED
// The row number is the key state, so a new row in the middle would shift the meaning of those
// that follow; the count check would not catch two swapped rows.
static_assert(sizeof(KEY_STATE_REPORTS) / sizeof(KEY_STATE_REPORTS[0]) == STATE_NOT_DECIDED + 1,
              "one report per key state");

// Raw state values (mask bits cleared) and the key states they mean.
struct STATE_MAP {
    unsigned value;
    unsigned state;
};

// The lookup is exact, so a value missing here leaves the state at STATE_NOT_DECIDED.
constexpr STATE_MAP PIN_CONTROLLED_STATES[] = {{1, 1}, {8, 9}, {12, 10}, {14, 11}};
constexpr STATE_MAP STANDARD_STATES[] = {{1, 1}, {10, 9}, {14, 11}};
constexpr STATE_MAP MIRVAK_STATES[] = {{1, 1},   {10, 9},  {14, 11}, {16, 2}, {17, 2}, {32, 16},
                                       {33, 4},  {42, 12}, {46, 14}, {48, 5}, {49, 5}};
constexpr STATE_MAP VOLATILE_ONLY_STATES[] = {{1, 1}};
// Families 4 and 5: values with a non-volatile key, and the others.
constexpr STATE_MAP NV_KEY_STATES[] = {{10, 9}, {14, 11}, {42, 13}, {46, 15}};
// The zero row matters: a raw value of 0x100 is not empty, but becomes 0 once RAW_VERIFY_IGNORED
// is cleared, and must then count as no key instead of undecided.
constexpr STATE_MAP OTHER_STATES[] = {{0, 0},  {1, 1},  {16, 2},  {17, 2}, {32, 17},
                                      {33, 6}, {48, 7}, {49, 7},  {81, 3}, {113, 8}};

struct STATE_TABLE {
    const STATE_MAP* rows;
    size_t n_rows;
};

// Takes the length from the array type, so tables grow without a separate count. It keeps a
// pointer, so the array needs static lifetime.
template <size_t N>
constexpr STATE_TABLE table_of(const STATE_MAP (&rows)[N])
{
    return STATE_TABLE{rows, N};
}

// The tables of the families that decode by table alone, by EKP_ALG_FAMILY.
constexpr STATE_TABLE FAMILY_STATE_TABLES[] = {table_of(PIN_CONTROLLED_STATES), table_of(STANDARD_STATES),
                                               table_of(MIRVAK_STATES), table_of(VOLATILE_ONLY_STATES)};
// Families with a number below this one decode by table alone; the rest go through the switch in
// get_ekp_state.
constexpr size_t N_FAMILY_STATE_TABLES = sizeof(FAMILY_STATE_TABLES) / sizeof(FAMILY_STATE_TABLES[0]);

// The state of `value` in the table; `state` stays as it was for a value the
// table does not hold.
void map_state(const STATE_TABLE& table, unsigned value, unsigned& state)
{
    for (size_t i = 0; i < table.n_rows; ++i)
        if (table.rows[i].value == value)
            state = table.rows[i].state;
}

void internal_error(const char* text, int line)
{
    MSG_INTERNAL_ERROR::report(text, "PGME", __FILE__, line);
}

// A server call's result: errors are posted.
bool server_ok(TAPX_ERROR error)
{
    if (error == 0)
        return true;
    decode_error(error);
    return false;
}

unsigned low_bits_mask(unsigned bits)
{
    // Shifting a 32-bit value by 32 is undefined, so that width is handled apart; 9 bits give
    // 0x1FF.
    return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
}

} // namespace

PGME_JTAG_EKP_ALGORITHM::PGME_JTAG_EKP_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter,
                                                 TAPX_CHAIN* tapx_chain)
    : PGME_JTAG_ALGORITHM(programmer, shifter->get_device_chain(), tapx_chain, "EKP",
                          "JTAG multi-device EKP programming algorithm", "2.0", false)
{
    m_jtag_chain = shifter;
    for (unsigned family : EKP_FAMILIES)
        set_family_mask(family);
    // Fills m_op_mask, which the loop below tests, and needs m_jtag_chain and the family mask to
    // be set already.
    reset_flags();
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (tap >= m_device_chain->size() || !m_op_mask[tap].active())
            continue;
        for (PGM_INSTR_NAME role = 0; role < DEVDB_INSTR_COUNT; ++role) {
            const PGM_BIT_ARRAY* opcode = element->instr(role);
            const unsigned code = opcode ? opcode->get_data_in_dword(0, OPCODE_BITS) : NO_OPCODE;
            if (code != NO_OPCODE)
                m_instruction_codes.push_back(code);
        }
        // The opcodes of the first active device are taken for the complete chain; lock receives
        // this same list for each device.
        break;
    }
}

// Selects what the following shifts act on. DEFAULT_STATE activates every matching element that
// asks for programming but leaves m_element null; a TAP position activates that one alone and
// makes it m_element. Returns false when nothing was selected, which program uses to skip
// positions. The second argument is ignored.
bool PGME_JTAG_EKP_ALGORITHM::set_active_device(unsigned index, unsigned)
{
    m_n_active = 0;
    m_element = nullptr;
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned mask = element->get_operation_mask();
        if (mask == 0 || !pgme_in_families(element, *m_family_mask, m_device_chain->size()) ||
            !element->is_ekp(false))
            continue;
        const unsigned tap = element->get_tap_position();
        m_op_mask[tap].set_active(false);
        if (mask & PGM_OP_PROGRAM) {
            const bool selected = index == DEFAULT_STATE || index == tap;
            m_op_mask[tap].set_active(selected);
            if (selected) {
                ++m_n_active;
                if (index != DEFAULT_STATE) {
                    if (m_element)
                        internal_error("m_n_active == 1", __LINE__);
                    m_element = element;
                }
            }
        } else if (mask & (PGM_OP_BLANK_CHECK | PGM_OP_VERIFY | PGM_OP_EXAMINE | PGM_OP_SECURE)) {
            internal_error("Invalid operation", __LINE__);
        }
    }
    m_jtag_chain->set_padding(index);
    m_jtag_chain->set_mask(m_op_mask);
    m_active_device = index;
    return m_n_active != 0;
}

void PGME_JTAG_EKP_ALGORITHM::reset_flags()
{
    set_active_device(DEFAULT_STATE, DEFAULT_STATE);
}

TAPX_OPEN* PGME_JTAG_EKP_ALGORITHM::selected_open()
{
    if (!m_element || !m_open_ids)
        return nullptr;
    const unsigned slot = get_id_index(m_element->get_tap_position());
    return slot < m_device_chain->size() ? m_open_ids[slot] : nullptr;
}

// Clocks first, then the wait; a zero skips its half, so (open, 0, 500) only waits 500
// microseconds.
bool PGME_JTAG_EKP_ALGORITHM::rti_and_delay(TAPX_OPEN* open, unsigned idle_clocks, unsigned microseconds)
{
    if (idle_clocks != 0 && !server_ok(tapx_run_test_idle(open, idle_clocks)))
        return false;
    return microseconds == 0 || server_ok(tapx_delay(open, microseconds));
}

// Translates the device family into one of the key procedures and fixes the values that later
// steps read: key kind, idle clocks, register length and verify mode.
bool PGME_JTAG_EKP_ALGORITHM::choose_family()
{
    const PGM_DEVICE* device = m_element->get_device();
    const unsigned device_family = device ? device->get_user_family_type() : 0;
    const FAMILY_OF_DEVICE* found = nullptr;
    for (const FAMILY_OF_DEVICE& row : FAMILY_OF_DEVICES)
        if (row.device_family == device_family)
            found = &row;
    if (!found) {
        internal_error("Family is unsupported for EKP programming", __LINE__);
        return false;
    }
    m_ekp_alg_family = found->family;
    const KEY_BLOCK& block = KEY_BLOCKS[m_ekp_alg_family];
    m_volatile_key = block.key == KEY_VOLATILE ||
                     (block.key == KEY_AS_ELEMENT_SAYS && m_element->get_volatile_key_flag());
    m_key_idle_count = block.idle_count;
    m_n_verify_bits = block.state_length;
    m_verify_read = block.verify_read && !(device_family == FAMILY_POWER_UP && m_element->get_no_verify_flag());
    // The user option is applied after the family's own rule, which would otherwise overwrite it;
    // it changes only the key kind.
    const unsigned options = unsigned(cfg_get_user_ini_int_value(USER_INI_OPTIONS, 0));
    if (options != 0 && (options & FORCE_VOLATILE_KEY))
        m_volatile_key = true;
    return true;
}

bool PGME_JTAG_EKP_ALGORITHM::wants_security_option() const
{
    const PGMIO_BITFIELD* data = m_element ? m_element->get_bitfield() : nullptr;
    return data && (data->get_kex_device_type() & PGMIO_KEX_SECURITY_OPTION);
}

// Must succeed before set_tck_frequency, shift_key and the fuse step, which use the bitfield
// without testing it for null.
bool PGME_JTAG_EKP_ALGORITHM::has_key_data() const
{
    const PGMIO_BITFIELD* data = m_element->get_bitfield();
    if (data && data->get_n_key_bits() != 0 && data->get_key_data_base_address())
        return true;
    pgme_post_msg(MSG_PGME::E::INVALID_INPUT_FILE("key", m_element->get_file_path().fullpath(),
                                                   "It holds no design security key for the device."));
    return false;
}

// Sets the clock the file asks for, under a chain lock of its own, and leaves the clock alone when
// the job needs none or the file names none.
bool PGME_JTAG_EKP_ALGORITHM::set_tck_frequency()
{
    if (!server_ok(tapx_lock_chain(m_chain, LOCK_TIMEOUT_MS)))
        return false;
    bool ok = true;
    const unsigned hz = m_element->get_bitfield()->get_tck_freq();
    if (m_tck_wanted && hz != 0) {
        // The parameter takes whole kilohertz, so 150000 Hz is passed as 150. The value goes in
        // before the control is switched on.
        const bool set = tapx_set_parameter(m_chain, "Set_TCK_Frequency_KHz", hz / 1000) == 0 &&
                         tapx_set_parameter(m_chain, "Set_TCK_Frequency_Control", 1) == 0;
        // A control that an earlier device set stays set until end puts it back.
        if (set)
            m_tck_set = true;
        if (!set) {
            pgme_post_msg(MSG_PGME::I::BCX_MESSAGE("Current hardware doesn't support security key programming"));
            ok = cfg_is_on("PGME_DISABLE_EKP_SNOB_MODE", false);
        }
    }
    if (!server_ok(tapx_unlock_chain(m_chain)))
        return false;
    return ok;
}

void PGME_JTAG_EKP_ALGORITHM::unlock_device(TAPX_OPEN* open)
{
    server_ok(tapx_unlock(open));
}

bool PGME_JTAG_EKP_ALGORITHM::power_up_and_read_id(TAPX_OPEN* open, unsigned index)
{
    return load_instruction(DEVDB_INSTR_POWER_UP, WITH_IDLE, nullptr) && server_ok(tapx_delay(open, 100000)) &&
           server_ok(tapx_run_test_idle(open, 100000)) && read_id_code(index, true, true) == 1;
}

bool PGME_JTAG_EKP_ALGORITHM::read_initial_state(TAPX_OPEN* open, unsigned index)
{
    const unsigned device_family = m_element->get_device()->get_user_family_type();
    if (device_family == FAMILY_POWER_UP)
        return power_up_and_read_id(open, index) && get_ekp_state(false, 0, NO_EXPECTED_STATE);
    // Expected state 0 means that none of the masked bits may be set. The volatile mask leaves out
    // bit 0, so a raw state of 0x01 passes and a volatile key can be replaced.
    if (m_ekp_alg_family == EKP_ALG_FAMILY_MASKED_STATE)
        return get_ekp_state(false, m_volatile_key ? 0x680E0 : 0x600AE, 0);
    return get_ekp_state(false, 0, NO_EXPECTED_STATE);
}

// Returns whether init may go on with the device. State 0 passes silently; others are announced
// first, with index 0 shown as device 1.
bool PGME_JTAG_EKP_ALGORITHM::report_state(unsigned index)
{
    if (m_key_state == 0)
        return true;
    const unsigned state = m_key_state < STATE_NOT_DECIDED ? m_key_state : STATE_NOT_DECIDED;
    const KEY_STATE_REPORT& report = KEY_STATE_REPORTS[state];
    pgme_post_msg(MSG_PGME::I::BCX_MESSAGE(VORDAN::fmt_sprintf(report.text, int(index + 1))));
    switch (report.go_on) {
    case GO_ON_ALWAYS:
        return true;
    case GO_ON_VOLATILE:
        return m_volatile_key;
    case GO_ON_VOLATILE_WITHOUT_TCK:
        // A volatile key may still be written here, but only by a job that does not need its own
        // TCK frequency.
        return m_volatile_key && !m_tck_wanted;
    case GO_ON_NEVER:
        break;
    }
    return false;
}

bool PGME_JTAG_EKP_ALGORITHM::check_device_answers(TAPX_OPEN* open, unsigned index)
{
    if (m_element->get_device()->get_user_family_type() == FAMILY_POWER_UP)
        return true;
    const bool volatile_only = m_ekp_alg_family == EKP_ALG_FAMILY_VOLATILE_ONLY;
    if (read_id_code(index, true, !volatile_only) == 1)
        return true;
    // These devices may need their key block powered up before they answer.
    return volatile_only && power_up_and_read_id(open, index);
}

// Prepares one device in a fixed order: procedure and key data, chain lock, clock, device lock and
// reset, then the state and identity checks. set_active_device must have chosen the device. On
// success the locks stay held for the programming steps and program releases them.
bool PGME_JTAG_EKP_ALGORITHM::init(unsigned index)
{
    if (!m_element) {
        internal_error("m_element", __LINE__);
        return false;
    }
    if (!choose_family() || !has_key_data())
        return false;
    // A special clock is needed for every non-volatile key outside the masked-state family, and
    // for a volatile key only where the security option follows. It is settled here because
    // set_tck_frequency and report_state both read it.
    m_tck_wanted = m_ekp_alg_family != EKP_ALG_FAMILY_MASKED_STATE &&
                   (!m_volatile_key || ((m_ekp_alg_family == EKP_ALG_FAMILY_MIRVAK ||
                                         m_ekp_alg_family == EKP_ALG_FAMILY_PELVRAV) &&
                                        wants_security_option()));
    if (!lock(m_instruction_codes.data(), unsigned(m_instruction_codes.size()), TAPX_PACK_QUEUE)) {
        unlock(true);
        return false;
    }
    if (!set_tck_frequency())
        return false;
    TAPX_OPEN* open = selected_open();
    if (!server_ok(tapx_lock(open, LOCK_TIMEOUT_MS, TAPX_PACK_QUEUE)) || !server_ok(tapx_test_logic_reset(open)))
        return false;
    if (read_initial_state(open, index) && report_state(index) && check_device_answers(open, index))
        return true;
    // program calls tapx_unlock for the device only after a successful init, so it is released
    // here.
    unlock_device(open);
    return false;
}

// Reads the key-state register and decodes it into m_key_state. For the masked-state family mask
// names the bits to compare with expected; for the others it names bits to ignore. True means only
// that the read worked: an unknown value also returns true, with state 23, so callers must test
// m_key_state.
bool PGME_JTAG_EKP_ALGORITHM::get_ekp_state(bool power_up, unsigned mask, unsigned expected)
{
    if (!m_element) {
        internal_error("m_element", __LINE__);
        return false;
    }
    TAPX_OPEN* open = selected_open();
    const unsigned length_mask = low_bits_mask(m_n_verify_bits);
    bool ok = true;
    if (power_up)
        ok = load_instruction(DEVDB_INSTR_KEY_ENABLE, WITH_IDLE, nullptr) && server_ok(tapx_delay(open, 100000));
    ok = ok && load_instruction(DEVDB_INSTR_KEY_STATE, WITH_IDLE, nullptr);

    unsigned raw = 0;
    bool verify_failed = false;
    unsigned char in[4] = {0, 0, 0, 0};
    // The expected state is sent along only where the family supports it; elsewhere a plain read
    // follows and expected matters only to the compare below.
    if (ok && expected != NO_EXPECTED_STATE && m_verify_read) {
        if (m_n_verify_bits + 1 > 32) {
            internal_error("(m_n_verify_bits + 1) <= (sizeof(DWORD) << 3)", __LINE__);
            ok = false;
        } else {
            // The device answers a leading verify bit before its state.
            const unsigned write = expected & length_mask;
            const unsigned char out[4] = {static_cast<unsigned char>(write), static_cast<unsigned char>(write >> 8),
                                          static_cast<unsigned char>(write >> 16),
                                          static_cast<unsigned char>(write >> 24)};
            // One bit longer than the register. An answer of 34 has verify bit 0 and state 17; 35
            // has the same state but reports a mismatch.
            ok = m_jtag_chain->swap_dr(m_n_verify_bits + 1, out, in, 0, open, 0) && server_ok(tapx_flush(open));
            const unsigned value = unsigned(in[0]) | unsigned(in[1]) << 8 | unsigned(in[2]) << 16 |
                                   unsigned(in[3]) << 24;
            raw = (value >> 1) & length_mask;
            verify_failed = (value & 1) != 0;
        }
    } else if (ok) {
        if (m_n_verify_bits > 32) {
            internal_error("m_n_verify_bits <= (sizeof(DWORD) << 3)", __LINE__);
            ok = false;
        } else {
            ok = m_jtag_chain->read_dr(m_n_verify_bits, in, false, 0, open, 0) && server_ok(tapx_flush(open));
            raw = (unsigned(in[0]) | unsigned(in[1]) << 8 | unsigned(in[2]) << 16 | unsigned(in[3]) << 24) &
                  length_mask;
        }
    }
    if (!ok) {
        m_raw_key_state = RAW_NOT_READ;
        m_key_state = STATE_NOT_DECIDED;
        return false;
    }
    m_raw_key_state = raw;
    if (verify_failed) {
        // State 0 here is not a finding; the false result has to be tested first, as expect_state
        // does.
        m_key_state = 0;
        return false;
    }

    m_key_state = 0;
    // An empty register is no key; but where family 5 expects a key, an
    // empty register is a key that did not take and goes to the compare.
    const bool expects_key = m_ekp_alg_family == EKP_ALG_FAMILY_MASKED_STATE && expected != 0;
    if (raw == 0 && !expects_key)
        return true;
    m_key_state = STATE_NOT_DECIDED;
    // Mask 32 turns a raw 42 into 10, which the MIRVAK table maps to state 9; with mask 0 the same
    // raw value is state 12.
    unsigned value = raw & ~mask;
    if (m_ekp_alg_family < N_FAMILY_STATE_TABLES) {
        map_state(FAMILY_STATE_TABLES[m_ekp_alg_family], value, m_key_state);
        return true;
    }
    switch (m_ekp_alg_family) {
    case EKP_ALG_FAMILY_PELVRAV:
        value &= ~RAW_VERIFY_IGNORED;
        check_28nm_20nm_device_state(value);
        break;
    case EKP_ALG_FAMILY_MASKED_STATE:
        // Taken from the unmasked value, because the masks used before the option is written leave
        // this bit out. program_masked_state reads it to skip an option already set.
        m_tamper_bit = (raw & RAW_V_SECURED) != 0;
        // After a non-volatile key, raw 0x0B with mask 0x600AE leaves 0x0A, the expected 10, and
        // gives state 9. Bits outside the mask do not disturb the result.
        if ((mask & raw) == expected) {
            m_key_state = expected == 0 ? 0 : m_volatile_key ? 1 : 9;
        } else if (expected == 0) {
            // Something is already in the device, so it is named instead of compared: for a
            // non-volatile job raw 0x0A decodes to state 9.
            value = raw & MASKED_DECODE;
            check_28nm_20nm_device_state(value);
            if (m_key_state == STATE_NOT_DECIDED && m_volatile_key)
                m_key_state = 22;
        } else {
            // A wrong value after programming becomes a failure state, 22 or 21, which
            // program_masked_state looks for.
            m_key_state = m_volatile_key ? 22 : 21;
        }
        break;
    default:
        internal_error("Illegal EKP algorithm", __LINE__);
        return false;
    }
    return true;
}

void PGME_JTAG_EKP_ALGORITHM::check_28nm_20nm_device_state(unsigned& value)
{
    // The disabled bit outranks the rest: 0x8A is state 18, not a key state.
    if (value & RAW_DISABLED) {
        value = RAW_DISABLED;
        m_key_state = 18;
    } else if (value & RAW_NV_KEY) {
        // Bit 0 does not matter once a non-volatile key bit is set: 0x0B is looked up as 0x0A and
        // gives state 9.
        value &= ~1u;
        map_state(table_of(NV_KEY_STATES), value, m_key_state);
    } else {
        map_state(table_of(OTHER_STATES), value, m_key_state);
    }
}

bool PGME_JTAG_EKP_ALGORITHM::shift_bits(TAPX_OPEN* open, unsigned n_bits, const unsigned char* bits)
{
    return m_jtag_chain->load_dr(n_bits, bits, KEY_SHIFT, open, 0, 0);
}

bool PGME_JTAG_EKP_ALGORITHM::shift_key(TAPX_OPEN* open)
{
    const PGMIO_BITFIELD* data = m_element->get_bitfield();
    return shift_bits(open, data->get_n_key_bits(), data->get_key_data_base_address());
}

bool PGME_JTAG_EKP_ALGORITHM::shift_zero(TAPX_OPEN* open)
{
    const unsigned char zero = 0;
    return shift_bits(open, 1, &zero);
}

bool PGME_JTAG_EKP_ALGORITHM::pins(TAPX_OPEN* open, bool low)
{
    return server_ok(tapx_direct_pin_control(open, VPP_PINS, low ? VPP_ON : VPP_OFF, nullptr));
}

// A failed read and a wrong state end in the same message; m_key_state counts only when read_ok is
// true.
bool PGME_JTAG_EKP_ALGORITHM::expect_state(bool read_ok, unsigned state, unsigned position)
{
    if (read_ok && m_key_state == state)
        return true;
    pgme_post_msg(MSG_PGME::E::DEVICE_VERIFY_ERROR(int(position + 1)));
    return false;
}

// Programs the key, confirms it by reading the state, then sets the security option if it is
// wanted and confirms that separately. The first failing step ends the chain of calls; program
// does the unlocking.
bool PGME_JTAG_EKP_ALGORITHM::program_masked_state(TAPX_OPEN* open, unsigned position)
{
    const bool volatile_key = m_volatile_key;
    auto load = [this](PGM_INSTR_NAME role) { return load_instruction(role, WITH_IDLE, nullptr); };
    bool ok = load(DEVDB_INSTR_KEY_PREPARE) && rti_and_delay(open, 100, 0) && load(DEVDB_INSTR_KEY_ENABLE) &&
              rti_and_delay(open, 1000, 1000) && load(DEVDB_INSTR_HALT) && shift_zero(open) &&
              rti_and_delay(open, 100000, 10000);
    if (ok && volatile_key) {
        ok = load(DEVDB_INSTR_KEY_V_PROGRAM) && rti_and_delay(open, 2000, 1000) && shift_key(open) &&
             rti_and_delay(open, 1000, 100);
    } else if (ok) {
        // The loop below makes 264 shifts, zeros on all but the one numbered 1, each followed by
        // its own idle and wait; dropping the zeros would change the pulse count.
        ok = load(DEVDB_INSTR_KEY_NV_ENABLE) && rti_and_delay(open, 100, 100) && load(DEVDB_INSTR_KEY_NV_PROGRAM) &&
             rti_and_delay(open, 2000, 100);
        // The key fuses take in pulses: the key goes in the second of 264.
        for (unsigned shift = 0; ok && shift < 264; ++shift)
            ok = (shift == 1 ? shift_key(open) : shift_zero(open)) && rti_and_delay(open, 10000, 100);
    }
    ok = ok && load(DEVDB_INSTR_BYPASS) && rti_and_delay(open, 100, 100);
    if (!ok)
        return false;

    bool read = get_ekp_state(true, volatile_key ? 0x680E1 : 0x600AE, volatile_key ? 1 : 10);
    // Tested before the read result, since a mismatch still returns true from get_ekp_state.
    if (m_key_state == 21 || m_key_state == 22) {
        pgme_post_msg(MSG_PGME::E::DEVICE_VERIFY_ERROR(int(position + 1)));
        return false;
    }
    if (!read)
        return false;
    if (!wants_security_option())
        return true;
    // The option is already there, so it is not written again; the device still counts as
    // programmed.
    if (m_tamper_bit) {
        pgme_post_msg(MSG_PGME::W::SKIP_SECURED_FUSE_PROGRAM(int(position + 1)));
        return true;
    }
    ok = load(DEVDB_INSTR_SECURE_OPTION) && rti_and_delay(open, 100000, 10000) &&
         load(DEVDB_INSTR_SECURE_OPTION_CONFIRM) && rti_and_delay(open, 16, 10) && shift_zero(open) &&
         rti_and_delay(open, 10000, 100);
    if (!ok)
        return false;
    // The same compare with the option bit 0x10 added to both sides: 0x600AE becomes 0x600BE and
    // 10 becomes 26, 0x680E1 becomes 0x680F1 and 1 becomes 17.
    read = get_ekp_state(true, volatile_key ? 0x680F1 : 0x600BE, volatile_key ? 17 : 26);
    if (m_key_state == 21 || m_key_state == 22) {
        pgme_post_msg(MSG_PGME::E::DEVICE_VERIFY_ERROR(int(position + 1)));
        return false;
    }
    return read && load(DEVDB_INSTR_KEY_ENABLE) && rti_and_delay(open, 16, 100000);
}

// Sends the fuse data with VPP applied, using the idle count of the family. It is called before
// the key itself and only for the pin-controlled family.
bool PGME_JTAG_EKP_ALGORITHM::program_fuses(TAPX_OPEN* open)
{
    const PGMIO_BITFIELD* data = m_element->get_bitfield();
    bool ok = load_instruction(DEVDB_INSTR_FUSE_PROGRAM, WITHOUT_IDLE, nullptr) && pins(open, true);
    if (!ok)
        return false;
    ok = rti_and_delay(open, 0, 100000) && rti_and_delay(open, 100, 0) &&
         shift_bits(open, data->get_n_fuse_bits(), data->get_fuse_data_base_address()) &&
         server_ok(tapx_run_test_idle(open, m_key_idle_count, LONG_IDLE));
    // VPP comes off whatever happened while it was on.
    ok = pins(open, false) && ok;
    // Test-Logic-Reset replaces the current instruction, so PROGRAM is loaded again before the key
    // steps go on.
    return ok && rti_and_delay(open, 0, 100000) && server_ok(tapx_test_logic_reset(open)) &&
           load_instruction(DEVDB_INSTR_PROGRAM, WITH_IDLE, nullptr) && rti_and_delay(open, 0, 500);
}

// Sends the secure instruction for the kind of key, gives it 100 idle clocks and confirms the
// result by a state read. On the pin-controlled family VPP has to be on for that time.
bool PGME_JTAG_EKP_ALGORITHM::program_security_option(TAPX_OPEN* open, unsigned position)
{
    const bool pin_controlled = m_ekp_alg_family == EKP_ALG_FAMILY_PIN_CONTROLLED;
    pgme_post_msg(MSG_PGME::I::PERFORMING_KEY_SECURE_PROGRAM_ON_DEVICE(m_element->get_name(), int(position + 1)));
    if (m_volatile_key &&
        !(m_ekp_alg_family == EKP_ALG_FAMILY_MIRVAK || m_ekp_alg_family == EKP_ALG_FAMILY_PELVRAV)) {
        internal_error("(m_ekp_alg_family == EKP_ALG_FAMILY_MIRVAK) || (m_ekp_alg_family == EKP_ALG_FAMILY_PELVRAV)",
                       __LINE__);
        return false;
    }
    bool ok = load_instruction(m_volatile_key ? DEVDB_INSTR_KEY_SECURE_V : DEVDB_INSTR_KEY_SECURE_NV, WITHOUT_IDLE,
                               nullptr);
    if (ok && pin_controlled)
        ok = pins(open, true) && rti_and_delay(open, 0, 100000);
    ok = ok && server_ok(tapx_run_test_idle(open, 100, LONG_IDLE));
    if (pin_controlled) {
        // The pins are driven in this order even after a failed step.
        ok = pins(open, false) && ok;
        ok = ok && rti_and_delay(open, 0, 100000) && load_instruction(DEVDB_INSTR_KEY_ENABLE, WITH_IDLE, nullptr) &&
             rti_and_delay(open, 0, 100000);
        // VPP is applied a second time for the confirm instruction, and the next call takes it off
        // again.
        ok = pins(open, true) && ok;
        ok = ok && rti_and_delay(open, 0, 100000) &&
             load_instruction(DEVDB_INSTR_KEY_SECURE_CONFIRM, WITHOUT_IDLE, nullptr) &&
             server_ok(tapx_run_test_idle(open, 100, LONG_IDLE));
        ok = pins(open, false) && ok;
        ok = ok && rti_and_delay(open, 0, 100000);
    }
    if (!ok)
        return false;
    const bool read = get_ekp_state(true, 32, m_volatile_key ? 17 : 14);
    // Mask 32 is cleared first, so raw 17 and 49 both give state 2, and raw 14 gives state 11.
    return expect_state(read, m_volatile_key ? 2 : 11, position);
}

// Runs the sequence shared by the families other than masked-state, with steps added or left out
// by family. The key is confirmed before the security option is considered, so the option is not
// written on top of a key that failed.
bool PGME_JTAG_EKP_ALGORITHM::program_standard(TAPX_OPEN* open, unsigned position)
{
    const EKP_ALG_FAMILY family = m_ekp_alg_family;
    const bool pin_controlled = family == EKP_ALG_FAMILY_PIN_CONTROLLED;
    bool ok = load_instruction(DEVDB_INSTR_KEY_ENABLE, WITH_IDLE, nullptr) &&
              rti_and_delay(open, 0, family == EKP_ALG_FAMILY_PELVRAV ? 500 : 100000) &&
              load_instruction(DEVDB_INSTR_HALT, WITH_IDLE, nullptr) && rti_and_delay(open, 0, 2500);
    // These comparisons rely on the order of EKP_ALG_FAMILY. Pin-controlled takes only this step,
    // PELVRAV only the next, the families between them both.
    if (ok && family <= EKP_ALG_FAMILY_VOLATILE_ONLY)
        ok = load_instruction(DEVDB_INSTR_PROGRAM, WITH_IDLE, nullptr) && rti_and_delay(open, 0, 500);
    if (ok && family >= EKP_ALG_FAMILY_STANDARD)
        ok = load_instruction(DEVDB_INSTR_KEY_PREPARE, WITH_IDLE, nullptr) && rti_and_delay(open, 100, 0);
    if (ok && pin_controlled)
        ok = program_fuses(open);

    if (ok && m_volatile_key) {
        ok = load_instruction(DEVDB_INSTR_KEY_V_PROGRAM, WITHOUT_IDLE, nullptr);
    } else if (ok) {
        if (family == EKP_ALG_FAMILY_STANDARD || family == EKP_ALG_FAMILY_MIRVAK || family == EKP_ALG_FAMILY_PELVRAV)
            ok = load_instruction(DEVDB_INSTR_KEY_NV_SETUP, WITHOUT_IDLE, nullptr);
        ok = ok && load_instruction(DEVDB_INSTR_KEY_NV_PROGRAM, WITHOUT_IDLE, nullptr);
    }
    if (!ok)
        return false;

    // Even a failed attempt to apply VPP is followed by its removal.
    if (pin_controlled && !(pins(open, true) && rti_and_delay(open, 0, 100000))) {
        pins(open, false);
        return false;
    }
    ok = rti_and_delay(open, 100, 0) && shift_key(open) &&
         server_ok(tapx_run_test_idle(open, m_key_idle_count, LONG_IDLE));
    // VPP comes off whatever happened while it was on.
    if (pin_controlled)
        ok = pins(open, false) && ok && rti_and_delay(open, 0, 100000);
    if (!ok)
        return false;

    // With the masked bits cleared, a volatile raw 17 becomes 1 and gives state 1, and a
    // non-volatile raw 42 becomes 10 and gives state 9.
    const bool read = get_ekp_state(true, m_volatile_key ? 48 : 32, NO_EXPECTED_STATE);
    if (!expect_state(read, m_volatile_key ? 1 : 9, position))
        return false;

    // The raw state is tested because the mask above has hidden the volatile option bit from
    // m_key_state. An option already present is left as it is, and a volatile key outside the two
    // families gets none.
    const bool secure = wants_security_option() &&
                        (m_volatile_key ? (family == EKP_ALG_FAMILY_MIRVAK || family == EKP_ALG_FAMILY_PELVRAV) &&
                                              !(m_raw_key_state & RAW_V_SECURED)
                                        : !(m_raw_key_state & RAW_NV_SECURED));
    if (secure && !program_security_option(open, position))
        return false;
    return load_instruction(DEVDB_INSTR_KEY_ENABLE, WITH_IDLE, nullptr) && rti_and_delay(open, 0, 100000) &&
           load_instruction(DEVDB_INSTR_BYPASS, WITH_IDLE, nullptr);
}

// Programs the selected devices in chain order and returns how many succeeded. The first failure
// ends the run with 0, even if earlier devices are already programmed, and leaves m_program_failed
// set for end.
unsigned PGME_JTAG_EKP_ALGORITHM::program(unsigned index)
{
    if (index != DEFAULT_STATE) {
        internal_error("device_index == DEFAULT_STATE", __LINE__);
        return 0;
    }
    const unsigned total = n_active(DEFAULT_STATE, false, false, DEFAULT_STATE);
    if (m_programmer)
        m_programmer->set_percent_complete(0);
    m_program_failed = false;
    unsigned count = 0;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned position = element->get_tap_position();
        if (!set_active_device(position, DEFAULT_STATE))
            continue;
        if (!init(position)) {
            unlock(true);
            m_program_failed = true;
            return 0;
        }
        pgme_post_msg(MSG_PGME::I::PERFORMING_PROGRAM_ON_DEVICE(int(position + 1)));
        TAPX_OPEN* open = selected_open();
        bool ok = m_ekp_alg_family == EKP_ALG_FAMILY_MASKED_STATE ? program_masked_state(open, position)
                                                                   : program_standard(open, position);
        // Called whether or not the sequence worked; its error is posted only after a sequence
        // that succeeded, and then turns it into a failure.
        const TAPX_ERROR error = tapx_unlock(open);
        if (ok && error != 0) {
            decode_error(error);
            ok = false;
        }
        // Each device counts once, when its whole sequence succeeded.
        if (ok) {
            ++count;
            if (m_programmer && total != 0)
                m_programmer->set_percent_complete(count * 100 / total);
        }
        unlock(true);
        if (!ok) {
            m_program_failed = true;
            return 0;
        }
    }
    return count;
}

// Checks that the active devices still answer with their IDCODE, then gives back the clock and the
// locks. There is no early return, so the clean-up runs on each path and a failure only lowers the
// result.
bool PGME_JTAG_EKP_ALGORITHM::end(unsigned index)
{
    set_active_device(index, DEFAULT_STATE);
    // After a failed program there is nothing to check, only the clock to
    // give back.
    bool result = !m_program_failed &&
                  lock(m_instruction_codes.data(), unsigned(m_instruction_codes.size()), TAPX_PACK_QUEUE);
    // Cleared as soon as it has been used, so one failed run does not suppress the check of the
    // next.
    m_program_failed = false;
    if (result) {
        // Every device's open takes part in the IDCODE check, so every one is
        // locked, not only the first.
        unsigned locked = 0;
        while (result && m_open_ids && locked < m_n_open) {
            result = server_ok(tapx_lock(m_open_ids[locked], LOCK_TIMEOUT_MS, TAPX_PACK_QUEUE));
            if (result)
                ++locked;
        }
        if (locked == 0)
            result = false;
        if (result) {
            TAPX_OPEN* first = m_open_ids[0];
            result = load_instruction(DEVDB_INSTR_BYPASS, WITH_IDLE, nullptr) &&
                     server_ok(tapx_run_test_idle(first, 512)) &&
                     read_id_code(index, false, true) == n_active(DEFAULT_STATE, false, false, DEFAULT_STATE);
        }
        // locked counts the opens taken in order, so exactly those are released, also after a lock
        // failed midway.
        for (unsigned i = 0; i < locked && m_open_ids; ++i)
            if (m_open_ids[i] && !server_ok(tapx_unlock(m_open_ids[i])))
                result = false;
    }
    // The cable gets its own TCK back whatever happened before.
    if (m_tck_set) {
        if (server_ok(tapx_lock_chain(m_chain, LOCK_TIMEOUT_MS))) {
            // The flag falls only when the control was accepted, so a later end can try again.
            if (server_ok(tapx_set_parameter(m_chain, "Set_TCK_Frequency_Control", 0)))
                m_tck_set = false;
            else
                result = false;
            if (!server_ok(tapx_unlock_chain(m_chain)))
                result = false;
        } else {
            result = false;
        }
    }
    reset_flags();
    if (!unlock(true))
        result = false;
    return result;
}
