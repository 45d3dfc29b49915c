// The key database: which keys an operation mask asks for, in which order
// they run, and their flags.
#include "pgmalgo_internal.h"

#include "devdb.h"

namespace {

// The low bits name operations, and STATUS_REQUEST and TRACE_REQUEST each reach a single row.
// gen_operation_keys takes a row when its op_bits share at least one bit with the mask, so a row
// may answer to several operations and one operation may bring in several rows.
constexpr unsigned PROGRAM = 0x01;
constexpr unsigned VERIFY = 0x02;
constexpr unsigned BLANK_CHECK = 0x04;
constexpr unsigned EXAMINE = 0x08;
constexpr unsigned SECURE = 0x10;
constexpr unsigned ERASE = 0x80;
// Comes to 0x8F. SECURE (0x10) is left out, so rows that must also answer to it add it themselves.
constexpr unsigned ANY_FLASH_OP = ERASE | BLANK_CHECK | PROGRAM | VERIFY | EXAMINE;
constexpr unsigned STATUS_REQUEST = 0x800;
constexpr unsigned TRACE_REQUEST = 0x1000;

constexpr unsigned DEFER = PGMALGO_DB_DEFERRED;
constexpr unsigned IN_MEMORY = PGMALGO_DB_IN_MEMORY;
constexpr unsigned READ_BACK = PGMALGO_DB_READ_BACK;

// Indexed by engine type, so the order has to follow the enum. The names are also the type part of
// a key, which get_algo_db_info compares with each entry in turn; a name missing from the end
// would leave a null pointer in that comparison.
const char* const k_type_names[PGMALGO_ENGINE_TYPE_COUNT] = {
    "CONFIGURATION", "PARTIAL_RECONFIGURATION", "QSPI_FLASH",   "DEVICE_STATUS",     "VOLATILE_KEY",
    "KEY",           "VOLATILE_FUSE",           "FUSE",         "SERIAL_FLASH",      "CERTIFICATE",
    "SDMMC_FLASH",   "COMPACT_CERTIFICATE",     "PUF",          "WRAPPED_KEY",       "DEVICE_INFORMATION",
    "ATTESTATION",   "DECOMMISSION",            "USER_REQUEST", "TRACE_LOG",         "PCF_CONFIGURATION",
    "INTERNAL_FLASH", "NONE",                   "SDM_UTILITY",  "TEST_DEVICE",       "OTHER_FLASH",
};

// PROGRAM picks two rows here: a mask of 0x01 gives both 00_START and 30_PROGRAM, so a load brings
// its own deferred start. VERIFY or EXAMINE alone starts nothing.
#define CONFIGURATION_KEYS(T)                                                         \
    {T, PROGRAM, "30_PROGRAM", 0, PGMALGO_STEP_CONFIG_LOAD},                          \
    {T, VERIFY, "40_VERIFY", 0, PGMALGO_STEP_CONFIG_VERIFY},                          \
    {T, EXAMINE, "50_EXAMINE", READ_BACK, PGMALGO_STEP_CONFIG_EXAMINE},               \
    {T, PROGRAM, "00_START", DEFER, PGMALGO_STEP_CONFIG_START}

// RELEASE_BITS lists the operations that call for a release afterwards. With ANY_FLASH_OP a mask
// of VERIFY alone gives 02_RELEASE and 40_VERIFY, so whichever flash operation is asked for, the
// release comes with it.
#define FLASH_KEYS(T, RELEASE_BITS)                                                   \
    {T, ERASE, "10_ERASE", 0, PGMALGO_STEP_FLASH_ERASE},                              \
    {T, BLANK_CHECK, "20_BLANK_CHECK", 0, PGMALGO_STEP_FLASH_BLANK_CHECK},            \
    {T, PROGRAM, "30_PROGRAM", IN_MEMORY, PGMALGO_STEP_FLASH_PROGRAM},                \
    {T, VERIFY, "40_VERIFY", IN_MEMORY, PGMALGO_STEP_FLASH_VERIFY},                   \
    {T, EXAMINE, "50_EXAMINE", READ_BACK, PGMALGO_STEP_FLASH_EXAMINE},                \
    {T, RELEASE_BITS, "02_RELEASE", DEFER, PGMALGO_STEP_FLASH_RELEASE}

// There is no verify row, so a mask of VERIFY alone makes no key for these types. READ_STEP is the
// only thing that differs between them.
#define OBJECT_KEYS(T, READ_STEP)                                                     \
    {T, PROGRAM, "30_PROGRAM", IN_MEMORY, PGMALGO_STEP_OBJECT_WRITE},                 \
    {T, EXAMINE, "50_EXAMINE", READ_BACK, READ_STEP}

// Keys and fuses share the examine step; only the program and verify steps depend on the type.
#define KEY_KEYS(T, PROGRAM_STEP, VERIFY_STEP)                                        \
    {T, PROGRAM, "30_PROGRAM", IN_MEMORY, PROGRAM_STEP},                              \
    {T, VERIFY, "40_VERIFY", IN_MEMORY, VERIFY_STEP},                                 \
    {T, EXAMINE, "50_EXAMINE", READ_BACK, PGMALGO_STEP_FUSE_EXAMINE}

// By engine type. Keys run in key order, so the step numbers order them; the
// deferred steps come first so that they are taken up before an immediate
// step can fail, and then run after the immediate ones all the same.
const PGMALGO_KEY_ROW k_keys[] = {
    CONFIGURATION_KEYS(PGMALGO_CONFIGURATION),
    CONFIGURATION_KEYS(PGMALGO_PCF_CONFIGURATION),
    {PGMALGO_PARTIAL_RECONFIGURATION, PROGRAM, "30_PROGRAM", IN_MEMORY, PGMALGO_STEP_PR_LOAD},
    FLASH_KEYS(PGMALGO_QSPI_FLASH, ANY_FLASH_OP),
    FLASH_KEYS(PGMALGO_SERIAL_FLASH, ANY_FLASH_OP),
    FLASH_KEYS(PGMALGO_SDMMC_FLASH, ANY_FLASH_OP),
    FLASH_KEYS(PGMALGO_OTHER_FLASH, ANY_FLASH_OP),
    FLASH_KEYS(PGMALGO_INTERNAL_FLASH, ANY_FLASH_OP | SECURE),
    {PGMALGO_INTERNAL_FLASH, SECURE, "01_SECURE", DEFER | PGMALGO_DB_SECURE, PGMALGO_STEP_FLASH_RELEASE},
    {PGMALGO_DEVICE_STATUS, STATUS_REQUEST, "30_STATUS", 0, PGMALGO_STEP_STATUS},
    KEY_KEYS(PGMALGO_VOLATILE_KEY, PGMALGO_STEP_KEY_PROGRAM, PGMALGO_STEP_KEY_VERIFY),
    KEY_KEYS(PGMALGO_KEY, PGMALGO_STEP_KEY_PROGRAM, PGMALGO_STEP_KEY_VERIFY),
    KEY_KEYS(PGMALGO_VOLATILE_FUSE, PGMALGO_STEP_FUSE_PROGRAM, PGMALGO_STEP_FUSE_VERIFY),
    KEY_KEYS(PGMALGO_FUSE, PGMALGO_STEP_FUSE_PROGRAM, PGMALGO_STEP_FUSE_VERIFY),
    OBJECT_KEYS(PGMALGO_CERTIFICATE, PGMALGO_STEP_PACKETS),
    OBJECT_KEYS(PGMALGO_COMPACT_CERTIFICATE, PGMALGO_STEP_PACKETS),
    OBJECT_KEYS(PGMALGO_DECOMMISSION, PGMALGO_STEP_PACKETS),
    OBJECT_KEYS(PGMALGO_PUF, PGMALGO_STEP_OBJECT_READ),
    OBJECT_KEYS(PGMALGO_WRAPPED_KEY, PGMALGO_STEP_OBJECT_READ),
    {PGMALGO_DEVICE_INFORMATION, ANY_FLASH_OP | SECURE, "50_EXAMINE", READ_BACK, PGMALGO_STEP_PACKETS},
    {PGMALGO_ATTESTATION, 0, "CREATE_RELOAD", 0, PGMALGO_STEP_ATTEST_CREATE},
    {PGMALGO_ATTESTATION, 0, "EXAMINE", READ_BACK, PGMALGO_STEP_ATTEST_EXAMINE},
    {PGMALGO_ATTESTATION, 0, "GENERATE_DORQ_URL", READ_BACK, PGMALGO_STEP_ATTEST_URL},
    {PGMALGO_USER_REQUEST, PROGRAM, "30_PROGRAM", 0, PGMALGO_STEP_USER_REQUEST},
    {PGMALGO_TRACE_LOG, TRACE_REQUEST, "30_TRACE_LOG", READ_BACK, PGMALGO_STEP_TRACE_LOG},
    {PGMALGO_TEST_DEVICE, PROGRAM, "30_PROGRAM", 0, PGMALGO_STEP_TEST},
};

// Keys are made for the families of devices with a device manager, named by
// the family's name in the device table, and for the generic prefix.
bool serves_prefix(const std::string& key_base)
{
    // Without a colon, find gives npos and substr takes the whole string as the prefix.
    const std::string prefix = key_base.substr(0, key_base.find(':'));
    if (prefix == "GENERIC")
        return true;
    for (std::size_t f = 0; f < devdb_family_count(); ++f) {
        const DEVDB_FAMILY* family = devdb_family(f);
        if (prefix != family->name)
            continue;
        // The family's name is not enough: at least one of its parts must have the mailbox. One
        // such part admits the whole family.
        for (std::size_t p = 0; p < devdb_part_count(); ++p)
            if (devdb_part(p)->family == family->code && devdb_part(p)->caps.sdm_mailbox)
                return true;
    }
    return false;
}

// Whether the key's prefix names a family whose configuration data the
// engine takes in memory (devdb.h).
bool configuration_in_memory(const std::string& key)
{
    const std::string prefix = key.substr(0, key.find(':'));
    // The first family with this name decides. A prefix that is not in the device table, which
    // serves_prefix may still accept as GENERIC, falls through to false.
    for (std::size_t f = 0; f < devdb_family_count(); ++f)
        if (prefix == devdb_family(f)->name)
            return devdb_family(f)->sdm_config_in_memory;
    return false;
}

std::string after_last_colon(const std::string& key)
{
    // A key without a colon comes back whole, so a bare step name such as "30_PROGRAM" can be
    // looked up too.
    const size_t colon = key.rfind(':');
    return colon == std::string::npos ? key : key.substr(colon + 1);
}

} // namespace

