// The device model as the engine uses it: finding devices by name and by a
// scanned IDCODE, matching IDCODEs under masks, reading instruction images,
// bit arrays of odd lengths, and chain elements.
#include "prg_dev.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ---- Device index ---------------------------------------------------------

TEST(DeviceIndex, FindsPartsByNameWithoutRegardToCase)
{
    bool user = true;
    const PGM_DEVICE* lorix2 = PGM_DEVICE_INDEX::lookup_device("lorix2", &user);
    ASSERT_NE(lorix2, nullptr);
    EXPECT_EQ(lorix2->get_name(), "LORIX2");
    EXPECT_FALSE(user);
    EXPECT_EQ(lorix2, PGM_DEVICE_INDEX::lookup_device(std::string("LORIX2"), nullptr));
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device("LORIX", nullptr), nullptr);
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device(static_cast<const char*>(nullptr), nullptr), nullptr);
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device("", nullptr), nullptr);
    // A longer name is another name.
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device("PGM_DUMMY_PART_2", nullptr), nullptr);
}

TEST(DeviceIndex, ScannedIdcodesMatchUnderTheMask)
{
    const PGM_DEVICE* fpga = PGM_DEVICE_INDEX::lookup_device("vr2k15", nullptr);
    ASSERT_NE(fpga, nullptr);
    const unsigned id = fpga->get_jtag_info()->get_idcode(0);
    struct CASE {
        unsigned read;
        bool exact;
        const PGM_DEVICE* expected;
    } cases[] = {
        {id, false, fpga},
        {id | 0x30000000, false, fpga},    // another version: masked out
        {id | 0x30000000, true, nullptr},  // ... but not when compared exactly
        {id ^ 0x00001000, false, nullptr}, // a part-number bit differs
        {0, false, nullptr},               // no IDCODE says nothing
    };
    for (const CASE& c : cases)
        EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device(c.read, c.exact), c.expected) << std::hex << c.read;
    // The engineering sample shares the production part's IDCODE; a scan
    // finds the production part.
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device(0x020310DDu, false)->get_device_code(),
              unsigned(DEV_DEVICE_QUILL));
}

TEST(DeviceIndex, DeviceCodesAndTheBrellController)
{
    const PGM_DEVICE* brell = PGM_DEVICE_INDEX::lookup_device(DEV_DEVICE_BRELL4410);
    ASSERT_NE(brell, nullptr);
    EXPECT_EQ(brell->get_name(), "brell4410");
    EXPECT_TRUE(brell->get_jtag_info()->compare_idcode(0x020A40DD, false));
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device(DEV_DEVICE_ENUM(727 + 6))->get_name(), "CFI_64Mb");
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device(DEV_DEVICE_NONE), nullptr);

    EXPECT_TRUE(PGM_DEVICE_INDEX::is_brell_kedra_device(PGM_DEVICE_INDEX::lookup_device("LORIXE1", nullptr)));
    EXPECT_FALSE(PGM_DEVICE_INDEX::is_brell_kedra_device(PGM_DEVICE_INDEX::lookup_device("KEDRA1", nullptr)));
    EXPECT_FALSE(PGM_DEVICE_INDEX::is_brell_kedra_device(brell));
    EXPECT_FALSE(PGM_DEVICE_INDEX::is_brell_kedra_device(nullptr));
    // The plain KEDRA IDCODE finds the plain KEDRA, never the one behind the
    // controller.
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device(0x0100A0DDu, true)->get_name(), "KEDRA1");
}

