// Programming files of the engine's readers that are not what they claim:
// a pipe or a folder in a file's place, a JIC file of any size whose header
// is wrong or that no flash of the device table could hold, containers with
// bytes after their last packet, and a sectioned bitstream made for another
// part than the one it is given for.
#include "engine_bench.h"
#include "files_fixture.h"

#include "pgm_chain_element.h"
#include "pgm_packet_file.h"
#include "pgm_rbf_writer.h"
#include "pgme_entry.h"
#include "pgmio_jic_file.h"
#include "pgmio_pof_file.h"
#include "sim_fpga.h"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Bytes this process has read from files so far (the kernel's count of
// read() bytes, page cache included).
uint64_t bytes_read_so_far()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

// A file of `size` bytes that holds `head` and then a hole, so that its
// length costs no disk.
std::string sparse_file(const TEST_FOLDER& folder, const std::string& name, const std::vector<uint8_t>& head,
                        uint64_t size)
{
    const std::string path = folder.write(name, head);
    EXPECT_EQ(truncate(path.c_str(), off_t(size)), 0) << path;
    return path;
}

constexpr uint64_t HUGE_FILE_BYTES = uint64_t(512) << 20;
// What reading a header may cost: the header and some slack for the
// process's own small reads.
constexpr uint64_t HEADER_READ_BYTES = 1 << 20;

class OddInputs : public enginetest::EngineBench {
protected:
    std::vector<std::string> warnings() const { return texts_of(MSG_RECORD::WARNING); }
    std::vector<std::string> errors() const { return texts_of(MSG_RECORD::ERROR); }

    TEST_FOLDER folder;
};

std::vector<uint8_t> jic_file(const std::vector<uint8_t>& image)
{
    PGM_PACKET_FILE file("JIC");
    file.packet(PGM_TAG_DEVICE_NAME, pgm_text_body("vr2k15"));
    file.packet(PGM_TAG_FLASH_DEVICE_NAME, pgm_text_body("LORIXS16"));
    file.packet(PGM_TAG_FLASH_DATA, pgm_flash_data_body(image));
    return file.file();
}

// A JIC file of any size is judged by its header and its length before it
// is read: a wrong magic, or a length beyond what the largest flash of the
// device table takes, is refused at once, naming the file.
TEST_F(OddInputs, AHugeJicFileIsJudgedBeforeItIsRead)
{
    struct CASE {
        const char* name;
        std::vector<uint8_t> head;
        const char* why;
    };
    const CASE cases[] = {
        {"bad_header.jic", {'J', 'I', 'X', 0, 0, 0, 0, 0, 0, 0, 0, 0}, "no JIC header"},
        {"too_long.jic", {'J', 'I', 'C', 0, 0, 0, 0, 0, 0, 0, 0, 0}, "more than the largest flash"},
    };
    for (const CASE& c : cases) {
        sink.clear();
        const std::string path = sparse_file(folder, c.name, c.head, HUGE_FILE_BYTES);
        const uint64_t before = bytes_read_so_far();
        std::string device;
        EXPECT_EQ(PGMIO_JIC_FILE::read(FIO_PATH(path), &device, nullptr), nullptr) << c.name;
        EXPECT_LT(bytes_read_so_far() - before, HEADER_READ_BYTES) << c.name << ": the file was read";
        ASSERT_EQ(errors().size(), 1u) << c.name;
        EXPECT_EQ(errors()[0].rfind("File " + path + " is not a valid JTAG Indirect Configuration File: ", 0), 0u)
            << errors()[0];
        EXPECT_NE(errors()[0].find(c.why), std::string::npos) << errors()[0];
    }
}

// Bytes after the last packet of a container are not taken silently: the
// file is read, and a warning names it and counts them. A file that ends
// with its last packet gives none.
TEST_F(OddInputs, BytesAfterTheLastPacketAreCountedInAWarning)
{
    PGMIO_POF_FILE::CONTENTS pof;
    pof.device = "TORVIL240";
    pof.main.assign(64, 0xA5);
    pof.main_bits = 64 * 8;
    struct CASE {
        const char* name;
        std::vector<uint8_t> bytes;
        PGMIO_BITFIELD* (*read)(const FIO_PATH&, std::string*, uint64_t*);
    };
    const std::vector<uint8_t> image(256, 0x3C);
    const std::vector<uint8_t> jic = jic_file(image);
    const std::vector<uint8_t> pof_bytes = PGMIO_POF_FILE::build(pof);
    const CASE cases[] = {{"flash.jic", jic, PGMIO_JIC_FILE::read}, {"device.pof", pof_bytes, PGMIO_POF_FILE::read}};
    for (const CASE& c : cases)
        for (size_t extra : {size_t(0), size_t(1), size_t(37)}) {
            sink.clear();
            std::vector<uint8_t> bytes = c.bytes;
            bytes.insert(bytes.end(), extra, 0xEE);
            const std::string path = folder.write(c.name, bytes);
            std::unique_ptr<PGMIO_BITFIELD> data(c.read(FIO_PATH(path), nullptr, nullptr));
            ASSERT_NE(data, nullptr) << c.name << ::testing::PrintToString(posted_texts());
            EXPECT_TRUE(errors().empty()) << c.name;
            if (extra == 0)
                EXPECT_TRUE(warnings().empty()) << c.name << ::testing::PrintToString(warnings());
            else
                EXPECT_EQ(warnings(), std::vector<std::string>{"File " + path + " holds " + std::to_string(extra) +
                                                               " bytes after its last packet; they are ignored"})
                    << c.name;
        }
}

