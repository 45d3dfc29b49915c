#include "sim_sdm.h"

#include "sim_cable.h"
#include "sim_sdm_words.h"
#include "sim_tap.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

constexpr uint32_t HEADER_CODE_MASK = 0x7FF;
constexpr unsigned HEADER_COUNT_SHIFT = 12;
constexpr uint32_t HEADER_COUNT_MASK = 0x7FF;
constexpr unsigned HEADER_ID_SHIFT = 24;
constexpr uint32_t HEADER_ID_MASK = 0xF;

// Boot status words: the manager booted its firmware and, once configured,
// handed the device to the design.
constexpr uint32_t BOOT_FIRMWARE_RUNNING = 0x1;
constexpr uint32_t BOOT_DESIGN_RUNNING = 0x2;
// Pin status word: MSEL set for JTAG configuration.
constexpr uint32_t PIN_STATUS_MSEL_JTAG = 0x7;
// Error detail of a start refused for missing data.
constexpr uint32_t ERROR_DETAIL_SHORT_IMAGE = 0x1;

// Byte data of a command from argument `first` on (count word, then the
// words); false when the words do not hold the count given.
bool take_bytes(const std::vector<uint32_t>& args, size_t first, std::vector<uint8_t>& bytes)
{
    if (args.size() <= first)
        return false;
    const uint64_t count = args[first];
    if ((count + 3) / 4 != args.size() - first - 1)
        return false;
    bytes.resize(size_t(count));
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(args[first + 1 + i / 4] >> (8 * (i % 4)));
    return true;
}

void append_words(std::vector<uint8_t>& bytes, const std::vector<uint32_t>& words, uint64_t limit)
{
    for (uint32_t word : words)
        for (unsigned k = 0; k < 4 && bytes.size() < limit; ++k)
            bytes.push_back(uint8_t(word >> (8 * k)));
}

} // namespace

void sdm_put_bytes(std::vector<uint32_t>& out, const std::vector<uint8_t>& bytes)
{
    out.push_back(uint32_t(bytes.size()));
    for (size_t i = 0; i < bytes.size(); i += 4) {
        uint32_t word = 0;
        for (size_t k = 0; k < 4 && i + k < bytes.size(); ++k)
            word |= uint32_t(bytes[i + k]) << (8 * k);
        out.push_back(word);
    }
}

bool sdm_image_at(const SdmFlash& flash, uint64_t address)
{
    if (address >= flash.size())
        return false;
    const std::vector<uint8_t> head =
        flash.read(address, size_t(std::min<uint64_t>(SDM_FLASH_SECTOR, flash.size() - address)));
    return !std::all_of(head.begin(), head.end(), [](uint8_t b) { return b == 0xFF; });
}

uint32_t sdm_crc32(const uint8_t* data, size_t count)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < count; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// --- Flash ---------------------------------------------------------------------

bool SdmFlash::read(uint64_t address, size_t count, uint8_t* out) const
{
    if (address > m_size || count > m_size - address)
        return false;
    for (size_t i = 0; i < count; ++i) {
        const uint64_t a = address + i;
        auto sector = m_sectors.find(a / SDM_FLASH_SECTOR);
        out[i] = sector == m_sectors.end() ? 0xFF : sector->second[a % SDM_FLASH_SECTOR];
    }
    return true;
}

std::vector<uint8_t> SdmFlash::read(uint64_t address, size_t count) const
{
    std::vector<uint8_t> out(count, 0xFF);
    read(address, count, out.data());
    return out;
}

bool SdmFlash::write(uint64_t address, const uint8_t* data, size_t count)
{
    if (address > m_size || count > m_size - address)
        return false;
    for (size_t i = 0; i < count; ++i) {
        const uint64_t a = address + i;
        auto& sector = m_sectors[a / SDM_FLASH_SECTOR];
        if (sector.empty())
            sector.assign(SDM_FLASH_SECTOR, 0xFF);
        sector[a % SDM_FLASH_SECTOR] &= data[i];
    }
    return true;
}

bool SdmFlash::erase(uint64_t address, uint64_t count)
{
    if (address > m_size || count > m_size - address)
        return false;
    if (count == 0)
        return true;
    for (uint64_t s = address / SDM_FLASH_SECTOR; s <= (address + count - 1) / SDM_FLASH_SECTOR; ++s)
        m_sectors.erase(s);
    ++m_erases;
    return true;
}

