// The reader of flash images (raw programming data), reached only through
// PGMTCL_FILE_PARSER; the JIC and POF readers hand it their flash payloads.
//
// A flash image is one of three kinds, tested in this order:
//   - an active-serial (AS) configuration image: four firmware copies at
//     k * m * 0x40000 (m, the image multiplier, from the dword at 4), each
//     with a checksummed pointer area at +0x1000..+0x1FFF that locates the
//     main sections, the factory image and the remote-update, PUF and BOS
//     tables;
//   - an upgraded firmware chain: CMF, DCMF, DCIO, then optionally a
//     factory and an application image;
//   - anything else, taken as one bitstream.
// Every offset and length read from the image is tested against the image
// size in 64-bit arithmetic before the bytes it names are read: what does
// not lie wholly inside counts as absent, and a table is cut at its last
// whole slot or entry. A configuration pointer block and a sub-partition
// table end with their 4096-byte block (at most 127 entries), whatever
// count their header gives.
#pragma once

#include "pgmtcl_file_parser_rbf.h"

#include <cstdint>
#include <utility>
#include <vector>

#pragma GCC visibility push(hidden)

class PGMTCL_FILE_PARSER_RPD : public PGMTCL_FILE_PARSER_RBF {
public:
    PGMTCL_FILE_PARSER_RPD(FIO_PATH path, Tcl_Interp* interp);
    using PGMTCL_FILE_PARSER_RBF::get_file_info;
    bool get_file_info(PGMTCL_FILE_INFO_REPORT& report) override;

    typedef std::vector<std::pair<unsigned long long, unsigned>> PARTITION_LIST; // start offset, length

    // Appends the image's sections to report; reverses the bits of every
    // byte of a bit-reversed image in place first.
    bool read_rpd_info(std::string path, PGMTCL_FILE_INFO_REPORT& report, unsigned char* image, unsigned size);

    // Classification. is_as_configuration_image sets the image multiplier
    // and the RPD family code whatever it answers.
    bool is_as_configuration_image(const unsigned char* image, unsigned size);
    bool is_rsu_upgraded_image(const unsigned char* image, unsigned size);
    bool is_multiple_flash_image(const unsigned char* bytes, uint64_t size);
    // The length of the run of sections at `bytes`: it stops once the
    // position reaches `limit`, and before a section whose header or end
    // passes the `available` bytes or whose length is 0.
    unsigned get_bitstream_size(const unsigned char* bytes, unsigned limit, uint64_t available);
    // The main-section addresses of the first intact firmware copy that
    // lists any, the section count of the last intact copy and the
    // positions (0 to 3) of the copies that fail their checksum.
    void get_main_section_addresses(const unsigned char* image, unsigned size, std::vector<unsigned long long>& addresses,
                                    unsigned& count, std::vector<int>& corrupted);

    void clear_bitasm_vector(DATA_LIST& list);
    bool get_multiple_main_descriptor(const DATA_LIST& data, std::vector<std::string> names, DATA_LIST& out);
    bool get_multiple_signature_descriptor(const DATA_LIST& signatures, std::vector<std::string> names,
                                           DATA_LIST& out);
    void read_signature_descriptor(PGMTCL_FILE_INFO_KEYS& keys, BITASM_DATA& main, BITASM_DATA& signature);
    // One "CMF Section N" group per analysed firmware copy.
    void get_multiple_cmf_section_settings(PGMTCL_FILE_INFO_GROUPS& groups, const DATA_LIST& data,
                                           const DATA_LIST& signatures, std::vector<int>& corrupted);

    // The tables an AS image holds beside its bitstreams.
    void rsu_get_configuration_pointer_block(PGMTCL_FILE_INFO_GROUPS& groups, std::vector<unsigned long long>& pointers,
                                             const unsigned char* image, unsigned size);
    void rsu_get_sub_partition_table(PGMTCL_FILE_INFO_GROUPS& groups, PARTITION_LIST& partitions,
                                     const unsigned char* image, unsigned size,
                                     std::vector<unsigned long long> pointers);
    void get_puf_data_block_allocation_table(PGMTCL_FILE_INFO_GROUPS& groups, const unsigned char* image,
                                             unsigned size);
    void get_bos_partition_data_block_allocation_table(PGMTCL_FILE_INFO_GROUPS& groups, const unsigned char* image,
                                                       unsigned size);
    void read_bos_partition_data_block_structure(const unsigned char* image, unsigned size, unsigned block,
                                                 PGMTCL_FILE_INFO_KEYS& keys);
    bool verify_bos_partition_header(const unsigned char* image, unsigned size, unsigned offset);
    unsigned get_bos_partition_block1(const unsigned char* image, unsigned size, unsigned start);

protected:
    unsigned m_image_multiplier; // flash-image size unit multiplier, 0 until classified
    unsigned m_rpd_family_code;  // DEV_FAMILY_ENUM code of the image's device

private:
    struct WALK;
    // Runs the analyser on a private copy of `length` bytes at `offset`;
    // false, with nothing analysed, when they are not wholly inside.
    bool analyse_bytes(WALK& walk, uint64_t offset, uint64_t length, bool firmware, bool whole_image);
    bool accepted(const WALK& walk) const;
    void post_not_found(const WALK& walk, const std::string& not_found, bool with_failure);
    // One piece analysed and, when accepted, reported as its own section
    // (or its groups returned in `held` when that is not null).
    bool analyse_piece(WALK& walk, uint64_t offset, uint64_t length, bool firmware, const std::string& title,
                       const std::string& not_found, PGMTCL_FILE_INFO_GROUPS* held = nullptr,
                       bool whole_image = false);
    bool as_walk(WALK& walk);
    bool upgraded_walk(WALK& walk);
};

#pragma GCC visibility pop
