/*
 * Builds small programming files that are each wrong in a chosen place, and returns them as named
 * byte strings. One bitstream is generated first and serves as payload for three of the JIC files.
 * Each file begins with started(), gains packets, and is turned into bytes by file(), or goes
 * through pof_with_data() when only the flash data matter. Damage is done either by arguments that
 * override a correct field or by editing a body before it is packed.
 */
#include "pgm_container_fixtures.h"
#include "pgm_packet_file.h"
#include "pgm_rbf_writer.h"

std::vector<uint8_t> pgm_container_bitstream()
{
    std::vector<uint8_t> bytes;
    std::string error;
    pgm_write_rbf("device sx20a\nsection IO\n", bytes, error);
    return bytes;
}

namespace {

PGM_PACKET_FILE started(const char* magic)
{
    PGM_PACKET_FILE file(magic);
    file.packet(PGM_TAG_CREATOR_ID, pgm_text_body("fixtures"));
    return file;
}

// A POF whose one data packet holds `data`.
std::vector<uint8_t> pof_with_data(const std::vector<uint8_t>& data)
{
    PGM_PACKET_FILE file = started("POF");
    file.packet(PGM_TAG_LOGICAL_ADDRESS_DATA_32, pgm_flash_data_body(data));
    file.packet(PGM_TAG_TERMINATOR, pgm_number_body(0, 2));
    return file.file();
}

} // namespace

std::vector<PGM_CONTAINER_FIXTURE> pgm_damaged_containers()
{
    const std::vector<uint8_t> bitstream = pgm_container_bitstream();
    std::vector<PGM_CONTAINER_FIXTURE> out;

    PGM_PACKET_FILE wide = started("JIC");
    // The explicit length replaces the body's real size. Its low 32 bits are just 6, so a reader
    // that narrows it would take this for a tiny packet.
    wide.packet(PGM_TAG_GENERIC_FLASH_DATA, (uint64_t(1) << 32) + 6, pgm_generic_flash_body(1, 1, 65536, bitstream));
    out.push_back({"u64_length.jic", wide.file()});

    PGM_PACKET_FILE short_generic = started("JIC");
    short_generic.packet(PGM_TAG_GENERIC_FLASH_DATA, {1, 0, 1, 0, 0});
    out.push_back({"generic_short.jic", short_generic.file()});

    PGM_PACKET_FILE past_end = started("JIC");
    std::vector<uint8_t> data = pgm_flash_data_body(bitstream, 0, 1);
    // Even with a zero top byte the count is 0xFFFFFF bits, which needs 2097152 bytes.
    data[6] = data[7] = data[8] = 0xFF; // a bit count of 0x??FFFFFF
    past_end.packet(PGM_TAG_FLASH_DATA, data);
    out.push_back({"payload_past_end.jic", past_end.file()});

    PGM_PACKET_FILE missing = started("JIC");
    missing.packet(PGM_TAG_FLASH_DATA, pgm_flash_data_body(bitstream, 0, 1));
    out.push_back({"count_too_large.jic", missing.file(5)});

    PGM_PACKET_FILE unterminated = started("JIC");
    unterminated.packet(PGM_TAG_DEVICE_NAME, pgm_text_body("vr1k05", false));
    // Neither byte of this body is zero, so it cannot end the unterminated name before it.
    unterminated.packet(PGM_TAG_TERMINATOR, pgm_number_body(0x4E4F, 2));
    out.push_back({"text_without_nul.jic", unterminated.file()});

    out.push_back({"list_without_end.pof", pof_with_data(pgm_option_bit_list({{0x800, 0x8FF}, {0xA00, 0xAFF}}, false))});
    std::vector<uint8_t> below = pgm_option_bit_list({{0x800, 0x100}});
    // Padding gives the data a length of 0x2400, leaving the reversed bounds as the fault.
    below.resize(0x2400, 0);
    out.push_back({"page_below_start.pof", pof_with_data(below)});
    std::vector<uint8_t> past = pgm_option_bit_list({{0x800, 0x8FF}});
    // Counted in 4-byte words, page 0x800 to 0x8FF covers bytes 0x2000 to 0x23FF, so data ending
    // at 0x2200 cut it in half.
    past.resize(0x2200, 0);
    out.push_back({"page_past_data.pof", pof_with_data(past)});
    // A unit of 100 bytes in a page of 40.
    std::vector<uint8_t> long_unit = pgm_option_bit_data({std::vector<uint8_t>(40, 0)});
    long_unit[0x2002] = 100;
    out.push_back({"unit_too_long.pof", pof_with_data(long_unit)});

    PGM_PACKET_FILE scheme = started("POF");
    scheme.packet(PGM_TAG_ASC_MODE, pgm_number_body(27, 4));
    scheme.packet(PGM_TAG_LOGICAL_ADDRESS_DATA_32, pgm_flash_data_body(std::vector<uint8_t>(64, 0x5A)));
    out.push_back({"asc_mode_27.pof", scheme.file()});
    return out;
}
