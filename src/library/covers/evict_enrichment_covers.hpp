#pragma once
// Clears the cover URLs that only enrichment gave: albums with a non-blank
// cover URL and no local (embedded or folder, with a hash) or external
// artwork. A dry run only counts them. Blocking: it opens and closes its own
// catalog write connection.
#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::library {

class CatalogEvents;
class CatalogWritePath;

struct EnrichmentCoverEvictionResult {
    bool success = true;
    bool dry_run = false;
    std::uint64_t cleared = 0;
    std::string message;
    core::OrderedJson to_json() const;
};

core::Result<EnrichmentCoverEvictionResult> evict_enrichment_covers(CatalogWritePath& write_path,
                                                                    CatalogEvents& events, bool dry_run);

}  // namespace velmora::library
