// DRAVO and SEVRIN EEPROM CPLDs: alone in the socket through the programming
// adapter (the device's CSU pins driven by queued adapter commands), or on a
// JTAG chain through a Kex byte-code file written for the chain.
//
// The command queue: every pin action, strobe, wait and output sample is one
// SET_PARAMETER_BUFFER record; flush() sends them in batches of at most 120
// records and 2999 payload bytes as one buffer read whose name is the
// records' letters and 'M', and places the sampled words. Direct adapter
// commands (supplies, header level, switch) flush first, so the device sees
// one ordered stream.
#pragma once

#include "pgme_hw_algorithm.h"
#include "pgme_jtag_algorithm.h"
#include "pgmio_adapter.h"

#include <cstdint>
#include <memory>
#include <vector>

class PGME_DRAVO_ALGORITHM : public PGME_JTAG_ALGORITHM {
    // The index-taking steps and the plain JTAG selection stay out of reach:
    // the socket steps below take no index.
    using PGME_JTAG_ALGORITHM::set_active_device;
    using PGME_ALGORITHM::init;
    using PGME_ALGORITHM::read_silicon_id;
    using PGME_ALGORITHM::erase;
    using PGME_ALGORITHM::blank_check;
    using PGME_ALGORITHM::program;
    using PGME_ALGORITHM::verify;
    using PGME_ALGORITHM::secure;
    using PGME_ALGORITHM::end;

public:
    PGME_DRAVO_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter, TAPX_CHAIN* tapx_chain);
    ~PGME_DRAVO_ALGORITHM();

    // JTAG mode: a blank-check pass for the DRAVO elements that ask for a
    // blank check alone, then one pass for the others; each writes a
    // temporary Kex file for the whole chain (other elements as
    // placeholders), plays it with the Kex player and removes it.
    bool program_with_kex_file();
    bool program_kex_chain(std::vector<PGM_CHAIN_ELEMENT*>& elements, bool has_examine, uint32_t examine_position,
                           bool blank_check_pass, uint32_t operation_mask, PGM_CHAIN_ELEMENT* examine_element);

    // Socket mode, in this order, each after the one before succeeded; end
    // once init has run.
    void set_active_device();
    bool init();
    bool read_silicon_id();
    bool erase();
    bool blank_check();
    bool program();
    bool verify();
    bool program_exam(bool verify);
    bool secure();
    // Ends the adapter session: reset and release.
    bool end();

    // The silicon-id byte `index` of a row read with count 80.
    uint32_t map_csu_siid_data(const uint32_t* row, int index);
    bool compare_silicon_id(uint32_t* ids);
    bool pgm_get_msr_parameters();
    uint32_t count_fails(bool use_verify_mask, PGM_CHAIN_ELEMENT* element);
    void check_sbi(PGM_CHAIN_ELEMENT* element, std::vector<PGMIO_COLUMN*>& columns);
    void process_ignore_data_locations(bool to_expected, PGM_CHAIN_ELEMENT* element);
    // The Kex player's export callback: the read-back of a JTAG examine
    // (`count` bits of `data` from bit `start`) becomes the element's
    // "Programmer" bitfield.
    static void pgme_dravo_callback(const char* key, const unsigned char* data, int start, int count,
                                    PGM_CHAIN_ELEMENT* element);

    // --- The command queue and CSU signals.
    static constexpr size_t MAX_BATCH_RECORDS = 120;
    static constexpr uint32_t MAX_BATCH_BYTES = 2999;
    static constexpr uint32_t BATCH_BUFFER_BYTES = 3000;
    static constexpr size_t MAX_SCO_ENTRIES = 32;

    bool strobe_chn(int channel, uint32_t n);
    bool mod_apu_dr(int channel, uint32_t level);
    bool mod_apu_dr(uint32_t group, uint32_t set, uint32_t clear);
    bool mod_apu_io(int channel, uint32_t dir);
    bool set_apu_io(uint32_t group, uint32_t bits);
    bool set_apu_dr(uint32_t group, uint32_t bits);
    bool delay(uint32_t microseconds);
    bool read_csu_sco(uint32_t* unused);
    // One record as given; over 2999 bytes it is refused (internal error).
    bool queue_bytes(char letter, std::vector<unsigned char> bytes);
    // Sends every queued record; the samples of the queued reads go to
    // data[0 .. count) (count 16: read k at 15 - k; otherwise the 16-line by
    // 5-word frame, line 15 first).
    bool flush(uint32_t* data, uint32_t count);
    bool set_voltages(bool unused, uint32_t program_ms, uint32_t vcc, uint32_t margin, uint32_t vpp, uint32_t aux);
    bool set_header_level(uint32_t level, PGMDRV_HEADER_CONTROL control);

    static unsigned get_chn_to_grp(unsigned channel) { return channel < 40 ? (channel >> 3) + 3 : (channel >> 3) + 6; }
    int get_pin_to_channel(const char* name) const;

    bool set_csu_mt(bool level);
    bool set_csu_ss(bool level);
    bool set_csu_sbi(bool level);
    bool set_csu_tm(bool level);
    bool set_csu_ntpw(bool level);
    bool set_csu_be(bool level);
    bool set_csu_bem(bool level);
    bool set_csu_lpt(bool level);
    bool set_csu_sk(bool level);
    bool set_csu_sdin(int value);
    bool set_csu_rdin(int value);
    bool strobe_rck(uint32_t n);
    bool strobe_sck(uint32_t n);
    bool strobe_sk(uint32_t n);

    bool set_csu_ad(int row);
    bool set_csu_row_select_reg(int row);
    bool program_csu_row(uint32_t* words, int n);
    bool program_bytes_on_column(uint32_t n, const uint32_t* mask, uint32_t* words);
    bool read_csu_row(uint32_t* data, int count);
    bool read_bytes_on_column(uint32_t n, const uint32_t* mask, uint32_t* out);
    bool dravo_bulk_erase(int terase_ms, int mode);
    bool ext_program_setup(int mode, int program_ms, int vcc, int margin, int vpp, int aux);
    bool ext_pgm_setup_prog(int unused);
    bool ext_pgm_setup_normop(int unused);
    // Drives the part's pins to their idle levels; false on a refused
    // adapter command (posted) or a mapping without the part's pins.
    bool initialize_channels();
    bool read_apu_ports(uint32_t, int*) { return true; }
    bool read_csu_sdo() { return false; }
    bool read_csu_rdo() { return false; }

    // For tests: the adapter object (null outside a lone socketed part), the
    // MSR parameters and the records waiting for a flush.
    PGME_HW_ALGORITHM* get_adapter() const { return m_adapter.get(); }
    uint32_t get_vcc() const { return m_vcc; }
    uint32_t get_vpp() const { return m_vpp; }
    uint32_t get_tprogram() const { return m_tprogram; }
    uint32_t get_terase() const { return m_terase; }
    size_t get_queue_size() const { return m_queue.size(); }
    uint32_t get_row_program_time() const { return m_row_program_ms; }
    void set_last_column_index(uint32_t column) { m_last_column = column; }
    // Takes a mapping without init (queue tests).
    void set_mapping(const PGMIO_ADAPTER_MAPPING* mapping);

