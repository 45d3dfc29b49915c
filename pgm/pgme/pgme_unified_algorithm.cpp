// The collaboration with the outside algorithm engine for devices with a secure device manager.
#include "pgme_unified_algorithm.h"

#include "bitasm_mgr.h"
#include "devdb.h"
#include "gfpdb_helper.h"
#include "pgm_common.h"
#include "pgm_device_index.h"
#include "pgme_msgs.h"
#include "pgme_unified_algorithm_internal.h"
#include "pgmio_compact_cert_writer.h"
#include "sup_fio.h"
#include "sup_ini.h"

#include <algorithm>
#include <cctype>
#include <memory>

namespace {

// Stands in for a missing chain so that the object stays harmless.
const std::vector<PGM_CHAIN_ELEMENT*> k_no_chain;

using namespace pgme_unified;

// Bits of an element's operation mask. The first two are tested with &, so other bits may stand
// beside them. The two request values are compared with the whole mask, so a request mixed with
// any other bit is handled like an ordinary file operation.
constexpr unsigned OP_PROGRAM = 0x01;
constexpr unsigned OP_CLAMP = 0x40;
constexpr unsigned OP_STATUS_REQUEST = 0x800;
constexpr unsigned OP_TRACE_REQUEST = 0x1000;

// The family codes that name their keys; the others are "GENERIC".
constexpr unsigned FIRST_NAMED_FAMILY = 1;
// The range is inclusive at both ends. Besides choosing the key prefix, it decides which devices
// without the sdm_flash capability may get a serial flash key.
constexpr unsigned LAST_NAMED_FAMILY = 77;
// The flash families behind a capable device: serial configuration devices
// (quad-SPI) and SD/MMC cards.
constexpr unsigned FLASH_FAMILY_QSPI = DEV_FAMILY_ASC;
constexpr unsigned FLASH_FAMILY_SDMMC = DEV_FAMILY_SDMMC;
// The highest engine type a key run serves.
constexpr unsigned LAST_RUN_TYPE = PGMALGO_INTERNAL_FLASH;
// The attestation keys by attestation mode.
const char* const ATTESTATION_STEPS[] = {"CREATE_RELOAD", "EXAMINE", "GENERATE_DORQ_URL"};

// The line comes in as an argument because __LINE__ written here would name this helper and not
// the place that found the error.
void internal_error(const std::string& text, int line)
{
    pgme_unified::internal_error(text, __FILE__, line);
}

// A null device counts as family 0, which lies below the named range and so gives "GENERIC". A
// family inside the range also needs a database record, since the name is read from it.
std::string key_prefix(const PGM_DEVICE* device)
{
    const unsigned family = device ? device->get_family_type() : 0;
    const DEVDB_FAMILY* record = devdb_find_family(family);
    if (family >= FIRST_NAMED_FAMILY && family <= LAST_NAMED_FAMILY && record)
        return record->name;
    return "GENERIC";
}

// Gives "prefix:type name:" with the closing colon, so that an operation name can be appended
// directly, as the attestation branch of get_operation_keys does.
std::string key_base(const std::string& prefix, PGMALGO_ENGINE_TYPE type)
{
    return prefix + ":" + PGMALGO_STRING::get_engine_type_name(type) + ":";
}

// The engine type of a key file by its extension as written.
bool key_file_type(const PGM_CHAIN_ELEMENT& element, const std::string& extension, PGMALGO_ENGINE_TYPE& type)
{
    const bool volatile_key = element.get_volatile_key_flag();
    // These comparisons are case-sensitive, unlike the one for the root file, which lowers the
    // extension first.
    if (extension == "zky") {
        type = volatile_key ? PGMALGO_VOLATILE_KEY : PGMALGO_KEY;
    } else if (extension == "fuse" || (!extension.empty() && extension.back() == '*' &&
                                       extension.compare(0, 4, "fuse") == 0)) {
        // The branch takes "fuse" itself and any extension that starts with "fuse" and ends in an
        // asterisk: "fuse*" and "fuse1*" match, "fuse1" does not. The emptiness test must stay
        // ahead of back(), which is undefined on an empty string.
        type = volatile_key ? PGMALGO_VOLATILE_FUSE : PGMALGO_FUSE;
    } else if (extension == "cert") {
        type = PGMALGO_CERTIFICATE;
    } else if (extension == "ccert") {
        // A request without a type takes the type its certificate holds.
        unsigned cert_type = element.get_compact_cert_info().cert_type;
        if (cert_type == 0) {
            unsigned count = 0;
            // The file is read just to learn its type. The buffer is freed at the end of this
            // block, so nothing may keep a pointer into it.
            std::unique_ptr<unsigned char[]> data(
                PGM_COMMON::pgm_open_input_bin_file(element.get_key_file_path(0).fullpath(), &count));
            cert_type = PGMIO_COMPACT_CERT_WRITER::get_compact_cert_type(data.get(), count);
        }
        // Every value other than the decommission type ends up as a compact certificate, including
        // a type this code does not know.
        type = cert_type == PGMIO_COMPACT_CERT_WRITER::TYPE_DECOMMISSION ? PGMALGO_DECOMMISSION
                                                                          : PGMALGO_COMPACT_CERTIFICATE;
    } else if (extension == "puf") {
        type = PGMALGO_PUF;
    } else if (extension == "wkey") {
        type = PGMALGO_WRAPPED_KEY;
    } else if (element.get_device_info_flag()) {
        // The device information flag counts only after all the extensions above have failed to
        // match. A request with that flag and a "puf" file is therefore a PUF run.
        type = PGMALGO_DEVICE_INFORMATION;
    } else {
        // `type` is left unset here, so the caller must not read it after a false result.
        return false;
    }
    return true;
}

} // namespace

