// Design-security key programming through engage in JTAG mode: FPGAs of
// every key family with a simulated key block, key files as the host reads
// them, and what the devices, the cable and the messages end up with.
#include "ekp_bench.h"

#include "pgme_ekp_algorithm.h"

#include <algorithm>
#include <ostream>

namespace ekptest {
namespace {

const std::string STATUS = "Programming status: ";
const char* const V_OPTIONAL = "Device 1 has already had a volatile design security key successfully programmed for "
                               "optional-secure bitstream configuration.  It can accept both secured and unsecured "
                               "configuration bitstreams";
const char* const V_EXCLUSIVE = "Device 1 has already had a volatile design security key successfully programmed "
                                "for exclusive-secure bitstream configuration.  It can only accept secured "
                                "configuration bitstreams";
const char* const NV_OPTIONAL = "Device 1 has already had a non-volatile design security key successfully "
                                "programmed for optional-secure bitstream configuration.  It can accept both "
                                "secured and unsecured configuration bitstreams";
const char* const NV_TAMPER = "Device 1 has already had a non-volatile design security key successfully programmed "
                              "for exclusive-secure bitstream configuration with the tamper protection bit set.  It "
                              "can only accept secured configuration bitstreams";
const char* const DISABLED = "Device 1 is disabled. It cannot accept any configuration bitstreams";
const char* const VERIFY_FAILED = "Verification failed for device number 1";
const char* const NONE = "";

enum KEY_HELD { HOLDS_NOTHING, HOLDS_VOLATILE, HOLDS_NON_VOLATILE };

struct EKP_CASE {
    const char* name;
    const char* part;
    unsigned family;  // of the simulated key block
    bool volatile_flag;  // the element's volatile-key flag
    bool security;       // the key file asks for the security option
    uint32_t initial_raw;
    bool refuse_key;
    bool refuse_security;
    bool no_verify;  // the element skips the verified read; the device has none
    bool ok;
    const char* before;  // state text the run posts first (null: none)
    uint32_t final_raw;
    KEY_HELD held;
    bool tck;            // the run set the cable's TCK to the file's frequency
    const char* after;   // state text of a second run ("" none, null: not looked at)
    const char* extra;   // one more text the run posts (null: none)
};

void PrintTo(const EKP_CASE& c, std::ostream* os)
{
    *os << c.name;
}

const char* const SECURING_VR1K05 = "Programming the vr1k05 device at position 1 for exclusive-secure bitstream "
                                    "configuration";

const EKP_CASE EKP_CASES[] = {
    // Family 0 always programs a non-volatile key, whatever the element says.
    {"PinControlledNonVolatile", "vr1k05", 0, true, false, 0, false, false, false, true, nullptr, 8,
     HOLDS_NON_VOLATILE, true, NV_OPTIONAL, nullptr},
    {"PinControlledSecured", "vr1k05", 0, false, true, 0, false, false, false, true, nullptr, 14, HOLDS_NON_VOLATILE,
     true, NV_TAMPER, SECURING_VR1K05},
    {"StandardVolatile", "vr1k10", 1, true, false, 0, false, false, false, true, nullptr, 1, HOLDS_VOLATILE, false,
     V_OPTIONAL, nullptr},
    // Only families 2 and 4 secure a volatile key.
    {"StandardVolatileSkipsSecurityOption", "vr1k10", 1, true, true, 0, false, false, false, true, nullptr, 1,
     HOLDS_VOLATILE, false, V_OPTIONAL, nullptr},
    {"StandardNonVolatileSecured", "vr1k10", 1, false, true, 0, false, false, false, true, nullptr, 14,
     HOLDS_NON_VOLATILE, true, NV_TAMPER, nullptr},
    {"MirvakVolatileSecured", "vr2k70", 2, true, true, 0, false, false, false, true, nullptr, 17, HOLDS_VOLATILE,
     true, V_EXCLUSIVE, nullptr},
    {"MirvakNonVolatile", "vr2k70", 2, false, false, 0, false, false, false, true, nullptr, 10, HOLDS_NON_VOLATILE,
     true, NV_OPTIONAL, nullptr},
    {"VolatileOnlyFamilyIgnoresTheFlag", "vr1k12", 3, false, false, 0, false, false, false, true, nullptr, 1,
     HOLDS_VOLATILE, false, V_OPTIONAL, nullptr},
    {"PelvravVolatileSecured", "vr2k15", 4, true, true, 0, false, false, false, true, nullptr, 17, HOLDS_VOLATILE,
     true, V_EXCLUSIVE, nullptr},
    {"PelvravNonVolatileSecured", "vr2k50", 4, false, true, 0, false, false, false, true, nullptr, 14,
     HOLDS_NON_VOLATILE, true, NV_TAMPER, nullptr},
    {"PelvravPowerUpWithoutVerifiedRead", "vr5k80", 4, false, true, 0, false, false, true, true, nullptr, 14,
     HOLDS_NON_VOLATILE, true, NV_TAMPER, nullptr},
    // Family 5 reads its state through masks and never sets the TCK; a
    // volatile state outside the mask reads as no key.
    {"MaskedVolatileSecured", "vr4k40", 5, true, true, 0, false, false, false, true, nullptr, 17, HOLDS_VOLATILE,
     false, NONE, nullptr},
    {"MaskedNonVolatile", "vr4k60", 5, false, false, 0, false, false, false, true, nullptr, 10, HOLDS_NON_VOLATILE,
     false, NV_OPTIONAL, nullptr},
    {"MaskedNonVolatileSecured", "vr4k60", 5, false, true, 0, false, false, false, true, nullptr, 26,
     HOLDS_NON_VOLATILE, false, nullptr, nullptr},
    {"MaskedTamperBitSkipsSecurityOption", "vr4k40", 5, true, true, 16, false, false, false, true, nullptr, 17,
     HOLDS_VOLATILE, false, NONE,
     "The Tamper Protection Mode fuse has been programmed. Skipping programming of this fuse for device 1."},
    // An exclusive-secure volatile key may be replaced by a volatile key only.
    {"VolatileOverExclusiveVolatile", "vr2k70", 2, true, false, 17, false, false, false, true, V_EXCLUSIVE, 17,
     HOLDS_VOLATILE, false, V_EXCLUSIVE, nullptr},
    {"NonVolatileOverExclusiveVolatile", "vr2k70", 2, false, false, 17, false, false, false, false, V_EXCLUSIVE, 17,
     HOLDS_NOTHING, true, nullptr, nullptr},
    {"AlreadySecured", "vr1k10", 1, false, false, 14, false, false, false, false, NV_TAMPER, 14, HOLDS_NOTHING, true,
     nullptr, nullptr},
    // Bit 8 of a family-4 state is not decoded; bit 7 disables the device.
    {"DisabledDevice", "vr2k25", 4, false, false, 0x183, false, false, false, false, DISABLED, 0x183, HOLDS_NOTHING,
     true, nullptr, nullptr},
    {"KeyDoesNotTake", "vr1k10", 1, false, false, 0, true, false, false, false, nullptr, 0, HOLDS_NOTHING, true,
     nullptr, VERIFY_FAILED},
    // An empty family-5 state after programming is a key that did not take.
    {"MaskedKeyDoesNotTake", "vr4k40", 5, true, false, 0, true, false, false, false, nullptr, 0, HOLDS_NOTHING,
     false, nullptr, VERIFY_FAILED},
    {"MaskedNonVolatileKeyDoesNotTake", "vr4k60", 5, false, false, 0, true, false, false, false, nullptr, 0,
     HOLDS_NOTHING, false, nullptr, VERIFY_FAILED},
    {"PelvravSecurityOptionDoesNotTake", "vr2k15", 4, true, true, 0, false, true, false, false, nullptr, 1,
     HOLDS_VOLATILE, true, nullptr, VERIFY_FAILED},
    {"PinControlledSecurityOptionDoesNotTake", "vr1k05", 0, false, true, 0, false, true, false, false, nullptr, 8,
     HOLDS_NON_VOLATILE, true, nullptr, VERIFY_FAILED},
};

class KeyProgramming : public KeyBench, public ::testing::WithParamInterface<EKP_CASE> {
protected:
    std::vector<std::string> state_texts() const
    {
        std::vector<std::string> texts;
        for (const std::string& t : posted_texts())
            if (t.rfind(STATUS + "Device", 0) == 0 || t.rfind(STATUS + "Detected", 0) == 0)
                texts.push_back(t.substr(STATUS.size()));
        return texts;
    }