private:
    // The element in the socket (first of the chain), or null.
    PGM_CHAIN_ELEMENT* socket_element() const;
    unsigned device_code() const;
    bool queue(char letter, const uint32_t* words, size_t n);
    bool set_pin(const char* pin, bool level);
    // The channel and mask of each entry of a device list; false when the
    // device has no such list.
    bool entries(const std::vector<std::string>* list, std::vector<std::pair<int, uint32_t>>& out) const;
    bool set_list(const std::vector<std::string>* list, int value, const char* what);
    void clear_queue();
    // The groups G walks: 3-7, then 11 up to G.
    std::vector<unsigned> groups() const;
    bool op_flag(unsigned flag) const;
    // map_csu_siid_data with its failure: false (reported) for a device
    // outside the families, a spread of 0 or a byte past the row.
    bool map_siid(const uint32_t* row, int index, uint32_t* out);
    void set_progress(unsigned percent);

    std::unique_ptr<PGME_HW_ALGORITHM> m_adapter;
    std::vector<SET_PARAMETER_BUFFER*> m_queue;
    const PGMIO_ADAPTER_MAPPING* m_mapping = nullptr;
    std::vector<PGMIO_CHANNEL_PIN_PAIR> m_pins;
    uint32_t m_row_program_ms = 0;
    uint32_t m_last_column = 0;
    uint32_t m_vcc = 0, m_vpp = 0, m_tprogram = 0, m_terase = 0;
    bool m_manager_begun = false;
    bool m_hardware_requested = false;
};
