#include "talvi_speed_bench.h"

#include "devdb.h"
#include "pgm_device_index.h"
#include "pgmio_bitfield.h"
#include "tapx_client_sim.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <dirent.h>
#include <unistd.h>

namespace farnowtest {

namespace {
constexpr const char* PART = "TALVI10";
}

std::vector<uint8_t> random_image(unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> image(FLASH_BYTES);
    for (uint8_t& b : image)
        b = uint8_t(gen());
    std::fill(image.begin() + DONE_WORD, image.begin() + DONE_WORD + 2 * WIDTH / 8, 0xFF);
    return image;
}

TalviSpeedDevice add_talvi_speed_device(sim::Cable& cable, unsigned memories, unsigned depth)
{
    TalviSpeedDevice d;
    d.tap = &cable.add_device(tapx_sim_part_desc(PART));
    const sim::DeviceDesc& desc = d.tap->desc();
    d.fpga = std::make_shared<sim::SramFpga>(desc);
    d.fpga->expect(sim::talvi_speed_bitstream(desc.fact("config_bits") / 8));
    d.fpga->keep_received = false;
    d.flash = std::make_shared<sim::TalviFlash>(desc, BLOCKS, DONE_WORD, WIDTH, FLASH_ID, DONE_HELD);
    d.design = std::make_shared<sim::TalviSpeedDesign>(desc, d.fpga);
    d.hub = std::make_shared<sim::DebugHub>();
    d.core = std::make_shared<sim::TalviCoreNode>(*d.flash, BLOCKS, memories, depth);
    d.hub->add_node(d.core);
    std::weak_ptr<sim::TalviSpeedDesign> design = d.design;
    d.hub->set_presence([design] {
        auto running = design.lock();
        return running && running->running();
    });
    d.tap->attach(d.fpga);
    d.tap->attach(d.flash);
    d.tap->attach(d.design);
    d.tap->attach(d.hub);
    return d;
}

std::string write_talvi_speed_image(const std::string& directory)
{
    const DEVDB_PART* part = devdb_find_part(PART);
    if (!part)
        return "";
    const std::vector<uint8_t> stream = sim::talvi_speed_bitstream(part->config_bits / 8);
    const std::string path = directory + "/talvi10_speedmode.rbf";
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out)
        return "";
    bool ok = std::fwrite(stream.data(), 1, stream.size(), out) == stream.size();
    ok = std::fclose(out) == 0 && ok;
    return ok ? path : "";
}

TalviSpeedDevice add_talvi_speed(sim::Cable& cable, std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>>& elements,
                                 std::vector<PGM_CHAIN_ELEMENT*>& chain, unsigned op_mask,
                                 const std::vector<uint8_t>& image, const std::string& directory, unsigned memories,
                                 unsigned depth)
{
    TalviSpeedDevice d = add_talvi_speed_device(cable, memories, depth);
    elements.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(PGM_DEVICE_INDEX::lookup_device(PART, nullptr)));
    d.element = elements.back().get();
    d.element->set_operation_mask(op_mask);
    d.element->set_tap_position(unsigned(chain.size()));
    chain.push_back(d.element);
    const std::string pof = directory + "/design.pof";
    d.element->set_file_path(FIO_PATH(pof));
    auto* data = new PGMIO_BITFIELD(pof.c_str(), 0);
    data->set_data(image.data(), unsigned(image.size() * 8));
    d.element->set_bitfield(data);
    d.image_path = write_talvi_speed_image(directory);
    return d;
}

ImageFolder::ImageFolder()
{
    char name[] = "/tmp/pgm_talvi_speed_XXXXXX";
    const char* made = mkdtemp(name);
    m_path = made ? made : "/tmp";
}

ImageFolder::~ImageFolder()
{
    if (m_path == "/tmp")
        return;
    if (DIR* d = opendir(m_path.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                std::remove((m_path + "/" + name).c_str());
        }
        closedir(d);
    }
    rmdir(m_path.c_str());
}

} // namespace farnowtest