// The base class gets the address of the empty chain when none is given, while m_elements keeps
// the null. The null is what init, program and the chain editing methods test before they touch
// the chain.
PGME_UNIFIED_ALGORITHM::PGME_UNIFIED_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                               TAPX_CHAIN* tapx_chain)
    : PGME_ALGORITHM(programmer, chain ? chain : &k_no_chain, tapx_chain, "Unified",
                     "Collaboration between PGME engine and PGMALGO engine", "1.0", false),
      m_elements(chain),
      m_simulation_value(0)
{
    if (!chain)
        internal_error("Device chain cannot be null", __LINE__);
}

// Frees the records and run inputs through end. The chain and its elements are not owned and stay
// as they are. A virtual call in a destructor resolves to this class's own end, whatever a derived
// class overrides.
PGME_UNIFIED_ALGORITHM::~PGME_UNIFIED_ALGORITHM()
{
    end(DEFAULT_STATE);
}

bool PGME_UNIFIED_ALGORITHM::init(unsigned)
{
    // Cleaning up comes before the null test, so a failed init leaves no records from an earlier
    // one.
    end(DEFAULT_STATE);
    if (!m_elements)
        return false;
    return create_pgmalgo_elements();
}

bool PGME_UNIFIED_ALGORITHM::end(unsigned)
{
    remove_pgmalgo_elements();
    return true;
}

// Can be called repeatedly, as init does through end and again through create_pgmalgo_elements:
// each container is emptied after its pointers are deleted. The records go first, then the bit
// vectors and buffers kept for their runs. No engine object may be alive at this point, because it
// works on m_records by address.
void PGME_UNIFIED_ALGORITHM::remove_pgmalgo_elements()
{
    for (PGMALGO_ELEMENT* record : m_records)
        delete record;
    m_records.clear();
    for (PGMIO_BIT_VECTOR* bits : m_bit_vectors)
        delete bits;
    m_bit_vectors.clear();
    for (unsigned char* bytes : m_byte_buffers)
        delete[] bytes;
    m_byte_buffers.clear();
}

PGMALGO_JTAG_INFO PGME_UNIFIED_ALGORITHM::make_jtag_info(const PGM_DEVICE& device)
{
    const PGM_JTAG_INFO* jtag = device.get_jtag_info();
    PGMALGO_JTAG_INFO info(jtag->get_ir_length());
    // An entry packs the IDCODE into its low 32 bits and the compare mask into its high 32 bits.
    // For example, 0x0FFFFFFF12345678 gives IDCODE 0x12345678 and mask 0x0FFFFFFF. The closing
    // false marks it as the device's own entry and not the design's.
    for (unsigned i = 0; i < jtag->get_n_idcodes(); ++i)
        info.add_idcode(unsigned(jtag->idcode(i)), unsigned(jtag->idcode(i) >> 32), false);
    return info;
}

