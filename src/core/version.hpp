#pragma once
// The version both programs report (banner, --version, update checks).
#include <string_view>

namespace velmora::core {

inline constexpr std::string_view kVelmoraVersion = "11.0.280";

}  // namespace velmora::core
