// The engine's programmer object: the selected cable, the host's callbacks,
// progress, the stop flag and the long-lived objects other components open.
// Every algorithm object holds a pointer to it.
#pragma once

#include "pgm_chain_element.h"
#include "pgm_types.h"
#include "sup_thr.h"
#include "tapx_client.h"

#include <map>
#include <string>
#include <vector>

// Every device as a device index, every operation as an operation mask.
constexpr unsigned DEFAULT_STATE = 0xFFFFFFFFu;

class PGME_JTAG_CHAIN;
class PGME_UNIFIED_CUSTOM_ALGORITHM;
class PGME_BKP_ENGINE;
// --- Key provisioning
class PGMBKP_OPTIONS;
enum PGMBKP_OPERATION : unsigned;
// --- End of key provisioning
class PGMALGO;
enum PGMALGO_ENGINE_TYPE : unsigned;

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
    // A run made inside another run's pass (a core loaded for the outer
    // run): a failure is the outer run's to close with "Operation failed".
    void set_inner_run(bool inner) { m_inner_run = inner; }
    // The run's rule: an Error posted since the current engage began (by
    // any library of the run) fails it, whatever its steps returned. `ok`
    // when no Error was posted; false otherwise, and when `ok` was true the
    // first time in a run, the internal error "Error posted while every step
    // succeeded" (a step that posts and still succeeds is a fault of the
    // engine).
    bool check_posted_errors(bool ok);

    void bkp_programmer_terminate();

    // --- Key provisioning
    // Locates and loads the provisioning plug-in named by the options, keeps
    // the address of the operation's entry point in its slot (provision and
    // prefetch share the first; see the getters) and opens the provisioning
    // context over `chain` (which must outlive it) for the device at the
    // 0-based `device_index` on the selected cable. The plug-in must be a
    // regular file named by its canonical absolute path and not writable by
    // group or others. False, with no context made, when a context is held
    // already (no message), no cable is selected, the operation is unknown,
    // the plug-in is missing, unsafe, not loadable or lacks the entry point,
    // or the context cannot open the device; each posts why. The library is
    // never unloaded.
    bool bkp_programmer_init(std::vector<PGM_CHAIN_ELEMENT*>& chain, unsigned device_index, PGMBKP_OPTIONS options,
                             PGMBKP_OPERATION operation);
    // The context while one is open (null otherwise); the host hands it to
    // the entry point as a BorvaneContext*.
    PGME_BKP_ENGINE* get_bkp_engine() const { return m_bkp_engine; }
    // The result of the last lookup of each slot (null when it failed or
    // none was made).
    PGME_BKP_PLUGIN_FUNC get_bkp_provision_func() const { return m_bkp_provision_func; }
    PGME_BKP_PLUGIN_FUNC get_bkp_puf_activate_func() const { return m_bkp_puf_activate_func; }
    PGME_BKP_PLUGIN_FUNC get_bkp_set_authority_func() const { return m_bkp_set_authority_func; }
    // --- End of key provisioning

    // JTAG-clock queries on an explicit chain; a failed read counts as 0.
    static bool is_jtagclk_auto_adjust_enabled(TAPX_CHAIN* chain);
    static unsigned get_jtagclk(TAPX_CHAIN* chain);
    // "25 MHz", "24 kHz", "1500 Hz"; "" for 0. The flag has no effect.
    static std::string convert_jtagclk_to_string(unsigned frequency, bool reserved);

    // One programming run over the host's chain: claims the cable, checks the
    // chain, runs the road of the mode and posts the outcome. The two-pass
    // flag and the result pointer go to the SRAM configuration pass.
    bool engage(PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*>* chain, bool two_pass,
                unsigned* result);
    // Passive-serial configuration of every element of the chain.
    bool configure_sram(std::vector<PGM_CHAIN_ELEMENT*>* chain);
    // The retired Pravon II flash step: always fails with its end-of-life message.
    bool do_ufp(PGM_CHAIN_ELEMENT* element, bool reserved);

    // Dummy JTAG-bit chains (elements of the device "PGM_DUMMY_PART").
    static unsigned get_device_chain_dummy_bits(const std::vector<PGM_CHAIN_ELEMENT*>& chain);
    static bool is_dummy_element(const PGM_CHAIN_ELEMENT* element);

    // --- SVF and Kex export

    // Writes the work of the chain's elements as a Serial Vector Format file
    // (PGMIO_SVF, at a TCK frequency of 10 MHz): `wait_form` 0 writes waits
    // as times, other values as clock counts; `check_tdo` adds the expected
    // TDO of read-backs; `name` heads the file; `line_width` is the longest
    // line (16 to 255, otherwise 255). The file is replaced. False after the
    // writer posted why.
    bool generate_svf_files(std::vector<PGM_CHAIN_ELEMENT*>* chain, const FIO_PATH& path, int wait_form,
                            bool check_tdo, std::string name, int line_width);
    // Writes the chain as a Kex byte-code file. The byte-code writer is not
    // part of this build yet: the call reports so and fails.
    bool generate_kex_files(std::vector<PGM_CHAIN_ELEMENT*>* chain, const FIO_PATH& path);

    // --- End of SVF and Kex export

    // --- Custom engine

    // Opens the algorithm engine's custom object of `engine_type` (22 the
    // device-manager utility, 18 the trace-log capture) for the device at
    // the 0-based `device_index` of `chain`, which must outlive the open.
    // Without `simulation` it works on the selected cable's chain and
    // prepares the object for the device; with it no cable is needed, the
    // records are placeholders and nothing is prepared. False, with nothing
    // left open, when one is open already (no message), the chain cannot be
    // described or the object cannot be prepared. When the engine makes no
    // object the engine is still open, with m_custom_pgmalgo_object null.
    bool unified_custom_engine_init(std::vector<PGM_CHAIN_ELEMENT*>& chain, unsigned device_index,
                                    PGMALGO_ENGINE_TYPE engine_type, bool simulation);
    // Finishes and deletes the object, then the records; nothing when
    // closed. The destructor does not close it: its owner does.
    void unified_custom_engine_terminate();

    // --- End of custom engine

    // --- Flash naming and device probes

    // Names for the flash behind an FPGA of the host's chain, for the host
    // to offer or check programming data; `index` is the FPGA's 0-based
    // position in `chain`. A cable must be selected (set_hardware). Each
    // returns "" when the flash cannot be named.

    // "QSPI<Mbit>" up to 128 MB, "QSPI0<Gbit>G" from there on; `density` in
    // bytes.
    static std::string get_generic_qspi_name_from_density(unsigned density);
    // "QSPI<n>MB" or "QSPI<n>GB" from a vendor part name that carries its
    // density (and "*<count>" for up to three cascaded flashes); names
    // without a known vendor prefix, below 128 Mbit or too short to hold a
    // density come back unchanged, and a count other than 1 to 3 gives "".
    static std::string get_generic_qspi_name(std::string name);
    // Serial configuration flash behind the FPGA's serial-flash loader. Sets
    // the element's flash-database flag when the flash database knows it.
    std::string get_jic_device_name_from_id(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned index);
    // Quad-SPI and SD/MMC flash behind the FPGA's secure device manager; the
    // quad-SPI form sets the element's flash-database flag as above.
    std::string get_sdm_qspi_flash_name(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned index);
    std::string get_sdm_sdmmc_flash_name(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned index);
    // NAND, parallel (CFI) and quad-SPI flash behind the FPGA's loaders: the
    // loader algorithm's answers unchanged.
    std::string get_npfl_device_name(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned index);
    std::string get_cfi_name(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned index);
    // Appends one name for each of the `count` flashes behind the loader.
    void get_cfi_name_list(std::vector<std::string>* names, std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned index,
                           unsigned count);
    unsigned get_n_cfi_flash(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned index);
    std::string get_qpfl_device_name(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned index);

    // Probes of what sits on the chain, outside any engage.

    // The node type of the first flash-loader node on the debug hub of the
    // element's device (cable `hardware`, by its hardware name), 0 when there
    // is none. `count` and `names`, when both are given, cache the cable's
    // debug-hub device list between calls: a cached list that names the
    // element's position is used as it is, otherwise the list is read and
    // the cache set to it (or cleared after a failure). The cached list is
    // the programmer's own copy, valid for the programmer's life or until a
    // later call for the same cable replaces it.
    unsigned check_for_jic_ip(PGM_CHAIN_ELEMENT* element, const char* hardware, unsigned* count, char*** names);
    // Reads the 10-byte silicon-ID text of the TORVIL, TORVIN or LORIXE
    // device `name` at position `tap` of the cable's chain into *text (the
    // caller's buffer of at least 10 bytes). False when it cannot be read or
    // does not start with "VORDAN"; true otherwise. `brell_kedra` tells
    // whether the device is a BRELL-KEDRA device (a "VORDAN04" text and the
    // controller's identification). The device record and the number are
    // not used. Posts nothing.
    bool get_torvil_siid(TAPX_HARDWARE* hardware, std::string name, char** text, TAPX_DEVICE* device,
                         unsigned reserved, unsigned tap, bool& brell_kedra);
    // The secure device manager's answer to its status check (engine type
    // 0, "cb_status_check") and to its trampoline status check (engine type
    // 2, "write_status_check") for the element at `index`.
    bool check_sdm_status(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned index);
    bool check_sdm_trampoline(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned index);

