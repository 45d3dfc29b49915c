// The callback interface a key-provisioning plug-in is built against: the
// plug-in logs, relays mailbox packets to the device, pushes what the
// provisioning service returned and reads its configuration through it. The
// header stands alone (standard library only), so that a plug-in needs no
// other header of the engine and links against nothing of it.
//
// Plug-in entry points. A plug-in exports, with C linkage, any of
//   int bkp_provision(void* context)       operation 0
//   int bkp_prefetch(void* context)        operation 1
//   int bkp_puf_activate(void* context)    operation 2
//   int bkp_set_authority(void* context)   operation 3
// The host calls the entry with the context as a BorvaneContext* and reads
// 0 as success. The context's operations run on the caller's thread.
#pragma once

#include <string>

// Configuration names a plug-in may ask get_config for.
constexpr const char* CFG_ID = "bkp_cfg_id";
constexpr const char* CFG_BKPSVC_IP = "bkp_ip";
constexpr const char* CFG_BKPSVC_PORT = "bkp_port";
constexpr const char* CFG_TLS_CA_CERT = "bkp_tls_ca_cert";
constexpr const char* CFG_TLS_PROG_CERT = "bkp_tls_prog_cert";
constexpr const char* CFG_TLS_PROG_KEY = "bkp_tls_prog_key";
constexpr const char* CFG_TLS_PROG_KEY_PASS = "bkp_tls_prog_key_pass";
constexpr const char* CFG_PROXY_ADDRESS = "bkp_proxy_address";
constexpr const char* CFG_PROXY_USER = "bkp_proxy_user";
constexpr const char* CFG_PROXY_PASS = "bkp_proxy_password";

enum LogLevel_t : int {
    LOG_LEVEL_DEBUG = 0,
    LOG_LEVEL_INFO = 1,
    LOG_LEVEL_WARNING = 2,
    LOG_LEVEL_ERROR = 3,
};

// What send_message is asked to do; data are 32-bit words.
enum Message_t : unsigned {
    MESSAGE_SEND_PACKET = 0,        // a mailbox packet to the device; its response back
    MESSAGE_PUSH_WRAPPED_KEY = 1,   // a wrapped key, stored in a file
    MESSAGE_PUSH_DATA_KIND1 = 2,    // data of kind 1
    MESSAGE_PUSH_DATA_KIND3 = 3,    // data of kind 3
    MESSAGE_PUSH_PUF_DATA_KIND3 = 4,  // PUF data of kind 3
    MESSAGE_PUSH_PUF_DATA_KIND4 = 5,  // PUF data of kind 4
};

class BorvaneContext {
public:
    virtual ~BorvaneContext() = default;
    // Levels above LOG_LEVEL_ERROR are dropped.
    virtual void log(LogLevel_t level, const std::string& text) = 0;
    // 0 success, 1 failure. *response and response_count are cleared first;
    // a packet's response (header first) is a new[] array of words that the
    // plug-in frees with delete[].
    virtual int send_message(Message_t kind, const unsigned* data, unsigned long word_count, unsigned** response,
                             unsigned long& response_count) = 0;
    // The configuration value of that name; "" for a name it does not know.
    virtual std::string get_config(const std::string& name) = 0;
    // The Message_t kinds served, one bit per kind.
    virtual unsigned get_supported_commands() = 0;
};
