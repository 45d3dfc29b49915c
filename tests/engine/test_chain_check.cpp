// The chain check before a run and the legality of operations by
// programming mode and device family, as a host asks before it builds a
// chain.
#include "pgme_engine.h"

#include "devdb.h"
#include "pgm_device_index.h"
#include "sup_ini.h"
#include "sup_msg.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr unsigned ILLEGAL = 0xDEADBEEF;  // the mask is left as it was
constexpr PGM_PROGRAMMING_MODE PS = PGM_MODE_PASSIVE_SERIAL;
constexpr PGM_PROGRAMMING_MODE SOCKET = PGM_MODE_IN_SOCKET;
constexpr PGM_PROGRAMMING_MODE JTAG = PGM_MODE_JTAG;
constexpr PGM_PROGRAMMING_MODE AS = PGM_MODE_ACTIVE_SERIAL;

const PGM_DEVICE* part(const char* name)
{
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(name, nullptr);
    EXPECT_NE(device, nullptr) << name;
    return device;
}

// Devices of families and capabilities the table has no part for; the
// records live for the whole test program.
const PGM_DEVICE* custom(const char* name, unsigned family, unsigned user_family, unsigned delay_us = 0,
                         bool passive_serial = false)
{
    static std::deque<DEVDB_PART> parts;
    static std::deque<PGM_DEVICE> devices;
    DEVDB_PART p{};
    p.name = name;
    p.family = family;
    p.user_family = user_family;
    p.caps.config_delay_us = delay_us;
    p.caps.passive_serial = passive_serial;
    parts.push_back(p);
    devices.emplace_back(parts.back());
    return &devices.back();
}

std::vector<std::string> internal_errors(const MSG_CAPTURE_SINK& sink)
{
    std::vector<std::string> texts;
    for (const MSG_RECORD& r : sink.records())
        if (r.kind == MSG_RECORD::INTERNAL_ERROR) {
            EXPECT_EQ(r.module, "PGME");
            texts.push_back(r.text);
        }
    return texts;
}

struct LegalCase {
    const char* what;
    PGM_PROGRAMMING_MODE mode;
    const PGM_DEVICE* device;
    const char* extension;
    bool flag1, flag2;
    unsigned expected;  // ILLEGAL: false
};