private:
    // False after posting E HARDWARE_UNAVAILABLE when no cable is selected.
    bool require_cable() const;
    // check_for_jic_ip's copies of the debug-hub device lists, by hardware
    // name: the texts and the C view the callers' caches point to.
    struct HUB_DEVICE_NAMES {
        std::vector<std::string> texts;
        std::vector<char*> list;
    };
    std::map<std::string, HUB_DEVICE_NAMES> m_hub_device_names;

public:
    // --- End of flash naming and device probes

    // --- Chain check, device lookup, dummy-bit chains and chain-description files

    // Numbers the elements 0 up in vector order and checks each one's
    // operations against the mode and its device's family. The first
    // element that fails ends the check (false); the elements after it are
    // neither checked nor renumbered. Does not touch the hardware.
    bool check_chain(PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*>* chain);
    // The operations a device allows in a mode: true with *legal_mask set,
    // or false with it untouched. The extension is the programming file's,
    // with or without its dot. The two flags are the host's: the first
    // refuses serial and SD/MMC flash without a file over JTAG, the second
    // limits a TALVI device to configuring whatever its file.
    static bool device_is_legal(PGM_PROGRAMMING_MODE mode, const PGM_DEVICE* device, unsigned* legal_mask,
                                const std::string& extension, bool flag1, bool flag2);
    // Completes an element through the device model
    // (PGM_CHAIN_ELEMENT::create_chain_element(element, second, no path,
    // first, scheme, false, third, false)).
    bool lookup_device(PGM_CHAIN_ELEMENT* element, PGMIO_CONFIG_SCHEME scheme, bool first, bool second, bool third);
    // Reads the element's programming file and gives the element its data
    // and the file's device.
    static bool old_lookup_device(PGM_CHAIN_ELEMENT* element);

    // The physical chain: the host's elements (not copies) with a new dummy
    // element wherever the JTAG access engine reports a dummy bit, every
    // element numbered by its place. When the engine cannot read the chain or
    // its count of real positions differs from the chain's size, the host's
    // elements alone. Never null; release it with
    // delete_device_chain_with_dummy_jtag_bit.
    static std::vector<PGM_CHAIN_ELEMENT*>* get_device_chain_with_dummy_jtag_bit(
        std::string client, std::vector<PGM_CHAIN_ELEMENT*>* chain, TAPX_CHAIN* tapx_chain);
    // Frees the dummy elements and the vector, numbers the real elements 0
    // up again and sets the pointer to null.
    static void delete_device_chain_with_dummy_jtag_bit(std::vector<PGM_CHAIN_ELEMENT*>*& chain);
    // The TAP position of the index-th real element of an extended chain.
    static unsigned get_tap_position_in_chain_with_dummy_jtag_bit(const std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                                                  unsigned index);
    // Appends the elements of the current engage chain that are no dummy
    // bits to `out`, numbering them by their place in it.
    void get_device_chain_without_dummy_jtag_bit(std::vector<PGM_CHAIN_ELEMENT*>& out);
    // False after posting why when a serial-flash-loader element asks for a
    // flash operation on a flash device that was not identified.
    bool check_sfl_flash_devices(const std::vector<PGM_CHAIN_ELEMENT*>* chain);
    // Takes the element out of the current engage chain (its first
    // occurrence); the element itself stays.
    void remove_device_chain_element(PGM_CHAIN_ELEMENT* element);

    // Chain-description files, through the file library (PGMIO_CDF): the
    // flags are the host's word kept with the chain; `read_files` also reads
    // every element's programming file.
    bool read_cdf(const FIO_PATH& path, PGM_PROGRAMMING_MODE& mode, std::vector<PGM_CHAIN_ELEMENT*>& chain,
                  unsigned& flags, PGM_UPDATE_DEVICE_CODE_FUNC update, bool read_files);
    bool write_cdf(const FIO_PATH& path, PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain,
                   unsigned flags);
    // Retired: reports so and fails.
    bool old_read_cdf(const FIO_PATH& path, PGM_PROGRAMMING_MODE& mode, std::vector<PGM_CHAIN_ELEMENT*>& chain);

    // --- End of chain check, device lookup, dummy-bit chains and chain-description files