TEST(DeviceIndex, UserDevicesComeAndGo)
{
    const unsigned id = 0x1234ABCD;
    bool made = true;
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_unknown_device(id, &made, false), nullptr);
    EXPECT_FALSE(made);

    const PGM_DEVICE* unknown = PGM_DEVICE_INDEX::lookup_unknown_device(id, &made, true, 7);
    ASSERT_NE(unknown, nullptr);
    EXPECT_TRUE(made);
    EXPECT_EQ(unknown->get_name(), "UNKNOWN_1234ABCD");
    EXPECT_EQ(unknown->get_family_type(), unsigned(DEV_FAMILY_UNKNOWN));
    EXPECT_TRUE(unknown->is_user_device());
    EXPECT_EQ(unknown->get_jtag_info()->get_ir_length(), 7u);
    // Asked again: the same device, nothing made.
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_unknown_device(id, &made, true), unknown);
    EXPECT_FALSE(made);
    // Found by its IDCODE, exactly only, and listed after the parts.
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device(id, false), unknown);
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device(id ^ 0x10000000, false), nullptr);
    EXPECT_EQ(PGM_DEVICE_INDEX::get_device_list().back(), unknown);
    bool user = false;
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device("unknown_1234abcd", &user), unknown);
    EXPECT_TRUE(user);

    // Names are unique across parts and user devices.
    const PGM_JTAG_INFO info(10, 0x0ABCD0DD, 0xFFFFFFFF, 0, 0, 0);
    EXPECT_FALSE(PGM_DEVICE_INDEX::add_user_device("LORIX2", info));
    EXPECT_FALSE(PGM_DEVICE_INDEX::add_user_device("UNKNOWN_1234ABCD", info));
    EXPECT_FALSE(PGM_DEVICE_INDEX::add_user_device("", info));
    EXPECT_TRUE(PGM_DEVICE_INDEX::add_user_device("board_cpld", info));
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device(0x0ABCD0DDu, false)->get_name(), "board_cpld");

    const std::size_t n = PGM_DEVICE_INDEX::get_device_list().size();
    EXPECT_TRUE(PGM_DEVICE_INDEX::remove_user_device("BOARD_CPLD"));
    EXPECT_TRUE(PGM_DEVICE_INDEX::remove_user_device(unknown));
    EXPECT_FALSE(PGM_DEVICE_INDEX::remove_user_device("board_cpld"));
    EXPECT_FALSE(PGM_DEVICE_INDEX::remove_user_device("LORIX2"));
    EXPECT_EQ(PGM_DEVICE_INDEX::get_device_list().size(), n - 2);
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device(id, false), nullptr);
}

// ---- JTAG information -----------------------------------------------------

TEST(JtagInfo, CompareIdcodeFromScannedBits)
{
    const PGM_JTAG_INFO* lorix2 = PGM_DEVICE_INDEX::lookup_device("LORIX2", nullptr)->get_jtag_info();
    ASSERT_EQ(lorix2->get_n_idcodes(), 2u);
    EXPECT_EQ(lorix2->idcode(0), (0x0FFFFFFFull << 32) | 0x060110DD);
    EXPECT_EQ(lorix2->idcode(2), 0ull);

    PGM_BIT_ARRAY read(32);
    read.set_data_in_dword(0, 32, 0x960120DD);  // second IDCODE, another version
    EXPECT_TRUE(lorix2->compare_idcode(read));
    read.set_bit(12, !read.get_bit(12));
    EXPECT_FALSE(lorix2->compare_idcode(read));

    // Fewer than 32 bits are no IDCODE, even if those bits agree.
    EXPECT_FALSE(lorix2->compare_idcode(PGM_BIT_ARRAY::from_dword(31, 0x060110DD)));
    // Longer arrays compare their first 32 bits.
    EXPECT_TRUE(lorix2->compare_idcode(PGM_BIT_ARRAY::from_dword(40, 0x060110DD)));

    // A device without IDCODE register answers 0.
    const PGM_JTAG_INFO* zenti32 = PGM_DEVICE_INDEX::lookup_device("ZENTI32", nullptr)->get_jtag_info();
    EXPECT_TRUE(zenti32->has_no_idcode());
    EXPECT_TRUE(zenti32->compare_idcode(PGM_BIT_ARRAY(32)));
    EXPECT_FALSE(lorix2->compare_idcode(PGM_BIT_ARRAY(32)));
}

TEST(JtagInfo, InstructionImagesHaveTheRegisterLength)
{
    const PGM_JTAG_INFO* kedra = PGM_DEVICE_INDEX::lookup_device("KEDRA1", nullptr)->get_jtag_info();
    const PGM_BIT_ARRAY* id = kedra->instr(DEVDB_INSTR_IDCODE);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->n_bits(), 10u);
    EXPECT_EQ(id->get_data_in_dword(0, 10), 0x059u);
    // A role the part lacks reads as BYPASS: 1023 in ten bits.
    EXPECT_FALSE(kedra->has_instr(DEVDB_INSTR_HALT));
    EXPECT_EQ(kedra->instr(DEVDB_INSTR_HALT)->get_data_in_dword(0, 10), 1023u);
    EXPECT_EQ(kedra->instr(PGM_INSTR_COUNT), nullptr);

    const PGM_JTAG_INFO* lorix1 = PGM_DEVICE_INDEX::lookup_device("LORIX1", nullptr)->get_jtag_info();
    EXPECT_EQ(lorix1->get_ir_length(), 8u);
    EXPECT_EQ(lorix1->instr(DEVDB_INSTR_BYPASS)->get_data_in_dword(0, 10), 0xFFu);

    // A device known only from the chain knows only what it was told.
    const PGM_JTAG_INFO scanned(6, 0x0ABCD0DD, 0xFFFFFFFF, 0, 0x21, 0);
    EXPECT_EQ(scanned.instr(DEVDB_INSTR_IDCODE)->get_data_in_dword(0, 32), 0x21u);
    EXPECT_FALSE(scanned.has_instr(DEVDB_INSTR_USERCODE));
    EXPECT_EQ(scanned.instr(DEVDB_INSTR_USERCODE)->get_data_in_dword(0, 32), 0x3Fu);
}

