// The programmer's chain services: the check of a chain against the
// programming mode, the legality of operations by device family, device
// lookup through the device model, the dummy-bit view of the physical chain,
// the flash check of serial-flash-loader elements and the chain-description
// files.
#include "pgme_engine.h"

#include "japi_manual.h"
#include "pgm_debug.h"
#include "pgm_device_index.h"
#include "pgme_msgs.h"
#include "pgmio_cdf.h"
#include "pgmio_device_file_reader.h"
#include "sup_gen.h"
#include "sup_ini.h"
#include "vordan_fmt.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

namespace {

// Family codes above this one belong to no supported family.
constexpr unsigned MAX_FAMILY = 78;
// A device carries two family codes: FAMILY_ASC is tested against both the user family code and
// the family code, FAMILY_SDM and FAMILY_TALVI against the user family code, and FAMILY_DUMMY
// against the family code.
constexpr unsigned FAMILY_ASC = 10;
constexpr unsigned FAMILY_SDM = 44;
constexpr unsigned FAMILY_TALVI = 77;
constexpr unsigned FAMILY_DUMMY = 56;

// Bits of an element's operation mask. The masks of the legality table are built from the same
// bits: 0x8f, for instance, holds these three operations 0x01, 0x04 and 0x08 together with 0x02
// and 0x80.
constexpr unsigned OP_PROGRAM = 0x01;
constexpr unsigned OP_BLANK_CHECK = 0x04;
constexpr unsigned OP_EXAMINE = 0x08;
constexpr unsigned OP_CLAMP = 0x40;
// Device-manager requests that the unified algorithm serves.
constexpr unsigned OP_SDM_REQUEST_A = 0x800;
constexpr unsigned OP_SDM_REQUEST_B = 0x1000;
// A host bit that no legality test looks at.
constexpr unsigned OP_IGNORED = 0x200;
// What a TALVI or device-manager element may ask for: all but secure and
// checksum.
constexpr unsigned FLASH_FPGA_OPERATIONS = 0xcf;

// The name under which the device index is asked for the device of a dummy element; without that
// entry no chain with dummy bits can be built.
constexpr const char* DUMMY_PART = "PGM_DUMMY_PART";

void debug_line(const char* text)
{
    // The text goes in as an argument and not as the format, so a percent sign in it is printed as
    // it stands.
    msg_vdebug_impl(MSG_D_LEVEL_2, "%s", text);
}

// The caller passes its own __LINE__, because the macro used in here would give the same line for
// every report.
void internal_error(const std::string& text, int line)
{
    MSG_INTERNAL_ERROR::report(text.c_str(), "PGME", __FILE__, line);
}

// --- Legality of operations by mode and family --------------------------------

// Which devices a row is about.
enum class LEGAL_TEST {
    PASSIVE_SERIAL_FLAG,  // the capability record's passive-serial flag
    USER_FAMILY,          // the user family code is one of `codes`
    FAMILY_CODE,          // the family code is one of `codes`
    FAMILY_RANGE,         // the family code lies in codes[0] .. codes[1]
    CONFIG_DELAY,         // a non-zero configuration delay
    ANY,
};

// What else must hold for the row to apply.
enum class LEGAL_WHEN {
    ALWAYS,
    EXT_RBF,
    EXT_SOF,
    EXT_JIC,
    EXT_SOF_JIC_SIF_OR_FLAG2,
    NO_EXT_NO_FLAG1,
    ALLOW_INVALID_FAMILY,  // INI "PGME_ALLOW_INVALID_FAMILY"
};

// ILLEGAL and UNSUPPORTED_FAMILY both make device_is_legal return false with the mask untouched;
// they differ only in the internal error that the latter reports.
enum class LEGAL_OUTCOME {
    MASK,                // legal, with `mask`
    ILLEGAL,             // false, the mask untouched
    UNSUPPORTED_FAMILY,  // an internal error: no row may read such a family
};

struct LEGALITY_ROW {
    PGM_PROGRAMMING_MODE mode;
    LEGAL_TEST test;
    // An entry 0 ends a list, so family 0 can't be listed and is matched by the range {0, 0}
    // instead. In a range, 0 is an ordinary bound.
    unsigned codes[6];  // family codes (the list ends at the first 0), or a range
    LEGAL_WHEN when;
    LEGAL_OUTCOME outcome;
    // Read only for the outcome MASK. A mask of 0x00 still means legal: the device may stand in
    // the chain but has no operation to offer.
    unsigned mask;
};

// DEVICE_LEGALITY_TABLE: the rows of a mode are tried in this order and the
// first that applies decides.
const LEGALITY_ROW DEVICE_LEGALITY_TABLE[] = {
    {PGM_MODE_PASSIVE_SERIAL, LEGAL_TEST::PASSIVE_SERIAL_FLAG, {}, LEGAL_WHEN::ALWAYS, LEGAL_OUTCOME::MASK, 0x01},
    {PGM_MODE_PASSIVE_SERIAL, LEGAL_TEST::FAMILY_RANGE, {0, MAX_FAMILY}, LEGAL_WHEN::EXT_RBF, LEGAL_OUTCOME::MASK,
     0x01},
    {PGM_MODE_PASSIVE_SERIAL, LEGAL_TEST::FAMILY_RANGE, {0, MAX_FAMILY}, LEGAL_WHEN::ALWAYS, LEGAL_OUTCOME::ILLEGAL,
     0},
    {PGM_MODE_PASSIVE_SERIAL, LEGAL_TEST::ANY, {}, LEGAL_WHEN::ALWAYS, LEGAL_OUTCOME::UNSUPPORTED_FAMILY, 0},

    {PGM_MODE_IN_SOCKET, LEGAL_TEST::USER_FAMILY, {10, 25, 26, 50, 60, 74}, LEGAL_WHEN::ALWAYS, LEGAL_OUTCOME::MASK,
     0x8f},
    {PGM_MODE_IN_SOCKET, LEGAL_TEST::USER_FAMILY, {45, 47, 48}, LEGAL_WHEN::ALWAYS, LEGAL_OUTCOME::MASK, 0xbf},
    {PGM_MODE_IN_SOCKET, LEGAL_TEST::USER_FAMILY, {46, 49}, LEGAL_WHEN::ALWAYS, LEGAL_OUTCOME::MASK, 0x17},
    {PGM_MODE_IN_SOCKET, LEGAL_TEST::FAMILY_RANGE, {0, MAX_FAMILY}, LEGAL_WHEN::ALWAYS, LEGAL_OUTCOME::ILLEGAL, 0},
    {PGM_MODE_IN_SOCKET, LEGAL_TEST::ANY, {}, LEGAL_WHEN::ALWAYS, LEGAL_OUTCOME::UNSUPPORTED_FAMILY, 0},

    {PGM_MODE_JTAG, LEGAL_TEST::USER_FAMILY, {FAMILY_TALVI}, LEGAL_WHEN::EXT_SOF_JIC_SIF_OR_FLAG2,
     LEGAL_OUTCOME::MASK, 0x01},
    {PGM_MODE_JTAG, LEGAL_TEST::USER_FAMILY, {FAMILY_TALVI}, LEGAL_WHEN::ALWAYS, LEGAL_OUTCOME::MASK,
     FLASH_FPGA_OPERATIONS},
    {PGM_MODE_JTAG, LEGAL_TEST::USER_FAMILY, {FAMILY_SDM}, LEGAL_WHEN::EXT_SOF, LEGAL_OUTCOME::MASK, 0x01},
    {PGM_MODE_JTAG, LEGAL_TEST::USER_FAMILY, {FAMILY_SDM}, LEGAL_WHEN::ALWAYS, LEGAL_OUTCOME::MASK,
     FLASH_FPGA_OPERATIONS},
    {PGM_MODE_JTAG, LEGAL_TEST::CONFIG_DELAY, {}, LEGAL_WHEN::ALWAYS, LEGAL_OUTCOME::MASK, 0x01},
    {PGM_MODE_JTAG, LEGAL_TEST::USER_FAMILY, {25, 26, 41, 50, 74}, LEGAL_WHEN::ALWAYS, LEGAL_OUTCOME::MASK, 0x8f},
    {PGM_MODE_JTAG, LEGAL_TEST::USER_FAMILY, {45, 47}, LEGAL_WHEN::ALWAYS, LEGAL_OUTCOME::MASK, 0xbf},
    {PGM_MODE_JTAG, LEGAL_TEST::USER_FAMILY, {48}, LEGAL_WHEN::ALWAYS, LEGAL_OUTCOME::MASK, 0xff},
    {PGM_MODE_JTAG, LEGAL_TEST::USER_FAMILY, {51, 73}, LEGAL_WHEN::ALWAYS, LEGAL_OUTCOME::MASK, 0xdf},
    {PGM_MODE_JTAG, LEGAL_TEST::USER_FAMILY, {46, 49}, LEGAL_WHEN::ALWAYS, LEGAL_OUTCOME::MASK, 0x17},
    {PGM_MODE_JTAG, LEGAL_TEST::USER_FAMILY, {10, 60}, LEGAL_WHEN::EXT_JIC, LEGAL_OUTCOME::MASK, 0x8f},
    {PGM_MODE_JTAG, LEGAL_TEST::USER_FAMILY, {10, 60}, LEGAL_WHEN::NO_EXT_NO_FLAG1, LEGAL_OUTCOME::MASK, 0x8c},
    {PGM_MODE_JTAG, LEGAL_TEST::USER_FAMILY, {10, 60}, LEGAL_WHEN::ALWAYS, LEGAL_OUTCOME::ILLEGAL, 0},
    {PGM_MODE_JTAG, LEGAL_TEST::FAMILY_RANGE, {1, MAX_FAMILY}, LEGAL_WHEN::ALWAYS, LEGAL_OUTCOME::MASK, 0x00},
    {PGM_MODE_JTAG, LEGAL_TEST::FAMILY_RANGE, {0, 0}, LEGAL_WHEN::ALLOW_INVALID_FAMILY, LEGAL_OUTCOME::MASK, 0x00},
    {PGM_MODE_JTAG, LEGAL_TEST::FAMILY_RANGE, {0, 0}, LEGAL_WHEN::ALWAYS, LEGAL_OUTCOME::ILLEGAL, 0},
    {PGM_MODE_JTAG, LEGAL_TEST::ANY, {}, LEGAL_WHEN::ALWAYS, LEGAL_OUTCOME::UNSUPPORTED_FAMILY, 0},

    {PGM_MODE_ACTIVE_SERIAL, LEGAL_TEST::FAMILY_CODE, {FAMILY_ASC}, LEGAL_WHEN::ALWAYS, LEGAL_OUTCOME::MASK, 0x8f},
    {PGM_MODE_ACTIVE_SERIAL, LEGAL_TEST::ANY, {}, LEGAL_WHEN::ALWAYS, LEGAL_OUTCOME::ILLEGAL, 0},
};

// A list may fill all six entries and then has no closing 0, as {10, 25, 26, 50, 60, 74} does; the
// array's size ends the loop in that case. A code of 0 never matches, since the 0 that would equal
// it is taken as the end of the list first.
bool code_listed(const unsigned (&codes)[6], unsigned code)
{
    for (unsigned listed : codes) {
        if (listed == 0)
            return false;
        if (listed == code)
            return true;
    }
    return false;
}

// Tells whether the device fits the row, before row_holds looks at the file extension and the
// flags. A row applies only when both agree.
bool row_is_about(const LEGALITY_ROW& row, const PGM_DEVICE& device)
{
    switch (row.test) {
    case LEGAL_TEST::PASSIVE_SERIAL_FLAG:
        return device.get_capability().passive_serial;
    case LEGAL_TEST::USER_FAMILY:
        return code_listed(row.codes, device.get_user_family_type());
    case LEGAL_TEST::FAMILY_CODE:
        return code_listed(row.codes, device.get_family_type());
    case LEGAL_TEST::FAMILY_RANGE:
        // Both bounds belong to the range: with {0, 78} family 78 fits, while 79 falls through to
        // the mode's closing row for any device.
        return device.get_family_type() >= row.codes[0] && device.get_family_type() <= row.codes[1];
    case LEGAL_TEST::CONFIG_DELAY:
        return device.get_capability().config_delay_us != 0;
    case LEGAL_TEST::ANY:
        return true;
    }
    return false;
}

// The extension with its dot against the extension table's text of a type.
bool extension_is(const std::string& extension, FIO_EXTENSION_TYPE type)
{
    return gen_strcmp(extension.c_str(), FIO_EXTENSION_TYPE_INFO::get_extension_string(type)) == 0;
}

// Expects the extension in the dotted form that device_is_legal prepares; a bare extension would
// not be recognised as having no file.
bool row_holds(LEGAL_WHEN when, const std::string& extension, bool flag1, bool flag2)
{
    switch (when) {
    case LEGAL_WHEN::ALWAYS:
        return true;
    case LEGAL_WHEN::EXT_RBF:
        return extension_is(extension, FIO_EXTENSION_TYPE_RBF);
    case LEGAL_WHEN::EXT_SOF:
        return extension_is(extension, FIO_EXTENSION_TYPE_SOF);
    case LEGAL_WHEN::EXT_JIC:
        return extension_is(extension, FIO_EXTENSION_TYPE_JIC);
    case LEGAL_WHEN::EXT_SOF_JIC_SIF_OR_FLAG2:
        return extension_is(extension, FIO_EXTENSION_TYPE_SOF) || extension_is(extension, FIO_EXTENSION_TYPE_JIC) ||
               extension_is(extension, FIO_EXTENSION_TYPE_SIF) || flag2;
    case LEGAL_WHEN::NO_EXT_NO_FLAG1:
        // A lone dot is what device_is_legal makes of an empty extension, so this is the case of a
        // device without a programming file.
        return extension == "." && !flag1;
    case LEGAL_WHEN::ALLOW_INVALID_FAMILY:
        // Off unless the setting is present and on; family 0 is then refused over JTAG by the row
        // that follows.
        return cfg_is_on("PGME_ALLOW_INVALID_FAMILY", false);
    }
    return false;
}

// --- Chain check ----------------------------------------------------------------

// User families whose elements may examine only on their own.
constexpr unsigned EXAMINE_ALONE_FAMILIES[] = {25, 26, 48, 47, 73, 51, 49, 46, 45, 74};

// The operation mask of the element's flash partition; false when it does
// not have exactly one.
bool only_partition_mask(const PGM_CHAIN_ELEMENT& element, unsigned* mask)
{
    // With no partition or with several there is no single mask to give, and the caller's variable
    // keeps its value.
    if (element.get_n_children(PGM_POF_BLOCK_PARTITION) != 1)
        return false;
    // The partition may sit at any index among the other children, so all of them are searched;
    // the count above leaves one match.
    for (unsigned i = 0; i < element.get_n_children(); ++i)
        if (element.get_child_kind(i) == PGM_POF_BLOCK_PARTITION)
            *mask = element.get_child_operation_mask(i);
    return true;
}

// A flash partition may be examined only on its own.
bool partition_mask_is_legal(unsigned mask)
{
    // For example 0x08 passes, 0x07 and 0x00 pass because examine is not in them, and 0x09 is
    // refused because it adds program to examine.
    return mask == OP_EXAMINE || !(mask & OP_EXAMINE);
}

// A serial-flash-loader element has exactly one flash partition, which may
// be examined only on its own.
bool loader_partition_is_legal(const PGM_CHAIN_ELEMENT& element)
{
    // A partition count other than one is reported as an internal error and not merely refused,
    // because a loader element is expected to have been built with one.
    unsigned partition = 0;
    if (!only_partition_mask(element, &partition)) {
        internal_error("Expected only one children", __LINE__);
        return false;
    }
    return partition_mask_is_legal(partition);
}

// TALVI and device-manager elements: configured in passive serial, anything
// of the flash-FPGA set over JTAG.
bool flash_fpga_is_legal(PGM_PROGRAMMING_MODE mode, const PGM_CHAIN_ELEMENT& element, unsigned m)
{
    // Starts from the narrow case, an element with SRAM data, which may only be configured. The
    // block below widens it for the others.
    unsigned allowed = OP_PROGRAM;
    if (!element.is_sram_farnow(nullptr) && !element.is_sram_kamir()) {
        // The work of a flash element may be recorded on its partitions and not on the element
        // itself, so their operations are merged into the local copy of the mask.
        for (unsigned i = 0; i < element.get_n_children(); ++i)
            if (element.get_child_kind(i) == PGM_POF_BLOCK_PARTITION)
                m |= element.get_child_operation_mask(i);
        // The caller has already dropped this bit from the element's mask, but the partition masks
        // just merged can bring it back.
        m &= ~OP_IGNORED;
        allowed = FLASH_FPGA_OPERATIONS;
    }
    // Passive serial is accepted whatever operations are asked for; in-socket and active serial
    // are refused by the test after it.
    if (mode == PGM_MODE_PASSIVE_SERIAL)
        return true;
    if (mode != PGM_MODE_JTAG)
        return false;
    // A loader element is judged by its partition alone. This has to come before the general test,
    // which would let examine pass together with other operations.
    if (element.is_sfl() || (element.get_loader_kind_flags() & PGM_LOADER_KIND_SFL_SDM))
        return loader_partition_is_legal(element);
    // The test looks for a shared bit: with 0xcf allowed, 0x01 passes and 0x10 alone gives 0 and
    // is refused. An element with nothing to do is legal too.
    return (m & allowed) != 0 || m == 0;
}

bool element_is_legal(PGM_PROGRAMMING_MODE mode, const PGM_CHAIN_ELEMENT& element)
{
    // Requires an element with a device; check_chain tests for that before it calls.
    const PGM_DEVICE& device = *element.get_device();
    const unsigned full = element.get_operation_mask();
    // Two forms of the mask are in use below: `full` as the host set it and `m` without the
    // ignored bit, so that 0x208 compares equal to examine, 0x08.
    const unsigned m = full & ~OP_IGNORED;
    const unsigned family = device.get_user_family_type();

    // The order of the tests matters from here on: each one that returns hides those after it.
    // These two families must leave first, or a capability flag of the device could send them down
    // another rule.
    if (family == FAMILY_TALVI || family == FAMILY_SDM)
        return flash_fpga_is_legal(mode, element, m);
    // Applies only when one of these operations is the whole request. Any other mask of a
    // status-capable device goes on to the tests below.
    if (device.get_capability().status_capable &&
        (m == OP_BLANK_CHECK || m == OP_EXAMINE || m == OP_SDM_REQUEST_A || m == OP_SDM_REQUEST_B))
        return mode == PGM_MODE_JTAG;
    // Such a device can only be configured, so over JTAG it may have no operation or program
    // alone; in passive serial the mask is not looked at.
    if (device.get_capability().config_delay_us != 0)
        return mode == PGM_MODE_PASSIVE_SERIAL || (mode == PGM_MODE_JTAG && (m == 0 || m == OP_PROGRAM));
    if (std::find(std::begin(EXAMINE_ALONE_FAMILIES), std::end(EXAMINE_ALONE_FAMILIES), family) !=
        std::end(EXAMINE_ALONE_FAMILIES)) {
        if (mode != PGM_MODE_IN_SOCKET && mode != PGM_MODE_JTAG)
            return false;
        // Clamp may accompany examine in these families: 0x48 reduces to 0x08 and passes, while
        // 0x09 stays 0x09 and is refused. A mask without examine passes as it is.
        return !(full & OP_EXAMINE) || (full & ~(OP_CLAMP | OP_IGNORED)) == OP_EXAMINE;
    }
    if (family == FAMILY_ASC) {
        // Over JTAG this family is reachable only through a serial-flash loader, and the loader's
        // partition must then be legal.
        if (mode == PGM_MODE_JTAG)
            return element.is_sfl() && loader_partition_is_legal(element);
        // Stricter than the rule for the families above: clamp is not taken out here, so 0x48
        // differs from 0x08 and is refused.
        if (mode == PGM_MODE_IN_SOCKET || mode == PGM_MODE_ACTIVE_SERIAL)
            return !((full & OP_EXAMINE) && m != OP_EXAMINE);
        return false;
    }
    // The remaining families have no operation of their own and are legal only while idle. A
    // device named "MULTIPLE" is exempt from both the family limit and the idle rule.
    if (family > MAX_FAMILY || m != 0)
        return device.get_name() == "MULTIPLE";
    return true;
}

// --- Dummy-bit chains ------------------------------------------------------------

// The dummy elements that get_device_chain_with_dummy_jtag_bit made and its
// delete frees. A host's own dummy element can sit in the chains handed in;
// it is the host's and is never freed here.
std::mutex g_made_dummies_mutex;
// Kept for the whole process, because the functions that build and free these chains are static
// and have no programmer object to keep it in. Membership here is what marks an element as owned
// by this code, so each insertion must be matched by one erase and one delete.
std::set<const PGM_CHAIN_ELEMENT*> g_made_dummies;

// The element is registered before anyone else sees it; a dummy left out of the set would be taken
// for the host's and never freed.
PGM_CHAIN_ELEMENT* make_dummy_element(const PGM_DEVICE* device)
{
    auto* element = new PGM_CHAIN_ELEMENT(device);
    std::lock_guard<std::mutex> lock(g_made_dummies_mutex);
    g_made_dummies.insert(element);
    return element;
}

// Frees a dummy element made here; false (nothing done) for any other.
bool free_made_dummy(PGM_CHAIN_ELEMENT* element)
{
    {
        std::lock_guard<std::mutex> lock(g_made_dummies_mutex);
        // The erase is test and removal in one step under the lock, so two callers can't both free
        // the same element. The pointer is only compared, not followed.
        if (g_made_dummies.erase(element) == 0)
            return false;
    }
    // Runs after the lock is released, so the element's destructor does not execute while the
    // mutex is held.
    delete element;
    return true;
}

// Undoes a half-built chain: the host's elements in it are left alone, and clearing the vector
// drops the pointers to the freed dummies.
void free_made_dummies(std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    for (PGM_CHAIN_ELEMENT* element : chain)
        free_made_dummy(element);
    chain.clear();
}

// The host's elements in the order of the physical positions, with a new
// dummy element at every dummy position. Null after an internal error.
std::vector<PGM_CHAIN_ELEMENT*>* build_dummy_bit_chain(const JAPI_CHAIN_INFO* info, unsigned total,
                                                       const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    const unsigned size = unsigned(chain.size());
    // The total counts real and dummy positions together, so it can't be smaller than the number
    // of real elements.
    if (total < size) {
        const char* format = "Count must be greater than chain size \"%d\", but found \"%d\"";
        internal_error(VORDAN::fmt_sprintf(format, size, total), __LINE__);
        return nullptr;
    }
    // The smart pointer frees the vector on every early return, but not the elements in it; each
    // failure path after this must therefore free the dummies itself.
    auto result = std::make_unique<std::vector<PGM_CHAIN_ELEMENT*>>();
    const PGM_DEVICE* dummy = nullptr;
    // Index of the next host element to place. With elements A and B and a dummy at position 1 of
    // 3, the result is A, dummy, B and this ends at 2.
    unsigned next = 0;
    for (unsigned i = 0; i < total; ++i) {
        if (info[i].is_dummy) {
            // Looked up at the first dummy bit only, so a chain without any does not depend on the
            // dummy device being in the index.
            if (!dummy)
                dummy = PGM_DEVICE_INDEX::lookup_device(DUMMY_PART, nullptr);
            if (!dummy) {
                internal_error("Unable to find device \"PGM_DUMMY_PART\"", __LINE__);
                free_made_dummies(*result);
                return nullptr;
            }
            result->push_back(make_dummy_element(dummy));
        } else if (next < size) {
            // The host's own pointer goes in, not a copy, so a position set through the extended
            // chain is seen by the host as well.
            result->push_back(chain[next++]);
        } else {
            const char* format = "Maximum size is \"%d\", but found \"%d\"";
            internal_error(VORDAN::fmt_sprintf(format, size, next), __LINE__);
            free_made_dummies(*result);
            return nullptr;
        }
    }
    // Elements left over mean that the scan found fewer real positions than the host has elements,
    // and the pairing can't be relied on.
    if (next != size) {
        const char* format = "Expected index \"%d\", but found \"%d\"";
        internal_error(VORDAN::fmt_sprintf(format, size, next), __LINE__);
        free_made_dummies(*result);
        return nullptr;
    }
    // From here the caller owns the vector and, through the set, the dummies in it.
    return result.release();
}

// The element's only flash partition, when it has work to do.
bool has_one_active_partition(const PGM_CHAIN_ELEMENT& element)
{
    unsigned partition = 0;
    return only_partition_mask(element, &partition) && partition != 0;
}

bool is_serial_flash_loader(const PGM_CHAIN_ELEMENT& element)
{
    // Wider than the loader test in flash_fpga_is_legal: the loader kind PGM_LOADER_KIND_SFL
    // counts here too.
    return element.is_sfl() ||
           (element.get_loader_kind_flags() & (PGM_LOADER_KIND_SFL | PGM_LOADER_KIND_SFL_SDM)) != 0;
}

} // namespace