// Builds m_records so that record i describes element i. program and do_algo pair the two by
// position, so each element must yield exactly one record, even one that cannot be used. Elements
// or fuse banks that are skipped with an internal error do not make the result false.
bool PGME_UNIFIED_ALGORITHM::create_pgmalgo_elements()
{
    remove_pgmalgo_elements();
    if (!m_elements)
        return false;
    for (PGM_CHAIN_ELEMENT* element : *m_elements) {
        if (!element || !element->get_device()) {
            // Keeps one record per element, so that positions still agree.
            internal_error("Chain element has no device", __LINE__);
            m_records.push_back(new PGMALGO_ELEMENT(std::string(), 0, 0, 1));
            continue;
        }
        // Clears the mark left by an earlier run. do_algo sets it again when a key really starts
        // on the element.
        element->set_unified_handled_flag(false);
        const PGM_DEVICE& device = *element->get_device();
        PGMALGO_JTAG_INFO jtag = make_jtag_info(device);
        // The IDCODE the design was made for, whole, marked as the design's
        // (the engine does not look for the device by it). Programming data
        // without design information has none to give.
        const PGMIO_BITFIELD* data = element->get_bitfield();
        if (data && data->get_design_info())
            jtag.add_idcode(BITASM_MGR::get_dminfo_subdevice_id(data->get_design_info()), 0xFFFFFFFF, true);
        // The size of m_records before the push is the record's own position: the third element
        // gets 2.
        PGMALGO_ELEMENT* record = new PGMALGO_ELEMENT(device.get_family_type(), device.get_device_code(), jtag,
                                                      unsigned(m_records.size()), 0, nullptr);
        // Once pushed, the record belongs to m_records and is freed by remove_pgmalgo_elements.
        // The rest of the loop goes on filling it through the pointer.
        m_records.push_back(record);
        record->set_file_path(element->get_file_path().fullpath());
        get_operation_keys(element, &record->get_operation_keys());
        // One element with at least one key is enough to tell the programmer that there is work
        // for this engine.
        if (!record->get_operation_keys().empty() && m_programmer)
            m_programmer->set_device_processed();

        PGMIO_FUSE& fuses = element->get_fuse_data();
        // The banks depend on the device, so init has to come before they are counted and read
        // below.
        fuses.init(&device);
        for (unsigned b = 0; b < fuses.get_fuse_bank_count(); ++b) {
            unsigned first = 0, second = 0, rows = 0;
            const unsigned char *a1 = nullptr, *a2 = nullptr, *a3 = nullptr;
            if (!fuses.get_fuse_bank_info(b, first, second, rows, a1, a2, a3)) {
                internal_error("Fuse bank info cannot be null", __LINE__);
                // A bank that cannot be described is left out, and the remaining banks are still
                // handed to the engine.
                continue;
            }
            if (rows == 0) {
                internal_error("row_count must be greater than zero", __LINE__);
                continue;
            }
            PGMALGO_FUSE_BANK_INFO* bank = record->add_fuse_bank_info(first, second, rows, a1, a2, a3);
            for (const PGMIO_FUSE_INFO& fuse : fuses.get_fuse_info_list(b))
                bank->add_fuse_info(PGMALGO_FUSE_INFO{fuse.word1, fuse.word2, fuse.word3, fuse.flag});
        }
    }
    return true;
}

