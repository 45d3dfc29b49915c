// A key-provisioning plug-in for the tests. It talks to its host only
// through the context it is given, as a real plug-in does, and exports the
// provisioning, prefetch and PUF-activation entry points but no
// set-authority one.
//
// What it does comes from its configuration id (CFG_ID): steps separated by
// commas, run in order:
//   log        logs "<level> text" at levels 0 to 4
//   config     asks for every configuration name, "bkp_plugin_path" and
//              "no_such_name"
//   supported  asks which message kinds are served
//   packet     relays BKP_TEST_PACKET and keeps the response
//   k<N>       sends message kind N with the data of bkp_test_plugin.h
// An empty id runs every step, kinds 1 to 6. bkp_test_report() tells what
// each step saw, as "<step>=<value>;" texts. An entry point returns the
// number of sends that failed, kind 6 not counted.
#include "bkp_test_plugin.h"
#include "pgme_bkp_context.h"

#include <string>
#include <vector>

namespace {

std::string g_report;

const char* const k_names[] = {CFG_ID,          CFG_BKPSVC_IP,         CFG_BKPSVC_PORT,   CFG_TLS_CA_CERT,
                               CFG_TLS_PROG_CERT, CFG_TLS_PROG_KEY,    CFG_TLS_PROG_KEY_PASS, CFG_PROXY_ADDRESS,
                               CFG_PROXY_USER,  CFG_PROXY_PASS,        "bkp_plugin_path", "no_such_name"};

int send_kind(BorvaneContext* context, unsigned kind)
{
    std::vector<unsigned> data;
    for (unsigned i = 0; i < BKP_TEST_WORDS; ++i)
        data.push_back(bkp_test_word(kind, i));
    static unsigned sentinel;
    unsigned* response = &sentinel;  // the context must clear it
    unsigned long count = 99;
    const int rc = context->send_message(Message_t(kind), data.data(), data.size(), &response, count);
    const bool cleared = response != &sentinel;
    g_report += "k" + std::to_string(kind) + "=" + std::to_string(rc) +
                (cleared && response == nullptr && count == 0 ? "" : ",not cleared") + ";";
    if (cleared)
        delete[] response;
    return rc;
}

int run_step(BorvaneContext* context, const std::string& step)
{
    if (step == "log") {
        const char* texts[] = {"debug text", "info text", "warning text", "error text", "level4 text"};
        for (int level = 0; level < 5; ++level)
            context->log(LogLevel_t(level), texts[level]);
        return 0;
    }
    if (step == "config") {
        for (const char* name : k_names)
            g_report += std::string(name) + "=" + context->get_config(name) + ";";
        return 0;
    }
    if (step == "supported") {
        g_report += "supported=" + std::to_string(context->get_supported_commands()) + ";";
        return 0;
    }
    if (step == "packet") {
        unsigned* response = nullptr;
        unsigned long count = 0;
        const int rc = context->send_message(MESSAGE_SEND_PACKET, &BKP_TEST_PACKET, 1, &response, count);
        g_report += "packet=" + std::to_string(rc);
        for (unsigned long i = 0; response && i < count; ++i)
            g_report += "," + std::to_string(response[i]);
        g_report += ";";
        delete[] response;
        return rc;
    }
    if (step.size() == 2 && step[0] == 'k' && step[1] >= '0' && step[1] <= '9') {
        const int rc = send_kind(context, unsigned(step[1] - '0'));
        return step[1] == '6' ? 0 : rc;
    }
    g_report += "unknown step " + step + ";";
    return 1;
}

int run_script(void* raw, const std::string& fallback)
{
    BorvaneContext* context = static_cast<BorvaneContext*>(raw);
    g_report.clear();
    if (!context)
        return -1;
    std::string script = context->get_config(CFG_ID);
    if (script.empty())
        script = fallback;
    int failures = 0;
    for (size_t from = 0; from <= script.size();) {
        size_t to = script.find(',', from);
        if (to == std::string::npos)
            to = script.size();
        if (to > from)
            failures += run_step(context, script.substr(from, to - from));
        from = to + 1;
    }
    return failures;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int bkp_provision(void* context)
{
    return run_script(context, "log,config,supported,packet,k1,k2,k3,k4,k5,k6");
}

__attribute__((visibility("default"))) int bkp_prefetch(void* context)
{
    return run_script(context, "packet");
}

__attribute__((visibility("default"))) int bkp_puf_activate(void* context)
{
    return run_script(context, "k4,k5");
}

__attribute__((visibility("default"))) const char* bkp_test_report()
{
    return g_report.c_str();
}

} // extern "C"
