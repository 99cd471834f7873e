#pragma once
#include <string_view>

namespace velmora::proxy {
// Standard reason phrase of a status code ("" when unknown).
std::string_view http_reason_phrase(int status) noexcept;
}  // namespace velmora::proxy
