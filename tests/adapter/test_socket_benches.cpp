// The socket examples as pgm_host runs them: each example's bench file
// (a LORIX1, DRAVO64 or ZENTI64 in the adapter's socket, ZENTIs on a JTAG
// chain) and chain file through engage, after which the simulated part
// holds the data of its programming file, as the file's writer made it.
#include "devdb.h"
#include "example_bench.h"
#include "pgm_socket_image.h"
#include "pgmio_pcf_info.h"
#include "sim_adapter.h"
#include "sim_dravo.h"
#include "sim_lorix1_socket.h"
#include "sim_tap.h"
#include "sim_zenti.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// The socket layout of a part with the data its programming file holds:
// what the build's pgm_make_pof wrote with that seed (examples/CMakeLists.txt).
SOCKET_LAYOUT written_layout(const char* part_name, unsigned seed)
{
    const DEVDB_PART* part = devdb_find_part(part_name);
    std::unique_ptr<PGMIO_PCF_INFO> info = part ? pgmio_create_pcf_info(*part) : nullptr;
    if (!info)
        return SOCKET_LAYOUT();
    pgm_fill_socket_columns(*info->get_layout(0), seed);
    return *info->get_layout(0);
}

class SocketBenches : public examplebench::ExampleBench {
protected:
    // Whether a ZENTI's data lines hold the layout's data (the bits they
    // have) and its program-done words are written.
    static ::testing::AssertionResult holds(const sim::ZentiDevice& device, const SOCKET_LAYOUT& layout)
    {
        if (layout.columns.size() < 3 || layout.columns.size() > device.n_lines())
            return ::testing::AssertionFailure() << "no layout";
        for (size_t wl = 2; wl < layout.columns.size(); ++wl) {
            const PGMIO_COLUMN& column = layout.columns[wl];
            if (!column.has_data())
                continue;
            const std::vector<uint32_t> words = device.line_words(unsigned(wl));
            for (uint32_t i = 0; i < column.size(); ++i)
                if ((words[i] & column.blank_mask[i]) != column.expected[i])
                    return ::testing::AssertionFailure() << "line " << wl << " word " << i;
        }
        const std::vector<uint32_t> done = device.line_words(0);
        if (done[0] != 0 || done[1] != 0)
            return ::testing::AssertionFailure() << "program-done words not written";
        return ::testing::AssertionSuccess();
    }

};

// The LORIX1's columns hold the file's image: 16-bit words, column by
// column, least significant byte first.
TEST_F(SocketBenches, Lorix1InTheSocketHoldsItsFile)
{
    ASSERT_TRUE(run("lorix1_socket_bench.txt", "lorix1_socket_chain.cdf")) << testing::PrintToString(errors());
    auto* part = dynamic_cast<sim::Lorix1Socket*>(bench->cable(0).adapter()->socket_device());
    ASSERT_NE(part, nullptr);
    const PGMIO_BITFIELD* data = owned.front()->get_bitfield();
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->get_n_bits(), 256u * 64 * 16);
    const unsigned char* bytes = data->get_base_address();
    unsigned differ = 0, programmed = 0;
    for (unsigned c = 0; c < 256; ++c)
        for (unsigned i = 0; i < 64; ++i) {
            const size_t at = (size_t(c) * 64 + i) * 2;
            differ += part->word(c, i) != uint32_t(bytes[at] | bytes[at + 1] << 8);
            programmed += part->word(c, i) != 0xFFFF;
        }
    EXPECT_EQ(differ, 0u);
    EXPECT_GT(programmed, 0u);
    EXPECT_EQ(part->pulses(), 256u);
}

