/*
 * Writes through the suite's file replacer and turns its failure into a posted error.
 */
#include "pgmio_output_file.h"

#include "pgmio_msgs.h"

bool pgmio_write_output_file(const std::string& path, const void* data, size_t count, FIO_FILE_ACCESS access)
{
    if (fio_replace_file(path, data, count, access))
        return true;
    pgmio_post_error(PGMIO_MSG_CANT_WRITE_FILE, path);
    return false;
}
