#pragma once
// One page of the unresolved scan skips with the total, a summary per
// category and paging information; and the retry of one skip. Blocking:
// callers run them on the blocking pool.
#include <cstdint>

#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::library {

class LocalCore;

// {"has_more","limit","offset","relinked_n","returned","skips","summary","total"}.
core::Result<core::Json> list_scan_skip_page(LocalCore& core, std::uint32_t limit, std::uint32_t offset);
// {"retried": bool, "skip_id": id}.
core::Result<core::Json> retry_scan_skip(LocalCore& core, std::int64_t skip_id);

}  // namespace velmora::library