// Collects keys from up to four sources in turn: the root file, the flash behind the device, the
// partial reconfiguration file and the key file. Each source has its own mask and engine type, and
// all of them add to the same map, from which program later picks the keys of one type. A null
// element returns before the map is cleared, so its old content stays.
void PGME_UNIFIED_ALGORITHM::get_operation_keys(PGM_CHAIN_ELEMENT* element,
                                                std::map<std::string, PGMALGO_ENGINE_TYPE>* keys)
{
    if (!element) {
        internal_error("Element cannot be null", __LINE__);
        return;
    }
    if (!keys)
        return;
    keys->clear();
    const PGM_DEVICE* device = element->get_device();
    const std::string prefix = key_prefix(device);
    auto add = [&](unsigned mask, PGMALGO_ENGINE_TYPE type) {
        PGMALGO::gen_operation_keys(mask, key_base(prefix, type), type, keys);
    };

    // A test device takes one key and nothing else.
    if (cfg_get_int_value("pgm_uni_engine_test_device_pos", -1) == int(element->get_tap_position()) &&
        (element->get_operation_mask() & OP_PROGRAM)) {
        // The prefix is "GENERIC" whatever the family, and the mask is a fixed 1, so other bits of
        // the element's mask have no effect. With the default position of -1 no ordinary tap
        // position matches.
        PGMALGO::gen_operation_keys(1, key_base("GENERIC", PGMALGO_TEST_DEVICE), PGMALGO_TEST_DEVICE, keys);
        return;
    }

    // The root file.
    const unsigned mask = element->get_operation_mask();
    const bool sdm_family = device && device->get_family_type() == DEV_FAMILY_SDM;
    // An auxiliary file takes the place of the element's own file as root, except in the SDM
    // family, where the element's own file remains the root.
    const FIO_PATH& root = sdm_family || element->get_aux_file_path().is_empty() ? element->get_file_path()
                                                                                  : element->get_aux_file_path();
    debug_line(VORDAN::fmt_sprintf("root mask = 0x%08x, file = %s", mask, root.fullpath().c_str()));
    if (mask == OP_STATUS_REQUEST) {
        add(OP_STATUS_REQUEST, PGMALGO_DEVICE_STATUS);
    } else if (mask == OP_TRACE_REQUEST) {
        add(OP_TRACE_REQUEST, PGMALGO_TRACE_LOG);
    } else {
        // The dot is put in front because the strings compared with it carry one, while FIO_PATH
        // gives the extension without it.
        const std::string extension = "." + lower(root.extension());
        if (extension == FIO_EXTENSION_TYPE_INFO::get_extension_string(FIO_EXTENSION_TYPE_SOF) ||
            extension == FIO_EXTENSION_TYPE_INFO::get_extension_string(FIO_EXTENSION_TYPE_RBF)) {
            add(mask, sdm_family ? PGMALGO_PCF_CONFIGURATION : PGMALGO_CONFIGURATION);
        } else if (extension == FIO_EXTENSION_TYPE_INFO::get_extension_string(FIO_EXTENSION_TYPE_POF)) {
            if (!element->get_aux_file_path().is_empty())
                add(1, PGMALGO_PCF_CONFIGURATION);
            // All partitions share one set of keys, so their masks are merged into the root mask.
            // A root mask of 0x01 with partitions of 0x02 and 0x04 gives 0x07.
            unsigned all = mask;
            for (unsigned i = 0; i < element->get_n_children(); ++i)
                if (element->get_child_kind(i) == PGM_POF_BLOCK_PARTITION)
                    all |= element->get_child_operation_mask(i);
            add(all, PGMALGO_INTERNAL_FLASH);
        }
        // Applies whatever the root file's extension is, but not to a status or trace request,
        // which took a branch above.
        if (element->get_user_request_flag())
            add(1, PGMALGO_USER_REQUEST);
    }

    // Flash behind the device.
    if (element->get_n_children(PGM_POF_BLOCK_PARTITION) > 0) {
        std::string flash_name;
        unsigned flash_family = 0;
        // Just the first secondary device is looked at, and further down the mask is likewise
        // taken from child 0.
        if (const PGM_DEVICE* flash = element->get_sec_device(0)) {
            flash_name = flash->get_name();
            flash_family = flash->get_family_type();
        } else if (element->get_bitfield()) {
            // Named by the programming data only: the flash database tells
            // its family.
            flash_name = element->get_bitfield()->get_sec_device_name(0);
            const GFPDB_FLASH_MANAGER* manager = GFPDB_HELPER::get_flash_manager(flash_name, true, true);
            // Family 0 stands for a flash the database does not know. The name is kept, so the
            // flash can still get a key below.
            flash_family = manager ? manager->get_family() : 0;
        }
        if (element->get_flash_database_flag() || !flash_name.empty()) {
            // The path serves the debug line alone; the keys depend on the mask, the families and
            // the capability.
            const FIO_PATH data_file = element->get_aux_file_path().is_empty()
                                           ? FIO_PATH(element->get_child_filename(0))
                                           : element->get_file_path();
            const unsigned flash_mask = element->get_child_operation_mask(0);
            debug_line(VORDAN::fmt_sprintf("flash mask = 0x%08x, file = %s", flash_mask, data_file.fullpath().c_str()));
            const unsigned device_family = device ? device->get_family_type() : 0;
            // A device with this capability gets a key under its own prefix, with the engine type
            // chosen by flash family and PGMALGO_OTHER_FLASH for the rest. Other devices reach
            // their flash through a loader, so they need a named family, a sign of a serial flash
            // loader and a flash that the database covers.
            if (device && device->get_capability().sdm_flash) {
                add(flash_mask, flash_family == FLASH_FAMILY_QSPI    ? PGMALGO_QSPI_FLASH
                                : flash_family == FLASH_FAMILY_SDMMC ? PGMALGO_SDMMC_FLASH
                                                                     : PGMALGO_OTHER_FLASH);
            } else if (device_family >= FIRST_NAMED_FAMILY && device_family <= LAST_NAMED_FAMILY &&
                       (element->is_sfl() ||
                        (element->get_loader_kind_flags() & (PGM_LOADER_KIND_SFL | PGM_LOADER_KIND_SFL_SDM))) &&
                       (element->get_flash_database_flag() ||
                        GFPDB_HELPER::is_gfpdb_flash(flash_name, flash_family, true, false))) {
                PGMALGO::gen_operation_keys(flash_mask, key_base("GENERIC", PGMALGO_SERIAL_FLASH),
                                            PGMALGO_SERIAL_FLASH, keys);
            }
        }
    }

    // Partial reconfiguration.
    const unsigned pr_mask = element->get_pr_operation_mask();
    debug_line(VORDAN::fmt_sprintf("pr   mask = 0x%08x, file = %s", pr_mask,
                                   element->get_pr_file_path().fullpath().c_str()));
    // The mask alone does not lead to a key: without a file there is nothing to reconfigure with.
    if (!element->get_pr_file_path().is_empty())
        add(pr_mask, PGMALGO_PARTIAL_RECONFIGURATION);

    // The key file.
    const FIO_PATH& key_file = element->get_key_file_path(0);
    const unsigned fuse_mask = element->get_fuse_operation_mask();
    const std::string extension = key_file.extension();
    debug_line(VORDAN::fmt_sprintf("fuse mask = 0x%08x, file = %s, ext = %s", fuse_mask,
                                   key_file.fullpath().c_str(), extension.c_str()));
    if (key_file.is_empty())
        return;
    // Attestation does not use the fuse mask. The mode indexes ATTESTATION_STEPS, so mode 1
    // appends "EXAMINE" to the key base, and a mode of 3 or more adds no key. The return keeps
    // "der" and "txt" away from key_file_type, which has no branch for those extensions.
    if (element->get_attestation_flag() && (extension == "der" || extension == "txt")) {
        const unsigned mode = element->get_attestation_mode();
        if (mode < sizeof ATTESTATION_STEPS / sizeof ATTESTATION_STEPS[0])
            keys->emplace(key_base(prefix, PGMALGO_ATTESTATION) + ATTESTATION_STEPS[mode], PGMALGO_ATTESTATION);
        return;
    }
    PGMALGO_ENGINE_TYPE type;
    if (!key_file_type(*element, extension, type)) {
        internal_error("Invalid fuse file extension", __LINE__);
        return;
    }
    add(fuse_mask, type);
}

