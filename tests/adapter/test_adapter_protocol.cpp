// The adapter parameter protocol: command packing as the simulated adapter
// receives it, its refusals, the supply sequence and the buffer form.
#include "engine_bench.h"

#include "pgme_dravo_hw_algorithm.h"
#include "pgme_hw_algorithm.h"
#include "pgme_zenti_hw_algorithm.h"
#include "sim_adapter.h"
#include "sim_cable.h"

#include <memory>
#include <vector>

namespace {

using enginetest::EngineBench;
using COMMAND = sim::ProgrammingAdapter::COMMAND;

// Puts a simulated adapter with id 122 on the bench's cable, one LORIX1 in the chain, and hw on
// top of both. Tests send through hw or the static parameter calls, then compare the adapter's log
// or state with the protocol. Several compare the whole log, so connecting must send the adapter
// nothing.
class AdapterProtocol : public EngineBench {
protected:
    void SetUp() override
    {
        EngineBench::SetUp();
        adapter = std::make_shared<sim::ProgrammingAdapter>(122);
        cable->attach_adapter(adapter);
        add_part("LORIX1", PGM_OP_PROGRAM);
        connect();
        // Built on chain.front(), so the part has to be added first.
        hw = std::make_unique<PGME_HW_ALGORITHM>(nullptr, programmer.get_chain_id(), chain.front());
    }

    // The letters and values the adapter took, in order.
    std::vector<std::pair<char, uint32_t>> sent() const
    {
        // Refused commands are not in the adapter's log, so they do not show up here either.
        std::vector<std::pair<char, uint32_t>> v;
        for (const COMMAND& c : adapter->log())
            v.emplace_back(c.letter, c.value);
        return v;
    }

