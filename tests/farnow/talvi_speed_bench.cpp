/*
 * Builds simulated TALVI parts able to run a speed-mode design, along with the host-side element
 * and files that programming them needs. The flash layout is read from the part's PCF record and
 * shapes the simulated flash, the programming core and the random images alike. The full set-up
 * adds the device to the cable first, then its chain element, and last the speed-mode stream
 * beside the element's POF path. One generator makes both the stream the simulated SRAM expects
 * and the one in the file, so the two sizes must agree.
 */
#include "talvi_speed_bench.h"

#include "devdb.h"
#include "pgm_device_index.h"
#include "pgm_pcf_container.h"
#include "pgmio_bitfield.h"
#include "tapx_client_sim.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <random>
#include <system_error>

namespace farnowtest {

namespace {

std::string lower(const char* part)
{
    std::string name = part;
    // std::tolower is undefined for negative values other than EOF, hence the cast where char is
    // signed.
    for (char& c : name)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

} // namespace

TalviLayout talvi_layout(const char* part)
{
    TalviLayout layout;
    const PGM_PCF_FILE_INFO* pcf = PGM_PCF_CONTAINER::instance()->get_pcf_file_info(lower(part), 1);
    if (!pcf)
        return layout;
    layout.flash_id = pcf->flash_id;
    // The three lists run in parallel; stopping at the shortest keeps every index valid in a
    // record with uneven lists.
    const size_t n = std::min({pcf->region_kinds.size(), pcf->region_widths.size(), pcf->region_addresses.size()});
    for (size_t k = 0; k < n; ++k) {
        const unsigned kind = pcf->region_kinds[k];
        // The done-bits region gives an address and a width but is no block, so it adds nothing to
        // blocks or flash_bytes.
        if (kind == PGM_PCF_REGION_DONE_BITS) {
            layout.done_word = pcf->region_addresses[k];
            layout.width = pcf->region_widths[k];
            continue;
        }
        // The DSM (kind 6) is slot 0; the blocks' kinds are their slots.
        const sim::TalviFlash::Block block{kind == 6 ? 0 : kind, pcf->region_addresses[k], pcf->region_widths[k] / 8};
        layout.blocks.push_back(block);
        // Regions may come in any order, so the highest end is kept: for TALVI10, block 5 gives
        // 0x6800 + 0x4000 = 0xA800.
        layout.flash_bytes = std::max(layout.flash_bytes, block.start + block.bytes);
    }
    std::sort(layout.blocks.begin(), layout.blocks.end(),
              [](const sim::TalviFlash::Block& a, const sim::TalviFlash::Block& b) { return a.slot < b.slot; });
    return layout;
}

std::shared_ptr<sim::TalviFlash> make_talvi_flash(const sim::DeviceDesc& desc, const TalviLayout& layout)
{
    return std::make_shared<sim::TalviFlash>(desc, layout.blocks, layout.done_word, layout.width, layout.flash_id,
                                             DONE_HELD);
}

// The same seed and part repeat the same bytes. A part without a record yields an empty image.
std::vector<uint8_t> random_image(unsigned seed, const char* part)
{
    const TalviLayout layout = talvi_layout(part);
    std::mt19937 gen(seed);
    std::vector<uint8_t> image(layout.flash_bytes);
    for (uint8_t& b : image)
        b = uint8_t(gen());
    // Two adjacent done words are erased: at 128 bits each that is 32 bytes, 0x400 to 0x41F on
    // TALVI10. The test keeps the fill inside the image.
    if (layout.flash_bytes >= layout.done_word + 2 * layout.width / 8)
        std::fill(image.begin() + layout.done_word, image.begin() + layout.done_word + 2 * layout.width / 8, 0xFF);
    return image;
}

TalviSpeedDevice add_talvi_speed_device(sim::Cable& cable, unsigned memories, unsigned depth, const char* part)
{
    const TalviLayout layout = talvi_layout(part);
    TalviSpeedDevice d;
    d.tap = &cable.add_device(tapx_sim_part_desc(part));
    const sim::DeviceDesc& desc = d.tap->desc();
    d.fpga = std::make_shared<sim::SramFpga>(desc);
    d.fpga->expect(sim::talvi_speed_bitstream(desc.fact("config_bits") / 8));
    d.fpga->keep_received = false;
    d.flash = make_talvi_flash(desc, layout);
    d.design = std::make_shared<sim::TalviSpeedDesign>(desc, d.fpga);
    d.hub = std::make_shared<sim::DebugHub>();
    d.core = std::make_shared<sim::TalviCoreNode>(*d.flash, layout.blocks, memories, depth);
    d.hub->add_node(d.core);
    // The hub's callback holds the design weakly, so it does not prolong its life; once the design
    // is gone the hub's presence test returns false.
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

std::string write_talvi_speed_image(const std::string& directory, const char* part)
{
    const DEVDB_PART* record = devdb_find_part(part);
    if (!record)
        return "";
    const std::vector<uint8_t> stream = sim::talvi_speed_bitstream(record->config_bits / 8);
    const std::string path = directory + "/" + lower(part) + "_speedmode.rbf";
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out)
        return "";
    bool ok = std::fwrite(stream.data(), 1, stream.size(), out) == stream.size();
    // fclose is evaluated first so the file is closed even after a short write, and its result
    // counts because buffered data may fail only then.
    ok = std::fclose(out) == 0 && ok;
    return ok ? path : "";
}

// The caller's elements vector owns the new element while chain holds a bare pointer, so elements
// must outlive chain's use.
TalviSpeedDevice add_talvi_speed(sim::Cable& cable, std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>>& elements,
                                 std::vector<PGM_CHAIN_ELEMENT*>& chain, unsigned op_mask,
                                 const std::vector<uint8_t>& image, const std::string& directory, unsigned memories,
                                 unsigned depth, const char* part)
{
    TalviSpeedDevice d = add_talvi_speed_device(cable, memories, depth, part);
    elements.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(PGM_DEVICE_INDEX::lookup_device(part, nullptr)));
    d.element = elements.back().get();
    d.element->set_operation_mask(op_mask);
    // Taken before the push_back, so the first element gets position 0.
    d.element->set_tap_position(unsigned(chain.size()));
    chain.push_back(d.element);
    // Only the path is used here; the data come from image, and no POF is written.
    const std::string pof = directory + "/design.pof";
    d.element->set_file_path(FIO_PATH(pof));
    auto* data = new PGMIO_BITFIELD(pof.c_str(), 0);
    data->set_data(image.data(), unsigned(image.size() * 8));
    d.element->set_bitfield(data);
    // A failed write shows only as an empty image_path.
    d.image_path = write_talvi_speed_image(directory, part);
    return d;
}

ImageFolder::ImageFolder()
{
    // mkdtemp rewrites the X's in place, so this must be a writable array.
    char name[] = "/tmp/pgm_talvi_speed_XXXXXX";
    const char* made = mkdtemp(name);
    if (!made) {
        // Without a folder of its own the fixture would write into (and
        // then empty) a shared one.
        std::perror("ImageFolder: mkdtemp");
        std::abort();
    }
    m_path = made;
}

ImageFolder::~ImageFolder()
{
    // The error_code overload reports file-system errors here instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

} // namespace farnowtest
