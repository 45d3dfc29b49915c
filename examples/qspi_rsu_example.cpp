// The C++ device API on a device-manager FPGA: quad-SPI flash information,
// an erase, a write and a read-back, and the remote-system-update status and
// partition table of the image the bench put in the flash. The build makes
// it build/bin/pgm_example_qspi_rsu; run it on the example bench:
//
//   PGM_SIM_BENCH=examples/sdm_bench.txt build/bin/pgm_example_qspi_rsu [CABLE [DEVICE_INDEX]]
//
// Messages of the extension and the engine go to standard error. Exit
// status 0 when every step worked, 1 otherwise.
#include "pgmtcl_device.h"
#include "pgmtcl_mgr.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// An erase sector of the flash away from the remote-update layout.
constexpr unsigned SCRATCH_ADDRESS = 0x00F00000;
constexpr unsigned SCRATCH_KB = 4;
constexpr unsigned WORDS = 16;

bool step(bool ok, const char* what)
{
    if (!ok)
        std::fprintf(stderr, "pgm_example_qspi_rsu: %s failed\n", what);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string cable = argc > 1 ? argv[1] : "SimCable-1";
    const unsigned index = argc > 2 ? unsigned(std::strtoul(argv[2], nullptr, 0)) : 2;
    std::unique_ptr<PGMTCL_DEVICE> device(PGMTCL_MGR::get_manager().get_device(nullptr));
    if (!step(device->set_device_cable(cable), "selecting the cable") ||
        !step(device->set_device_index(index), "selecting the device") ||
        !step(device->init(), "opening the device API"))
        return 1;

    bool ok = true;
    std::map<PGMTCL_QSPI_FLASH_INFO_PARAM, std::string> info;
    ok = step(device->qspi_read_flash_info(info), "reading the flash information") && ok;
    for (const auto& entry : info)
        std::printf("flash %s: %s\n", PGMTCL_QSPI_FLASH_INFO_PARAM_NAME[entry.first], entry.second.c_str());

    // Erase a sector, write a pattern, read it back.
    std::vector<unsigned> pattern(WORDS);
    for (unsigned i = 0; i < WORDS; ++i)
        pattern[i] = 0xC0DE0000u | i;
    ok = step(device->qspi_erase_memory(SCRATCH_ADDRESS, SCRATCH_KB), "erasing") && ok;
    ok = step(device->qspi_write_memory(SCRATCH_ADDRESS, WORDS, pattern.data()), "writing") && ok;
    unsigned* read = nullptr;
    ok = step(device->qspi_read_memory(SCRATCH_ADDRESS, WORDS, &read), "reading") && ok;
    std::unique_ptr<unsigned[]> words(read);
    bool same = words != nullptr;
    for (unsigned i = 0; same && i < WORDS; ++i)
        same = words[i] == pattern[i];
    std::printf("flash at 0x%08X: %u words written and read back %s\n", SCRATCH_ADDRESS, WORDS,
                same ? "the same" : "DIFFERENT");
    ok = ok && same;

    std::map<PGMTCL_RSU_STATUS_PARAM, std::string> status;
    ok = step(device->rsu_get_status(status), "reading the remote-update status") && ok;
    for (const auto& entry : status)
        if (*PGMTCL_RSU_STATUS_PARAM_NAME[entry.first])
            std::printf("rsu %s: %s\n", PGMTCL_RSU_STATUS_PARAM_NAME[entry.first], entry.second.c_str());
    std::unique_ptr<PGMTCL_RSU_SUB_PARTITION_TABLE> table(device->rsu_get_sub_partition_table(true));
    ok = step(table != nullptr, "reading the sub-partition table") && ok;
    if (table)
        for (const auto& entry : table->entries)
            std::printf("partition %s at 0x%08llX, %u bytes\n", entry.name.c_str(), entry.start_offset,
                        entry.length);

    device->terminate();
    device->clear();
    return ok ? 0 : 1;
}
