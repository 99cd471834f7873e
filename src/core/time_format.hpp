#pragma once
// RFC 3339 formatting and parsing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace velmora::core {

// "2025-03-01T17:04:22.123Z" style (UTC, millisecond fraction when
// `millis`, otherwise whole seconds).
std::string format_rfc3339(SystemTime t, bool millis = true);
// The catalog's form: "+00:00", and a fraction of 3, 6 or 9 digits only
// when the time needs one, so the text keeps the exact time.
std::string format_rfc3339_exact(std::int64_t unix_secs, std::int64_t nanos);
std::string format_rfc3339_exact(SystemTime t);
// Accepts "Z" or "+hh:mm" offsets and any fraction length. A time outside
// what SystemTime holds (about 1677-2262) is refused, never wrapped.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

}  // namespace velmora::core
