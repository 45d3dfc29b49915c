// The run inputs of PGME_UNIFIED_ALGORITHM::do_algo, by engine type.
//
// Without the in-memory bit of the flags word the record only names the
// files and describes the flash, and the algorithm engine reads what it needs
// itself; with it the engine here reads the files and hands the data over in
// memory. Buffers made here stay this object's until `end` (the record only
// points at them), except key data and PUF input data, which the record
// takes.
//
// Flash data is never read past what the element holds: a byte count (the
// flash's size, or "PGM_CB_BYTE_COUNT" for the internal flash) beyond the
// data, or a chip-select slice or partition past its end, takes the data
// there is and reads the rest as erased flash (0xFF).
#include "pgme_unified_algorithm.h"

#include "bitasm_mgr.h"
#include "gfpdb_helper.h"
#include "pgm_common.h"
#include "pgm_pcf_container.h"
#include "pgme_msgs.h"
#include "pgme_unified_algorithm_internal.h"
#include "pgmio_compact_cert_writer.h"
#include "pgmio_f2p.h"
#include "pgmio_file.h"
#include "sup_fio.h"
#include "sup_ini.h"

#include <algorithm>
#include <cstring>
#include <memory>

using namespace pgme_unified;

namespace {

constexpr unsigned char ERASED = 0xFF;
// A wrapped key's certificate is a compact certificate of this type.
constexpr unsigned WRAPPED_KEY_CERT_TYPE = 2;
// The user name by which gather_compact_cert looks up the decommission fuse in the element's fuse
// data; the same name goes into the record's fuse details.
const char* const DECOMMISSION_FUSE = "Decommission FIPS";
const char* const DECOMMISSION_REFUSED =
    "The file is corrupted or not supported for program operation on target device.";
// Every PUF or wrapped-key file begins with a four-byte magic word.
constexpr unsigned PUF_MAGIC_BYTES = 4;

void post(MSG_POST* message)
{
    pgme_post_msg(message);
}

unsigned count_bits(unsigned mask)
{
    unsigned n = 0;
    // Each step clears the lowest set bit, so the loop runs once per set bit: 1101 becomes 1100,
    // then 1000, then 0, which gives 3. A zero mask gives 0, which gather_qspi_flash must rule out
    // before it divides by the result.
    for (; mask; mask &= mask - 1)
        ++n;
    return n;
}

} // namespace

void pgme_unified::copy_clamped(const unsigned char* data, uint64_t available, uint64_t offset, unsigned char* out,
                                uint64_t count, bool reverse)
{
    // The offset is compared first because the subtraction is unsigned and would wrap for an
    // offset past the end. With 100 bytes available, offset 90 and count 16, n is 10 and the last
    // 6 bytes of the output become 0xFF; null data or an offset of 100 gives n = 0 and an output
    // of 0xFF throughout.
    const uint64_t n = data && offset < available ? std::min(available - offset, count) : 0;
    if (n) {
        if (reverse)
            PGMALGO::reverse_data_bytes(data + offset, out, unsigned(n));
        else
            std::memcpy(out, data + offset, size_t(n));
    }
    std::fill(out + n, out + count, ERASED);
}

const std::vector<PGMIO_PCF_FILE_INFO>* pgme_unified::pcf_entry(const PGM_DEVICE* device)
{
    // A null device, a device without a container, a container without the entry and an entry
    // without records all end in the same null, so callers can index record 0 of a non-null result
    // but must report the failure themselves.
    const PGM_PCF_CONTAINER* container = device ? device->get_pcf_info() : nullptr;
    const std::vector<PGMIO_PCF_FILE_INFO>* entry =
        container ? container->get_pcf_file_info(device->get_pcf_name()) : nullptr;
    return entry && !entry->empty() ? entry : nullptr;
}

unsigned char* PGME_UNIFIED_ALGORITHM::new_buffer(size_t count)
{
    // At least one byte is allocated, so a zero count still yields a pointer to real storage. The
    // buffer is listed in m_byte_buffers at once, so callers hand the pointer on and do not delete
    // it, even when they fail later.
    unsigned char* buffer = new unsigned char[count ? count : 1];
    m_byte_buffers.push_back(buffer);
    return buffer;
}

