// Programming files of the engine's readers that are not what they claim:
// a pipe or a folder in a file's place.
#include "engine_bench.h"
#include "files_fixture.h"

#include "pgm_chain_element.h"

#include <chrono>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class OddInputs : public enginetest::EngineBench {
protected:
    std::vector<std::string> errors() const { return texts_of(MSG_RECORD::ERROR); }

    TEST_FOLDER folder;
};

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
