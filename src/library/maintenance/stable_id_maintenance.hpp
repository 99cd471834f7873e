#pragma once
// Keeps stored stable identifiers in step with the catalog rows: the
// post-scan backfill (small committed batches that yield to scans and the
// page), the repair of one identifier whose row is gone, and the retirement
// of identifiers merged away by the dedupe passes. Each runs on the caller's
// blocking worker with its own write connection; none uses the bounded writer.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "library/catalog/catalog_services.hpp"
#include "library/catalog/write_path.hpp"

namespace velmora::library {

struct LiveFingerprintMaps {
    std::map<std::string, std::int64_t> albums;
    std::map<std::string, std::int64_t> artists;
    std::map<std::string, std::int64_t> tracks;
};

core::Result<bool> entity_row_exists(Database& db, const std::string& entity_type, std::int64_t row_id);
core::Result<LiveFingerprintMaps> build_live_fingerprint_maps(Database& db);
std::optional<std::int64_t> find_live_row_by_fingerprint(const LiveFingerprintMaps& maps,
                                                         const std::string& entity_type,
                                                         const std::string& fingerprint);
core::Status mark_stable_ids_backfilled(Database& db);

class StableIdMaintenance {
  public:
    StableIdMaintenance(CatalogWritePath& write_path, ScanActivity& scan)
        : write_path_(write_path), scan_(scan) {}

    core::Status backfill_stable_ids(Database& db);
    // true when the identifier was re-pointed or deleted.
    core::Result<bool> reconcile_stable_id(const std::string& stable_id);
    // (retired identifier, surviving identifier) pairs; all or nothing.
    core::Status retire_album_stable_id(const std::vector<std::pair<std::string, std::string>>& pairs);
    // (retired row id, surviving row id) pairs; all or nothing.
    core::Status retire_track_stable_id(const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs);

  private:
    void checkpoint_and_pause(Database& db);
    CatalogWritePath& write_path_;
    ScanActivity& scan_;
};

}  // namespace velmora::library