bool PGME_UNIFIED_ALGORITHM::gather_inputs(PGMALGO_ENGINE_TYPE type, unsigned flags, PGM_CHAIN_ELEMENT* element,
                                           PGMALGO_ELEMENT* record)
{
    // The types that test this bit right here have nothing to gather without it and succeed at
    // once. The flash, compact certificate and PUF types are called either way, because their
    // records need a description or request data even when the algorithm engine reads the files
    // itself; those methods test the flags on their own.
    const bool in_memory = flags & FLAG_IN_MEMORY;
    switch (type) {
    case PGMALGO_CONFIGURATION:
    case PGMALGO_PCF_CONFIGURATION:
        return !in_memory || gather_configuration(type, element, record);
    case PGMALGO_PARTIAL_RECONFIGURATION:
        return !in_memory || gather_pr_bitstream(element, record);
    case PGMALGO_QSPI_FLASH:
    case PGMALGO_SERIAL_FLASH:
        return gather_qspi_flash(type, flags, element, record);
    case PGMALGO_SDMMC_FLASH:
        return gather_sdmmc_flash(flags, element, record);
    case PGMALGO_INTERNAL_FLASH:
        return gather_internal_flash(flags, element, record);
    case PGMALGO_VOLATILE_KEY:
    case PGMALGO_KEY:
        return !in_memory || gather_key_files(element, record);
    case PGMALGO_VOLATILE_FUSE:
    case PGMALGO_FUSE:
        return !in_memory || gather_fuse_file(flags, element, record);
    case PGMALGO_CERTIFICATE:
        return !in_memory || gather_binary_input(element, record);
    case PGMALGO_COMPACT_CERTIFICATE:
    case PGMALGO_DECOMMISSION:
        return gather_compact_cert(type, flags, element, record);
    case PGMALGO_PUF:
    case PGMALGO_WRAPPED_KEY:
        return gather_puf(type, flags, element, record);
    case PGMALGO_DEVICE_INFORMATION:
        record->set_name(element->get_key_file_path(0).base());
        return true;
    case PGMALGO_ATTESTATION:
        record->set_attestation_mode(element->get_attestation_mode());
        // Only the wanted certificate types are known before the run, so each goes in with null
        // data and length 0.
        for (unsigned cert_type : element->get_attestation_cert_types())
            record->get_attestation_certs().emplace(cert_type,
                                                    PGMALGO_ATTESTATION_INFO::PGMALGO_ATTEST_CERT_DATA{nullptr, 0});
        return true;
    case PGMALGO_USER_REQUEST:
        record->set_volatile(element->get_volatile_key_flag());
        record->set_text_parameter(element->get_user_request_text());
        return true;
    case PGMALGO_TRACE_LOG:
        record->set_trace_option(element->get_trace_option());
        return true;
    default:
        // The device-status request (3) needs nothing.
        return true;
    }
}

// Type 0: the installation's emulation bitstream when it has one, else the
// element's programming data. Type 19 also hands over the device's PCF value.
bool PGME_UNIFIED_ALGORITHM::gather_configuration(PGMALGO_ENGINE_TYPE type, PGM_CHAIN_ELEMENT* element,
                                                  PGMALGO_ELEMENT* record)
{
    const PGM_DEVICE* device = element->get_device();
    if (type == PGMALGO_CONFIGURATION) {
        unsigned char* emulation = nullptr;
        unsigned count = 0;
        // Only type 0 asks for the emulation bitstream. When there is one, the method returns
        // before the element's programming data is read, so a bad or absent file does not matter
        // in that case.
        PGMALGO::create_emu_bitstream(&emulation, &count);
        if (emulation && count) {
            record->set_name("ini");
            record->set_main_data(emulation, count);
            // The record only points at the main data, so this object has to keep the buffer alive
            // for the run.
            keep_buffer(emulation);
            return true;
        }
        // Reached with a null pointer or with a buffer of zero length; the delete covers the
        // second case and does nothing in the first.
        delete[] emulation;
    } else {
        const PGM_PCF_CONTAINER* container = device ? device->get_pcf_info() : nullptr;
        if (!container) {
            PGME_UNIFIED_ERROR("Missing PCF information");
            return false;
        }
        // The container and the entry are tested apart, so each gets its own error text, and the
        // name is put in lower case before the lookup.
        const std::vector<PGMIO_PCF_FILE_INFO>* entry = container->get_pcf_file_info(lower(device->get_pcf_name()));
        if (!entry || entry->empty()) {
            PGME_UNIFIED_ERROR("Unable to read PCF file");
            return false;
        }
        // The value is optional: without a descriptor the record keeps the PCF value it had and
        // the configuration goes on.
        if (const unsigned* value = (*entry)[PCF_DEVICE_RECORD].get_pcf_value_descriptor())
            record->set_pcf_value(*value);
    }
    record->set_name(element->get_file_path().base());
    bool ok = false;
    // A null device can get this far only for type 0, since the other branch has already failed on
    // its missing container; the bitstream option is then 0.
    std::unique_ptr<PGMIO_BIT_VECTOR> bits(PGMIO_F2P::create_concatenated_bitstream(
        element, &ok, true, true, device ? device->get_capability().bitstream_option : 0, 0, false, nullptr));
    if (!ok)
        return false;
    // The record counts its main data in bytes, so a bit count that leaves a remainder is refused
    // rather than cut: 80 bits become 10 bytes, 81 bits are an error.
    if (!bits || bits->get_length() % 8 != 0) {
        PGME_UNIFIED_ERROR(type == PGMALGO_CONFIGURATION ? "The size of the bit vector must be multiple of 8"
                                                         : "Fail to read bitstream file");
        return false;
    }
    record->set_main_data(const_cast<unsigned char*>(bits->get_data()), bits->get_length() / 8);
    // The record now points into this bit vector's storage, so ownership moves to m_bit_vectors;
    // left in the unique_ptr, the data would be freed on return while the record still refers to
    // it.
    m_bit_vectors.push_back(bits.release());
    return true;
}

