// The secure-device-manager algorithm engine (libprg_algo): objects that run
// one operation key on one device of a chain, or serve other components as
// long-lived "custom" objects, over a JTAG-server chain (TAPX_CHAIN*).
//
// Keys. A key is "<prefix>:<engine type name>:<step>", the step a number that
// fixes the order in which a device's keys of one type are taken up (map
// order) and a name: 10_ERASE, 20_BLANK_CHECK, 30_PROGRAM, 40_VERIFY,
// 50_EXAMINE, the deferred 00_START, 01_SECURE and 02_RELEASE, plus
// 30_STATUS, 30_TRACE_LOG and the attestation steps CREATE_RELOAD, EXAMINE
// and GENERATE_DORQ_URL, which the caller makes itself. gen_operation_keys
// adds the keys an operation mask asks for, for a prefix that is the device
// table's name of a family with device-manager parts, or "GENERIC" (other
// devices get no keys); get_algo_db_info gives a key's database flags:
//   0x80000000  deferred: the caller keeps the last deferred key of the type
//               it meets (ORing the flags of every deferred key into it) and
//               runs it after the immediate keys, also when one of them
//               failed; the deferred steps sort first so that they are met
//               before any immediate key runs
//   0x40000000  the caller hands the input data over in memory (also the
//               configuration keys of the families the device table marks
//               sdm_config_in_memory)
//   0x00000100  make the flash secure when it is released (01_SECURE)
//   0x00000010  the run reads data back (examine, trace log, attestation)
// The table is in pgmalgo_keys.cpp.
//
// Running a key: create_algo_object, prepare (finds the device on the chain,
// opens it and takes its device lock), run, finish(ok) (releases the device),
// delete. The record's flags word tells the run what the caller decided:
//   0x01000000 do not check CONF_DONE after a configuration starts
//   0x02000000 start the design from the flash once the flash is released
// Progress goes to the progress function in percent; the run polls the stop
// flag between transfers and, when it is set, undoes what it began and fails
// without a message.
//
// The device. The engine talks to the device manager through its mailbox
// (instructions SDM_COMMAND and SDM_RESPONSE of the device table; the
// protocol is the device's, see the simulator's sim_sdm.h). A device is found
// on the chain by its IDCODE: the record's device is the k-th chain device
// that matches it, k being the number of earlier records that match it too.
//
// Chain changes. After it starts a design (00_START, or a release with
// 0x02000000) the run reads the chain again. A device that appeared gets a
// new record, marked partially initialised with its name (from the device
// table, "" when unknown), IDCODE and IR length, at the place that matches
// its chain position; a device that left loses its record. Positions are
// renumbered.
//
// Failures. Each failure makes a message (the pending message). With the
// one-byte flag m_post_failures set (the default) the object posts it at once;
// cleared, it keeps the last one in m_pending_message for the caller, who
// takes it (and deletes it) and clears the member.
#pragma once

#include "pgmalgo_element.h"
#include "pgmalgo_types.h"
#include "sup_msg.h"
#include "tapx_client.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class PGMALGO;
class PGMALGO_MAILBOX;

// A parameter of a named command: a 32-bit word (or several) or a flag.
class PGMALGO_PARAM {
public:
    // With `owned` and an object the object keeps the parameter and deletes
    // it with itself; otherwise the caller deletes it. The name is kept.
    static PGMALGO_PARAM* alloc_dword(PGMALGO* object, unsigned value, bool owned, const std::string& name);
    static PGMALGO_PARAM* alloc_bool(PGMALGO* object, bool value, bool owned, const std::string& name);

    bool is_bool() const { return m_is_bool; }
    // Word `index` (0 past the end).
    unsigned get_dword(unsigned index) const { return index < m_words.size() ? m_words[index] : 0; }
    void set_dword(unsigned value, unsigned index = 0);
    bool get_bool() const { return !m_words.empty() && m_words[0] != 0; }
    void set_bool(bool value) { set_dword(value ? 1 : 0); }
    const std::string& get_name() const { return m_name; }

private:
    PGMALGO_PARAM(bool is_bool, unsigned value, const std::string& name)
        : m_is_bool(is_bool), m_words(1, value), m_name(name)
    {
    }
    bool m_is_bool;
    std::vector<unsigned> m_words;
    std::string m_name;
};

class PGMALGO {
public:
    // --- The object, in slot order.
    virtual ~PGMALGO();
    // A named command (pgmalgo.cpp lists them): results are left in the
    // parameters. False for a name the object does not know.
    virtual bool command(const std::string& name, std::vector<PGMALGO_PARAM*>& params);
    virtual bool run();
    virtual bool prepare();
    virtual void finish(bool ok);

