// The engine's input record of one device of a chain (PGMALGO_ELEMENT): who
// the device is and where it sits, its operation keys, and the inputs and
// results of the keys that run on it.
//
// Ownership: the record owns its fuse banks, its flash descriptions, the key
// data handed over with set_key_bv_and_size, the PUF input data, and every
// buffer the engine fills (PUF read-back data, attestation certificates).
// The main data pointer stays the caller's.
//
// The records of a chain are kept by the caller in a vector whose address
// the engine objects keep. A key run that finds the chain changed adds a
// record (which then belongs to the vector's owner) or takes one out (and
// deletes it).
#pragma once

#include "pgmalgo_types.h"

#include <map>
#include <string>
#include <vector>

class PGMALGO_ELEMENT {
public:
    // A device of the chain. The last two arguments are kept for callers.
    PGMALGO_ELEMENT(unsigned family, unsigned part, const PGMALGO_JTAG_INFO& jtag_info, unsigned position,
                    unsigned reserved, void* reserved_data);
    // A placeholder that stands for a device without a chain behind it
    // (simulation): only its name and codes; `simulated` non-zero.
    PGMALGO_ELEMENT(const std::string& name, unsigned family, unsigned part, unsigned simulated);
    ~PGMALGO_ELEMENT();
    PGMALGO_ELEMENT(const PGMALGO_ELEMENT&) = delete;
    PGMALGO_ELEMENT& operator=(const PGMALGO_ELEMENT&) = delete;

    // Gives the record its device again and clears the partial-initialisation
    // mark.
    void build(unsigned family, unsigned part, const PGMALGO_JTAG_INFO& jtag_info);

    // --- Identity.
    unsigned get_family() const { return m_family; }
    unsigned get_part() const { return m_part; }
    const PGMALGO_JTAG_INFO& get_jtag_info() const { return m_jtag_info; }
    unsigned get_position() const { return m_position; }
    void set_position(unsigned position) { m_position = position; }
    bool is_simulated() const { return m_simulated; }
    const std::string& get_file_path() const { return m_file_path; }
    void set_file_path(const std::string& path) { m_file_path = path; }
    std::map<std::string, PGMALGO_ENGINE_TYPE>& get_operation_keys() { return m_keys; }

    // --- A device that appeared in the chain (set by the engine): known only
    // by what the chain scan found.
    bool get_partial_init() const { return m_partial_init; }
    const std::string& get_device_name() const { return m_device_name; }
    unsigned get_idcode() const { return m_idcode; }
    unsigned get_ir_length() const { return m_ir_length; }
    void set_partial_init(const std::string& device_name, unsigned idcode, unsigned ir_length);

    // --- Fuse banks.
    PGMALGO_FUSE_BANK_INFO* add_fuse_bank_info(unsigned first, unsigned second, unsigned row_count,
                                               const unsigned char* array1, const unsigned char* array2,
                                               const unsigned char* array3);
    unsigned get_n_fuse_banks() const { return unsigned(m_fuse_banks.size()); }
    // Null past the end.
    PGMALGO_FUSE_BANK_INFO* get_fuse_bank_info(unsigned index);
    void clear_fuse_banks();
    PGMALGO_FUSE_DETAILS& get_fuse_details() { return m_fuse_details; }
    void set_fuse_details(const PGMALGO_FUSE_DETAILS& details) { m_fuse_details = details; }

