#include "japi_manual.h"

#include "tapx_client_internal.h"

namespace {

// Time-out of the chain lock, ms.
constexpr unsigned CHAIN_LOCK_MS = 10000;

} // namespace

JAPI_MANUAL::JAPI_MANUAL(const std::string& client_name, TAPX_CHAIN* chain)
    : m_client_name(client_name), m_chain(chain)
{
}

JAPI_MANUAL::~JAPI_MANUAL() { close_chain(); }

bool JAPI_MANUAL::open_chain(const std::string& client_name)
{
    close_chain();
    m_client_name = client_name;
    if (!m_chain || tapx_lock_chain(m_chain, CHAIN_LOCK_MS) != TAPX_OK)
        return false;
    unsigned count = 0;
    TAPX_ERROR error = tapx_read_chain_positions(m_chain, &count, nullptr);
    std::vector<TAPX_DEVICE> records;
    if (error == TAPX_ERR_BUFFER_TOO_SMALL) {
        records.assign(count, TAPX_DEVICE{});
        error = tapx_read_chain_positions(m_chain, &count, records.data());
    }
    if (error != TAPX_OK) {
        tapx_unlock_chain(m_chain);
        return false;
    }
    records.resize(count);
    m_positions.clear();
    for (const TAPX_DEVICE& record : records)
        m_positions.push_back(JAPI_CHAIN_INFO{record.idcode, record.ir_length, (record.features & TAPX_DEVICE_DUMMY_BIT) != 0});
    m_open = true;
    return true;
}

JAPI_CHAIN_INFO* JAPI_MANUAL::get_chain_info(unsigned& total, unsigned& second)
{
    total = 0;
    second = 0;
    if (!m_open)
        return nullptr;
    auto* info = new JAPI_CHAIN_INFO[m_positions.size()];
    for (size_t i = 0; i < m_positions.size(); ++i) {
        info[i] = m_positions[i];
        second += !info[i].is_dummy;
    }
    total = unsigned(m_positions.size());
    return info;
}

void JAPI_MANUAL::close_chain()
{
    if (!m_open)
        return;
    tapx_unlock_chain(m_chain);
    m_open = false;
    m_positions.clear();
}