TEST(DeviceLegality, MaskByModeFamilyAndFile)
{
    const LegalCase cases[] = {
        {"PS: passive-serial flag", PS, part("vr1k10"), "pof", false, false, 0x01},
        {"PS: RBF without the flag", PS, part("LORIX2"), ".rbf", false, false, 0x01},
        {"PS: RBF without dot", PS, part("LORIX2"), "rbf", false, false, 0x01},
        {"PS: other file without the flag", PS, part("LORIX2"), ".pof", false, false, ILLEGAL},
        {"socket: configuration device", SOCKET, part("LORIX2"), ".pof", false, false, 0x8f},
        {"socket: serial flash", SOCKET, part("LORIXS16"), "", false, false, 0x8f},
        {"socket: EEPROM CPLD 47", SOCKET, part("ZENTI64"), ".pof", false, false, 0xbf},
        {"socket: EEPROM CPLD 49", SOCKET, part("DRAVO22"), ".pof", false, false, 0x17},
        {"socket: an FPGA", SOCKET, part("vr1k10"), ".sof", false, false, ILLEGAL},
        {"JTAG: flash FPGA with POF", JTAG, part("TALVI10"), ".pof", false, false, 0xcf},
        {"JTAG: flash FPGA with POF, second flag", JTAG, part("TALVI10"), ".pof", false, true, 0x01},
        {"JTAG: flash FPGA with SOF", JTAG, part("TALVI10"), ".sof", false, false, 0x01},
        {"JTAG: flash FPGA with JIC", JTAG, part("TALVI10"), "jic", false, false, 0x01},
        {"JTAG: flash FPGA with raw programming data", JTAG, part("TALVI10"), ".rpd", false, false, 0xcf},
        {"JTAG: flash FPGA with its SRAM image", JTAG, part("TALVI10"), ".sif", false, false, 0x01},
        {"JTAG: device manager with SOF", JTAG, part("sx10a"), ".sof", false, false, 0x01},
        {"JTAG: device manager with JIC", JTAG, part("sx20a"), ".jic", false, false, 0xcf},
        {"JTAG: SRAM FPGA", JTAG, part("vr1k10"), ".pof", false, false, 0x01},
        {"JTAG: configuration delay wins over the family list", JTAG, custom("delay-26", 26, 26, 100), "", false,
         false, 0x01},
        {"JTAG: configuration device", JTAG, part("LORIX2"), ".pof", false, false, 0x8f},
        {"JTAG: flash behind a loader", JTAG, part("CFI_64Mb"), ".pof", false, false, 0x8f},
        {"JTAG: EEPROM CPLD 47", JTAG, part("ZENTI64"), ".pof", false, false, 0xbf},
        {"JTAG: EEPROM CPLD 48", JTAG, part("ZENTI128"), ".pof", false, false, 0xff},
        {"JTAG: flash CPLD", JTAG, part("TORVIL240"), ".pof", false, false, 0xdf},
        {"JTAG: EEPROM CPLD 46", JTAG, part("SEVRIN20"), ".pof", false, false, 0x17},
        {"JTAG: serial flash without file", JTAG, part("LORIXS16"), "", false, false, 0x8c},
        {"JTAG: serial flash without file, first flag", JTAG, part("LORIXS16"), "", true, false, ILLEGAL},
        {"JTAG: serial flash with JIC", JTAG, part("LORIXS16"), "jic", false, false, 0x8f},
        {"JTAG: serial flash with POF", JTAG, part("LORIXS16"), ".pof", false, false, ILLEGAL},
        {"JTAG: SD/MMC flash with JIC", JTAG, part("SDMMC_2Gb"), ".jic", true, false, 0x8f},
        {"JTAG: any other family", JTAG, part("PGM_DUMMY_PART"), ".pof", false, false, 0x00},
        {"JTAG: family code 0", JTAG, part("MULTIPLE"), ".pof", false, false, ILLEGAL},
        {"AS: serial flash", AS, part("LORIXS16"), ".pof", false, false, 0x8f},
        {"AS: the family code decides", AS, custom("as-by-user-family", 44, 10), ".pof", false, false, ILLEGAL},
        {"AS: an FPGA", AS, part("vr1k10"), ".sof", false, false, ILLEGAL},
    };
    MSG_CAPTURE_SINK sink;
    for (const LegalCase& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned mask = ILLEGAL;
        bool legal = PGME_PROGRAMMER::device_is_legal(c.mode, c.device, &mask, c.extension, c.flag1, c.flag2);
        EXPECT_EQ(legal, c.expected != ILLEGAL);
        EXPECT_EQ(mask, c.expected);
    }
    EXPECT_TRUE(sink.records().empty());
}

TEST(DeviceLegality, FamilyCodeZeroIsAllowedByTheIniSwitch)
{
    cfg_set_value("PGME_ALLOW_INVALID_FAMILY", "on");
    unsigned mask = ILLEGAL;
    EXPECT_TRUE(PGME_PROGRAMMER::device_is_legal(JTAG, part("MULTIPLE"), &mask, "", false, false));
    EXPECT_EQ(mask, 0x00u);
    cfg_reset();
}

TEST(DeviceLegality, ImpossibleRequestsAreInternalErrors)
{
    const PGM_DEVICE* unsupported = custom("family-80", 80, 80);
    struct Case {
        PGM_PROGRAMMING_MODE mode;
        const PGM_DEVICE* device;
        bool with_mask;
        const char* error;  // null: no report
    } cases[] = {
        {JTAG, nullptr, true, "Device cannot be empty"},
        {JTAG, part("vr1k10"), false, "legal_mask cannot be empty"},
        {PGM_PROGRAMMING_MODE(4), part("vr1k10"), true, "Unsupported mode"},
        {PS, unsupported, true, "Unsupported family"},
        {SOCKET, unsupported, true, "Unsupported family"},
        {JTAG, unsupported, true, "Unsupported family"},
        // Paths that never read the family code of such a device.
        {AS, unsupported, true, nullptr},
        {PS, custom("family-80-ps", 80, 80, 0, true), true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error ? c.error : "no report");
        MSG_CAPTURE_SINK sink;
        unsigned mask = ILLEGAL;
        bool legal = PGME_PROGRAMMER::device_is_legal(c.mode, c.device, c.with_mask ? &mask : nullptr, ".pof",
                                                      false, false);
        if (c.error) {
            EXPECT_FALSE(legal);
            EXPECT_EQ(mask, ILLEGAL);
            EXPECT_EQ(internal_errors(sink), std::vector<std::string>{c.error});
        } else {
            EXPECT_TRUE(internal_errors(sink).empty());
        }
    }
}

