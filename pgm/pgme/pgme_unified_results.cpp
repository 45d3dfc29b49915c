// The results of a successful key run of PGME_UNIFIED_ALGORITHM::do_algo, by
// engine type: what the algorithm engine read back goes into the chain
// element (flash contents, fuse rows) or into files named after the
// element's key file; after a configuration the device's power-management
// firmware can be asked for its diagnostic status.
//
// Every file written here counts: a file that cannot be written fails the
// key with a message, so that nothing is reported stored that was not; raw
// files are written whole or not at all (pgmio_output_file.h).
#include "pgme_unified_algorithm.h"

#include "pgm_attestation_info.h"
#include "pgm_pcf_container.h"
#include "pgme_msgs.h"
#include "pgme_unified_algorithm_internal.h"
#include "pgmio_compact_cert_writer.h"
#include "pgmio_f2p.h"
#include "pgmio_output_file.h"
#include "sup_fio.h"

#include <algorithm>
#include <memory>

using namespace pgme_unified;

namespace {

constexpr unsigned PACKET_HEADER_BYTES = 4;
constexpr unsigned HPS_DEBUG_PERMISSIONS = 0x1000000;
constexpr unsigned FAMILY_PUF_V2 = 52;
const char* const HPS_DEBUG_CERT_TITLE = "unsigned HPS debug certificate";

// The read-back data of the record's first flash description: `count`
// bytes into `out` (bit-reversed when `reverse`), the bytes past what the
// description holds read erased.
bool first_flash_data(const PGMALGO_ELEMENT* record, unsigned char* out, uint64_t count, bool reverse)
{
    const PGMALGO_FLASH_INFO* info = record->get_flash_info(0);
    if (!info) {
        PGME_UNIFIED_ERROR("Failed to get flash info");
        return false;
    }
    copy_clamped(info->get_data(), info->get_data_size(), 0, out, count, reverse);
    return true;
}

// A key file's sibling: base name + "_" + suffix, directory and extension
// kept.
std::string sibling_path(const FIO_PATH& key_file, const std::string& suffix)
{
    const std::string directory = key_file.directory();
    const std::string extension = key_file.extension();
    return (directory.empty() ? "" : directory + "/") + key_file.base() + "_" + suffix +
           (extension.empty() ? "" : "." + extension);
}

} // namespace

bool PGME_UNIFIED_ALGORITHM::store_results(PGMALGO_ENGINE_TYPE type, unsigned flags, PGM_CHAIN_ELEMENT* element,
                                           PGMALGO_ELEMENT* record, unsigned index)
{
    if (type == PGMALGO_CONFIGURATION && element->get_pmf_diag_flag() && !check_pmf_diag(record, index))
        return false;
    if (!(flags & FLAG_READ_BACK))
        return true;
    const std::string key_file = element->get_key_file_path(0).fullpath();
    PGMALGO_PUF_INFO& puf = record->get_puf_info();
    switch (type) {
    case PGMALGO_QSPI_FLASH:
    case PGMALGO_SERIAL_FLASH:
        return store_qspi_flash(type, element, record);
    case PGMALGO_SDMMC_FLASH:
        return store_sdmmc_flash(element, record);
    case PGMALGO_INTERNAL_FLASH:
        return store_internal_flash(element, record);
    case PGMALGO_VOLATILE_KEY:
    case PGMALGO_KEY:
    case PGMALGO_VOLATILE_FUSE:
    case PGMALGO_FUSE:
        return store_fuse_banks(element, record);
    case PGMALGO_CERTIFICATE:
        return store_hps_debug_cert(element, record);
    case PGMALGO_COMPACT_CERTIFICATE:
    case PGMALGO_DECOMMISSION:
        return PGMIO_COMPACT_CERT_WRITER::create_compact_cert(key_file, element->get_compact_cert_info(),
                                                              record->get_trace_log_packets());
    case PGMALGO_DEVICE_INFORMATION:
        return PGMIO_F2P::create_device_information_file(key_file, record->get_trace_log_packets());
    case PGMALGO_PUF:
        if (puf.puf_flag)
            return pgmio_write_output_file(key_file, puf.read_back_data, puf.read_back_length);
        return PGMIO_COMPACT_CERT_WRITER::create_puf(
            key_file, puf.read_back_data, puf.read_back_length,
            element->get_device() && element->get_device()->get_family_type() == FAMILY_PUF_V2);
    case PGMALGO_WRAPPED_KEY:
        return pgmio_write_output_file(key_file, puf.read_back_data, puf.read_back_length);
    case PGMALGO_ATTESTATION:
        return store_attestation(element, record);
    default:
        return true;
    }
}