// --- Mailbox registers -------------------------------------------------------------

class SdmDevice::CommandRegister : public ShiftRegister {
public:
    explicit CommandRegister(SdmDevice& device) : ShiftRegister(32), m_device(device) {}
    void update() override { m_device.push_command_word(uint32_t(value_u64())); }

private:
    SdmDevice& m_device;
};

class SdmDevice::ResponseRegister : public ShiftRegister {
public:
    explicit ResponseRegister(SdmDevice& device) : ShiftRegister(33), m_device(device) {}
    void capture() override { load_u64(m_device.response_word()); }

private:
    SdmDevice& m_device;
};

SdmDevice::SdmDevice(SdmConfig config)
    : m_config(config),
      m_command(new CommandRegister(*this)),
      m_response(new ResponseRegister(*this)),
      m_fuses(config.fuse_banks, std::vector<uint32_t>(config.fuse_rows, 0)),
      m_volatile_fuses(config.fuse_banks, std::vector<uint32_t>(config.fuse_rows, 0)),
      m_objects(SDM_OBJECT_COUNT)
{
    if (config.internal_flash_bytes)
        m_flash[SDM_TARGET_INTERNAL].reset(new SdmFlash(0x00200000, config.internal_flash_bytes));
}

SdmDevice::~SdmDevice() = default;

bool SdmDevice::describes(const DeviceDesc& desc)
{
    return desc.has_opcode("SDM_COMMAND") && desc.has_opcode("SDM_RESPONSE");
}

SdmConfig SdmDevice::config_of(const DeviceDesc& desc)
{
    SdmConfig config;
    config.command_opcode = desc.opcode("SDM_COMMAND", config.command_opcode);
    config.response_opcode = desc.opcode("SDM_RESPONSE", config.response_opcode);
    config.config_bytes = desc.fact("config_bytes");
    config.internal_flash_bytes = desc.fact("internal_flash_bytes");
    // Each device its own chip id, from its IDCODE.
    config.chip_id = (uint64_t(desc.idcode) << 32) | 0x5D4E0001u;
    return config;
}

DataRegister* SdmDevice::data_register(uint32_t instruction)
{
    if (instruction == m_config.command_opcode)
        return m_command.get();
    if (instruction == m_config.response_opcode)
        return m_response.get();
    return nullptr;
}

void SdmDevice::on_wait(uint64_t microseconds)
{
    if (!tap())
        m_local_us += microseconds;
}

uint64_t SdmDevice::now_us() const
{
    return tap() ? tap()->cable().now_us() : m_local_us;
}

SdmFlash& SdmDevice::add_qspi(unsigned chip_select, uint32_t jedec_id, uint64_t size_bytes)
{
    auto& slot = m_flash[std::min(chip_select, unsigned(SDM_TARGET_QSPI_LAST))];
    slot.reset(new SdmFlash(jedec_id, size_bytes));
    return *slot;
}

SdmFlash& SdmDevice::add_sdmmc(uint64_t size_bytes)
{
    auto& slot = m_flash[SDM_TARGET_SDMMC];
    slot.reset(new SdmFlash(0x00100000, size_bytes));
    return *slot;
}

SdmFlash* SdmDevice::flash(uint32_t target)
{
    auto it = m_flash.find(target);
    return it == m_flash.end() ? nullptr : it->second.get();
}

std::vector<uint32_t> SdmDevice::fuses(unsigned bank, bool is_volatile) const
{
    const auto& banks = is_volatile ? m_volatile_fuses : m_fuses;
    return bank < banks.size() ? banks[bank] : std::vector<uint32_t>();
}

void SdmDevice::set_fuses(unsigned bank, const std::vector<uint32_t>& rows, bool is_volatile)
{
    auto& banks = is_volatile ? m_volatile_fuses : m_fuses;
    if (bank >= banks.size())
        return;
    for (size_t i = 0; i < banks[bank].size(); ++i)
        banks[bank][i] = i < rows.size() ? rows[i] : 0;
}

const std::vector<uint8_t>& SdmDevice::object(SdmObject object) const
{
    static const std::vector<uint8_t> none;
    return object < m_objects.size() ? m_objects[object] : none;
}

