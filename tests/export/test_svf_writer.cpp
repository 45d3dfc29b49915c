// Serial Vector Format output of a chain: the scans of each device line up
// with the chain, the configuration sequence comes from the device table,
// and what the writer cannot express is refused with a message.
#include "export_bench.h"
#include "svf_reader.h"

#include "pgme_engine.h"
#include "pgmio_bcx_jtag.h"
#include "pgmio_svf.h"

#include <fstream>
#include <numeric>
#include <sstream>

namespace exporttest {
namespace {

// The bits of a stream in shift order, followed by `ones` one bits.
std::vector<bool> shift_bits(const std::vector<uint8_t>& stream, size_t zeros_before, size_t ones)
{
    std::vector<bool> bits(zeros_before, false);
    for (uint8_t byte : stream)
        for (int i = 0; i < 8; ++i)
            bits.push_back((byte >> i) & 1);
    bits.insert(bits.end(), ones, true);
    return bits;
}

unsigned opcode_of(const SvfScan& scan)
{
    unsigned value = 0;
    for (size_t i = 0; i < scan.tdi.size() && i < 32; ++i)
        value |= unsigned(scan.tdi[i]) << i;
    return unsigned(value);
}

class SvfWriter : public ExportBench {
protected:
    // Writes the chain and reads it back; false when the writer refused.
    bool write(const PGMIO_SVF& writer, std::vector<SvfStatement>* statements)
    {
        std::string error;
        if (!writer.format(&chain, "export test", &text))
            return false;
        EXPECT_TRUE(svf_parse(text, statements, &error)) << error;
        return true;
    }

    // Every scan's header, trailer and length against the chain of IR
    // lengths `ir`: a scan of one device has the devices towards TDO in its
    // header and those towards TDI in its trailer; a scan of the whole chain
    // has neither. Calls `seen` with the targeted position (ir.size() for
    // the whole chain) of each SIR and SDR.
    template <class SEEN>
    void check_geometry(const std::vector<SvfStatement>& statements, const std::vector<unsigned>& ir, SEEN seen)
    {
        const size_t n = ir.size();
        const unsigned total = std::accumulate(ir.begin(), ir.end(), 0u);
        SvfScan hir, tir, hdr, tdr;
        for (const SvfStatement& s : statements) {
            if (!s.is_scan)
                continue;
            const SvfScan& scan = s.scan;
            for (bool bit : scan.tdi) {
                if (scan.kind == "HIR" || scan.kind == "TIR") {
                    EXPECT_TRUE(bit) << scan.kind << " must keep its devices in BYPASS";
                } else if (scan.kind == "HDR" || scan.kind == "TDR") {
                    EXPECT_FALSE(bit) << scan.kind;
                }
            }
            if (scan.kind == "HIR") hir = scan;
            if (scan.kind == "TIR") tir = scan;
            if (scan.kind == "HDR") hdr = scan;
            if (scan.kind == "TDR") tdr = scan;
            if (scan.kind != "SIR" && scan.kind != "SDR")
                continue;
            if (!scan.tdo.empty() || !scan.mask.empty()) {
                EXPECT_EQ(scan.tdo.size(), scan.length);
                EXPECT_EQ(scan.mask.size(), scan.length);
            }
            ASSERT_EQ(hdr.length == 0 && tdr.length == 0, hir.length == 0 && tir.length == 0);
            if (hdr.length == 0 && tdr.length == 0) {
                if (scan.kind == "SIR") {
                    EXPECT_EQ(scan.length, total) << "a scan of the whole chain";
                }
                seen(scan, n);
                continue;
            }
            ASSERT_EQ(hdr.length + tdr.length, n - 1) << "every other device pads with one BYPASS bit";
            const size_t target = tdr.length;
            const unsigned before = std::accumulate(ir.begin(), ir.begin() + long(target), 0u);
            EXPECT_EQ(tir.length, before) << "trailer: the devices between TDI and the target";
            EXPECT_EQ(hir.length, total - before - ir[target]) << "header: the devices between the target and TDO";
            if (scan.kind == "SIR") {
                EXPECT_EQ(hir.length + scan.length + tir.length, total);
            }
            seen(scan, target);
        }
    }

