#pragma once
// The text log of the UPnP tests (installed by log_env_test.cpp).
#include "support/log_capture.hpp"

namespace velmora::test {

inline std::string captured_upnp_log() {
    return captured_text_log();
}

}  // namespace velmora::test