void SdmDevice::appear_after_configuration(DeviceDesc desc)
{
    m_appearing = std::move(desc);
    m_chain_change = ChainChange::Appear;
}

void SdmDevice::leave_after_configuration()
{
    m_chain_change = ChainChange::Leave;
}

// --- Command queue -----------------------------------------------------------------

void SdmDevice::push_command_word(uint32_t word)
{
    m_pending.push_back(word);
    const uint32_t count = (m_pending[0] >> HEADER_COUNT_SHIFT) & HEADER_COUNT_MASK;
    if (m_pending.size() < size_t(count) + 1)
        return;
    const uint32_t header = m_pending[0];
    std::vector<uint32_t> args(m_pending.begin() + 1, m_pending.end());
    m_pending.clear();
    execute(header, args);
}

uint64_t SdmDevice::response_word()
{
    if (m_responses.empty() || m_unresponsive || now_us() < m_responses.front().ready_at_us)
        return 0;
    Response& response = m_responses.front();
    const uint64_t word = (uint64_t(response.words[m_response_pos]) << 1) | 1;
    if (++m_response_pos == response.words.size()) {
        const bool starts_design = response.starts_design;
        m_responses.erase(m_responses.begin());
        m_response_pos = 0;
        if (starts_design)
            schedule_chain_change();
    }
    return word;
}

void SdmDevice::execute(uint32_t header, const std::vector<uint32_t>& args)
{
    const uint32_t code = header & HEADER_CODE_MASK;
    m_command_log.push_back(code);
    std::vector<uint32_t> out;
    uint64_t busy_us = m_config.command_us;
    SdmError error;
    auto failure = m_failures.find(code);
    if (failure != m_failures.end()) {
        error = failure->second;
        m_failures.erase(failure);
    } else {
        error = run(code, args, out, busy_us);
    }
    if (error != SDM_OK)
        out.clear();
    Response response;
    response.ready_at_us = now_us() + busy_us;
    response.words.push_back(error | (uint32_t(out.size()) << HEADER_COUNT_SHIFT) |
                             (((header >> HEADER_ID_SHIFT) & HEADER_ID_MASK) << HEADER_ID_SHIFT));
    response.words.insert(response.words.end(), out.begin(), out.end());
    response.starts_design = code == SDM_CONFIG_START && error == SDM_OK;
    m_responses.push_back(std::move(response));
}

void SdmDevice::schedule_chain_change()
{
    const ChainChange change = m_chain_change;
    m_chain_change = ChainChange::None;
    if (change == ChainChange::None || !tap())
        return;
    Tap* self = tap();
    DeviceDesc desc = m_appearing;
    self->cable().after_packet([self, change, desc](Cable& cable) {
        const unsigned position = self->position();
        if (change == ChainChange::Appear)
            cable.insert_device(position, desc);
        else if (position > 0)
            cable.remove_device(position - 1);
    });
}