    // Passed through to the device for simulators that recognise it; 0 from
    // construction.
    uint64_t m_simulation_handle = 0;
    // The one-byte flag: post failure messages at once (see the header).
    bool m_post_failures = true;
    std::vector<PGMALGO_ELEMENT*>* m_records;
    MSG_POST* m_pending_message = nullptr;
    // The caller's own message for a failed JTAG-server call: with it set and
    // failures posted at once, a server error is handed to it (it posts the
    // message) in place of this library's "JTAG server error N" message.
    void (*m_server_error_poster)(TAPX_ERROR code) = nullptr;

    // --- Factory. A new object (the caller deletes it) or null when the key
    // is not one of the engine's, the engine type makes no object, or the
    // record's device has no device manager (nothing for the engine to do).
    static PGMALGO* create_algo_object(const std::string& key, std::vector<PGMALGO_ELEMENT*>* records, unsigned index,
                                       TAPX_CHAIN* chain, PGMALGO_ENGINE_TYPE type, unsigned api_type,
                                       PGMALGO_PROGRESS_FUNC progress, bool* user_stop, unsigned reserved,
                                       void* reserved_data);
    // Long-lived objects for other components: 22 the device-manager utility
    // (PGMALGO_DO_SDM_UTIL), 18 the trace-log capture, 0 and 19 the
    // configuration-status queries, 2, 8, 10, 20 and 24 the flash queries.
    static PGMALGO* create_custom_pgmalgo_object(PGMALGO_ENGINE_TYPE type, std::vector<PGMALGO_ELEMENT*>* records,
                                                 unsigned index, TAPX_CHAIN* chain);

    // --- Keys.
    static void gen_operation_keys(unsigned op_mask, const std::string& key_base, PGMALGO_ENGINE_TYPE type,
                                   std::map<std::string, PGMALGO_ENGINE_TYPE>* keys);
    // 0 for a key the engine does not know.
    static unsigned get_algo_db_info(const std::string& key);

    // --- Helpers.
    // An emulation bitstream, when the installation configures one: none
    // here (*data null, *count 0).
    static void create_emu_bitstream(unsigned char** data, unsigned* count);
    // Flash data goes to the device with the bits of every byte in reverse
    // order: out[i] = in[i] with bit 0 and bit 7 swapped, and so on. `out`
    // may be `in`.
    static void reverse_data_bytes(const unsigned char* in, unsigned char* out, unsigned count);
    // The partition operation flags of an operation mask: the erase (0x80),
    // examine (0x08), blank-check (0x04), verify (0x02) and program (0x01)
    // bits.
    static unsigned get_operation_flags(unsigned op_mask);

    PGMALGO(const PGMALGO&) = delete;
    PGMALGO& operator=(const PGMALGO&) = delete;

protected:
    // `step` is the key's PGMALGO_STEP (pgmalgo_internal.h).
    PGMALGO(std::vector<PGMALGO_ELEMENT*>* records, unsigned index, TAPX_CHAIN* chain, PGMALGO_ENGINE_TYPE type,
            unsigned step, PGMALGO_PROGRESS_FUNC progress, bool* user_stop);

    // The record this object works for (the one whose position is the index,
    // else the index-th); null when there is none.
    PGMALGO_ELEMENT* record() const;
    // 1-based device number for messages.
    int device_number() const { return int(m_index) + 1; }
    // Opens the device when it is not open yet (prepare does it too).
    bool open_device();
    void close_device();
    // One mailbox command: the response words after the header go to
    // *response (may be null). A device error, a time-out or a server error
    // makes the failure message and gives false; *error_code (may be null)
    // gets the device's error code (0 when none came).
    bool exchange(unsigned code, const std::vector<unsigned>& args, std::vector<unsigned>* response,
                  unsigned* error_code = nullptr);
    // The same with the whole command (header first) given.
    bool exchange_words(const std::vector<unsigned>& words, std::vector<unsigned>* response, unsigned* error_code);
    // Records the failure (see the header).
    void fail(MSG_POST* message);
    // The failure of a JTAG-server call that returned `code`.
    void fail_server(TAPX_ERROR code);
    bool stopped() const { return m_user_stop && *m_user_stop; }
    void progress(uint64_t done, uint64_t total);
    // Reads the chain again after a design started and brings the records up
    // to date; reopens the device.
    bool follow_chain_change();

    // The runs of the steps (pgmalgo_run_*.cpp).
    bool run_configuration();
    bool load_configuration(unsigned begin, unsigned data, unsigned end, const unsigned char* bytes, unsigned count,
                            unsigned pcf_value);
    bool configuration_data(std::vector<unsigned char>& file_bytes, const unsigned char*& data, unsigned& count);
    bool run_flash();
    bool run_secure();

