// A bench for the quad-SPI and remote-update tests: one cable whose chain
// holds a plain FPGA and a device-manager FPGA with quad-SPI flash on chip
// selects 0 and 1, and the extension's device object opened on the
// device-manager FPGA, as a client of the Tcl device API would open it.
#pragma once

#include "message_log.h"
#include "pgmtcl_device.h"
#include "pgmtcl_mgr.h"

#include "sim_bench.h"
#include "sim_sdm.h"
#include "test_files.h"
#include "sup_gen.h"
#include "sup_ini.h"
#include "sup_msg.h"
#include "tapx_client_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace qspitest {

// Flash parts of the flash table: the first is in the flash database, the
// second only in the serial-flash list.
constexpr uint32_t DATABASE_FLASH_ID = 0x19BA6E;
constexpr uint64_t DATABASE_FLASH_BYTES = 32u << 20;
constexpr uint32_t LIST_FLASH_ID = 0x18BA6E;
constexpr uint64_t LIST_FLASH_BYTES = 16u << 20;

constexpr unsigned ID_FILE_IO_ERROR = 22600;
constexpr unsigned ID_SPT_MISSING = 22613;
constexpr unsigned ID_CPB_MISSING = 22614;
// The engine's quad-SPI messages.
constexpr unsigned ID_QSPI_REFUSED = 293070;
constexpr unsigned ID_QSPI_BUSY = 293071;
constexpr unsigned ID_QSPI_OUT_OF_RANGE = 293073;
constexpr unsigned ID_QSPI_VERIFY_FAILED = 293075;

class QspiBench : public ::testing::Test, public testsupport::MessageLog {
protected:
    void SetUp() override
    {
        bench = std::make_shared<sim::Bench>();
        sim::Cable& cable = bench->add_cable("Qspi Cable [SIM-1]");
        cable.add_device(tapx_sim_part_desc("vr2k15"));
        sim::Tap& tap = cable.add_device(tapx_sim_part_desc("sx10a"));
        sdm = std::make_shared<sim::SdmDevice>(sim::SdmDevice::config_of(tap.desc()));
        tap.attach(sdm);
        if (flash_on_chip_select_0)
            sdm->add_qspi(0, DATABASE_FLASH_ID, DATABASE_FLASH_BYTES);
        sdm->add_qspi(1, LIST_FLASH_ID, LIST_FLASH_BYTES);
        tapx_sim_use_bench(bench);
        device.reset(PGMTCL_MGR::get_manager().get_device(nullptr));
        ASSERT_TRUE(device->set_device_cable("Qspi Cable"));
        ASSERT_TRUE(device->set_device_index(2));
        ASSERT_TRUE(device->init());
        sink.clear();
        sdm_commands_before = sdm->command_log().size();
    }

    void TearDown() override
    {
        device.reset();
        tapx_sim_use_bench(nullptr);
        cfg_reset();
        for (const std::string& path : files)
            std::remove(path.c_str());
    }

    sim::SdmFlash& flash(unsigned chip_select = 0) { return *sdm->flash(chip_select); }

    // How often the manager took a command with this code since SetUp.
    size_t sent_count(uint32_t code) const
    {
        const auto& log = sdm->command_log();
        return size_t(std::count(log.begin() + long(sdm_commands_before), log.end(), code));
    }
    bool sent(uint32_t code) const { return sent_count(code) != 0; }

    // A temporary file name with that extension.
    std::string temp_path(const std::string& extension)
    {
        files.push_back(gen_get_temp_path() + "/qspi_test_" + std::to_string(getpid()) + "_" +
                        std::to_string(files.size()) + extension);
        return files.back();
    }
    std::string write_file(const std::vector<uint8_t>& bytes, const std::string& extension = ".rpd")
    {
        const std::string path = temp_path(extension);
        EXPECT_TRUE(test_write_file(path, bytes)) << path;
        return path;
    }
    static std::vector<uint8_t> read_file(const std::string& path)
    {
        return test_read_file(path);
    }
    static std::vector<uint8_t> pattern(size_t count, unsigned seed)
    {
        std::vector<uint8_t> bytes(count);
        for (size_t i = 0; i < count; ++i)
            bytes[i] = uint8_t(i * 13 + seed + (i >> 8));
        return bytes;
    }

    // A flash image made by the remote-update image writer with `options`,
    // programmed into a fresh flash on chip select 0.
    void load_rsu_image(const std::string& options)
    {
        sdm->add_qspi(0, DATABASE_FLASH_ID, DATABASE_FLASH_BYTES);
        const std::string path = temp_path(".rpd");
        const std::string command = std::string(PGM_MAKE_RSU_IMAGE) + " " + path + " " + options;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const std::vector<uint8_t> image = read_file(path);
        ASSERT_FALSE(image.empty());
        for (size_t at = 0; at < image.size(); at += sim::SDM_FLASH_SECTOR) {
            const size_t n = std::min<size_t>(sim::SDM_FLASH_SECTOR, image.size() - at);
            if (std::any_of(image.begin() + long(at), image.begin() + long(at + n), [](uint8_t b) { return b != 0xFF; })) {
                ASSERT_TRUE(flash().write(at, &image[at], n));
            }
        }
    }

    // Derived fixtures clear it (in their constructor) for a manager whose
    // sessions start on no flash.
    bool flash_on_chip_select_0 = true;
    std::shared_ptr<sim::Bench> bench;
    std::shared_ptr<sim::SdmDevice> sdm;
    std::unique_ptr<PGMTCL_DEVICE> device;
    std::vector<std::string> files;
    size_t sdm_commands_before = 0;
};

} // namespace qspitest
