// Types of the secure-device-manager algorithm engine (libprg_algo) that its
// callers fill and read: engine types, the JTAG identity of a device, fuse
// banks, flash descriptions, PUF, attestation and trace-log data, and the
// configuration-status record.
//
// Ownership: a description or bank handed to a record (PGMALGO_ELEMENT)
// belongs to the record. Data pointers given to a description or record by
// the caller stay the caller's unless the member says otherwise; buffers the
// engine fills when it reads data back belong to the object that holds them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The kinds of work of the engine. The numbers are fixed; the names are the
// engine's own (PGMALGO_STRING).
enum PGMALGO_ENGINE_TYPE : unsigned {
    PGMALGO_CONFIGURATION = 0,
    PGMALGO_PARTIAL_RECONFIGURATION = 1,
    PGMALGO_QSPI_FLASH = 2,
    PGMALGO_DEVICE_STATUS = 3,
    PGMALGO_VOLATILE_KEY = 4,
    PGMALGO_KEY = 5,
    PGMALGO_VOLATILE_FUSE = 6,
    PGMALGO_FUSE = 7,
    PGMALGO_SERIAL_FLASH = 8,
    PGMALGO_CERTIFICATE = 9,
    PGMALGO_SDMMC_FLASH = 10,
    PGMALGO_COMPACT_CERTIFICATE = 11,
    PGMALGO_PUF = 12,
    PGMALGO_WRAPPED_KEY = 13,
    PGMALGO_DEVICE_INFORMATION = 14,
    PGMALGO_ATTESTATION = 15,
    PGMALGO_DECOMMISSION = 16,
    PGMALGO_USER_REQUEST = 17,
    PGMALGO_TRACE_LOG = 18,
    PGMALGO_PCF_CONFIGURATION = 19,
    PGMALGO_INTERNAL_FLASH = 20,
    PGMALGO_NONE = 21,
    PGMALGO_SDM_UTILITY = 22,
    PGMALGO_TEST_DEVICE = 23,
    PGMALGO_OTHER_FLASH = 24,
    PGMALGO_ENGINE_TYPE_COUNT = 25
};

class PGMALGO_STRING {
public:
    // "CONFIGURATION", "QSPI_FLASH", ...; "UNKNOWN" for a number past the table.
    static const char* get_engine_type_name(PGMALGO_ENGINE_TYPE type);
};

// Progress in percent (0 to 100) of the running operation.
typedef void (*PGMALGO_PROGRESS_FUNC)(unsigned percent);

// The JTAG identity of a device: its instruction-register length and the
// IDCODEs it may answer with. A chain entry's high word is its compare mask
// (a 1 for every bit that must match); an entry taken from a design has the
// flag set and is not used to find the device on the chain.
class PGMALGO_JTAG_INFO {
public:
    struct IDCODE {
        unsigned idcode;
        unsigned high;
        bool from_design;
    };

    explicit PGMALGO_JTAG_INFO(unsigned ir_length = 0) : m_ir_length(ir_length) {}
    unsigned get_ir_length() const { return m_ir_length; }
    void set_ir_length(unsigned bits) { m_ir_length = bits; }
    void add_idcode(unsigned idcode, unsigned high, bool from_design)
    {
        m_idcodes.push_back(IDCODE{idcode, high, from_design});
    }
    const std::vector<IDCODE>& get_idcodes() const { return m_idcodes; }
    // Whether a chain device that read `idcode` is this device.
    bool matches(unsigned idcode) const;

private:
    unsigned m_ir_length;
    std::vector<IDCODE> m_idcodes;
};

struct PGMALGO_FUSE_INFO {
    unsigned word1;
    unsigned word2;
    unsigned word3;
    unsigned char flag;
};

