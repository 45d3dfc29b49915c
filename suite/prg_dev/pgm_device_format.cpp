#include "pgm_device.h"

#include <cstring>

namespace {

struct FORMAT_ENTRY {
    const char* part;
    PGM_DEVICE_FORMAT format;
};

// The secure-device-manager parts, by part name; the first generation's
// descriptors carry no version.
const FORMAT_ENTRY DEVICE_FORMATS[] = {
    {"sx10a", {false, ""}},
    {"sx20a", {true, "1.5"}},
    {"sx30a", {true, "1.0"}},
    {"sx40a", {true, "2.0"}},
    {"sx50a", {true, "1.5"}},
};

} // namespace

const PGM_DEVICE_FORMAT* PGM_DEVICE::get_device_format() const
{
    if (m_part == nullptr)
        return nullptr;
    for (const FORMAT_ENTRY& entry : DEVICE_FORMATS)
        if (std::strcmp(entry.part, m_part->name) == 0)
            return &entry.format;
    return nullptr;
}
