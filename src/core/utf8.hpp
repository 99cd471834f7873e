#pragma once
// Bytes as UTF-8 text: every invalid sequence (its maximal subpart) becomes
// one U+FFFD, as the usual lossy decoders do. Pure.
#include <string>
#include <string_view>

namespace velmora::core {

std::string utf8_lossy(std::string_view in);

}  // namespace velmora::core