// The key data of every key file the device accepts, in key-file order, as
// one buffer that the record takes; an element without key files gives no
// key data and the run still happens.
bool PGME_UNIFIED_ALGORITHM::gather_key_files(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* record)
{
    const PGM_DEVICE* device = element->get_device();
    // Without a device the limit is 0, the loop does not run and the method succeeds with no key
    // data.
    const unsigned n = device ? device->get_max_supported_zky_files() : 0;
    std::vector<unsigned char> keys;
    unsigned n_files = 0;
    for (unsigned i = 0; i < n; ++i) {
        const FIO_PATH& path = element->get_key_file_path(i);
        // An empty slot is skipped and does not end the search. With a limit of 4 and files in
        // slots 0 and 2, both are read, the file count becomes 2 and the maximum passed on stays
        // 4.
        if (path.is_empty())
            continue;
        debug_line(VORDAN::fmt_sprintf("unified engine get_zky_fuse_info from %s", path.fullpath().c_str()));
        unsigned size = 0;
        std::unique_ptr<unsigned char[]> data(BITASM_MGR::get_zky_fuse_info(path.fullpath(), &size, true));
        // One unreadable or empty key file fails the whole gathering. Nothing has been set on the
        // record by then, and the keys collected so far go away with the local vector.
        if (!data || size == 0) {
            PGME_UNIFIED_ERROR("Size must be greater than zero and ZKY fuse info cannot be null");
            return false;
        }
        keys.insert(keys.end(), data.get(), data.get() + size);
        ++n_files;
    }
    if (keys.empty())
        return true;
    // The record takes this buffer, and a vector cannot give up its storage, so the joined keys
    // are copied into an array of their own. Files of 100 and 50 bytes give one buffer of 150, the
    // first file's bytes in front.
    unsigned char* buffer = new unsigned char[keys.size()];
    std::copy(keys.begin(), keys.end(), buffer);
    record->set_name(element->get_file_path().base());
    record->set_key_file_count(n_files);
    record->set_key_bv_and_size(buffer, unsigned(keys.size()));
    for (unsigned i = 0; i < 4; ++i)
        record->set_key_option(i, element->get_key_option(i));
    record->set_max_key_files(n);
    return true;
}

// The key file's bytes as the record's main data (type 9).
bool PGME_UNIFIED_ALGORITHM::gather_binary_input(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* record)
{
    const FIO_PATH& path = element->get_key_file_path(0);
    unsigned count = 0;
    unsigned char* data = PGM_COMMON::pgm_open_input_bin_file(path.fullpath(), &count);
    if (!data) {
        PGME_UNIFIED_ERROR("Failed to read input bin file");
        return false;
    }
    // Main data stays owned by this side, unlike the key data in gather_key_files, so the buffer
    // is handed to keep_buffer and must not be deleted here.
    keep_buffer(data);
    record->set_name(path.base());
    record->set_main_data(data, count);
    return true;
}

// The PR file's bitstream as the record's main data (type 1): a PMSF file's
// data comes with the element's PR chain element; any other PR file is a
// raw bitstream file (pgmio_rbf_file.h).
bool PGME_UNIFIED_ALGORITHM::gather_pr_bitstream(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* record)
{
    const FIO_PATH& path = element->get_pr_file_path();
    record->set_name(path.base());
    std::unique_ptr<PGMIO_BIT_VECTOR> bits;
    // The extension alone picks the source. For a PMSF file the path gives only the record's name,
    // and the bits are built from the PR chain element, which must therefore already be attached
    // to the element.
    if (fio_get_extension_type(path.extension()) == FIO_EXTENSION_TYPE_PMSF) {
        PGM_CHAIN_ELEMENT* pr_element = element->get_pr_chain_element();
        if (!pr_element) {
            PGME_UNIFIED_ERROR("Failed to get PR element");
            return false;
        }
        bool ok = false;
        bits.reset(PGMIO_F2P::create_concatenated_bitstream(pr_element, &ok, true, true, 0, 0, false, nullptr));
        if (!ok)
            return false;
    } else {
        bits.reset(PGMIO_F2P::create_bv_from_file(path));
        if (!bits) {
            PGME_UNIFIED_ERROR("Failed to read binary file into new bit vector");
            return false;
        }
    }
    // The null test matters for the PMSF branch only, where the call can report ok and still give
    // no vector; the raw branch has already returned on null. The multiple of 8 is needed in both,
    // because the size is passed on in bytes.
    if (!bits || bits->get_length() % 8 != 0) {
        PGME_UNIFIED_ERROR("The size of the bit vector must be multiple of 8");
        return false;
    }
    record->set_main_data(const_cast<unsigned char*>(bits->get_data()), bits->get_length() / 8);
    // As in gather_configuration, the vector must outlive this call because the record points into
    // it.
    m_bit_vectors.push_back(bits.release());
    return true;
}