    std::string text;
};

TEST_F(SvfWriter, ThreeDeviceChainScansAddUpToTheChainAndCarryEachBitstream)
{
    const auto first = bitstream(2048, 1), last = bitstream(1024, 2);
    write_rbf("vr1k05", first);
    write_rbf("vr0k02", last);
    add_element("vr1k05", PGM_OP_PROGRAM);
    add_element("LORIX2", 0);
    add_element("vr0k02", PGM_OP_PROGRAM);

    std::vector<SvfStatement> statements;
    ASSERT_TRUE(write(PGMIO_SVF(0, true, 10000000, 80, false), &statements));

    // The instructions each position gets, and the data scans of each.
    std::vector<std::vector<unsigned>> instructions(4);
    std::vector<std::vector<SvfScan>> data(4);
    check_geometry(statements, {10, 8, 10}, [&](const SvfScan& scan, size_t target) {
        if (scan.kind == "SIR")
            instructions[target].push_back(target < 3 ? opcode_of(scan) : 0);
        else
            data[target].push_back(scan);
    });
    // IDCODE, CONFIG, STATUS for each FPGA; then STARTUP and IDCODE over the
    // whole chain.
    EXPECT_EQ(instructions[0], (std::vector<unsigned>{0x006, 0x002, 0x004}));
    EXPECT_TRUE(instructions[1].empty()) << "LORIX2 stays in BYPASS";
    EXPECT_EQ(instructions[2], (std::vector<unsigned>{0x006, 0x002, 0x004}));
    EXPECT_EQ(instructions[3].size(), 2u);

    // The bitstream, 32 trailing ones, no read-back; then CONF_DONE (bit 1 of
    // vr0k02's 8 status bits).
    ASSERT_EQ(data[0].size(), 3u);
    EXPECT_EQ(data[0][1].tdi, shift_bits(first, 0, 32));
    EXPECT_TRUE(data[0][1].tdo.empty());
    ASSERT_EQ(data[2].size(), 3u);
    EXPECT_EQ(data[2][1].tdi, shift_bits(last, 0, 32));
    const SvfScan& status = data[2][2];
    ASSERT_EQ(status.length, 8u);
    EXPECT_EQ(status.mask, (std::vector<bool>{false, true, false, false, false, false, false, false}));
    EXPECT_EQ(status.tdo, status.mask);
    // The IDCODE check reads both FPGAs' IDCODEs (version bits masked) and
    // the LORIX2's BYPASS bit between them, unchecked.
    ASSERT_EQ(data[3].size(), 1u);
    const SvfScan& ids = data[3][0];
    ASSERT_EQ(ids.length, 65u);
    auto word = [](const std::vector<bool>& bits, size_t at) {
        unsigned v = 0;
        for (unsigned i = 0; i < 32; ++i)
            v |= unsigned(bits[at + i]) << i;
        return v;
    };
    EXPECT_EQ(word(ids.tdo, 0), 0x020010DDu) << "the device nearest TDO comes first";
    EXPECT_EQ(word(ids.mask, 0), 0x0FFFFFFFu);
    EXPECT_FALSE(ids.mask[32]);
    EXPECT_EQ(word(ids.tdo, 33), 0x020110DDu);

    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        EXPECT_LE(line.size(), 80u) << line;
}

TEST_F(SvfWriter, ConfigurationStepsFollowTheDeviceTable)
{
    // vr5k80 powers up first; vr6k90 (family 71) takes its pre-configuration
    // instruction and, at position 1, 7 zero bits before its bitstream.
    const auto a = bitstream(64, 3), b = bitstream(64, 4);
    write_rbf("vr5k80", a);
    write_rbf("vr6k90", b);
    add_element("vr5k80", PGM_OP_PROGRAM);
    add_element("vr6k90", PGM_OP_PROGRAM);

    std::vector<SvfStatement> statements;
    ASSERT_TRUE(write(PGMIO_SVF(1, true, 10000000, 0, false), &statements));
    std::vector<std::vector<unsigned>> instructions(3);
    std::vector<std::vector<SvfScan>> data(3);
    check_geometry(statements, {10, 10}, [&](const SvfScan& scan, size_t target) {
        if (scan.kind == "SIR")
            instructions[target].push_back(target < 2 ? opcode_of(scan) : 0);
        else
            data[target].push_back(scan);
    });
    EXPECT_EQ(instructions[0], (std::vector<unsigned>{0x128, 0x006, 0x002, 0x004}));
    EXPECT_EQ(instructions[1], (std::vector<unsigned>{0x006, 0x127, 0x002, 0x004}));
    EXPECT_EQ(data[0][1].tdi, shift_bits(a, 0, 32));
    EXPECT_EQ(data[1][1].tdi, shift_bits(b, 7, 32));

    // Waits in the clock form at 10 MHz: 100 ms of power-up and vr5k80's
    // 3000 us of configuration delay.
    EXPECT_NE(text.find("RUNTEST 1000000 TCK;"), std::string::npos);
    EXPECT_NE(text.find("RUNTEST 30000 TCK;"), std::string::npos);
    EXPECT_EQ(text.find("SEC"), std::string::npos);
    // The start-up runs the longest start-up count of the chain (512).
    EXPECT_NE(text.find("RUNTEST 512 TCK;"), std::string::npos);
}

TEST_F(SvfWriter, TimeFormWaitsAndUncheckedReadBacks)
{
    write_rbf("vr1k05", bitstream(32, 5));
    add_element("vr1k05", PGM_OP_PROGRAM);
    std::vector<SvfStatement> statements;
    ASSERT_TRUE(write(PGMIO_SVF(0, false, 0, 255, false), &statements));
    EXPECT_NE(text.find("RUNTEST 1.00E-03 SEC;"), std::string::npos);
    EXPECT_NE(text.find("RUNTEST 8192 TCK;"), std::string::npos);
    EXPECT_EQ(text.find("FREQUENCY"), std::string::npos);
    EXPECT_EQ(text.find("TDO"), std::string::npos);
}

struct Refusal {
    const char* name;
    const char* part;
    unsigned op_mask;
    bool with_file;
    const char* message;
};

class SvfRefusals : public SvfWriter, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SvfRefusals, PostWhyAndLeaveTheFileAlone)
{
    const Refusal& r = GetParam();
    if (r.with_file)
        write_rbf(r.part, bitstream(16, 6));
    elements.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(PGM_DEVICE_INDEX::lookup_device(r.part, nullptr)));
    elements.back()->set_operation_mask(r.op_mask);
    if (r.with_file) {
        elements.back()->set_file_path(FIO_PATH(rbf_path(r.part)));
        ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(elements.back().get(), true, nullptr, true,
                                                            PGMIO_CONFIG_SCHEME_PS, false, false, false));
    }
    chain.push_back(elements.back().get());

    const std::string path = folder.file("out.svf");
    write_bytes(path, "keep");
    EXPECT_FALSE(PGMIO_SVF(0, true, 10000000, 0, false).create_output_file(&chain, "x", FIO_PATH(path)));
    EXPECT_TRUE(posted_containing(r.message)) << ::testing::PrintToString(posted_texts());
    EXPECT_EQ(read_text(path), "keep");
}