// Works out the bits that depend on the element and the engine type; program adds the bits of the
// key's database entry. The element must not be null, but its device may be.
unsigned PGME_UNIFIED_ALGORITHM::flags_word(const PGM_CHAIN_ELEMENT* element, PGMALGO_ENGINE_TYPE type) const
{
    unsigned flags = 0;
    const FIO_PATH& aux = element->get_aux_file_path();
    if (!aux.is_empty() || element->get_named_option("skip_conf_done_check") || type == PGMALGO_CERTIFICATE)
        flags |= FLAG_SKIP_CONF_DONE;
    if (aux.filename() == "sdm_only.sof")
        flags |= FLAG_SDM_ONLY;
    if (element->get_device() && element->get_device()->get_capability().sdm_extended_commands)
        flags |= FLAG_EXTENDED_COMMANDS;
    if (element->is_support_vab())
        flags |= FLAG_VAB;
    if (element->get_operation_mask() & OP_CLAMP)
        flags |= FLAG_CLAMP;
    return flags;
}

// Runs one engine type over the chain. A run may add or remove a record, so i, n and index are
// passed by reference to follow_chain_change, which corrects them before the loop moves on.
bool PGME_UNIFIED_ALGORITHM::program(PGMALGO_ENGINE_TYPE type, bool* chain_changed, unsigned index)
{
    if (chain_changed)
        *chain_changed = false;
    if (!m_elements)
        return false;
    unsigned n = unsigned(m_elements->size());
    unsigned bound = n;
    // The step is missing from the loop header on purpose: i moves at the end of the body, after
    // follow_chain_change has corrected it.
    for (unsigned i = 0; i < bound;) {
        if (index != DEFAULT_STATE && index != i) {
            ++i;
            continue;
        }
        PGM_CHAIN_ELEMENT* element = i < m_elements->size() ? (*m_elements)[i] : nullptr;
        PGMALGO_ELEMENT* record = i < m_records.size() ? m_records[i] : nullptr;
        bool ok = true;
        if (element && record) {
            const unsigned flags = flags_word(element, type);
            if (element->get_device())
                set_family_mask(element->get_device()->get_family_type());
            // The keys of this type in key order; the last deferred one runs
            // after the others, with the flags of every deferred one.
            std::string pending;
            unsigned pending_flags = 0;
            // This is a copy because do_algo gives the engine object the address of m_records, and
            // the run can change the records while this loop is still walking the keys.
            const std::map<std::string, PGMALGO_ENGINE_TYPE> keys = record->get_operation_keys();
            for (const auto& key : keys) {
                if (key.second != type)
                    continue;
                const unsigned db_flags = PGMALGO::get_algo_db_info(key.first);
                if (db_flags & DB_DEFERRED) {
                    // Replaces any deferred key found earlier. If keys ending in A and B are both
                    // deferred, B runs and A does not, but the flags of A still count.
                    pending = key.first;
                    pending_flags |= db_flags;
                    continue;
                }
                ok = do_algo(key.first, type, flags | db_flags, element, record, i);
                if (!ok)
                    break;
            }
            // The deferred key also runs after a failure (it closes what the
            // others opened), but it cannot make a failed element pass. The
            // failure was said: what stopped the key (a held chain or
            // device, a lost cable, a silent manager) fails the deferred
            // key's open too, and a half-sent image fails its start, so its
            // own failures are kept quiet then.
            if (!pending.empty()) {
                m_quiet_failures = !ok;
                // do_algo stands on the left of && so that it runs even when ok is already false.
                ok = do_algo(pending, type, flags | pending_flags, element, record, i) && ok;
                m_quiet_failures = false;
            }
        }
        // Called after a failed key too, because the run may have changed the record count before
        // it failed, and elements and records must agree by position again before this method
        // returns.
        if (!follow_chain_change(i, n, index, chain_changed))
            ok = false;
        // Follows the new length of the chain. With the old bound, a chain that lost a device
        // would be walked past its end.
        bound = unsigned(m_records.size());
        ++i;
        if (!ok)
            return false;
    }
    return true;
}

