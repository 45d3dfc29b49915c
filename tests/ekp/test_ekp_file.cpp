// Key files as the host reads them into its chain elements: the fields of a
// good file, and a clear message without any key bit for every damaged one.
#include "ekp_bench.h"

#include "pgm_device_index.h"

#include <functional>
#include <ostream>

namespace ekptest {
namespace {

class KeyFile : public KeyBench {
protected:
    // Reads `bytes` as the element's key file for vr1k10.
    bool read(const std::vector<uint8_t>& bytes, PGM_CHAIN_ELEMENT& element, const char* name = "key.ekp")
    {
        element.set_device(PGM_DEVICE_INDEX::lookup_device("vr1k10", nullptr));
        element.set_file_path(FIO_PATH(write_bytes(bytes, name)));
        return PGM_CHAIN_ELEMENT::create_chain_element(&element, true, nullptr, true, PGMIO_CONFIG_SCHEME_PS, false,
                                                       false, false);
    }
};

TEST_F(KeyFile, GoodFileFillsTheKeyQueries)
{
    KEY_FILE file;
    file.key = distinctive_key(32, 3);
    file.key_bits = 250;  // the last byte's top bits are not part of the key
    file.fuses = {0x5A, 0x01};
    file.fuse_bits = 9;
    file.tck_hz = 12345678;
    file.device_type = 0x80;
    file.device = "vr1k10";
    PGM_CHAIN_ELEMENT element;
    ASSERT_TRUE(read(key_file_bytes(file), element));

    const PGMIO_BITFIELD* data = element.get_bitfield();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->get_n_key_bits(), 250u);
    std::vector<uint8_t> key = file.key;
    key.back() &= 0x03;
    EXPECT_EQ(std::vector<uint8_t>(data->get_key_data_base_address(), data->get_key_data_base_address() + 32), key);
    EXPECT_EQ(data->get_n_fuse_bits(), 9u);
    EXPECT_EQ(data->get_fuse_data_base_address()[0], 0x5A);
    EXPECT_EQ(data->get_fuse_data_base_address()[1], 0x01);
    EXPECT_EQ(data->get_tck_freq(), 12345678u);
    EXPECT_EQ(data->get_kex_device_type(), 0x80u);
    EXPECT_EQ(data->get_n_bits(), 0u);
    EXPECT_EQ(element.get_file_value(), key_file_bytes(file).size());
    EXPECT_TRUE(element.is_ekp());
    EXPECT_TRUE(posted_texts().empty());
}

// A file without a device name keeps the element's device; one without fuses
// has a null fuse address.
TEST_F(KeyFile, NamelessFileWithoutFuses)
{
    KEY_FILE file;
    file.key = distinctive_key(16, 4);
    file.key_bits = 128;
    PGM_CHAIN_ELEMENT element;
    ASSERT_TRUE(read(key_file_bytes(file), element));
    EXPECT_EQ(element.get_device()->get_name(), "vr1k10");
    EXPECT_EQ(element.get_bitfield()->get_fuse_data_base_address(), nullptr);
    EXPECT_EQ(element.get_bitfield()->get_n_fuse_bits(), 0u);
}

struct DAMAGE_CASE {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* why;  // the message's reason, after "is not a valid key file: "
};

void PrintTo(const DAMAGE_CASE& c, std::ostream* os)
{
    *os << c.name;
}

void put_u32(std::vector<uint8_t>& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = uint8_t(value >> (8 * i));
}

const DAMAGE_CASE DAMAGE_CASES[] = {
    {"TooShortForAHeader", [](std::vector<uint8_t>& b) { b.resize(19); }, "it does not start with a key-file header"},
    {"WrongMagic", [](std::vector<uint8_t>& b) { b[3] = '2'; }, "it does not start with a key-file header"},
    {"NameTooLong", [](std::vector<uint8_t>& b) { b[9] = 65; }, "the device name is too long"},
    {"ReservedNotZero", [](std::vector<uint8_t>& b) { b[11] = 1; }, "the reserved header bytes are not zero"},
    {"NoKey", [](std::vector<uint8_t>& b) { put_u32(b, 12, 0); }, "it holds no key"},
    {"KeyTooLong", [](std::vector<uint8_t>& b) { put_u32(b, 12, 65537); },
     "the key is longer than a key file can hold"},
    {"FusesTooLong", [](std::vector<uint8_t>& b) { put_u32(b, 16, 0xFFFFFFFF); },
     "the option fuses are longer than a key file can hold"},
    {"Truncated", [](std::vector<uint8_t>& b) { b.pop_back(); }, "it is truncated"},
    {"TrailingBytes", [](std::vector<uint8_t>& b) { b.push_back(0); }, "it has data after the option fuses"},
    {"NameWithSpace",
     [](std::vector<uint8_t>& b) {
         b[9] = 2;
         b.insert(b.begin() + 20, {'v', ' '});
     },
     "the device name has characters other than printable ASCII"},
};

class DamagedKeyFile : public KeyFile, public ::testing::WithParamInterface<DAMAGE_CASE> {};

TEST_P(DamagedKeyFile, IsRefusedWithItsReasonAndNoKeyBits)
{
    KEY_FILE file;
    file.key = distinctive_key(32, 5);
    std::vector<uint8_t> bytes = key_file_bytes(file);
    GetParam().damage(bytes);
    PGM_CHAIN_ELEMENT element;
    EXPECT_FALSE(read(bytes, element));
    EXPECT_EQ(element.get_bitfield(), nullptr);
    ASSERT_EQ(posted_texts().size(), 1u);
    EXPECT_EQ(posted_texts()[0], "File " + element.get_file_path().fullpath() + " is not a valid key file: " +
                                     GetParam().why);
}

INSTANTIATE_TEST_SUITE_P(Layouts, DamagedKeyFile, ::testing::ValuesIn(DAMAGE_CASES),
                         [](const ::testing::TestParamInfo<DAMAGE_CASE>& info) { return info.param.name; });

// A file for another device is refused, as the other file kinds are; a
// missing file is a plain open error.
TEST_F(KeyFile, OtherDeviceOrMissingFile)
{
    KEY_FILE file;
    file.key = distinctive_key(32, 6);
    file.device = "vr2k15";
    PGM_CHAIN_ELEMENT element;
    EXPECT_FALSE(read(key_file_bytes(file), element));
    ASSERT_EQ(posted_texts().size(), 1u);
    EXPECT_NE(posted_texts()[0].find("is for device vr2k15, not for device vr1k10"), std::string::npos);

    sink.clear();
    element.set_file_path(FIO_PATH(dir + "/absent.ekp"));
    EXPECT_FALSE(PGM_CHAIN_ELEMENT::create_chain_element(&element, true, nullptr, true, PGMIO_CONFIG_SCHEME_PS,
                                                         false, false, false));
    EXPECT_EQ(posted_texts(), std::vector<std::string>{"Can't open file " + dir + "/absent.ekp"});
}

} // namespace
} // namespace ekptest
