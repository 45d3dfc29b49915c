// The device manager's HPS reset: the hard processor system of the device
// restarts, warm (its memory kept) or cold.
#include "sim_sdm.h"

namespace sim {

namespace {
// The single argument word of HPS_RESET.
constexpr uint32_t HPS_RESET_COLD = 0;
constexpr uint32_t HPS_RESET_WARM = 1;
} // namespace

SdmError SdmDevice::hps_command(const std::vector<uint32_t>& args, uint64_t& busy_us)
{
    if (args.size() > 1)
        return SDM_ERR_LENGTH;
    const uint32_t kind = args.empty() ? HPS_RESET_COLD : args[0];
    if (kind != HPS_RESET_COLD && kind != HPS_RESET_WARM)
        return SDM_ERR_ARGUMENT;
    if (m_decommissioned)
        return SDM_ERR_REFUSED;
    if (m_state == SDM_STATE_LOADING || m_state == SDM_STATE_LOADED)
        return SDM_ERR_STATE;
    // A warm reset restarts software that runs: there is none before a
    // design started the processor.
    if (kind == HPS_RESET_WARM && !configured())
        return SDM_ERR_NOT_CONFIGURED;
    ++(kind == HPS_RESET_WARM ? m_hps_warm_resets : m_hps_cold_resets);
    busy_us = m_config.hps_reset_us;
    return SDM_OK;
}

} // namespace sim