// One fuse bank: its two identifying words, its rows (32 bits each, four
// bytes a row in the first array) and two further arrays of the same size
// (the program and read masks of the device model), and its named fuses.
class PGMALGO_FUSE_BANK_INFO {
public:
    // The arrays are copied, row_count x 4 bytes each; a null array is empty.
    PGMALGO_FUSE_BANK_INFO(unsigned first, unsigned second, unsigned row_count, const unsigned char* array1,
                           const unsigned char* array2, const unsigned char* array3);
    unsigned get_first_word() const { return m_first; }
    unsigned get_second_word() const { return m_second; }
    unsigned get_row_count() const { return m_row_count; }
    // Null when the array is empty.
    unsigned char* get_array(unsigned which);
    const unsigned char* get_array(unsigned which) const;
    unsigned get_row(unsigned row) const;
    void set_row(unsigned row, unsigned value);
    void add_fuse_info(const PGMALGO_FUSE_INFO& info) { m_fuses.push_back(info); }
    const std::vector<PGMALGO_FUSE_INFO>& get_fuse_info_list() const { return m_fuses; }

private:
    unsigned m_first;
    unsigned m_second;
    unsigned m_row_count;
    std::vector<unsigned char> m_arrays[3];
    std::vector<PGMALGO_FUSE_INFO> m_fuses;
};

// What the device's fuses say beyond the banks (key programming reads it).
class PGMALGO_FUSE_DETAILS {
public:
    PGMALGO_FUSE_DETAILS();
    unsigned security_options;
    unsigned user_fuses[3];
    unsigned vab_counters[6];
    unsigned fp_counters[6];
    bool gdr_sp0_access;
    bool full_seu;
    // The one named fuse a decommission certificate needs.
    unsigned basic_count;
    unsigned basic_words[3];
    std::string basic_name;

    void set_vab_counters(const unsigned* values, unsigned count);
    void set_fp_counters(const unsigned* values, unsigned count);
    void set_basic_fuse_info(unsigned count, unsigned word1, unsigned word2, unsigned word3, const std::string& name);
};

enum PGMALGO_FLASH_KIND { PGMALGO_FLASH_KIND_QSPI, PGMALGO_FLASH_KIND_SDMMC, PGMALGO_FLASH_KIND_INTERNAL_CONFIG };

// A flash the engine works on: its name, its size and the data to write
// (or the buffer an examine fills). Data set by the caller stays the
// caller's; what the engine reads back into a description without data is
// kept in the description's own buffer.
class PGMALGO_FLASH_INFO {
public:
    virtual ~PGMALGO_FLASH_INFO() = default;
    PGMALGO_FLASH_KIND get_kind() const { return m_kind; }
    const std::string& get_name() const { return m_name; }
    // Size of the flash in bytes.
    uint64_t get_flash_size() const { return m_flash_size; }
    unsigned char* get_data() { return m_data; }
    const unsigned char* get_data() const { return m_data; }
    void set_data(unsigned char* data) { m_data = data; }
    // Bytes of data the operation covers.
    uint64_t get_data_size() const { return m_data_size; }
    void set_data_size(uint64_t bytes) { m_data_size = bytes; }
    // A buffer of get_data_size() bytes for read-back: the caller's data
    // when set, else the description's own.
    unsigned char* read_back_buffer();

protected:
    PGMALGO_FLASH_INFO(PGMALGO_FLASH_KIND kind, const std::string& name, uint64_t flash_size, unsigned char* data,
                       uint64_t data_size)
        : m_kind(kind), m_name(name), m_flash_size(flash_size), m_data(data), m_data_size(data_size)
    {
    }

private:
    PGMALGO_FLASH_KIND m_kind;
    std::string m_name;
    uint64_t m_flash_size;
    unsigned char* m_data;
    uint64_t m_data_size;
    std::vector<unsigned char> m_own;
};

