#pragma once
// A device URL for tests that name their peers by literal text: only the
// factory builds one, and a literal it refuses fails the test that wrote it.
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

}  // namespace velmora::test