// Quad-SPI and serial flash (types 2 and 8): one description, or one per chip
// select of a "Multiple" flash array.
bool PGME_UNIFIED_ALGORITHM::gather_qspi_flash(PGMALGO_ENGINE_TYPE type, unsigned flags, PGM_CHAIN_ELEMENT* element,
                                               PGMALGO_ELEMENT* record)
{
    std::string flash_name, flash_type;
    uint64_t bytes = 0;
    // This fills the name, the size and the type together. The type stays empty when the size
    // comes from a PCF entry, so only a flash found in the flash database can take the chip-select
    // array path below.
    if (!flash_size(element, false, flash_name, bytes, flash_type))
        return false;
    // The bit is added to the flags the record already has, so the others survive. A quad-SPI run
    // does not look at the element's reconfigure setting here.
    if (type == PGMALGO_SERIAL_FLASH && element->get_reconfigure_after_flash_flag())
        record->set_flags(record->get_flags() | FLAG_RECONFIGURE);
    const FIO_PATH data_file = element->get_aux_file_path().is_empty() ? FIO_PATH(element->get_child_filename(0))
                                                                        : element->get_file_path();
    record->set_name(data_file.base());
    const PGMIO_BITFIELD* data = element->get_bitfield();
    // Without programming data the mask falls back to 1, which is chip select 0 alone, and the
    // null secondary pointer makes copy_clamped fill an in-memory buffer with 0xFF.
    const unsigned mask = data ? data->get_chip_select_mask() : 1;
    const unsigned parameter = data ? data->get_flash_parameter() : 0x1000;
    const unsigned char* secondary = data ? data->get_sec_base_address(0) : nullptr;
    const uint64_t available = data ? data->get_sec_n_bytes(0) : 0;
    // One description of `size` bytes on `chip_select`; in memory its data
    // are the secondary data from `offset` on.
    auto describe = [&](uint64_t size, uint64_t offset, unsigned chip_select, bool reverse) {
        auto* info = new PGMALGO_FLASH_INFO_QSPI(flash_name, size, nullptr, size, 0, 1);
        // Without the in-memory bit the description keeps its null data and carries only name,
        // size, chip select and parameter. With it, the buffer is always the full described size,
        // however little data the element holds.
        if (flags & FLAG_IN_MEMORY) {
            unsigned char* buffer = new_buffer(size_t(size));
            copy_clamped(secondary, available, offset, buffer, size, reverse);
            info->set_data(buffer);
        }
        info->set_chip_select(chip_select);
        info->set_flash_parameter(parameter);
        record->add_flash_info(info);
    };

    if (flash_type == GFPDB_FLASH_TYPE_STR[GFPDB_FLASH_MULTIPLE]) {
        // An array can be neither examined nor narrowed to a chip select given on the element: the
        // slices are assigned from the mask in the programming data, so both requests are turned
        // down before a description is added.
        if (flags & FLAG_READ_BACK) {
            post(MSG_PGME::E::INVALID_INPUT_FLASH_EXAMINE(flash_name));
            return false;
        }
        if (element->get_chip_select_given()) {
            post(MSG_PGME::E::INVALID_CHIP_SELECT_PARAM());
            return false;
        }
        const unsigned n = count_bits(mask);
        // The zero test comes first because the remainder by zero is undefined. The even split is
        // required since each set bit gets the same share: 96 bytes over a mask of 101 are two
        // slices of 48, while 97 bytes are refused.
        if (n == 0 || bytes % n != 0) {
            post(MSG_PGME::E::CORRUPTED_FILE(element->get_file_path().fullpath()));
            return false;
        }
        // Each chip select's slice is reversed, whatever the type.
        const uint64_t slice = bytes / n;
        // The offset moves only for set bits, so the slices lie back to back in the data whatever
        // gaps the mask has. With mask 101 and slices of 48 bytes, chip select 0 takes offset 0
        // and chip select 2 takes offset 48.
        uint64_t offset = 0;
        for (unsigned cs = 0; cs < 32; ++cs) {
            if (mask & (1u << cs)) {
                describe(slice, offset, cs, true);
                offset += slice;
            }
        }
        return true;
    }
    // A single flash uses the element's own chip select instead of the mask. Here the type does
    // decide the bit order: quad-SPI data is reversed, serial flash data is copied as it is.
    describe(bytes, 0, element->get_chip_select(), type == PGMALGO_QSPI_FLASH);
    return true;
}

