// Fuzz target: the flash-image (rpd) reader, fed the image an input
// describes (fuzz_rpd_form.h) straight from memory.
#include "fuzz_file_reader.h"
#include "fuzz_rpd_form.h"

#include "pgmtcl_file_parser.h"
#include "pgmtcl_mgr.h"

namespace {

// The reader mirrors an image that opens with the bit-reversed firmware
// magic in place.
bool mirrored_in_place(const uint8_t* image, size_t size)
{
    return size >= 4 && image[0] == 0xA9 && image[1] == 0x12 && image[2] == 0x94 && image[3] == 0x46;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static pgm_fuzz::RPD_FORM_IMAGE image;
    pgm_fuzz_drop_messages();
    uint8_t* bytes = image.lay_out(data, size);
    if (mirrored_in_place(bytes, image.size()))
        image.mirrored();
    PGMTCL_FILE_INFO_REPORT report;
    PGMTCL_MGR::get_flash_image_info("input.rpd", bytes, unsigned(image.size()), report, nullptr);
    return 0;
}