// Quad-SPI (and serial) flash on one chip select. The last two arguments are
// the first address of the data and the number of flash devices it spans.
class PGMALGO_FLASH_INFO_QSPI : public PGMALGO_FLASH_INFO {
public:
    PGMALGO_FLASH_INFO_QSPI(const std::string& name, uint64_t flash_size, unsigned char* data, uint64_t data_size,
                            uint64_t start_address, unsigned n_devices)
        : PGMALGO_FLASH_INFO(PGMALGO_FLASH_KIND_QSPI, name, flash_size, data, data_size),
          m_start_address(start_address), m_n_devices(n_devices)
    {
    }
    uint64_t get_start_address() const { return m_start_address; }
    unsigned get_n_devices() const { return m_n_devices; }
    unsigned get_chip_select() const { return m_chip_select; }
    void set_chip_select(unsigned cs) { m_chip_select = cs; }
    unsigned get_flash_parameter() const { return m_flash_parameter; }
    void set_flash_parameter(unsigned value) { m_flash_parameter = value; }

private:
    uint64_t m_start_address;
    unsigned m_n_devices;
    unsigned m_chip_select = 0;
    unsigned m_flash_parameter = 0;
};

struct PGMALGO_FLASH_PARTITION_INFO {
    unsigned char* data;  // the partition's bytes in the caller's data
    uint64_t address;
    uint64_t size;  // bytes
};

// An SD/MMC card; its data is the partitions one after another.
class PGMALGO_FLASH_INFO_SDMMC : public PGMALGO_FLASH_INFO {
public:
    PGMALGO_FLASH_INFO_SDMMC(const std::string& name, uint64_t flash_size, unsigned char* data, unsigned reserved)
        : PGMALGO_FLASH_INFO(PGMALGO_FLASH_KIND_SDMMC, name, flash_size, data, 0)
    {
        (void)reserved;
    }
    void add_flash_partition_info(const PGMALGO_FLASH_PARTITION_INFO& partition);
    unsigned get_n_flash_partitions() const { return unsigned(m_partitions.size()); }
    // Null past the end.
    const PGMALGO_FLASH_PARTITION_INFO* get_flash_partition_info(unsigned index) const;
    uint64_t get_total_data_bytes() const { return get_data_size(); }
    void set_total_data_bytes(uint64_t bytes) { set_data_size(bytes); }

private:
    std::vector<PGMALGO_FLASH_PARTITION_INFO> m_partitions;
};

struct PGMALGO_INTERNAL_CONFIG_PARTITION_INFO {
    unsigned block_type;
    unsigned operation_flags;  // PGMALGO::get_operation_flags
    unsigned address;          // byte address in the internal flash
    unsigned size;             // bytes
};

// The internal configuration flash of the device, by partitions.
class PGMALGO_FLASH_INFO_INTERNAL_CONFIG : public PGMALGO_FLASH_INFO {
public:
    PGMALGO_FLASH_INFO_INTERNAL_CONFIG(const std::string& name, uint64_t flash_size, unsigned char* data,
                                       uint64_t data_size)
        : PGMALGO_FLASH_INFO(PGMALGO_FLASH_KIND_INTERNAL_CONFIG, name, flash_size, data, data_size)
    {
    }
    void add_internal_config_partition_info(const PGMALGO_INTERNAL_CONFIG_PARTITION_INFO& partition)
    {
        m_partitions.push_back(partition);
    }
    const std::vector<PGMALGO_INTERNAL_CONFIG_PARTITION_INFO>& get_partitions() const { return m_partitions; }

private:
    std::vector<PGMALGO_INTERNAL_CONFIG_PARTITION_INFO> m_partitions;
};

// PUF and wrapped-key data. The input data belongs to the record once set;
// the read-back data is the engine's and lives as long as the record.
class PGMALGO_PUF_INFO {
public:
    unsigned puf_type = 0;
    bool puf_flag = false;
    unsigned char* input_data = nullptr;
    unsigned input_length = 0;
    unsigned char* read_back_data = nullptr;
    unsigned read_back_length = 0;