// A sectioned bitstream names the part it was made for; given for another
// part of the table it is refused with the readers' device message, and a
// bitstream of the part itself, or a plain one, is taken.
TEST_F(OddInputs, ASectionedBitstreamMustNameItsOwnPart)
{
    struct CASE {
        const char* element;
        const char* description;
        const char* refused_for;  // null: taken
    };
    const CASE cases[] = {
        {"vr2k15", "device sx20a\nsection CFG0\n", "sx20a"},
        {"sx10a", "device sx20a\nsection CFG0\n", "sx20a"},
        {"sx20a", "device sx20a\nsection CFG0\n", nullptr},
        {"vr2k15", "noidentity\nsection CFG0\n", nullptr},
    };
    for (const CASE& c : cases) {
        sink.clear();
        std::vector<uint8_t> bytes;
        std::string error;
        ASSERT_TRUE(pgm_write_rbf(c.description, bytes, error)) << error;
        const std::string path = folder.write("design.rbf", bytes);
        PGM_CHAIN_ELEMENT element(PGM_DEVICE_INDEX::lookup_device(c.element, nullptr));
        element.set_file_path(FIO_PATH(path));
        const bool made = PGM_CHAIN_ELEMENT::create_chain_element(&element, true, nullptr, true,
                                                                  PGMIO_CONFIG_SCHEME_PS, false, false, false);
        EXPECT_EQ(made, c.refused_for == nullptr) << c.element << " " << c.description;
        if (c.refused_for)
            EXPECT_EQ(errors(), std::vector<std::string>{"File " + path + " is for device " + c.refused_for +
                                                         ", not for device " + c.element})
                << ::testing::PrintToString(posted_texts());
        else
            EXPECT_TRUE(errors().empty()) << ::testing::PrintToString(errors());
    }
}

// Programming one device of the bench's chain from a bitstream made for
// another part: the chain is scanned, the file refused, and the FPGA never
// sees a configuration start nor a bit of the file.
TEST_F(OddInputs, AForeignSectionedBitstreamShiftsNothing)
{
    sim::Tap& tap = add_part("vr2k15");
    auto fpga = std::make_shared<sim::SramFpga>(tap.desc());
    tap.attach(fpga);
    tapx_sim_use_bench(bench);
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(pgm_write_rbf("device sx20a\nsection CFG0\n", bytes, error)) << error;
    const std::string path = folder.write("foreign.rbf", bytes);

    unsigned meter = 0;
    EXPECT_FALSE(pgme_program_device_in_chain(cable->persistent_id(), 0, path.c_str(), &meter, 0xFFFFFFFF, nullptr));
    EXPECT_EQ(count_id(292008), 1u) << ::testing::PrintToString(posted_texts());
    EXPECT_TRUE(posted("File " + path + " is for device sx20a, not for device vr2k15"));
    EXPECT_EQ(fpga->configurations_started(), 0u);
    EXPECT_EQ(fpga->bits_taken(), 0u);
}

// An ISP clamp file that is a pipe without a writer or a folder is refused
// at once as a file that cannot be opened. Should the read wait on the pipe
// after all, the test lets it go by opening the pipe's other end, and fails.
TEST_F(OddInputs, AClampFileThatIsNoRegularFileIsRefusedAtOnce)
{
    const std::string pipe = folder.file("clamp_pipe.ips");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const std::string dir = folder.file("clamp_dir.ips");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    for (const std::string& path : {pipe, dir}) {
        sink.clear();
        PGM_CHAIN_ELEMENT element(PGM_DEVICE_INDEX::lookup_device("TORVIL240", nullptr));
        auto read = std::async(std::launch::async, [&] { return element.read_ips_file(FIO_PATH(path)); });
        if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << path << ": the read waits on the file";
            const int writer = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                close(writer);
        }
        EXPECT_FALSE(read.get()) << path;
        EXPECT_EQ(errors(), std::vector<std::string>{"Can't open file " + path});
    }
}

} // namespace
