// The flash-mapping text of programming data read back from a device's
// internal configuration flash (PGMIO_BITFIELD::get_flash_mapping_text). It
// needs the device's programming constants, so it lives with the device
// model rather than with the file library.
#include "pgm_device.h"
#include "pgm_pcf_container.h"
#include "pgmio_bitfield.h"
#include "pgmio_bytes.h"

#include <cstdio>

namespace {

constexpr unsigned INTERNAL_FLASH_RECORD = 1;

} // namespace

std::string PGMIO_BITFIELD::get_flash_mapping_text(const PGM_DEVICE* device) const
{
    const PGM_PCF_CONTAINER* container = device ? device->get_pcf_info() : nullptr;
    const std::vector<PGMIO_PCF_FILE_INFO>* entry =
        container ? container->get_pcf_file_info(device->get_pcf_name()) : nullptr;
    if (!entry || entry->size() <= INTERNAL_FLASH_RECORD)
        return "";
    const PGMIO_PCF_FILE_INFO& flash = (*entry)[INTERNAL_FLASH_RECORD];
    const unsigned char* data = get_base_address();
    std::string text;
    for (unsigned i = 0; i < flash.get_n_blocks(); ++i) {
        const PGMIO_PCF_BLOCK* block = flash.get_block(i);
        const uint64_t bytes = block->bits / 8;
        // Only blocks the data covers whole.
        if (!data || bytes == 0 || uint64_t(block->address) + bytes > get_n_bytes())
            continue;
        char line[128];
        const unsigned last = unsigned(block->address + bytes - 1);
        std::snprintf(line, sizeof line, "%s 0x%08X 0x%08X CRC 0x%08X\n", pgmio_pcf_block_name(block->type),
                      block->address, last, gen_crc32(data + block->address, size_t(bytes)));
        text += line;
    }
    return text;
}
