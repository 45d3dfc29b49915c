// Programming one device of a scanned chain from one file: the chain is read
// from the bench, the other devices are found by name, by IDCODE or made as
// unknown devices, and the FPGA ends configured; what the call makes is gone
// afterwards.
#include "export_bench.h"

#include "pgme_entry.h"
#include "pgme_engine.h"
#include "tapx_client.h"

#include <cstdlib>

namespace exporttest {
namespace {

constexpr unsigned EVERY_OPERATION = 0xFFFFFFFF;

// Writes `bytes` as an Intel HEX image in 16-byte records.
std::string intel_hex(const std::vector<uint8_t>& bytes)
{
    std::string text;
    char line[64];
    for (size_t at = 0; at < bytes.size(); at += 16) {
        const size_t n = std::min<size_t>(16, bytes.size() - at);
        unsigned sum = unsigned(n) + unsigned(at >> 8) + unsigned(at & 0xFF);
        std::snprintf(line, sizeof line, ":%02X%04X00", unsigned(n), unsigned(at));
        text += line;
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(line, sizeof line, "%02X", bytes[at + i]);
            text += line;
            sum += bytes[at + i];
        }
        std::snprintf(line, sizeof line, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        text += line;
    }
    return text + ":00000001FF\n";
}

class ProgramDeviceInChain : public ExportBench {
protected:
    // Declares the name the JTAG server reports for the device at `tap`.
    void name_device(unsigned tap, const char* name)
    {
        TAPX_HARDWARE hardware{};
        ASSERT_EQ(tapx_find_hardware(cable->persistent_id(), &hardware, 0), 0u);
        unsigned count = 0;
        tapx_read_device_chain(hardware.chain, &count, nullptr, true);
        TAPX_DEVICE record{};
        record.ir_length = static_cast<unsigned char>(cable->tap(tap).desc().ir_length);
        record.name = name;
        ASSERT_EQ(tapx_define_device(hardware.chain, tap, &record), 0u);
    }

    bool program(unsigned index, const std::string& file, unsigned ops = EVERY_OPERATION)
    {
        meter = 0;
        return pgme_program_device_in_chain(cable->persistent_id(), index, file.c_str(), &meter, ops, nullptr);
    }

