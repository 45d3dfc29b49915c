// The engine's main loop: one programming run over the host's chain, from the
// cable claim to the outcome message, and the two roads that need no pass
// sequence (passive serial and active serial).
#include "pgme_engine.h"

#include "pgm_debug.h"
#include "pgme_asc_algorithm.h"
#include "pgme_bcx.h"
#include "pgme_jtag.h"
#include "pgme_msgs.h"
#include "pgmio_f2p.h"
#include "sup_fio.h"
#include "sup_gen.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <unordered_set>

namespace {

// Claims the cable, checks the chain, dispatches on the programming mode and folds each result
// into one bool. The roads share the working copy of the chain, which passes may grow or shrink
// without touching the host's vector, and the member flags that pass_outcome reads to choose the
// closing message. JTAG and in-socket runs split again: a chain without Kex files goes through
// run_pass_sequence, a lone Kex element through the byte-code player. Steps are chained on ok, so
// a failure skips the remaining work but not the release of what was taken.
constexpr unsigned CHAIN_LOCK_MS = 10000;
constexpr unsigned ALL = DEFAULT_STATE;
constexpr unsigned EVERY_OPERATION = 0xFFFFFFFF;

// The two Kex byte-code file kinds of the extension table.
constexpr FIO_EXTENSION_TYPE KEX_FILE_TYPES[] = {FIO_EXTENSION_TYPE(87), FIO_EXTENSION_TYPE(88)};

void debug_line(const char* text)
{
    msg_vdebug_impl(MSG_D_LEVEL_2, "%s", text);
}

// Only the file's extension is lowercased and given a leading dot before it is compared with the
// table's strings. A file without an extension is therefore looked up as a bare ".".
bool is_kex_file(const PGM_CHAIN_ELEMENT* element)
{
    std::string extension = element->get_file_path().extension();
    // The unsigned char parameter matters: tolower has undefined behaviour for a negative char,
    // which a non-ASCII extension can produce.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    extension.insert(0, ".");
    for (FIO_EXTENSION_TYPE type : KEX_FILE_TYPES)
        if (gen_strcmp(extension.c_str(), FIO_EXTENSION_TYPE_INFO::get_extension_string(type)) == 0)
            return true;
    return false;
}

} // namespace

// Returns true only if the claim, the chain check, the chosen road and the final check for posted
// errors all succeed. `two_pass` and `result` matter only to the JTAG and in-socket road; the
// other modes leave `result` untouched.
bool PGME_PROGRAMMER::engage(PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*>* chain, bool two_pass,
                             unsigned* result)
{
    debug_line("Engage");
    m_errors_at_start = msg_error_count();
    m_success_taken_back = false;
    pgme_post_msg(MSG_PGME::I::PROG_START_TIME(gen_get_current_date_and_time()));
    set_user_stop(false);
    set_percent_complete(0);
    m_device_chain = chain;

    // Stays empty when the host passes a null chain, so the code below never has to test for null.
    std::vector<PGM_CHAIN_ELEMENT*> working;
    if (chain)
        get_device_chain_without_dummy_jtag_bit(working);

    bool ok = request_hardware();
    if (!ok) {
        pgme_post_msg(MSG_PGME::E::HARDWARE_UNAVAILABLE("Unknown"));
    } else {
        TAPX_CHAIN* tapx_chain = m_hardware->chain;
        const unsigned pid = m_hardware->persistent_id;
        debug_line("Using TAPX Programmer support");

        ok = check_chain(mode, &working);
        // The chain check itself only writes a debug line; without this the
        // user would see the run end with no reason given.
        if (!ok)
            pgme_post_msg(MSG_PGME::E::DEVICE_IS_NOT_SUPP());
        if (ok) {
            switch (mode) {
            case PGM_MODE_PASSIVE_SERIAL:
                ok = configure_sram(&working);
                break;
            case PGM_MODE_IN_SOCKET:
            case PGM_MODE_JTAG:
                ok = run_chain_road(mode, working, tapx_chain, pid, two_pass, result);
                break;
            case PGM_MODE_ACTIVE_SERIAL:
                ok = run_active_serial_road(working, tapx_chain);
                break;
            default:
                MSG_INTERNAL_ERROR::report("Unknown programming mode", "PGME", __FILE__, __LINE__);
                ok = false;
                break;
            }
        }
        // Whatever road ran, an Error posted in the run fails it.
        ok = check_posted_errors(ok);
        // Set only after the posted-error check, so a road that returned true but posted an Error
        // does not show as complete.
        if (ok)
            set_percent_complete(100);
        // Sits inside the branch where the claim succeeded: every claimed run reaches it, and a
        // refused claim is not released.
        release_hardware();
    }

    pgme_post_msg(MSG_PGME::I::PROG_END_TIME(gen_get_current_date_and_time()));
    return ok;
}