bool PGME_PROGRAMMER::check_chain(PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*>* chain)
{
    if (!chain) {
        internal_error("Device chain cannot be null", __LINE__);
        return false;
    }
    unsigned position = 0;
    for (PGM_CHAIN_ELEMENT* element : *chain) {
        bool legal = false;
        // A missing device is reported and leaves `legal` false, which ends the check below like
        // an illegal operation. An empty chain passes.
        if (!element || !element->get_device())
            internal_error("Chain element has no device", __LINE__);
        else
            legal = element_is_legal(mode, *element);
        // Done before the early return, so the element that failed already carries its position
        // when the host looks at it.
        if (element)
            element->set_tap_position(position);
        ++position;
        if (!legal) {
            debug_line("Illegal device chain");
            return false;
        }
    }
    return true;
}

bool PGME_PROGRAMMER::device_is_legal(PGM_PROGRAMMING_MODE mode, const PGM_DEVICE* device, unsigned* legal_mask,
                                      const std::string& extension, bool flag1, bool flag2)
{
    if (!device) {
        internal_error("Device cannot be empty", __LINE__);
        return false;
    }
    if (!legal_mask) {
        internal_error("legal_mask cannot be empty", __LINE__);
        return false;
    }
    // The modes are compared by value, so this relies on active serial being the highest mode the
    // table serves; a mode added after it needs both rows and a new limit here.
    if (mode > PGM_MODE_ACTIVE_SERIAL) {
        internal_error("Unsupported mode", __LINE__);
        return false;
    }
    // Brings both spellings to one form: "jic" and ".jic" become ".jic", and an empty extension
    // becomes ".", which the row for a missing file looks for.
    const std::string dotted = !extension.empty() && extension[0] == '.' ? extension : "." + extension;
    // The first row that applies decides, so special rows must stand before general ones. A user
    // family 10 device without configuration delay, over JTAG, gets 0x8f with a .jic file, 0x8c
    // with no file and flag1 off, and is refused by the third row otherwise.
    for (const LEGALITY_ROW& row : DEVICE_LEGALITY_TABLE) {
        if (row.mode != mode || !row_is_about(row, *device) || !row_holds(row.when, dotted, flag1, flag2))
            continue;
        switch (row.outcome) {
        case LEGAL_OUTCOME::MASK:
            *legal_mask = row.mask;
            return true;
        case LEGAL_OUTCOME::ILLEGAL:
            return false;
        case LEGAL_OUTCOME::UNSUPPORTED_FAMILY:
            internal_error("Unsupported family", __LINE__);
            return false;
        }
    }
    // Each mode in the table closes with a row for any device, so this is reached only for a mode
    // that has no rows.
    return false;
}

