// The collaboration with the outside algorithm engine (libprg_algo) for
// devices programmed through their secure device manager. It builds one
// engine record per chain element, derives each element's operation keys
// from its files and masks, and runs the keys of one engine type per engage
// pass. It never shifts JTAG data itself.
//
// Elements a key ran on are marked (the unified-handled flag), so the JTAG
// algorithms of later passes leave them alone.
//
// A key's run (do_algo) gathers the inputs of its engine type into the
// element's record (pgme_unified_inputs.cpp), drives the engine object
// through prepare, run and finish, and then keeps what a read-back found
// (pgme_unified_results.cpp): flash contents and fuse rows in the element,
// certificates, PUF, wrapped-key and device-information data in files named
// after the element's key file. Flash data is never read past what the
// element or the engine holds (the rest reads as erased flash), and a result
// file that cannot be written fails the key with a message.
//
// Chain changes. A key run may report that a device appeared in the chain
// or left it; the chain given here (engage's working chain) then gains or
// loses an element, every element is numbered by its place again, and the
// user is told. Ownership:
//   - A device that left: its element goes to the host's remove-element
//     callback first (the host drops its own pointer to it there and must not
//     free it), or, without a callback, is taken out of the host's chain by
//     PGME_PROGRAMMER::remove_device_chain_element; then this object deletes
//     it and erases its slot.
//   - A device that appeared: its new element is this object's making and
//     lives in the chain given here only. In engage the host sees it in the
//     chain handed to the programming-done callback, valid during that call,
//     and engage frees it afterwards (PGME_PROGRAMMER::run_chain_road); the
//     host never frees it. Outside engage it belongs to the owner of the
//     chain given here.
#pragma once

#include "pgmalgo.h"
#include "pgme_algorithm.h"
#include "pgmio_bit_vector.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

class PGME_UNIFIED_ALGORITHM : public PGME_ALGORITHM {
    // The frame's program stays out of reach: a run here names its engine
    // type.
    using PGME_ALGORITHM::program;

public:
    // `chain` is the engine's working chain (not owned). A null chain is an
    // internal error and leaves an object whose every operation fails.
    PGME_UNIFIED_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                           TAPX_CHAIN* tapx_chain);
    ~PGME_UNIFIED_ALGORITHM();

    // Rebuilds the records (and the keys) from the chain. The index is
    // ignored.
    bool init(unsigned index) override;
    // Frees the records and every run input. The index is ignored.
    bool end(unsigned index) override;

    bool create_pgmalgo_elements();
    void remove_pgmalgo_elements();
    // The keys of an element (cleared first).
    void get_operation_keys(PGM_CHAIN_ELEMENT* element, std::map<std::string, PGMALGO_ENGINE_TYPE>* keys);
    // Runs the keys of one engine type for the element at `index`
    // (DEFAULT_STATE: every element). `chain_changed` (may be null) tells
    // whether the chain gained or lost an element. False at the first
    // element that failed.
    bool program(PGMALGO_ENGINE_TYPE type, bool* chain_changed, unsigned index);
    // One key of one element.
    bool do_algo(std::string key, PGMALGO_ENGINE_TYPE type, unsigned flags, PGM_CHAIN_ELEMENT* element,
                 PGMALGO_ELEMENT* record, unsigned index);
    // A new engine object over the records (the caller deletes it), or null.
    PGMALGO* get_pgmalgo_object(const std::string& key, PGMALGO_ENGINE_TYPE type, unsigned index);
    PGMALGO* get_custom_pgmalgo_object(PGMALGO_ENGINE_TYPE type, unsigned index);
    // A device's JTAG identity as the engine's records hold it: its IR length
    // and every IDCODE entry (IDCODE, compare mask) in order.
    static PGMALGO_JTAG_INFO make_jtag_info(const PGM_DEVICE& device);
    // The engine's PUF type of the device model's: 1 to 4 unchanged, else 0.
    static unsigned get_pgmalgo_puf_type(unsigned puf_type);
    bool insert_device_chain_element(unsigned position);
    bool remove_device_chain_element(unsigned position);

private:
    // The flags word of an element for a pass (see the key database).
    unsigned flags_word(const PGM_CHAIN_ELEMENT* element, PGMALGO_ENGINE_TYPE type) const;
    // Reacts to the record count after element i ran (n: the count before).
    bool follow_chain_change(unsigned& i, unsigned& n, unsigned& index, bool* chain_changed);
    // The run inputs of an engine type into the record
    // (pgme_unified_inputs.cpp) and the results of a successful run into the
    // element or the files next to its key file (pgme_unified_results.cpp).
    // False after an internal error or a message.
    bool gather_inputs(PGMALGO_ENGINE_TYPE type, unsigned flags, PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* record);
    bool store_results(PGMALGO_ENGINE_TYPE type, unsigned flags, PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* record,
                       unsigned index);

    // --- Inputs.
    // The configuration bitstream as main data (types 0 and 19).
    bool gather_configuration(PGMALGO_ENGINE_TYPE type, PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* record);
    bool gather_key_files(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* record);
    bool gather_binary_input(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* record);
    bool gather_pr_bitstream(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* record);
    // The flash behind the element, its size in bytes and its flash-type
    // text (types 2 and 8).
    bool flash_size(const PGM_CHAIN_ELEMENT* element, bool for_results, std::string& flash_name, uint64_t& bytes,
                    std::string& flash_type);
    // Flash descriptions (types 2 and 8, 10, 20).
    bool gather_qspi_flash(PGMALGO_ENGINE_TYPE type, unsigned flags, PGM_CHAIN_ELEMENT* element,
                           PGMALGO_ELEMENT* record);
    bool gather_sdmmc_flash(unsigned flags, PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* record);
    bool gather_internal_flash(unsigned flags, PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* record);
    // Fuse banks and fuse details from the fuse file (types 6 and 7).
    bool gather_fuse_file(unsigned flags, PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* record);
    // Compact and decommission certificates (types 11 and 16).
    bool gather_compact_cert(PGMALGO_ENGINE_TYPE type, unsigned flags, PGM_CHAIN_ELEMENT* element,
                             PGMALGO_ELEMENT* record);
    // PUF and wrapped-key data (types 12 and 13).
    bool gather_puf(PGMALGO_ENGINE_TYPE type, unsigned flags, PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* record);
    // A file's bytes (new[], `count` bytes) that the record does not take:
    // they stay this object's until `end`.
    void keep_buffer(unsigned char* bytes) { m_byte_buffers.push_back(bytes); }
    // A new buffer of `count` bytes that stays this object's until `end`.
    unsigned char* new_buffer(size_t count);

    // --- Results.
    bool store_fuse_banks(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* record);
    bool store_qspi_flash(PGMALGO_ENGINE_TYPE type, PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* record);
    bool store_sdmmc_flash(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* record);
    bool store_internal_flash(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* record);
    bool store_hps_debug_cert(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* record);
    bool store_attestation(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* record);
    // The device's power-management firmware status after a configuration.
    bool check_pmf_diag(PGMALGO_ELEMENT* record, unsigned index);

    std::vector<PGM_CHAIN_ELEMENT*>* m_elements;
    std::vector<PGMALGO_ELEMENT*> m_records;
    std::deque<PGMIO_BIT_VECTOR*> m_bit_vectors;
    std::vector<unsigned char*> m_byte_buffers;
    uint64_t m_simulation_value;
    // Set while a deferred key runs after its element failed: the engine
    // object keeps its failure messages (and drops them with itself).
    bool m_quiet_failures = false;
};
