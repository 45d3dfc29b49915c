// The key-provisioning context a host opens for a provisioning plug-in
// (PGME_PROGRAMMER::bkp_programmer_init): the plug-in reaches the device's
// secure device manager through it, by a device-manager utility object of
// the algorithm engine (engine type 22) opened for one device of a chain.
//
// What the plug-in pushes is kept in the device's flash on chip select 0
// (the layout is the utility's, pgmalgo.h) and, as the settings say, in a
// file:
//   "PGM_BKP_SAVE_PUF_DATA_AS"  the file (empty by default: see below)
//   "BKP_SAVE_WKEY_TO_MACHINE"  on by default: data pushed without the PUF
//                               flag go to "bkp_auto.wkey" when no file is
//                               named; off: they go to no file
// A wrapped key (MESSAGE_PUSH_WRAPPED_KEY) goes to the named file or to
// "bkp_auto.wkey", never to flash. A file holds the pushed words, least
// significant byte first, and is made with mode 0600; a later push replaces
// it. A push succeeds only when everything it tried to store was stored and
// it stored the data somewhere.
//
// The secrets among the options (the TLS programmer key, its pass phrase,
// the proxy password) go only to the plug-in that asks for them: they are
// never logged, posted or written, and every copy of the options wipes its
// texts before their memory is released.
#pragma once

#include "pgm_chain_element.h"
#include "pgme_bkp_context.h"
#include "tapx_client.h"

#include <map>
#include <string>
#include <vector>

class PGME_UNIFIED_CUSTOM_ALGORITHM;
class PGMALGO;
class PGMALGO_DO_SDM_UTIL;

// The host's provisioning options, passed by value. Every field but the
// plug-in path answers get_config under its CFG_* name (table order).
class PGMBKP_OPTIONS {
public:
    PGMBKP_OPTIONS() = default;
    PGMBKP_OPTIONS(const PGMBKP_OPTIONS& other) = default;
    // The texts held before are wiped first.
    PGMBKP_OPTIONS& operator=(const PGMBKP_OPTIONS& other);
    ~PGMBKP_OPTIONS();

    // Overwrites every text with zeros and empties it.
    void wipe();

    std::string cfg_id;              // CFG_ID
    std::string plugin_path;         // the plug-in library; no configuration name
    std::string bkpsvc_ip;           // CFG_BKPSVC_IP
    std::string bkpsvc_port;         // CFG_BKPSVC_PORT
    std::string tls_ca_cert;         // CFG_TLS_CA_CERT
    std::string tls_prog_cert;       // CFG_TLS_PROG_CERT
    std::string tls_prog_key;        // CFG_TLS_PROG_KEY, secret
    std::string tls_prog_key_pass;   // CFG_TLS_PROG_KEY_PASS, secret
    std::string proxy_address;       // CFG_PROXY_ADDRESS
    std::string proxy_user;          // CFG_PROXY_USER
    std::string proxy_pass;          // CFG_PROXY_PASS, secret
};

enum PGMBKP_OPERATION : unsigned {
    PGMBKP_PROVISION = 0,
    PGMBKP_PREFETCH = 1,
    PGMBKP_PUF_ACTIVATE = 2,
    PGMBKP_SET_AUTHORITY = 3,
};

// The plug-in entry name of every operation.
extern const std::map<PGMBKP_OPERATION, std::string> PGMBKP_OPERATION_MAP;

class PGME_BKP_ENGINE : public BorvaneContext {
public:
    // `chain` is the caller's and must outlive the context; a null chain is
    // an internal error, and init then fails.
    PGME_BKP_ENGINE(std::vector<PGM_CHAIN_ELEMENT*>* chain, TAPX_CHAIN* tapx_chain);
    ~PGME_BKP_ENGINE() override;
    PGME_BKP_ENGINE(const PGME_BKP_ENGINE&) = delete;
    PGME_BKP_ENGINE& operator=(const PGME_BKP_ENGINE&) = delete;

    // Ends what is open, keeps the options and the 0-based device index and
    // opens and prepares the device-manager object for that device. False,
    // with nothing open, when the object cannot be made or prepared.
    bool init(PGMBKP_OPTIONS options, unsigned device_index);
    // Finishes and deletes the object, then the records; true.
    bool end(unsigned reserved = 0);

    void log(LogLevel_t level, const std::string& text) override;
    int send_message(Message_t kind, const unsigned* data, unsigned long word_count, unsigned** response,
                     unsigned long& response_count) override;
    std::string get_config(const std::string& name) override;
    // 63: kinds 0 to 5.
    unsigned get_supported_commands() override;

    // The handlers of send_message. Word counts above 32 bits fail.
    bool do_send_packet(const unsigned* data, unsigned long word_count, unsigned** response,
                        unsigned long& response_count);
    bool do_push_wrapped_key(const unsigned* data, unsigned long word_count);
    bool do_push_data(const unsigned* data, unsigned long word_count, unsigned data_kind, bool puf);
    // Writes to the device's flash: the boot partition's section of the data
    // kind for devices whose information version is 1.5 or later, the PUF
    // data block otherwise. True without writing when nothing is open.
    bool push_puf_data_to_flash(const unsigned* data, unsigned long word_count, unsigned data_kind, bool puf);
    // Writes the words to the file; false after posting why.
    bool save_puf_data(const unsigned* data, unsigned long word_count, std::string file_name);

    unsigned get_device_index() const { return m_device_index; }
    // The device-manager object while one is open, else null.
    PGMALGO* get_pgmalgo_object() const { return m_pgmalgo_object; }

private:
    TAPX_CHAIN* m_tapx_chain;
    std::vector<PGM_CHAIN_ELEMENT*>* m_chain;
    unsigned m_device_index;
    PGME_UNIFIED_CUSTOM_ALGORITHM* m_custom_algorithm;
    PGMALGO* m_pgmalgo_object;
    PGMBKP_OPTIONS m_options;
};
