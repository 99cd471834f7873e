#pragma once
#include <string_view>

namespace velmora::core {

// Standard reason phrase of an HTTP status code ("" when unknown).
std::string_view http_reason_phrase(int status) noexcept;

}  // namespace velmora::core
