// The families of the fault sweep: one run class each on the family's own
// fixture, and the table of rows at the end. Each run is the family's main
// job as its own tests run it (small images, so that a sweep of many runs
// stays quick), and says what a successful run leaves in the devices.
#include "fault_sweep.h"

#include "dravo_socket.h"
#include "ekp_bench.h"
#include "kedra_fixture.h"
#include "kex_asm.h"
#include "lorix1_socket_fixture.h"
#include "npfl_bench.h"
#include "pfl_bench.h"
#include "sdm_bench.h"
#include "spi_parts.h"
#include "talvi_speed_bench.h"

#include "pgm_common.h"
#include "pgmio_bitfield.h"
#include "pgmio_bcx_jtag.h"
#include "sim_adapter.h"
#include "sim_brell_controller.h"
#include "sim_fpga.h"
#include "sim_fpga_flash.h"
#include "sim_hub.h"
#include "sim_kedra.h"
#include "sim_lorix1_socket.h"
#include "sim_lorix2.h"
#include "sim_pr_node.h"
#include "sim_qpfl_flash.h"
#include "sim_qpfl_node.h"
#include "sim_serial.h"
#include "sim_sfl_node.h"
#include "sim_socket_flash.h"
#include "sim_spi_flash.h"
#include "sim_torvil.h"
#include "sim_zenti.h"
#include "sup_gen.h"
#include "sup_ini.h"
#include "test_files.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <unistd.h>