bool PGME_PROGRAMMER::lookup_device(PGM_CHAIN_ELEMENT* element, PGMIO_CONFIG_SCHEME scheme, bool first, bool second,
                                    bool third)
{
    return PGM_CHAIN_ELEMENT::create_chain_element(element, second, nullptr, first, scheme, false, third, false);
}

bool PGME_PROGRAMMER::old_lookup_device(PGM_CHAIN_ELEMENT* element)
{
    if (!element) {
        internal_error("element cannot be null", __LINE__);
        return false;
    }
    PGMIO_BITFIELD* bitfield = nullptr;
    // The reader works on local variables, the device starting as the element's present one. They
    // are stored only after success, so a failed read does not replace the element's data or
    // device.
    const PGM_DEVICE* device = element->get_device();
    bool ok = PGMIO_DEVICE_FILE_READER::read_file(element->get_file_path(), element->get_file_value_ptr(), &bitfield,
                                                  &device, FIO_PATH("none"), nullptr, false, nullptr, false, nullptr,
                                                  false, nullptr, nullptr, false, std::string());
    if (ok) {
        element->set_bitfield(bitfield);
        element->set_device(device);
    }
    return ok;
}

std::vector<PGM_CHAIN_ELEMENT*>* PGME_PROGRAMMER::get_device_chain_with_dummy_jtag_bit(
    std::string client, std::vector<PGM_CHAIN_ELEMENT*>* chain, TAPX_CHAIN* tapx_chain)
{
    if (!chain) {
        // The callers use the result as it comes: an empty chain serves them.
        internal_error("Device chain cannot be null", __LINE__);
        // The vector is new here as on the other paths, so the caller releases it in the same way.
        return new std::vector<PGM_CHAIN_ELEMENT*>();
    }
    std::vector<PGM_CHAIN_ELEMENT*>* result = nullptr;
    JAPI_MANUAL japi(client, tapx_chain);
    // A failure to open is not reported here; it leaves the result null and leads to the plain
    // copy below.
    if (japi.open_chain(client)) {
        unsigned total = 0, second = 0;
        JAPI_CHAIN_INFO* info = japi.get_chain_info(total, second);
        if (!info)
            internal_error("Japi info cannot be null", __LINE__);
        else if (second == chain->size())
            result = build_dummy_bit_chain(info, total, *chain);
        // The array belongs to this function once get_chain_info has returned it, and is freed
        // whether or not it was used; deleting null does nothing.
        delete[] info;
    }
    japi.close_chain();
    // A new vector with the same element pointers, never the host's own vector: the matching
    // delete function destroys what it is given.
    if (!result)
        result = new std::vector<PGM_CHAIN_ELEMENT*>(*chain);
    // Dummies take part in the numbering, so for A, dummy, B the element B gets 2. The host's
    // elements keep these physical positions until the chain is deleted.
    for (size_t i = 0; i < result->size(); ++i)
        if ((*result)[i])
            (*result)[i]->set_tap_position(unsigned(i));
    return result;
}