// Types 2 and 8: the flash's contents become the element's secondary data,
// and the element a serial-flash-loader element.
bool PGME_UNIFIED_ALGORITHM::store_qspi_flash(PGMALGO_ENGINE_TYPE type, PGM_CHAIN_ELEMENT* element,
                                              PGMALGO_ELEMENT* record)
{
    std::string flash_name, flash_type;
    uint64_t bytes = 0;
    if (!flash_size(element, true, flash_name, bytes, flash_type))
        return false;
    if (bytes > 0x1FFFFFFFu) {
        PGME_UNIFIED_ERROR("Flash is too large to keep its contents");
        return false;
    }
    std::vector<unsigned char> buffer(static_cast<size_t>(bytes));
    if (!first_flash_data(record, buffer.data(), bytes, type == PGMALGO_QSPI_FLASH))
        return false;
    element->init_sec_bitfield(buffer.data(), unsigned(bytes * 8), 0);
    element->set_sfl(true);
    return true;
}

// Type 10: the partitions' contents become the element's secondary data,
// with where each partition lies.
bool PGME_UNIFIED_ALGORITHM::store_sdmmc_flash(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* record)
{
    const PGMALGO_FLASH_INFO* first = record->get_flash_info(0);
    const auto* info = first && first->get_kind() == PGMALGO_FLASH_KIND_SDMMC
                           ? static_cast<const PGMALGO_FLASH_INFO_SDMMC*>(first)
                           : nullptr;
    if (!info) {
        PGME_UNIFIED_ERROR("Failed to get info for SDMMC flash");
        return false;
    }
    const uint64_t total = info->get_total_data_bytes();
    if (total > 0x1FFFFFFFu) {
        PGME_UNIFIED_ERROR("Flash is too large to keep its contents");
        return false;
    }
    std::vector<unsigned char> buffer(static_cast<size_t>(total));
    if (!first_flash_data(record, buffer.data(), total, true))
        return false;
    std::vector<PGMIO_BITFIELD::LOGICAL_ADDR_DATA> list;
    for (unsigned p = 0; p < info->get_n_flash_partitions(); ++p) {
        const PGMALGO_FLASH_PARTITION_INFO* partition = info->get_flash_partition_info(p);
        PGM_CHAIN_ELEMENT::add_logical_addr_data_to_list(list, info->get_name(), partition->address,
                                                         partition->size * 8);
    }
    element->init_sec_bitfield(buffer.data(), unsigned(total * 8), list, 0);
    return true;
}

// Type 20: what was read from the internal flash becomes the element's
// programming data, with its flash-mapping text.
bool PGME_UNIFIED_ALGORITHM::store_internal_flash(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* record)
{
    const PGM_DEVICE* device = element->get_device();
    if (!device) {
        PGME_UNIFIED_ERROR("Unable to get device object from element");
        return false;
    }
    const std::vector<PGMIO_PCF_FILE_INFO>* entry = pcf_entry(device);
    if (!entry || entry->size() <= PCF_FLASH_RECORD) {
        PGME_UNIFIED_ERROR("Unable to get pcf file info from device object");
        return false;
    }
    const uint64_t bits = (*entry)[PCF_FLASH_RECORD].get_device_bit_count();
    if (bits % 8 != 0 || bits > 0xFFFFFFFFu) {
        PGME_UNIFIED_ERROR("Invalid device density");
        return false;
    }
    const uint64_t bytes = bits / 8;
    std::unique_ptr<PGMIO_BITFIELD> data(
        new PGMIO_BITFIELD("Programmer", unsigned(bits), false, 0, false, 0, false, 0, false));
    if (!first_flash_data(record, data->get_base_address(), bytes, false))
        return false;
    data->set_flash_mapping_text(data->get_flash_mapping_text(device));
    element->set_bitfield(data.release());
    return true;
}

