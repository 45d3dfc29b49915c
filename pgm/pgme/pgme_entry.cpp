// The plain entry points that program one device of a scanned chain from one
// file: the chain is built from what the JTAG server reads, and engage runs
// on it in JTAG mode.
#include "pgme_entry.h"

#include "pgm_chain_element.h"
#include "pgm_device_index.h"
#include "pgme_engine.h"
#include "pgme_msgs.h"
#include "pgmio_pof_image_writer.h"
#include "tapx_client.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr unsigned FIND_HARDWARE_MS = 10000;
constexpr unsigned CHAIN_LOCK_MS = 3000;
// The part of the operation argument that only clears the device's own
// operations.
constexpr unsigned OWN_OPERATIONS_OFF = 0x80000000u;

// What the call made and must release on every path.
struct CALL_STATE {
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    std::vector<const PGM_DEVICE*> made_devices;
    std::string temporary_file;

    ~CALL_STATE()
    {
        // The elements go first: they point at the user devices.
        for (PGM_CHAIN_ELEMENT* element : chain)
            delete element;
        for (const PGM_DEVICE* device : made_devices)
            PGM_DEVICE_INDEX::remove_user_device(device);
        if (!temporary_file.empty())
            std::remove(temporary_file.c_str());
    }
};

// Reads the chain under the chain lock; the JTAG clock may settle while the
// chain is scanned, and that is reported. False when the chain cannot be read.
bool read_chain(TAPX_CHAIN* chain, std::vector<TAPX_DEVICE>* records)
{
    if (tapx_lock_chain(chain, CHAIN_LOCK_MS) != 0)
        return false;
    const bool auto_adjust = PGME_PROGRAMMER::is_jtagclk_auto_adjust_enabled(chain);
    const unsigned clock_before = auto_adjust ? PGME_PROGRAMMER::get_jtagclk(chain) : 0;

    unsigned count = 0;
    TAPX_ERROR error = tapx_read_device_chain(chain, &count, nullptr, true);
    if (error == TAPX_ERR_BUFFER_TOO_SMALL && count > 0) {
        records->assign(count, TAPX_DEVICE{});
        error = tapx_read_device_chain(chain, &count, records->data(), true);
        records->resize(error == 0 ? count : 0);
    } else if (error == 0) {
        records->clear();
    }

    if (auto_adjust) {
        const unsigned clock_after = PGME_PROGRAMMER::get_jtagclk(chain);
        if (clock_after != clock_before) {
            const std::string text = PGME_PROGRAMMER::convert_jtagclk_to_string(clock_after, true);
            if (!text.empty())
                pgme_post_msg(MSG_PGME::I::HARDWARE_FREQUENCY_AUTO_ADJUSTED(text));
        }
    }
    tapx_unlock_chain(chain);
    return error == 0;
}

// The database device of a scanned position: by the name the server gives
// it, by the part of that name before a '/', by its IDCODE; null when none.
const PGM_DEVICE* lookup_known_device(const TAPX_DEVICE& record)
{
    const std::string name = record.name ? record.name : "";
    if (!name.empty()) {
        if (const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(name, nullptr))
            return device;
        const size_t slash = name.find('/');
        if (slash != std::string::npos && slash > 0)
            if (const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(name.substr(0, slash), nullptr))
                return device;
    }
    return PGM_DEVICE_INDEX::lookup_device(record.idcode, false);
}

// The device of a scanned position that is not the one to program: the
// known device, else an unknown device made for the call (noted in `state`).
const PGM_DEVICE* lookup_scanned_device(const TAPX_DEVICE& record, CALL_STATE& state)
{
    if (const PGM_DEVICE* device = lookup_known_device(record))
        return device;
    bool made = false;
    // The made device takes the measured IR length, so that BYPASS pads it
    // correctly.
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_unknown_device(record.idcode, &made, true, record.ir_length);
    if (made)
        state.made_devices.push_back(device);
    return device;
}

// The element to program: its file read for the scanned device (a raw
// bitstream names none), and the operations set.
PGM_CHAIN_ELEMENT* make_target(const char* file, unsigned ops, const PGM_DEVICE* scanned, CALL_STATE& state)
{
    std::string path = file ? file : "";
    if (PGMIO_POF_IMAGE_WRITER::is_pof_image(path)) {
        if (!PGMIO_POF_IMAGE_WRITER::write_pof_image(&path))
            return nullptr;
        state.temporary_file = path;
    }
    std::unique_ptr<PGM_CHAIN_ELEMENT> element(new PGM_CHAIN_ELEMENT());
    element->set_device(scanned);
    element->set_operation_mask(PGM_OP_PROGRAM);
    element->set_file_path(FIO_PATH(path));
    if (!PGM_CHAIN_ELEMENT::create_chain_element(element.get(), true, nullptr, true, PGMIO_CONFIG_SCHEME_PS, false,
                                                 false, false))
        return nullptr;
    if (ops != DEFAULT_STATE) {
        if (ops & OWN_OPERATIONS_OFF) {
            element->set_operation_mask(0);
            ops &= ~OWN_OPERATIONS_OFF;
        }
        for (unsigned child = 0; child < element->get_n_children(); ++child)
            if (element->get_child_kind(child) == PGM_POF_BLOCK_PARTITION)
                element->set_child_operation_mask(ops, child);
    }
    return element.release();
}

} // namespace

bool pgme_program_device_in_chain(unsigned cable, unsigned index, const char* file, unsigned* meter, unsigned ops,
                                  unsigned* result, bool inner)
{
    TAPX_HARDWARE hardware{};
    std::vector<TAPX_DEVICE> records;
    if (tapx_find_hardware(cable, &hardware, FIND_HARDWARE_MS) != 0 || !read_chain(hardware.chain, &records) ||
        index >= records.size()) {
        pgme_post_msg(MSG_PGME::E::GLINTSCOPE_OPEN_PROGRAMMER_FAILURE());
        return false;
    }

    CALL_STATE state;
    for (size_t position = 0; position < records.size(); ++position) {
        PGM_CHAIN_ELEMENT* element;
        if (position == index) {
            element = make_target(file, ops, lookup_known_device(records[position]), state);
            if (!element)
                return false;
        } else {
            const PGM_DEVICE* device = lookup_scanned_device(records[position], state);
            if (!device) {
                pgme_post_msg(MSG_PGME::E::GLINTSCOPE_OPEN_PROGRAMMER_FAILURE());
                return false;
            }
            element = new PGM_CHAIN_ELEMENT();
            element->set_device(device);
            element->set_operation_mask(0);
        }
        element->set_tap_position(unsigned(position));
        state.chain.push_back(element);
    }

    PGME_PROGRAMMER programmer;
    programmer.set_external_progress_meter(meter);
    programmer.set_inner_run(inner);
    if (!programmer.set_hardware(cable))
        return false;
    return programmer.engage(PGM_MODE_JTAG, &state.chain, false, result);
}

bool pgme_export_program_device_in_chain(unsigned cable, unsigned index, const char* file, unsigned* meter,
                                         bool* result)
{
    const bool ok = pgme_program_device_in_chain(cable, index, file, meter, DEFAULT_STATE, nullptr);
    if (result)
        *result = ok;
    return ok;
}
