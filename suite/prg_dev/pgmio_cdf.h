// Chain-description files as chains of elements: read a file into new chain
// elements, write a chain to a file. The text format is PGMIO_CDF_TEXT's
// (pgmio_cdf_text.h); this layer looks the devices up and maps the option
// words to the elements' flags. It builds chain elements, so it lives with
// the device model.
//
// Option words (OPTIONS of a device line), each setting one element flag:
//   halt                     configure the device in HALT mode
//   volatile_key             program a volatile design-security key
//   pravon2_flash            the element's flash is a Pravon II flash
//   ufp                      send the element to the Pravon II flash step
//   no_verify                skip the verifying read of the key state
//   exclusion                keep the element out of every algorithm
//   pr_exclusion             keep the element out of partial reconfiguration
//   reconfigure_after_flash  reconfigure the device after its flash
// and NAME=on / NAME=off for a named option of the host (for instance
// skip_conf_done_check=on). Option words with a value:
//   pr=PATH                  the partial-reconfiguration file (once)
//   pr_op=OPERATION          an operation on it (program, ...; repeatable)
//   key=PATH                 a key file of the device (repeatable, in order)
//   key_op=OPERATION         an operation of the key files (repeatable)
// where OPERATION is one term of the line's OPERATIONS and PATH a single
// word, taken like the line's FILE (below).
//
// A relative programming-file path is taken from the current folder of the
// process that reads the file when a file is there; otherwise from the
// chain-description file's folder when the file is there; otherwise as
// written (and reading it then fails with the path as written).
#pragma once

#include "pgm_chain_element.h"
#include "pgm_types.h"
#include "sup_fio.h"

#include <vector>

class PGMIO_CDF {
public:
    // Reads the file. On success *mode and *flags take the header's values
    // and the chain receives one new element per device line, appended in
    // file order, with its device, file path, operation mask and options and
    // its tap position (its index in the chain); the caller owns the new
    // elements. A device the index does not know is offered to `update` (may
    // be null). With `read_files`, every element that names a file also
    // reads it (PGM_CHAIN_ELEMENT::create_chain_element). False after
    // posting the message that says why; nothing is then changed.
    static bool read(const FIO_PATH& path, PGM_PROGRAMMING_MODE& mode, std::vector<PGM_CHAIN_ELEMENT*>& chain,
                     unsigned& flags, PGM_UPDATE_DEVICE_CODE_FUNC update, bool read_files);
    // Writes the chain with its mode and flags. False after posting the
    // message (an element without device, a field the format cannot hold, a
    // file that cannot be written).
    static bool write(const FIO_PATH& path, PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain,
                      unsigned flags);
};
