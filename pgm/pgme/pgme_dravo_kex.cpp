// DRAVO and SEVRIN parts on a JTAG chain: a Kex byte-code file written for
// the chain, played by the Kex player, one pass for the blank checks and
// one for the other operations.
#include "pgme_dravo_algorithm.h"

#include "devdb.h"
#include "pgme_bcx.h"
#include "pgme_msgs.h"
#include "pgmio_kex.h"
#include "sup_gen.h"

#include <cstdio>
#include <memory>
#include <string>

#include <unistd.h>

namespace {

// Plays the requested operations as a byte-code file covering the complete chain.
// program_with_kex_file sorts the elements into two passes, and each pass builds a list with one
// entry per chain element in chain order, so a position in the chain is also a position in the
// list. program_kex_chain then writes that list to a temporary file, loads the file back as a
// single element and hands it to the player. The second pass starts only after the first has
// succeeded or had nothing to do.
bool is_dravo_element(const PGM_CHAIN_ELEMENT* element)
{
    const PGM_DEVICE* device = element ? element->get_device() : nullptr;
    const unsigned family = device ? device->get_family_type() : 0;
    return family == DEV_FAMILY_DRAVO || family == DEV_FAMILY_SEVRIN;
}

// Placeholders stand for the elements a pass does not work on, so that the
// generated program sees the whole chain; they are the pass's to destroy.
class PASS_ELEMENTS {
public:
    // Deletes the placeholders alone; elements passed to add belong to the chain and must outlive
    // the pass.
    ~PASS_ELEMENTS()
    {
        for (PGM_CHAIN_ELEMENT* e : m_placeholders)
            delete e;
    }
    std::vector<PGM_CHAIN_ELEMENT*>& elements() { return m_elements; }
    void add(PGM_CHAIN_ELEMENT* element) { m_elements.push_back(element); }
    bool add_placeholder(const PGM_CHAIN_ELEMENT* original)
    {
        auto* copy = new PGM_CHAIN_ELEMENT(original->get_device());
        // Registered before it is set up, so a failed create_chain_element still leaves the copy
        // to the destructor and nothing leaks.
        m_placeholders.push_back(copy);
        copy->set_tap_position(original->get_tap_position());
        if (!PGM_CHAIN_ELEMENT::create_chain_element(copy, true, nullptr, false, PGMIO_CONFIG_SCHEME(0), false, false,
                                                     false))
            return false;
        m_elements.push_back(copy);
        return true;
    }

private:
    std::vector<PGM_CHAIN_ELEMENT*> m_elements;
    std::vector<PGM_CHAIN_ELEMENT*> m_placeholders;
};

// The pass's temporary file: created exclusively and for the owner only,
// removed whatever way the pass ends.
class TEMP_KEX_FILE {
public:
    TEMP_KEX_FILE()
    {
        const int fd = gen_create_temp_file("KEX", ".kbc", &m_path);
        // Only the reserved name is needed, because the writer is given the path. A failure
        // empties m_path, which makes ok() false and keeps the destructor from removing anything.
        if (fd >= 0)
            ::close(fd);
        else
            m_path.clear();
    }
    ~TEMP_KEX_FILE()
    {
        if (!m_path.empty())
            std::remove(m_path.c_str());
    }
    bool ok() const { return !m_path.empty(); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

} // namespace

bool PGME_DRAVO_ALGORITHM::program_with_kex_file()
{
    const std::vector<PGM_CHAIN_ELEMENT*>& chain = *device_chain();

    // Pass 1: the DRAVO elements that ask for a blank check alone.
    {
        PASS_ELEMENTS pass;
        bool created = true, wanted = false;
        for (PGM_CHAIN_ELEMENT* e : chain) {
            // The comparison is exact: a mask of blank check plus program belongs to the second
            // pass. For a chain of A (blank check), B (program) and a part of another family, this
            // pass holds A and two placeholders, the next a placeholder, B and a placeholder.
            if (is_dravo_element(e) && e->get_operation_mask() == PGM_OP_BLANK_CHECK) {
                pass.add(e);
                wanted = true;
            } else if (!pass.add_placeholder(e)) {
                created = false;
                break;
            }
        }
        if (!created)
            return false;
        if (!pass.elements().empty() && wanted &&
            !program_kex_chain(pass.elements(), false, 0, true, PGM_OP_BLANK_CHECK, nullptr))
            return false;
    }

    // Pass 2: every other operation of the DRAVO elements.
    PASS_ELEMENTS pass;
    unsigned mask = 0;
    bool has_examine = false;
    uint32_t examine_position = 0;
    PGM_CHAIN_ELEMENT* examine_element = nullptr;
    for (size_t i = 0; i < chain.size(); ++i) {
        PGM_CHAIN_ELEMENT* e = chain[i];
        const unsigned ops = e->get_operation_mask();
        if (!is_dravo_element(e) || ops == PGM_OP_BLANK_CHECK) {
            if (!pass.add_placeholder(e))
                return false;
            continue;
        }
        pass.add(e);
        mask |= ops;
        if (ops == PGM_OP_EXAMINE) {
            // The writer takes a single examine position, so a second examine element stops the
            // pass before anything of it is played.
            if (has_examine) {
                pgme_post_msg(MSG_PGME::E::MUTLIPLE_EXAMINE());
                return false;
            }
            has_examine = true;
            examine_position = uint32_t(i);
            examine_element = e;
        }
    }
    // No bits collected means the chain holds no further work, which counts as success.
    if (mask == 0)
        return true;
    return program_kex_chain(pass.elements(), has_examine, examine_position, false, mask, examine_element);
}

bool PGME_DRAVO_ALGORITHM::program_kex_chain(std::vector<PGM_CHAIN_ELEMENT*>& elements, bool has_examine,
                                             uint32_t examine_position, bool blank_check_pass,
                                             uint32_t operation_mask, PGM_CHAIN_ELEMENT* examine_element)
{
    // Declared first so that it is destroyed last, after the element and player that work from the
    // file.
    TEMP_KEX_FILE file;
    if (!file.ok())
        return false;
    PGMIO_KEX writer;
    writer.set_examine(has_examine, examine_position);
    writer.set_blank_check_pass(blank_check_pass);
    if (!writer.create_output_file(&elements, FIO_PATH(file.path()), true))
        return false;

    std::unique_ptr<PGM_CHAIN_ELEMENT> element(new PGM_CHAIN_ELEMENT());
    element->set_file_path(FIO_PATH(file.path()));
    if (!PGM_CHAIN_ELEMENT::create_chain_element(element.get(), true, nullptr, true, PGMIO_CONFIG_SCHEME(0), false,
                                                 false, false))
        return false;
    element->set_operation_mask(operation_mask);

    auto player = std::make_unique<PGME_BCX_ALGORITHM>(m_programmer, m_jtag_chain);
    player->set_export_array_callback(pgme_dravo_callback);
    player->set_plain_messages(true);
    PGME_BCX driver{player.get(), m_programmer, false};
    bool ok = driver.init(m_chain);
    if (ok) {
        const PGMIO_BITFIELD* data = element->get_bitfield();
        const unsigned type = data ? data->get_kex_device_type() : 0;
        // The mask is the union over the elements, and the first matching branch wins. Examine
        // must stand alone, while program together with verify takes the program branch.
        if (operation_mask == PGM_OP_EXAMINE) {
            ok = driver.kex_examine_one_part(element.get(), examine_element);
        } else if (operation_mask & PGM_OP_PROGRAM) {
            if (type & PGMIO_KEX_CONFIGURE)
                ok = driver.kex_configure_one_part(element.get());
            if ((type & PGMIO_KEX_PROGRAM) && ok)
                ok = driver.kex_program_one_part(element.get());
        } else if (operation_mask & PGM_OP_BLANK_CHECK) {
            ok = driver.kex_blank_check_one_part(element.get());
        } else if (operation_mask & PGM_OP_VERIFY) {
            ok = driver.kex_verify_one_part(element.get());
        } else if (operation_mask & PGM_OP_CHECKSUM) {
            ok = driver.kex_checksum_one_part(element.get());
        }
    }
    // end() stands on the left of && so that it runs even when init or the operation failed.
    ok = driver.end() && ok;
    player->free_scan_buffers();
    return ok;
}