// ---- Bit arrays -------------------------------------------------------------

TEST(BitArray, OddLengthsKeepTheirTailClear)
{
    PGM_BIT_ARRAY a = PGM_BIT_ARRAY::from_dword(13, 0xFFFFFFFF);
    EXPECT_EQ(a.n_bits(), 13u);
    EXPECT_EQ(a.n_bytes(), 2u);
    EXPECT_EQ(a.get_data()[1], 0x1F);
    EXPECT_EQ(a.get_data_in_dword(0, 32), 0x1FFFu);

    // Shrinking and growing again brings back zeros, not the old bits.
    a.resize(5);
    a.resize(40);
    EXPECT_EQ(a.get_data_in_dword(0, 32), 0x1Fu);
    EXPECT_EQ(a.n_bytes(), 5u);

    PGM_BIT_ARRAY b(13, a.get_data());
    PGM_BIT_ARRAY c = PGM_BIT_ARRAY::from_dword(13, 0x1F);
    EXPECT_TRUE(b == c);
    EXPECT_FALSE(b == PGM_BIT_ARRAY::from_dword(14, 0x1F));  // lengths differ

    // Raw writes past the length are not compared.
    c.set_data()[1] |= 0x80;
    EXPECT_TRUE(b == c);

    PGM_BIT_ARRAY empty;
    EXPECT_EQ(empty.get_data(), nullptr);
    EXPECT_EQ(empty.get_data_in_dword(0, 32), 0u);
}

TEST(BitArray, DwordAccessAtOffsetsAndPastTheEnd)
{
    PGM_BIT_ARRAY a(37);
    a.set_data_in_dword(5, 32, 0xDEADBEEF);
    EXPECT_EQ(a.get_data_in_dword(5, 32), 0xDEADBEEFu);
    EXPECT_EQ(a.get_data_in_dword(0, 5), 0u);
    EXPECT_EQ(a.get_data_in_dword(29, 32), 0xDEu);  // 8 bits left, the rest reads 0
    a.set_data_in_dword(33, 32, 0xFFFFFFFF);         // only bits 33..36 land
    EXPECT_EQ(a.get_data_in_dword(32, 8), 0x1Fu);    // bit 32 from before, 33..36 set
    EXPECT_EQ(a.get_data_in_dword(0, 64), a.get_data_in_dword(0, 32));  // n is capped at 32
    // Offsets near the top of the range neither wrap nor read out of bounds.
    EXPECT_EQ(a.get_data_in_dword(0xFFFFFFF0, 32), 0u);
    a.set_data_in_dword(0xFFFFFFF0, 32, 0xFFFFFFFF);
    a.set_bit(37, true);
    EXPECT_FALSE(a.get_bit(37));
    EXPECT_EQ(a.get_data_in_dword(5, 32), 0xDEADBEEFu | 0xF0000000u);
}

TEST(BitArray, CompareUnderAMask)
{
    // Bits 33 onward carry data; the rest of the frame is don't-care.
    PGM_BIT_ARRAY expected(45), read(45), mask(45);
    for (unsigned i = 33; i < 45; ++i)
        mask.set_bit(i, true);
    expected.set_data_in_dword(33, 12, 0xABC);
    read.set_data_in_dword(33, 12, 0xABC);
    read.set_data_in_dword(0, 33, 0x1234567);
    EXPECT_TRUE(read.compare(expected, mask));
    EXPECT_FALSE(read.compare(expected));
    read.set_bit(44, false);
    EXPECT_FALSE(read.compare(expected, mask));
    // Only the first n bits count.
    EXPECT_TRUE(read.compare(expected, mask, 44));
    // A mask shorter than the data compares nothing past its end.
    PGM_BIT_ARRAY short_mask(40);
    for (unsigned i = 33; i < 40; ++i)
        short_mask.set_bit(i, true);
    EXPECT_TRUE(read.compare(expected, short_mask));
    EXPECT_FALSE(read.compare(expected, PGM_BIT_ARRAY::from_dword(20, 0xFFFFF)));
}

