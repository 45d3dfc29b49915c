// The engine's programmer object: the selected cable, the host's callbacks,
// progress, the stop flag and the long-lived objects other components open.
// Every algorithm object holds a pointer to it.
#pragma once

#include "pgm_chain_element.h"
#include "pgm_types.h"
#include "sup_thr.h"
#include "tapx_client.h"

#include <string>
#include <vector>

// Every device as a device index, every operation as an operation mask.
constexpr unsigned DEFAULT_STATE = 0xFFFFFFFFu;

class PGME_UNIFIED_CUSTOM_ALGORITHM;
class PGME_BKP_ENGINE;
class PGMALGO;

typedef void (*PGME_PROGRESS_FUNC)(unsigned percent);
typedef void (*PGME_REMOVE_ELEMENT_CALLBACK)(PGM_CHAIN_ELEMENT* element);
typedef void (*PGME_PROGRAMMING_DONE_CALLBACK)(std::vector<PGM_CHAIN_ELEMENT*> chain);
// Entry points of a key-provisioning plug-in, kept for the host.
typedef int (*PGME_BKP_PLUGIN_FUNC)(void* context);

// The context the JTAG server hands back to progress_callback: the total is
// the 100 % mark, in the units of the download's progress.
struct PGME_PROGRESS_CONTEXT {
    class PGME_PROGRAMMER* programmer;
    unsigned total;
};

class PGME_PROGRAMMER {
public:
    PGME_PROGRAMMER();
    ~PGME_PROGRAMMER();
    PGME_PROGRAMMER(const PGME_PROGRAMMER&) = delete;
    PGME_PROGRAMMER& operator=(const PGME_PROGRAMMER&) = delete;

    // Cable selection: true when a cable record is held afterwards. A failed
    // selection leaves no cable, whatever was selected before.
    bool set_hardware(unsigned index);
    TAPX_CHAIN* get_chain_id() const;
    unsigned get_tapx_pid() const;
    const char* get_tapx_hardware_name() const;
    unsigned get_tapx_feautures() const;
    bool request_hardware();
    bool release_hardware();

    // Progress.
    void set_progress_func(PGME_PROGRESS_FUNC func) { m_progress_func = func; }
    PGME_PROGRESS_FUNC get_progress_func() const { return m_progress_func; }
    void set_external_progress_meter(unsigned* meter) { m_external_progress_meter = meter; }
    void set_percent_complete(unsigned percent);
    // For tapx_register_progress_callback: `context` is a PGME_PROGRESS_CONTEXT.
    static void progress_callback(void* context, unsigned done);

    // Stop request, set by the host from any thread.
    void set_user_stop(bool stop);
    bool get_user_stop();
    bool* get_user_stop_ptr() { return &m_user_stop; }

    // Host callbacks.
    void set_remove_element_callback(PGME_REMOVE_ELEMENT_CALLBACK fn) { m_remove_element_callback = fn; }
    PGME_REMOVE_ELEMENT_CALLBACK get_remove_element_callback() const { return m_remove_element_callback; }
    void set_programming_done_device_chain_callback(PGME_PROGRAMMING_DONE_CALLBACK fn)
    {
        m_programming_done_callback = fn;
    }
    PGME_PROGRAMMING_DONE_CALLBACK get_programming_done_device_chain_callback() const
    {
        return m_programming_done_callback;
    }

    // Set whenever some algorithm found an element to work on; never cleared.
    bool get_device_processed() const { return m_device_processed; }
    void set_device_processed() { m_device_processed = true; }

    void bkp_programmer_terminate();

    // JTAG-clock queries on an explicit chain; a failed read counts as 0.
    static bool is_jtagclk_auto_adjust_enabled(TAPX_CHAIN* chain);
    static unsigned get_jtagclk(TAPX_CHAIN* chain);
    // "25 MHz", "24 kHz", "1500 Hz"; "" for 0. The flag has no effect.
    static std::string convert_jtagclk_to_string(unsigned frequency, bool reserved);

    // Dummy JTAG-bit chains (elements of the device "PGM_DUMMY_PART").
    static unsigned get_device_chain_dummy_bits(const std::vector<PGM_CHAIN_ELEMENT*>& chain);
    static bool is_dummy_element(const PGM_CHAIN_ELEMENT* element);

private:
    bool m_device_processed;
    PGME_PROGRESS_FUNC m_progress_func;
    THR_MUTEX* m_mutex;
    PGME_REMOVE_ELEMENT_CALLBACK m_remove_element_callback;
    PGME_PROGRAMMING_DONE_CALLBACK m_programming_done_callback;
    TAPX_HARDWARE* m_hardware;
    bool m_user_stop;
    unsigned* m_external_progress_meter;
    PGME_UNIFIED_CUSTOM_ALGORITHM* m_custom_algorithm;

public:
    // Read directly by the extension's device API for every secure-device-
    // manager call.
    PGMALGO* m_custom_pgmalgo_object;

private:
    PGME_BKP_ENGINE* m_bkp_engine;
    PGME_BKP_PLUGIN_FUNC m_bkp_provision_func;
    PGME_BKP_PLUGIN_FUNC m_bkp_puf_activate_func;
    PGME_BKP_PLUGIN_FUNC m_bkp_set_authority_func;
    std::vector<PGM_CHAIN_ELEMENT*>* m_device_chain;
};
