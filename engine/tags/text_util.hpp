#pragma once
// The text rules of tag reading live with the identity code, which folds the
// same texts; tag reading uses them under its own names.
#include "engine/identity/text_util.hpp"

namespace velmora::engine::tags {
using identity::ascii_lower;
using identity::is_valid_utf8;
using identity::lower_extension;
using identity::split_ws;
using identity::trim_nul;
using identity::utf16_lossy;
using identity::utf8_lossy;
}  // namespace velmora::engine::tags