SdmError SdmDevice::run(uint32_t code, const std::vector<uint32_t>& args, std::vector<uint32_t>& out,
                        uint64_t& busy_us)
{
    auto want = [&](size_t n) { return args.size() == n; };
    if (code >= SDM_QSPI_OPEN && code <= 0x09F)  // --- Quad-SPI flash and remote update
        return qspi_command(code, args, out, busy_us);
    switch (code) {
    case SDM_BOOT_STATUS:
        if (!want(0))
            return SDM_ERR_LENGTH;
        out.push_back(BOOT_FIRMWARE_RUNNING | (configured() ? BOOT_DESIGN_RUNNING : 0));
        return SDM_OK;
    case SDM_CHIP_ID:
        if (!want(0))
            return SDM_ERR_LENGTH;
        out.push_back(uint32_t(m_config.chip_id));
        out.push_back(uint32_t(m_config.chip_id >> 32));
        return SDM_OK;
    case SDM_CONFIG_STATUS: {
        if (!want(0))
            return SDM_ERR_LENGTH;
        uint32_t flags = SDM_FLAG_NSTATUS;
        if (configured())
            flags |= SDM_FLAG_CONF_DONE | SDM_FLAG_INIT_DONE;
        if (m_decommissioned)
            flags |= SDM_FLAG_DECOMMISSIONED;
        if (m_error_location)
            flags |= SDM_FLAG_ERROR;
        out = {m_state, m_config.firmware_version, PIN_STATUS_MSEL_JTAG, flags, m_error_location, m_error_detail};
        return SDM_OK;
    }
    case SDM_PMF_DIAG_STATUS:
        if (!want(0))
            return SDM_ERR_LENGTH;
        sdm_put_bytes(out, std::vector<uint8_t>(m_pmf_status.begin(), m_pmf_status.end()));
        return SDM_OK;
    case SDM_CONFIG_BEGIN:
        if (!want(2))
            return SDM_ERR_LENGTH;
        if (m_decommissioned)
            return SDM_ERR_REFUSED;
        if (args[0] == 0)
            return SDM_ERR_ARGUMENT;
        // The device takes an image of its own size and nothing else.
        if (m_config.config_bytes && args[0] != m_config.config_bytes)
            return SDM_ERR_DATA;
        m_state = SDM_STATE_LOADING;
        m_expected_bytes = args[0];
        m_pcf_value = args[1];
        m_config_image.clear();
        m_error_location = m_error_detail = 0;
        return SDM_OK;
    case SDM_CONFIG_DATA:
        if (args.empty() || args.size() > SDM_MAX_DATA_WORDS)
            return SDM_ERR_LENGTH;
        if (m_state != SDM_STATE_LOADING)
            return SDM_ERR_STATE;
        if (m_config_image.size() + 4 * args.size() > m_expected_bytes + 3)
            return SDM_ERR_DATA;
        append_words(m_config_image, args, m_expected_bytes);
        if (m_config_image.size() == m_expected_bytes)
            m_state = SDM_STATE_LOADED;
        return SDM_OK;
    case SDM_CONFIG_START:
        if (!want(0))
            return SDM_ERR_LENGTH;
        if (m_state != SDM_STATE_LOADED) {
            m_error_location = SDM_ERROR_LOCATION_START;
            m_error_detail = ERROR_DETAIL_SHORT_IMAGE;
            return SDM_ERR_STATE;
        }
        m_state = SDM_STATE_USER_MODE;
        ++m_configurations;
        busy_us = m_config.startup_us;
        return SDM_OK;
    case SDM_CONFIG_CANCEL:
        if (!want(0))
            return SDM_ERR_LENGTH;
        m_state = SDM_STATE_UNCONFIGURED;
        m_config_image.clear();
        return SDM_OK;
    case SDM_CONFIG_CHECK:
        if (!want(0))
            return SDM_ERR_LENGTH;
        out.push_back(uint32_t(m_config_image.size()));
        out.push_back(sdm_crc32(m_config_image.data(), m_config_image.size()));
        return SDM_OK;
    case SDM_PR_BEGIN:
        if (!want(1))
            return SDM_ERR_LENGTH;
        if (!configured())
            return SDM_ERR_NOT_CONFIGURED;
        m_pr_active = true;
        m_pr_overrun = false;
        m_pr_expected = args[0];
        m_pr_image.clear();
        return SDM_OK;
    case SDM_PR_DATA:
        if (args.empty() || args.size() > SDM_MAX_DATA_WORDS)
            return SDM_ERR_LENGTH;
        if (!m_pr_active)
            return SDM_ERR_STATE;
        // Data past the announced count is kept apart, so that the end
        // command sees it and fails.
        m_pr_overrun = m_pr_overrun || m_pr_image.size() + 4 * args.size() > m_pr_expected + 3;
        append_words(m_pr_image, args, m_pr_expected);
        return SDM_OK;
    case SDM_PR_END:
        if (!want(0))
            return SDM_ERR_LENGTH;
        if (!m_pr_active)
            return SDM_ERR_STATE;
        m_pr_active = false;
        if (m_pr_overrun)
            return SDM_ERR_DATA;
        if (m_pr_image.size() != m_pr_expected)
            return SDM_ERR_STATE;
        return SDM_OK;
    case SDM_FLASH_OPEN:
    case SDM_FLASH_ERASE:
    case SDM_FLASH_WRITE:
    case SDM_FLASH_READ:
    case SDM_FLASH_CLOSE:
    case SDM_FLASH_SECURE:
    case SDM_RECONFIGURE:
        return flash_command(code, args, out, busy_us);
    case SDM_HPS_RESET:  // --- HPS reset and trace log
        return hps_command(args, busy_us);
    default:
        return secure_command(code, args, out);
    }
}

