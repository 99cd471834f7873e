#pragma once
// Facts of this build, fixed when the build is configured: what the start
// banner, the page's connector info and the support bundle report. One
// place, so that they cannot disagree.
#include <string_view>

namespace velmora::core {

// The operating system the program runs on, as both programs report it.
inline constexpr std::string_view kOsName = "linux";

// Seconds since the Unix epoch at configuration, as decimal text.
std::string_view build_timestamp() noexcept;
// The source revision's short commit id ("0000000" outside a checkout).
std::string_view build_revision() noexcept;

}  // namespace velmora::core
