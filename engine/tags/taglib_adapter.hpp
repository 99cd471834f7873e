#pragma once
// Internal to the tag-reading .cpp files: TagLib's property map as our tag
// items. Keeps TagLib out of every public header.
#include <taglib/tpropertymap.h>

#include "engine/tags/tag_mapping.hpp"

namespace velmora::engine::tags::detail {

// Generic keys from TagLib's property keys; "a/b" track and disc numbers also
// give the totals when no total item is present. Only the items of keys the
// mapping reads (and their aliases) are converted: no other is ever looked at.
TagItems items_from_properties(const TagLib::SimplePropertyMap& props);

}  // namespace velmora::engine::tags::detail
