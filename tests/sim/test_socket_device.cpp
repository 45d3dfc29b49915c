// The adapter's socket: a device has power only in its supply window with
// the switch on and seated the right way; the continuity channels follow
// the contents; the device's own commands pass through the adapter and its
// refusals are the adapter's.
#include "sim_adapter.h"
#include "sim_cable.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using sim::ParamStatus;
using sim::ProgrammingAdapter;
using sim::SocketContents;

// Takes 'Q' (any value) and answers 'q' with the last one; remembers the
// power it was last told of.
class EchoDevice : public sim::SocketDevice {
public:
    uint32_t min_supply_mv() const override { return 4500; }
    uint32_t max_supply_mv() const override { return 5500; }
    // These two channels appear in the second continuity word, which starts at channel 16: bits 0
    // and 4, or 0x0011.
    std::vector<unsigned> pin_channels() const override { return {16, 20}; }
    ParamStatus command(char letter, uint32_t value) override
    {
        // Refusing other letters matters to the tests: the adapter must hand this status on as its
        // own.
        if (letter != 'Q')
            return ParamStatus::WrongKind;
        last = value;
        return ParamStatus::Ok;
    }
    ParamStatus read(char letter, uint32_t& value) override
    {
        if (letter != 'q')
            return ParamStatus::WrongKind;
        value = last;
        return ParamStatus::Ok;
    }
    // Keeps the last state the adapter reported, so a test can compare it with the adapter's own
    // view.
    void adapter_changed(bool p) override { powered = p; }

    uint32_t last = 0;
    bool powered = false;
};

TEST(SocketDevice, PowerFollowsTheSwitchTheCoreSupplyAndTheSeat)
{
    ProgrammingAdapter adapter(9);
    auto device = std::make_shared<EchoDevice>();
    adapter.insert(device);
    // The steps build on each other, so their order counts. A 'u' value holds the millivolts above
    // the low byte and the DAC number in it: 5000u << 8 | 3 sets DAC 3, the device's supply, to
    // 5000 mV. After 5600 mV the power returns at 4500 mV without a new 'x', because the switch
    // stayed on.
    struct Step {
        char letter;
        uint32_t value;
        bool powered;
    } const steps[] = {
        {'u', 5000u << 8 | 3, false},  // supply without the switch
        {'x', 1, true},
        {'u', 5600u << 8 | 3, false},  // above the window
        {'u', 4500u << 8 | 3, true},   // its lower end
        {'u', 9000u << 8 | 2, true},   // another DAC
        {'x', 0, false},
        {'x', 1, true},
        {'E', 255, false},             // reset: supplies and switch off
    };
    for (const Step& s : steps) {
        ASSERT_EQ(adapter.command(s.letter, s.value), ParamStatus::Ok) << s.letter;
        EXPECT_EQ(device->powered, s.powered) << s.letter << " " << s.value;
        EXPECT_EQ(adapter.socket_powered(), s.powered) << s.letter;
    }
    // The reset in the last step cleared the supply and the switch, so both are given again.
    ASSERT_EQ(adapter.command('u', 5000u << 8 | 3), ParamStatus::Ok);
    ASSERT_EQ(adapter.command('x', 1), ParamStatus::Ok);
    EXPECT_TRUE(device->powered);
    // Supply and switch stay as they are; turning the device round is enough to take its power.
    adapter.set_contents(SocketContents::Backwards);
    EXPECT_FALSE(device->powered);

    // JTAG reaches the powered device only through the board's map, with
    // or without the pin drivers of 'A'.
    adapter.set_contents(SocketContents::Seated);
    EXPECT_FALSE(adapter.socket_jtag_connected());
    // A map that differs in one bit is accepted as a command, but does not connect JTAG.
    ASSERT_EQ(adapter.command('C', ProgrammingAdapter::BOARD_PIN_MAP ^ 1), ParamStatus::Ok);
    EXPECT_FALSE(adapter.socket_jtag_connected());
    ASSERT_EQ(adapter.command('C', ProgrammingAdapter::BOARD_PIN_MAP), ParamStatus::Ok);
    EXPECT_TRUE(adapter.socket_jtag_connected());
    ASSERT_EQ(adapter.command('A', 255), ParamStatus::Ok);
    EXPECT_TRUE(adapter.socket_jtag_connected());
    ASSERT_EQ(adapter.command('x', 0), ParamStatus::Ok);
    EXPECT_FALSE(adapter.socket_jtag_connected()) << "no power";
}

