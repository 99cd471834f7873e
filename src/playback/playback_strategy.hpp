#pragma once
// The six playback strategies and their text forms. Header-only so that the
// command bridge's records (one floor up) can name the type without linking
// the playback library.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::playback {

// Ordinal order matters: the two full-metadata strategies come first.
enum class PlaybackStrategy : std::uint8_t {
    FullMetadataProxied,
    FullMetadataDirectUrl,
    SimpleMetadataProxied,
    BareUriProxied,
    OpenHomePlaylist,
    BluesoundHttp,
};
inline constexpr std::array<std::string_view, 6> kPlaybackStrategyNames = {
    "FullMetadataProxied", "FullMetadataDirectUrl", "SimpleMetadataProxied",
    "BareUriProxied",      "OpenHomePlaylist",      "BluesoundHttp"};

inline std::string_view strategy_name(PlaybackStrategy s) noexcept {
    return kPlaybackStrategyNames[static_cast<std::size_t>(s)];
}

// The stored text form: the JSON string, quotation marks included.
inline std::string strategy_text(PlaybackStrategy s) {
    return fmt::format("\"{}\"", strategy_name(s));
}

namespace detail {
inline core::Result<PlaybackStrategy> strategy_by_name(const std::string& name) {
    for (std::size_t i = 0; i < kPlaybackStrategyNames.size(); ++i)
        if (kPlaybackStrategyNames[i] == name) return static_cast<PlaybackStrategy>(i);
    std::string expected = "expected one of ";
    for (std::size_t i = 0; i < kPlaybackStrategyNames.size(); ++i) {
        if (i) expected += ", ";
        expected += fmt::format("`{}`", kPlaybackStrategyNames[i]);
    }
    return core::fail(fmt::format("unknown variant `{}`, {}", name, expected));
}
}  // namespace detail

// Reads the stored text form; a refused text counts as no strategy for the caller.
inline core::Result<PlaybackStrategy> parse_strategy_text(std::string_view text) {
    auto v = core::parse_json(text);  // skips white space, refuses trailing characters
    if (!v) return std::unexpected(v.error());
    if (v->is_string()) return detail::strategy_by_name(v->get<std::string>());
    if (v->is_object() && v->size() == 1) {
        auto it = v->begin();
        auto s = detail::strategy_by_name(it.key());
        if (!s) return s;
        if (!it.value().is_null())
            return core::fail("invalid type: " + core::describe_json(it.value()) + ", expected unit variant");
        return s;
    }
    return core::fail("invalid type: " + core::describe_json(*v) + ", expected enum PlaybackStrategy");
}

}  // namespace velmora::playback
