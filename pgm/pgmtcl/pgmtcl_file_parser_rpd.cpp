// The flash-image walk and the remote-update, PUF and BOS tables.
#include "pgmtcl_file_parser_rpd.h"
#include "pgmtcl_file_parser_rbf_bytes.h"
#include "pgmtcl_msgs.h"
#include "pgmtcl_util.h"

#include "bitasm_mgr.h"
#include "sup_fio.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <sanitizer/asan_interface.h>

namespace {

// Reads a raw flash image and reports its parts one by one. read_rpd_info first restores the bit
// order if the image is mirrored, then picks one of three layouts: four firmware copies followed
// by main sections and tables, an upgrade image of consecutive parts, or a single bitstream. A
// WALK carries the image view, the descriptor lists and the last analyser result from step to
// step, and its lists must be emptied between parts so that sections do not mix. Settings groups
// come from the inherited reader. is_as_configuration_image sets the image multiplier and family
// that the later steps use, so it has to run first.
const unsigned FIRMWARE_MAGIC = 0x62294895;
const unsigned SECTION_MAGIC = 0x97566593;
const unsigned REVERSED_MAGIC = 0x469412a9; // FIRMWARE_MAGIC with each byte's bits reversed
const unsigned CPB_MAGIC = 0x57789609;
const unsigned BOS_MAGIC = 0x534F42; // "BOS\0"

// With a multiplier of 2 the four copies start at 0, 0x80000, 0x100000 and 0x180000; with 1 the
// distances are half of that.
const unsigned COPY_STRIDE = 0x40000;     // firmware copies, in units of m
// Equal to four copy strides, so the default start is directly behind the last firmware copy.
const unsigned MAIN_DEFAULT = 0x100000;   // first main section without listed addresses, in units of m
const unsigned FIRMWARE_LENGTH = 0x408;   // a firmware section's length field
const unsigned SECTION_LENGTH = 8;        // an ordinary section's length field
const unsigned DESCRIPTOR_BYTES = 4096;

// Pointer area of a firmware copy (offsets from the copy's start).
const unsigned POINTER_AREA = 0x1000;
const unsigned POINTER_AREA_END = 0x2000;
// Counted in bits for the CRC routine: 0x7FE0 / 8 = 0xFFC bytes, the whole pointer area but for
// its last word, which holds the checksum itself.
const unsigned CHECKSUM_BITS = 0x7FE0; // bytes 0x1000 to 0x1FFB
const unsigned CHECKSUM = 0x1FFC;
const unsigned SECTION_COUNT = 0x1F00;
const unsigned FLASH_SELECT = 0x1F04;
const unsigned MAIN_ADDRESSES = 0x1F08; // four qwords
const unsigned CPB_ADDRESSES = 0x1F30;  // two qwords
const unsigned FACTORY_ADDRESS = 0x1F40;
const unsigned SPT_ADDRESSES = 0x1F50;  // two qwords
const unsigned PUF_ADDRESSES = 0x1F90;  // two qwords
const unsigned FILE_SYSTEM_SIZE = 0x1FB0;

// A configuration pointer block and a sub-partition table are each one
// 4096-byte block: their slots and entries end with it (at most 127
// entries), whatever count the header gives.
const unsigned RSU_TABLE_BLOCK = 4096;

const unsigned BOS_BLOCK0 = 0x200000;
const unsigned BOS_SEARCH_STEP = 0x8000;
// Together with the step this covers 0x100000 bytes: from block 0 at 0x200000 the candidates run
// from 0x208000 to 0x300000.
const unsigned BOS_SEARCH_STEPS = 32;
// With the 16-byte header, 31 slots of 16 bytes make a block of 512 bytes.
const unsigned BOS_SLOTS = 31;

// Addresses of 0 and 0xFFFFFFFF mark a table that is not there; one whose
// `bytes` do not lie inside the image is not there either.
bool table_present(const RBF_BYTES& image, unsigned long long address, uint64_t bytes)
{
    return address != 0 && address != 0xFFFFFFFFull && image.has(address, bytes);
}

// Mirrors the bit order of the eight bytes at `bytes`: halves of each byte
// swapped, then bit pairs, then neighbouring bits.
inline void reverse_bits_of_word(unsigned char* bytes)
{
    // Going through memcpy allows an address that is not aligned to eight. The masks keep shifted
    // bits inside their own byte, so the result does not depend on the machine's byte order.
    uint64_t word;
    std::memcpy(&word, bytes, 8);
    // Traced for the byte 0x62: swapping halves gives 0x26, swapping pairs gives 0x89, and
    // swapping neighbouring bits gives 0x46.
    word = ((word >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((word & 0x0F0F0F0F0F0F0F0Full) << 4);
    word = ((word >> 2) & 0x3333333333333333ull) | ((word & 0x3333333333333333ull) << 2);
    word = ((word >> 1) & 0x5555555555555555ull) | ((word & 0x5555555555555555ull) << 1);
    std::memcpy(bytes, &word, 8);
}

// Mirrors the bit order inside every byte. Images run to hundreds of MB, so
// the bytes are taken 64 at a time, eight to a word.
void reverse_bits_of_each_byte(unsigned char* bytes, unsigned size)
{
    const unsigned STEP = 64;
    uint64_t n = 0;
    // n never passes size, so size - n cannot wrap. A size of 77 is handled as one run of 64, one
    // word of 8 and 5 single bytes.
    for (; size - n >= STEP; n += STEP)
        for (unsigned k = 0; k < STEP; k += 8)
            reverse_bits_of_word(bytes + n + k);
    for (; size - n >= 8; n += 8)
        reverse_bits_of_word(bytes + n);
    for (; n < size; ++n)
        bytes[n] = PGM_COMMON::reverse_byte(bytes[n]);
}

// The private copy of one piece that an analyser reads. Pieces of up to
// KEPT_BYTES share one buffer per thread, kept from read to read, so that a
// run of images does not map and fault in fresh memory for every piece; a
// larger piece, or one wanted while the buffer is in use, gets a buffer of
// its own. Under the address sanitizer the kept buffer's bytes past the
// piece are poisoned, so that a read past the piece is caught as it is in
// a buffer of the piece's size.
class PIECE_COPY {
public:
    // The caller must have checked that length bytes are there, since they are copied without a
    // test.
    PIECE_COPY(const unsigned char* bytes, uint64_t length)
    {
        KEPT& kept = kept_buffer();
        // in_use makes a second copy taken while the first is alive fall through to a buffer of
        // its own instead of overwriting the first.
        if (length <= KEPT_BYTES && !kept.in_use) {
            kept.open(length);
            kept.in_use = true;
            m_kept = &kept;
            m_data = kept.bytes.get();
        } else {
            // A length of 0 still gets one byte, so the pointer handed to the analyser refers to
            // real storage.
            m_own.reset(new unsigned char[length ? length : 1]);
            m_data = m_own.get();
        }
        std::memcpy(m_data, bytes, length);
    }
    // Only the shared buffer has to be handed back; a private one is freed by its unique_ptr.
    ~PIECE_COPY()
    {
        if (m_kept)
            m_kept->in_use = false;
    }
    // A second object with the same m_kept would release the shared buffer while the first still
    // uses it.
    PIECE_COPY(const PIECE_COPY&) = delete;
    PIECE_COPY& operator=(const PIECE_COPY&) = delete;
    unsigned char* data() const { return m_data; }

private:
    // 16 MB, the largest piece that the kept buffer will hold and so the most that one thread
    // retains between reads.
    static constexpr uint64_t KEPT_BYTES = uint64_t(16) << 20;
    struct KEPT {
        std::unique_ptr<unsigned char[]> bytes;
        uint64_t capacity = 0;
        uint64_t open_bytes = 0; // [0, open_bytes) is not poisoned
        bool in_use = false;
        // Makes [0, length) readable and the rest of the buffer poisoned,
        // growing the buffer when it is too small.
        void open(uint64_t length)
        {
            if (length > capacity || !bytes) {
                // The old buffer must be readable again before it is given back to the heap, or
                // the sanitizer would keep stale marks on memory that others get later.
                ASAN_UNPOISON_MEMORY_REGION(bytes.get(), capacity);
                capacity = std::max<uint64_t>(length, 1);
                bytes.reset(new unsigned char[capacity]);
                // Fresh memory is not poisoned, so the whole of it counts as open and the step
                // below then closes what lies past length.
                open_bytes = capacity;
            }
            // Only the difference to the last piece is touched. After a piece of 100 bytes, one of
            // 300 opens bytes 100 to 299, and one of 200 after that closes bytes 200 to 299.
            if (length > open_bytes)
                ASAN_UNPOISON_MEMORY_REGION(bytes.get() + open_bytes, length - open_bytes);
            else
                ASAN_POISON_MEMORY_REGION(bytes.get() + length, open_bytes - length);
            open_bytes = length;
        }
        // Runs when the thread ends. The destructor's body comes before the members are destroyed,
        // so the marks are gone by the time the buffer is freed.
        ~KEPT() { ASAN_UNPOISON_MEMORY_REGION(bytes.get(), capacity); }
    };
    // One buffer per thread, which is why in_use needs no lock.
    static KEPT& kept_buffer()
    {
        static thread_local KEPT kept;
        return kept;
    }
    KEPT* m_kept = nullptr;
    std::unique_ptr<unsigned char[]> m_own;
    unsigned char* m_data = nullptr;
};

} // namespace

// State of one pass over an image. The image member is only a view, so the caller's bytes must
// outlive the walk, and the two lists own their records' data until clear_bitasm_vector releases
// it.
struct PGMTCL_FILE_PARSER_RPD::WALK {
    std::string path;
    PGMTCL_FILE_INFO_REPORT& report;
    RBF_BYTES image;
    DATA_LIST data;
    DATA_LIST signatures;
    // Kept from piece to piece on purpose: the device name found in one piece is what the analyser
    // is given for a firmware piece later.
    BITASM_BITSTREAM_INFO info;
    std::string failure; // the last analyser's text
    bool outside = false; // the last piece did not lie inside the image

    WALK(std::string p, PGMTCL_FILE_INFO_REPORT& r, const unsigned char* bytes, unsigned size)
        : path(std::move(p)), report(r), image(bytes, size) {}
};

// The multiplier 0 and family 78 are placeholders until is_as_configuration_image sets both. With
// a multiplier of 0 every firmware copy would be sought at offset 0.
PGMTCL_FILE_PARSER_RPD::PGMTCL_FILE_PARSER_RPD(FIO_PATH path, Tcl_Interp* interp)
    : PGMTCL_FILE_PARSER_RBF(std::move(path), interp), m_image_multiplier(0), m_rpd_family_code(78)
{
}

bool PGMTCL_FILE_PARSER_RPD::get_file_info(PGMTCL_FILE_INFO_REPORT& report)
{
    const std::string& path = m_path.fullpath();
    if (!FIO_FILE_SYSTEM::exists(path)) {
        PGMTCL_UTIL::post_message(MSG_PGMTCL::E::FILE_IO_ERROR(path), m_interp);
        return false;
    }
    unsigned size = 0;
    std::unique_ptr<unsigned char[]> image(PGM_COMMON::pgm_open_input_bin_file(path, &size));
    if (!image)
        return false;
    return read_rpd_info(path, report, image.get(), size);
}

// Reports an image that is already in memory. The buffer is changed in place if it is mirrored, so
// the caller must own it and not expect the old contents back.
bool PGMTCL_FILE_PARSER_RPD::read_rpd_info(std::string path, PGMTCL_FILE_INFO_REPORT& report, unsigned char* image,
                                           unsigned size)
{
    // A null image becomes an empty one, so that the range checks further on turn down every read.
    if (image == nullptr)
        size = 0;
    // Mirroring happens before the layout tests because they compare magics in normal bit order.
    if (size >= 4 && PGM_COMMON::get_dword(image) == REVERSED_MAGIC) {
        reverse_bits_of_each_byte(image, size);
    }
    WALK walk(std::move(path), report, image, size);
    bool ok;
    // Tested first for two reasons: it sets the multiplier and family as a side effect, and an
    // image with four copies starts with the same magic that the upgrade test looks for.
    if (is_as_configuration_image(image, size))
        ok = as_walk(walk);
    else if (is_rsu_upgraded_image(image, size))
        ok = upgraded_walk(walk);
    else
        ok = analyse_piece(walk, 0, size, false, "", "Device information is not found", nullptr, true);
    // A walk that stops early can leave records in the lists, so they are released here for every
    // outcome.
    clear_bitasm_vector(walk.data);
    clear_bitasm_vector(walk.signatures);
    return ok;
}

// Runs the analyser on one piece and leaves its text in walk.failure. The return value says only
// that the piece lies inside the image; accepted tells whether the analyser was content. The lists
// are not cleared here, which lets as_walk run several pieces before it reads the result.
bool PGMTCL_FILE_PARSER_RPD::analyse_bytes(WALK& walk, uint64_t offset, uint64_t length, bool firmware,
                                           bool whole_image)
{
    walk.outside = !walk.image.has(offset, length);
    if (walk.outside)
        return false;
    // The analyser gets a copy of exactly the piece's bytes.
    const PIECE_COPY copy(walk.image.data + offset, length);
    // A firmware piece is analysed for a given device, so a piece that yields the device name has
    // to be analysed before it.
    if (firmware)
        walk.failure = BITASM_MGR::analyze_bitstream_with_opn(copy.data(), unsigned(length), walk.data, walk.info,
                                                              walk.info.device_name);
    else
        walk.failure = BITASM_MGR::analyze_bitstream(copy.data(), unsigned(length), walk.data, walk.info,
                                                     !whole_image, true);
    return true;
}

// Judges the walk as it stands: outside and failure are those of the last piece, while info and
// data may come from several. The three content tests match those the plain bitstream reader
// makes.
bool PGMTCL_FILE_PARSER_RPD::accepted(const WALK& walk) const
{
    return !walk.outside && walk.failure.empty() && !walk.info.device_name.empty() &&
           !walk.info.second_text.empty() && !walk.data.empty();
}

// The analyser's own text is added only if it was run on the piece; for a piece outside the image,
// failure would still hold the text of an earlier one.
void PGMTCL_FILE_PARSER_RPD::post_not_found(const WALK& walk, const std::string& not_found, bool with_failure)
{
    PGMTCL_UTIL::post_message(MSG_PGMTCL::E::CORRUPTED_FILE(walk.path, "corrupted", not_found), m_interp);
    if (with_failure && !walk.outside)
        PGMTCL_UTIL::post_message(MSG_PGMTCL::E::CORRUPTED_FILE(walk.path, "corrupted", walk.failure), m_interp);
}

// Handles one piece from analysis to report and empties the lists after success, ready for the
// next piece. If it is refused, messages are posted and nothing is added to the report.
bool PGMTCL_FILE_PARSER_RPD::analyse_piece(WALK& walk, uint64_t offset, uint64_t length, bool firmware,
                                           const std::string& title, const std::string& not_found,
                                           PGMTCL_FILE_INFO_GROUPS* held, bool whole_image)
{
    analyse_bytes(walk, offset, length, firmware, whole_image);
    if (!accepted(walk)) {
        post_not_found(walk, not_found, true);
        return false;
    }
    // This reads the image itself rather than the analyser's copy. The range is known to be
    // inside, because accepted refuses a piece marked as outside.
    get_signature_vector(walk.image.data + offset, unsigned(length), walk.signatures);
    PGMTCL_FILE_INFO_GROUPS groups;
    get_rbf_info(groups, walk.info, walk.data, walk.signatures);
    clear_bitasm_vector(walk.data);
    clear_bitasm_vector(walk.signatures);
    // A caller that passes held gets the groups back instead and can place them in the report
    // later.
    if (held != nullptr)
        *held = std::move(groups);
    else
        walk.report.emplace_back(title, std::move(groups));
    return true;
}

// Reads an image made of consecutive parts: upgraded firmware, a second firmware section, DCIO,
// then a factory and an application image if bytes remain. The DCIO part is analysed first because
// the firmware pieces need the device name it yields. The answer is that of the last piece
// analysed, so a failure of an earlier part shows only in the messages.
bool PGMTCL_FILE_PARSER_RPD::upgraded_walk(WALK& walk)
{
    const RBF_BYTES& image = walk.image;
    const uint64_t cmf_length = image.dword(FIRMWARE_LENGTH);
    const uint64_t dcmf_length = image.has(cmf_length + FIRMWARE_LENGTH, 4) ? image.dword(cmf_length + FIRMWARE_LENGTH) : 0;
    // Each part starts where the one before ends: two firmware sections of 0x40000 bytes each put
    // the DCIO part at 0x80000.
    const uint64_t dcio = cmf_length + dcmf_length;
    const bool dcio_length_known = image.has(dcio + SECTION_LENGTH, 4);
    const uint64_t dcio_length = dcio_length_known ? image.dword(dcio + SECTION_LENGTH) : 0;

    PGMTCL_FILE_INFO_GROUPS dcio_groups;
    // Without its length field the part cannot be measured, so only the message is posted and the
    // analyser is not called.
    if (dcio_length_known)
        analyse_piece(walk, dcio, dcio_length, false, "DCIO", "DCIO information is not found", &dcio_groups);
    else
        post_not_found(walk, "DCIO information is not found", false);
    analyse_piece(walk, 0, cmf_length, true, "Upgraded CMF", "Upgraded CMF information is not found");
    bool result = analyse_piece(walk, cmf_length, dcmf_length, true, "DCMF", "DCMF information is not found");
    // Added here rather than when it was analysed, so that the report follows the order of the
    // parts in the image.
    if (!dcio_groups.empty())
        walk.report.emplace_back("DCIO", std::move(dcio_groups));

    uint64_t p = dcio + dcio_length;
    // Nothing follows the DCIO part, so the second firmware section decides the answer.
    if (p >= image.size)
        return result;
    // The remaining parts carry no overall length; it is found by adding up the sections that
    // follow one another from p.
    uint64_t length = get_bitstream_size(image.data + p, unsigned(image.size - p), image.size - p);
    result = analyse_piece(walk, p, length, false, "Factory Image", "Factory Image information is not found");
    p += length;
    // Bytes left after the factory image are taken as the application image, whose outcome then
    // replaces that of the factory image.
    if (p < image.size) {
        length = get_bitstream_size(image.data + p, unsigned(image.size - p), image.size - p);
        result = analyse_piece(walk, p, length, false, "Application Image",
                               "Application Image information is not found");
    }
    return result;
}

// Walks a full flash image. Main sections come first, as they give the device name for the
// firmware copies; then follow the factory image, the PUF, BOS and partition tables, and the
// application images. Missing main sections, firmware or factory image give false. An application
// image that cannot be read only ends the loop, and the answer stays true.
bool PGMTCL_FILE_PARSER_RPD::as_walk(WALK& walk)
{
    const RBF_BYTES& image = walk.image;
    const uint64_t m = m_image_multiplier;
    std::vector<unsigned long long> addresses;
    unsigned count = 0;
    std::vector<int> corrupted;
    // One call yields the listed addresses, the section count for images without them, and the
    // copies whose checksum is wrong.
    get_main_section_addresses(image.data, unsigned(image.size), addresses, count, corrupted);

    // Main sections, analysed together.
    uint64_t start;
    uint64_t total = 0;
    if (!addresses.empty()) {
        // The signature walk below starts here and covers the sum of the lengths, so the listed
        // sections are taken to follow each other from the first address on.
        start = addresses.front();
        for (unsigned long long a : addresses) {
            // Readable without a test, because get_main_section_addresses keeps only addresses
            // whose header, up to the end of this field, lies inside.
            const uint64_t n = image.dword(a + SECTION_LENGTH);
            analyse_bytes(walk, a, n, false, false);
            total += n;
        }
    } else {
        // No addresses are listed, so count sections are followed from the default place, 0x200000
        // with a multiplier of 2, each starting where the last one ends.
        start = m * MAIN_DEFAULT;
        uint64_t position = start;
        for (unsigned k = 0; k < count; ++k) {
            const bool header = image.has(position + SECTION_LENGTH, 4);
            const uint64_t n = header ? image.dword(position + SECTION_LENGTH) : 0;
            if (header)
                analyse_bytes(walk, position, n, false, false);
            else
                walk.outside = true;
            total += n;
            position += n;
            // A piece that cannot move the position on (empty, or outside
            // the image) gives the same answer every time: once is enough.
            if (n == 0 || walk.outside)
                break;
        }
    }
    // The second test covers the whole run from start, which the signature walk is about to read.
    if (!accepted(walk) || !image.has(start, total)) {
        post_not_found(walk, "DCIO/Main section data information is not found", true);
        return false;
    }
    PGMTCL_FILE_INFO_GROUPS main_groups;
    // The main groups must be finished before the firmware copies are walked, since each signature
    // walk starts m_section_offsets afresh.
    get_signature_vector(image.data + start, unsigned(total), walk.signatures);
    get_rbf_info(main_groups, walk.info, walk.data, walk.signatures);
    // Emptied so that the lists hold nothing but firmware records when the copies are matched up
    // later.
    clear_bitasm_vector(walk.data);
    clear_bitasm_vector(walk.signatures);

    // Firmware copies.
    for (unsigned k = 0; k < 4; ++k) {
        // Copies are numbered from 0 in the list and from 1 in the message. A corrupted copy is
        // skipped but does not stop the others.
        if (std::find(corrupted.begin(), corrupted.end(), int(k)) != corrupted.end()) {
            PGMTCL_UTIL::post_message(
                MSG_PGMTCL::E::CORRUPTED_FILE(walk.path, "corrupted", format_text("CMF/DCMF %d is corrupted", k + 1)),
                m_interp);
            continue;
        }
        // A firmware piece cannot be analysed without a device name.
        if (walk.info.device_name.empty())
            continue;
        // The multiplier is 64 bits wide, so the product is too. For k = 3 and a multiplier of 2
        // it is 0x180000.
        const uint64_t copy = k * m * COPY_STRIDE;
        const uint64_t length = image.dword(copy + FIRMWARE_LENGTH); // inside: the pointer area is
        if (analyse_bytes(walk, copy, length, true, false))
            get_signature_vector(image.data + copy, unsigned(length), walk.signatures);
    }
    // If all four copies were corrupted, the list is still empty and this fails too. The main
    // groups already built are reported even so.
    if (!accepted(walk)) {
        post_not_found(walk, "CMF/DCMF information is not found", true);
        if (!main_groups.empty())
            walk.report.emplace_back("", std::move(main_groups));
        return false;
    }
    PGMTCL_FILE_INFO_GROUPS cmf_groups;
    get_multiple_cmf_section_settings(cmf_groups, walk.data, walk.signatures, corrupted);
    clear_bitasm_vector(walk.data);
    clear_bitasm_vector(walk.signatures);
    // Firmware groups go into the report ahead of the main sections, although they were read after
    // them.
    walk.report.emplace_back("", std::move(cmf_groups));
    if (!main_groups.empty())
        walk.report.emplace_back("", std::move(main_groups));

    // Factory image.
    const uint64_t factory = image.dword(FACTORY_ADDRESS);
    // Both 0 and all ones mean that no factory image is listed, which is no error; the walk goes
    // on to the tables.
    if (factory != 0 && factory != 0xFFFFFFFFull) {
        if (factory >= image.size) {
            walk.outside = true;
            post_not_found(walk, "Factory image information is not found", false);
            return false;
        }
        const unsigned table = image.dword(SPT_ADDRESSES);
        // A sub-partition table behind the factory image bounds it: a table at 0x910000 and an
        // image at 0x110000 leave 0x800000 bytes. A table in front of it gives no bound, so the
        // rest of the image is used.
        const uint64_t limit = table >= factory ? table - factory : image.size - factory;
        const uint64_t length = get_bitstream_size(image.data + factory, unsigned(limit), image.size - factory);
        if (!analyse_piece(walk, factory, length, false, "Factory Image", "Factory image information is not found"))
            return false;
    }

    PGMTCL_FILE_INFO_GROUPS groups;
    get_puf_data_block_allocation_table(groups, image.data, unsigned(image.size));
    if (!groups.empty())
        walk.report.emplace_back("PUF Data Block Allocation Table", std::move(groups));
    // groups has been moved from or left empty, and clearing it gives a known state before the
    // next table appends to it.
    groups.clear();
    get_bos_partition_data_block_allocation_table(groups, image.data, unsigned(image.size));
    if (!groups.empty())
        walk.report.emplace_back("BOS Partition Block", std::move(groups));
    groups.clear();
    std::vector<unsigned long long> pointers;
    PARTITION_LIST partitions;
    // The pointer block has to be read first, because the partition table picks out as application
    // images only entries whose start equals one of these pointers. Both write into the same
    // groups.
    rsu_get_configuration_pointer_block(groups, pointers, image.data, unsigned(image.size));
    rsu_get_sub_partition_table(groups, partitions, image.data, unsigned(image.size), pointers);
    if (!groups.empty())
        walk.report.emplace_back("Sub Partition Table and Configuration Pointer Block", std::move(groups));

    // Application images.
    for (size_t i = 0; i < partitions.size(); ++i) {
        const std::string title = format_text("Application Image #%d", int(i));
        const uint64_t offset = partitions[i].first;
        const uint64_t length = partitions[i].second;
        if (image.has(offset, length)) {
            // The partition length only stops a new section from being begun, while the sections
            // themselves may run on to the image's end. With sections of 0x2000 in a partition of
            // 0x3000 the result is 0x4000, larger than the partition.
            const uint64_t l = get_bitstream_size(image.data + offset, unsigned(length), image.size - offset);
            if (l > length) {
                // The analyser is given zeros for a run that passes the partition.
                std::unique_ptr<unsigned char[]> zeros(new unsigned char[l]());
                // analyse_bytes is not used on this way, so the mark it would have set must be
                // reset by hand before accepted looks at it.
                walk.outside = false;
                walk.failure = BITASM_MGR::analyze_bitstream(zeros.get(), unsigned(l), walk.data, walk.info, true, true);
                if (!accepted(walk)) {
                    post_not_found(walk, title + " information is not found", true);
                    break;
                }
                // Zeros hold no magic, so this walk stops at its first block and adds no
                // signatures.
                get_signature_vector(zeros.get(), unsigned(l), walk.signatures);
                PGMTCL_FILE_INFO_GROUPS app;
                get_rbf_info(app, walk.info, walk.data, walk.signatures);
                clear_bitasm_vector(walk.data);
                clear_bitasm_vector(walk.signatures);
                walk.report.emplace_back(title, std::move(app));
            } else if (!analyse_piece(walk, offset, l, false, title, title + " information is not found")) {
                // Ends the search for further images, but the report so far stands.
                break;
            }
        } else if (is_multiple_flash_image(image.data, image.size)) {
            // With more than one flash device connected, a partition may lie beyond this file. It
            // gets a title without groups, and the loop goes on to the next one.
            walk.report.emplace_back(title + " is not located within this file.", PGMTCL_FILE_INFO_GROUPS());
        } else {
            walk.outside = true;
            post_not_found(walk, title + " information is not found", false);
            break;
        }
    }
    return true;
}

// Answers whether four firmware copies stand at their strides. It also sets the multiplier and
// family from the device code, and does so even when the answer is false.
bool PGMTCL_FILE_PARSER_RPD::is_as_configuration_image(const unsigned char* image, unsigned size)
{
    const RBF_BYTES bytes(image, size);
    m_image_multiplier = 2;
    m_rpd_family_code = 0;
    if (!bytes.has(0, 8))
        return false;
    switch (bytes.dword(4)) {
    // The codes 0 and 16 are the ones with a multiplier of 1; the other codes keep the 2 set
    // above, and an unknown code also keeps family 0.
    case 0:
    case 16: m_image_multiplier = 1; m_rpd_family_code = 52; break;
    case 32:
    case 48: m_rpd_family_code = 29; break;
    case 64: m_rpd_family_code = 23; break;
    default: break;
    }
    const uint64_t m = m_image_multiplier;
    // 0xC0000 is three strides, the start of the fourth copy, so with a multiplier of 2 the image
    // must be larger than 0x180000 bytes.
    if (m * 0xC0000 >= size)
        return false;
    for (uint64_t j = 0; j < 4; ++j)
        if (!bytes.has(j * m * COPY_STRIDE, 4) || bytes.dword(j * m * COPY_STRIDE) != FIRMWARE_MAGIC)
            return false;
    return true;
}

// Recognises an upgrade image by following its lengths: a firmware section, a second one right
// behind it, then an ordinary section named DCIO. Each range is tested before it is read, as the
// lengths come from the image itself.
bool PGMTCL_FILE_PARSER_RPD::is_rsu_upgraded_image(const unsigned char* image, unsigned size)
{
    const RBF_BYTES bytes(image, size);
    if (!bytes.has(0, 8) || bytes.dword(0) != FIRMWARE_MAGIC || !bytes.has(FIRMWARE_LENGTH, 4))
        return false;
    const uint64_t l1 = bytes.dword(FIRMWARE_LENGTH);
    if (l1 == 0)
        return true;
    // The length field lies 0x408 bytes after the magic, so finding it inside shows that the magic
    // can be read as well.
    if (!bytes.has(l1 + FIRMWARE_LENGTH, 4) || bytes.dword(l1) != FIRMWARE_MAGIC)
        return false;
    const uint64_t dcio = l1 + bytes.dword(l1 + FIRMWARE_LENGTH);
    // 16 bytes take in the magic, the length at 8 and the four name bytes at 12.
    if (!bytes.has(dcio, 16) || bytes.dword(dcio) != SECTION_MAGIC)
        return false;
    return PGM_COMMON::get_null_termination_string(bytes.data + dcio + 12, 4) == "DCIO";
}

// Bits 1 to 3 of the select word stand for nCS1 to nCS3, and bit 0 does not count as a further
// device. A word of 3 therefore means several devices and a word of 1 does not.
bool PGMTCL_FILE_PARSER_RPD::is_multiple_flash_image(const unsigned char* bytes, uint64_t size)
{
    const RBF_BYTES b(bytes, size);
    return b.has(FLASH_SELECT, 4) && b.dword(0) == FIRMWARE_MAGIC && (b.dword(FLASH_SELECT) & 0xE) != 0;
}

// Adds up the lengths of sections that follow one another and returns the sum, or 0 if no known
// magic stands at the start. limit decides whether another section is begun, and available how far
// sections may reach, so the result can be larger than limit.
unsigned PGMTCL_FILE_PARSER_RPD::get_bitstream_size(const unsigned char* bytes, unsigned limit, uint64_t available)
{
    const RBF_BYTES b(bytes, available);
    uint64_t position = 0;
    while (limit != 0 && position < limit && b.has(position, 4)) {
        const unsigned magic = b.dword(position);
        uint64_t field;
        if (magic == FIRMWARE_MAGIC)
            field = position + FIRMWARE_LENGTH;
        else if (magic == SECTION_MAGIC)
            field = position + SECTION_LENGTH;
        else
            break;
        if (!b.has(field, 4))
            break;
        const uint64_t length = b.dword(field);
        // A length of 0 would repeat the same position for ever. A section that passes the
        // available bytes is not counted, so the sum never exceeds available.
        if (length == 0 || !b.has(position, length))
            break;
        position += length;
    }
    return unsigned(position);
}

// Checks the pointer area of each of the four firmware copies by its CRC and takes what it needs
// from the good ones. The addresses come from the first good copy that lists at least one, the
// count from the last good copy, and bad copies are listed by index.
void PGMTCL_FILE_PARSER_RPD::get_main_section_addresses(const unsigned char* image, unsigned size,
                                                        std::vector<unsigned long long>& addresses, unsigned& count,
                                                        std::vector<int>& corrupted)
{
    const RBF_BYTES bytes(image, size);
    bool open = true;
    for (unsigned k = 0; k < 4; ++k) {
        const uint64_t copy = uint64_t(k) * m_image_multiplier * COPY_STRIDE;
        const bool inside = bytes.has(copy + POINTER_AREA, POINTER_AREA_END - POINTER_AREA);
        // The range test comes first, so the CRC never runs past the image, and a copy that does
        // not fit counts as corrupted. The stored word is compared with the complement of the
        // computed CRC.
        if (!inside || ~PGM_COMMON::msb_calculate_crc32(image + copy + POINTER_AREA, 0, CHECKSUM_BITS, 0xFFFFFFFF,
                                                        0x04C11DB7, true) != bytes.dword(copy + CHECKSUM)) {
            corrupted.push_back(int(k));
            continue;
        }
        count = bytes.dword(copy + SECTION_COUNT);
        if (!open)
            continue;
        for (unsigned n = 0; n < 4; ++n) {
            // An address whose section header lies outside is no address.
            const unsigned long long a = bytes.qword(copy + MAIN_ADDRESSES + 8 * n);
            if (a != 0 && bytes.has(a, SECTION_LENGTH + 4))
                addresses.push_back(a);
        }
        // Once a copy has given addresses, later ones are read only for checksum and count;
        // otherwise each section would be listed up to four times.
        open = addresses.empty();
    }
}

// Releases each record's array with delete[], so it may only be used on lists that own their data,
// not on lists of records picked out of another one.
void PGMTCL_FILE_PARSER_RPD::clear_bitasm_vector(DATA_LIST& list)
{
    for (auto record = list.rbegin(); record != list.rend(); ++record) {
        delete[] record->data;
        record->data = nullptr;
    }
    list.clear();
}

// Appends each valid record of the named types to out, by type first and then in list order. The
// result is false if a name has no type or nothing matched. out shares the data of the source list
// and must not be cleared as an owner.
bool PGMTCL_FILE_PARSER_RPD::get_multiple_main_descriptor(const DATA_LIST& data, std::vector<std::string> names,
                                                          DATA_LIST& out)
{
    std::vector<BITASM_DATA_TYPE> types;
    if (!get_descriptor_types(names, types))
        return false;
    bool any = false;
    for (BITASM_DATA_TYPE type : types)
        for (const BITASM_DATA& record : data)
            if (record.type == type && valid_main_descriptor(record, names)) {
                out.push_back(record);
                any = true;
            }
    return any;
}

// Works like the main descriptor search but by type alone, as the validity test there is for main
// descriptors.
bool PGMTCL_FILE_PARSER_RPD::get_multiple_signature_descriptor(const DATA_LIST& signatures,
                                                               std::vector<std::string> names, DATA_LIST& out)
{
    std::vector<BITASM_DATA_TYPE> types;
    if (!get_descriptor_types(names, types))
        return false;
    bool any = false;
    for (BITASM_DATA_TYPE type : types)
        for (const BITASM_DATA& record : signatures)
            if (record.type == type) {
                out.push_back(record);
                any = true;
            }
    return any;
}

// Takes the pair directly instead of a section name. With several firmware copies in one list, a
// search by name could not tell them apart.
void PGMTCL_FILE_PARSER_RPD::read_signature_descriptor(PGMTCL_FILE_INFO_KEYS& keys, BITASM_DATA& main,
                                                       BITASM_DATA& signature)
{
    std::vector<BITASM_SIGNATURE_CHAIN_INFO> chains;
    // The analyser reads a full 4096-byte block, so a shorter signature is not passed on and the
    // chain stays empty.
    if (signature.data != nullptr && signature.size >= DESCRIPTOR_BYTES)
        BITASM_MGR::analyze_signature_block(main.data, signature.data, m_rpd_family_code == 52 ? "goskin" : "ternava",
                                            chains);
    read_signature_chain(std::move(chains), keys);
}

// Builds one group per firmware copy, matching main descriptors and signatures by their order in
// the lists. as_walk fills both lists in copy order and leaves out corrupted copies, and the
// numbering here relies on that.
void PGMTCL_FILE_PARSER_RPD::get_multiple_cmf_section_settings(PGMTCL_FILE_INFO_GROUPS& groups, const DATA_LIST& data,
                                                               const DATA_LIST& signatures, std::vector<int>& corrupted)
{
    DATA_LIST mains;
    DATA_LIST sigs;
    const bool have_mains = get_multiple_main_descriptor(data, {"CMF"}, mains);
    const bool have_sigs = get_multiple_signature_descriptor(signatures, {"CMF"}, sigs);
    // Both kinds are needed; with no firmware signature at all, the copies are not reported.
    if (!have_mains || !have_sigs || mains.empty())
        return;
    static const std::pair<unsigned, const char*> POINTER_KEYS[] = {
        {0x1F08, "Address of first main section"}, {0x1F10, "Address of second main section"},
        {0x1F18, "Address of third main section"}, {0x1F20, "Address of fourth main section"},
        {0x1F30, "Address of CMF pointer block 0"}, {0x1F38, "Address of CMF pointer block 1"},
        {0x1F40, "Address of factory CMF"}, {0x1F48, "Address of upgrade CMF"},
        {0x1F50, "Address of sub-partition table 0"}, {0x1F58, "Address of sub-partition table 1"},
        {0x1F90, "Address of PUF data block 0"}, {0x1F98, "Address of PUF data block 1"},
        {0x1FA8, "Address of file system"},
    };
    static const char* const TYPE_NAMES[] = {"UNSIGNED", "", "TEST", "PRODUCTION_DEBUG"};
    int q = 0;
    auto sig = sigs.begin();
    for (BITASM_DATA& main : mains) {
        // Corrupted copies have no descriptor, so their numbers are skipped. With copies 0 and 2
        // corrupted, the two descriptors become CMF Section 2 and CMF Section 4.
        while (std::find(corrupted.begin(), corrupted.end(), q) != corrupted.end())
            ++q;
        const int number = ++q;
        const RBF_BYTES d(main);
        PGMTCL_FILE_INFO_KEYS keys;
        // number counts from 1, so Section 2 with a multiplier of 2 is shown at 0x80000.
        keys.emplace_back("Offset", dword_to_hex_string(unsigned(uint64_t(number - 1) * m_image_multiplier * COPY_STRIDE)));
        if (d.has(0x420, 4)) {
            const unsigned v = d.dword(0x420);
            keys.emplace_back("Version", format_text("0x%08X (%d.%d.%d)", v, v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF));
        }
        if (d.has(0x428, 4)) {
            const unsigned t = (d.dword(0x428) >> 2) & 0xF;
            // The test for t <= 3 keeps the four-entry table in range. Its empty entry 1 is not
            // reached, as type 1 gets no key.
            if (t != 1)
                keys.emplace_back("Type", format_text("%d (%s)", t, t <= 3 ? TYPE_NAMES[t] : "UNKNOWN"));
        }
        if (d.has(0x446, 1)) {
            const unsigned upgrades = d.byte(0x446);
            keys.emplace_back("Support firmware upgrade", upgrades == 0 ? format_text("%s", bool_to_string(false).c_str())
                                                                          : format_text("%s (Max %d)", "TRUE", upgrades));
        }
        if (d.has(SECTION_COUNT, 4))
            keys.emplace_back("Number of sections following", uint_to_string(d.dword(SECTION_COUNT)));
        if (is_multiple_flash_image(main.data, main.size)) {
            // nCS0 is listed whatever bit 0 says. A select word of 6 gives "nCS0 nCS1 nCS2 ".
            std::string text = "nCS0 ";
            for (unsigned bit = 1; bit <= 3; ++bit)
                if (d.dword(FLASH_SELECT) & (1u << bit))
                    text += format_text("nCS%u ", bit);
            keys.emplace_back("Flash connected", text);
        }
        for (const auto& [offset, name] : POINTER_KEYS)
            if (d.has(offset, 8) && d.qword(offset) != 0)
                keys.emplace_back(name, qword_to_hex_string(d.qword(offset)));
        if (d.has(FILE_SYSTEM_SIZE, 4) && d.dword(FILE_SYSTEM_SIZE) != 0) {
            // In 512-byte units; 64-bit, so a large field does not wrap.
            const unsigned long long bytes = 512ull * d.dword(FILE_SYSTEM_SIZE);
            // Shown in decimal, unlike the addresses: a field of 2048 gives 1048576.
            keys.emplace_back("Size of file system", std::to_string(bytes));
        }
        // If there are fewer signatures than descriptors, the remaining copies are reported
        // without chain keys.
        if (sig != sigs.end()) {
            read_signature_descriptor(keys, main, *sig);
            ++sig;
        }
        groups.emplace_back(format_text("CMF Section %d", number), std::move(keys));
    }
}

// Reports the two configuration pointer blocks and collects the image pointers. Their addresses
// are read from the first firmware copy, at the very start of the image. pointers is emptied
// first, while groups is only appended to.
void PGMTCL_FILE_PARSER_RPD::rsu_get_configuration_pointer_block(PGMTCL_FILE_INFO_GROUPS& groups,
                                                                 std::vector<unsigned long long>& pointers,
                                                                 const unsigned char* image, unsigned size)
{
    const RBF_BYTES bytes(image, size);
    pointers.clear();
    if (!bytes.has(CPB_ADDRESSES, 16))
        return;
    bool open = true;
    for (unsigned i = 0; i < 2; ++i) {
        const unsigned long long a = bytes.qword(CPB_ADDRESSES + 8 * i);
        // 24 bytes reach to the end of the slot count at offset 20, so the header reads below need
        // no further test.
        if (!table_present(bytes, a, 24))
            continue;
        PGMTCL_FILE_INFO_KEYS keys;
        // A block at a valid address but with another magic still gets its group, without keys,
        // and leaves the choice of pointers to the other block.
        if (bytes.dword(a) == CPB_MAGIC) {
            const uint64_t pointer_offset = bytes.dword(a + 16);
            const unsigned slots = bytes.dword(a + 20);
            keys.emplace_back("Header size", dword_to_hex_string(bytes.dword(a + 4)));
            keys.emplace_back("Block size", dword_to_hex_string(bytes.dword(a + 8)));
            keys.emplace_back("Image pointer offset", dword_to_hex_string(unsigned(pointer_offset)));
            keys.emplace_back("Number of image pointer slots", dword_to_hex_string(slots));
            // The slots stop at the end of the 4096-byte block or of the image, even if the
            // header's count is larger. A pointer offset of 32 leaves room for (4096 - 32) / 8 =
            // 508 slots.
            for (uint64_t j = 0; j < slots && pointer_offset + 8 * (j + 1) <= RSU_TABLE_BLOCK &&
                                 bytes.has(a + pointer_offset + 8 * j, 8);
                 ++j) {
                const unsigned long long q = bytes.qword(a + pointer_offset + 8 * j);
                // All ones marks an empty slot. j still moves on, so the number shown is the
                // slot's place and not a running count.
                if (q == 0xFFFFFFFFFFFFFFFFull)
                    continue;
                keys.emplace_back(format_text("Image Pointer #%d", int(j)), qword_to_hex_string(q));
                if (open)
                    pointers.push_back(q);
            }
            // The first block that yields pointers is the one used. The second is still reported
            // but adds none, which avoids taking its pointers a second time.
            open = pointers.empty();
        }
        groups.emplace_back(format_text("Configuration pointer block %d", int(i)), std::move(keys));
    }
}

// Reports the two sub-partition tables and picks out the partitions that hold application images.
// partitions ends up in the order of the table entries, not in that of the pointers.
void PGMTCL_FILE_PARSER_RPD::rsu_get_sub_partition_table(PGMTCL_FILE_INFO_GROUPS& groups, PARTITION_LIST& partitions,
                                                         const unsigned char* image, unsigned size,
                                                         std::vector<unsigned long long> pointers)
{
    const RBF_BYTES bytes(image, size);
    partitions.clear();
    if (!bytes.has(SPT_ADDRESSES, 16))
        return;
    bool open = true;
    for (unsigned i = 0; i < 2; ++i) {
        const unsigned long long a = bytes.qword(SPT_ADDRESSES + 8 * i);
        if (!table_present(bytes, a, 16))
            continue;
        PGMTCL_FILE_INFO_KEYS keys;
        const unsigned entries = bytes.dword(a + 8);
        keys.emplace_back("Version", uint_to_string(bytes.dword(a + 4)));
        keys.emplace_back("Number of entries", dword_to_hex_string(entries));
        keys.emplace_back("Checksum", dword_to_hex_string(bytes.dword(a + 12)));
        // Entries of 32 bytes begin at offset 32, so the block is full after 32 + 127 x 32 = 4096
        // bytes. A larger count in the header is cut off there.
        for (uint64_t k = 0; k < entries && 32 + 32 * (k + 1) <= RSU_TABLE_BLOCK && bytes.has(a + 32 + 32 * k, 32);
             ++k) {
            const uint64_t entry = a + 32 + 32 * k;
            const std::string label = format_text("Sub-partition #%d", int(k + 1));
            const unsigned long long start = bytes.qword(entry + 16);
            const unsigned length = bytes.dword(entry + 24);
            keys.emplace_back(label + " name", PGM_COMMON::get_null_termination_string(bytes.data + entry, 16));
            keys.emplace_back(label + " start offset", qword_to_hex_string(start));
            keys.emplace_back(label + " length", dword_to_hex_string(length));
            keys.emplace_back(label + " flags", dword_to_hex_string(bytes.dword(entry + 28)));
            // An entry counts as an application image when its start equals a pointer. A pointer
            // that occurs twice adds the partition twice.
            if (open)
                for (unsigned long long pointer : pointers)
                    if (pointer == start)
                        partitions.emplace_back(start, length);
        }
        // Only the first table that matches a pointer supplies partitions. If it matched none, the
        // second table is tried.
        open = partitions.empty();
        groups.emplace_back(format_text("Sub-partition table %d", int(i)), std::move(keys));
    }
}

// Both block addresses must be present for the table to be reported, but the offsets are then read
// from block 0 alone.
void PGMTCL_FILE_PARSER_RPD::get_puf_data_block_allocation_table(PGMTCL_FILE_INFO_GROUPS& groups,
                                                                 const unsigned char* image, unsigned size)
{
    const RBF_BYTES bytes(image, size);
    if (!bytes.has(PUF_ADDRESSES, 16))
        return;
    const unsigned long long block0 = bytes.qword(PUF_ADDRESSES);
    const unsigned long long block1 = bytes.qword(PUF_ADDRESSES + 8);
    // Only the first byte of each block is tested here; each row checks its own field before
    // reading it.
    if (!table_present(bytes, block0, 1) || !table_present(bytes, block1, 1))
        return;
    static const std::pair<unsigned, const char*> ROWS[] = {
        {8, "Offset of USER IID PUF help data"},
        {12, "Offset of USER IID PUF Wrapped User AES Root Key"},
        {16, "Offset of UDS IID PUF help data"},
        {20, "Offset of UDS IID PUF Wrapped User AES Root Key"},
    };
    PGMTCL_FILE_INFO_KEYS keys;
    for (const auto& [offset, key] : ROWS)
        if (bytes.has(block0 + offset, 4) && bytes.dword(block0 + offset) != 0)
            keys.emplace_back(key, dword_to_hex_string(bytes.dword(block0 + offset)));
    // Added even when all four offsets are zero, so the table's presence still shows in the
    // report.
    groups.emplace_back("PUF Data Block Allocation Table", std::move(keys));
}

// Requires all 16 header bytes, not just the magic, so that callers can read the three words after
// it without testing again.
bool PGMTCL_FILE_PARSER_RPD::verify_bos_partition_header(const unsigned char* image, unsigned size, unsigned offset)
{
    const RBF_BYTES bytes(image, size);
    return bytes.has(offset, 16) && bytes.dword(offset) == BOS_MAGIC;
}

// Tries 32 places behind start in steps of 0x8000, the first being 0x208000 for block 0 at
// 0x200000. The result 0 means not found; it cannot be a real place, as every candidate lies above
// start.
unsigned PGMTCL_FILE_PARSER_RPD::get_bos_partition_block1(const unsigned char* image, unsigned size, unsigned start)
{
    for (uint64_t n = 1; n <= BOS_SEARCH_STEPS; ++n) {
        const uint64_t offset = start + n * BOS_SEARCH_STEP;
        // The sum has 64 bits, so a candidate past the 32-bit range is passed over rather than cut
        // to a wrong low address.
        if (offset <= 0xFFFFFFFFull && verify_bos_partition_header(image, size, unsigned(offset)))
            return unsigned(offset);
    }
    return 0;
}

// Appends four keys for each used slot behind the 16-byte header, and stops at the first slot that
// passes the image.
void PGMTCL_FILE_PARSER_RPD::read_bos_partition_data_block_structure(const unsigned char* image, unsigned size,
                                                                     unsigned block, PGMTCL_FILE_INFO_KEYS& keys)
{
    const RBF_BYTES bytes(image, size);
    int n = 1;
    for (uint64_t s = 0; s < BOS_SLOTS; ++s) {
        const uint64_t slot = uint64_t(block) + 16 + 16 * s;
        if (!bytes.has(slot, 16))
            break;
        const unsigned type = bytes.dword(slot);
        // Empty slots are skipped before n is raised, so the objects are numbered without gaps:
        // with slots 0 and 2 in use they become #1 and #2.
        if (type == 0 || type == 0xFFFFFFFF)
            continue;
        std::string text;
        if (type == 0x444850)
            text = "UDS TAVIO PUF";
        else if (type == 0x444949)
            text = "USER IID PUF";
        else if (type == 0x40444949)
            text = "UDS IID PUF";
        else
            text = "UNKNOWN (" + dword_to_hex_string(type) + ")";
        const std::string label = format_text("BOS Object #%d", n++);
        keys.emplace_back(label + " type", text);
        keys.emplace_back(label + " start block", dword_to_hex_string(bytes.dword(slot + 4)));
        keys.emplace_back(label + " size", dword_to_hex_string(bytes.dword(slot + 8)));
        keys.emplace_back(label + " checksum", dword_to_hex_string(bytes.dword(slot + 12)));
    }
}

// Reports up to two BOS blocks. Block 0 has a fixed place, and its size normally tells where block
// 1 starts. If that size or block 0 itself is missing, block 1 is searched for. When neither block
// is found, groups stays unchanged and as_walk reports nothing.
void PGMTCL_FILE_PARSER_RPD::get_bos_partition_data_block_allocation_table(PGMTCL_FILE_INFO_GROUPS& groups,
                                                                           const unsigned char* image, unsigned size)
{
    const RBF_BYTES bytes(image, size);
    // Must be called only for a block that verify_bos_partition_header has accepted, because the
    // header words are read without a range test.
    auto block_keys = [&](unsigned block) {
        PGMTCL_FILE_INFO_KEYS keys;
        keys.emplace_back("Offset", dword_to_hex_string(bytes.dword(uint64_t(block) + 4)));
        keys.emplace_back("Size", dword_to_hex_string(bytes.dword(uint64_t(block) + 8)));
        keys.emplace_back("Checksum", dword_to_hex_string(bytes.dword(uint64_t(block) + 12)));
        read_bos_partition_data_block_structure(image, size, block, keys);
        return keys;
    };
    if (verify_bos_partition_header(image, size, BOS_BLOCK0)) {
        const unsigned block0_size = bytes.dword(BOS_BLOCK0 + 8);
        // A size of 0 or all ones is taken as not set, and block 1 is searched for. With a size of
        // 0x8000 it is expected at 0x208000. The sum has 64 bits, so a huge size cannot wrap round
        // into the image.
        uint64_t block1 = block0_size != 0 && block0_size != 0xFFFFFFFF
                              ? uint64_t(BOS_BLOCK0) + block0_size
                              : get_bos_partition_block1(image, size, BOS_BLOCK0);
        groups.emplace_back("BOS Partition block 0", block_keys(BOS_BLOCK0));
        // Only the search can give 0, since an address worked out from the size is above 0x200000.
        // In that case block 1 is left out without an entry.
        if (block1 == 0)
            return;
        // Here the address may come from the size field, so the header is checked. If it does not
        // fit, the group says so instead of vanishing.
        if (block1 <= 0xFFFFFFFFull && verify_bos_partition_header(image, size, unsigned(block1)))
            groups.emplace_back("BOS Partition block 1", block_keys(unsigned(block1)));
        else
            groups.emplace_back("BOS Partition block 1",
                                PGMTCL_FILE_INFO_KEYS{{"Offset", "Block 1 is not found or invalid"}});
        return;
    }
    const unsigned block1 = get_bos_partition_block1(image, size, BOS_BLOCK0);
    if (block1 == 0)
        return;
    // Block 0 is entered with a note in place of its offset, so the report shows that block 1 was
    // found without it.
    groups.emplace_back("BOS Partition block 0", PGMTCL_FILE_INFO_KEYS{{"Offset", "Block 0 is not found or invalid"}});
    groups.emplace_back("BOS Partition block 1", block_keys(block1));
}