    std::vector<PGMALGO_ELEMENT*>* records() const { return m_records; }
    TAPX_CHAIN* m_chain;
    unsigned m_index;
    PGMALGO_ENGINE_TYPE m_type;
    unsigned m_step;
    PGMALGO_PROGRESS_FUNC m_progress;
    bool* m_user_stop;
    PGMALGO_MAILBOX* m_mailbox = nullptr;
    unsigned m_tap = 0;
    std::vector<unsigned> m_chain_idcodes;  // the chain as the device was found on it
    bool m_flash_detect_mode = false;
    std::vector<PGMALGO_PARAM*> m_owned_params;

    friend class PGMALGO_PARAM;
};

// The device-manager utility (engine type 22): mailbox commands and the
// device's status for other components. Every operation opens the device
// when it is not open yet; failures leave the pending message.
class PGMALGO_DO_SDM_UTIL : public PGMALGO {
public:
    PGMALGO_DO_SDM_UTIL(std::vector<PGMALGO_ELEMENT*>* records, unsigned index, TAPX_CHAIN* chain,
                        PGMALGO_ENGINE_TYPE type, unsigned api_type, PGMALGO_PROGRESS_FUNC progress, bool* user_stop,
                        unsigned reserved, void* reserved_data);

    // First word of a mailbox command: bits 0..10 code, 12..22 argument count,
    // 24..27 id, 28..31 client.
    static unsigned build_command_header(unsigned code, unsigned count, unsigned id, unsigned client);
    // Sends `count` words (header first) and hands back the whole response,
    // header first, as a new[] array the caller frees (null when none came).
    // False when the device answered an error (the response is still handed
    // back) or nothing came. `text` (may be null) gets the decoded exchange.
    bool send_command(const unsigned* words, unsigned count, unsigned** response, unsigned* response_count,
                      std::string* text);
    // The same exchange for relayed packets.
    bool send_packet(const unsigned* words, unsigned count, unsigned** response, unsigned* response_count,
                     std::string* text);
    // Streams a configuration image and starts it: "" when the design runs,
    // else the reason. The time-out is in microseconds.
    std::string send_program_data(const unsigned char* data, unsigned count, unsigned timeout_us);
    bool get_config_status(PGMALGO_CONFIG_STATUS& status);
    // New[] arrays of words and their counts.
    bool get_boot_status(unsigned** words, unsigned* count);
    bool get_chip_id(unsigned** words, unsigned* count);
    // The power-management firmware's status text ("" when it has none).
    bool get_pmf_diag_status(std::string& text);
    // Readable texts of commands, responses and error codes; `verbose` adds
    // the words in hexadecimal.
    std::string decode_command(unsigned header, const unsigned* words, unsigned count, bool verbose);
    std::string decode_response(const unsigned* words, unsigned count, bool verbose);
    std::string decode_response_error_code(unsigned code);