// The DRAVO64's data columns hold the pattern pgm_make_pof wrote (seed 6),
// its security bit left unprogrammed.
TEST_F(SocketBenches, DravoInTheSocketHoldsItsFile)
{
    ASSERT_TRUE(run("dravo_socket_bench.txt", "dravo_socket_chain.cdf")) << testing::PrintToString(errors());
    auto* part = dynamic_cast<sim::DravoPart*>(bench->cable(0).adapter()->seated_part());
    ASSERT_NE(part, nullptr);
    const SOCKET_LAYOUT layout = written_layout("DRAVO64", 6);
    ASSERT_EQ(layout.columns.size(), part->config().columns);
    unsigned differ = 0, weak = 0;
    for (unsigned c = 0; c < layout.columns.size(); ++c)
        for (unsigned i = 0; i < sim::DravoIsp::WORDS; ++i) {
            differ += part->column_word(c, i) != layout.columns[c].expected[i];
            weak += part->weak(c, 5 * i) != 0;
        }
    EXPECT_EQ(differ, 0u);
    EXPECT_EQ(weak, 0u);
    EXPECT_NE(part->column_word(0, 0), 0x3FFu);
}

TEST_F(SocketBenches, ZentiInTheSocketHoldsItsFile)
{
    ASSERT_TRUE(run("zenti_socket_bench.txt", "zenti_socket_chain.cdf")) << testing::PrintToString(errors());
    auto* device = bench->cable(0).tap(0).model<sim::ZentiDevice>();
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(holds(*device, written_layout("ZENTI64", 7)));
    EXPECT_FALSE(device->in_isp());
}

// On a chain behind an FPGA, each ZENTI takes its own file; the FPGA is
// left alone.
TEST_F(SocketBenches, ZentisOnAChainHoldTheirFiles)
{
    ASSERT_TRUE(run("zenti_bench.txt", "zenti_chain.cdf")) << testing::PrintToString(errors());
    auto* z64 = bench->cable(0).tap(1).model<sim::ZentiDevice>();
    auto* z32 = bench->cable(0).tap(2).model<sim::ZentiDevice>();
    ASSERT_NE(z64, nullptr);
    ASSERT_NE(z32, nullptr);
    EXPECT_TRUE(holds(*z64, written_layout("ZENTI64", 7)));
    EXPECT_TRUE(holds(*z32, written_layout("ZENTI32", 8)));
}

// The DRAVO chain example's checksum lines: each part's is the sum of the
// 10-bit words its cells hold (weak bits reading 1), here with a pattern in
// the DRAVO64 and the SEVRIN64 erased.
TEST_F(SocketBenches, DravoChecksumsOnAChainAreTheSumsOfTheCells)
{
    std::vector<sim::DravoIsp*> ports;
    ASSERT_TRUE(run("dravo_bench.txt", "dravo_chain.cdf", [&ports](sim::Bench& b) {
        for (size_t t = 0; t < b.cable(0).device_count(); ++t)
            ports.push_back(b.cable(0).tap(t).model<sim::DravoIsp>());
        if (ports.size() == 2 && ports[0])
            for (unsigned c = 0; c < ports[0]->part().config().columns; ++c)
                for (unsigned i = 0; i < sim::DravoIsp::WORDS; ++i)
                    ports[0]->part().set_column_word(c, i, (c * 37 + i * 101 + 5) & 0x3FF);
    })) << testing::PrintToString(errors());
    ASSERT_EQ(ports.size(), 2u);
    const char* names[] = {"DRAVO64", "SEVRIN64"};
    for (size_t k = 0; k < ports.size(); ++k) {
        ASSERT_NE(ports[k], nullptr);
        uint32_t sum = 0;
        for (unsigned c = 0; c < ports[k]->part().config().columns; ++c)
            for (unsigned i = 0; i < sim::DravoIsp::WORDS; ++i)
                sum += ports[k]->part().isp_read(int(c), i);
        char line[64];
        std::snprintf(line, sizeof line, "Checksum of %s at position %zu: 0x%08X", names[k], k + 1, sum);
        bool posted = false;
        for (const MSG_RECORD& r : sink.records())
            posted = posted || r.text.find(line) != std::string::npos;
        EXPECT_TRUE(posted) << line;
    }
}

} // namespace