    std::shared_ptr<sim::ProgrammingAdapter> adapter;
    std::unique_ptr<PGME_HW_ALGORITHM> hw;
};

TEST(SetParameterBuffer, AppendsLittleEndianWithoutSpare)
{
    SET_PARAMETER_BUFFER b;
    // 258 is 0x0102, so the low byte 0x02 comes first and two zero bytes fill the 32-bit value.
    b.add_int(258);
    ASSERT_EQ(b.length, 4u);
    EXPECT_EQ(std::vector<unsigned char>(b.data, b.data + 4), (std::vector<unsigned char>{0x02, 0x01, 0x00, 0x00}));
    const uint16_t words[] = {1, 770};
    // The count is in elements, not bytes: two 16-bit words add four bytes and one 32-bit value
    // four more, giving 12. 770 is 0x0302 and is stored as 02 03.
    b.add_raw(words, 2);
    const uint32_t longs[] = {0x11223344};
    b.add_raw(longs, 1);
    ASSERT_EQ(b.length, 12u);
    EXPECT_EQ(std::vector<unsigned char>(b.data, b.data + 12),
              (std::vector<unsigned char>{0x02, 0x01, 0x00, 0x00, 0x01, 0x00, 0x02, 0x03, 0x44, 0x33, 0x22, 0x11}));
    // The buffer leaves its bytes to the caller to free.
    delete[] b.data;
}

TEST_F(AdapterProtocol, SingleCommandsArePackedAsTheProtocolSays)
{
    EXPECT_EQ(hw->enable_jtag_pins(), 0u);
    EXPECT_EQ(hw->reset_jtag(), 0u);
    EXPECT_EQ(hw->setup_zenti_pins(), 0u);
    EXPECT_EQ(hw->set_pulse_length(300), 0u);
    // The level is cut to eight bits and the control number goes above it: 0x1FF with control 4 is
    // sent as 0x4FF.
    EXPECT_EQ(hw->set_header_level(0x1FF, PGMDRV_HEADER_CONTROL_4), 0u);
    // The DAC channel takes the low byte and the millivolts the bits above it.
    EXPECT_EQ(hw->set_voltage(APU_DAC_3, 3300), 0u);
    EXPECT_EQ(hw->delay(10000), 0u);
    EXPECT_EQ(hw->turn_switch(SWITCH_ON), 0u);
    // Group, first mask and second mask are packed as group << 16 | first << 8 | second, so 3,
    // 0x05 and 0xFA give 0x305FA.
    EXPECT_EQ(hw->mod_channel_group_data(3, 0x05, 0xFA), 0u);
    EXPECT_EQ(hw->mod_channel_group_dir(4, 0xFF, 0x00), 0u);
    EXPECT_TRUE(hw->reset_hardware());
    const std::vector<std::pair<char, uint32_t>> expected = {
        {'A', 255},         {'B', 255},   {'D', 255},     {'H', 300},       {'t', 0x4FF}, {'u', 3300u << 8 | 3},
        {'y', 10000},       {'x', 1},     {'w', 0x305FA}, {'v', 0x4FF00},   {'E', 255}};
    EXPECT_EQ(sent(), expected);
    // 'E' leaves the adapter as it was at power-on.
    EXPECT_EQ(adapter->dac_mv(3), 0u);
    EXPECT_EQ(adapter->switch_level(), 0u);
    EXPECT_FALSE(adapter->jtag_pins_enabled());
}

TEST_F(AdapterProtocol, AdapterWaitPassesTheCablesTime)
{
    // Measured on the cable's own clock in microseconds; the check is a lower bound, so extra time
    // spent by the cable does not fail it.
    const uint64_t before = cable->now_us();
    EXPECT_EQ(hw->delay(150000), 0u);
    EXPECT_GE(cable->now_us() - before, 150000u);
}

struct REFUSAL {
    const char* name;
    char letter;
    uint32_t value;
};

// Values are packed as in the accepted commands, with one thing out of range in each. For example,
// 'w' with 0x30101 is group 3 with bit 0 set in both masks, and 'E' is refused with 1 because the
// reset is sent with 255.
const REFUSAL REFUSALS[] = {
    {"unknown letter", 'Q', 1},
    {"reset with another value", 'E', 1},
    {"DAC channel 4", 'u', 3300u << 8 | 4},
    {"supply above 15 V", 'u', 16000u << 8 | 0},
    {"header control 5", 't', 5u << 8 | 1},
    {"header control 1", 't', 1u << 8 | 1},
    {"pin level 2", 'j', 5u << 8 | 2},
    {"pin direction of channel 2048", 'i', 2048u << 8 | 1},
    {"group masks overlapping", 'w', 0x30101},
    {"switch level 2", 'x', 2},
    {"continuity pattern as a number", 'g', 1},
};

class AdapterRefusal : public AdapterProtocol, public ::testing::WithParamInterface<REFUSAL> {};

TEST_P(AdapterRefusal, IsRefusedAndNothingIsDone)
{
    const REFUSAL& r = GetParam();
    // The static call takes a raw letter and value, which lets the table send combinations the
    // packing methods of hw would not form.
    EXPECT_EQ(PGME_HW_ALGORITHM::set_parameter(programmer.get_chain_id(), unsigned(r.letter), r.value),
              unsigned(TAPX_ERR_BAD_ARGUMENT))
        << r.name;
    EXPECT_TRUE(adapter->log().empty()) << r.name;
}

INSTANTIATE_TEST_SUITE_P(Table, AdapterRefusal, ::testing::ValuesIn(REFUSALS));

TEST_F(AdapterProtocol, SupplySequenceStopsAtTheFirstRefusal)
{
    // The arguments are the supplies of DAC 3, DAC 2, DAC 0 and DAC 1, but they are sent as DAC 3,
    // a wait, DAC 0, DAC 1, DAC 2 and a second wait.
    EXPECT_EQ(hw->set_voltages(3300, 2500, 12000, 1800), 0u);
    const std::vector<std::pair<char, uint32_t>> expected = {{'u', 3300u << 8 | 3}, {'y', 1000}, {'u', 12000u << 8 | 0},
                                                             {'u', 1800u << 8 | 1}, {'u', 2500u << 8 | 2}, {'y', 1000}};
    EXPECT_EQ(sent(), expected);
    EXPECT_EQ(adapter->dac_mv(2), 2500u);
    // Clears the log but not the DAC levels, so the 1800 mV on DAC 1 can be checked after the
    // refusal.
    adapter->clear_log();
    // DAC 0 out of range: DAC 1 and DAC 2 keep their values.
    EXPECT_EQ(hw->set_voltages(5000, 1000, 20000, 1000), unsigned(TAPX_ERR_BAD_ARGUMENT));
    // The two entries are DAC 3 and its wait. Nothing is rolled back: DAC 3 stays at its new 5000
    // mV.
    EXPECT_EQ(sent().size(), 2u);
    EXPECT_EQ(adapter->dac_mv(3), 5000u);
    EXPECT_EQ(adapter->dac_mv(1), 1800u);
}

TEST_F(AdapterProtocol, ContinuityReadsFollowTheirPattern)
{
    uint32_t v = 0;
    TAPX_CHAIN* chain_id = programmer.get_chain_id();
    // No pattern yet: nothing to read.
    EXPECT_EQ(PGME_HW_ALGORITHM::get_parameter(chain_id, HW_CONTINUITY_WORD, &v), unsigned(TAPX_ERR_BAD_ARGUMENT));
    EXPECT_EQ(PGME_HW_ALGORITHM::get_parameter(chain_id, HW_ADAPTER_ID, &v), 0u);
    EXPECT_EQ(v, 122u);
    for (unsigned channel : {0u, 5u, 37u})
        adapter->set_answering_channel(channel, true);
    // Channels 0, 5 and 37: three words.
    SET_PARAMETER_BUFFER b;
    // The leading word counts the 16-bit pattern words that follow. Channel c is bit c % 16 of
    // word c / 16, so channels 0 and 5 give 0x21 in word 0 and channel 37 gives 0x20 in word 2.
    b.add_int(3);
    const uint16_t words[] = {0x0021, 0x0000, 0x0020};
    b.add_raw(words, 3);
    ASSERT_EQ(PGME_HW_ALGORITHM::set_parameter(chain_id, HW_CONTINUITY_PATTERN, b.data, b.length), 0u);
    EXPECT_EQ(PGME_HW_ALGORITHM::get_parameter(chain_id, HW_CONTINUITY_VERDICT, &v), 0u);
    // A verdict of 0 means that the channels of the pattern answered.
    EXPECT_EQ(v, 0u);
    std::vector<uint32_t> read;
    for (int i = 0; i < 3; ++i) {
        // Successive reads step through the words of the pattern; reading the verdict beforehand
        // uses none up, and a fourth read is refused.
        ASSERT_EQ(PGME_HW_ALGORITHM::get_parameter(chain_id, HW_CONTINUITY_WORD, &v), 0u);
        read.push_back(v);
    }
    EXPECT_EQ(read, (std::vector<uint32_t>{0x21, 0, 0x20}));
    EXPECT_EQ(PGME_HW_ALGORITHM::get_parameter(chain_id, HW_CONTINUITY_WORD, &v), unsigned(TAPX_ERR_BAD_ARGUMENT));
    // A pattern whose length word disagrees with its bytes is refused.
    b.add_int(0);
    // The count still says three words, while ten bytes, or five words, now follow it.
    EXPECT_EQ(PGME_HW_ALGORITHM::set_parameter(chain_id, HW_CONTINUITY_PATTERN, b.data, b.length),
              unsigned(TAPX_ERR_BAD_ARGUMENT));
    delete[] b.data;
    // A channel that does not answer fails the verdict.
    adapter->set_answering_channel(5, false);
    SET_PARAMETER_BUFFER one;
    one.add_int(1);
    const uint16_t first[] = {0x0021};
    one.add_raw(first, 1);
    ASSERT_EQ(PGME_HW_ALGORITHM::set_parameter(chain_id, HW_CONTINUITY_PATTERN, one.data, one.length), 0u);
    // The read itself succeeds; the failure is in the value, 1, because the pattern asks for
    // channels 0 and 5 and channel 5 is silent.
    EXPECT_EQ(PGME_HW_ALGORITHM::get_parameter(chain_id, HW_CONTINUITY_VERDICT, &v), 0u);
    EXPECT_EQ(v, 1u);
    delete[] one.data;
}

// The preparations of the three EEPROM and LORIX kinds need their element:
// without one each reports it and prepares nothing.
TEST_F(AdapterProtocol, APreparationWithoutElementIsAnInternalError)
{
    TAPX_CHAIN* chain_id = programmer.get_chain_id();
    PGME_CPLD_HW_ALGORITHM cpld(nullptr, nullptr, chain_id);
    PGME_ZENTI_HW_ALGORITHM zenti(nullptr, nullptr, chain_id);
    PGME_DRAVO_HW_ALGORITHM dravo(nullptr, nullptr, chain_id);
    // Checked before any preparation is called, which shows that the three constructors report the
    // missing element. The calls below then return false without sending a command.
    EXPECT_EQ(internal_errors(), std::vector<std::string>(3, "m_chain_element != NULL"));
    EXPECT_FALSE(cpld.prepare_hardware_for_programming());
    EXPECT_FALSE(zenti.prepare_hardware_for_programming());
    EXPECT_FALSE(dravo.prepare_hardware_for_programming());
    EXPECT_TRUE(adapter->log().empty());
}

} // namespace