// One element of the chain check: its device and request, and how it is
// built beyond that.
struct ElementSpec {
    ElementSpec(const PGM_DEVICE* device, unsigned mask, const char* file = "", bool sfl = false,
                unsigned char loader_kind = 0, std::vector<unsigned> partitions = {})
        : device(device), mask(mask), file(file), sfl(sfl), loader_kind(loader_kind), partitions(partitions)
    {
    }
    const PGM_DEVICE* device;
    unsigned mask;
    const char* file;
    bool sfl;
    unsigned char loader_kind;
    std::vector<unsigned> partitions;  // operation masks of its flash partitions
};

std::unique_ptr<PGM_CHAIN_ELEMENT> make_element(const ElementSpec& spec)
{
    auto element = std::make_unique<PGM_CHAIN_ELEMENT>(spec.device);
    element->set_operation_mask(spec.mask);
    element->set_file_path(FIO_PATH(spec.file));
    element->set_sfl(spec.sfl);
    element->set_loader_kind_flags(spec.loader_kind);
    for (unsigned partition : spec.partitions)
        element->add_child(PGM_POF_BLOCK_PARTITION, "flash", partition);
    return element;
}

struct CheckCase {
    const char* what;
    ElementSpec element;
    std::vector<PGM_PROGRAMMING_MODE> pass, fail;
    const char* internal_error = nullptr;
};

TEST(ChainCheck, OperationsAllowedByModeAndFamily)
{
    const PGM_DEVICE* family_80 = custom("family-80-check", 80, 80);
    const PGM_DEVICE* multiple_80 = custom("MULTIPLE", 80, 80);
    const CheckCase cases[] = {
        {"LORIX1 programs", {part("LORIX1"), 0x01}, {SOCKET, JTAG}, {PS, AS}},
        {"LORIX1 examines alone", {part("LORIX1"), 0x08}, {SOCKET, JTAG}, {PS, AS}},
        {"LORIX1 examines with the clamp", {part("LORIX1"), 0x48}, {SOCKET, JTAG}, {PS, AS}},
        {"LORIX1 ignores bit 0x200", {part("LORIX1"), 0x208}, {SOCKET, JTAG}, {}},
        {"LORIX1 examines while programming", {part("LORIX1"), 0x09}, {}, {PS, SOCKET, JTAG, AS}},
        {"SRAM FPGA configures", {part("vr1k10"), 0x01}, {PS, JTAG}, {SOCKET, AS}},
        {"SRAM FPGA with nothing to do", {part("vr1k10"), 0x00}, {PS, JTAG}, {SOCKET}},
        {"SRAM FPGA verifies", {part("vr1k10"), 0x02}, {PS}, {JTAG}},
        {"status-capable FPGA examines", {part("vr2k15"), 0x08}, {JTAG}, {PS, SOCKET, AS}},
        {"status-capable FPGA, device-manager request", {part("vr2k15"), 0x1000}, {JTAG}, {PS}},
        {"unlisted family without request", {part("CFI_64Mb"), 0x00}, {PS, SOCKET, JTAG, AS}, {}},
        {"unlisted family with a request", {part("CFI_64Mb"), 0x01}, {}, {PS, SOCKET, JTAG, AS}},
        {"several devices at one position", {part("MULTIPLE"), 0x03}, {PS, SOCKET, JTAG, AS}, {}},
        {"family above 78 even without request", {family_80, 0x00}, {}, {JTAG}},
        {"family above 78 named MULTIPLE", {multiple_80, 0x01}, {PS, JTAG}, {}},
        {"serial flash in the socket and on its port", {part("LORIXS16"), 0x01}, {SOCKET, AS}, {PS, JTAG}},
        {"serial flash examines alone", {part("LORIXS16"), 0x08}, {SOCKET, AS}, {}},
        {"serial flash examines while programming", {part("LORIXS16"), 0x09}, {}, {SOCKET, AS}},
        {"serial flash behind a loader", {part("LORIXS16"), 0x01, "", true, 0, {0x03}}, {JTAG}, {PS}},
        {"serial flash behind a loader examines alone", {part("LORIXS16"), 0x01, "", true, 0, {0x08}}, {JTAG}, {}},
        {"serial flash behind a loader examines and programs",
         {part("LORIXS16"), 0x01, "", true, 0, {0x09}},
         {},
         {JTAG}},
        {"serial flash behind a loader with two partitions",
         {part("LORIXS16"), 0x01, "", true, 0, {0x01, 0x01}},
         {},
         {JTAG},
         "Expected only one children"},
        {"flash FPGA configures from SOF", {part("TALVI10"), 0x01, "top.sof"}, {PS, JTAG}, {SOCKET, AS}},
        {"flash FPGA verifies a SOF", {part("TALVI10"), 0x02, "top.sof"}, {PS}, {JTAG}},
        {"flash FPGA verifies its flash", {part("TALVI10"), 0x02, "top.pof"}, {JTAG}, {SOCKET}},
        {"flash FPGA checksum", {part("TALVI10"), 0x20, "top.pof"}, {}, {JTAG}},
        {"flash FPGA partitions join the request", {part("TALVI10"), 0x00, "top.pof", false, 0, {0x20}}, {}, {JTAG}},
        {"flash FPGA with nothing to do", {part("TALVI10"), 0x00, "top.pof"}, {JTAG}, {}},
        {"device manager behind its loader mark",
         {part("sx10a"), 0x01, "top.jic", false, PGM_LOADER_KIND_SFL_SDM, {0x08}},
         {JTAG},
         {}},
        {"device manager configures from RBF", {part("sx10a"), 0x01, "top.rbf"}, {JTAG}, {}},
        {"device manager verifies an RBF", {part("sx10a"), 0x02, "top.rbf"}, {}, {JTAG}},
    };
    PGME_PROGRAMMER programmer;
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto element = make_element(c.element);
        std::vector<PGM_CHAIN_ELEMENT*> chain{element.get()};
        for (PGM_PROGRAMMING_MODE mode : c.pass) {
            SCOPED_TRACE(mode);
            EXPECT_TRUE(programmer.check_chain(mode, &chain));
        }
        for (PGM_PROGRAMMING_MODE mode : c.fail) {
            SCOPED_TRACE(mode);
            MSG_CAPTURE_SINK sink;
            EXPECT_FALSE(programmer.check_chain(mode, &chain));
            std::vector<std::string> expected;
            if (c.internal_error)
                expected.push_back(c.internal_error);
            EXPECT_EQ(internal_errors(sink), expected);
        }
    }
}

