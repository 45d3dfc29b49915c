/*
 * Converts between the bytes of a POF container and a CONTENTS structure, and turns a file into a
 * bitfield. parse walks the tagged packets, checks each one against the file's end, and afterwards
 * checks what depends on several packets, such as partitions against their flash data. build
 * writes the same packets in a fixed order behind a count worked out beforehand. read_contents
 * adds file access and error messages to parse, and read builds on it, placing the data as main or
 * secondary data depending on which kind of flash the file describes.
 */
#include "pgmio_pof_file.h"

#include "pgmio_file.h"
#include "pgmio_msgs.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t HEADER_BYTES = 12;
// A 2-byte tag and a 4-byte body length.
constexpr size_t PACKET_HEADER = 6;
// The generic flash data tag has an 8-byte length instead, so its body starts 4 bytes later.
constexpr size_t WIDE_PACKET_HEADER = 10;
// Region number at 0, a field written as zero at 2, bit count at 6, another zero field at 10, data
// from 12.
constexpr size_t REGION_HEADER = 12;
// Flash index at 0, name at 2, bit count at 34, data from 38.
constexpr size_t PFL_DATA_HEADER = 38;
// Flash index at 0, then start, length and operations at 2, 6 and 10; the name follows.
constexpr size_t PFL_PARTITION_HEADER = 14;
constexpr size_t PFL_LOADER_BYTES = 8;
constexpr size_t FLASH_MAP_HEADER = 12;
// The largest data a bitfield can count, and so the largest file, bytes.
constexpr uint64_t MAX_FILE_BYTES = 0xFFFFFFFFull / 8 + 4096;

uint16_t get_u16(const std::vector<unsigned char>& b, size_t at)
{
    return uint16_t(b[at] | (b[at + 1] << 8));
}

