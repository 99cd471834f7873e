#include "app/library_engine_services.hpp"

#include "engine/db/migrate.hpp"
#include "engine/db/post_scan_passes.hpp"
#include "engine/identity/content_relink.hpp"
#include "engine/identity/identity_passes.hpp"
#include "engine/scanner/walk_batch.hpp"

namespace velmora::app {

void register_library_engine_services() {
    engine::db::PostScanPasses passes = engine::db::post_scan_passes();
    engine::identity::add_album_identity_passes(passes);
    engine::db::set_post_scan_passes(std::move(passes));
    engine::db::MigrationServices services = engine::db::migration_services();
    engine::identity::add_album_identity_migration_services(services);
    engine::db::set_migration_services(std::move(services));
    engine::scanner::set_content_relinker(engine::identity::relink_by_size_and_name);
}

}  // namespace velmora::app
