// Configuration runs: loading a configuration image into the device manager,
// checking it, starting the design, and partial reconfiguration.
#include "pgmalgo_internal.h"

#include "pgmio_rbf_file.h"

#include <memory>

namespace {

constexpr unsigned STATUS_STATE = 0;
constexpr unsigned STATUS_FLAGS = 3;

} // namespace

bool PGMALGO::configuration_data(std::vector<unsigned char>& file_bytes, const unsigned char*& data, unsigned& count)
{
    PGMALGO_ELEMENT* r = record();
    if (r->get_main_data() && r->get_main_data_bytes()) {
        data = r->get_main_data();
        count = r->get_main_data_bytes();
        return true;
    }
    // Without data in memory the image is the bitstream of the record's
    // file, read as the JTAG configuration reads it: the file's bytes as
    // they are.
    if (r->get_file_path().empty()) {
        fail(pgmalgo_msg::missing_input("configuration data", device_number()));
        return false;
    }
    std::unique_ptr<PGMIO_BITFIELD> bits(PGMIO_RBF_FILE::read(FIO_PATH(r->get_file_path()), nullptr, nullptr));
    if (!bits || bits->get_n_bits() % 8 != 0) {
        fail(pgmalgo_msg::file_unreadable(r->get_file_path()));
        return false;
    }
    file_bytes.assign(bits->get_base_address(), bits->get_base_address() + bits->get_n_bits() / 8);
    data = file_bytes.data();
    count = unsigned(file_bytes.size());
    return true;
}

// Streams `count` bytes after the begin command, PGMALGO_SDM_MAX_DATA_WORDS
// words a command, then the end command when there is one. A stop request
// between two commands cancels the load.
bool PGMALGO::load_configuration(unsigned begin, unsigned data, unsigned end, const unsigned char* bytes,
                                 unsigned count, unsigned pcf_value)
{
    std::vector<unsigned> args = {count};
    if (begin == PGMALGO_CMD_CONFIG_BEGIN)
        args.push_back(pcf_value);
    if (!exchange(begin, args, nullptr))
        return false;
    const unsigned chunk_bytes = PGMALGO_SDM_MAX_DATA_WORDS * 4;
    progress(0, count);
    for (unsigned done = 0; done < count;) {
        if (stopped()) {
            if (begin == PGMALGO_CMD_CONFIG_BEGIN)
                exchange(PGMALGO_CMD_CONFIG_CANCEL, {}, nullptr);
            return false;
        }
        const unsigned n = count - done < chunk_bytes ? count - done : chunk_bytes;
        args.assign((n + 3) / 4, 0);
        for (unsigned i = 0; i < n; ++i)
            args[i / 4] |= unsigned(bytes[done + i]) << (8 * (i % 4));
        if (!exchange(data, args, nullptr))
            return false;
        done += n;
        progress(done, count);
    }
    return end == 0 || exchange(end, {}, nullptr);
}

bool PGMALGO::run_configuration()
{
    PGMALGO_ELEMENT* r = record();
    if (!r)
        return false;
    std::vector<unsigned char> file_bytes;
    const unsigned char* data = nullptr;
    unsigned count = 0;
    std::vector<unsigned> status;
    switch (m_step) {
    case PGMALGO_STEP_CONFIG_LOAD:
        return configuration_data(file_bytes, data, count) &&
               load_configuration(PGMALGO_CMD_CONFIG_BEGIN, PGMALGO_CMD_CONFIG_DATA, 0, data, count,
                                  r->get_pcf_value());
    case PGMALGO_STEP_CONFIG_VERIFY: {
        std::vector<unsigned> check;
        if (!configuration_data(file_bytes, data, count) || !exchange(PGMALGO_CMD_CONFIG_CHECK, {}, &check) ||
            check.size() < 2)
            return false;
        if (check[0] != count || check[1] != gen_crc32(data, count)) {
            fail(pgmalgo_msg::config_mismatch(device_number(), check[0], check[1]));
            return false;
        }
        return true;
    }
    case PGMALGO_STEP_CONFIG_EXAMINE: {
        std::vector<unsigned> chip;
        if (!exchange(PGMALGO_CMD_CONFIG_STATUS, {}, &status) || !exchange(PGMALGO_CMD_CHIP_ID, {}, &chip))
            return false;
        r->get_read_back_words() = status;
        r->get_read_back_words().insert(r->get_read_back_words().end(), chip.begin(), chip.end());
        return true;
    }
    case PGMALGO_STEP_CONFIG_START: {
        // Start only an image that arrived whole; a partial one is dropped so
        // that the device is left unconfigured rather than half loaded. After
        // a stop request nothing starts and nothing more is said.
        if (stopped()) {
            exchange(PGMALGO_CMD_CONFIG_CANCEL, {}, nullptr);
            return false;
        }
        if (!exchange(PGMALGO_CMD_CONFIG_STATUS, {}, &status) || status.size() <= STATUS_FLAGS)
            return false;
        if (status[STATUS_STATE] != PGMALGO_SDM_STATE_LOADED) {
            exchange(PGMALGO_CMD_CONFIG_CANCEL, {}, nullptr);
            fail(pgmalgo_msg::not_in_user_mode(device_number(), status[STATUS_STATE]));
            return false;
        }
        if (!exchange(PGMALGO_CMD_CONFIG_START, {}, nullptr) || !follow_chain_change())
            return false;
        if (r->get_flags() & PGMALGO_FLAG_SKIP_CONF_DONE)
            return true;
        if (!exchange(PGMALGO_CMD_CONFIG_STATUS, {}, &status) || status.size() <= STATUS_FLAGS)
            return false;
        if (status[STATUS_STATE] != PGMALGO_SDM_STATE_USER_MODE || !(status[STATUS_FLAGS] & PGMALGO_SDM_FLAG_CONF_DONE)) {
            fail(pgmalgo_msg::not_in_user_mode(device_number(), status[STATUS_STATE]));
            return false;
        }
        return true;
    }
    case PGMALGO_STEP_PR_LOAD:
        if (!r->get_main_data() || !r->get_main_data_bytes()) {
            fail(pgmalgo_msg::missing_input("partial-reconfiguration data", device_number()));
            return false;
        }
        return load_configuration(PGMALGO_CMD_PR_BEGIN, PGMALGO_CMD_PR_DATA, PGMALGO_CMD_PR_END, r->get_main_data(),
                                  r->get_main_data_bytes(), 0);
    default:
        return false;
    }
}