void SdmDevice::start_from_flash(uint64_t& busy_us)
{
    m_state = SDM_STATE_USER_MODE;
    ++m_reconfigurations;
    busy_us = m_config.startup_us;
}

SdmError SdmDevice::flash_command(uint32_t code, const std::vector<uint32_t>& args, std::vector<uint32_t>& out,
                                  uint64_t& busy_us)
{
    SdmFlash* open = flash(m_open_flash);
    switch (code) {
    case SDM_FLASH_OPEN: {
        if (args.size() != 1)
            return SDM_ERR_LENGTH;
        SdmFlash* target = flash(args[0]);
        if (!target)
            return SDM_ERR_NO_FLASH;
        m_open_flash = args[0];
        out = {target->jedec_id(), uint32_t(target->size()), uint32_t(target->size() >> 32),
               target->secured() ? 1u : 0u};
        return SDM_OK;
    }
    case SDM_FLASH_CLOSE:
        m_open_flash = 0xFFFFFFFF;
        return args.empty() ? SDM_OK : SDM_ERR_LENGTH;
    case SDM_RECONFIGURE: {
        if (!args.empty())
            return SDM_ERR_LENGTH;
        SdmFlash* source = flash(SDM_TARGET_INTERNAL) ? flash(SDM_TARGET_INTERNAL) : flash(0);
        if (!source)
            return SDM_ERR_NO_FLASH;
        if (!sdm_image_at(*source, 0))
            return SDM_ERR_DATA;
        start_from_flash(busy_us);
        return SDM_OK;
    }
    default:
        break;
    }
    if (!open)
        return SDM_ERR_NO_FLASH;
    if (code == SDM_FLASH_SECURE) {
        if (!args.empty())
            return SDM_ERR_LENGTH;
        open->set_secured(true);
        return SDM_OK;
    }
    if (args.size() < 3)
        return SDM_ERR_LENGTH;
    const uint64_t address = sdm_u64(args[0], args[1]);
    switch (code) {
    case SDM_FLASH_ERASE: {
        if (args.size() != 3)
            return SDM_ERR_LENGTH;
        if (open->secured())
            return SDM_ERR_REFUSED;
        if (!open->erase(address, args[2]))
            return SDM_ERR_ARGUMENT;
        busy_us += m_config.erase_us_per_sector * ((uint64_t(args[2]) + SDM_FLASH_SECTOR - 1) / SDM_FLASH_SECTOR);
        return SDM_OK;
    }
    case SDM_FLASH_WRITE: {
        std::vector<uint8_t> bytes;
        if (!take_bytes(args, 2, bytes) || bytes.size() > SDM_MAX_FLASH_BYTES)
            return SDM_ERR_LENGTH;
        if (open->secured())
            return SDM_ERR_REFUSED;
        return open->write(address, bytes.data(), bytes.size()) ? SDM_OK : SDM_ERR_ARGUMENT;
    }
    case SDM_FLASH_READ: {
        if (args.size() != 3 || args[2] > SDM_MAX_FLASH_BYTES)
            return SDM_ERR_LENGTH;
        std::vector<uint8_t> bytes(args[2]);
        if (!open->read(address, bytes.size(), bytes.data()))
            return SDM_ERR_ARGUMENT;
        sdm_put_bytes(out, bytes);
        return SDM_OK;
    }
    default:
        return SDM_ERR_UNKNOWN_COMMAND;
    }
}

