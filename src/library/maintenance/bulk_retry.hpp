#pragma once
// The user's retry-all of the catalog's unresolved scan skips, outside a
// scan: moved files relinked first, every timeout and tag-error skip read
// again at once, the results materialized. Blocking: callers run it on the
// blocking pool. The page's command and the local API route share it.
#include <functional>

#include "core/error.hpp"
#include "core/json.hpp"
#include "library/catalog/local_core_records.hpp"
#include "library/scan/scan_passes.hpp"

namespace velmora::library {

class LocalCore;
class ScanState;
class CatalogEvents;

inline constexpr const char* kRetryAllDuringScan =
    "library scan in progress — retry-all unavailable until scan completes";

// Receives the enqueue and drain progress objects.
using BulkRetryProgress = std::function<void(const core::Json&)>;

// The callers' sink: each object as an info diagnostic event.
BulkRetryProgress bulk_retry_diagnostic_sink();

// Refused while a scan runs in this process or holds the catalog's scan
// lock. `events` (optional) hears of the changed catalog.
core::Result<BulkRetryResult> bulk_retry_all(LocalCore& core, ScanState& scan, CatalogEvents* events,
                                             const BulkRetryProgress& progress,
                                             const RetryPassTimings& t = {});

}  // namespace velmora::library
