#include "platform/webview/engine_info.hpp"

#include <webkit2/webkit2.h>

#include <fmt/format.h>

namespace velmora::platform::webview {

std::string webkit_runtime_version() {
    return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                       webkit_get_micro_version());
}

}  // namespace velmora::platform::webview
