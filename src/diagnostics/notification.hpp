#pragma once
// A desktop notification titled "Velmora Connector"; a failure to show it is
// only logged.
#include <string_view>

namespace velmora::diagnostics {

void notify_user(std::string_view body) noexcept;

}  // namespace velmora::diagnostics