// ---- Chain elements -------------------------------------------------------

TEST(ChainElement, ChildrenFlashPagesAndSecondaryDevices)
{
    PGM_CHAIN_ELEMENT e(PGM_DEVICE_INDEX::lookup_device("vr2k15", nullptr));
    EXPECT_EQ(e.find_cfi_device_page(), -1);
    e.add_child(PGM_POF_BLOCK_PARTITION, "page0", PGM_OP_PROGRAM, 2);
    e.add_child(PGM_POF_BLOCK_PARTITION, "page1", PGM_OP_VERIFY, 5);
    e.add_child(PGM_POF_BLOCK_PARTITION, "flash0", PGM_OP_PROGRAM, 0, true);
    e.add_child(3, "other", PGM_OP_ERASE, 7, true);
    EXPECT_EQ(e.get_n_children(), 4u);
    EXPECT_EQ(e.get_n_children(PGM_POF_BLOCK_PARTITION), 3u);
    EXPECT_EQ(e.find_cfi_device_page(), 2);
    EXPECT_EQ(e.get_child_flash_map_type(1, PGM_POF_BLOCK_PARTITION), 5u);
    EXPECT_EQ(e.get_child_flash_map_type(3, PGM_POF_BLOCK_PARTITION), 0u);  // other kind
    e.set_child_operation_mask(PGM_OP_ERASE | PGM_OP_PROGRAM, 1);
    EXPECT_EQ(e.get_child_operation_mask(1), 0x81u);
    // Indexes past the end answer 0 and change nothing.
    e.set_child_operation_mask(1, 9);
    EXPECT_EQ(e.get_child_operation_mask(9), 0u);
    EXPECT_EQ(e.get_child_filename(9), "");

    EXPECT_EQ(e.get_sec_device(0), nullptr);
    const PGM_DEVICE* flash = PGM_DEVICE_INDEX::lookup_device("LORIXQ256", nullptr);
    e.add_sec_device(flash);
    EXPECT_EQ(e.get_sec_device(0), flash);
    EXPECT_EQ(e.get_sec_device(0)->get_user_family_type(), unsigned(DEV_FAMILY_ASC));
    EXPECT_EQ(e.get_sec_device(1), nullptr);
}

TEST(ChainElement, KindsFollowDeviceFamilyAndFileExtension)
{
    const PGM_DEVICE* talvi = PGM_DEVICE_INDEX::lookup_device("TALVI10", nullptr);
    const PGM_DEVICE* fpga = PGM_DEVICE_INDEX::lookup_device("vr5k80", nullptr);
    const PGM_DEVICE* sdm = PGM_DEVICE_INDEX::lookup_device("sx20a", nullptr);
    struct CASE {
        const PGM_DEVICE* device;
        const char* file;
        bool sram_farnow, farnow, ekp_farnow, ekp, sram_kamir;
    } cases[] = {
        {talvi, "a/design.SOF", true, false, false, false, false},
        {talvi, "design.rbf", true, false, false, false, false},
        {talvi, "design.pof", false, true, false, false, false},
        {talvi, "key.ekp", false, false, true, false, false},
        {fpga, "key.EKP", false, false, false, true, false},
        {fpga, "design.sof", false, false, false, false, false},
        {sdm, "design.rbf", false, false, false, false, true},
        {sdm, "design", false, false, false, false, false},
    };
    for (const CASE& c : cases) {
        PGM_CHAIN_ELEMENT e(c.device);
        e.set_file_path(FIO_PATH(c.file));
        EXPECT_EQ(e.is_sram_farnow(), c.sram_farnow) << c.file;
        EXPECT_EQ(e.is_farnow(false), c.farnow) << c.file;
        EXPECT_EQ(e.is_ekp_farnow(), c.ekp_farnow) << c.file;
        EXPECT_EQ(e.is_ekp(false), c.ekp) << c.file;
        EXPECT_EQ(e.is_sram_kamir(), c.sram_kamir) << c.file;
    }
    PGM_CHAIN_ELEMENT none;
    none.set_file_path(FIO_PATH("key.ekp"));
    EXPECT_FALSE(none.is_ekp());
    EXPECT_EQ(none.instr(DEVDB_INSTR_BYPASS), nullptr);
}