const char* PGMALGO_STRING::get_engine_type_name(PGMALGO_ENGINE_TYPE type)
{
    return type < PGMALGO_ENGINE_TYPE_COUNT ? k_type_names[type] : "UNKNOWN";
}

// Looks only at the type and the last part of the key; the family prefix is not checked. Step
// names repeat across types, so both must match. The result points into the static table: it stays
// valid, must not be freed, and is null when no row fits.
const PGMALGO_KEY_ROW* pgmalgo_find_key(PGMALGO_ENGINE_TYPE type, const std::string& key)
{
    const std::string step = after_last_colon(key);
    for (const PGMALGO_KEY_ROW& row : k_keys)
        if (row.type == type && step == row.step_name)
            return &row;
    return nullptr;
}

void PGMALGO::gen_operation_keys(unsigned op_mask, const std::string& key_base, PGMALGO_ENGINE_TYPE type,
                                 std::map<std::string, PGMALGO_ENGINE_TYPE>* keys)
{
    // Nothing is added for a family that is not served, and keys already in the map stay as they
    // are.
    if (!keys || !serves_prefix(key_base))
        return;
    // The step name is appended directly, so key_base has to end in a colon for the key to split
    // again later. The map sorts the keys as text, which puts 02_RELEASE ahead of 10_ERASE.
    // Attestation rows have op_bits of 0, so no mask selects them; they are found only by their
    // full key through pgmalgo_find_key.
    for (const PGMALGO_KEY_ROW& row : k_keys)
        if (row.type == type && (row.op_bits & op_mask))
            keys->emplace(key_base + row.step_name, type);
}