TEST(ChainCheck, NumbersTheElementsUpToTheFirstFailure)
{
    cfg_set_value("pgm_debug_level", "2");
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> owned;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    for (unsigned mask : {0x01u, 0x01u, 0x09u, 0x01u, 0x09u}) {
        owned.push_back(make_element({part("LORIX2"), mask}));
        owned.back()->set_tap_position(9);
        chain.push_back(owned.back().get());
    }
    PGME_PROGRAMMER programmer;
    MSG_CAPTURE_SINK sink;
    EXPECT_FALSE(programmer.check_chain(JTAG, &chain));
    std::vector<unsigned> positions;
    for (const PGM_CHAIN_ELEMENT* e : chain)
        positions.push_back(e->get_tap_position());
    EXPECT_EQ(positions, (std::vector<unsigned>{0, 1, 2, 9, 9}));
    ASSERT_EQ(sink.records().size(), 1u);
    EXPECT_EQ(sink.records()[0].kind, MSG_RECORD::DEBUG);
    EXPECT_EQ(sink.records()[0].text, "Illegal device chain");

    sink.clear();
    chain.erase(chain.begin() + 2);
    chain.pop_back();
    EXPECT_TRUE(programmer.check_chain(JTAG, &chain));
    positions.clear();
    for (const PGM_CHAIN_ELEMENT* e : chain)
        positions.push_back(e->get_tap_position());
    EXPECT_EQ(positions, (std::vector<unsigned>{0, 1, 2}));
    EXPECT_TRUE(sink.records().empty());

    std::vector<PGM_CHAIN_ELEMENT*> empty;
    EXPECT_TRUE(programmer.check_chain(JTAG, &empty));
    cfg_reset();
}

TEST(ChainCheck, ElementWithoutDeviceFailsInsteadOfCrashing)
{
    PGM_CHAIN_ELEMENT bare;
    std::vector<PGM_CHAIN_ELEMENT*> chain{&bare};
    PGME_PROGRAMMER programmer;
    MSG_CAPTURE_SINK sink;
    EXPECT_FALSE(programmer.check_chain(JTAG, &chain));
    EXPECT_EQ(internal_errors(sink), std::vector<std::string>{"Chain element has no device"});
}

} // namespace