    // --- Run inputs.
    const std::string& get_name() const { return m_name; }
    void set_name(const std::string& name) { m_name = name; }
    unsigned get_flags() const { return m_flags; }
    void set_flags(unsigned flags) { m_flags = flags; }
    unsigned get_chip_select() const { return m_chip_select; }
    void set_chip_select(unsigned cs) { m_chip_select = cs; }
    unsigned char* get_main_data() const { return m_main_data; }
    unsigned get_main_data_bytes() const { return m_main_bytes; }
    void set_main_data(unsigned char* data, unsigned bytes)
    {
        m_main_data = data;
        m_main_bytes = bytes;
    }
    // Takes the bytes (new[]); a previous key buffer is freed.
    void set_key_bv_and_size(unsigned char* bytes, unsigned count);
    const unsigned char* get_key_data() const { return m_key_data; }
    unsigned get_key_data_bytes() const { return m_key_bytes; }
    unsigned get_key_file_count() const { return m_key_file_count; }
    void set_key_file_count(unsigned count) { m_key_file_count = count; }
    unsigned get_max_key_files() const { return m_max_key_files; }
    void set_max_key_files(unsigned count) { m_max_key_files = count; }
    bool get_key_option(unsigned index) const { return index < 4 && m_key_options[index]; }
    void set_key_option(unsigned index, bool on)
    {
        if (index < 4)
            m_key_options[index] = on;
    }
    // Takes the description.
    void add_flash_info(PGMALGO_FLASH_INFO* info);
    unsigned get_n_flash_infos() const { return unsigned(m_flash_infos.size()); }
    // Null past the end.
    PGMALGO_FLASH_INFO* get_flash_info(unsigned index) const;
    unsigned get_pcf_value() const { return m_pcf_value; }
    void set_pcf_value(unsigned value) { m_pcf_value = value; }
    // The input data set here belongs to the record from then on.
    PGMALGO_PUF_INFO& get_puf_info() { return m_puf; }
    void set_puf_info(const PGMALGO_PUF_INFO& info);
    unsigned get_cert_type() const { return m_cert_type; }
    void set_cert_type(unsigned type) { m_cert_type = type; }
    bool get_volatile() const { return m_volatile; }
    void set_volatile(bool on) { m_volatile = on; }
    unsigned get_attestation_mode() const { return m_attestation_mode; }
    void set_attestation_mode(unsigned mode) { m_attestation_mode = mode; }
    std::map<unsigned, PGMALGO_ATTESTATION_INFO::PGMALGO_ATTEST_CERT_DATA>& get_attestation_certs()
    {
        return m_attestation_certs;
    }
    // Replaces the data of a certificate (new[]; the record frees it).
    void set_attestation_cert(unsigned type, unsigned char* data, unsigned length);
    const std::string& get_text_parameter() const { return m_text; }
    void set_text_parameter(const std::string& text) { m_text = text; }
    unsigned get_trace_option() const { return m_trace_option; }
    void set_trace_option(unsigned option) { m_trace_option = option; }

    // --- Results.
    std::vector<PGMALGO_TRACE_LOG_PACKET>& get_trace_log_packets() { return m_packets; }
    std::vector<std::string>& get_url_lines() { return m_url_lines; }
    // The words a status or examine key read back.
    std::vector<unsigned>& get_read_back_words() { return m_read_back_words; }
    // Replaces the PUF read-back data (new[]; the record frees it).
    void set_puf_read_back(unsigned char* data, unsigned length);

private:
    void free_owned();

    unsigned m_family;
    unsigned m_part;
    PGMALGO_JTAG_INFO m_jtag_info;
    unsigned m_position;
    bool m_simulated;
    std::string m_file_path;
    std::map<std::string, PGMALGO_ENGINE_TYPE> m_keys;
    bool m_partial_init = false;
    std::string m_device_name;
    unsigned m_idcode = 0;
    unsigned m_ir_length = 0;
    std::vector<PGMALGO_FUSE_BANK_INFO*> m_fuse_banks;
    PGMALGO_FUSE_DETAILS m_fuse_details;
    std::string m_name;
    unsigned m_flags = 0;
    unsigned m_chip_select = 0;
    unsigned char* m_main_data = nullptr;
    unsigned m_main_bytes = 0;
    unsigned char* m_key_data = nullptr;
    unsigned m_key_bytes = 0;
    unsigned m_key_file_count = 0;
    unsigned m_max_key_files = 0;
    bool m_key_options[4] = {};
    std::vector<PGMALGO_FLASH_INFO*> m_flash_infos;
    unsigned m_pcf_value = 0;
    PGMALGO_PUF_INFO m_puf;
    unsigned m_cert_type = 0;
    bool m_volatile = false;
    unsigned m_attestation_mode = 0;
    std::map<unsigned, PGMALGO_ATTESTATION_INFO::PGMALGO_ATTEST_CERT_DATA> m_attestation_certs;
    std::string m_text;
    unsigned m_trace_option = 0;
    std::vector<PGMALGO_TRACE_LOG_PACKET> m_packets;
    std::vector<std::string> m_url_lines;
    std::vector<unsigned> m_read_back_words;
};
