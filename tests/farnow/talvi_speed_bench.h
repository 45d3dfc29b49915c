// A TALVI part that can run its speed-mode design, for the tests and the
// benchmark of speed-mode programming: the TAP with the SRAM configuration
// (expecting the speed-mode stream), the whole on-chip flash, the design's
// tracker and the debug hub it carries with the programming core (node 24),
// present only while the design runs; plus the speed-mode image file where
// the device model looks for it (beside the element's POF). The part is
// TALVI10 unless told; its flash is laid out by its programming constants.
//
// What the fixture offers (namespace farnowtest):
//   BLOCKS, FLASH_BYTES, DONE_WORD, WIDTH, FLASH_ID, DONE_HELD
//       the TALVI10 flash as its programming constants lay it out
//   TalviLayout talvi_layout(const char* part)
//       any TALVI part's flash as its programming constants lay it out
//   std::shared_ptr<sim::TalviFlash> make_talvi_flash(const sim::DeviceDesc&,
//                                                     const TalviLayout&)
//       the simulated flash of that layout
//   std::vector<uint8_t> random_image(unsigned seed, const char* part)
//       a whole-flash image, its done words erased as files carry them
//   TalviSpeedDevice add_talvi_speed_device(sim::Cable& cable,
//                                           unsigned memories, unsigned depth,
//                                           const char* part)
//       adds the TAP and its models to the cable's chain; the core has
//       `memories` memories of 2^`depth` words
//   std::string write_talvi_speed_image(const std::string& directory,
//                                       const char* part)
//       writes "<part>_speedmode.rbf" (lower case; the stream the device
//       expects) into `directory`; its path, "" when it cannot be written
//   TalviSpeedDevice add_talvi_speed(sim::Cable& cable,
//       std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>>& elements,
//       std::vector<PGM_CHAIN_ELEMENT*>& chain, unsigned op_mask,
//       const std::vector<uint8_t>& image, const std::string& directory,
//       unsigned memories, unsigned depth, const char* part)
//       the device, its host element (operation mask `op_mask`, file
//       "<directory>/design.pof", programming data `image`, the whole
//       flash) and the speed-mode image in `directory`
//   ImageFolder
//       a fresh folder under /tmp, removed with what it holds; the test
//       aborts when none can be made
#pragma once

#include "pgm_chain_element.h"
#include "sim_cable.h"
#include "sim_fpga.h"
#include "sim_fpga_flash.h"
#include "sim_hub.h"
#include "sim_talvi_core.h"
#include "sim_tap.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace farnowtest {

// The TALVI10 flash as its programming constants lay it out.
inline const std::vector<sim::TalviFlash::Block> BLOCKS = {
    {0, 0x0, 0x800}, {1, 0x800, 0x1000}, {2, 0x1800, 0x1000}, {3, 0x2800, 0x2000}, {4, 0x4800, 0x2000},
    {5, 0x6800, 0x4000}};
constexpr uint32_t FLASH_BYTES = 0xA800;
constexpr uint32_t DONE_WORD = 0x400;
constexpr unsigned WIDTH = 128;
constexpr uint32_t FLASH_ID = 0x0A5C3E01;
// A done word as the flash holds it (bit 0 shifted first).
constexpr uint32_t DONE_HELD = 0xFFFF0000;

constexpr const char* DEFAULT_PART = "TALVI10";

struct TalviLayout {
    std::vector<sim::TalviFlash::Block> blocks; // the DSM and blocks 1 to 5
    uint32_t flash_bytes = 0;                   // the end of the highest block
    uint32_t done_word = 0;                     // byte address of the first done word
    unsigned width = 0;                         // done-word width, bits
    uint32_t flash_id = 0;
};

// The part's layout; one without blocks when the part has no flash record.
TalviLayout talvi_layout(const char* part);

std::shared_ptr<sim::TalviFlash> make_talvi_flash(const sim::DeviceDesc& desc, const TalviLayout& layout);

// A whole-flash image of `seed`; the done words erased, as files carry them.
std::vector<uint8_t> random_image(unsigned seed, const char* part = DEFAULT_PART);

struct TalviSpeedDevice {
    sim::Tap* tap = nullptr;
    std::shared_ptr<sim::SramFpga> fpga;
    std::shared_ptr<sim::TalviFlash> flash;
    std::shared_ptr<sim::TalviSpeedDesign> design;
    std::shared_ptr<sim::DebugHub> hub;
    std::shared_ptr<sim::TalviCoreNode> core;
    PGM_CHAIN_ELEMENT* element = nullptr; // add_talvi_speed only
    std::string image_path;               // add_talvi_speed only
};

TalviSpeedDevice add_talvi_speed_device(sim::Cable& cable, unsigned memories, unsigned depth,
                                        const char* part = DEFAULT_PART);

std::string write_talvi_speed_image(const std::string& directory, const char* part = DEFAULT_PART);

TalviSpeedDevice add_talvi_speed(sim::Cable& cable, std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>>& elements,
                                 std::vector<PGM_CHAIN_ELEMENT*>& chain, unsigned op_mask,
                                 const std::vector<uint8_t>& image, const std::string& directory, unsigned memories,
                                 unsigned depth, const char* part = DEFAULT_PART);

class ImageFolder {
public:
    ImageFolder();
    ~ImageFolder();
    ImageFolder(const ImageFolder&) = delete;
    ImageFolder& operator=(const ImageFolder&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

} // namespace farnowtest