uint32_t get_u32(const std::vector<unsigned char>& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

void put_u16(std::vector<unsigned char>& b, unsigned v)
{
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
}

void put_u32(std::vector<unsigned char>& b, uint32_t v)
{
    for (unsigned i = 0; i < 4; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// A name as the packets carry it: its characters and a closing zero.
void put_text(std::vector<unsigned char>& b, const std::string& text)
{
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
}

// Writes only the 4-byte length form, so it must not be used for TAG_GENERIC_FLASH_DATA, whose
// length parse reads as 8 bytes.
void put_packet(std::vector<unsigned char>& b, unsigned tag, const std::vector<unsigned char>& body)
{
    put_u16(b, tag);
    put_u32(b, uint32_t(body.size()));
    b.insert(b.end(), body.begin(), body.end());
}

std::vector<unsigned char> region_body(unsigned region, const std::vector<unsigned char>& data, unsigned bits)
{
    std::vector<unsigned char> body;
    put_u16(body, region);
    put_u32(body, 0);
    put_u32(body, bits);
    put_u16(body, 0);
    // Copies only the bytes the bit count covers, 2 for 12 bits, and never past the end of data.
    // For parse to accept the region, data must hold at least that many bytes.
    body.insert(body.end(), data.begin(), data.begin() + std::min<size_t>(data.size(), (size_t(bits) + 7) / 8));
    return body;
}

// The zero-terminated text at `at`, at most `bytes` long (a text without
// its zero ends there).
std::string text_at(const std::vector<unsigned char>& file, size_t at, size_t bytes)
{
    const char* text = reinterpret_cast<const char*>(file.data() + at);
    return std::string(text, strnlen(text, bytes));
}

const char* const NOT_A_CONTAINER = "not a POF container";

bool has_header(const std::vector<unsigned char>& bytes)
{
    // Four bytes are compared, so the zero after the three letters is part of the magic.
    return bytes.size() >= HEADER_BYTES && std::memcmp(bytes.data(), "POF", 4) == 0;
}

} // namespace

// Fills *contents from the packets in one pass, then checks what needs all of them. On failure
// *why holds the reason, *contents may be partly filled and *packets_end is not set. packets_end
// may be null; contents and why may not.
bool PGMIO_POF_FILE::parse(const std::vector<unsigned char>& bytes, CONTENTS* contents, std::string* why,
                           uint64_t* packets_end)
{
    *contents = CONTENTS();
    if (!has_header(bytes)) {
        *why = NOT_A_CONTAINER;
        return false;
    }
    const uint32_t packets = get_u32(bytes, 8);
    size_t at = HEADER_BYTES;
    bool have_main = false, have_ufm = false;
    for (uint32_t p = 0; p < packets; ++p) {
        // at never exceeds the file size, since the header was checked and each body is checked
        // before at moves past it. The subtraction therefore cannot wrap.
        if (bytes.size() - at < PACKET_HEADER) {
            *why = "packet header past the end of the file";
            return false;
        }
        const unsigned tag = get_u16(bytes, at);
        uint64_t length = get_u32(bytes, at + 2);
        size_t body = at + PACKET_HEADER;
        if (tag == TAG_GENERIC_FLASH_DATA) {
            if (bytes.size() - at < WIDE_PACKET_HEADER) {
                *why = "packet header past the end of the file";
                return false;
            }
            length = uint64_t(get_u32(bytes, at + 2)) | uint64_t(get_u32(bytes, at + 6)) << 32;
            body = at + WIDE_PACKET_HEADER;
        }
        // Compared with the room left and not added to body, because a 64-bit length could wrap
        // the sum. Once this passes, length also fits in size_t.
        if (length > bytes.size() - body) {
            *why = "packet body past the end of the file";
            return false;
        }
        // A repeated name packet replaces the earlier name; the later one wins.
        if (tag == TAG_DEVICE_NAME || tag == TAG_FLASH_DEVICE_NAME) {
            (tag == TAG_DEVICE_NAME ? contents->device : contents->flash) = text_at(bytes, body, size_t(length));
        } else if (tag == TAG_NAND_RBA_START && length >= 4) {
            // A packet of this tag with fewer than 4 body bytes fails the length test and is
            // skipped like an unknown tag, not refused.
            contents->has_rba = true;
            contents->rba_start = get_u32(bytes, body);
        } else if (tag == TAG_NAND_PARTITION) {
            if (length < 8) {
                *why = "partition packet too short";
                return false;
            }
            contents->partitions.push_back(
                {get_u32(bytes, body), get_u32(bytes, body + 4), text_at(bytes, body + 8, size_t(length - 8))});
        } else if (tag == TAG_DEVICE_OPTIONS && length >= 4) {
            contents->automotive_grade = get_u32(bytes, body) & OPTION_AUTOMOTIVE_GRADE;
        } else if (tag == TAG_PFL_FLASH_DATA) {
            if (length < PFL_DATA_HEADER) {
                *why = "parallel-flash data packet too short";
                return false;
            }
            PFL_FLASH flash;
            flash.index = get_u16(bytes, body);
            flash.name = text_at(bytes, body + 2, PFL_NAME_BYTES);
            flash.bits = get_u32(bytes, body + 34);
            const uint64_t data_bytes = (uint64_t(flash.bits) + 7) / 8;
            bool twice = false;
            // Indices must be unique, because the order check after the loop and the partition
            // lookup rely on one entry for each flash.
            for (const PFL_FLASH& f : contents->pfl_flashes)
                twice = twice || f.index == flash.index;
            // The message is chosen by testing in the same order as this condition, so the first
            // rule broken is the one reported.
            if (flash.index >= PFL_MAX_FLASHES || twice || flash.name.empty() ||
                data_bytes > length - PFL_DATA_HEADER) {
                *why = flash.index >= PFL_MAX_FLASHES ? "flash index out of range"
                       : twice                         ? "second data packet of one flash"
                       : flash.name.empty()            ? "parallel flash without a name"
                                                       : "parallel-flash data past its packet";
                return false;
            }
            flash.data.assign(bytes.begin() + long(body + PFL_DATA_HEADER),
                              bytes.begin() + long(body + PFL_DATA_HEADER + data_bytes));
            contents->pfl_flashes.push_back(std::move(flash));
        } else if (tag == TAG_PFL_PARTITION) {
            if (length < PFL_PARTITION_HEADER) {
                *why = "partition packet too short";
                return false;
            }
            PFL_PARTITION part;
            part.flash = get_u16(bytes, body);
            part.start = get_u32(bytes, body + 2);
            part.length = get_u32(bytes, body + 6);
            part.operations = get_u32(bytes, body + 10);
            part.name = text_at(bytes, body + PFL_PARTITION_HEADER, size_t(length - PFL_PARTITION_HEADER));
            contents->pfl_partitions.push_back(std::move(part));
        } else if (tag == TAG_PFL_LOADER && length >= PFL_LOADER_BYTES) {
            contents->pfl_version = get_u32(bytes, body);
            contents->pfl_option_bits = get_u32(bytes, body + 4);
        } else if (tag == TAG_FLASH_MAP) {
            if (length < FLASH_MAP_HEADER) {
                *why = "flash map packet too short";
                return false;
            }
            FLASH_MAP part;
            part.type = get_u32(bytes, body);
            part.start = get_u32(bytes, body + 4);
            part.size = get_u32(bytes, body + 8);
            part.name = text_at(bytes, body + FLASH_MAP_HEADER, size_t(length - FLASH_MAP_HEADER));
            contents->flash_map.push_back(std::move(part));
        } else if (tag == TAG_ICB_BACKUP) {
            // The has_icb_backup flag also serves to refuse a second record; only one address can
            // be kept.
            if (length < 4 || contents->has_icb_backup) {
                *why = length < 4 ? "ICB backup packet too short" : "second ICB backup record";
                return false;
            }
            contents->has_icb_backup = true;
            contents->icb_backup_address = get_u32(bytes, body);
        } else if (tag == TAG_REGION) {
            if (length < REGION_HEADER) {
                *why = "region packet too short";
                return false;
            }
            const unsigned region = get_u16(bytes, body);
            const uint32_t bits = get_u32(bytes, body + 6);
            const uint64_t data_bytes = (uint64_t(bits) + 7) / 8;
            // For an unknown region number this refers to have_ufm, which does no harm: the next
            // condition refuses such a region before seen is written.
            bool& seen = region == REGION_MAIN ? have_main : have_ufm;
            if (region > REGION_UFM || seen || data_bytes > length - REGION_HEADER) {
                *why = region > REGION_UFM ? "unknown region" : seen ? "second region of one kind"
                                                                    : "region data past its packet";
                return false;
            }
            seen = true;
            std::vector<unsigned char>& target = region == REGION_MAIN ? contents->main : contents->ufm;
            target.assign(bytes.begin() + long(body + REGION_HEADER),
                          bytes.begin() + long(body + REGION_HEADER + data_bytes));
            (region == REGION_MAIN ? contents->main_bits : contents->ufm_bits) = bits;
        }
        // Jumps by the stated length, so unknown tags and bytes after a packet's used part are
        // skipped.
        at = body + size_t(length);
        // The terminator ends the walk even when the count promises more packets. at has already
        // moved past it, so whatever follows counts as trailing bytes.
        if (tag == TAG_TERMINATOR)
            break;
    }
    // A named flash needs a non-empty image. Without a flash name, a main region of 0 bits is
    // accepted.
    if (!contents->flash.empty() && contents->main_bits == 0) {
        *why = "no flash data";
        return false;
    }
    // After sorting, a flash's position should equal its index, which read relies on when it
    // numbers the secondary data.
    std::sort(contents->pfl_flashes.begin(), contents->pfl_flashes.end(),
              [](const PFL_FLASH& a, const PFL_FLASH& b) { return a.index < b.index; });
    // Finds gaps: indices 0 and 2 put index 2 at position 1 and are refused. Duplicates were
    // already refused in the packet loop.
    for (size_t i = 0; i < contents->pfl_flashes.size(); ++i)
        if (contents->pfl_flashes[i].index != i) {
            *why = "parallel-flash indices not 0, 1, ... in turn";
            return false;
        }
    // Partitions are checked once every flash's data is known: packets may
    // come in any order.
    for (const PFL_PARTITION& part : contents->pfl_partitions) {
        // Stays null when no data packet has the partition's flash index; at most one can match,
        // since indices are unique.
        const PFL_FLASH* flash = nullptr;
        for (const PFL_FLASH& f : contents->pfl_flashes)
            flash = f.index == part.flash ? &f : flash;
        // The sum is formed in 64 bits. In 32 bits a start of 0xFFFFFFF0 with a length of 0x20
        // would wrap to 0x10 and seem to lie inside the flash.
        if (!flash || part.length == 0 || uint64_t(part.start) + part.length > (uint64_t(flash->bits) + 7) / 8) {
            *why = !flash ? "partition of a flash without data" : "partition outside its flash's data";
            return false;
        }
    }
    if (!contents->pfl_flashes.empty() && contents->pfl_partitions.empty()) {
        *why = "parallel-flash data without a partition";
        return false;
    }
    // These partitions describe the named flash's image, so they are refused when no flash name
    // was given, whatever their range.
    for (const CONTENTS::PARTITION& part : contents->partitions)
        if (contents->flash.empty() || part.size == 0 ||
            uint64_t(part.start) + part.size > (uint64_t(contents->main_bits) + 7) / 8) {
            *why = "partition outside the flash image";
            return false;
        }
    const uint64_t main_bytes = (uint64_t(contents->main_bits) + 7) / 8;
    // Unlike the partitions above, a flash map needs no flash name, only a main image that covers
    // each of its entries.
    for (const FLASH_MAP& part : contents->flash_map)
        if (part.size == 0 || uint64_t(part.start) + part.size > main_bytes) {
            *why = "flash map partition outside the flash image";
            return false;
        }
    // The whole record must fit, not just its first byte, so its size is added to the address.
    if (contents->has_icb_backup && uint64_t(contents->icb_backup_address) + ICB_BACKUP_BYTES > main_bytes) {
        *why = "ICB backup record outside the flash image";
        return false;
    }
    // A container must name its device and carry a main region or parallel-flash data. have_main
    // is tested instead of the bit count, so an empty main region still counts as present.
    if (contents->device.empty() || (!have_main && contents->pfl_flashes.empty())) {
        *why = contents->device.empty() ? "no device name" : "no configuration data";
        return false;
    }
    if (packets_end)
        *packets_end = at;
    return true;
}

// Writes contents without checking them; the rules parse enforces, such as index order and
// partition ranges, are the caller's to keep. The packet count stands ahead of the packets, so
// each condition below that adds a packet must match a term of that count.
std::vector<unsigned char> PGMIO_POF_FILE::build(const CONTENTS& contents)
{
    // The magic with its zero, then four bytes that parse does not look at. The packet count
    // follows at offset 8.
    std::vector<unsigned char> file = {'P', 'O', 'F', 0, 0, 0, 0, 0};
    const bool pfl = !contents.pfl_flashes.empty();
    // A parallel-flash file carries a main region only when it was given
    // data for one; every other file carries it always.
    const bool main_region = !pfl || contents.main_bits > 0;
    // The 3 stands for the device name, the terminator and either the main region or, in a
    // parallel-flash file, the loader packet. Two flashes with three partitions and no main data
    // give 3 + 5 = 8: one name, two data, three partition, one loader and one terminator packet.
    const unsigned packets = 3 + (pfl && main_region ? 1 : 0) + (contents.ufm.empty() ? 0 : 1) + (contents.automotive_grade ? 1 : 0) +
                             (contents.flash.empty() ? 0 : 1) + (contents.has_rba ? 1 : 0) +
                             unsigned(contents.partitions.size()) +
                             (pfl ? unsigned(contents.pfl_flashes.size() + contents.pfl_partitions.size()) : 0) +
                             unsigned(contents.flash_map.size()) + (contents.has_icb_backup ? 1 : 0);
    put_u32(file, packets);
    std::vector<unsigned char> name;
    put_text(name, contents.device);
    put_packet(file, TAG_DEVICE_NAME, name);
    if (!contents.flash.empty()) {
        std::vector<unsigned char> flash;
        put_text(flash, contents.flash);
        put_packet(file, TAG_FLASH_DEVICE_NAME, flash);
    }
    if (contents.has_rba) {
        std::vector<unsigned char> rba;
        put_u32(rba, contents.rba_start);
        put_packet(file, TAG_NAND_RBA_START, rba);
    }
    for (const CONTENTS::PARTITION& part : contents.partitions) {
        std::vector<unsigned char> body;
        put_u32(body, part.start);
        put_u32(body, part.size);
        put_text(body, part.name);
        put_packet(file, TAG_NAND_PARTITION, body);
    }
    for (const FLASH_MAP& part : contents.flash_map) {
        std::vector<unsigned char> body;
        put_u32(body, part.type);
        put_u32(body, part.start);
        put_u32(body, part.size);
        put_text(body, part.name);
        put_packet(file, TAG_FLASH_MAP, body);
    }
    if (contents.has_icb_backup) {
        std::vector<unsigned char> body;
        put_u32(body, contents.icb_backup_address);
        put_packet(file, TAG_ICB_BACKUP, body);
    }
    if (contents.automotive_grade) {
        std::vector<unsigned char> options;
        put_u32(options, OPTION_AUTOMOTIVE_GRADE);
        put_packet(file, TAG_DEVICE_OPTIONS, options);
    }
    if (main_region)
        put_packet(file, TAG_REGION, region_body(REGION_MAIN, contents.main, contents.main_bits));
    for (const PFL_FLASH& flash : contents.pfl_flashes) {
        std::vector<unsigned char> body;
        put_u16(body, flash.index);
        // The name field has a fixed width: a shorter name is padded with zeros, a longer one is
        // cut. A name that fills the field has no closing zero, which text_at allows for.
        for (unsigned i = 0; i < PFL_NAME_BYTES; ++i)
            body.push_back(i < flash.name.size() ? static_cast<unsigned char>(flash.name[i]) : 0);
        put_u32(body, flash.bits);
        // Takes only the bytes the bit count covers, so spare bytes in flash.data are not written.
        body.insert(body.end(), flash.data.begin(),
                    flash.data.begin() + long(std::min<size_t>(flash.data.size(), (size_t(flash.bits) + 7) / 8)));
        put_packet(file, TAG_PFL_FLASH_DATA, body);
    }
    for (const PFL_PARTITION& part : contents.pfl_partitions) {
        std::vector<unsigned char> body;
        put_u16(body, part.flash);
        put_u32(body, part.start);
        put_u32(body, part.length);
        put_u32(body, part.operations);
        put_text(body, part.name);
        put_packet(file, TAG_PFL_PARTITION, body);
    }
    // Written once for all flashes, because the version and option bits belong to the file and not
    // to a single flash.
    if (!contents.pfl_flashes.empty()) {
        std::vector<unsigned char> body;
        put_u32(body, contents.pfl_version);
        put_u32(body, contents.pfl_option_bits);
        put_packet(file, TAG_PFL_LOADER, body);
    }
    // The byte vector decides whether the region is written, not ufm_bits; the packet count uses
    // the same test.
    if (!contents.ufm.empty())
        put_packet(file, TAG_REGION, region_body(REGION_UFM, contents.ufm, contents.ufm_bits));
    // Must come last, as parse stops at this tag. Its body is two zero bytes.
    put_packet(file, TAG_TERMINATOR, {0, 0});
    return file;
}

// Reads and parses the file, posting the reason for a failure itself, so callers only pass false
// on. trailing_bytes and file_size may be null and are set only on success.
bool PGMIO_POF_FILE::read_contents(const FIO_PATH& path, CONTENTS* contents, uint64_t* file_size,
                                   uint64_t* trailing_bytes)
{
    // The magic is judged before the file is read, so that a file of any
    // size that is no POF file costs one small read.
    std::vector<unsigned char> bytes;
    uint64_t length = 0;
    if (!pgmio_read_file_head(path, HEADER_BYTES, &bytes, &length))
        return false;
    // A file shorter than the header gives a short buffer and fails here too, with the same
    // message as a wrong magic.
    bool ok = has_header(bytes);
    std::string why = NOT_A_CONTAINER;
    uint64_t packets_end = 0;
    if (ok) {
        // This call has posted its own message on failure, so nothing is added here.
        if (!pgmio_read_whole_file(path, &bytes, MAX_FILE_BYTES))
            return false;
        // The magic is tested again inside parse, which matters because the file has been read a
        // second time since the first test.
        ok = parse(bytes, contents, &why, &packets_end);
    }
    if (!ok) {
        pgmio_post_error(PGMIO_MSG_BAD_POF_FILE, path.fullpath(), why);
        return false;
    }
    // packets_end is at most the file size, so the difference cannot wrap; 0 means the last packet
    // ends the file.
    if (trailing_bytes)
        *trailing_bytes = bytes.size() - packets_end;
    if (file_size)
        *file_size = bytes.size();
    return true;
}

// Returns a new bitfield, or null after a posted message. The parallel-flash partitions, the flash
// map and the ICB backup address are not carried into the bitfield; a caller that needs them takes
// them from read_contents.
PGMIO_BITFIELD* PGMIO_POF_FILE::read(const FIO_PATH& path, std::string* device_name, uint64_t* file_size)
{
    CONTENTS contents;
    uint64_t trailing = 0;
    if (!read_contents(path, &contents, file_size, &trailing))
        return nullptr;
    // Trailing bytes do not spoil the packets already parsed, so they bring a warning and reading
    // goes on.
    if (trailing > 0)
        pgmio_post_warning(PGMIO_MSG_TRAILING_BYTES, path.fullpath(), std::to_string(trailing));
    auto* bitfield = new PGMIO_BITFIELD(path.filename().c_str());
    // Parallel flashes are tested first because such a file may hold a main region as well.
    // Otherwise the flash name decides: without one the main region is the device's own data, with
    // one it is the image of that flash.
    if (!contents.pfl_flashes.empty()) {
        // Flash k's image is secondary data k (parse has put them in order).
        for (const PFL_FLASH& flash : contents.pfl_flashes) {
            bitfield->set_sec_data(flash.index, flash.data.data(), flash.bits);
            bitfield->add_sec_device_name(flash.name);
            // The file holds one version number, which is repeated for each flash.
            bitfield->set_sec_pfl_ip_version(flash.index, contents.pfl_version);
        }
    } else if (contents.flash.empty()) {
        bitfield->set_data(contents.main.data(), contents.main_bits);
    } else {
        bitfield->set_sec_data(0, contents.main.data(), contents.main_bits);
        bitfield->add_sec_device_name(contents.flash);
        std::vector<PGMIO_BITFIELD::LOGICAL_ADDR_DATA> list;
        // Sizes are in bytes in the file and in bits in the list. Widening first matters:
        // 0x20000000 bytes are 0x100000000 bits, which no longer fit in 32 bits.
        for (const CONTENTS::PARTITION& part : contents.partitions)
            list.push_back({part.name, part.start, uint64_t(part.size) * 8});
        bitfield->set_logical_addr_data_list(list);
        if (contents.has_rba)
            bitfield->set_nand_rba_start(contents.rba_start);
    }
    // Applies to all three cases above, as a UFM region can accompany any of them.
    if (!contents.ufm.empty())
        bitfield->set_unvm_data(contents.ufm.data(), contents.ufm_bits);
    bitfield->set_automotive_grade(contents.automotive_grade);
    if (device_name)
        *device_name = contents.device;
    return bitfield;
}