void PGME_PROGRAMMER::delete_device_chain_with_dummy_jtag_bit(std::vector<PGM_CHAIN_ELEMENT*>*& chain)
{
    if (!chain)
        return;
    unsigned position = 0;
    // The condition does the freeing: a dummy made here is deleted and takes no number, any other
    // element gets the next one. A, dummy, B thus returns to 0 for A and 1 for B, and a dummy of
    // the host's own is numbered like a real element.
    for (PGM_CHAIN_ELEMENT* element : *chain)
        if (element && !free_made_dummy(element))
            element->set_tap_position(position++);
    delete chain;
    // The pointer is taken by reference so that it can be cleared; a second call with it then does
    // nothing.
    chain = nullptr;
}

unsigned PGME_PROGRAMMER::get_tap_position_in_chain_with_dummy_jtag_bit(const std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                                                        unsigned index)
{
    // Starts as if there were no dummies and grows by one for each dummy passed. For dummy, A,
    // dummy, B and index 1 it goes from 1 to 2 to 3, and B is found at 3.
    unsigned position = index;
    unsigned real = 0;
    if (chain)
        for (const PGM_CHAIN_ELEMENT* element : *chain) {
            if (is_dummy_element(element)) {
                ++position;
            } else {
                if (real == index)
                    return position;
                ++real;
            }
        }
    // Reached with a null chain or an index beyond the last real element. The value returned is
    // then the index plus the dummies counted, and does not denote an element.
    internal_error("Unable to find the tap position", __LINE__);
    return position;
}