// Compares the record count r after the run with the count n before it. Equal means no change, one
// less means the device before element i left, one more means a device appeared at position i, and
// anything else is an error. The engine has already changed m_records by then; this method brings
// m_elements into line.
bool PGME_UNIFIED_ALGORITHM::follow_chain_change(unsigned& i, unsigned& n, unsigned& index, bool* chain_changed)
{
    const unsigned r = unsigned(m_records.size());
    if (r == n) {
        // The count is the same, but the record before the one that ran is marked as partly
        // initialised. It is built again from the chain element's device.
        if (i > 0 && m_records[i - 1] && m_records[i - 1]->get_partial_init() && i - 1 < m_elements->size() &&
            (*m_elements)[i - 1]->get_device()) {
            const PGM_DEVICE& device = *(*m_elements)[i - 1]->get_device();
            m_records[i - 1]->build(device.get_family_type(), device.get_device_code(), make_jtag_info(device));
        }
        return true;
    }
    if (r + 1 == n) {
        if (chain_changed)
            *chain_changed = true;
        // The device before the one that ran has left.
        if (i == 0 || i - 1 >= m_elements->size()) {
            internal_error(VORDAN::fmt_sprintf("Failed to remove device from device chain at index %d", int(i) - 1),
                           __LINE__);
            return false;
        }
        const PGM_DEVICE* gone = (*m_elements)[i - 1]->get_device();
        // The message counts from 1: the element at i - 1 has the user's position i.
        pgme_post_msg(MSG_PGME::I::REMOVE_DEVICE_FROM_CHAIN_AFTER_CONFIGURATION(gone ? gone->get_name() : "", int(i)));
        if (!remove_device_chain_element(i - 1)) {
            internal_error(VORDAN::fmt_sprintf("Failed to remove device from device chain at index %d", int(i) - 1),
                           __LINE__);
            return false;
        }
        if (!shift_element_setting_by_index(i, true)) {
            internal_error(VORDAN::fmt_sprintf("Failed to shift element at index %d", int(i)), __LINE__);
            return false;
        }
        // Example: element 1 ran and device 0 left. The element that ran is now 0, so i becomes 0,
        // and the caller's ++i gives 1, which is the old element 2. A requested index moves along,
        // or the loop would go on to run the next device as well.
        --i;
        n = r;
        if (index != DEFAULT_STATE)
            --index;
        return true;
    }
    if (r == n + 1) {
        if (chain_changed)
            *chain_changed = true;
        if (!insert_device_chain_element(i)) {
            internal_error(VORDAN::fmt_sprintf("Failed to add device to device chain at index %d", int(i)), __LINE__);
            return false;
        }
        if (!shift_element_setting_by_index(i, false)) {
            internal_error(VORDAN::fmt_sprintf("Failed to shift element at index %d", int(i)), __LINE__);
            return false;
        }
        const PGM_DEVICE* added = (*m_elements)[i]->get_device();
        // Example: element 0 ran and a device appeared at 0. The element that ran is now 1, so i
        // becomes 1, and the caller's ++i gives 2, the old element 1. Without this step the same
        // element would run a second time. The new i is also the added device's position counted
        // from 1, as the message needs it.
        ++i;
        if (index != DEFAULT_STATE)
            ++index;
        pgme_post_msg(MSG_PGME::I::INSERT_DEVICE_TO_CHAIN_AFTER_CONFIGURATION(added ? added->get_name() : "", int(i)));
        n = r;
        return true;
    }
    internal_error("Unexpected device chain changed condition", __LINE__);
    return false;
}