// The flash behind the element and its size in bytes: from the secondary
// device's programming constants, else from the flash database by the name
// the programming data gives. `for_results` changes only the text of the
// empty-name error.
bool PGME_UNIFIED_ALGORITHM::flash_size(const PGM_CHAIN_ELEMENT* element, bool for_results, std::string& flash_name,
                                        uint64_t& bytes, std::string& flash_type)
{
    const PGM_DEVICE* flash = element->get_sec_device(0);
    const std::vector<PGMIO_PCF_FILE_INFO>* entry = nullptr;
    if (flash) {
        flash_name = flash->get_name();
        const PGM_PCF_CONTAINER* container = flash->get_pcf_info();
        // A null entry is not an error at this point: it means the size must come from the flash
        // database further down, under the secondary device's name.
        entry = container ? container->get_pcf_file_info(flash->get_pcf_name()) : nullptr;
        // An entry without records gives no size: the flash database must
        // not stand in for it.
        if (entry && entry->empty()) {
            PGME_UNIFIED_ERROR("Missing PCF file info from device");
            return false;
        }
    } else {
        // Without a secondary device the programming data has to name the flash; if that is
        // missing too, the name is empty and the next check fails.
        flash_name = element->get_bitfield() ? element->get_bitfield()->get_sec_device_name(0) : "";
    }
    if (flash_name.empty()) {
        PGME_UNIFIED_ERROR(for_results ? "Flash name cannot be empty" : "Missing flash name");
        return false;
    }
    // The database must be reachable even when a PCF entry supplies the size, because this check
    // comes before the choice between the two.
    const GFPDB_FLASH_MANAGER* database = GFPDB_HELPER::get_flash_manager(DEV_FAMILY_ASC, false);
    if (!database) {
        PGME_UNIFIED_ERROR("Failed to get flash manager with DEV_FAMILY_ASC");
        return false;
    }
    // Cleared for the PCF path, which returns without setting it; a value left from the caller
    // could otherwise be taken for a flash array.
    flash_type.clear();
    if (entry) {
        // The PCF record counts bits and the callers work in bytes, so 1024 bits become 128 bytes
        // and 1025 bits are an error.
        const uint64_t bits = (*entry)[0].get_device_bit_count();
        if (bits % 8 != 0) {
            PGME_UNIFIED_ERROR(VORDAN::fmt_sprintf("Bit count must be multiple of 8 but found \"%d\"", int(bits)));
            return false;
        }
        bytes = bits / 8;
        return true;
    }
    // Legacy devices are turned away before the lookup, so for them the size can come from a PCF
    // entry only.
    if (database->is_legacy_device(flash_name, true)) {
        PGME_UNIFIED_ERROR("Missing PCF file info or the flash is a legacy device");
        return false;
    }
    const GFPDB_FLASH* record = database->find_flash_by_name(flash_name, true);
    if (!record) {
        PGME_UNIFIED_ERROR(VORDAN::fmt_sprintf("Failed to get flash with flash name \"%s\"", flash_name.c_str()));
        return false;
    }
    bytes = record->get_size_in_bytes();
    flash_type = record->get_text_property(GFPDB_PROPERTY_FLASH_TYPE);
    return true;
}

// SD/MMC flash (type 10): the card and the element's partitions, their data
// one after another.
bool PGME_UNIFIED_ALGORITHM::gather_sdmmc_flash(unsigned flags, PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* record)
{
    const PGM_DEVICE* flash = element->get_sec_device(0);
    // Unlike flash_size, this path has no flash database to fall back on: the card needs a
    // secondary device, a name and a PCF entry with at least one record.
    if (!flash) {
        PGME_UNIFIED_ERROR("Device cannot be null");
        return false;
    }
    if (flash->get_name().empty()) {
        PGME_UNIFIED_ERROR("Flash name cannot be empty");
        return false;
    }
    const std::vector<PGMIO_PCF_FILE_INFO>* entry = pcf_entry(flash);
    if (!entry) {
        PGME_UNIFIED_ERROR("Missing PCF file info from device");
        return false;
    }
    const uint64_t bits = (*entry)[0].get_device_bit_count(true);
    if (bits % 8 != 0) {
        PGME_UNIFIED_ERROR(VORDAN::fmt_sprintf("Flash size must be multiple of 8 but found \"%d\"", int(bits)));
        return false;
    }
    record->set_name(FIO_PATH(element->get_child_filename(0)).base());
    const PGMIO_BITFIELD* data = element->get_bitfield();
    unsigned char* secondary = data ? const_cast<unsigned char*>(data->get_sec_base_address(0)) : nullptr;
    const uint64_t available = data ? data->get_sec_n_bytes(0) : 0;

    // The unique_ptr holds the description until it is complete; the release at the end passes it
    // to the record, and an earlier exit frees it.
    std::unique_ptr<PGMALGO_FLASH_INFO_SDMMC> info(new PGMALGO_FLASH_INFO_SDMMC(flash->get_name(), bits / 8, nullptr, 0));
    uint64_t offset = 0;
    for (unsigned i = 0; i < element->get_n_children(); ++i) {
        if (element->get_child_kind(i) != PGM_POF_BLOCK_PARTITION)
            continue;
        const uint64_t size = element->get_child_qword_bitstream_size(i);
        // A partition past the secondary data has no bytes of its own there.
        unsigned char* at = secondary && offset + size <= available ? secondary + offset : nullptr;
        // A partition gets a pointer only if it fits entirely. With 1000 bytes available and
        // partitions of 600 and 500, the first points at offset 0; the second would end at 1100
        // and gets null, although the offset still moves on by its full size.
        info->add_flash_partition_info(PGMALGO_FLASH_PARTITION_INFO{at, element->get_child_start_address(i), size});
        offset += size;
    }
    if (flags & FLAG_IN_MEMORY) {
        const uint64_t total = info->get_total_data_bytes();
        unsigned char* buffer = new_buffer(size_t(total));
        uint64_t done = 0;
        // This walks the partitions in the order they were added, so done repeats the offsets from
        // the loop above. Here a partition that fits in part keeps its bytes: in the example of
        // 600 and 500, the second takes the 400 bytes left and ends in 100 bytes of 0xFF. The
        // bytes are also reversed, which the partition pointers above are not.
        for (unsigned p = 0; p < info->get_n_flash_partitions(); ++p) {
            const uint64_t size = info->get_flash_partition_info(p)->size;
            copy_clamped(secondary, available, done, buffer + done, size, true);
            done += size;
        }
        info->set_data(buffer);
        info->set_total_data_bytes(total);
    }
    record->add_flash_info(info.release());
    return true;
}