    // A PUF helper-data file or a wrapped-key file begins with its magic
    // word ("PUFH" or "WKEY", first byte first).
    static bool check_puf_content(const unsigned char* data);
    static bool check_wkey_content(const unsigned char* data);
};

class PGMALGO_ATTESTATION_INFO {
public:
    // A certificate the device gave; the data belongs to the record.
    struct PGMALGO_ATTEST_CERT_DATA {
        unsigned char* data;
        unsigned length;
    };
};

enum PGMALGO_TRACE_LOG_PACKET_TYPE : unsigned {
    PGMALGO_TRACE_LOG_CONFIG_STATE = 1,
    PGMALGO_TRACE_LOG_CHIPID = 11,
    PGMALGO_TRACE_LOG_SECURITY_CHALLENGE = 12,
};

// One packet of a device manager's trace log: its bytes begin with a
// four-byte packet header.
struct PGMALGO_TRACE_LOG_PACKET {
    PGMALGO_TRACE_LOG_PACKET_TYPE type;
    std::vector<unsigned char> bytes;
};

class PGMALGO_TRACE_LOG_MGR {
public:
    void set_packet_list(const std::vector<PGMALGO_TRACE_LOG_PACKET>& packets) { m_packets = packets; }
    // The first packet of that type: its bytes and their count; null when
    // there is none. The flag is kept for callers.
    const unsigned char* get_packet(PGMALGO_TRACE_LOG_PACKET_TYPE type, unsigned& length, bool reserved) const;

private:
    std::vector<PGMALGO_TRACE_LOG_PACKET> m_packets;
};

// The device manager's configuration status, as the device API reports it.
struct PGMALGO_CONFIG_STATUS {
    bool state_only = false;
    bool error = false;
    bool in_configuration = false;
    std::string state;
    std::string msel;
    bool vid = false;
    bool dev_in_test = false;
    std::string clock_source;
    // nSTATUS, nCONFIG, CONF_DONE, INIT_DONE, CVP_DONE, SEU_ERROR,
    // HPS_COLDRESET, HPS_WARMRESET, POR_WAIT, CMF_TRANSITION_DISABLED,
    // PROVISION_CMF: the order of the device-information keys.
    bool status_flags[11] = {};
    std::string error_location;
    std::string error_detail;
    std::string major_error_code;
    std::string major_error_type;
    std::string minor_error_code;
    std::string minor_error_type;
    std::string error_message;
    std::string error_text;
};

// --- Quad-SPI flash and remote update
// Quad-SPI status results of PGMALGO_DO_SDM_UTIL: 0 success, 1 to 0x7FF the
// device manager's error code, and the engine's own codes for a request it
// refused before sending and for a device that gave no answer. A flash
// configuration (qspi_read_config_sfdp, qspi_write_config) is 16 words.
enum : unsigned {
    PGMALGO_QSPI_CONFIG_WORDS = 16,
    PGMALGO_QSPI_STATUS_BAD_REQUEST = 0x800,
    PGMALGO_QSPI_STATUS_NO_ANSWER = 0x801,
};

// The remote-update status of a device manager, as the device API reports
// it: every value as text. Addresses are "0x" and 16 hexadecimal digits,
// versions, locations, details and codes "0x" and 8 (codes 4) hexadecimal
// digits, the index and the retry counter decimal. The error texts are set
// only with the error flag.
struct PGMALGO_RSU_STATUS {
    // The status words the device gave (12 in this engine's protocol).
    unsigned word_count = 0;
    bool error = false;
    std::string current_image;
    std::string failing_image;
    std::string dcmf_index;
    std::string dcmf_version;
    std::string acmf_version;
    std::string retry_counter;
    std::string error_source;
    std::string error_location;
    std::string error_details;
    std::string major_error_code;
    std::string major_error_type;
    std::string minor_error_code;
    std::string minor_error_type;
    std::string error_message;
    // The text that follows the error message.
    std::string error_text;
};
// --- End of quad-SPI flash and remote update