private:
    // The fixed sequence of algorithm passes of the in-socket and JTAG modes,
    // ending with the outcome message. `shifter` may be replaced by a new
    // one when the unified pass changes the chain.
    bool run_pass_sequence(PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*>& chain,
                           PGME_JTAG_CHAIN*& shifter, TAPX_CHAIN* tapx_chain, unsigned pid, unsigned features,
                           bool two_pass, unsigned* result);
    // The outcome of a pass sequence or of the active-serial road, posted:
    // success needs a processed device and no Error posted in the run; a
    // failure is cancelled when the user asked for a stop.
    bool pass_outcome(bool ok);
    // The roads of engage by mode.
    bool run_chain_road(PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*>& working,
                        TAPX_CHAIN* tapx_chain, unsigned pid, bool two_pass, unsigned* result);
    bool run_kex_road(PGM_PROGRAMMING_MODE mode, PGM_CHAIN_ELEMENT* element, PGME_JTAG_CHAIN* shifter,
                      TAPX_CHAIN* tapx_chain);
    bool run_active_serial_road(std::vector<PGM_CHAIN_ELEMENT*>& working, TAPX_CHAIN* tapx_chain);

    bool m_device_processed;
    // The process's Error count when the current engage began, and whether
    // the run's rule has caught a success after an Error.
    unsigned long m_errors_at_start;
    bool m_success_taken_back;
    PGME_PROGRESS_FUNC m_progress_func;
    THR_MUTEX* m_mutex;
    PGME_REMOVE_ELEMENT_CALLBACK m_remove_element_callback;
    PGME_PROGRAMMING_DONE_CALLBACK m_programming_done_callback;
    TAPX_HARDWARE* m_hardware;
    bool m_user_stop;
    bool m_inner_run = false;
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