void PGME_PROGRAMMER::get_device_chain_without_dummy_jtag_bit(std::vector<PGM_CHAIN_ELEMENT*>& out)
{
    // Without a current engage chain the output is left as it was.
    if (!m_device_chain)
        return;
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        if (!element)
            continue;
        const PGM_DEVICE* device = element->get_device();
        // Dummies are told by the family code here, not by membership in the set, so a host's own
        // dummy is left out as well. An element without a device is kept.
        if (device && device->get_family_type() == FAMILY_DUMMY)
            continue;
        // The size before the append is the place the element is about to take, so numbering goes
        // on from whatever the vector already holds.
        element->set_tap_position(unsigned(out.size()));
        out.push_back(element);
    }
}

bool PGME_PROGRAMMER::check_sfl_flash_devices(const std::vector<PGM_CHAIN_ELEMENT*>* chain)
{
    if (!chain)
        return true;
    for (const PGM_CHAIN_ELEMENT* element : *chain) {
        // Skips what needs no check: excluded elements, those that are no loader, those whose
        // partition is absent, not single or idle, and those whose flash is already known.
        if (!element || element->get_exclusion_flag() || !is_serial_flash_loader(*element) ||
            !has_one_active_partition(*element) || element->get_sec_device(0))
            continue;
        const PGMIO_BITFIELD* data = element->get_bitfield();
        // The name separates the two messages: a flash that is named but not identified is
        // invalid, one without a name or without data is unrecognised.
        const std::string name = data ? data->get_sec_device_name(0) : "";
        // Positions are counted from 0 inside the engine and from 1 in messages.
        const int position = int(element->get_tap_position()) + 1;
        if (!name.empty())
            pgme_post_msg(MSG_PGME::E::INVALID_FLASH_DEVICE(name, position));
        else
            pgme_post_msg(MSG_PGME::E::CANT_RECOGNIZE_FLASH_DEVICE(position));
        // The first element at fault ends the check, so one message is posted at most.
        return false;
    }
    return true;
}