// The type is the key's second last part.
unsigned PGMALGO::get_algo_db_info(const std::string& key)
{
    const size_t last = key.rfind(':');
    // A colon at position 0 leaves no room for a type part, and last - 1 below would wrap around.
    if (last == std::string::npos || last == 0)
        return 0;
    const size_t before = key.rfind(':', last - 1);
    // For "GENERIC:QSPI_FLASH:30_PROGRAM" the colons are at 18 and 7, so 10 characters are taken
    // from position 8: "QSPI_FLASH". With a single colon the type starts at position 0.
    const std::string name = key.substr(before == std::string::npos ? 0 : before + 1,
                                        last - (before == std::string::npos ? 0 : before + 1));
    for (unsigned t = 0; t < PGMALGO_ENGINE_TYPE_COUNT; ++t)
        if (name == k_type_names[t]) {
            const PGMALGO_KEY_ROW* row = pgmalgo_find_key(PGMALGO_ENGINE_TYPE(t), key);
            if (!row)
                return 0;
            // For the configuration types IN_MEMORY depends on the device family, which the table
            // does not know, so it is added here from the key's prefix. Other types take their
            // flags from the row unchanged.
            const bool configuration = t == PGMALGO_CONFIGURATION || t == PGMALGO_PCF_CONFIGURATION;
            return row->db_flags | (configuration && configuration_in_memory(key) ? IN_MEMORY : 0);
        }
    // An unknown type gives 0, as does an unknown step above. That is also the value of a valid
    // row without flags, so 0 does not prove that a key is missing.
    return 0;
}
