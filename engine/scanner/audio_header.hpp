#pragma once
// Pure conversions for the tag reader's own header parsing.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace velmora::engine::scanner {

// AIFF sample rate: big-endian 80-bit IEEE extended, rounded half away from zero.
std::optional<std::uint64_t> parse_extended_sample_rate(std::span<const std::uint8_t, 10> bytes) noexcept;
// The first four ASCII digits of the text, wherever they stand.
std::optional<std::int64_t> parse_year_digits(std::string_view text) noexcept;

}  // namespace velmora::engine::scanner