// Type 9: an unsigned HPS debug certificate from the device's chip id and
// security challenge.
bool PGME_UNIFIED_ALGORITHM::store_hps_debug_cert(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* record)
{
    if (record->get_trace_log_packets().empty()) {
        PGME_UNIFIED_ERROR("Missing trace log packet list");
        return false;
    }
    PGMALGO_TRACE_LOG_MGR packets;
    packets.set_packet_list(record->get_trace_log_packets());
    unsigned chip_length = 0, challenge_length = 0;
    const unsigned char* chip = packets.get_packet(PGMALGO_TRACE_LOG_CHIPID, chip_length, false);
    // A packet is its four-byte header and a body; one without a body is none.
    if (!chip || chip_length <= PACKET_HEADER_BYTES) {
        PGME_UNIFIED_ERROR("Failed to get packet of CHIPID type");
        return false;
    }
    const unsigned char* challenge = packets.get_packet(PGMALGO_TRACE_LOG_SECURITY_CHALLENGE, challenge_length, false);
    if (!challenge || challenge_length <= PACKET_HEADER_BYTES) {
        PGME_UNIFIED_ERROR("Failed to get packet of SECURITY_CHALLENGE type");
        return false;
    }
    return PGMIO_F2P::create_cert(HPS_DEBUG_CERT_TITLE, element->get_key_file_path(0).fullpath(),
                                  chip + PACKET_HEADER_BYTES, chip_length - PACKET_HEADER_BYTES,
                                  HPS_DEBUG_PERMISSIONS, challenge + PACKET_HEADER_BYTES,
                                  challenge_length - PACKET_HEADER_BYTES, {}, 0, "", false);
}

// Type 15: mode 1 writes each certificate next to the key file, mode 2 the
// URL lines into it.
bool PGME_UNIFIED_ALGORITHM::store_attestation(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* record)
{
    const FIO_PATH& key_file = element->get_key_file_path(0);
    switch (record->get_attestation_mode()) {
    case 1: {
        const auto& certs = record->get_attestation_certs();
        if (certs.empty()) {
            PGME_UNIFIED_ERROR("Attestation certificate is empty");
            return false;
        }
        for (const auto& cert : certs) {
            const auto& suffixes = PGM_ATTESTATION_INFO::CERT_TYPE_DEFAULT_STRING;
            const auto it = suffixes.find(PGM_ATTESTATION_INFO::CERT_TYPE(cert.first));
            const std::string path = sibling_path(key_file, it == suffixes.end() ? "" : it->second);
            if (!pgmio_write_output_file(path, cert.second.data, cert.second.length))
                return false;
        }
        return true;
    }
    case 2:
        return PGMIO_F2P::create_output_text_file(key_file.fullpath(), record->get_url_lines());
    default:
        return true;
    }
}

// The fuse rows an examine read back become the element's fuse data, bank
// by bank; a record without banks leaves the element's fuse data alone.
bool PGME_UNIFIED_ALGORITHM::store_fuse_banks(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* record)
{
    for (unsigned b = 0; b < record->get_n_fuse_banks(); ++b) {
        const PGMALGO_FUSE_BANK_INFO* bank = record->get_fuse_bank_info(b);
        if (!bank) {
            PGME_UNIFIED_ERROR("Failed to get fuse bank info");
            return false;
        }
        const unsigned char* rows = bank->get_array(0);
        if (!rows) {
            PGME_UNIFIED_ERROR("Fuse content is empty");
            return false;
        }
        const size_t bytes = size_t(bank->get_row_count()) * 4;
        unsigned char* buffer = new unsigned char[bytes];
        std::copy(rows, rows + bytes, buffer);
        // The fuse data takes the buffer, whatever it answers.
        if (element->get_fuse_data().set_fuse_bank_info(bank->get_first_word(), bank->get_second_word(),
                                                        bank->get_row_count(), buffer) == 0) {
            PGME_UNIFIED_ERROR("Failed to set fuse bank info");
            return false;
        }
    }
    return true;
}

// The power-management firmware's diagnostic status, through a
// device-manager utility over this element's record alone; the utility
// finds the record by its position.
bool PGME_UNIFIED_ALGORITHM::check_pmf_diag(PGMALGO_ELEMENT* record, unsigned)
{
    std::vector<PGMALGO_ELEMENT*> only = {record};
    PGMALGO_DO_SDM_UTIL utility(&only, record->get_position(), m_chain, PGMALGO_SDM_UTILITY, 0, nullptr, nullptr, 0, nullptr);
    utility.m_simulation_handle = m_simulation_value;
    utility.m_server_error_poster = decode_error;
    if (!utility.prepare())
        return false;
    std::string text;
    if (!utility.get_pmf_diag_status(text))
        return false;
    if (!text.empty())
        pgme_post_msg(MSG_PGME::I::PMF_DIAGNOSTIC_STATUS(text));
    return true;
}
