#include "pgmdev_dev_info_manager.h"

#include <vector>

namespace {

const std::vector<PGMDEV_FAMILY_RECORD>& records()
{
    static const std::vector<PGMDEV_FAMILY_RECORD> table = [] {
        std::vector<PGMDEV_FAMILY_RECORD> out;
        for (std::size_t i = 0; i < devdb_family_count(); ++i) {
            const DEVDB_FAMILY* f = devdb_family(i);
            out.push_back(PGMDEV_FAMILY_RECORD{f->code, f->name, f->sram_config ? 1u : 0u});
        }
        return out;
    }();
    return table;
}

} // namespace

PGMDEV_DEV_INFO_MANAGER::PGMDEV_DEV_INFO_MANAGER(bool, unsigned) {}

unsigned PGMDEV_DEV_INFO_MANAGER::get_n_family_records() const
{
    return unsigned(records().size());
}

const PGMDEV_FAMILY_RECORD* PGMDEV_DEV_INFO_MANAGER::get_family_record(unsigned index) const
{
    return index < records().size() ? &records()[index] : nullptr;
}

// --- Key provisioning

PGMDEV_DEVICE_RECORD* PGMDEV_DEV_INFO_MANAGER::get_db_by_device(unsigned device) const
{
    const DEVDB_PART* part = devdb_find_part_by_device(device);
    if (!part)
        return nullptr;
    const DEVDB_DEV_INFO* info = devdb_find_dev_info(device);
    return new PGMDEV_DEVICE_RECORD{device, part->name, info ? info->version : nullptr};
}
// --- End of key provisioning