SdmError SdmDevice::secure_command(uint32_t code, const std::vector<uint32_t>& args, std::vector<uint32_t>& out)
{
    switch (code) {
    case SDM_FUSE_READ:
        if (args.size() != 2)
            return SDM_ERR_LENGTH;
        if (args[0] >= m_fuses.size())
            return SDM_ERR_ARGUMENT;
        out = (args[1] ? m_volatile_fuses : m_fuses)[args[0]];
        return SDM_OK;
    case SDM_FUSE_PROGRAM: {
        if (args.size() < 2)
            return SDM_ERR_LENGTH;
        if (args[0] >= m_fuses.size() || args.size() - 2 > m_config.fuse_rows)
            return SDM_ERR_ARGUMENT;
        if (m_decommissioned)
            return SDM_ERR_REFUSED;
        auto& rows = (args[1] ? m_volatile_fuses : m_fuses)[args[0]];
        for (size_t i = 2; i < args.size(); ++i)
            rows[i - 2] |= args[i];
        return SDM_OK;
    }
    case SDM_KEY_PROGRAM: {
        std::vector<uint8_t> bytes;
        if (!take_bytes(args, 1, bytes) || bytes.empty())
            return SDM_ERR_LENGTH;
        if (m_decommissioned)
            return SDM_ERR_REFUSED;
        if (args[0]) {
            m_volatile_key = bytes;
            return SDM_OK;
        }
        if (!m_nv_key.empty() && m_nv_key != bytes)
            return SDM_ERR_REFUSED;
        m_nv_key = bytes;
        return SDM_OK;
    }
    case SDM_KEY_STATUS:
        if (!args.empty())
            return SDM_ERR_LENGTH;
        out = {uint32_t(m_volatile_key.size()), sdm_crc32(m_volatile_key.data(), m_volatile_key.size()),
               uint32_t(m_nv_key.size()), sdm_crc32(m_nv_key.data(), m_nv_key.size())};
        return SDM_OK;
    case SDM_OBJECT_WRITE: {
        std::vector<uint8_t> bytes;
        if (!take_bytes(args, 1, bytes))
            return SDM_ERR_LENGTH;
        if (args[0] == 0 || args[0] >= SDM_OBJECT_COUNT)
            return SDM_ERR_ARGUMENT;
        if (m_decommissioned)
            return SDM_ERR_REFUSED;
        m_objects[args[0]] = bytes;
        if (args[0] == SDM_OBJECT_DECOMMISSION_CERT) {
            m_decommissioned = true;
            m_state = SDM_STATE_UNCONFIGURED;
        }
        return SDM_OK;
    }
    case SDM_OBJECT_READ:
        if (args.size() != 1)
            return SDM_ERR_LENGTH;
        if (args[0] == 0 || args[0] >= SDM_OBJECT_COUNT)
            return SDM_ERR_ARGUMENT;
        sdm_put_bytes(out, m_objects[args[0]]);
        return SDM_OK;
    case SDM_TRACE_LOG: {
        if (args.size() != 1)
            return SDM_ERR_LENGTH;
        m_trace_option = args[0];
        // Each packet's bytes start with a four-byte packet header (type and
        // length), as the firmware logs them.
        auto packet = [&](uint32_t type, const std::vector<uint8_t>& body) {
            std::vector<uint8_t> bytes(body.size() + 4);
            bytes[0] = uint8_t(type);
            bytes[2] = uint8_t(bytes.size());
            bytes[3] = uint8_t(bytes.size() >> 8);
            std::copy(body.begin(), body.end(), bytes.begin() + 4);
            out.push_back(type);
            sdm_put_bytes(out, bytes);
        };
        out.push_back(3);
        std::vector<uint8_t> chip(8);
        for (unsigned k = 0; k < 8; ++k)
            chip[k] = uint8_t(m_config.chip_id >> (8 * k));
        packet(SDM_PACKET_CONFIG_STATE, {uint8_t(m_state), 0, 0, 0});
        packet(SDM_PACKET_CHIPID, chip);
        std::vector<uint8_t> challenge(32);
        for (unsigned k = 0; k < challenge.size(); ++k)
            challenge[k] = uint8_t(chip[k % 8] ^ (0x5A + k) ^ m_trace_option);
        packet(SDM_PACKET_SECURITY_CHALLENGE, challenge);
        return SDM_OK;
    }
    case SDM_ATTEST_CERT: {
        if (args.size() != 1)
            return SDM_ERR_LENGTH;
        char text[64];
        std::snprintf(text, sizeof text, "CERT %08X %016llX %u", args[0], (unsigned long long)m_config.chip_id,
                      m_attest_creations);
        sdm_put_bytes(out, std::vector<uint8_t>(text, text + std::strlen(text)));
        return SDM_OK;
    }
    case SDM_ATTEST_CREATE:
        if (!args.empty())
            return SDM_ERR_LENGTH;
        ++m_attest_creations;
        return SDM_OK;
    default:
        return SDM_ERR_UNKNOWN_COMMAND;
    }
}

} // namespace sim