    // --- Quad-SPI flash and remote update (pgmalgo_sdm_qspi.cpp)
    // Quad-SPI flash behind the device manager, in a session: qspi_open
    // starts one (the manager keeps one at a time and selects chip select 0
    // when a flash is there), qspi_init selects a chip select, qspi_close
    // ends the session (true also without one). The other operations need
    // this object's open session. Addresses are byte addresses in the flash
    // and 64 bits wide; counts are 32-bit words, four flash bytes a word,
    // the first byte in bits 0..7. A range past the end of the selected
    // flash, or an empty or null request, is refused before anything is
    // sent.
    bool qspi_open();
    bool qspi_init(unsigned chip_select);
    bool qspi_close();
    // A new[] array of `word_count` words (the caller frees it).
    bool qspi_read(uint64_t address, unsigned word_count, unsigned** words);
    bool qspi_write(uint64_t address, unsigned word_count, const unsigned* words);
    // Whole erase sectors (4 KB): address and byte count must be multiples.
    bool qspi_erase(uint64_t address, uint64_t byte_count);
    // Reads back and compares; the message names the first byte that differs.
    bool qspi_verify(uint64_t address, unsigned word_count, const unsigned* words);
    // The `byte_count` (1 to 8) bytes that a flash command answers, as a
    // new[] array of bytes (the caller frees it).
    bool qspi_read_register(unsigned command, unsigned byte_count, unsigned char** bytes);
    // The same with the command's address phase: `address_bytes` (0, 3 or
    // 4) bytes of `address`, then `dummy_cycles` clocks (the SFDP read is
    // 0x5A, 3, address, 8). The status operations return a status
    // (PGMALGO_QSPI_STATUS_* in pgmalgo_types.h).
    unsigned qspi_read_register_advance(unsigned command, unsigned byte_count, unsigned address_bytes,
                                        unsigned address, unsigned dummy_cycles, unsigned char** bytes);
    // The manager's configuration of the selected flash, a new[] array of
    // PGMALGO_QSPI_CONFIG_WORDS words: the flash's SFDP basic parameter
    // table until qspi_write_config replaces it.
    unsigned qspi_read_config_sfdp(unsigned** words);
    unsigned qspi_write_config(const unsigned* words);
    // Resets the selected flash; `hard` also returns the manager to the
    // configuration the flash's SFDP gives.
    unsigned qspi_reset(bool hard);
    // Remote update: the status; the start of the image at a flash address;
    // and the notification that resets the retry counter, clears the
    // failure record, or records the boot stage `stage` (each flag one).
    bool rsu_get_status(PGMALGO_RSU_STATUS& status);
    bool rsu_image_update(unsigned long long address);
    bool rsu_stage_notify(bool reset_retry_counter, bool clean_log, bool notify_stage, unsigned stage);

private:
    // One quad-SPI or remote-update command; a refusal gets a message that
    // names the command. *status (may be null) gets the result as a status.
    bool qspi_exchange(unsigned code, const std::vector<unsigned>& args, std::vector<unsigned>* response,
                       unsigned* status = nullptr);
    // Whether a session is open and the range fits the selected flash; the
    // failure message otherwise.
    bool qspi_ready(uint64_t address, uint64_t byte_count);
    // A command of the open session, its result as a status.
    unsigned qspi_status_command(unsigned code, const std::vector<unsigned>& args, std::vector<unsigned>* response);
    bool m_qspi_session = false;
    uint64_t m_qspi_flash_size = 0;  // bytes of the selected flash; 0: none selected
    // --- End of quad-SPI flash and remote update

    // --- Key provisioning (pgmalgo_sdm_bkp.cpp)
public:
    // Key-provisioning data for the flash on chip select 0, written with the
    // FLASH_* commands (no quad-SPI session needed). Two areas at the end of
    // the flash, each of eight 16 KB slots (four erase sectors of 4 KB):
    //   [size - 256 KB, size - 128 KB)  PUF data blocks, slot = data kind (0..7)
    //   [size - 128 KB, size)           the boot partition's sections, slot by
    //                                   section tag: 0x00444949 slot 0,
    //                                   0x40444949 slot 1, 0x00444850 slot 2
    // A slot is erased, then holds a header of four words and the data words
    // (each word four flash bytes, least significant first):
    //   PUF data block  0x42465550 ("PUFB"), data kind | PUF flag << 8,
    //                   word count, CRC-32 of the data bytes
    //   section         0x54524150 ("PART"), section tag, word count, CRC-32
    // A slot takes at most BKP_SLOT_WORDS data words. False, with the failure
    // message, for no data, a data kind or tag without a slot, data that do
    // not fit the slot, a flash smaller than 256 KB, no flash at chip select
    // 0 or a command the manager refused; the flash is closed again.
    bool qspi_write_puf_data_block(const unsigned* words, unsigned word_count, unsigned data_kind, bool puf);
    bool qspi_write_bos_partition(const unsigned* words, unsigned word_count, unsigned section_tag);
    static constexpr unsigned BKP_SLOT_BYTES = 16384;
    static constexpr unsigned BKP_SLOT_WORDS = BKP_SLOT_BYTES / 4 - 4;
    static constexpr unsigned BKP_AREA_BYTES = 8 * BKP_SLOT_BYTES;

private:
    // Erases the slot that begins `from_end` bytes before the end of the flash
    // and writes the header and the data there.
    bool bkp_write_slot(uint64_t from_end, unsigned magic, unsigned what, const unsigned* words,
                        unsigned word_count);
    // --- End of key provisioning
};

// --- HPS reset and trace log
// The trace-log capture (engine type 18 as a custom object). Its run reads
// the device manager's trace log, with the record's trace option, into the
// record's packets and, when the record names a file (its file path), writes
// the packets there: each packet's bytes as the device gave them (they begin
// with the packet's four-byte header), one packet after another in the
// device's order, nothing else. A file that cannot be written fails the run.
class PGMALGO_TRACE_LOG_CAPTURE : public PGMALGO {
public:
    PGMALGO_TRACE_LOG_CAPTURE(std::vector<PGMALGO_ELEMENT*>* records, unsigned index, TAPX_CHAIN* chain);
    bool run() override;
};
// --- End of HPS reset and trace log
