#include "pgm_device_index.h"

#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <strings.h>

namespace {

struct INDEX {
    std::deque<PGM_DEVICE> parts;  // one per database part, in table order
    std::vector<std::unique_ptr<PGM_DEVICE>> user_devices;
    std::mutex mutex;              // guards user_devices

    INDEX()
    {
        for (std::size_t i = 0; i < devdb_part_count(); ++i)
            parts.emplace_back(*devdb_part(i));
    }
};

INDEX& the_index()
{
    static INDEX index;
    return index;
}

const PGM_DEVICE* find_by_name(INDEX& index, const char* name, bool* is_user_device)
{
    for (const PGM_DEVICE& device : index.parts)
        if (strcasecmp(device.get_name().c_str(), name) == 0) {
            if (is_user_device)
                *is_user_device = false;
            return &device;
        }
    for (const auto& device : index.user_devices)
        if (strcasecmp(device->get_name().c_str(), name) == 0) {
            if (is_user_device)
                *is_user_device = true;
            return device.get();
        }
    return nullptr;
}

bool found_by_idcode(const PGM_DEVICE& device, unsigned idcode, bool exact)
{
    const DEVDB_PART* part = device.get_part();
    if (part && (!part->has_idcode || (part->flags & DEVDB_PART_SHARED_IDCODE)))
        return false;
    const PGM_JTAG_INFO* info = device.get_jtag_info();
    // A device without IDCODE register "answers" 0; that says nothing about
    // which device it is.
    return !info->has_no_idcode() && info->compare_idcode(idcode, exact);
}

}  // namespace

const PGM_DEVICE* PGM_DEVICE_INDEX::lookup_device(const char* name, bool* is_user_device)
{
    if (!name || !*name)
        return nullptr;
    INDEX& index = the_index();
    std::lock_guard<std::mutex> lock(index.mutex);
    return find_by_name(index, name, is_user_device);
}

const PGM_DEVICE* PGM_DEVICE_INDEX::lookup_device(const std::string& name, bool* is_user_device)
{
    return lookup_device(name.c_str(), is_user_device);
}

const PGM_DEVICE* PGM_DEVICE_INDEX::lookup_device(unsigned idcode, bool exact)
{
    INDEX& index = the_index();
    std::lock_guard<std::mutex> lock(index.mutex);
    for (const PGM_DEVICE& device : index.parts)
        if (found_by_idcode(device, idcode, exact))
            return &device;
    for (const auto& device : index.user_devices)
        if (found_by_idcode(*device, idcode, exact))
            return device.get();
    return nullptr;
}

const PGM_DEVICE* PGM_DEVICE_INDEX::lookup_device(DEV_DEVICE_ENUM code)
{
    if (code == DEV_DEVICE_NONE)
        return nullptr;
    for (const PGM_DEVICE& device : the_index().parts)
        if (device.get_device_code() == code)
            return &device;
    return nullptr;
}

const PGM_DEVICE* PGM_DEVICE_INDEX::lookup_unknown_device(unsigned idcode, bool* made, bool create,
                                                         unsigned ir_length)
{
    if (made)
        *made = false;
    char name[32];
    std::snprintf(name, sizeof name, "UNKNOWN_%08X", idcode);
    INDEX& index = the_index();
    std::lock_guard<std::mutex> lock(index.mutex);
    if (const PGM_DEVICE* device = find_by_name(index, name, nullptr))
        return device;
    if (!create)
        return nullptr;
    index.user_devices.push_back(std::make_unique<PGM_DEVICE>(
        name, PGM_JTAG_INFO(ir_length, idcode, 0xFFFFFFFF, 0, 0, 0)));
    if (made)
        *made = true;
    return index.user_devices.back().get();
}

bool PGM_DEVICE_INDEX::add_user_device(const char* name, const PGM_JTAG_INFO& jtag_info)
{
    if (!name || !*name)
        return false;
    INDEX& index = the_index();
    std::lock_guard<std::mutex> lock(index.mutex);
    if (find_by_name(index, name, nullptr))
        return false;
    index.user_devices.push_back(std::make_unique<PGM_DEVICE>(name, jtag_info));
    return true;
}

bool PGM_DEVICE_INDEX::remove_user_device(const char* name)
{
    if (!name)
        return false;
    INDEX& index = the_index();
    std::lock_guard<std::mutex> lock(index.mutex);
    for (auto it = index.user_devices.begin(); it != index.user_devices.end(); ++it)
        if (strcasecmp((*it)->get_name().c_str(), name) == 0) {
            index.user_devices.erase(it);
            return true;
        }
    return false;
}

bool PGM_DEVICE_INDEX::remove_user_device(const PGM_DEVICE* device)
{
    INDEX& index = the_index();
    std::lock_guard<std::mutex> lock(index.mutex);
    for (auto it = index.user_devices.begin(); it != index.user_devices.end(); ++it)
        if (it->get() == device) {
            index.user_devices.erase(it);
            return true;
        }
    return false;
}

std::vector<const PGM_DEVICE*> PGM_DEVICE_INDEX::get_device_list()
{
    INDEX& index = the_index();
    std::lock_guard<std::mutex> lock(index.mutex);
    std::vector<const PGM_DEVICE*> list;
    for (const PGM_DEVICE& device : index.parts)
        list.push_back(&device);
    for (const auto& device : index.user_devices)
        list.push_back(device.get());
    return list;
}

bool PGM_DEVICE_INDEX::is_brell_kedra_device(const PGM_DEVICE* device)
{
    const DEVDB_PART* part = device ? device->get_part() : nullptr;
    return part && part->user_family == DEV_FAMILY_KEDRA &&
           (part->flags & DEVDB_PART_BEHIND_CONTROLLER);
}