// Owns the shifter and any elements added to `working`. A Kex file is accepted only on a
// one-element chain: with two elements, one of them Kex, nothing is run and MULTIPLE_CHAINS is
// posted.
bool PGME_PROGRAMMER::run_chain_road(PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*>& working,
                                     TAPX_CHAIN* tapx_chain, unsigned pid, bool two_pass, unsigned* result)
{
    // A raw pointer because run_pass_sequence takes it by reference and may delete it and store a
    // new one when the chain changes. The delete below frees whichever shifter is current.
    PGME_JTAG_CHAIN* shifter = new PGME_JTAG_CHAIN(working);
    const size_t kex_files = size_t(std::count_if(working.begin(), working.end(), is_kex_file));

    bool ok;
    if (kex_files == 0) {
        ok = run_pass_sequence(mode, working, shifter, tapx_chain, pid, get_tapx_feautures(), two_pass, result);
    } else if (working.size() > 1) {
        pgme_post_msg(MSG_PGME::E::MULTIPLE_CHAINS());
        ok = false;
    } else {
        ok = run_kex_road(mode, working[0], shifter, tapx_chain);
    }

    // Must come before the clean-up: the callback gets its own copy of the vector but the same
    // element pointers, and those the engine made are deleted right after it.
    if (PGME_PROGRAMMING_DONE_CALLBACK done = get_programming_done_device_chain_callback())
        done(std::vector<PGM_CHAIN_ELEMENT*>(working));
    delete shifter;
    // Elements the unified algorithm made for devices that appeared in the
    // chain are the engine's: the host saw them in the done callback only.
    // One look-up set, so that a chain of many thousand elements is cleaned
    // up in one pass.
    std::unordered_set<const PGM_CHAIN_ELEMENT*> hosts;
    if (m_device_chain)
        hosts.insert(m_device_chain->begin(), m_device_chain->end());
    // Ownership is decided by pointer: with host elements A and B and a working chain of A and C,
    // only C is deleted. B, though gone from the working chain, stays the host's.
    for (PGM_CHAIN_ELEMENT* element : working)
        if (hosts.count(element) == 0)
            delete element;
    return ok;
}

