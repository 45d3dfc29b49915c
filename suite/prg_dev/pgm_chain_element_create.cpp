// PGM_CHAIN_ELEMENT::create_chain_element: an element completed from its
// programming file through the file readers.
#include "pgm_chain_element.h"

#include "bitasm_mgr.h"
#include "devdb.h"
#include "pgm_device_index.h"
#include "pgm_pcf_container.h"
#include "pgmio_device_file_reader.h"
#include "pgmio_msgs.h"
#include "pgmio_pcf_file_info.h"
#include "pgmio_pof_file.h"

#include <algorithm>
#include <cctype>
#include <vector>

// --- TALVI flash FPGAs
namespace {

std::string lowered(std::string text)
{
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

// A TALVI image (a POF file naming a TALVI part): the main data is the whole
// flash, padded with erased bytes to the flash size of the device's
// programming constants (record 1: the DSM, the blocks and the done-bit
// words, kind, width in bits, byte address); each flash-map partition of the
// file becomes a child (kind 8, its flash-map type, its range; no operations
// of its own until the host asks for some), and a backup record that lies
// inside a CFM block (kinds 3 to 5) sets the element's ICB-backup flag.
bool PGM_CHAIN_ELEMENT::make_talvi_element(PGM_CHAIN_ELEMENT* element, const FIO_PATH& file,
                                           PGMIO_BITFIELD* bitfield, const PGM_DEVICE* device)
{
    PGMIO_POF_FILE::CONTENTS contents;
    if (!PGMIO_POF_FILE::read_contents(file, &contents))
        return false;
    const PGM_PCF_CONTAINER* container = device->get_pcf_info();
    const PGM_PCF_FILE_INFO* layout = container ? container->get_pcf_file_info(lowered(device->get_name()), 1) : nullptr;
    if (!layout) {
        pgmio_post_error(PGMIO_MSG_UNKNOWN_FILE_DEVICE, file.fullpath(), device->get_name());
        return false;
    }
    const size_t n = std::min({layout->region_kinds.size(), layout->region_widths.size(),
                               layout->region_addresses.size()});
    uint64_t flash_bytes = 0;
    bool in_cfm = false;
    for (size_t k = 0; k < n; ++k) {
        if (layout->region_kinds[k] == PGM_PCF_REGION_DONE_BITS)
            continue;
        const uint64_t start = layout->region_addresses[k];
        const uint64_t stop = start + layout->region_widths[k] / 8;
        flash_bytes = std::max(flash_bytes, stop);
        in_cfm = in_cfm || (layout->region_kinds[k] >= 3 && layout->region_kinds[k] <= 5 &&
                            contents.icb_backup_address >= start &&
                            uint64_t(contents.icb_backup_address) + PGMIO_POF_FILE::ICB_BACKUP_BYTES <= stop);
    }
    if (uint64_t(bitfield->get_n_bytes()) > flash_bytes) {
        pgmio_post_error(PGMIO_MSG_FILE_TOO_LARGE, file.fullpath());
        return false;
    }
    for (const PGMIO_POF_FILE::FLASH_MAP& part : contents.flash_map)
        if (uint64_t(part.start) + part.size > flash_bytes) {
            pgmio_post_error(PGMIO_MSG_BAD_POF_FILE, file.fullpath(), "flash map partition outside the flash");
            return false;
        }
    if (contents.has_icb_backup && !in_cfm) {
        pgmio_post_error(PGMIO_MSG_BAD_POF_FILE, file.fullpath(), "ICB backup record outside the CFM blocks");
        return false;
    }
    std::vector<unsigned char> image(size_t(flash_bytes), 0xFF);
    std::copy(bitfield->get_base_address(), bitfield->get_base_address() + bitfield->get_n_bytes(), image.begin());
    bitfield->set_data(image.data(), unsigned(flash_bytes * 8));
    if (device != element->get_device())
        element->set_device(device);
    element->set_bitfield(bitfield);
    element->clear_children();
    for (const PGMIO_POF_FILE::FLASH_MAP& part : contents.flash_map) {
        const unsigned child = element->add_child(PGM_POF_BLOCK_PARTITION, part.name, 0, part.type);
        element->set_child_range(child, part.start, part.size);
    }
    element->set_icb_backup_flag(contents.has_icb_backup);
    return true;
}
// --- End of TALVI flash FPGAs

// A parallel-flash image (a POF file with its own flash packets): the
// element becomes a parallel-loader element with one secondary device per
// flash, each image padded to its flash's size with erased bytes, a child
// per flash named after it and a child per partition of the file. The
// partitions keep the operations the file gives them unless the element
// asks for its own, which then apply to every partition.
bool PGM_CHAIN_ELEMENT::make_pfl_element(PGM_CHAIN_ELEMENT* element, const FIO_PATH& file, PGMIO_BITFIELD* bitfield,
                                         const PGM_DEVICE* device)
{
    PGMIO_POF_FILE::CONTENTS contents;
    if (!PGMIO_POF_FILE::read_contents(file, &contents))
        return false;
    std::vector<const PGM_DEVICE*> flashes;
    for (unsigned k = 0; k < bitfield->get_n_sec_devices(); ++k) {
        const PGM_DEVICE* flash = PGM_DEVICE_INDEX::lookup_device(bitfield->get_sec_device_name(k), nullptr);
        const std::vector<PGMIO_PCF_FILE_INFO>* pcf = flash ? pgmio_find_pcf_entry(flash->get_pcf_name()) : nullptr;
        const uint64_t flash_bits = pcf && !pcf->empty() ? (*pcf)[0].get_device_bit_count() : 0;
        if (!flash || flash->get_user_family_type() != DEV_FAMILY_FLASH_LOADER ||
            flash->get_name().compare(0, 4, "CFI_") != 0 || flash_bits == 0 || flash_bits > 0xFFFFFFF8ull) {
            pgmio_post_error(PGMIO_MSG_UNKNOWN_FILE_DEVICE, file.fullpath(), bitfield->get_sec_device_name(k));
            return false;
        }
        const unsigned image_bytes = bitfield->get_sec_n_bytes(k);
        if (uint64_t(image_bytes) * 8 > flash_bits) {
            pgmio_post_error(PGMIO_MSG_FILE_TOO_LARGE, file.fullpath());
            return false;
        }
        std::vector<unsigned char> image(size_t(flash_bits / 8), 0xFF);
        if (image_bytes)
            std::copy(bitfield->get_sec_base_address(k), bitfield->get_sec_base_address(k) + image_bytes,
                      image.begin());
        bitfield->set_sec_data(k, image.data(), unsigned(flash_bits));
        flashes.push_back(flash);
    }
    if (device != element->get_device())
        element->set_device(device);
    element->set_bitfield(bitfield);
    element->set_pfl(true);
    element->clear_sec_devices();
    element->clear_children();
    const unsigned asked = element->get_operation_mask();
    // Each flash's own child, then its partitions.
    for (unsigned k = 0; k < flashes.size(); ++k) {
        element->add_sec_device(flashes[k]);
        const unsigned own = element->add_child(PGM_POF_BLOCK_PARTITION, flashes[k]->get_name(), 0, 0, true);
        element->set_child_flash_index(own, k);
        for (const PGMIO_POF_FILE::PFL_PARTITION& part : contents.pfl_partitions) {
            if (part.flash != k)
                continue;
            const unsigned child =
                element->add_child(PGM_POF_BLOCK_PARTITION, part.name, asked ? asked : part.operations, 0, true);
            element->set_child_range(child, part.start, part.length);
            element->set_child_flash_index(child, k);
            element->set_child_option_address_flag(child, true);
            element->set_child_option_address(child, contents.pfl_option_bits, false, k);
        }
    }
    element->set_operation_mask(0);
    return true;
}

bool PGM_CHAIN_ELEMENT::create_chain_element(PGM_CHAIN_ELEMENT* element, bool, const FIO_PATH* path, bool read_file,
                                             PGMIO_CONFIG_SCHEME, bool, bool, bool)
{
    if (!element)
        return false;
    if (!read_file) {
        if (element->get_device())
            return true;
        pgmio_post_error(PGMIO_MSG_ELEMENT_WITHOUT_DEVICE);
        return false;
    }
    const FIO_PATH& file = path ? *path : element->get_file_path();
    if (file.is_empty()) {
        pgmio_post_error(PGMIO_MSG_NO_PROGRAMMING_FILE, element->get_device() ? element->get_name() : "(none)");
        return false;
    }
    const PGM_DEVICE* device = element->get_device();
    const FIO_EXTENSION_TYPE type = fio_get_extension_type(file.extension());
    if (type == FIO_EXTENSION_TYPE_SOF || type == FIO_EXTENSION_TYPE_PMSF) {
        BITASM_SOF_DEVICE_INFO info;
        BITASM_SOF_FILE_INFO values;
        if (!BITASM_MGR::read_sof_file_info(file.fullpath(), info, values)) {
            pgmio_post_error(PGMIO_MSG_FILE_READ_ERROR, file.fullpath());
            return false;
        }
        const PGM_DEVICE* named = PGM_DEVICE_INDEX::lookup_device(info.metadata.device_name, nullptr);
        if (named == nullptr) {
            pgmio_post_error(PGMIO_MSG_UNKNOWN_FILE_DEVICE, file.fullpath(), info.metadata.device_name);
            return false;
        }
        if (device != nullptr && device != named) {
            pgmio_post_error(PGMIO_MSG_FILE_DEVICE_MISMATCH, file.fullpath(), named->get_name(), device->get_name());
            return false;
        }
        if (device == nullptr)
            element->set_device(named);
        element->set_bitfield(new PGMIO_BITFIELD("SOF", 0));
        element->m_sof_file = values;
        return true;
    }
    PGMIO_BITFIELD* bitfield = nullptr;
    uint64_t value = 0;
    if (!PGMIO_DEVICE_FILE_READER::read_file(file, &value, &bitfield, &device, FIO_PATH("none"), nullptr, false,
                                             nullptr, false, nullptr, false, nullptr, nullptr, false, std::string()))
        return false;
    // A flash image for the loader of the device (a JIC file) names its
    // flash: the element becomes a loader element with that flash as its
    // secondary device and one flash partition, and the image fills the
    // whole flash, erased bytes (0xFF) after its end.
    const PGM_DEVICE* flash = nullptr;
    bool qspi = false;
    bool nand = false;
    if (bitfield->get_n_sec_devices() > 0) {
        flash = PGM_DEVICE_INDEX::lookup_device(bitfield->get_sec_device_name(0), nullptr);
        qspi = flash && flash->get_user_family_type() == DEV_FAMILY_FLASH_LOADER &&
               flash->get_name().compare(0, 5, "QSPI_") == 0;
        if (flash && flash->get_name().compare(0, 4, "CFI_") == 0 && type == FIO_EXTENSION_TYPE_POF) {
            const bool made = make_pfl_element(element, file, bitfield, device);
            if (!made)
                delete bitfield;
            else
                element->m_file_value = value;
            return made;
        }
        // --- NAND flash loader: a NAND_<capacity> flash, the same way.
        nand = flash && flash->get_user_family_type() == DEV_FAMILY_FLASH_LOADER &&
               flash->get_name().compare(0, 5, "NAND_") == 0;
        qspi = qspi || nand;
        // --- End of NAND flash loader
    }
    if (type == FIO_EXTENSION_TYPE_POF && device->get_user_family_type() == DEV_FAMILY_TALVI) {
        const bool made = make_talvi_element(element, file, bitfield, device);
        if (!made)
            delete bitfield;
        else
            element->m_file_value = value;
        return made;
    }
    // A quad-SPI flash name (QSPI_<capacity>) makes it a quad-SPI loader
    // element: the image is the combined image of the flashes behind the
    // loader, kept at its own length (the loader sizes its pages and the
    // capacity check by it, and leaves the flashes erased past its end).
    if (qspi) {
        const uint64_t flash_bits = flash->get_config_bits();
        if (flash_bits == 0 || uint64_t(bitfield->get_sec_n_bytes(0)) * 8 > flash_bits) {
            pgmio_post_error(PGMIO_MSG_FILE_TOO_LARGE, file.fullpath());
            delete bitfield;
            return false;
        }
    } else if (bitfield->get_n_sec_devices() > 0) {
        const std::vector<PGMIO_PCF_FILE_INFO>* pcf = flash ? pgmio_find_pcf_entry(flash->get_pcf_name()) : nullptr;
        const uint64_t flash_bits = pcf && !pcf->empty() ? (*pcf)[0].get_device_bit_count() : 0;
        if (!flash || flash->get_user_family_type() != DEV_FAMILY_ASC || flash_bits == 0 ||
            flash_bits > 0xFFFFFFF8ull) {
            pgmio_post_error(PGMIO_MSG_UNKNOWN_FILE_DEVICE, file.fullpath(), bitfield->get_sec_device_name(0));
            delete bitfield;
            return false;
        }
        const unsigned image_bytes = bitfield->get_sec_n_bytes(0);
        if (uint64_t(image_bytes) * 8 > flash_bits) {
            pgmio_post_error(PGMIO_MSG_FILE_TOO_LARGE, file.fullpath());
            delete bitfield;
            return false;
        }
        std::vector<unsigned char> image(size_t(flash_bits / 8), 0xFF);
        std::copy(bitfield->get_sec_base_address(0), bitfield->get_sec_base_address(0) + image_bytes, image.begin());
        bitfield->set_sec_data(0, image.data(), unsigned(flash_bits));
    }
    if (device != element->get_device())
        element->set_device(device);
    element->set_bitfield(bitfield);
    element->m_file_value = value;
    // A flash CPLD's file has two partitions, the CFM (child 0) and the UFM
    // (child 1); the host sets what each asks for, the element's own mask
    // applies to both.
    const unsigned family = device->get_user_family_type();
    if ((family == DEV_FAMILY_TORVIL || family == DEV_FAMILY_TORVIN) && element->get_n_children() == 0) {
        element->add_child(PGM_POF_BLOCK_PARTITION, "CFM", 0);
        element->add_child(PGM_POF_BLOCK_PARTITION, "UFM", 0);
    }
    // The operations asked of the element are the flash partition's: the
    // FPGA itself is left as it runs (its loader design must stay).
    if (flash) {
        if (nand)
            element->set_npfl_request_flag(true);
        else if (qspi)
            element->set_qpfl_flag(true);
        else
            element->set_sfl(true);
        element->clear_sec_devices();
        element->add_sec_device(flash);
        element->clear_children();
        // A NAND image's first child is named after its flash (the NAND
        // child, the whole flash); its partitions follow with no operation
        // until the host gives them one.
        const unsigned child = element->add_child(PGM_POF_BLOCK_PARTITION, nand ? flash->get_name() : file.filename(),
                                                  element->get_operation_mask(), 0, qspi);
        if (qspi)
            element->set_child_range(child, 0, bitfield->get_sec_n_bytes(0));
        // --- NAND flash loader
        if (nand) {
            for (const PGMIO_BITFIELD::LOGICAL_ADDR_DATA& part : bitfield->get_logical_addr_data_list()) {
                const unsigned k = element->add_child(PGM_POF_BLOCK_PARTITION, part.flash_name, 0, 0, true);
                element->set_child_range(k, part.address, part.bits / 8);
            }
            uint32_t rba = 0;
            if (bitfield->get_nand_rba_start(&rba))
                element->set_nrb_info(rba, 0, 0);
        }
        // --- End of NAND flash loader
        element->set_operation_mask(0);
    }
    return true;
}
