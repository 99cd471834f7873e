/*
 * Converts two raw header values, an 80-bit extended float and free-form year text, into integers,
 * returning nullopt when no usable number is present.
 */
#include "engine/scanner/audio_header.hpp"

#include <cmath>
#include <limits>

namespace velmora::engine::scanner {

std::optional<std::uint64_t> parse_extended_sample_rate(std::span<const std::uint8_t, 10> b) noexcept {
    const bool negative = (b[0] & 0x80) != 0;
    const int exponent = ((b[0] & 0x7F) << 8) | b[1];
    // Exponent 0 (zero or denormal) and 0x7FFF (infinity or NaN) carry no usable rate.
    if (exponent == 0 || exponent == 0x7FFF) return std::nullopt;
    std::uint64_t mantissa = 0;
    for (int i = 2; i < 10; ++i) mantissa = (mantissa << 8) | b[i];
    mantissa |= 0x8000000000000000ull;
    // 16446 is the bias 16383 plus the 63 bits below the mantissa's leading one: 44100 has
    // exponent 16398 and mantissa 0xAC44 << 48, scaled by 2^-48.
    double v = std::ldexp(static_cast<double>(mantissa), exponent - 16446);
    if (negative) v = -v;
    if (v < 0 || std::isinf(v) || std::isnan(v)) return std::nullopt;
    if (v < 0.5) return 0;
    double r = std::round(v);  // halves away from zero
    // Casting a double of 2^64 or more would be undefined, so it saturates.
    if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

std::optional<std::int64_t> parse_year_digits(std::string_view text) noexcept {
    std::int64_t value = 0;
    int digits = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            value = value * 10 + (c - '0');
            if (++digits == 4) break;
        }
    }
    if (digits == 0) return std::nullopt;
    return value;
}

}  // namespace velmora::engine::scanner