    void expect_state_text(const char* text) const
    {
        if (!text)
            return;
        if (*text)
            EXPECT_EQ(state_texts(), std::vector<std::string>{text});
        else
            EXPECT_TRUE(state_texts().empty());
    }
};

TEST_P(KeyProgramming, EngageProgramsTheKeyOfItsFamily)
{
    const EKP_CASE& c = GetParam();
    sim::KeyFpgaConfig config = key_config(c.part, c.family);
    config.initial_state = c.initial_raw;
    config.verified_read = !c.no_verify;
    KEY_FILE file;
    file.key = distinctive_key(KEY_BITS / 8, 1);
    file.device_type = c.security ? SECURITY_OPTION : 0;
    auto model = add_key_part(c.part, config, file, c.volatile_flag);
    chain.back()->set_no_verify_flag(c.no_verify);
    model->set_refuse_key(c.refuse_key);
    model->set_refuse_security_option(c.refuse_security);

    EXPECT_EQ(engage_jtag(), c.ok);

    EXPECT_EQ(internal_errors(), std::vector<std::string>{});
    expect_state_text(c.before ? c.before : NONE);
    EXPECT_EQ(posted_text("Successfully performed operation(s)"), c.ok);
    // A state that forbids programming stops before the device's sequence.
    EXPECT_EQ(posted_text("Programming device 1"), c.ok || !c.before);
    if (c.extra) {
        EXPECT_TRUE(posted_text(c.extra)) << c.extra;
    }
    EXPECT_EQ(model->raw_state(), c.final_raw);
    EXPECT_EQ(model->holds_volatile_key(file.key.data(), KEY_BITS), c.held == HOLDS_VOLATILE);
    EXPECT_EQ(model->holds_nonvolatile_key(file.key.data(), KEY_BITS), c.held == HOLDS_NON_VOLATILE);
    // The TCK frequency was the file's while the device was programmed, and
    // the cable has its own clock back.
    EXPECT_EQ(parameter("Set_TCK_Frequency_KHz"), c.tck ? FILE_TCK_HZ / 1000 : 0u);
    EXPECT_EQ(parameter("Set_TCK_Frequency_Control"), 0u);
    EXPECT_EQ(parameter("JtagClock"), CABLE_CLOCK_HZ);

    if (c.after) {
        sink.clear();
        engage_jtag();
        expect_state_text(c.after);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, KeyProgramming, ::testing::ValuesIn(EKP_CASES),
                         [](const ::testing::TestParamInfo<EKP_CASE>& info) { return info.param.name; });

class KeyRun : public KeyBench {
protected:
    KEY_FILE key_file(uint8_t seed = 1, unsigned device_type = 0)
    {
        KEY_FILE file;
        file.key = distinctive_key(KEY_BITS / 8, seed);
        file.device_type = uint8_t(device_type);
        return file;
    }
};

// Each device counts once: program returns the activity count, so two
// devices of different families make a good run.
TEST_F(KeyRun, TwoDevicesAreProgrammedAndCountedOnceEach)
{
    KEY_FILE first = key_file(1), second = key_file(2);
    auto nv = add_key_part("vr1k10", key_config("vr1k10", 1), first, false);
    auto v = add_key_part("vr2k15", key_config("vr2k15", 4), second, true);
    connect();
    PGME_JTAG_EKP_ALGORITHM ekp(&programmer, shifter.get(), programmer.get_chain_id());
    ASSERT_EQ(ekp.n_active(DEFAULT_STATE, false, false, DEFAULT_STATE), 2u);
    EXPECT_EQ(ekp.program(DEFAULT_STATE), 2u);
    EXPECT_TRUE(ekp.end(DEFAULT_STATE));
    EXPECT_TRUE(nv->holds_nonvolatile_key(first.key.data(), KEY_BITS));
    EXPECT_TRUE(v->holds_volatile_key(second.key.data(), KEY_BITS));
    EXPECT_TRUE(posted_text("Programming device 1"));
    EXPECT_TRUE(posted_text("Programming device 2"));
    EXPECT_EQ(parameter("Set_TCK_Frequency_Control"), 0u);
    EXPECT_EQ(parameter("JtagClock"), CABLE_CLOCK_HZ);

    sink.clear();
    nv->set_raw_state(0);
    v->set_raw_state(0);
    EXPECT_TRUE(engage_jtag());
}

// Family 0 programs its option fuses first, with VPP on the cable pins; a
// file without TCK frequency writes no cable parameter.
TEST_F(KeyRun, PinControlledFusesAndNoTckFromTheFile)
{
    sim::KeyFpgaConfig config = key_config("vr1k05", 0);
    config.fuse_bits = 12;
    config.required_tck_hz = 0;
    KEY_FILE file = key_file();
    file.fuses = {0xB7, 0x0C};
    file.fuse_bits = 12;
    file.tck_hz = 0;
    auto model = add_key_part("vr1k05", config, file, false);
    EXPECT_TRUE(engage_jtag());
    EXPECT_TRUE(model->holds_fuses(file.fuses.data(), 12));
    EXPECT_TRUE(model->holds_nonvolatile_key(file.key.data(), KEY_BITS));
    EXPECT_EQ(parameter("Set_TCK_Frequency_KHz"), 0u);
    EXPECT_EQ(cable->pins() & 0x18u, 0x18u) << "VPP is off after the run";
}

// A failed key scan while VPP is on leaves the pins with VPP off.
TEST_F(KeyRun, PinControlledVppComesOffAfterAFailedShift)
{
    add_key_part("vr1k05", key_config("vr1k05", 0), key_file(), false);
    // The state read and the IDCODE check of init scan first; the key is the
    // third data scan.
    bench->faults().inject("tapx_access_dr_multiple", TAPX_ERR_BAD_ARGUMENT, 1, 2);
    EXPECT_FALSE(engage_jtag());
    EXPECT_TRUE(posted_text("Programming device 1"));
    EXPECT_EQ(cable->pins() & 0x18u, 0x18u);
    EXPECT_EQ(parameter("Set_TCK_Frequency_Control"), 0u);
}

// end puts the TCK control back also when its IDCODE check fails.
TEST_F(KeyRun, TckIsPutBackWhenTheEndCheckFails)
{
    KEY_FILE file = key_file();
    auto model = add_key_part("vr1k10", key_config("vr1k10", 1), file, false);
    connect();
    PGME_JTAG_EKP_ALGORITHM ekp(&programmer, shifter.get(), programmer.get_chain_id());
    ASSERT_EQ(ekp.program(DEFAULT_STATE), 1u);
    EXPECT_TRUE(ekp.get_tck_set());
    EXPECT_EQ(parameter("JtagClock"), FILE_TCK_HZ);
    // The device stops answering before end checks it.
    cable->tap(0).set_stuck_tdo(0);
    EXPECT_FALSE(ekp.end(DEFAULT_STATE));
    EXPECT_FALSE(ekp.get_tck_set());
    EXPECT_EQ(parameter("Set_TCK_Frequency_Control"), 0u);
    EXPECT_EQ(parameter("JtagClock"), CABLE_CLOCK_HZ);
    EXPECT_TRUE(model->holds_nonvolatile_key(file.key.data(), KEY_BITS));
}

// User-INI value 97 with bit 0x20000 makes a family-0 device take a volatile
// key, which needs no TCK setting.
TEST_F(KeyRun, UserIniForcesAVolatileKey)
{
    cfg_set_user_ini_int_value(97, 0x20000, false);
    KEY_FILE file = key_file();
    auto model = add_key_part("vr1k05", key_config("vr1k05", 0), file, false);
    EXPECT_TRUE(engage_jtag());
    EXPECT_TRUE(model->holds_volatile_key(file.key.data(), KEY_BITS));
    EXPECT_EQ(parameter("Set_TCK_Frequency_KHz"), 0u);
}

// A cable without the TCK parameters cannot program fuses: the run stops
// unless the INI switch lets it go on at the cable's own clock.
TEST_F(KeyRun, CableWithoutTckControl)
{
    bench = std::make_shared<sim::Bench>();
    cable = &bench->add_cable("Plain Cable [SIM-2]");
    cable->define_parameter("JtagClock", CABLE_CLOCK_HZ);
    cable->define_parameter("JtagClockAutoAdjust", 0);
    sim::KeyFpgaConfig config = key_config("vr1k10", 1);
    config.required_tck_hz = 0;
    KEY_FILE file = key_file();
    auto model = add_key_part("vr1k10", config, file, false);

    EXPECT_FALSE(engage_jtag());
    EXPECT_TRUE(posted_text(STATUS + "Current hardware doesn't support security key programming"));
    EXPECT_FALSE(posted_text("Programming device 1"));
    EXPECT_EQ(model->raw_state(), 0u);

    sink.clear();
    cfg_set_value("PGME_DISABLE_EKP_SNOB_MODE", "on");
    EXPECT_TRUE(engage_jtag());
    EXPECT_TRUE(posted_text(STATUS + "Current hardware doesn't support security key programming"));
    EXPECT_TRUE(model->holds_nonvolatile_key(file.key.data(), KEY_BITS));
    EXPECT_EQ(parameter("JtagClock"), CABLE_CLOCK_HZ);
}

// A key-file element whose file was never read has no key: a clear message,
// no device work, and the run fails.
TEST_F(KeyRun, ElementWithoutKeyData)
{
    sim::Tap& tap = add_part("vr1k10", PGM_OP_PROGRAM);
    auto model = std::make_shared<sim::KeyFpga>(key_config("vr1k10", 1));
    tap.attach(model);
    chain.back()->set_file_path(FIO_PATH(dir + "/never_read.ekp"));
    EXPECT_FALSE(engage_jtag());
    EXPECT_TRUE(posted_text("Invalid key input file '" + dir +
                            "/never_read.ekp'. It holds no design security key for the device."));
    EXPECT_TRUE(internal_errors().empty());
    EXPECT_EQ(model->programs_taken(), 0u);
}

// What engage cannot reach: a program call for one index, steps without a
// selected device, and an operation other than program on a key element.
TEST_F(KeyRun, BrokenPreconditionsAreInternalErrors)
{
    add_key_part("vr1k10", key_config("vr1k10", 1), key_file(), false);
    connect();
    PGME_JTAG_EKP_ALGORITHM ekp(&programmer, shifter.get(), programmer.get_chain_id());
    EXPECT_EQ(ekp.program(0), 0u);
    ekp.reset_flags();
    EXPECT_FALSE(ekp.init(0));
    EXPECT_FALSE(ekp.get_ekp_state(false, 0, 0xFFFFFFFF));
    chain.back()->set_operation_mask(PGM_OP_VERIFY);
    EXPECT_FALSE(ekp.set_active_device(DEFAULT_STATE, DEFAULT_STATE));
    const std::vector<std::string> expected = {"device_index == DEFAULT_STATE", "m_element", "m_element",
                                               "Invalid operation"};
    EXPECT_EQ(internal_errors(), expected);
}

// Keys are secrets: a whole run at debug level 4 shows no key or fuse bits in
// any message or debug line. (What crosses the cable is the key itself; the
// cable's own trace counts bits and holds none, so it is no place to look.)
TEST_F(KeyRun, NoKeyBitsInMessagesOrDebugLines)
{
    cfg_set_value("pgm_debug_level", "4");
    sim::KeyFpgaConfig config = key_config("vr1k05", 0);
    config.fuse_bits = 32;
    KEY_FILE file = key_file(7, SECURITY_OPTION);
    file.fuses = distinctive_key(4, 9);
    file.fuse_bits = 32;
    auto model = add_key_part("vr1k05", config, file, false);
    ASSERT_TRUE(engage_jtag());
    ASSERT_TRUE(model->holds_nonvolatile_key(file.key.data(), KEY_BITS));

    std::vector<std::string> seen;
    for (const MSG_RECORD& r : sink.records())
        seen.push_back(msg_format_record(r));
    ASSERT_FALSE(seen.empty());

    // Every 4-byte window of the key and the fuses, as hex in both cases and
    // byte orders and as bit strings in both bit orders.
    std::vector<std::string> patterns;
    for (const std::vector<uint8_t>* secret : {&file.key, &file.fuses}) {
        for (size_t i = 0; i + 4 <= secret->size(); ++i) {
            std::string hex, hex_reversed, lsb_first, msb_first;
            for (size_t k = 0; k < 4; ++k) {
                char byte[3];
                std::snprintf(byte, sizeof byte, "%02x", (*secret)[i + k]);
                hex += byte;
                std::snprintf(byte, sizeof byte, "%02x", (*secret)[i + 3 - k]);
                hex_reversed += byte;
                for (int b = 0; b < 8; ++b) {
                    lsb_first += ((*secret)[i + k] >> b) & 1 ? '1' : '0';
                    msb_first += ((*secret)[i + k] >> (7 - b)) & 1 ? '1' : '0';
                }
            }
            std::string upper = hex, upper_reversed = hex_reversed;
            std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
            std::transform(upper_reversed.begin(), upper_reversed.end(), upper_reversed.begin(), ::toupper);
            patterns.insert(patterns.end(), {hex, hex_reversed, upper, upper_reversed, lsb_first, msb_first});
        }
    }
    for (const std::string& text : seen)
        for (const std::string& pattern : patterns)
            EXPECT_EQ(text.find(pattern), std::string::npos) << pattern << " in: " << text;
}

} // namespace
} // namespace ekptest