    TemporaryFolderScope temporary_scope;
    const ScratchFolder& temporary = temporary_scope.folder();
    unsigned meter = 0;
};

// Looks into the device index while the call runs, whenever the chain takes
// an instruction: the unknown device of `idcode` and its IR length (0 while
// the index holds none).
class IndexSpy : public sim::DeviceModel {
public:
    explicit IndexSpy(uint32_t idcode) : m_idcode(idcode) {}
    sim::DataRegister* data_register(uint32_t) override { return nullptr; }
    void on_update_ir(uint32_t) override
    {
        looked = true;
        bool made = false;
        if (const PGM_DEVICE* d = PGM_DEVICE_INDEX::lookup_unknown_device(m_idcode, &made, false))
            unknown_ir_length = d->get_jtag_info()->get_ir_length();
    }
    bool looked = false;
    unsigned unknown_ir_length = 0;

private:
    uint32_t m_idcode;
};

// The neighbour of the FPGA: a TAP of its own IR length and IDCODE, the name
// the server gives it (none when null), and whether the call makes an
// unknown device for it.
struct Neighbour {
    const char* case_name;
    unsigned ir_length;
    uint32_t idcode;
    const char* server_name;
    bool made_unknown;
};

class Neighbours : public ProgramDeviceInChain, public ::testing::WithParamInterface<Neighbour> {};

TEST_P(Neighbours, AreFoundByNameByIdcodeOrMadeForTheCall)
{
    const Neighbour& n = GetParam();
    const auto stream = bitstream(4096, 11);
    auto spy = std::make_shared<IndexSpy>(n.idcode);
    add_tap("NEIGHBOUR", n.ir_length, n.idcode).attach(spy);
    add_part("vr1k05", stream);
    tapx_sim_use_bench(bench);
    if (n.server_name)
        name_device(0, n.server_name);

    ASSERT_TRUE(program(1, rbf_path("vr1k05"))) << ::testing::PrintToString(posted_texts());
    expect_configured(fpgas[0], stream);
    EXPECT_EQ(meter, 100u);
    ASSERT_TRUE(spy->looked);
    // A device made for the call has the IR length the scan measured.
    EXPECT_EQ(spy->unknown_ir_length, n.made_unknown ? n.ir_length : 0u);
    // It is gone again afterwards.
    bool made = true;
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_unknown_device(n.idcode, &made, false), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Chains, Neighbours,
    ::testing::Values(
        // LORIX2 by its IDCODE.
        Neighbour{"ByIdcode", 8, 0x060110DD, nullptr, false},
        Neighbour{"UnknownIsMadeWithTheMeasuredIrLength", 7, 0x0ABCD001, nullptr, true},
        // The name comes before the IDCODE.
        Neighbour{"ByName", 8, 0x0ABCD001, "LORIX2", false},
        Neighbour{"ByTheNameBeforeASlash", 8, 0x0ABCD001, "LORIX2/rev_B", false},
        Neighbour{"LeadingSlashGoesToTheIdcode", 8, 0x0ABCD001, "/LORIX2", true},
        Neighbour{"UnknownNameGoesToTheIdcode", 8, 0x060110DD, "NO_SUCH_PART", false}),
    [](const ::testing::TestParamInfo<Neighbour>& info) { return std::string(info.param.case_name); });

struct Operations {
    const char* name;
    unsigned ops;
    bool configures;
};

class OperationRules : public ProgramDeviceInChain, public ::testing::WithParamInterface<Operations> {};

TEST_P(OperationRules, BitThirtyOneTakesTheDeviceOwnOperationsAway)
{
    const auto stream = bitstream(1024, 12);
    add_part("LORIX2");
    add_part("vr0k02", stream);
    tapx_sim_use_bench(bench);
    EXPECT_EQ(program(1, rbf_path("vr0k02"), GetParam().ops), GetParam().configures);
    EXPECT_EQ(fpgas[0]->user_mode(), GetParam().configures);
    if (!GetParam().configures) {
        EXPECT_EQ(fpgas[0]->configurations_started(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Ops, OperationRules,
                         ::testing::Values(Operations{"Every", EVERY_OPERATION, true},
                                           Operations{"PartitionsOnly", 0x00000001, true},
                                           Operations{"OwnOperationsOff", 0x80000001, false}),
                         [](const ::testing::TestParamInfo<Operations>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ProgramDeviceInChain, IndexAtTheDeviceCountOrAMissingCableFails)
{
    add_part("LORIX2");
    add_part("vr0k02", bitstream(256, 13));
    tapx_sim_use_bench(bench);
    EXPECT_FALSE(program(2, rbf_path("vr0k02")));
    EXPECT_EQ(posted_texts(), (std::vector<std::string>{"Can't invoke Programmer to configure device"}));
    EXPECT_EQ(fpgas[0]->configurations_started(), 0u);

    sink.clear();
    EXPECT_FALSE(pgme_program_device_in_chain(99, 1, rbf_path("vr0k02").c_str(), nullptr, EVERY_OPERATION, nullptr));
    EXPECT_EQ(posted_texts(), (std::vector<std::string>{"Can't invoke Programmer to configure device"}));
}

TEST_F(ProgramDeviceInChain, UnreadableFileFailsWithTheFileLibrarysMessageOnly)
{
    add_part("vr0k02", bitstream(256, 14));
    tapx_sim_use_bench(bench);
    EXPECT_FALSE(program(0, folder.file("missing.rbf")));
    EXPECT_EQ(posted_texts(), (std::vector<std::string>{"Can't open file " + folder.file("missing.rbf")}));
}

TEST_F(ProgramDeviceInChain, ImageIsWrittenToATemporaryFileRemovedOnEveryPath)
{
    const auto stream = bitstream(2048, 15);
    add_part("vr1k05", stream);
    tapx_sim_use_bench(bench);
    const std::string rbf(stream.begin(), stream.end());
    const std::vector<uint8_t> rbf_bytes(rbf.begin(), rbf.end());

    // Success: the image of an RBF file configures the FPGA.
    write_bytes(folder.file("design.rbf.hex"), intel_hex(rbf_bytes));
    EXPECT_TRUE(program(0, folder.file("design.rbf.hex"))) << ::testing::PrintToString(posted_texts());
    expect_configured(fpgas[0], stream);
    EXPECT_TRUE(temporary.files().empty());

    // Failure in engage: an image of a stream the FPGA does not take.
    auto wrong = stream;
    wrong[100] ^= 0x10;
    const std::string bad(wrong.begin(), wrong.end());
    write_bytes(folder.file("wrong.rbf.hex"), intel_hex(std::vector<uint8_t>(bad.begin(), bad.end())));
    EXPECT_FALSE(program(0, folder.file("wrong.rbf.hex")));
    EXPECT_TRUE(temporary.files().empty());

    // Failure before engage: a plain image holds a POF file, and these bytes
    // are no POF container.
    write_bytes(folder.file("design.hex"), intel_hex(rbf_bytes));
    sink.clear();
    EXPECT_FALSE(program(0, folder.file("design.hex")));
    EXPECT_TRUE(posted_containing("is damaged: not a POF container"))
        << ::testing::PrintToString(posted_texts());
    EXPECT_TRUE(temporary.files().empty());
}

TEST_F(ProgramDeviceInChain, ExportFormStoresItsResult)
{
    const auto stream = bitstream(512, 16);
    add_part("vr0k02", stream);
    tapx_sim_use_bench(bench);
    bool result = false;
    EXPECT_TRUE(pgme_export_program_device_in_chain(cable->persistent_id(), 0, rbf_path("vr0k02").c_str(), nullptr,
                                                    &result));
    EXPECT_TRUE(result);
    expect_configured(fpgas[0], stream);

    result = true;
    EXPECT_FALSE(pgme_export_program_device_in_chain(cable->persistent_id(), 1, rbf_path("vr0k02").c_str(), nullptr,
                                                     &result));
    EXPECT_FALSE(result);
}

} // namespace
} // namespace exporttest
