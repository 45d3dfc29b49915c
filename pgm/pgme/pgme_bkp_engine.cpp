// The key-provisioning context a provisioning plug-in works the device manager through.
#include "pgme_bkp_engine.h"

#include "pgm_debug.h"
#include "pgmalgo.h"
#include "pgmdev_dev_info_manager.h"
#include "pgme_engine.h"
#include "pgme_msgs.h"
#include "pgme_unified_custom_engine.h"
#include "pgmio_f2p.h"
#include "sup_ini.h"
#include "vordan_fmt.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

// These strings are the C symbol names that plug-ins export, so each one must keep the exact
// spelling given in the plug-in interface.
const std::map<PGMBKP_OPERATION, std::string> PGMBKP_OPERATION_MAP = {
    {PGMBKP_PROVISION, "bkp_provision"},
    {PGMBKP_PREFETCH, "bkp_prefetch"},
    {PGMBKP_PUF_ACTIVATE, "bkp_puf_activate"},
    {PGMBKP_SET_AUTHORITY, "bkp_set_authority"},
};

namespace {

// The line number is a parameter because __LINE__ expanded inside this helper would always report
// the helper itself instead of the place that failed.
void internal_error(const char* text, int line)
{
    MSG_INTERNAL_ERROR::report(text, "PGME", __FILE__, line);
}

// The options every get_config answers from, in table order.
struct CONFIG_ROW {
    const char* name;
    // A pointer to member names a field without an instance, so one constant table serves
    // whichever options object get_config applies it to.
    std::string PGMBKP_OPTIONS::*field;
};
const CONFIG_ROW k_config_rows[] = {
    {CFG_ID, &PGMBKP_OPTIONS::cfg_id},
    {CFG_BKPSVC_IP, &PGMBKP_OPTIONS::bkpsvc_ip},
    {CFG_BKPSVC_PORT, &PGMBKP_OPTIONS::bkpsvc_port},
    {CFG_TLS_CA_CERT, &PGMBKP_OPTIONS::tls_ca_cert},
    {CFG_TLS_PROG_CERT, &PGMBKP_OPTIONS::tls_prog_cert},
    {CFG_TLS_PROG_KEY, &PGMBKP_OPTIONS::tls_prog_key},
    {CFG_TLS_PROG_KEY_PASS, &PGMBKP_OPTIONS::tls_prog_key_pass},
    {CFG_PROXY_ADDRESS, &PGMBKP_OPTIONS::proxy_address},
    {CFG_PROXY_USER, &PGMBKP_OPTIONS::proxy_user},
    {CFG_PROXY_PASS, &PGMBKP_OPTIONS::proxy_pass},
};

// Assignment and wiping both walk this list, so a field left out of it would be neither copied nor
// erased. It includes plugin_path, which k_config_rows leaves out and get_config therefore does
// not hand to a plug-in. A new option that plug-ins may read needs an entry in both tables.
std::string PGMBKP_OPTIONS::* const k_all_fields[] = {
    &PGMBKP_OPTIONS::cfg_id,        &PGMBKP_OPTIONS::plugin_path,       &PGMBKP_OPTIONS::bkpsvc_ip,
    &PGMBKP_OPTIONS::bkpsvc_port,   &PGMBKP_OPTIONS::tls_ca_cert,       &PGMBKP_OPTIONS::tls_prog_cert,
    &PGMBKP_OPTIONS::tls_prog_key,  &PGMBKP_OPTIONS::tls_prog_key_pass, &PGMBKP_OPTIONS::proxy_address,
    &PGMBKP_OPTIONS::proxy_user,    &PGMBKP_OPTIONS::proxy_pass,
};

// Zeros over `count` bytes through a volatile pointer so that the stores
// are not dropped as dead.
void wipe_bytes(void* bytes, size_t count)
{
    volatile unsigned char* p = static_cast<unsigned char*>(bytes);
    for (size_t i = 0; i < count; ++i)
        p[i] = 0;
}

// Zeros over the whole buffer of a text, not only its length.
void wipe_text(std::string& text)
{
    // Growing the text to its capacity does not reallocate. It makes the whole buffer addressable,
    // including the tail left over from an earlier, longer value.
    text.resize(text.capacity());
    wipe_bytes(&text[0], text.size());
    text.clear();
}

// What send_message does with each kind, in kind order.
enum HANDLER { SEND_PACKET, PUSH_WRAPPED_KEY, PUSH_DATA };
struct KIND_ROW {
    HANDLER handler;
    unsigned data_kind;
    bool puf;
};
// The row index is the Message_t value itself, so rows must not be reordered. Kind 4,
// MESSAGE_PUSH_PUF_DATA_KIND4 minus one, selects {PUSH_DATA, 3, true}: data kind 3 with the PUF
// flag set.
const KIND_ROW k_kinds[] = {
    {SEND_PACKET, 0, false}, {PUSH_WRAPPED_KEY, 0, false}, {PUSH_DATA, 1, false},
    {PUSH_DATA, 3, false},   {PUSH_DATA, 3, true},         {PUSH_DATA, 4, true},
};
// Both the range check in send_message and the mask in get_supported_commands derive from this
// count, so a new row extends them together.
constexpr unsigned N_KINDS = sizeof k_kinds / sizeof k_kinds[0];

// Boot-partition section tags by data kind (four ASCII letters, least
// significant byte first: "IID", "IID@", "PHD"); 0 for any other kind.
struct SECTION_ROW {
    unsigned data_kind;
    unsigned tag;
};
const SECTION_ROW k_sections[] = {{1, 0x00444949}, {3, 0x40444949}, {4, 0x00444850}};

// The PUSH_DATA rows of k_kinds carry only data kinds 1, 3 and 4, all of which have a tag, so a
// push that starts in send_message does not get the 0.
unsigned section_tag(unsigned data_kind)
{
    for (const SECTION_ROW& row : k_sections)
        if (row.data_kind == data_kind)
            return row.tag;
    return 0;
}

const char* const k_save_as = "PGM_BKP_SAVE_PUF_DATA_AS";
const char* const k_save_to_machine = "BKP_SAVE_WKEY_TO_MACHINE";
const char* const k_default_file = "bkp_auto.wkey";

// The first device-information version that keeps provisioning data in the
// boot partition.
constexpr unsigned long PARTITION_MAJOR = 1;
constexpr unsigned long PARTITION_MINOR = 5;

// A decimal number at `text`, advancing it; false when none is there or it
// is out of range.
bool take_number(const char*& text, unsigned long& value)
{
    // strtoul would accept leading blanks and a sign; requiring a digit first rejects " 5" and
    // "-1".
    if (*text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    // strtoul leaves errno alone on success, so a stale ERANGE from an earlier call would
    // otherwise look like an overflow here.
    errno = 0;
    value = std::strtoul(text, &end, 10);
    if (errno == ERANGE)
        return false;
    text = end;
    return true;
}

// "<major>" or "<major>.<minor>", both decimal; false for anything else.
bool parse_version(const char* text, unsigned long& major, unsigned long& minor)
{
    // A version without a dot counts as minor 0: "2" gives 2 and 0, "1.5" gives 1 and 5, while
    // "1." and "1.5a" are refused.
    minor = 0;
    if (!take_number(text, major))
        return false;
    if (*text == '.') {
        ++text;
        if (!take_number(text, minor))
            return false;
    }
    return *text == '\0';
}

} // namespace

// --- Options ---------------------------------------------------------------------

PGMBKP_OPTIONS& PGMBKP_OPTIONS::operator=(const PGMBKP_OPTIONS& other)
{
    // Assigning an object to itself must skip the wipe, which would erase the very values about to
    // be copied.
    if (this != &other) {
        // The old values are erased first because a string assignment may move to a new buffer, or
        // overwrite only part of the old one, and leave the earlier secret in memory.
        wipe();
        for (std::string PGMBKP_OPTIONS::*field : k_all_fields)
            this->*field = other.*field;
    }
    return *this;
}

PGMBKP_OPTIONS::~PGMBKP_OPTIONS()
{
    wipe();
}

void PGMBKP_OPTIONS::wipe()
{
    for (std::string PGMBKP_OPTIONS::*field : k_all_fields)
        wipe_text(this->*field);
}

// --- The context -----------------------------------------------------------------

PGME_BKP_ENGINE::PGME_BKP_ENGINE(std::vector<PGM_CHAIN_ELEMENT*>* chain, TAPX_CHAIN* tapx_chain)
    : m_tapx_chain(tapx_chain),
      m_chain(chain),
      m_device_index(DEFAULT_STATE),
      m_custom_algorithm(nullptr),
      m_pgmalgo_object(nullptr)
{
    // Construction still completes after this report; init then refuses to run without a chain.
    if (!chain)
        internal_error("Device chain cannot be null", __LINE__);
}

PGME_BKP_ENGINE::~PGME_BKP_ENGINE()
{
    end();
}

// Brings the context to a state where packets can be sent: it stores the options, builds the
// custom engine, fetches its SDM utility object and prepares that object. A failure at any later
// step goes through end(), so the engine stays in place only after success. The options arrive by
// value, and the parameter's destructor wipes that copy.
bool PGME_BKP_ENGINE::init(PGMBKP_OPTIONS options, unsigned device_index)
{
    // A repeated init first releases the engine of the previous one, before its pointers are
    // replaced.
    end();
    m_options = options;
    m_device_index = device_index;
    if (!m_chain)
        return false;
    m_custom_algorithm = new PGME_UNIFIED_CUSTOM_ALGORITHM(m_chain, m_tapx_chain);
    if (m_custom_algorithm->init(device_index))
        m_pgmalgo_object = m_custom_algorithm->get_custom_pgmalgo_object(PGMALGO_SDM_UTILITY, device_index);
    // Reached both when the engine's own init fails and when it yields no object.
    if (!m_pgmalgo_object) {
        internal_error("Failed to create custom pgmalgo object", __LINE__);
        end();
        return false;
    }
    if (m_pgmalgo_object->prepare())
        return true;
    end();
    return false;
}

// Runs from init, from its failure paths and again from the destructor, so it must tolerate
// repeated calls; on the first init both pointers are still null. The argument is ignored.
bool PGME_BKP_ENGINE::end(unsigned)
{
    close_custom_engine(m_custom_algorithm, m_pgmalgo_object);
    return true;
}

void PGME_BKP_ENGINE::log(LogLevel_t level, const std::string& text)
{
    static const std::string source = "BKP PLUGIN";
    switch (level) {
    case LOG_LEVEL_DEBUG:
        // The plug-in's text travels as an argument and not as the format, so a percent sign in it
        // is printed literally.
        msg_vdebug_impl(MSG_D_LEVEL_2, "%s", VORDAN::fmt_sprintf("BKP PLUGIN: %s", text.c_str()).c_str());
        break;
    case LOG_LEVEL_INFO:
        pgme_post_msg(MSG_PGME::I::PLUGIN_MSG_INFO(source, text));
        break;
    case LOG_LEVEL_WARNING:
        pgme_post_msg(MSG_PGME::W::PLUGIN_MSG_WARNING(source, text));
        break;
    case LOG_LEVEL_ERROR:
        pgme_post_msg(MSG_PGME::E::PLUGIN_MSG_ERROR(source, text));
        break;
    default:
        break;
    }
}

int PGME_BKP_ENGINE::send_message(Message_t kind, const unsigned* data, unsigned long word_count,
                                  unsigned** response, unsigned long& response_count)
{
    // The push kinds have no response, so a null pointer is accepted here; do_send_packet refuses
    // it for itself.
    if (response)
        *response = nullptr;
    response_count = 0;
    // This must come before the table lookup, since the kind comes from the plug-in and indexes
    // k_kinds directly.
    if (unsigned(kind) >= N_KINDS)
        return 1;
    const KIND_ROW& row = k_kinds[kind];
    bool ok = false;
    switch (row.handler) {
    case SEND_PACKET:
        ok = do_send_packet(data, word_count, response, response_count);
        break;
    case PUSH_WRAPPED_KEY:
        ok = do_push_wrapped_key(data, word_count);
        break;
    case PUSH_DATA:
        ok = do_push_data(data, word_count, row.data_kind, row.puf);
        break;
    }
    return ok ? 0 : 1;
}

std::string PGME_BKP_ENGINE::get_config(const std::string& name)
{
    // An option that was left empty gives the same "" as an unknown name, so a plug-in cannot tell
    // the two apart.
    for (const CONFIG_ROW& row : k_config_rows)
        if (name == row.name)
            return m_options.*row.field;
    return std::string();
}

unsigned PGME_BKP_ENGINE::get_supported_commands()
{
    // Six kinds give (1 << 6) - 1 = 63, bits 0 to 5 set.
    return (1u << N_KINDS) - 1;
}

bool PGME_BKP_ENGINE::do_send_packet(const unsigned* data, unsigned long word_count, unsigned** response,
                                     unsigned long& response_count)
{
    // The cast gives null both before a successful init and for an object of another type. Larger
    // word counts are refused because send_packet takes a 32-bit count and the conversion would
    // silently cut them.
    PGMALGO_DO_SDM_UTIL* utility = dynamic_cast<PGMALGO_DO_SDM_UTIL*>(m_pgmalgo_object);
    if (!utility || !response || word_count > UINT_MAX)
        return false;
    unsigned count = 0;
    utility->send_packet(data, unsigned(word_count), response, &count, nullptr);
    response_count = count;
    // Success is judged by what came back: a non-zero count together with an array, whose
    // ownership then passes to the plug-in.
    if (response_count != 0 && *response)
        return true;
    // Nothing for the plug-in: nothing of the object's stays behind.
    delete[] *response;
    *response = nullptr;
    response_count = 0;
    return false;
}

// A wrapped key goes to a file only, never to the flash.
bool PGME_BKP_ENGINE::do_push_wrapped_key(const unsigned* data, unsigned long word_count)
{
    std::string file_name = cfg_get_value(k_save_as);
    if (file_name.empty())
        file_name = k_default_file;
    return save_puf_data(data, word_count, file_name);
}

bool PGME_BKP_ENGINE::do_push_data(const unsigned* data, unsigned long word_count, unsigned data_kind, bool puf)
{
    // The flash is tried first, but its failure does not stop the file from being written; the
    // result is still failure then. PUF data is saved only when a file name is configured, whereas
    // other data falls back to the default name unless saving to the machine is switched off.
    const bool flashed = push_puf_data_to_flash(data, word_count, data_kind, puf);
    std::string file_name = cfg_get_value(k_save_as);
    if (!puf) {
        if (!cfg_is_on(k_save_to_machine, true))
            file_name.clear();
        else if (file_name.empty())
            file_name = k_default_file;
    }
    // Data that reached neither the flash nor a file were not stored.
    if (file_name.empty())
        return flashed && m_pgmalgo_object != nullptr;
    // Held in its own variable so that a failed flash write does not short-circuit the save.
    const bool saved = save_puf_data(data, word_count, file_name);
    return flashed && saved;
}

bool PGME_BKP_ENGINE::push_puf_data_to_flash(const unsigned* data, unsigned long word_count, unsigned data_kind,
                                             bool puf)
{
    PGMALGO_DO_SDM_UTIL* utility = dynamic_cast<PGMALGO_DO_SDM_UTIL*>(m_pgmalgo_object);
    // Having no utility is not an error here, because a file may still take the data; do_push_data
    // decides whether that is enough.
    if (!utility)
        return true;
    // Valid indexes run from 0 to size - 1: with two devices, index 2 is refused.
    if (!m_chain || m_chain->empty() || m_device_index >= m_chain->size()) {
        const std::string text = VORDAN::fmt_sprintf(
            "Device chain cannot be empty and device index \"%d\" cannot be greater than chain size \"%d\"",
            int(m_device_index), m_chain ? int(m_chain->size()) : 0);
        internal_error(text.c_str(), __LINE__);
        return false;
    }
    if (word_count > UINT_MAX)
        return false;
    const PGM_CHAIN_ELEMENT* element = (*m_chain)[m_device_index];
    const PGM_DEVICE* device = element ? element->get_device() : nullptr;
    std::unique_ptr<PGMDEV_DEV_INFO_MANAGER> manager(new PGMDEV_DEV_INFO_MANAGER(false, 0));
    // A missing device or record is tolerated and leads to the PUF data block below. The record is
    // declared after its manager and is therefore destroyed before it.
    std::unique_ptr<PGMDEV_DEVICE_RECORD> record(device ? manager->get_db_by_device(device->get_device_code())
                                                        : nullptr);
    bool partition = false;
    if (record && record->version) {
        unsigned long major = 0, minor = 0;
        // An unreadable version stops the write, since it would leave the flash layout undecided.
        if (!parse_version(record->version, major, minor)) {
            const std::string text =
                VORDAN::fmt_sprintf("Device information version \"%s\" is no version number", record->version);
            internal_error(text.c_str(), __LINE__);
            return false;
        }
        // The parts compare as numbers, not as text: 1.4 stays with the data block, while 1.5,
        // 1.10 and 2.0 use the partition.
        partition = major > PARTITION_MAJOR || (major == PARTITION_MAJOR && minor >= PARTITION_MINOR);
    }
    if (partition)
        return utility->qspi_write_bos_partition(data, unsigned(word_count), section_tag(data_kind));
    return utility->qspi_write_puf_data_block(data, unsigned(word_count), data_kind, puf);
}

// Writes each word least significant byte first whatever the host's byte order, so 0x11223344
// becomes 44 33 22 11 in the file.
bool PGME_BKP_ENGINE::save_puf_data(const unsigned* data, unsigned long word_count, std::string file_name)
{
    // The byte count is a 32-bit number for the writer.
    const unsigned long long bytes = static_cast<unsigned long long>(word_count) * 4;
    // Null data is acceptable only with zero words, which gives an empty file. The largest count
    // that fits is 1073741823 words, or 4294967292 bytes.
    bool ok = (data || word_count == 0) && bytes <= UINT_MAX;
    if (ok) {
        std::vector<unsigned char> buffer(static_cast<size_t>(bytes));
        for (unsigned long i = 0; i < word_count; ++i)
            for (unsigned b = 0; b < 4; ++b)
                buffer[i * 4 + b] = (unsigned char)(data[i] >> (8 * b));
        ok = PGMIO_F2P::create_output_file(file_name, buffer.data(), unsigned(bytes));
        // The buffer may hold a wrapped key.
        wipe_bytes(buffer.data(), buffer.size());
    }
    // Refused input is reported with the same message as a failed write.
    if (!ok)
        pgme_post_msg(MSG_PGME::E::BKP_FILE_WRITE_FAILED(file_name));
    return ok;
}