// Runs one operation for the element. The mask tests form an else-if chain, so the first match
// wins: erase with verify only erases, and program with verify only programs.
bool PGME_PROGRAMMER::run_kex_road(PGM_PROGRAMMING_MODE mode, PGM_CHAIN_ELEMENT* element, PGME_JTAG_CHAIN* shifter,
                                   TAPX_CHAIN* tapx_chain)
{
    PGME_BCX_ALGORITHM* interpreter = new PGME_BCX_ALGORITHM(this, shifter);
    PGME_BCX* driver = new PGME_BCX{interpreter, this, false};

    bool ok = true;
    // The mode is tested first, so no PCF tree is created on a JTAG run. If none can be created in
    // the socket, the set-up is skipped and the run goes on.
    if (mode == PGM_MODE_IN_SOCKET && element->create_pcf_tree(true)) {
        // The socket and the adapter are set up before the player opens the
        // chain: a socketed device answers only once powered and connected,
        // so the chain the open is made for is read after the set-up.
        PGME_HW_ALGORITHM* adapter = new PGME_HW_ALGORITHM(nullptr, tapx_chain, element);
        ok = PGME_BCX_SINGLE_DEVICE::kex_program_setup(adapter);
        delete adapter;
    }
    if (ok)
        ok = driver->tapx_init(tapx_chain);
    if (ok)
        ok = driver->operation_init();
    if (ok) {
        const unsigned mask = element->get_operation_mask();
        const PGMIO_BITFIELD* data = element->get_bitfield();
        // Without a bitfield the type is 0, so a program request matches none of the flags below
        // and makes no driver call.
        const unsigned type = data ? data->get_kex_device_type() : 0;
        if (mask & PGM_OP_ERASE) {
            ok = driver->kex_erase_one_part(element);
        } else if (mask & PGM_OP_PROGRAM) {
            if (type & PGMIO_KEX_CONFIGURE)
                ok = driver->kex_configure_one_part(element);
            if ((type & PGMIO_KEX_PROGRAM) && ok)
                ok = driver->kex_program_one_part(element);
            // The volatile key takes precedence: with both key bits set, the element's flag
            // selects key configure, and without the flag key program runs instead. The two never
            // both run.
            if ((type & PGMIO_KEX_KEY_CONFIGURE) && element->get_volatile_key_flag() && ok)
                ok = driver->kex_key_configure_one_part(element);
            else if ((type & PGMIO_KEX_KEY_PROGRAM) && ok)
                ok = driver->kex_key_program_one_part(element);
        } else if (mask & PGM_OP_BLANK_CHECK) {
            ok = driver->kex_blank_check_one_part(element);
        } else if (mask & PGM_OP_VERIFY) {
            ok = driver->kex_verify_one_part(element);
        } else if (mask & PGM_OP_CHECKSUM) {
            ok = driver->kex_checksum_one_part(element);
        }
    }
    // A release that failed fails the run, as every family's does.
    ok = driver->end() && ok;
    interpreter->free_scan_buffers();
    delete interpreter;
    delete driver;
    return ok;
}

// With no active element no step runs and ok stays true; pass_outcome then decides by whether a
// device was marked as processed.
bool PGME_PROGRAMMER::run_active_serial_road(std::vector<PGM_CHAIN_ELEMENT*>& working, TAPX_CHAIN* tapx_chain)
{
    PGME_ASC_ALGORITHM asc(this, &working, tapx_chain);
    auto n = [&](unsigned op) { return asc.n_active(op, false, false, ALL); };

    bool ok = true;
    if (n(EVERY_OPERATION) != 0) {
        ok = asc.init() && asc.enable_4byte_addressing() && asc.lorixq_initialize();
        if (ok && n(0x81))
            ok = asc.check_block_protection() && asc.erase();
        if (ok && n(PGM_OP_EXAMINE))
            ok = asc.exam();
        if (ok && n(PGM_OP_BLANK_CHECK))
            ok = asc.blank_check();
        if (ok && n(PGM_OP_PROGRAM))
            ok = asc.program();
        if (ok && n(PGM_OP_VERIFY))
            ok = asc.verify();
        // Reached only when every step passed. A failure earlier, or in these two calls, goes to
        // the unlock below instead.
        if (ok)
            ok = asc.disable_4byte_addressing() && asc.end();
        if (!ok)
            asc.unlock(true);
    }
    return pass_outcome(ok);
}

// Also closes run_pass_sequence. Success needs a processed device, otherwise it turns into a
// failure. On failure, an unprocessed device is reported ahead of a user stop, and an inner run
// posts no general failure message.
bool PGME_PROGRAMMER::pass_outcome(bool ok)
{
    ok = check_posted_errors(ok);
    if (ok) {
        if (m_device_processed) {
            pgme_post_msg(MSG_PGME::I::OPERATION_SUCCEEDED());
            return true;
        }
        pgme_post_msg(MSG_PGME::E::DEVICE_IS_NOT_SUPP());
        return false;
    }
    if (!m_device_processed)
        pgme_post_msg(MSG_PGME::E::DEVICE_IS_NOT_SUPP());
    else if (get_user_stop())
        pgme_post_msg(MSG_PGME::I::OPERATION_CANCELLED());
    else if (!m_inner_run)
        pgme_post_msg(MSG_PGME::E::OPERATION_FAILED());
    return false;
}

