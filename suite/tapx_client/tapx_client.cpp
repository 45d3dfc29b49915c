#include "tapx_client.h"
#include "tapx_client_internal.h"

#include <mutex>
#include <string>

namespace {

struct ErrorInfo {
    std::mutex mutex;
    bool present = false;
    std::string text;
};

ErrorInfo& error_info()
{
    static ErrorInfo instance;
    return instance;
}

} // namespace

void tapx_set_error_info(const char* text)
{
    ErrorInfo& info = error_info();
    std::lock_guard<std::mutex> lock(info.mutex);
    info.present = text != nullptr;
    info.text = text ? text : "";
}

const char* tapx_get_error_info()
{
    ErrorInfo& info = error_info();
    std::lock_guard<std::mutex> lock(info.mutex);
    return info.present ? info.text.c_str() : nullptr;
}
