// What the algorithm classes share about their steps: the result type of the
// counting steps, the family test of their device selections, the release of
// a whole-chain open, and the report of a step whose device work is not part
// of this build yet.
#pragma once

#include "pgme_algorithm.h"
#include "pgme_msgs.h"
#include "sup_msg.h"

#include <algorithm>
#include <string>
#include <utility>

// Whether an element takes part in a device selection by family: its tap
// position indexes the step state of a chain of `chain_size` elements and its
// device's user family code is in `families`.
inline bool pgme_in_families(const PGM_CHAIN_ELEMENT* element, const PGME_FAMILY_MASK& families, size_t chain_size)
{
    const PGM_DEVICE* device = element->get_device();
    return element->get_tap_position() < chain_size && device && families.is_set(device->get_user_family_type());
}

// A TAPX result that is not success is posted (decode_error); true when it
// was an error.
inline bool pgme_posted_error(TAPX_ERROR error)
{
    if (error == 0)
        return false;
    decode_error(error);
    return true;
}

// Posts a step's announcement: the all-devices message for DEFAULT_STATE,
// otherwise the one-device message with the device number (index + 1).
template <class ALL, class ONE>
void pgme_announce(unsigned index, ALL all_devices, ONE one_device)
{
    pgme_post_msg(index == DEFAULT_STATE ? all_devices() : one_device(int(index + 1)));
}

// A step's start as the meter and the log show it: the programmer's (if
// any) percent complete back to 0, then the announcement.
template <class ALL, class ONE>
void pgme_announce_step(PGME_PROGRAMMER* programmer, unsigned index, ALL all_devices, ONE one_device)
{
    if (programmer)
        programmer->set_percent_complete(0);
    pgme_announce(index, all_devices, one_device);
}

// Unlocks and closes an open of the whole chain, posting any server error,
// and forgets it; nothing to do for null. False when the unlock or the close
// failed: a release that failed fails the run it ends.
inline bool pgme_release_open(TAPX_OPEN*& open)
{
    if (!open)
        return true;
    const bool unlocked = !pgme_posted_error(tapx_unlock(open));
    const bool closed = !pgme_posted_error(tapx_close_device(open));
    open = nullptr;
    return unlocked && closed;
}

// A step that a run reaches before its device work is built reports the
// internal error "<CLASS>::<step> is not available" (module "PGME") and fails
// with the failure value of its result type, so that the run fails instead
// of claiming work it did not do.
struct PGME_STEP_FAILURE {
    // false, 0, null or "".
    template <typename T>
    operator T() const
    {
        return T();
    }
};

// `signature` is the compiler's text of the step, such as
// "virtual bool PGME_CPLD_ALGORITHM::init(unsigned int)"; the report names
// the qualified step only.
inline PGME_STEP_FAILURE pgme_step_not_available(const char* signature, const char* file, int line)
{
    std::string step(signature);
    step.erase(std::min(step.find('('), step.size()));
    const size_t space = step.rfind(' ');
    if (space != std::string::npos)
        step.erase(0, space + 1);
    MSG_INTERNAL_ERROR::report((step + " is not available").c_str(), "PGME", file, line);
    return PGME_STEP_FAILURE();
}

#define PGME_STEP_NOT_AVAILABLE() pgme_step_not_available(__PRETTY_FUNCTION__, __FILE__, __LINE__)