// Joins the files of the whole chain into one bitstream and sends it in a single download, so a
// failure has to be traced back to a device from the number of bytes sent.
bool PGME_PROGRAMMER::configure_sram(std::vector<PGM_CHAIN_ELEMENT*>* chain)
{
    bool ok = false;
    std::unique_ptr<PGMIO_BIT_VECTOR> stream(
        PGMIO_F2P::create_concatenated_bitstream(chain, &ok, false, true, 0, false, nullptr));
    if (!ok) {
        pgme_post_msg(MSG_PGME::E::CONFIGURATION_FAILED());
        return false;
    }

    TAPX_CHAIN* tapx_chain = get_chain_id();
    TAPX_OPEN* open = nullptr;
    unsigned sent = 0;
    // The chain lock covers only the open and is dropped whether or not that succeeded; the
    // download runs under the device lock taken next.
    TAPX_ERROR code = tapx_lock_chain(tapx_chain, CHAIN_LOCK_MS);
    if (code == 0) {
        code = tapx_open_entire_device_chain(tapx_chain, &open, TAPX_CHAIN_PASSIVE_SERIAL, "Borvane Programmer");
        tapx_unlock_chain(tapx_chain);
    }
    if (code == 0) {
        code = tapx_lock(open, CHAIN_LOCK_MS, TAPX_PACK_QUEUE);
        if (code != 0) {
            tapx_unlock(open);
            tapx_close_device(open);
        }
    }
    if (code == 0) {
        // The context lives on this block's stack, so the callback must be unregistered before the
        // block ends.
        PGME_PROGRESS_CONTEXT context{this, stream->get_length()};
        tapx_register_progress_callback(open, &PGME_PROGRAMMER::progress_callback, &context);
        code = tapx_passive_serial_download(open, stream->get_data(), stream->get_length(), &sent);
        tapx_register_progress_callback(open, nullptr, nullptr);
        tapx_unlock(open);
        tapx_close_device(open);
    }

    ok = code == 0;
    // For these codes the sent count picks the message: with a stream of 1000, 0 means no data
    // sent, 1000 a CONDONE error, and 400 a failure part-way.
    if (code == 1 || code == 2) {
        if (sent == 0) {
            pgme_post_msg(MSG_PGME::E::PASSIVESERIAL_NODATASENT());
        } else if (sent == stream->get_length()) {
            pgme_post_msg(MSG_PGME::E::CONDONE_ERROR());
        } else {
            pgme_post_msg(MSG_PGME::E::PASSIVESERIAL_FAILED(int(sent)));
            // The device whose data the download was in when it stopped.
            uint64_t total = 0;
            for (size_t i = 0; i < chain->size(); ++i) {
                total += (*chain)[i]->get_bitstream_size(false, 0);
                // With sizes 300, 500 and 200 and 400 sent, the totals run 300, 800, so device 2
                // is named. The strict comparison also names device 2 at exactly 300, where the
                // first device's data is complete.
                if (total > sent) {
                    pgme_post_msg(MSG_PGME::E::PASSIVESERIAL_FAILED_INDEX(int(i + 1)));
                    break;
                }
            }
        }
    } else if (code != 0) {
        decode_error(code);
    }

    ok = check_posted_errors(ok);
    if (ok)
        pgme_post_msg(MSG_PGME::I::CONFIGURATION_SUCCEEDED(int(chain->size())));
    else
        pgme_post_msg(MSG_PGME::E::CONFIGURATION_FAILED());
    return ok;
}

// Refuses every request. The false return stops the flash row of the pass sequence before its
// serial-flash step and fails the run.
bool PGME_PROGRAMMER::do_ufp(PGM_CHAIN_ELEMENT*, bool)
{
    debug_line("Performing Pravon II Flash Programming...");
    pgme_post_msg(MSG_PGME::E::PRAVONII_EOL());
    return false;
}