// Adds the chain element for a record the engine has already inserted at `position`, which is why
// there must be exactly one more record than elements. A position equal to the chain's size
// appends.
bool PGME_UNIFIED_ALGORITHM::insert_device_chain_element(unsigned position)
{
    if (!m_elements) {
        internal_error("Expected device chain is not empty", __LINE__);
        return false;
    }
    if (position > m_elements->size() || m_records.size() != m_elements->size() + 1)
        return false;
    PGMALGO_ELEMENT* record = m_records[position];
    if (!record) {
        internal_error("PGMALGO element cannot be empty", __LINE__);
        return false;
    }
    // The mark shows that the engine made this record for a device it found. A record without it
    // was built from a known element, and the position is then wrong.
    if (!record->get_partial_init()) {
        internal_error("Failed to get partial init", __LINE__);
        return false;
    }
    std::string name = record->get_device_name();
    const PGM_DEVICE* device = name.empty() ? nullptr : PGM_DEVICE_INDEX::lookup_device(name, nullptr);
    if (!device) {
        // A device without a known name is registered under its IDCODE in eight hex digits, so
        // 0x1234ABCD becomes "UNKNOWN_1234ABCD". The entry compares the whole IDCODE, and the
        // second lookup fetches the device the index now holds.
        name = VORDAN::fmt_sprintf("UNKNOWN_%08X", record->get_idcode());
        PGM_DEVICE_INDEX::add_user_device(name.c_str(),
                                          PGM_JTAG_INFO(record->get_ir_length(), record->get_idcode(), 0xFFFFFFFF, 0, 0, 0));
        device = PGM_DEVICE_INDEX::lookup_device(name, nullptr);
        if (!device) {
            internal_error(VORDAN::fmt_sprintf("Failed to lookup device with device name \"%s\"", name.c_str()),
                           __LINE__);
            return false;
        }
    }
    m_elements->insert(m_elements->begin() + position, new PGM_CHAIN_ELEMENT(device));
    // Every element is numbered again, since those behind the new one have moved up by one.
    for (size_t i = 0; i < m_elements->size(); ++i)
        (*m_elements)[i]->set_tap_position(unsigned(i));
    // Completes the engine's partial record from the device model, so that it matches the records
    // made by create_pgmalgo_elements.
    record->build(device->get_family_type(), device->get_device_code(), make_jtag_info(*device));
    return true;
}

// Touches the chain but not m_records, from which the engine has already dropped the device's
// record. The host has to hear of the element before the delete, while the pointer is still valid.
// Without a programmer there is no host to tell.
bool PGME_UNIFIED_ALGORITHM::remove_device_chain_element(unsigned position)
{
    if (!m_elements) {
        internal_error("Expected device chain is not empty", __LINE__);
        return false;
    }
    if (position >= m_elements->size())
        return false;
    PGM_CHAIN_ELEMENT* element = (*m_elements)[position];
    if (m_programmer) {
        if (PGME_REMOVE_ELEMENT_CALLBACK callback = m_programmer->get_remove_element_callback())
            callback(element);
        else
            m_programmer->remove_device_chain_element(element);
    }
    delete element;
    m_elements->erase(m_elements->begin() + position);
    // The later passes open devices by tap position: the elements after the
    // one that left move down with the hardware.
    for (size_t i = 0; i < m_elements->size(); ++i)
        (*m_elements)[i]->set_tap_position(unsigned(i));
    return true;
}

