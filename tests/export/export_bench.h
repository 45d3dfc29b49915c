// A bench for the export tests: one cable whose chain holds parts of the
// device table (SRAM FPGAs with the FPGA model expecting a known bitstream)
// or plain TAPs, the programming files of the FPGAs in a folder of the test's
// own, and host chain elements that read them.
#pragma once

#include "message_log.h"
#include "pgm_chain_element.h"
#include "pgm_device_index.h"
#include "sim_bench.h"
#include "sim_fpga.h"
#include "sup_ini.h"
#include "sup_msg.h"
#include "tapx_client_sim.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace exporttest {

// A folder of the test's own, removed with what it holds.
class ScratchFolder {
public:
    ScratchFolder()
    {
        char name[] = "/tmp/pgm_export_test_XXXXXX";
        const char* made = mkdtemp(name);
        EXPECT_NE(made, nullptr);
        m_path = made ? made : "/tmp";
    }
    ~ScratchFolder()
    {
        for (const std::string& f : files())
            std::remove((m_path + "/" + f).c_str());
        rmdir(m_path.c_str());
    }
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        if (DIR* d = opendir(m_path.c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }

private:
    std::string m_path;
};

inline void write_bytes(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Points TMPDIR at a folder of the test's own for its life, so that the
// temporary files a call leaves behind can be counted.
class TemporaryFolderScope {
public:
    TemporaryFolderScope()
    {
        const char* old = std::getenv("TMPDIR");
        m_had = old != nullptr;
        m_saved = old ? old : "";
        setenv("TMPDIR", m_folder.path().c_str(), 1);
    }
    ~TemporaryFolderScope()
    {
        if (m_had)
            setenv("TMPDIR", m_saved.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    const ScratchFolder& folder() const { return m_folder; }

private:
    ScratchFolder m_folder;
    std::string m_saved;
    bool m_had = false;
};

// A bitstream of `bytes` bytes for device `seed` (opening with padding ones,
// as real bitstreams do).
inline std::vector<uint8_t> bitstream(size_t bytes, unsigned seed) { return sim::example_bitstream(bytes, seed); }

class ExportBench : public ::testing::Test, public testsupport::MessageLog {
protected:
    void SetUp() override
    {
        bench = std::make_shared<sim::Bench>();
        cable = &bench->add_cable("Export Cable [SIM-1]");
        cable->define_parameter("JtagClock", 10000000);
        cable->define_parameter("JtagClockAutoAdjust", 0);
    }

    void TearDown() override
    {
        elements.clear();
        tapx_sim_use_bench(nullptr);
        cfg_reset();
    }

    // A part of the device table on the chain. An SRAM FPGA gets the FPGA
    // model expecting `stream` (when given) and an RBF file naming it.
    sim::Tap& add_part(const char* part, const std::vector<uint8_t>& stream = {})
    {
        sim::DeviceDesc desc = tapx_sim_part_desc(part);
        sim::Tap& tap = cable->add_device(desc);
        if (sim::SramFpga::describes(desc)) {
            auto fpga = std::make_shared<sim::SramFpga>(desc);
            if (!stream.empty())
                fpga->expect(stream);
            tap.attach(fpga);
            fpgas.push_back(fpga.get());
        }
        if (!stream.empty())
            write_rbf(part, stream);
        return tap;
    }

    // A TAP the device table does not know.
    sim::Tap& add_tap(const char* name, unsigned ir_length, uint32_t idcode)
    {
        sim::DeviceDesc desc;
        desc.name = name;
        desc.ir_length = ir_length;
        desc.idcode = idcode;
        desc.opcodes["IDCODE"] = 1;
        return cable->add_device(desc);
    }

    std::string rbf_path(const char* part) const { return folder.file(std::string(part) + ".rbf"); }

    void write_rbf(const char* part, const std::vector<uint8_t>& stream) const
    {
        write_bytes(rbf_path(part), std::string(stream.begin(), stream.end()));
    }

    // A host element for a part: with operation PGM_OP_PROGRAM it reads the
    // part's RBF file.
    PGM_CHAIN_ELEMENT* add_element(const char* part, unsigned op_mask)
    {
        const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(part, nullptr);
        EXPECT_NE(device, nullptr) << part;
        elements.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(device));
        PGM_CHAIN_ELEMENT* element = elements.back().get();
        element->set_operation_mask(op_mask);
        element->set_tap_position(unsigned(chain.size()));
        if (op_mask & PGM_OP_PROGRAM) {
            element->set_file_path(FIO_PATH(rbf_path(part)));
            EXPECT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(element, true, nullptr, true,
                                                                PGMIO_CONFIG_SCHEME_PS, false, false, false))
                << part;
        }
        chain.push_back(element);
        return element;
    }

    // The FPGA holds exactly `stream`, started up.
    static void expect_configured(const sim::SramFpga* fpga, const std::vector<uint8_t>& stream)
    {
        ASSERT_NE(fpga, nullptr);
        EXPECT_TRUE(fpga->conf_done());
        EXPECT_TRUE(fpga->user_mode());
        EXPECT_FALSE(fpga->stream_error());
        const sim::BitVector expected(stream.data(), stream.size() * 8);
        // The port keeps the stream from its first 1 bit on.
        size_t lead = 0;
        while (lead < expected.size() && !expected.get(lead))
            ++lead;
        ASSERT_EQ(fpga->received_bits(), expected.size() - lead);
        bool same = true;
        for (size_t i = 0; i < fpga->received_bits() && same; ++i)
            same = fpga->received().get(i) == expected.get(lead + i);
        EXPECT_TRUE(same);
    }

    ScratchFolder folder;
    std::shared_ptr<sim::Bench> bench;
    sim::Cable* cable = nullptr;
    std::vector<sim::SramFpga*> fpgas;
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> elements;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
};

} // namespace exporttest
