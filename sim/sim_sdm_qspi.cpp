// The manager's quad-SPI sessions and remote update, and what a quad-SPI
// flash answers of itself (registers, SFDP).
#include "sim_sdm.h"
#include "sim_sdm_words.h"

namespace sim {

namespace {

constexpr unsigned MAX_WORDS = 256;
constexpr unsigned MAX_REGISTER_BYTES = 8;
constexpr unsigned CONFIG_WORDS = 16;
constexpr uint32_t NO_CHIP_SELECT = 0xFFFFFFFF;

// Flash opcodes a register read knows.
constexpr uint8_t OP_READ_ID = 0x9F;
constexpr uint8_t OP_READ_ID_MULTI_IO = 0xAF;
constexpr uint8_t OP_READ_STATUS = 0x05;
constexpr uint8_t OP_READ_FLAG_STATUS = 0x70;
constexpr uint8_t OP_READ_SFDP = 0x5A;
constexpr uint8_t FLAG_STATUS_READY = 0x80;

// SFDP area: the signature "SFDP", one parameter header, the basic table.
constexpr uint32_t SFDP_SIGNATURE = 0x50444653;
constexpr uint32_t SFDP_TABLE_OFFSET = 0x30;
// Basic table words: 4 KB erase with opcode 0x20, 3- or 4-byte addresses,
// fast reads; erase types 4 KB (0x20) and 64 KB (0xD8).
constexpr uint32_t SFDP_WORD0 = 0xFFF320E5;
constexpr uint32_t SFDP_ERASE_TYPES_1_2 = 0xD810200C;
constexpr uint32_t SFDP_ERASE_TYPES_3_4 = 0x00000000;

// Remote-update failure of an image start: no image where it was asked for.
constexpr uint32_t RSU_MAJOR_LOAD_FAILED = 1;
constexpr uint32_t RSU_MINOR_NO_IMAGE = 1;
constexpr uint32_t RSU_SOURCE_APPLICATION = 2;
constexpr uint32_t RSU_NOTIFY_RESET_RETRY = 0x1;
constexpr uint32_t RSU_NOTIFY_CLEAN_LOG = 0x2;
constexpr uint32_t RSU_NOTIFY_STAGE = 0x4;

void put_u64(std::vector<uint32_t>& out, uint64_t value)
{
    out.push_back(uint32_t(value));
    out.push_back(uint32_t(value >> 32));
}

void put_flash(std::vector<uint32_t>& out, const SdmFlash& flash)
{
    out.push_back(flash.jedec_id());
    put_u64(out, flash.size());
}

} // namespace

// --- What the flash answers ------------------------------------------------------

std::vector<uint32_t> SdmFlash::sfdp() const
{
    if (!m_sfdp.empty())
        return m_sfdp;
    std::vector<uint32_t> words(CONFIG_WORDS, 0xFFFFFFFF);
    words[0] = SFDP_WORD0;
    // Density: bits - 1 up to 2 Gbit, else 2^N as N with the top bit set.
    const uint64_t bits = m_size * 8;
    if (bits <= (uint64_t(1) << 31)) {
        words[1] = uint32_t(bits - 1);
    } else {
        unsigned n = 0;
        while ((uint64_t(1) << n) < bits)
            ++n;
        words[1] = 0x80000000u | n;
    }
    words[7] = SFDP_ERASE_TYPES_1_2;
    words[8] = SFDP_ERASE_TYPES_3_4;
    return words;
}

std::vector<uint8_t> SdmFlash::sfdp_image() const
{
    const std::vector<uint32_t> table = sfdp();
    std::vector<uint8_t> image(SFDP_TABLE_OFFSET + 4 * table.size(), 0xFF);
    auto put = [&](size_t at, uint32_t word) {
        for (unsigned k = 0; k < 4; ++k)
            image[at + k] = uint8_t(word >> (8 * k));
    };
    put(0, SFDP_SIGNATURE);
    // Revision 1.6, one parameter header, access protocol 0xFF.
    put(4, 0xFF000106);
    // Basic table: id 0x00/0xFF, revision 1.6, its length in words, at 0x30.
    put(8, 0x00010600 | (uint32_t(table.size()) << 24));
    put(12, 0xFF000000 | SFDP_TABLE_OFFSET);
    for (size_t i = 0; i < table.size(); ++i)
        put(SFDP_TABLE_OFFSET + 4 * i, table[i]);
    return image;
}

std::vector<uint8_t> SdmFlash::read_register(uint8_t opcode, unsigned count, uint32_t address) const
{
    std::vector<uint8_t> answer;
    auto preset = m_registers.find(opcode);
    if (preset != m_registers.end()) {
        answer = preset->second;
    } else if (opcode == OP_READ_ID || opcode == OP_READ_ID_MULTI_IO) {
        answer = {uint8_t(m_jedec_id), uint8_t(m_jedec_id >> 8), uint8_t(m_jedec_id >> 16)};
        if (opcode == OP_READ_ID)
            answer.push_back(0x00);
    } else if (opcode == OP_READ_STATUS) {
        answer = {0x00};
    } else if (opcode == OP_READ_FLAG_STATUS) {
        answer = {FLAG_STATUS_READY};
    } else if (opcode == OP_READ_SFDP) {
        const std::vector<uint8_t> image = sfdp_image();
        if (address < image.size())
            answer.assign(image.begin() + address, image.end());
    }
    answer.resize(count, 0xFF);
    return answer;
}

// --- Quad-SPI sessions -------------------------------------------------------------

SdmError SdmDevice::qspi_command(uint32_t code, const std::vector<uint32_t>& args, std::vector<uint32_t>& out,
                                 uint64_t& busy_us)
{
    if (code >= SDM_RSU_STATUS)
        return rsu_command(code, args, out, busy_us);
    auto want = [&](size_t n) { return args.size() == n; };
    switch (code) {
    case SDM_QSPI_OPEN: {
        if (!want(0))
            return SDM_ERR_LENGTH;
        if (m_qspi_open)
            return SDM_ERR_STATE;
        m_qspi_open = true;
        SdmFlash* first = flash(0);
        m_qspi_cs = first ? 0 : NO_CHIP_SELECT;
        out.push_back(m_qspi_cs);
        if (first)
            put_flash(out, *first);
        else
            out.insert(out.end(), {0, 0, 0});
        return SDM_OK;
    }
    case SDM_QSPI_CLOSE:
        if (!want(0))
            return SDM_ERR_LENGTH;
        m_qspi_open = false;
        m_qspi_cs = NO_CHIP_SELECT;
        return SDM_OK;
    default:
        break;
    }
    if (!m_qspi_open)
        return SDM_ERR_STATE;
    if (code == SDM_QSPI_SET_CS) {
        if (!want(1))
            return SDM_ERR_LENGTH;
        if (args[0] > SDM_TARGET_QSPI_LAST)
            return SDM_ERR_ARGUMENT;
        SdmFlash* target = flash(args[0]);
        if (!target)
            return SDM_ERR_NO_FLASH;
        m_qspi_cs = args[0];
        put_flash(out, *target);
        return SDM_OK;
    }
    SdmFlash* chip = m_qspi_cs == NO_CHIP_SELECT ? nullptr : flash(m_qspi_cs);
    if (!chip)
        return SDM_ERR_NO_FLASH;
    switch (code) {
    case SDM_QSPI_READ: {
        if (!want(3))
            return SDM_ERR_LENGTH;
        if (args[2] == 0 || args[2] > MAX_WORDS)
            return SDM_ERR_LENGTH;
        std::vector<uint8_t> bytes(size_t(args[2]) * 4);
        if (!chip->read(sdm_u64(args[0], args[1]), bytes.size(), bytes.data()))
            return SDM_ERR_ARGUMENT;
        for (size_t i = 0; i < bytes.size(); i += 4)
            out.push_back(uint32_t(bytes[i]) | uint32_t(bytes[i + 1]) << 8 | uint32_t(bytes[i + 2]) << 16 |
                          uint32_t(bytes[i + 3]) << 24);
        return SDM_OK;
    }
    case SDM_QSPI_WRITE: {
        if (args.size() < 3 || args.size() - 2 > MAX_WORDS)
            return SDM_ERR_LENGTH;
        if (chip->secured())
            return SDM_ERR_REFUSED;
        std::vector<uint8_t> bytes;
        for (size_t i = 2; i < args.size(); ++i)
            for (unsigned k = 0; k < 4; ++k)
                bytes.push_back(uint8_t(args[i] >> (8 * k)));
        return chip->write(sdm_u64(args[0], args[1]), bytes.data(), bytes.size()) ? SDM_OK : SDM_ERR_ARGUMENT;
    }
    case SDM_QSPI_ERASE: {
        if (!want(4))
            return SDM_ERR_LENGTH;
        if (chip->secured())
            return SDM_ERR_REFUSED;
        const uint64_t address = sdm_u64(args[0], args[1]);
        const uint64_t bytes = sdm_u64(args[2], args[3]);
        if (address % SDM_FLASH_SECTOR || bytes % SDM_FLASH_SECTOR || !chip->erase(address, bytes))
            return SDM_ERR_ARGUMENT;
        busy_us += m_config.erase_us_per_sector * (bytes / SDM_FLASH_SECTOR);
        return SDM_OK;
    }
    case SDM_QSPI_READ_REGISTER: {
        if (!want(5))
            return SDM_ERR_LENGTH;
        if (args[0] > 0xFF || args[1] == 0 || args[1] > MAX_REGISTER_BYTES ||
            (args[2] != 0 && args[2] != 3 && args[2] != 4))
            return SDM_ERR_ARGUMENT;
        sdm_put_bytes(out, chip->read_register(uint8_t(args[0]), args[1], args[2] ? args[3] : 0));
        return SDM_OK;
    }
    case SDM_QSPI_READ_CONFIG: {
        if (!want(0))
            return SDM_ERR_LENGTH;
        auto written = m_qspi_config.find(m_qspi_cs);
        out = written != m_qspi_config.end() ? written->second : chip->sfdp();
        out.resize(CONFIG_WORDS, 0xFFFFFFFF);
        return SDM_OK;
    }
    case SDM_QSPI_WRITE_CONFIG:
        if (!want(CONFIG_WORDS))
            return SDM_ERR_LENGTH;
        m_qspi_config[m_qspi_cs] = args;
        return SDM_OK;
    case SDM_QSPI_RESET:
        if (!want(1))
            return SDM_ERR_LENGTH;
        if (args[0] > 1)
            return SDM_ERR_ARGUMENT;
        ++m_qspi_resets[args[0]];
        if (args[0])
            m_qspi_config.erase(m_qspi_cs);
        return SDM_OK;
    default:
        return SDM_ERR_UNKNOWN_COMMAND;
    }
}

// --- Remote update -----------------------------------------------------------------

SdmError SdmDevice::rsu_command(uint32_t code, const std::vector<uint32_t>& args, std::vector<uint32_t>& out,
                                uint64_t& busy_us)
{
    switch (code) {
    case SDM_RSU_STATUS:
        if (!args.empty())
            return SDM_ERR_LENGTH;
        put_u64(out, m_rsu.current_image);
        put_u64(out, m_rsu.failing_image);
        out.insert(out.end(), {m_rsu.error_code, m_rsu.error_location, m_rsu.error_details, m_rsu.dcmf_index,
                               m_rsu.dcmf_version, m_rsu.acmf_version, m_rsu.retry_counter, m_rsu.error_source});
        return SDM_OK;
    case SDM_RSU_IMAGE_UPDATE: {
        if (args.size() != 2)
            return SDM_ERR_LENGTH;
        SdmFlash* boot = flash(0);
        if (!boot)
            return SDM_ERR_NO_FLASH;
        const uint64_t address = sdm_u64(args[0], args[1]);
        if (address >= boot->size())
            return SDM_ERR_ARGUMENT;
        if (!sdm_image_at(*boot, address)) {
            m_rsu.failing_image = address;
            m_rsu.error_code = (RSU_MAJOR_LOAD_FAILED << 16) | RSU_MINOR_NO_IMAGE;
            m_rsu.error_location = SDM_ERROR_LOCATION_START;
            m_rsu.error_details = uint32_t(address >> 12);
            m_rsu.error_source = RSU_SOURCE_APPLICATION;
            ++m_rsu.retry_counter;
            return SDM_ERR_DATA;
        }
        m_rsu.current_image = address;
        start_from_flash(busy_us);
        return SDM_OK;
    }
    case SDM_RSU_NOTIFY: {
        if (args.size() != 2)
            return SDM_ERR_LENGTH;
        const uint32_t flags = args[0];
        if (flags & ~(RSU_NOTIFY_RESET_RETRY | RSU_NOTIFY_CLEAN_LOG | RSU_NOTIFY_STAGE))
            return SDM_ERR_ARGUMENT;
        if (flags & RSU_NOTIFY_RESET_RETRY)
            m_rsu.retry_counter = 0;
        if (flags & RSU_NOTIFY_CLEAN_LOG) {
            m_rsu.failing_image = 0;
            m_rsu.error_code = m_rsu.error_location = m_rsu.error_details = m_rsu.error_source = 0;
        }
        if (flags & RSU_NOTIFY_STAGE)
            m_rsu_stages.push_back(args[1]);
        return SDM_OK;
    }
    default:
        return SDM_ERR_UNKNOWN_COMMAND;
    }
}

} // namespace sim