// The speed-mode image of a TALVI part is "<part>_speedmode.rbf" beside the
// element's POF, and only that: a user's RBF of the design beside it is not.
TEST(ChainElement, SpeedModeImageLiesBesideThePof)
{
    char folder[] = "/tmp/pgm_speedmode_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    const auto write = [](const std::string& path, const char* text) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    };
    write(dir + "/design.rbf", "user design");
    const PGM_DEVICE* talvi = PGM_DEVICE_INDEX::lookup_device("TALVI10", nullptr);
    const PGM_DEVICE* fpga = PGM_DEVICE_INDEX::lookup_device("vr5k80", nullptr);
    const auto lookup = [](const PGM_DEVICE* device, const std::string& file, std::string* path) {
        PGM_CHAIN_ELEMENT e(device);
        e.set_file_path(FIO_PATH(file));
        return e.get_pof_speedmode_image(device, *path);
    };
    std::string path = "unchanged";
    EXPECT_FALSE(lookup(talvi, dir + "/design.pof", &path)) << "no image yet";
    mkdir((dir + "/talvi10_speedmode.rbf").c_str(), 0700);
    EXPECT_FALSE(lookup(talvi, dir + "/design.pof", &path)) << "a folder of that name";
    rmdir((dir + "/talvi10_speedmode.rbf").c_str());
    EXPECT_EQ(path, "unchanged");

    write(dir + "/talvi10_speedmode.rbf", "core design");
    EXPECT_TRUE(lookup(talvi, dir + "/design.POF", &path));
    EXPECT_EQ(path, dir + "/talvi10_speedmode.rbf");
    path.clear();
    EXPECT_FALSE(lookup(talvi, dir + "/design.sof", &path)) << "no POF";
    EXPECT_FALSE(lookup(fpga, dir + "/design.pof", &path)) << "no TALVI part";
    EXPECT_FALSE(lookup(nullptr, dir + "/design.pof", &path));
    EXPECT_TRUE(path.empty());

    for (const char* name : {"/design.rbf", "/talvi10_speedmode.rbf"})
        std::remove((dir + name).c_str());
    rmdir(folder);
}

TEST(ChainElement, DeviceVariantsAndProgrammingData)
{
    PGM_CHAIN_ELEMENT e(PGM_DEVICE_INDEX::lookup_device("LORIX2", nullptr));
    EXPECT_EQ(e.get_name(), "LORIX2");
    EXPECT_EQ(e.get_n_variants(), 2u);
    e.set_variant_index(1);
    ASSERT_NE(e.get_current_variant(), nullptr);
    EXPECT_TRUE(e.get_device()->get_jtag_info()->compare_idcode(e.get_current_variant()->idcode, false));
    e.set_variant_index(5);
    EXPECT_EQ(e.get_current_variant(), nullptr);
    // A new device starts at its first variant.
    e.set_device(PGM_DEVICE_INDEX::lookup_device("SEVRIN20", nullptr));
    EXPECT_EQ(e.get_variant_index(), 0u);
    EXPECT_EQ(e.get_name(), "SEVRIN20");

    // The element owns its data; setting the same data again keeps it.
    PGMIO_BITFIELD* data = new PGMIO_BITFIELD("design", 20);
    data->set_automotive_grade(true);
    data->add_sec_device_name("LORIXQ256");
    e.set_bitfield(data);
    e.set_bitfield(data);
    ASSERT_EQ(e.get_bitfield(), data);
    EXPECT_EQ(data->get_n_bytes(), 3u);
    EXPECT_STREQ(data->get_sec_device_name(0), "LORIXQ256");
    EXPECT_STREQ(data->get_sec_device_name(1), "");
    e.set_bitfield(new PGMIO_BITFIELD("Programmer", 8));
    EXPECT_EQ(e.get_bitfield()->get_name(), "Programmer");
    e.set_bitfield(nullptr);
    EXPECT_EQ(e.get_bitfield(), nullptr);

    EXPECT_TRUE(e.get_key_file_path(0).is_empty());
    EXPECT_EQ(e.get_flag_byte(3), 0);
    e.set_npfl_request_flag(true);
    e.set_qpfl_flag(true);
    EXPECT_EQ(e.get_flag_byte(2), PGM_FLAG2_NPFL_REQUEST | PGM_FLAG2_QPFL);
    e.set_qpfl_flag(false);
    EXPECT_FALSE(e.get_qpfl_flag());
    EXPECT_TRUE(e.get_npfl_request_flag());
}

}  // namespace