TEST(SocketDevice, DeviceCommandsPassThroughAndItsRefusalsAreTheAdapters)
{
    ProgrammingAdapter adapter(9);
    EXPECT_EQ(adapter.command('Q', 7), ParamStatus::WrongKind);  // empty socket
    auto device = std::make_shared<EchoDevice>();
    adapter.insert(device);
    EXPECT_EQ(adapter.command('Q', 7), ParamStatus::Ok);
    uint32_t v = 0;
    EXPECT_EQ(adapter.read('q', v), ParamStatus::Ok);
    EXPECT_EQ(v, 7u);
    // Taken after the accepted commands, so that the comparison at the end shows that refused
    // commands and reads leave no entry in the log.
    const size_t logged = adapter.log().size();
    EXPECT_EQ(adapter.command('R', 1), ParamStatus::WrongKind);
    // The letter is right but the data comes as bytes, a form the device does not take.
    EXPECT_EQ(adapter.command('Q', std::vector<uint8_t>{1, 2}), ParamStatus::WrongKind);
    EXPECT_EQ(adapter.read('r', v), ParamStatus::WrongKind);
    EXPECT_EQ(adapter.log().size(), logged);
}

TEST(SocketDevice, ContinuityChannelsFollowTheContents)
{
    // The pattern of the board's channels 2-13 and the device's 16 and 20.
    const std::vector<uint8_t> pattern = {2, 0, 0, 0, 0xFC, 0x3F, 0x11, 0x00};
    // In the words, bit n of word0 is channel n and bit n of word1 is channel 16 + n. The
    // pattern's bytes 0xFC, 0x3F make 0x3FFC, channels 2 to 13, and 0x11, 0x00 make 0x0011. The
    // verdict is 0 on a match. Backwards loses channels 12 and 13; two devices add channels 1 and
    // 17.
    struct Case {
        SocketContents contents;
        uint32_t verdict, word0, word1;
    } const cases[] = {
        {SocketContents::Empty, 1, 0x0000, 0x0000},
        {SocketContents::Seated, 0, 0x3FFC, 0x0011},
        {SocketContents::Backwards, 1, 0x0FFC, 0x0011},
        {SocketContents::TwoDevices, 1, 0x3FFE, 0x0013},
    };
    for (const Case& c : cases) {
        ProgrammingAdapter adapter(9);
        adapter.insert(std::make_shared<EchoDevice>(), c.contents);
        ASSERT_EQ(adapter.command('g', pattern), ParamStatus::Ok);
        // The verdict starts at 9, a value no case expects, so a read that leaves it unwritten
        // fails.
        uint32_t verdict = 9, w0 = 0, w1 = 0;
        ASSERT_EQ(adapter.read('c', verdict), ParamStatus::Ok);
        // Successive reads of 'd' step through the words, so these two must stay in this order.
        ASSERT_EQ(adapter.read('d', w0), ParamStatus::Ok);
        ASSERT_EQ(adapter.read('d', w1), ParamStatus::Ok);
        EXPECT_EQ(verdict, c.verdict) << int(c.contents);
        EXPECT_EQ(w0, c.word0) << int(c.contents);
        EXPECT_EQ(w1, c.word1) << int(c.contents);
    }
}

TEST(SocketDevice, TheChainAnswersOnlyWhileTheSocketsJtagIsConnected)
{
    sim::Cable cable("Adapter Cable [SIM-1]", 1, 4);
    sim::DeviceDesc desc;
    desc.name = "socketed";
    desc.idcode = 0x060110DD;
    desc.ir_length = 8;
    cable.add_device(desc);
    auto adapter = std::make_shared<ProgrammingAdapter>(9);
    cable.attach_adapter(adapter);
    adapter->insert(std::make_shared<EchoDevice>());

    // A reset selects the identification register in a JTAG part that has one, so the first 32
    // data bits are its code without loading an instruction. The lowest bit comes out first, hence
    // the first byte is the lowest.
    auto idcode = [&] {
        cable.test_logic_reset();
        uint8_t out[4] = {0, 0, 0, 0};
        cable.shift_dr(nullptr, out, 32);
        return uint32_t(out[0]) | uint32_t(out[1]) << 8 | uint32_t(out[2]) << 16 | uint32_t(out[3]) << 24;
    };
    // The device is on the cable but its socket has no power yet, so the line reads as all ones.
    EXPECT_EQ(idcode(), 0xFFFFFFFFu);
    // The first pair spells out its type because the list's element type is deduced from it; the
    // others convert to it.
    for (auto c : {std::pair<char, uint32_t>{'u', 5000u << 8 | 3}, {'x', 1}, {'A', 255},
                   {'C', ProgrammingAdapter::BOARD_PIN_MAP}})
        ASSERT_EQ(adapter->command(c.first, c.second), ParamStatus::Ok);
    EXPECT_EQ(idcode(), 0x060110DDu);
    // Switching the supply off is enough to silence the chain again, though the supply voltage and
    // the pin map are still set.
    ASSERT_EQ(adapter->command('x', 0), ParamStatus::Ok);
    EXPECT_EQ(idcode(), 0xFFFFFFFFu);
}

} // namespace