namespace faultsweep {
namespace {

using enginetest::EngineBench;

// The bitfield is allocated here and its raw pointer handed to the element; nothing in this helper
// keeps or frees it. Lengths are passed in bits, so 512 bytes become 4096.
void give(PGM_CHAIN_ELEMENT* element, const std::vector<uint8_t>& bytes, const char* name = "design")
{
    auto* data = new PGMIO_BITFIELD(name, 0);
    data->set_data(bytes.data(), unsigned(bytes.size() * 8));
    element->set_bitfield(data);
}

// A file of this run's own in the temporary folder, removed with the run.
class TEMP_FILE {
public:
    // The process number in the name keeps sweeps running side by side in one temporary folder
    // apart. Two live objects with the same stem in one process would share a path, and the first
    // to go would remove the file of both. A failed write is recorded with EXPECT_TRUE because a
    // fatal assertion cannot be used in a constructor.
    TEMP_FILE(const std::string& stem, const std::vector<uint8_t>& bytes)
        : m_path(gen_get_temp_path() + "/fault_sweep_" + std::to_string(getpid()) + "_" + stem)
    {
        EXPECT_TRUE(test_write_file(m_path, bytes)) << m_path;
    }
    // The result of the removal is ignored, so a file that is already gone does no harm. In a run
    // class this happens before the fixture's TearDown, because a derived class's members are
    // destroyed before the body of ~FAMILY_ON runs.
    ~TEMP_FILE() { std::remove(m_path.c_str()); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Converts between the bit order of the image files and that of the serial flash models: 0x01 in a
// file is expected as 0x80 in the flash. An erased 0xFF is the same in both orders, so the blank
// part of an image compares without a special case.
uint8_t reversed(uint8_t b) { return PGM_COMMON::reverse_byte(b); }

// --- FPGA configuration ------------------------------------------------------------------------

// Two JTAG FPGAs configured from their bitstreams and started up together.
class SRAM_RUN : public FAMILY_ON<EngineBench> {
public:
    void build() override
    {
        for (const char* part : {"vr1k05", "vr1k10"}) {
            sim::Tap& tap = add_part(part, PGM_OP_PROGRAM);
            // The size is read before the push, so the generator gets 1 for the first FPGA and 2
            // for the second. Since the second argument differs, an exchange of the two streams
            // can show up in wrong().
            streams.push_back(sim::example_bitstream(512, unsigned(streams.size() + 1)));
            fpgas.push_back(std::make_shared<sim::SramFpga>(tap.desc()));
            fpgas.back()->expect(streams.back());
            tap.attach(fpgas.back());
            // No file of this name is written here. The data come from the bitfield that the next
            // line attaches, so the path serves only as the element's file name.
            chain.back()->set_file_path(FIO_PATH("design.rbf"));
            give(chain.back(), streams.back());
        }
    }
    std::string wrong() override
    {
        // The running state is tested before the contents, so an FPGA that never started is
        // reported as such and not as one with wrong data. Numbers in the texts are one-based:
        // index 0 is "FPGA 1".
        for (size_t i = 0; i < fpgas.size(); ++i) {
            if (!fpgas[i]->conf_done() || !fpgas[i]->user_mode())
                return "FPGA " + std::to_string(i + 1) + " is not running";
            if (!(fpgas[i]->received() == sim::BitVector(streams[i].data(), streams[i].size() * 8)))
                return "FPGA " + std::to_string(i + 1) + " received another stream";
        }
        return "";
    }

private:
    std::vector<std::vector<uint8_t>> streams;
    std::vector<std::shared_ptr<sim::SramFpga>> fpgas;
};

// Two FPGAs on the cable's passive-serial port.
class PASSIVE_SERIAL_RUN : public FAMILY_ON<EngineBench> {
public:
    void build() override
    {
        // The bit count is also the generator's second argument, which makes the two streams
        // differ. Both counts are multiples of 8 (3000 / 8 = 375 bytes, 2000 / 8 = 250), so the
        // stream handed to the element is exactly as long as the model expects; a count such as
        // 3001 would lose its last bit in the division.
        for (size_t bits : {3000u, 2000u}) {
            fpgas.push_back(std::make_shared<sim::PassiveSerialFpga>("ps", bits));
            cable->add_passive_serial_device(fpgas.back());
            streams.push_back(sim::example_bitstream(bits / 8, unsigned(bits)));
            give(add_element("vr1k10", PGM_OP_PROGRAM), streams.back());
        }
    }
    std::string wrong() override
    {
        for (size_t i = 0; i < fpgas.size(); ++i)
            if (!fpgas[i]->conf_done() ||
                !(fpgas[i]->received() == sim::BitVector(streams[i].data(), streams[i].size() * 8)))
                return "FPGA " + std::to_string(i + 1) + " is not configured with its stream";
        return "";
    }

protected:
    // engage_as_host() calls this after construction, so the override is the one that takes
    // effect. Without it the base class would engage in JTAG mode, while the devices here sit on
    // the passive-serial port.
    PGM_PROGRAMMING_MODE mode() const override { return PGM_MODE_PASSIVE_SERIAL; }

private:
    std::vector<std::vector<uint8_t>> streams;
    std::vector<std::shared_ptr<sim::PassiveSerialFpga>> fpgas;
};

// A region of a running vr1k05 reconfigured through the PR controller on
// its hub (behind another node).
class PR_RUN : public FAMILY_ON<EngineBench> {
public:
    void build() override
    {
        // 300 words without the marks the algorithm looks for.
        uint32_t x = 1;
        // A linear congruential generator with a fixed start, so each run sends the same words.
        // The arithmetic is unsigned and wraps modulo 2^32, and the upper half of the state
        // becomes the word: the first step gives 0x41C67EA6 and so the word 0x41C6.
        for (size_t i = 0; i < 300; ++i) {
            x = x * 1103515245u + 12345u;
            uint16_t w = uint16_t(x >> 16);
            // The conditional binds more loosely than ||, so any of the three values is replaced
            // by 0x1234. Replacing a word instead of skipping it keeps the count at 300, which
            // bitstream_words relies on below.
            words.push_back(w == 0xFBAE || w == 0xB43C || w == 0x0200 ? 0x1234 : w);
        }
        std::vector<uint8_t> bytes;
        // The file holds the low byte of a word first, so 0x41C6 is stored as C6 41. The 300 words
        // make 600 bytes, and wrong() expects the controller to have put the same words together
        // again.
        for (uint16_t w : words)
            bytes.insert(bytes.end(), {uint8_t(w), uint8_t(w >> 8)});
        file = std::make_unique<TEMP_FILE>("region.rbf", bytes);
        node = std::make_shared<sim::PrControllerNode>(2);
        // The count is in 16-bit words, not bytes: 300 for the 600-byte file. It has to follow the
        // loop that fills the vector.
        node->bitstream_words = words.size();
        auto hub = std::make_shared<sim::DebugHub>();
        hub->add_node(std::make_shared<sim::ScratchNode>(sim::NodeInfo{110, 4, 1}, 4, 16));
        hub->add_node(node);
        // The element's own operation mask stays 0, so the FPGA itself is not asked to be
        // configured. The work is requested through the separate partial-reconfiguration mask set
        // below, with its own file path.
        add_part("vr1k05", 0).attach(hub);
        chain.back()->set_pr_file_path(FIO_PATH(file->path()));
        chain.back()->set_pr_operation_mask(PGM_OP_PROGRAM);
    }
    std::string wrong() override
    {
        if (node->words() != words)
            return "the controller received other words";
        // Correct words alone are not enough: the controller must have returned to Idle, released
        // the freeze and raised its done status. PR_DONE_REG is a bit number, hence the shift.
        if (node->state() != sim::PrControllerNode::State::Idle || node->frozen ||
            !(node->status() & (1u << sim::PrControllerNode::PR_DONE_REG)))
            return "the region is not done";
        return "";
    }

private:
    std::vector<uint16_t> words;
    std::unique_ptr<TEMP_FILE> file;
    std::shared_ptr<sim::PrControllerNode> node;
};

// A non-volatile key into a pin-controlled key block (VPP on the cable's
// pins, TCK from the key file).
class KEY_RUN : public FAMILY_ON<ekptest::KeyBench> {
public:
    void build() override
    {
        // The generator takes a length in bytes, while the model's check in wrong() takes bits;
        // both come from KEY_BITS. The key stays in the member because wrong() compares against it
        // after the run.
        file.key = ekptest::distinctive_key(ekptest::KEY_BITS / 8, 1);
        model = add_key_part("vr1k05", key_config("vr1k05", 0), file, false);
    }
    std::string wrong() override
    {
        return model->holds_nonvolatile_key(file.key.data(), ekptest::KEY_BITS) ? "" : "the key is not held";
    }

private:
    ekptest::KEY_FILE file;
    std::shared_ptr<sim::KeyFpga> model;
};

// A device-manager FPGA between two JTAG devices, programmed and verified.
class SDM_RUN : public FAMILY_ON<sdmtest::SdmBench> {
public:
    // The order of the calls is the order of the chain. The plain devices before and after the
    // manager have no operation of their own, so the manager has to be reached with other devices
    // on both sides of it.
    void build() override
    {
        add_part("LORIX2", 0);
        sdm = add_sdm("sx20a", PGM_OP_PROGRAM | PGM_OP_VERIFY, 6000);
        add_part("vr1k05", 0);
    }
    std::string wrong() override
    {
        // The state is checked first, so a manager that never finished gets its own text instead
        // of an image mismatch. at(0) throws if the bench has recorded no file, where an unchecked
        // index would read past the end.
        if (!sdm->configured())
            return "the manager is not configured";
        return sdm->configuration() == file_bytes(files.at(0)) ? "" : "the manager holds another image";
    }

private:
    std::shared_ptr<sim::SdmDevice> sdm;
};

// --- Serial configuration flash --------------------------------------------------------------------

// Erase, program and verify of the LORIXS4 behind a serial-flash loader of
// `version` on a vr1k05, beside a plain device.
class SFL_RUN : public FAMILY_ON<EngineBench> {
public:
    explicit SFL_RUN(unsigned version) : version(version) {}
    void build() override
    {
        add_part("vr1k10", 0);
        node = std::make_shared<sim::SflLoaderNode>(version);
        node->add_flash(std::make_shared<sim::SpiFlash>(sfltest::spi_part("LORIXS4")));
        auto hub = std::make_shared<sim::DebugHub>();
        hub->add_node(std::make_shared<sim::ScratchNode>(sim::NodeInfo{110, 113, 1}, 6, 16));
        hub->add_node(node);
        add_part("vr1k05", 0).attach(hub);
        PGM_CHAIN_ELEMENT& e = *chain.back();
        const PGM_DEVICE* flash = PGM_DEVICE_INDEX::lookup_device("LORIXS4", nullptr);
        e.set_sfl(true);
        e.add_sec_device(flash);
        e.add_child(8, "flash.jic", PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY);
        // The image spans the whole flash, with 0x600 bytes of data at the front and 0xFF behind
        // them. Thus wrong() checks both that the data arrived and that the rest of the part is
        // blank.
        image.assign(flash->get_config_bits() / 8, 0xFF);
        const std::vector<uint8_t> data = sim::example_bitstream(0x600, 9);
        std::copy(data.begin(), data.end(), image.begin());
        auto* bits = new PGMIO_BITFIELD("Programmer", 0);
        bits->set_sec_data(0, image.data(), unsigned(image.size() * 8));
        e.set_bitfield(bits);
        // A stale byte in the sector with data, which every erase clears.
        node->flash(0).memory()[0x8000] = 0x00;
    }
    std::string wrong() override
    {
        // The loop runs over the image, which is as long as the part's configuration memory, and
        // at() throws should the model's memory be shorter. The comparison reverses the file byte
        // because the flash holds the opposite bit order.
        const std::vector<uint8_t>& flash = node->flash(0).memory();
        for (size_t a = 0; a < image.size(); ++a)
            if (flash.at(a) != reversed(image[a]))
                return "flash byte " + std::to_string(a) + " differs";
        return "";
    }

private:
    unsigned version;
    std::vector<uint8_t> image;
    std::shared_ptr<sim::SflLoaderNode> node;
};

// Erase, program and verify of a serial flash on the cable's active-serial
// port, or in the programming adapter's socket.
class ASC_RUN : public FAMILY_ON<EngineBench> {
public:
    explicit ASC_RUN(bool in_socket) : in_socket(in_socket) {}
    void build() override
    {
        const char* part = "LORIXS1";
        auto flash = std::make_shared<sim::SpiFlash>(sfltest::spi_part(part));
        // Just one of `socket` and `port` is set, and the other stays null. wrong() and mode()
        // decide by the same flag, so the three must keep agreeing: a socket run read through
        // `port` would dereference a null pointer. The adapter has to be attached before the flash
        // is plugged into its socket.
        if (in_socket) {
            cable->set_features(TAPX_FEATURE_ADAPTER);
            adapter = std::make_shared<sim::ProgrammingAdapter>(9);
            cable->attach_adapter(adapter);
            socket = sim::SocketSerialFlash::plug(*cable, *adapter, flash);
        } else {
            port = sim::ActiveSerialFlash::plug(*cable, flash);
        }
        PGM_CHAIN_ELEMENT* e = add_element(part, PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY);
        // The size comes from the device record, so the image covers the configuration memory of
        // the part. Only the first 3000 bytes get data; the 0xFF behind them makes wrong() check
        // that the remainder is blank.
        image.assign(e->get_device()->get_config_bits() / 8, 0xFF);
        const std::vector<uint8_t> data = sim::example_bitstream(3000, 7);
        std::copy(data.begin(), data.end(), image.begin());
        give(e, image, "image");
        // The byte lies past the 3000 bytes of data, so programming the design cannot put it
        // right. Only the erase clears this zero.
        flash->memory()[100000] = 0x00;
    }
    std::string wrong() override
    {
        const std::vector<uint8_t>& m = (in_socket ? socket->flash() : port->flash()).memory();
        for (size_t a = 0; a < image.size(); ++a)
            if (m.at(a) != reversed(image[a]))
                return "flash byte " + std::to_string(a) + " differs";
        return "";
    }

protected:
    PGM_PROGRAMMING_MODE mode() const override { return in_socket ? PGM_MODE_IN_SOCKET : PGM_MODE_ACTIVE_SERIAL; }

private:
    bool in_socket;
    std::vector<uint8_t> image;
    std::shared_ptr<sim::ActiveSerialFlash> port;
    std::shared_ptr<sim::ProgrammingAdapter> adapter;
    std::shared_ptr<sim::SocketSerialFlash> socket;
};

// --- JTAG configuration devices and flash devices ----------------------------------------------

// Erase, program and verify of a LORIX2, its done bit programmed.
class LORIX2_RUN : public FAMILY_ON<EngineBench> {
public:
    void build() override
    {
        cable->define_parameter("JtagClock", 6000000);
        sim::Tap& tap = add_part("LORIX2", PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY);
        device = std::make_shared<sim::Lorix2Device>(tap.desc());
        device->set_silicon_id("A9801");
        // A quick erase: the run polls its status every 10 us.
        device->set_erase_time_us(20000);
        tap.attach(device);
        data = sim::example_bitstream(DEVDB_LORIX2_IMAGE_BYTES, 1);
        // Forcing the bit to 1 makes the file independent of what the generator produced there, so
        // clearing it in wrong() is always a real change. Counted from the start of the file it is
        // bit 3 * 8 + 6 = 30.
        data[3] |= 0x40; // the done bit, 1 as files carry it
        give(chain.back(), data);
    }
    std::string wrong() override
    {
        std::vector<uint8_t> expected = data;
        // A programmed done bit reads 0 in the array although the file carries 1. The complement
        // is computed as an int and cut back to the mask 0xBF, so a file byte of 0xC5 is expected
        // as 0x85 and the other seven bits must match the file.
        expected[3] &= uint8_t(~0x40);
        return device->image() == expected ? "" : "the array holds another image";
    }

private:
    std::vector<uint8_t> data;
    std::shared_ptr<sim::Lorix2Device> device;
};

// Erase, program and verify of a TORVIL240 (configuration and user flash).
class TORVIL_RUN : public FAMILY_ON<EngineBench> {
public:
    void build() override
    {
        cable->define_parameter("JtagClock", 6000000);
        sim::Tap& tap = add_part("TORVIL240", PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY);
        device = std::make_shared<sim::TorvilDevice>(tap.desc());
        tap.attach(device);
        // The models count 16-bit words, so the byte length is twice the word count. The different
        // second arguments give the two flashes different contents, and a mix-up between them can
        // be noticed.
        cfm = sim::example_bitstream(device->cfm_words() * 2, 1);
        ufm = sim::example_bitstream(device->ufm_words() * 2, 2);
        // The done bit (14) and the security bits (29, 45) 1, as files carry
        // them.
        for (unsigned p : {14u, 29u, 45u})
            cfm[p / 8] |= uint8_t(1u << (p % 8));
        auto* data = new PGMIO_BITFIELD("design.pof", 0);
        data->set_data(cfm.data(), unsigned(cfm.size() * 8));
        data->set_unvm_data(ufm.data(), unsigned(ufm.size() * 8));
        chain.back()->set_bitfield(data);
        // Word 100 starts as zeros, so the configuration flash is not blank before the run and the
        // erase has something to clear.
        device->set_cfm(100, 0);
    }
    std::string wrong() override
    {
        std::vector<uint8_t> expected = cfm;
        // Only the done bit changes between file and device: bit 6 of byte 1 goes from 1 to 0. The
        // security bits are expected to keep their 1, which agrees with the demand below that
        // secured() is false.
        expected[14 / 8] &= uint8_t(~(1u << (14 % 8)));
        // Two file bytes are joined low byte first and the 16 bits are then turned round, because
        // the model holds a word with the file's first bit at the top. File bytes 01 00 form
        // 0x0001 and are expected as 0x8000.
        for (unsigned w = 0; w < device->cfm_words(); ++w)
            if (device->cfm(w) != reverse16(uint16_t(expected[2 * w] | expected[2 * w + 1] << 8)))
                return "configuration word " + std::to_string(w) + " differs";
        for (unsigned w = 0; w < device->ufm_words(); ++w)
            if (device->ufm(w) != reverse16(uint16_t(ufm[2 * w] | ufm[2 * w + 1] << 8)))
                return "user word " + std::to_string(w) + " differs";
        // This last test looks at what the part makes of its bits: it must count as done, and it
        // must not count as secured.
        return device->done_programmed() && !device->secured() ? "" : "the done or security bits are wrong";
    }

private:
    // Bit i moves to position 15 - i, so 0x0001 becomes 0x8000, and the file's done bit 14 ends up
    // as bit 1 of word 0. Applying it twice gives the original value.
    static uint16_t reverse16(uint16_t v)
    {
        uint16_t out = 0;
        for (unsigned i = 0; i < 16; ++i)
            if ((v >> i) & 1)
                out = uint16_t(out | (1u << (15 - i)));
        return out;
    }
    std::vector<uint8_t> cfm, ufm;
    std::shared_ptr<sim::TorvilDevice> device;
};

// Erase, program and verify of KEDRA arrays: by the per-device algorithm
// ("PGME_REVERT_KEDRA_ALGO") on a KEDRA1, or by the whole-chain algorithm
// on a KEDRA1 and a LORIXE4 behind its BRELL controller.
class KEDRA_RUN : public FAMILY_ON<EngineBench> {
public:
    explicit KEDRA_RUN(bool whole_chain) : whole_chain(whole_chain) {}
    void build() override
    {
        cable->define_parameter("JtagClock", 6000000);
        // The setting selects the per-device algorithm and is made in build(), ahead of engage. It
        // is not put back here, since a run starts from fresh settings.
        if (!whole_chain)
            cfg_set_value("PGME_REVERT_KEDRA_ALGO", "on");
        add("KEDRA1", 131072, 1);
        if (whole_chain)
            add("LORIXE4", 524288, 2);
    }
    std::string wrong() override
    {
        for (size_t i = 0; i < devices.size(); ++i) {
            std::vector<uint8_t> expected = files[i];
            // The file carries the done bits as 1 and a finished array holds them as 0, so they
            // are cleared in the expected copy. The comparison then covers the whole array,
            // including the long stretches of 0xFF.
            expected[kedratest::DONE_BYTE] &= uint8_t(~kedratest::DONE_MASK);
            if (kedratest::held(*devices[i]) != expected)
                return "array " + std::to_string(i + 1) + " holds another image";
        }
        return "";
    }

private:
    // A file of `bytes` with data in its first 8 KiB, around the done word
    // and in its last block, 0xFF elsewhere (a quick program).
    void add(const char* part, size_t bytes, unsigned seed)
    {
        const sim::DeviceDesc desc = tapx_sim_part_desc(part);
        // The device on the cable and the element in the chain are added in the same order, and
        // `files` grows in step with `devices`. wrong() depends on this, as it pairs the two lists
        // by index.
        devices.push_back(sim::attach_kedra(cable->add_device(desc), desc));
        add_element(part, PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY);
        const std::vector<uint8_t> data = kedratest::kedra_file(seed, bytes);
        std::vector<uint8_t> file(bytes, 0xFF);
        // The pieces are 0x0000 to 0x1FFF, 0x10000 to 0x10FFF and the last 4096 bytes; for 131072
        // bytes the last piece is 0x1F000 to 0x1FFFF. An array shorter than 0x11000 bytes would be
        // read and written past its end by the middle piece. The casts to long give the iterators
        // a signed offset.
        for (size_t from : {size_t(0), size_t(0x10000), bytes - 4096})
            std::copy(data.begin() + long(from), data.begin() + long(from + (from == 0 ? 0x2000 : 4096)),
                      file.begin() + long(from));
        files.push_back(file);
        kedratest::give(chain.back(), file);
    }

    bool whole_chain;
    std::vector<std::vector<uint8_t>> files;
    std::vector<std::shared_ptr<sim::KedraDevice>> devices;
};

// Program and verify of a ZENTI64 and a ZENTI32 (no IDCODE) behind an FPGA.
class ZENTI_RUN : public FAMILY_ON<EngineBench> {
public:
    void build() override
    {
        cable->define_parameter("JtagClock", 6000000);
        // The FPGA takes chain position 0 without any operation. That is why wrong() finds the
        // layout of devices[d] at chain[d + 1] and calls it device d + 2 in its texts.
        add_part("vr1k05", 0);
        unsigned seed = 1;
        for (const char* part : {"ZENTI64", "ZENTI32"}) {
            sim::Tap& tap = add_part(part, PGM_OP_PROGRAM | PGM_OP_VERIFY);
            devices.push_back(std::make_shared<sim::ZentiDevice>(tap.desc()));
            tap.attach(devices.back());
            // The standard fixes the output of mt19937 for a given seed, so seeds 1 and 2 give the
            // same two patterns in each run. The distribution classes would not promise this, and
            // the raw output is used without one.
            std::mt19937 gen(seed++);
            for (PGMIO_COLUMN& column : chain.back()->get_socket_layout()->columns)
                if (column.has_data())
                    for (uint32_t i = 0; i < column.size(); ++i)
                        column.expected[i] = uint32_t(gen()) & column.blank_mask[i];
        }
    }
    std::string wrong() override
    {
        for (size_t d = 0; d < devices.size(); ++d) {
            const SOCKET_LAYOUT* layout = chain[d + 1]->get_socket_layout();
            for (size_t wl = 2; wl < layout->columns.size(); ++wl) {
                const PGMIO_COLUMN& column = layout->columns[wl];
                const std::vector<uint32_t> words = devices[d]->line_words(unsigned(wl));
                for (uint32_t i = 0; i < column.size(); ++i)
                    if ((words[i] & column.blank_mask[i]) != column.expected[i])
                        return "device " + std::to_string(d + 2) + " line " + std::to_string(wl) + " differs";
            }
            const std::vector<uint32_t> line0 = devices[d]->line_words(0);
            if (line0[0] != 0 || line0[1] != 0)
                return "device " + std::to_string(d + 2) + " has no done bits";
        }
        return "";
    }

private:
    std::vector<std::shared_ptr<sim::ZentiDevice>> devices;
};

// Erase, program and verify of a TALVI10's flash beside a TORVIL240 in
// bypass.
class TALVI_RUN : public FAMILY_ON<EngineBench> {
public:
    void build() override
    {
        using namespace farnowtest;
        cable->define_parameter("JtagClock", 6000000);
        image = random_image(1);
        sim::Tap& tap = add_part("TALVI10", PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY);
        flash = std::make_shared<sim::TalviFlash>(tap.desc(), BLOCKS, DONE_WORD, WIDTH, FLASH_ID, DONE_HELD);
        tap.attach(flash);
        chain.back()->set_file_path(FIO_PATH("design.pof"));
        give(chain.back(), image, "design.pof");
        sim::Tap& torvil = add_part("TORVIL240", 0);
        torvil.attach(std::make_shared<sim::TorvilDevice>(torvil.desc()));
        // The index counts 32-bit words, so the zeros lie at byte address 0x2400. They make the
        // flash non-blank before the run and give the erase something to clear.
        flash->set_word(0x900, 0);
    }
    std::string wrong() override
    {
        using namespace farnowtest;
        std::vector<uint8_t> expected = image;
        // The done state is two words, WIDTH / 8 bytes apart, and the device holds DONE_HELD there
        // whatever the image has. The shift by 8 * k puts the lowest byte at the lowest address.
        // The other bytes must equal the image as it stands, without any bit reversal.
        for (uint32_t w : {DONE_WORD, DONE_WORD + WIDTH / 8})
            for (unsigned k = 0; k < 4; ++k)
                expected[w + k] = uint8_t(DONE_HELD >> (8 * k));
        for (uint32_t a = 0; a < FLASH_BYTES; ++a)
            if (flash->byte(a) != expected[a])
                return "flash byte " + std::to_string(a) + " differs";
        // Matching contents are not sufficient: the part must also have left ISP mode and be
        // running its design, so a run that ends without the ISP exit is reported.
        return flash->done() && flash->running() && !flash->isp_mode() ? "" : "the device is not running";
    }

private:
    std::vector<uint8_t> image;
    std::shared_ptr<sim::TalviFlash> flash;
};

// A Kex program that configures the chain's one FPGA.
class KEX_RUN : public FAMILY_ON<EngineBench> {
public:
    void build() override
    {
        std::ifstream in(std::string(PGM_KEX_FIXTURE_SOURCE_DIR) + "/configure.kasm");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const kexasm::RESULT program = kexasm::assemble(text);
        // ASSERT_TRUE returns from the function on failure, which is possible because build()
        // returns void. An assembly error thus ends the setup before a device or an element is
        // added, and the assembler's message goes into the test output.
        ASSERT_TRUE(program.ok) << program.error;
        std::ifstream hex_in(std::string(PGM_KEX_FIXTURE_SOURCE_DIR) + "/design.hex");
        std::string hex;
        // The extraction stops at white space, so the design has to be a single unbroken run of
        // hex digits. The loop takes them in pairs: "A1B2" gives the bytes A1 and B2, and a lone
        // digit at the end is left out. stoul throws when a pair does not start with a hex digit.
        hex_in >> hex;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            design.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
        sim::Tap& tap = add_part("vr1k05", PGM_OP_PROGRAM);
        fpga = std::make_shared<sim::SramFpga>(tap.desc());
        fpga->expect(design);
        tap.attach(fpga);
        PGM_CHAIN_ELEMENT* e = chain.back();
        e->set_file_path(FIO_PATH("design.kbc"));
        // The element receives the assembled program, not the design bytes. The design is kept as
        // the reference that the FPGA model expects and that wrong() compares with, so it must
        // match what the program shifts in.
        auto* data = new PGMIO_BITFIELD("design.kbc");
        data->set_data(program.image.data(), unsigned(program.image.size() * 8));
        // The device type is read from the program image itself, so the element and the program
        // cannot disagree about it.
        data->set_kex_device_type(PGMIO_KEX_FILE::device_type(program.image.data(), program.image.size()));
        e->set_bitfield(data);
    }
    std::string wrong() override
    {
        if (!fpga->conf_done() || !fpga->user_mode())
            return "the FPGA is not running";
        return fpga->received() == sim::BitVector(design.data(), design.size() * 8) ? "" : "other bits";
    }

private:
    std::vector<uint8_t> design;
    std::shared_ptr<sim::SramFpga> fpga;
};

// --- Flash-loader bridges ---------------------------------------------------------------------------

// Erase and program of one partition of a 64-Mbit CFI flash behind a
// version-8 parallel flash loader in default mode.
class PFL_RUN : public FAMILY_ON<pfltest::PflBench> {
public:
    void build() override
    {
        cfg_set_value("pgm_debug_level", "0");
        cfg_set_value("PGM_PFL_DEFAULT_MODE", "on");
        auto node = add_loader(8, pfltest::PflLoaderNode::BUS_16, 23);
        chip = add_chip(*node, pfltest::tavio64(), nullptr, "CFI_64Mb");
        // The zeros fill 0x20000 to 0x3FFFF, the block in which the partition lies, so the bytes
        // on both sides of the partition show whether the block was erased. The single 0x12 at
        // 0x50000 lies in another block and shows whether the erase went too far.
        chip->set_bytes(0x20000, std::vector<uint8_t>(0x20000, 0x00));
        chip->set_bytes(0x50000, {0x12});
        // 8 << 20 bytes are the 64 Mbit of the chip. Only the 0x1000 bytes at 0x21000 carry data,
        // and the others stay 0xFF.
        image.assign(8u << 20, 0xFF);
        const std::vector<uint8_t> data = sim::example_bitstream(PART_BYTES, 99);
        std::copy(data.begin(), data.end(), image.begin() + PART_START);
        PGM_CHAIN_ELEMENT& e = *chain.back();
        auto* bits = new PGMIO_BITFIELD("flash.pof", 0);
        bits->set_sec_data(0, image.data(), unsigned(image.size() * 8));
        e.set_bitfield(bits);
        // The operations of child 0 are switched off, so the partition child added next is the one
        // with work to do. Its range is set through the index that add_child returns.
        e.set_child_operation_mask(0, 0);
        const unsigned child = e.add_child(PGM_POF_BLOCK_PARTITION, "flash.pof", PGM_OP_PROGRAM, 0, true);
        e.set_child_range(child, PART_START, PART_BYTES);
    }
    std::string wrong() override
    {
        for (uint64_t a = PART_START; a < PART_START + PART_BYTES; ++a)
            if (chip->byte_at(a) != image[a])
                return "flash byte " + std::to_string(a) + " differs";
        // The rest of the partition's block is erased; other blocks keep
        // their data.
        if (chip->byte_at(0x20000) != 0xFF || chip->byte_at(0x3FFFF) != 0xFF || chip->byte_at(0x50000) != 0x12)
            return "the flash outside the partition is wrong";
        return "";
    }

private:
    // The partition ends at 0x21FFF, so it neither starts nor ends on a border of its block. The
    // checks in wrong() need this: bytes 0x20000 and 0x3FFFF have to stay outside the partition.
    static constexpr uint64_t PART_START = 0x21000, PART_BYTES = 0x1000;
    std::vector<uint8_t> image;
    std::shared_ptr<sim::CfiFlash> chip;
};

// Program and verify of a 64-Mbit small-page NAND with a factory-bad
// block behind a NAND loader.
class NPFL_RUN : public FAMILY_ON<npfltest::NpflBench> {
public:
    void build() override
    {
        cfg_set_value("pgm_debug_level", "0");
        add_loader(npfltest::small_64mb(), npfltest::SMALL_RBA_UNITS);
        nand->mark_factory_bad(1);
        // Two full blocks and 700 bytes more spread the image over blocks 0, 1 and 2. The bad
        // block 1 therefore falls in the middle, and a good block follows it.
        image = npfltest::pattern(2 * nand_block_bytes() + 700, 3);
        give_image(image, PGM_OP_PROGRAM | PGM_OP_VERIFY, {}, "NAND_512Mb");
    }
    std::string wrong() override
    {
        // Block 2 must hold its own part of the image: the bad block before it must not shift the
        // later data by one block.
        if (block_bytes(0) != image_block(image, 0) || block_bytes(2) != image_block(image, 2))
            return "a good block holds other data";
        // The data meant for block 1 are expected in block 496, which takes its place. Changing
        // the bad block or the geometry in build() means changing this number too.
        return block_bytes(496) == image_block(image, 1) ? "" : "the bad block's replacement holds other data";
    }

private:
    std::vector<uint8_t> image;
};

// Program and verify of a 1-MB quad-SPI flash behind a quad-SPI loader.
class QPFL_RUN : public FAMILY_ON<EngineBench> {
public:
    void build() override
    {
        cable->set_parameter("JtagClock", 8000000);
        node = std::make_shared<sim::QpflLoaderNode>(11);
        // The loader node and the flash model read the same clock, here and below, so the times
        // they measure agree with each other.
        node->clock_us = [] { return gen_clock_now_us(); };
        auto hub = std::make_shared<sim::DebugHub>();
        hub->add_node(node);
        add_part("vr1k05", 0).attach(hub);
        chain.back()->set_qpfl_request_flag(true);
        flash = std::make_shared<sim::QpflNorFlash>(size_t(1) << 20, 64 * 1024);
        const uint8_t id[5] = {0x20, 0xBA, 0x18, 0, 0};
        std::copy(id, id + 5, flash->id);
        flash->clock_us = [] { return gen_clock_now_us(); };
        flash->memory[0x20000] = 0x00;
        node->add_flash(flash);
        // 4396 bytes are 17 times 256 and 44 more, so the image does not end on a 256-byte border.
        image = sim::example_bitstream(4096 + 300, 5);
        PGM_CHAIN_ELEMENT& e = *chain.back();
        e.add_sec_device(PGM_DEVICE_INDEX::lookup_device("QSPI_256Mb", nullptr));
        const unsigned child = e.add_child(PGM_POF_BLOCK_PARTITION, "QSPI_256Mb", PGM_OP_PROGRAM | PGM_OP_VERIFY, 0,
                                           true);
        // The range is given in bytes (4396) while init_sec_bitfield below takes bits (35168).
        // Both come from image.size() and have to stay in step.
        e.set_child_range(child, 0, image.size());
        e.init_sec_bitfield(image.data(), unsigned(image.size() * 8), 0);
    }
    std::string wrong() override
    {
        // Only the bytes of the image are compared. The loader leaves them in the flash in
        // reversed bit order, so a file byte of 0x01 must be found as 0x80.
        for (size_t a = 0; a < image.size(); ++a)
            if (flash->memory[a] != reversed(image[a]))
                return "flash byte " + std::to_string(a) + " differs";
        return "";
    }

private:
    std::vector<uint8_t> image;
    std::shared_ptr<sim::QpflLoaderNode> node;
    std::shared_ptr<sim::QpflNorFlash> flash;
};

// --- Programming adapter ----------------------------------------------------------------------------

// Program and verify of a LORIX1 in the adapter's socket.
class LORIX1_RUN : public FAMILY_ON<EngineBench> {
public:
    void build() override
    {
        cable->set_features(TAPX_FEATURE_ADAPTER);
        adapter = std::make_shared<sim::ProgrammingAdapter>(9);
        cable->attach_adapter(adapter);
        // The element comes first because the socket model takes its parameters from it. The
        // pointer is kept only so that wrong() can reach the layout again; the run does not delete
        // it.
        element = add_element("LORIX1", PGM_OP_PROGRAM | PGM_OP_VERIFY);
        part = std::make_shared<sim::Lorix1Socket>(lorix1fixture::socket_params(*element, 0));
        adapter->insert(part);
        lorix1fixture::fill_columns(*element);
    }
    std::string wrong() override
    {
        const SOCKET_LAYOUT& layout = *element->get_socket_layout();
        // The reference is the layout that fill_columns() filled in build(). Words are compared
        // whole, without a mask, so a stray bit anywhere in a column counts as a difference.
        for (size_t c = 0; c < layout.columns.size(); ++c)
            for (uint32_t i = 0; i < layout.columns[c].size(); ++i)
                if (part->word(unsigned(c), i) != layout.columns[c].expected[i])
                    return "column " + std::to_string(c) + " word " + std::to_string(i) + " differs";
        return "";
    }

protected:
    PGM_PROGRAMMING_MODE mode() const override { return PGM_MODE_IN_SOCKET; }

private:
    std::shared_ptr<sim::ProgrammingAdapter> adapter;
    std::shared_ptr<sim::Lorix1Socket> part;
    PGM_CHAIN_ELEMENT* element = nullptr;
};

// Program, verify and secure of a DRAVO64 in the adapter's socket.
class DRAVO_RUN : public FAMILY_ON<EngineBench> {
public:
    void build() override
    {
        cable->set_features(TAPX_FEATURE_ADAPTER);
        adapter = std::make_shared<sim::ProgrammingAdapter>(9);
        cable->attach_adapter(adapter);
        add_part("DRAVO64", PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_SECURE);
        for (unsigned c = 2; c <= 13; ++c)
            adapter->set_answering_channel(c, true);
        for (unsigned c = DEVDB_DRAVO_FIRST_CHANNEL; c < DEVDB_DRAVO_FIRST_CHANNEL + DEVDB_DRAVO_PIN_COUNT; ++c)
            adapter->set_answering_channel(c, true);
        part = std::make_shared<sim::DravoPart>(dravotest::dravo_config(chain[0]->get_device()->get_device_code()));
        adapter->seat(part);
        // wrong() expects pattern(3, 2) at this place, which is 3 * 37 + 2 * 101 + 5 = 318 before
        // masking, so the word planted here must not survive the run.
        part->set_column_word(3, 2, 0);
        SOCKET_LAYOUT& layout = *chain[0]->get_socket_layout();
        for (size_t c = 0; c < layout.columns.size(); ++c)
            for (uint32_t i = 0; i < layout.columns[c].size(); ++i)
                layout.columns[c].expected[i] = pattern(c, i);
    }
    std::string wrong() override
    {
        // The expected words are computed afresh with pattern() instead of being read from the
        // layout, so a layout altered during the run cannot hide a difference.
        const DEVDB_DRAVO* d = devdb_find_dravo(chain[0]->get_device()->get_device_code());
        for (unsigned c = 0; c < d->columns; ++c)
            for (unsigned i = 0; i < 16; ++i) {
                uint32_t expected = pattern(c, i);
                // Securing the part clears one bit, at the column and word named by the device
                // record. Leaving PGM_OP_SECURE out of the operation mask would make this one word
                // differ.
                if (c == d->sbi_column && i == d->sbi_word)
                    expected &= ~d->sbi_bit;
                if (part->column_word(c, i) != expected)
                    return "column " + std::to_string(c) + " word " + std::to_string(i) + " differs";
            }
        return "";
    }

protected:
    PGM_PROGRAMMING_MODE mode() const override { return PGM_MODE_IN_SOCKET; }

private:
    static uint32_t pattern(size_t c, uint32_t i)
    {
        // Neighbouring words differ by 101 and neighbouring columns by 37 before masking, which
        // helps to expose swapped addresses: column 1, word 2 gives 37 + 202 + 5 = 244. The mask
        // cuts the value to the width of a word, and its shift needs DEVDB_DRAVO_WORD_BITS below
        // 32.
        return uint32_t(c * 37 + i * 101 + 5) & ((1u << DEVDB_DRAVO_WORD_BITS) - 1);
    }
    std::shared_ptr<sim::ProgrammingAdapter> adapter;
    std::shared_ptr<sim::DravoPart> part;
};

template <class RUN, class... ARGS>
std::function<std::unique_ptr<FAMILY_RUN>()> make(ARGS... args)
{
    // The row stores a factory and not a run, because constructing a run already calls the
    // fixture's SetUp. The arguments are captured by value, so the factory can be called any
    // number of times and each call builds a new run. Deleting it through FAMILY_RUN is well
    // defined thanks to the virtual destructor there.
    return [=] { return std::unique_ptr<FAMILY_RUN>(std::make_unique<RUN>(args...)); };
}

} // namespace

const std::vector<FAMILY_ROW>& family_rows()
{
    // The calls of each row are those its fault-free run makes (the sweep
    // checks them): a family that starts making another call gets swept
    // there once it is listed.
    static const std::vector<FAMILY_ROW> rows = {
        {"Sram", make<SRAM_RUN>(),
         {"tapx_access_dr_multiple", "tapx_access_ir_multiple", "tapx_delay", "tapx_flush", "tapx_lock",
          "tapx_lock_chain", "tapx_run_test_idle", "tapx_unlock", "tapx_unlock_chain"}},
        {"PassiveSerial", make<PASSIVE_SERIAL_RUN>(),
         {"tapx_lock", "tapx_lock_chain", "tapx_passive_serial_download", "tapx_unlock", "tapx_unlock_chain"}},
        {"PartialReconfiguration", make<PR_RUN>(),
         {"tapx_access_dr", "tapx_access_ir", "tapx_flush", "tapx_lock", "tapx_lock_chain", "tapx_run_test_idle",
          "tapx_unlock", "tapx_unlock_chain"}},
        {"KeyProgramming", make<KEY_RUN>(),
         {"tapx_access_dr_multiple", "tapx_access_ir_multiple", "tapx_delay", "tapx_direct_pin_control", "tapx_flush",
          "tapx_lock", "tapx_lock_chain", "tapx_run_test_idle", "tapx_set_parameter", "tapx_test_logic_reset",
          "tapx_unlock", "tapx_unlock_chain"}},
        {"DeviceManager", make<SDM_RUN>(),
         {"tapx_access_dr", "tapx_access_ir", "tapx_delay", "tapx_flush", "tapx_lock", "tapx_lock_chain", "tapx_unlock",
          "tapx_unlock_chain"}},
        {"SerialFlashLoader0", make<SFL_RUN>(0u),
         {"tapx_access_dr", "tapx_access_ir", "tapx_delay", "tapx_flush", "tapx_lock", "tapx_lock_chain", "tapx_unlock",
          "tapx_unlock_chain"}},
        {"SerialFlashLoader1", make<SFL_RUN>(1u),
         {"tapx_access_dr", "tapx_access_ir", "tapx_delay", "tapx_flush", "tapx_lock", "tapx_lock_chain", "tapx_unlock",
          "tapx_unlock_chain"}},
        {"SerialFlashLoader2", make<SFL_RUN>(2u),
         {"tapx_access_dr", "tapx_access_ir", "tapx_delay", "tapx_flush", "tapx_lock", "tapx_lock_chain", "tapx_unlock",
          "tapx_unlock_chain"}},
        {"SerialFlashLoader3", make<SFL_RUN>(3u),
         {"tapx_access_dr", "tapx_access_ir", "tapx_delay", "tapx_flush", "tapx_lock", "tapx_lock_chain", "tapx_unlock",
          "tapx_unlock_chain"}},
        {"ActiveSerial", make<ASC_RUN>(false),
         {"tapx_active_serial_command", "tapx_active_serial_command_repeat", "tapx_direct_pin_control", "tapx_lock",
          "tapx_lock_chain", "tapx_unlock", "tapx_unlock_chain"}},
        {"AdapterSocket", make<ASC_RUN>(true),
         {"tapx_active_serial_command", "tapx_active_serial_command_repeat", "tapx_direct_pin_control",
          "tapx_get_parameter", "tapx_lock", "tapx_lock_chain", "tapx_set_parameter", "tapx_unlock",
          "tapx_unlock_chain"}},
        {"Lorix2", make<LORIX2_RUN>(),
         {"tapx_access_dr_multiple", "tapx_access_ir_multiple", "tapx_delay", "tapx_flush", "tapx_lock",
          "tapx_lock_chain", "tapx_run_test_idle", "tapx_unlock", "tapx_unlock_chain"}},
        {"Torvil", make<TORVIL_RUN>(),
         {"tapx_access_dr_multiple", "tapx_access_ir_multiple", "tapx_delay", "tapx_flush", "tapx_lock",
          "tapx_lock_chain", "tapx_run_test_idle", "tapx_unlock", "tapx_unlock_chain"}},
        {"Kedra", make<KEDRA_RUN>(false),
         {"tapx_access_dr_multiple", "tapx_access_dr_repeat_multiple", "tapx_access_ir_multiple", "tapx_delay",
          "tapx_flush", "tapx_lock", "tapx_lock_chain", "tapx_run_test_idle", "tapx_unlock", "tapx_unlock_chain"}},
        {"BrellKedra", make<KEDRA_RUN>(true),
         {"tapx_access_dr", "tapx_access_ir", "tapx_any_sequence", "tapx_delay", "tapx_flush", "tapx_lock",
          "tapx_lock_chain", "tapx_run_test_idle", "tapx_unlock", "tapx_unlock_chain"}},
        {"Zenti", make<ZENTI_RUN>(),
         {"tapx_access_dr_multiple", "tapx_access_ir_multiple", "tapx_delay", "tapx_flush", "tapx_lock",
          "tapx_lock_chain", "tapx_run_test_idle", "tapx_unlock", "tapx_unlock_chain"}},
        {"Kex", make<KEX_RUN>(),
         {"tapx_any_sequence", "tapx_delay", "tapx_flush", "tapx_get_parameter", "tapx_lock", "tapx_lock_chain",
          "tapx_run_test_idle", "tapx_test_logic_reset", "tapx_unlock", "tapx_unlock_chain"}},
        {"ParallelFlashLoader", make<PFL_RUN>(),
         {"tapx_access_dr", "tapx_access_dr_multiple", "tapx_access_ir", "tapx_access_ir_multiple", "tapx_delay",
          "tapx_flush", "tapx_get_parameter", "tapx_lock", "tapx_lock_chain", "tapx_run_test_idle", "tapx_unlock",
          "tapx_unlock_chain"}},
        {"NandFlashLoader", make<NPFL_RUN>(),
         {"tapx_access_dr", "tapx_access_ir", "tapx_delay", "tapx_flush", "tapx_lock", "tapx_lock_chain",
          "tapx_run_test_idle", "tapx_unlock", "tapx_unlock_chain"}},
        {"QuadSpiFlashLoader", make<QPFL_RUN>(),
         {"tapx_access_dr", "tapx_access_ir", "tapx_delay", "tapx_flush", "tapx_lock", "tapx_lock_chain", "tapx_unlock",
          "tapx_unlock_chain"}},
        {"Talvi", make<TALVI_RUN>(),
         {"tapx_access_dr_multiple", "tapx_access_ir_multiple", "tapx_delay", "tapx_flush", "tapx_lock",
          "tapx_lock_chain", "tapx_unlock", "tapx_unlock_chain"}},
        {"Lorix1", make<LORIX1_RUN>(),
         {"tapx_get_parameter", "tapx_lock_chain", "tapx_set_parameter", "tapx_unlock_chain"}},
        {"Dravo", make<DRAVO_RUN>(),
         {"tapx_get_parameter", "tapx_lock_chain", "tapx_set_parameter", "tapx_unlock_chain"}},
    };
    // The table is built on the first call and lives until the program ends, so references to it
    // and to its rows stay valid between calls.
    return rows;
}

const FAMILY_ROW& family_row(const std::string& name)
{
    for (const FAMILY_ROW& row : family_rows())
        if (name == row.name)
            return row;
    // ADD_FAILURE marks the test as failed but does not stop it, so a valid row still has to be
    // returned. The caller then goes on with the first row, "Sram", and the unknown name stands in
    // the failure message.
    ADD_FAILURE() << name;
    return family_rows().front();
}

} // namespace faultsweep
