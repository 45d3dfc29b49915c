// The engine object: finding the device, its mailbox, the named commands,
// the chain after a design started, and the factory.
//
// Named commands (parameters in order; "out" ones are written):
//   cb_status_check       dword out: configuration state; dword in: non-zero
//                         asks for user mode; bool out: CONF_DONE; bool out:
//                         the error flag. True when the status was read and,
//                         if asked, the device is in user mode.
//   set_flash_detect_mode bool in: the flash queries below need no flash
//                         description. Needs no prepare.
//   get_flash_id          dword out: the JEDEC id of the flash on the
//                         record's chip select (the SD/MMC card for the
//                         SD/MMC engine type).
//   get_flash_size        dword out: its size in bytes (saturated at 2^32-1).
//   get_flash_size_bytes  dword out: size low word; dword out: high word.
//   write_status_check    dword in: chip select; bool out: the flash can be
//                         written (not secured).
#include "pgmalgo_internal.h"

#include "devdb.h"

#include <algorithm>

namespace {

// Mailbox opcodes when the device table does not know the part.
constexpr unsigned DEFAULT_COMMAND_OPCODE = 0x010;
constexpr unsigned DEFAULT_RESPONSE_OPCODE = 0x011;
// A device manager answers within this much process time, start-up and
// erase included.
constexpr uint64_t ANSWER_TIMEOUT_US = 10000000;

// The fallback stays in opcode unless the table lookup writes over it, so a part the table does
// not know still gets a usable value.
unsigned part_opcode(unsigned part, unsigned role, unsigned fallback)
{
    unsigned opcode = fallback;
    devdb_part_opcode(devdb_find_part_by_device(part), role, &opcode);
    return opcode;
}

// The record of the device at `index`: the one at that position, else the
// index-th, else the only one.
PGMALGO_ELEMENT* find_record(const std::vector<PGMALGO_ELEMENT*>* records, unsigned index)
{
    if (!records)
        return nullptr;
    // An exact position match wins over the place in the list, since the two can differ until the
    // records are renumbered. Null entries are skipped here, but the index lookup below can still
    // hand one back, so callers must test the result.
    for (PGMALGO_ELEMENT* r : *records)
        if (r && r->get_position() == index)
            return r;
    if (index < records->size())
        return (*records)[index];
    return records->size() == 1 ? records->front() : nullptr;
}

// Keys run only on devices with a device manager: a part of the device table
// with the manager's mailbox.
bool has_device_manager(const PGMALGO_ELEMENT* record)
{
    // A null record and a part that is not in the device table both end as "no manager".
    const DEVDB_PART* part = record ? devdb_find_part_by_device(record->get_part()) : nullptr;
    return part && part->caps.sdm_mailbox;
}

// Tests for at least n parameters, all of them non-null. Extra ones are accepted and never looked
// at, so a caller may pass a longer list than the command needs.
bool param_count(const std::vector<PGMALGO_PARAM*>& params, size_t n)
{
    if (params.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (!params[i])
            return false;
    return true;
}

} // namespace

// --- Parameters --------------------------------------------------------------------

PGMALGO_PARAM* PGMALGO_PARAM::alloc_dword(PGMALGO* object, unsigned value, bool owned, const std::string& name)
{
    PGMALGO_PARAM* param = new PGMALGO_PARAM(false, value, name);
    if (object && owned)
        object->m_owned_params.push_back(param);
    return param;
}

// The flag is kept as word 0 with the value 1 or 0, so get_dword(0) reads it as well as get_bool.
PGMALGO_PARAM* PGMALGO_PARAM::alloc_bool(PGMALGO* object, bool value, bool owned, const std::string& name)
{
    PGMALGO_PARAM* param = new PGMALGO_PARAM(true, value ? 1 : 0, name);
    if (object && owned)
        object->m_owned_params.push_back(param);
    return param;
}

// Writing past the end grows the parameter and fills the gap with zeros: set_dword(7, 2) on a
// one-word parameter leaves three words, with word 1 equal to 0.
void PGMALGO_PARAM::set_dword(unsigned value, unsigned index)
{
    if (index >= m_words.size())
        m_words.resize(index + 1, 0);
    m_words[index] = value;
}

// --- The object ----------------------------------------------------------------------

PGMALGO::PGMALGO(std::vector<PGMALGO_ELEMENT*>* records, unsigned index, TAPX_CHAIN* chain, PGMALGO_ENGINE_TYPE type,
                 unsigned step, PGMALGO_PROGRESS_FUNC progress, bool* user_stop)
    : m_records(records),
      m_chain(chain),
      m_index(index),
      m_type(type),
      m_step(step),
      m_progress(progress),
      m_user_stop(user_stop)
{
}

// Owned parameters die here, so pointers to them must not outlive the object. A caller that took
// the pending message must have cleared the member, or the message would be deleted twice.
PGMALGO::~PGMALGO()
{
    close_device();
    for (PGMALGO_PARAM* param : m_owned_params)
        delete param;
    delete m_pending_message;
}

// Looked up afresh at each call, because follow_chain_change can insert or erase records and
// change m_index.
PGMALGO_ELEMENT* PGMALGO::record() const
{
    return find_record(m_records, m_index);
}

// Takes ownership of the message: it is either posted and deleted at once or stored, so the caller
// must not touch it afterwards. When stored, it replaces an earlier one, so only the last failure
// survives.
void PGMALGO::fail(MSG_POST* message)
{
    if (!message)
        return;
    if (m_post_failures) {
        message->post();
        delete message;
        return;
    }
    delete m_pending_message;
    m_pending_message = message;
}

// The caller's poster is used only when failures are posted at once. With m_post_failures cleared
// the error must become a message object, which fail can then store.
void PGMALGO::fail_server(TAPX_ERROR code)
{
    if (m_server_error_poster && m_post_failures) {
        m_server_error_poster(code);
        return;
    }
    fail(pgmalgo_msg::server_error(code, device_number()));
}

// A total of 0 reports nothing, which also avoids a division by zero. The percentage is rounded
// down and capped: 1 of 3 gives 33, and done beyond total gives 100.
void PGMALGO::progress(uint64_t done, uint64_t total)
{
    if (m_progress && total)
        m_progress(unsigned(done >= total ? 100 : done * 100 / total));
}

bool PGMALGO::open_device()
{
    // Returning early makes the call cheap to repeat, so exchange_words can make it before every
    // command.
    if (m_mailbox && m_mailbox->is_open())
        return true;
    PGMALGO_ELEMENT* mine = record();
    if (!mine || mine->is_simulated() || !m_chain) {
        fail(mine && !m_chain ? pgmalgo_msg::simulated_device(device_number())
                              : pgmalgo_msg::device_not_found(device_number()));
        return false;
    }
    std::vector<TAPX_DEVICE> devices;
    TAPX_ERROR error = PGMALGO_MAILBOX::read_chain(m_chain, devices);
    if (error) {
        fail_server(error);
        return false;
    }
    // This snapshot is what follow_chain_change later compares the new chain with.
    m_chain_idcodes.clear();
    for (const TAPX_DEVICE& d : devices)
        m_chain_idcodes.push_back(d.idcode);
    // The k-th chain device that answers with the record's IDCODE, k being
    // the number of earlier records of a device that answers alike.
    unsigned k = 0;
    // Only records before this one count, and only if some device on the chain matches both. With
    // two records of the same IDCODE, the first gets k = 0 and the second k = 1.
    for (PGMALGO_ELEMENT* other : *m_records) {
        if (other == mine)
            break;
        if (other && std::any_of(devices.begin(), devices.end(), [&](const TAPX_DEVICE& d) {
                return other->get_jtag_info().matches(d.idcode) && mine->get_jtag_info().matches(d.idcode);
            }))
            ++k;
    }
    bool found = false;
    // k is decremented only for devices that match, since the tests before it short-circuit. With
    // k = 1 the first match lowers it to 0 and the second match is taken. Devices without an
    // IDCODE are never chosen.
    for (unsigned tap = 0; tap < devices.size() && !found; ++tap)
        if (devices[tap].idcode != 0 && mine->get_jtag_info().matches(devices[tap].idcode) && k-- == 0) {
            m_tap = tap;
            found = true;
        }
    if (!found) {
        fail(pgmalgo_msg::device_not_found(device_number()));
        return false;
    }
    // A mailbox left over from a failed open is used again, now with the position just found.
    if (!m_mailbox)
        m_mailbox = new PGMALGO_MAILBOX(m_chain,
                                        part_opcode(mine->get_part(), DEVDB_INSTR_SDM_COMMAND, DEFAULT_COMMAND_OPCODE),
                                        part_opcode(mine->get_part(), DEVDB_INSTR_SDM_RESPONSE, DEFAULT_RESPONSE_OPCODE));
    error = m_mailbox->open(m_tap);
    if (error) {
        fail_server(error);
        return false;
    }
    return true;
}

void PGMALGO::close_device()
{
    delete m_mailbox;
    m_mailbox = nullptr;
}

// The header's count covers the arguments only: three arguments make a command of four words with
// a count of 3.
bool PGMALGO::exchange(unsigned code, const std::vector<unsigned>& args, std::vector<unsigned>* response,
                       unsigned* error_code)
{
    std::vector<unsigned> words;
    words.reserve(args.size() + 1);
    words.push_back(PGMALGO_DO_SDM_UTIL::build_command_header(code, unsigned(args.size()), 0, 0));
    words.insert(words.end(), args.begin(), args.end());
    return exchange_words(words, response, error_code);
}

bool PGMALGO::exchange_words(const std::vector<unsigned>& words, std::vector<unsigned>* response,
                             unsigned* error_code)
{
    // Both results are reset before anything can fail, so after a server error or a time-out the
    // caller sees error code 0 and no words.
    if (error_code)
        *error_code = 0;
    if (response)
        response->clear();
    if (!open_device())
        return false;
    // Kept for the failure message, which names the command that was refused. words must hold at
    // least the header, as at() throws on an empty vector.
    const unsigned code = pgmalgo_header_code(words.at(0));
    std::vector<unsigned> answer;
    TAPX_ERROR server = TAPX_OK;
    switch (m_mailbox->exchange(words, answer, ANSWER_TIMEOUT_US, server)) {
    case PGMALGO_MAILBOX::SERVER_ERROR:
        fail_server(server);
        return false;
    case PGMALGO_MAILBOX::TIMED_OUT:
        fail(pgmalgo_msg::no_answer(device_number()));
        return false;
    case PGMALGO_MAILBOX::DONE:
        break;
    }
    // The response header carries the device's error in the same field where a command carries its
    // code.
    const unsigned error = pgmalgo_header_code(answer[0]);
    // Set before the failure return, so the caller can tell a refusal by the device (non-zero)
    // from a lost exchange (0).
    if (error_code)
        *error_code = error;
    if (error != 0) {
        fail(pgmalgo_msg::command_failed(device_number(), code, error, pgmalgo_error_name(error)));
        return false;
    }
    // The header is dropped, so index 0 of *response is the first data word. It is filled only on
    // success.
    if (response)
        response->assign(answer.begin() + 1, answer.end());
    return true;
}

bool PGMALGO::prepare()
{
    return open_device();
}

// The base class releases the device in the same way whether the run succeeded or not.
void PGMALGO::finish(bool)
{
    close_device();
}

bool PGMALGO::run()
{
    switch (m_step) {
    case PGMALGO_STEP_CONFIG_LOAD:
    case PGMALGO_STEP_CONFIG_VERIFY:
    case PGMALGO_STEP_CONFIG_EXAMINE:
    case PGMALGO_STEP_CONFIG_START:
    case PGMALGO_STEP_PR_LOAD:
        return run_configuration();
    case PGMALGO_STEP_FLASH_ERASE:
    case PGMALGO_STEP_FLASH_BLANK_CHECK:
    case PGMALGO_STEP_FLASH_PROGRAM:
    case PGMALGO_STEP_FLASH_VERIFY:
    case PGMALGO_STEP_FLASH_EXAMINE:
    case PGMALGO_STEP_FLASH_RELEASE:
        return run_flash();
    // The status and flash query objects made by create_custom_pgmalgo_object carry
    // PGMALGO_STEP_NONE: they serve command, and running them is a failure.
    case PGMALGO_STEP_NONE:
    case PGMALGO_STEP_TEST:
        fail(pgmalgo_msg::nothing_to_run(device_number()));
        return false;
    // Each step not named above goes to run_secure, so a new configuration or flash step must be
    // added to its list here.
    default:
        return run_secure();
    }
}

bool PGMALGO::follow_chain_change()
{
    PGMALGO_ELEMENT* mine = record();
    if (!mine || !m_chain)
        return false;
    // Both values describe the chain as open_device last found it. They are the base for all the
    // position arithmetic below.
    const std::vector<unsigned> before = m_chain_idcodes;
    const unsigned old_tap = m_tap;
    close_device();
    std::vector<TAPX_DEVICE> devices;
    TAPX_ERROR error = PGMALGO_MAILBOX::read_chain(m_chain, devices);
    if (error) {
        fail_server(error);
        return false;
    }
    // The first place where the chain differs from what it was.
    size_t p = 0;
    while (p < before.size() && p < devices.size() && before[p] == devices[p].idcode)
        ++p;
    const long mine_at = long(std::find(m_records->begin(), m_records->end(), mine) - m_records->begin());
    // Carries the distance between p and this device on the chain over to the record list. With
    // this record at 1, old_tap 1 and a new device at p = 1, the new record goes to 1 and this one
    // moves to 2.
    const long record_at = mine_at + (long(p) - long(old_tap));
    unsigned tap = old_tap;
    if (devices.size() == before.size() + 1) {
        // A device appeared at p: a record for it, at the matching place.
        const TAPX_DEVICE& added = devices[p];
        const DEVDB_PART* part = devdb_find_part_by_idcode(added.idcode);
        PGMALGO_JTAG_INFO info(added.ir_length);
        info.add_idcode(added.idcode, 0xFFFFFFFFu, false);
        PGMALGO_ELEMENT* appeared = new PGMALGO_ELEMENT(0, 0, info, 0, 0, nullptr);
        appeared->set_partial_init(part ? part->name : "", added.idcode, added.ir_length);
        const long at = std::min(std::max(record_at, 0L), long(m_records->size()));
        m_records->insert(m_records->begin() + at, appeared);
        // A device that appears at or before the old position pushes this one back by one.
        if (p <= old_tap)
            ++tap;
    } else if (devices.size() + 1 == before.size()) {
        // The device at p left: its record goes.
        if (record_at >= 0 && record_at < long(m_records->size()) && record_at != mine_at) {
            delete (*m_records)[size_t(record_at)];
            m_records->erase(m_records->begin() + record_at);
        }
        // A device that left from before this one moves it forward: for chain A, B, C with C at 2,
        // losing B gives p = 1 and tap 1.
        if (p < old_tap)
            --tap;
    }
    for (size_t i = 0; i < m_records->size(); ++i)
        if ((*m_records)[i])
            (*m_records)[i]->set_position(unsigned(i));
    // Positions were just renumbered, so the index must follow or record() would find another
    // device.
    m_index = mine->get_position();
    if (tap >= devices.size() || !mine->get_jtag_info().matches(devices[tap].idcode)) {
        fail(pgmalgo_msg::device_not_found(device_number()));
        return false;
    }
    // The mailbox was closed above, so this runs the full search again and refreshes m_tap and
    // m_chain_idcodes.
    return open_device();
}

bool PGMALGO::command(const std::string& name, std::vector<PGMALGO_PARAM*>& params)
{
    if (name == "set_flash_detect_mode") {
        if (!param_count(params, 1))
            return false;
        m_flash_detect_mode = params[0]->get_bool();
        return true;
    }
    if (name == "cb_status_check") {
        std::vector<unsigned> status;
        if (!param_count(params, 4) || !exchange(PGMALGO_CMD_CONFIG_STATUS, {}, &status) || status.size() < 4)
            return false;
        params[0]->set_dword(status[0]);
        params[2]->set_bool(status[3] & PGMALGO_SDM_FLAG_CONF_DONE);
        params[3]->set_bool(status[3] & 0x80);
        // The outputs are already written at this point, so a false result for a device outside
        // user mode still leaves its state readable.
        return params[1]->get_dword(0) == 0 || status[0] == PGMALGO_SDM_STATE_USER_MODE;
    }
    const bool flash_query = name == "get_flash_id" || name == "get_flash_size" || name == "get_flash_size_bytes" ||
                             name == "write_status_check";
    if (!flash_query)
        return false;
    const size_t wanted = name == "get_flash_id" || name == "get_flash_size" ? 1 : 2;
    PGMALGO_ELEMENT* mine = record();
    if (!param_count(params, wanted) || !mine)
        return false;
    // write_status_check names its own chip select, whereas the other queries take the target from
    // the engine type or the record.
    const unsigned target = name == "write_status_check"  ? params[0]->get_dword(0)
                            : m_type == PGMALGO_SDMMC_FLASH ? unsigned(PGMALGO_SDM_TARGET_SDMMC)
                                                            : mine->get_chip_select();
    std::vector<unsigned> flash;
    bool ok = exchange(PGMALGO_CMD_FLASH_OPEN, {target}, &flash) && flash.size() >= 4;
    // Sent even when the open failed, and its result does not change the outcome of the query.
    exchange(PGMALGO_CMD_FLASH_CLOSE, {}, nullptr);
    if (!ok)
        return false;
    // Words 1 and 2 are the low and high halves. A flash of 4 GiB has low 0 and high 1, so
    // get_flash_size gives 0xFFFFFFFF while get_flash_size_bytes gives 0 and 1.
    const uint64_t size = uint64_t(flash[1]) | (uint64_t(flash[2]) << 32);
    if (name == "get_flash_id") {
        params[0]->set_dword(flash[0]);
    } else if (name == "get_flash_size") {
        params[0]->set_dword(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : unsigned(size));
    } else if (name == "get_flash_size_bytes") {
        params[0]->set_dword(unsigned(size));
        params[1]->set_dword(unsigned(size >> 32));
    } else {
        params[1]->set_bool(flash[3] == 0);
    }
    return true;
}

// --- Factory and helpers --------------------------------------------------------------------

PGMALGO* PGMALGO::create_algo_object(const std::string& key, std::vector<PGMALGO_ELEMENT*>* records, unsigned index,
                                     TAPX_CHAIN* chain, PGMALGO_ENGINE_TYPE type, unsigned, PGMALGO_PROGRESS_FUNC progress,
                                     bool* user_stop, unsigned, void*)
{
    // The step comes from the key's table row. A key whose row is PGMALGO_STEP_TEST is known but
    // gets no object.
    const PGMALGO_KEY_ROW* row = pgmalgo_find_key(type, key);
    if (!row || !records || row->step == PGMALGO_STEP_TEST || !has_device_manager(find_record(records, index)))
        return nullptr;
    return new PGMALGO(records, index, chain, type, row->step, progress, user_stop);
}

// Unlike create_algo_object, this does not look at the record, so a missing device shows only when
// the object first opens it.
PGMALGO* PGMALGO::create_custom_pgmalgo_object(PGMALGO_ENGINE_TYPE type, std::vector<PGMALGO_ELEMENT*>* records,
                                               unsigned index, TAPX_CHAIN* chain)
{
    if (!records)
        return nullptr;
    switch (type) {
    case PGMALGO_SDM_UTILITY:
        return new PGMALGO_DO_SDM_UTIL(records, index, chain, type, 0, nullptr, nullptr, 0, nullptr);
    case PGMALGO_TRACE_LOG:
        return new PGMALGO_TRACE_LOG_CAPTURE(records, index, chain);
    case PGMALGO_CONFIGURATION:
    case PGMALGO_PCF_CONFIGURATION:
    case PGMALGO_QSPI_FLASH:
    case PGMALGO_SERIAL_FLASH:
    case PGMALGO_SDMMC_FLASH:
    case PGMALGO_INTERNAL_FLASH:
    case PGMALGO_OTHER_FLASH:
        return new PGMALGO(records, index, chain, type, PGMALGO_STEP_NONE, nullptr, nullptr);
    default:
        return nullptr;
    }
}

// Either pointer may be null; the other is still cleared.
void PGMALGO::create_emu_bitstream(unsigned char** data, unsigned* count)
{
    if (data)
        *data = nullptr;
    if (count)
        *count = 0;
}

// Swaps nibbles, then bit pairs, then single bits: 0x12 becomes 0x21, then 0x84, then 0x48. Each
// byte is read before its place is written, which is why in and out may be the same buffer.
void PGMALGO::reverse_data_bytes(const unsigned char* in, unsigned char* out, unsigned count)
{
    if (!in || !out)
        return;
    for (unsigned i = 0; i < count; ++i) {
        unsigned char b = in[i];
        b = (unsigned char)((b & 0xF0) >> 4 | (b & 0x0F) << 4);
        b = (unsigned char)((b & 0xCC) >> 2 | (b & 0x33) << 2);
        b = (unsigned char)((b & 0xAA) >> 1 | (b & 0x55) << 1);
        out[i] = b;
    }
}

// Drops the bits that are not partition operations: 0x191 gives 0x81, erase and program.
unsigned PGMALGO::get_operation_flags(unsigned op_mask)
{
    return op_mask & 0x8F;
}