// The device's internal configuration flash (type 20): its configuration
// block and the element's partitions in it.
bool PGME_UNIFIED_ALGORITHM::gather_internal_flash(unsigned flags, PGM_CHAIN_ELEMENT* element,
                                                   PGMALGO_ELEMENT* record)
{
    const PGM_DEVICE* device = element->get_device();
    if (!device) {
        PGME_UNIFIED_ERROR("Unable to get device object from element");
        return false;
    }
    const std::vector<PGMIO_PCF_FILE_INFO>* entry = pcf_entry(device);
    // Record 0 describes the device and record 1 its flash, so an entry with a single record is
    // not enough and indexing it below would run past the end.
    if (!entry || entry->size() <= PCF_FLASH_RECORD) {
        PGME_UNIFIED_ERROR("Unable to get pcf file info from device object");
        return false;
    }
    const PGMIO_PCF_FILE_INFO& flash = (*entry)[PCF_FLASH_RECORD];
    const int setting = cfg_get_int_value("PGM_CB_BYTE_COUNT", 0);
    // A positive setting replaces the flash's size and skips the density check; zero, a negative
    // value or no setting falls back to the PCF bit count divided by 8.
    uint64_t size = setting > 0 ? uint64_t(setting) : 0;
    if (size == 0) {
        if (flash.get_device_bit_count() % 8 != 0) {
            PGME_UNIFIED_ERROR("Invalid device density");
            return false;
        }
        size = flash.get_device_bit_count() / 8;
    }
    unsigned char* buffer = nullptr;
    if (flags & FLAG_IN_MEMORY) {
        const PGMIO_BITFIELD* data = element->get_bitfield();
        buffer = new_buffer(size_t(size));
        // The internal flash is read from the primary programming data, not from the secondary
        // data the external flash types use, and its bytes are not reversed.
        copy_clamped(data ? data->get_base_address() : nullptr, data ? data->get_n_bytes() : 0, 0, buffer, size, false);
    }
    std::unique_ptr<PGMALGO_FLASH_INFO_INTERNAL_CONFIG> info(
        new PGMALGO_FLASH_INFO_INTERNAL_CONFIG("INTERNAL_CONFIG", size, nullptr, size));
    info->set_data(buffer);

    // The configuration block: the last block of its type in the table.
    unsigned address = 0xFFFFFFFF;
    // Each matching block overwrites the one before. If the table has none, the address stays
    // 0xFFFFFFFF and the size 0, which passes the remainder check, so a partition of zero bytes is
    // added.
    uint64_t block_bits = 0;
    for (unsigned b = 0; b < flash.get_n_blocks(); ++b)
        if (flash.get_block(b)->type == PGMIO_PCF_BLOCK_CONFIG) {
            address = flash.get_block(b)->address;
            block_bits = flash.get_block(b)->bits;
        }
    if (block_bits % 8 != 0) {
        PGME_UNIFIED_ERROR("Invalid block density");
        return false;
    }
    const unsigned element_mask = element->get_operation_mask();
    info->add_internal_config_partition_info(PGMALGO_INTERNAL_CONFIG_PARTITION_INFO{
        PGMIO_PCF_BLOCK_CONFIG, PGMALGO::get_operation_flags(element_mask), address, unsigned(block_bits / 8)});

    // This gathers the operations of the element and of its partitions for the clamp check after
    // the loop.
    unsigned mask = element_mask;
    for (unsigned i = 0; i < element->get_n_children(); ++i) {
        if (element->get_child_kind(i) != PGM_POF_BLOCK_PARTITION)
            continue;
        // A partition inherits the element's operations and adds its own, so an operation chosen
        // on the element applies to each of its partitions.
        const unsigned child_mask = element_mask | element->get_child_operation_mask(i);
        mask |= child_mask;
        const unsigned block = PGM_CHAIN_ELEMENT::convert_map_data_type_to_block_type(
            element->get_child_flash_map_type(i, PGM_POF_BLOCK_PARTITION));
        // The partition's operations are already in the mask by now, so one that maps to no block
        // type still counts in the clamp check although it is not described to the engine.
        if (block == PGMIO_PCF_BLOCK_NONE)
            continue;
        info->add_internal_config_partition_info(PGMALGO_INTERNAL_CONFIG_PARTITION_INFO{
            block, PGMALGO::get_operation_flags(child_mask), unsigned(element->get_child_start_address(i)),
            unsigned(element->get_child_bitstream_size(i) / 8)});
    }
    // The comparison holds only when clamp is set and program is clear. Clamp together with
    // program, even if the program bit comes from a single partition, is accepted.
    if ((mask & (PGM_OP_CLAMP | PGM_OP_PROGRAM)) == PGM_OP_CLAMP) {
        post(MSG_PGME::E::INVALID_OPERATION_CLAMP());
        return false;
    }
    record->add_flash_info(info.release());
    return true;
}