void PGME_PROGRAMMER::remove_device_chain_element(PGM_CHAIN_ELEMENT* element)
{
    if (!m_device_chain)
        return;
    // Erasing moves the later elements down and invalidates iterators, so a loop over the engage
    // chain can't carry on with its old ones. Tap positions are not renumbered, and an element
    // that is not in the chain changes nothing.
    auto found = std::find(m_device_chain->begin(), m_device_chain->end(), element);
    if (found != m_device_chain->end())
        m_device_chain->erase(found);
}

bool PGME_PROGRAMMER::read_cdf(const FIO_PATH& path, PGM_PROGRAMMING_MODE& mode,
                               std::vector<PGM_CHAIN_ELEMENT*>& chain, unsigned& flags,
                               PGM_UPDATE_DEVICE_CODE_FUNC update, bool read_files)
{
    return PGMIO_CDF::read(path, mode, chain, flags, update, read_files);
}

bool PGME_PROGRAMMER::write_cdf(const FIO_PATH& path, PGM_PROGRAMMING_MODE mode,
                                const std::vector<PGM_CHAIN_ELEMENT*>& chain, unsigned flags)
{
    return PGMIO_CDF::write(path, mode, chain, flags);
}

bool PGME_PROGRAMMER::old_read_cdf(const FIO_PATH&, PGM_PROGRAMMING_MODE&, std::vector<PGM_CHAIN_ELEMENT*>&)
{
    // The arguments are ignored, so the caller's mode and chain stay as they were.
    internal_error("obsolete function", __LINE__);
    return false;
}
