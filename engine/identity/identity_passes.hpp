#pragma once
// The album identity code's share of the catalog's post-scan passes and coded
// migration steps: fills the matching slots of the tables the catalog facade
// runs, leaving the others (artwork) to their owners.
#include "engine/db/migrate.hpp"
#include "engine/db/post_scan_passes.hpp"

namespace velmora::engine::identity {

// Compilations and Various Artists repair, disc split, file and album dedupe,
// AIFF extension normalisation.
void add_album_identity_passes(db::PostScanPasses& passes);
// Steps 014 (misfiled Various Artists repair), 015 (media-class identity)
// and 027 (identity fragments).
void add_album_identity_migration_services(db::MigrationServices& services);

}  // namespace velmora::engine::identity
