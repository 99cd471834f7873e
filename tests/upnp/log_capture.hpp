#pragma once
// The text log of the UPnP tests, so tests can read the lines the code under
// test wrote (see support/captured_log.hpp).
#include <cstddef>
#include <string>
#include <string_view>

#include "support/captured_log.hpp"

namespace velmora::test {

inline std::string captured_upnp_log() {
    return captured_text_log();
}

inline std::size_t count_in(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (auto p = text.find(needle); p != std::string_view::npos; p = text.find(needle, p + needle.size()))
        ++n;
    return n;
}

}  // namespace velmora::test
