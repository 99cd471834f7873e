#pragma once
// Reading an upstream's response headers before they are copied to a client.
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.hpp"

namespace velmora::proxy {

// True when every character may stand in a header value we send on.
bool visible_ascii(std::string_view v) noexcept;
// The first header with that name, compared without regard to case.
std::optional<std::string> first_header(const core::HttpHeaders& headers, std::string_view name);

}  // namespace velmora::proxy