INSTANTIATE_TEST_SUITE_P(
    Chains, SvfRefusals,
    ::testing::Values(
        Refusal{"VerifyIsNotWritten", "vr1k05", PGM_OP_PROGRAM | PGM_OP_VERIFY, true,
                "cannot express operations 0x3 on device vr1k05 at position 1"},
        Refusal{"FlashDeviceIsNotWritten", "LORIX2", PGM_OP_PROGRAM, false,
                "cannot express operations 0x1 on device LORIX2 at position 1"},
        Refusal{"SpecialTreatmentIsNotWritten", "vr4k45", PGM_OP_PROGRAM, true,
                "cannot express operations 0x1 on device vr4k45"},
        Refusal{"FpgaWithoutItsData", "vr1k05", PGM_OP_PROGRAM, false,
                "No programming file is given for device vr1k05"},
        Refusal{"NothingToWrite", "vr1k05", 0, false, "no device of the chain has an operation to write"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(SvfWriter, ProgrammerWritesSvfAndKex)
{
    write_rbf("vr1k05", bitstream(32, 7));
    add_element("vr1k05", PGM_OP_PROGRAM);
    PGME_PROGRAMMER programmer;
    const std::string path = folder.file("chain.svf");
    write_bytes(path, "old contents\n");
    ASSERT_TRUE(programmer.generate_svf_files(&chain, FIO_PATH(path), 0, true, "board A", 0));
    const std::string svf = read_text(path);
    EXPECT_EQ(svf.rfind("! board A\n", 0), 0u) << "the file is replaced and headed by its name";
    EXPECT_NE(svf.find("FREQUENCY 1.00E+07 HZ;"), std::string::npos);

    // The same work as a Kex image with its configuration action.
    ASSERT_TRUE(programmer.generate_kex_files(&chain, FIO_PATH(folder.file("chain.kbc"))));
    const std::string kex = read_text(folder.file("chain.kbc"));
    ASSERT_GT(kex.size(), 68u);
    EXPECT_EQ(kex.substr(0, 4), std::string("KEX\x01", 4));
    EXPECT_EQ(PGMIO_KEX_FILE::device_type(reinterpret_cast<const unsigned char*>(kex.data()), kex.size()), 0x08u);
}

} // namespace
} // namespace exporttest
