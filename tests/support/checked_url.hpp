#pragma once
// A device URL for tests that name their peers by literal text: only the
// factory builds one, and a literal it refuses fails the test that wrote it.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "renderers/device_url.hpp"

namespace velmora::test {

inline renderers::DeviceUrl checked_url(std::string_view text) {
    auto url = renderers::DeviceUrl::location(text);
    if (!url) throw std::invalid_argument("not a device URL: " + std::string(text));
    return std::move(*url);
}

// A record's endpoint the test expects to be there.
inline renderers::DeviceUrl checked_url(const std::optional<renderers::DeviceUrl>& url) {
    if (!url) throw std::invalid_argument("the record has no such endpoint");
    return *url;
}

// An endpoint as a record holds it: "" is none.
inline std::optional<renderers::DeviceUrl> record_url(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return checked_url(text);
}

}  // namespace velmora::test