// The object receives the address of the whole record list and not just one record, which is how a
// run can add or remove devices. Without a programmer it has neither a progress function nor a
// stop flag.
PGMALGO* PGME_UNIFIED_ALGORITHM::get_pgmalgo_object(const std::string& key, PGMALGO_ENGINE_TYPE type, unsigned index)
{
    return PGMALGO::create_algo_object(key, &m_records, index, m_chain, type, 0,
                                       m_programmer ? m_programmer->get_progress_func() : nullptr,
                                       m_programmer ? m_programmer->get_user_stop_ptr() : nullptr, 0, nullptr);
}

PGMALGO* PGME_UNIFIED_ALGORITHM::get_custom_pgmalgo_object(PGMALGO_ENGINE_TYPE type, unsigned index)
{
    return PGMALGO::create_custom_pgmalgo_object(type, &m_records, index, m_chain);
}

unsigned PGME_UNIFIED_ALGORITHM::get_pgmalgo_puf_type(unsigned puf_type)
{
    return puf_type >= 1 && puf_type <= 4 ? puf_type : 0;
}

// Gathers the inputs, runs the engine object and stores the results. After the object exists there
// is no early return: each step depends on ok, so that every path reaches the delete at the end.
bool PGME_UNIFIED_ALGORITHM::do_algo(std::string key, PGMALGO_ENGINE_TYPE type, unsigned flags,
                                     PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* record, unsigned index)
{
    if (!element) {
        internal_error("Chain element cannot be null", __LINE__);
        return false;
    }
    if (!record) {
        internal_error("PGMALGO element cannot be null", __LINE__);
        return false;
    }
    PGMALGO* object = get_pgmalgo_object(key, type, index);
    // A key without an engine object is skipped and counts as success. The element is then not
    // marked as handled.
    if (!object)
        return true;
    debug_line(VORDAN::fmt_sprintf("Device at location %d found unified algo ... %s (engine_type = %s, flags = 0x%08x)",
                                   int(index), key.c_str(), PGMALGO_STRING::get_engine_type_name(type), flags));
    object->m_simulation_handle = m_simulation_value;
    // The JTAG server's failures are said as every other family says them.
    object->m_server_error_poster = decode_error;
    object->m_post_failures = !m_quiet_failures;
    // Flags and chip select belong to the record and are set anew for each key, before prepare and
    // run use the record.
    record->set_flags(flags);
    debug_line(VORDAN::fmt_sprintf("set chip select: %d", int(element->get_chip_select())));
    record->set_chip_select(element->get_chip_select());

    bool ok = true;
    if (type > LAST_RUN_TYPE) {
        internal_error("Unknown engine type", __LINE__);
        ok = false;
    }
    ok = ok && gather_inputs(type, flags, element, record);
    if (ok && (flags & FLAG_IN_MEMORY)) {
        debug_line(VORDAN::fmt_sprintf("unified engine element bv n_bytes       %d", int(record->get_main_data_bytes())));
        debug_line(VORDAN::fmt_sprintf("unified engine element bv addr          %p",
                                       static_cast<const void*>(record->get_main_data())));
        debug_line(VORDAN::fmt_sprintf("unified engine element key bv n_bytes   %d", int(record->get_key_data_bytes())));
        debug_line(VORDAN::fmt_sprintf("unified engine element key bv addr      %p",
                                       static_cast<const void*>(record->get_key_data())));
    }
    if (ok) {
        // Set before prepare, so that an element whose run fails is still left alone by the JTAG
        // algorithms. A failure while gathering inputs comes earlier and leaves the mark unset.
        element->set_unified_handled_flag(true);
        ok = object->prepare();
        if (ok)
            ok = object->run();
        // Called after a failed prepare or run as well, with ok telling the object which ending to
        // carry out.
        object->finish(ok);
    }
    // Results are kept only when every step before has succeeded, and while the engine object
    // still exists. A failure to store them fails the key.
    if (ok)
        ok = store_results(type, flags, element, record, index);
    delete object;
    return ok;
}