// The fuse file's banks and fuse details replace those the record had.
bool PGME_UNIFIED_ALGORITHM::gather_fuse_file(unsigned flags, PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* record)
{
    record->set_name(element->get_file_path().base());
    record->clear_fuse_banks();
    const std::string path = element->get_key_file_path(0).fullpath();
    debug_line(VORDAN::fmt_sprintf("unified engine read_fuse_file from %s", path.c_str()));
    // The file is parsed into the element's own fuse data through this reference, so the element
    // still holds the result after the record is filled.
    PGMIO_FUSE& fuses = element->get_fuse_data();
    // The flag is inverted on the way in: with FLAG_FUSE_PARTIAL clear the reader gets true, with
    // it set it gets false and may accept fewer rows.
    if (!fuses.read_fuse_file(path, !(flags & FLAG_FUSE_PARTIAL)))
        return false;
    for (unsigned b = 0; b < fuses.get_fuse_bank_count(); ++b) {
        unsigned first = 0, second = 0, rows = 0;
        const unsigned char *a1 = nullptr, *a2 = nullptr, *a3 = nullptr;
        if (!fuses.get_fuse_bank_info(b, first, second, rows, a1, a2, a3)) {
            PGME_UNIFIED_ERROR(VORDAN::fmt_sprintf("Failed to get fuse bank info at index %d", int(b)));
            return false;
        }
        // Only the first of the three arrays is required; the second and third go to the record as
        // they came, null included.
        if (!a1 || rows == 0) {
            PGME_UNIFIED_ERROR("Invalid bitstream or row count");
            return false;
        }
        PGMALGO_FUSE_BANK_INFO* bank = record->add_fuse_bank_info(first, second, rows, a1, a2, a3);
        for (const PGMIO_FUSE_INFO& fuse : fuses.get_fuse_info_list(b))
            bank->add_fuse_info(PGMALGO_FUSE_INFO{fuse.word1, fuse.word2, fuse.word3, fuse.flag});
    }
    PGMALGO_FUSE_DETAILS details;
    // The details are set after the loop, so a bank that fails leaves the record with the banks
    // added before it and without new details.
    details.security_options = fuses.get_fuse_security_options();
    fuses.get_user_fuses_info(details.user_fuses[0], details.user_fuses[1], details.user_fuses[2]);
    details.set_vab_counters(fuses.get_fuse_vab_counters(), 6);
    details.set_fp_counters(fuses.get_fuse_fp_counters(), 6);
    details.gdr_sp0_access = fuses.get_fuse_gdr_sp0_access();
    details.full_seu = fuses.get_fuse_full_seu();
    record->set_fuse_details(details);
    return true;
}

// Compact certificates (11) and decommission certificates (16).
bool PGME_UNIFIED_ALGORITHM::gather_compact_cert(PGMALGO_ENGINE_TYPE type, unsigned flags,
                                                 PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* record)
{
    const PGM_COMPACT_CERT::INFO& request = element->get_compact_cert_info();
    if (!(flags & FLAG_IN_MEMORY)) {
        // Without in-memory data only an examine needs more: the certificate type and, for
        // decommissioning, where the fuse lies. No certificate file is opened on this path.
        if (!(flags & FLAG_READ_BACK))
            return true;
        record->set_cert_type(request.cert_type);
        if (type == PGMALGO_DECOMMISSION) {
            PGMIO_FUSE_INFO fuse{0, 0, 0, 0};
            unsigned count = 0;
            element->get_fuse_data().get_fuse_info_based_on_user_name(fuse, count, DECOMMISSION_FUSE);
            PGMALGO_FUSE_DETAILS details;
            details.set_basic_fuse_info(count, fuse.word1, fuse.word2, fuse.word3, DECOMMISSION_FUSE);
            record->set_fuse_details(details);
        }
        return true;
    }
    const FIO_PATH& path = element->get_key_file_path(0);
    unsigned count = 0;
    unsigned char* data = PGM_COMMON::pgm_open_input_bin_file(path.fullpath(), &count);
    // An unreadable and an empty file are treated alike, with no message posted here; the delete
    // frees the buffer of an empty file and does nothing for null.
    if (!data || count == 0) {
        delete[] data;
        return false;
    }
    const unsigned t = PGMIO_COMPACT_CERT_WRITER::get_compact_cert_type(data, count);
    const unsigned s = PGMIO_COMPACT_CERT_WRITER::get_compact_cert_subtype(data, count);
    // The tests stop at the first that fails, so the keychain is verified only for a certificate
    // whose type and subtype are in range.
    const bool rejected =
        t < 1 || t > PGMIO_COMPACT_CERT_WRITER::MAX_TYPE || s < 1 || s > PGMIO_COMPACT_CERT_WRITER::MAX_SUBTYPE ||
        !PGMIO_COMPACT_CERT_WRITER::verify_compact_cert_keychain(element->get_device(), data, count);
    if (rejected) {
        // A refused buffer goes to this object instead of the record, which has not been touched
        // yet; the two refusals below do the same.
        keep_buffer(data);
        post(MSG_PGME::E::CORRUPTED_FILE(path.fullpath()));
        return false;
    }
    if (type == PGMALGO_COMPACT_CERTIFICATE && !PGMIO_COMPACT_CERT_WRITER::is_programmable(path.fullpath(), element)) {
        keep_buffer(data);
        return false;
    }
    // Both numbers must match: a certificate of the decommission type with another subtype is
    // refused as well.
    if (type == PGMALGO_DECOMMISSION && (t != PGMIO_COMPACT_CERT_WRITER::TYPE_DECOMMISSION ||
                                         s != PGMIO_COMPACT_CERT_WRITER::SUBTYPE_DECOMMISSION)) {
        keep_buffer(data);
        post(MSG_PGME::E::INVALID_INPUT_FILE(FIO_EXTENSION_TYPE_INFO::get_extension_string(FIO_EXTENSION_TYPE_CCERT),
                                             path.fullpath(), DECOMMISSION_REFUSED));
        return false;
    }
    record->set_name(path.base());
    // The record takes the buffer here, so it must not also go to keep_buffer, or it would have
    // two owners.
    record->set_key_bv_and_size(data, count);
    record->set_cert_type(t);
    record->set_volatile(element->get_volatile_key_flag());
    return true;
}

// PUF (12) and wrapped-key (13) data.
bool PGME_UNIFIED_ALGORITHM::gather_puf(PGMALGO_ENGINE_TYPE type, unsigned flags, PGM_CHAIN_ELEMENT* element,
                                        PGMALGO_ELEMENT* record)
{
    const FIO_PATH& path = element->get_key_file_path(0);
    record->set_name(path.base());
    PGMALGO_PUF_INFO info;
    info.puf_type = get_pgmalgo_puf_type(element->get_puf_type());
    info.puf_flag = element->get_puf_flag();
    // The type and flag are stored before a file is read, because each path needs them. The input
    // data is added later through get_puf_info, since the local copy is no longer what the record
    // uses.
    record->set_puf_info(info);

    if (flags & FLAG_IN_MEMORY) {
        debug_line(VORDAN::fmt_sprintf(type == PGMALGO_PUF ? "unified engine read PUF file from %s"
                                                           : "unified engine read WKEY file from %s",
                                       path.fullpath().c_str()));
        unsigned count = 0;
        unsigned char* data = PGM_COMMON::pgm_open_input_bin_file(path.fullpath(), &count);
        // The content check reads the magic word: a shorter file is no such file.
        const bool valid = data && count >= PUF_MAGIC_BYTES &&
                           (type == PGMALGO_PUF ? PGMALGO_PUF_INFO::check_puf_content(data)
                                                : PGMALGO_PUF_INFO::check_wkey_content(data));
        // The length test guards the content check: a three-byte file is refused without its
        // contents being looked at. A refused buffer is kept by this object, and a null one needs
        // no keeping.
        if (!valid) {
            if (data)
                keep_buffer(data);
            post(MSG_PGME::E::CORRUPTED_FILE(path.fullpath()));
            return false;
        }
        record->get_puf_info().input_data = data;
        record->get_puf_info().input_length = count;
        return true;
    }
    // Past this point there is only a wrapped-key examine with the PUF flag clear; the other runs
    // have what they need in the type and flag set above.
    if (type != PGMALGO_WRAPPED_KEY || !(flags & FLAG_READ_BACK) || info.puf_flag)
        return true;

    // A wrapped-key examine sends the compact certificate of the request.
    const PGM_COMPACT_CERT::INFO& request = element->get_compact_cert_info();
    unsigned count = 0;
    unsigned char* data = nullptr;
    if (!request.source_file.empty()) {
        debug_line(VORDAN::fmt_sprintf("unified engine read ccert file from %s", request.source_file.c_str()));
        data = PGM_COMMON::pgm_open_input_bin_file(request.source_file, &count);
        // The certificate must be of the wrapped-key type and pass the keychain check for this
        // device. The subtype is not looked at here, unlike in gather_compact_cert.
        const bool valid = data && count &&
                           PGMIO_COMPACT_CERT_WRITER::get_compact_cert_type(data, count) == WRAPPED_KEY_CERT_TYPE &&
                           PGMIO_COMPACT_CERT_WRITER::verify_compact_cert_keychain(element->get_device(), data, count);
        if (!valid) {
            if (data)
                keep_buffer(data);
            post(MSG_PGME::E::CORRUPTED_FILE(request.source_file));
            return false;
        }
    } else {
        debug_line("unified engine generate_compact_cert_data");
        // Without a source file the certificate is built from the request itself. The call also
        // sets the count, and a null or empty result ends the run with no message posted here.
        data = PGMIO_COMPACT_CERT_WRITER::generate_compact_cert_data(count, request, nullptr);
        if (!data || count == 0) {
            delete[] data;
            return false;
        }
    }
    // The certificate travels in the same two fields that carry the PUF or wrapped-key file in an
    // in-memory run; the two paths exclude each other, so one never overwrites the other. The
    // record takes the buffer.
    record->get_puf_info().input_data = data;
    record->get_puf_info().input_length = count;
    return true;
}
