#include "app/library_engine_services.hpp"

#include "engine/identity/content_relink.hpp"
#include "engine/identity/identity_passes.hpp"
#include "engine/scanner/walk_batch.hpp"

namespace velmora::app {

engine::db::LibraryServices library_engine_services() {
    engine::db::LibraryServices services;
    engine::identity::add_album_identity_passes(services.passes);
    engine::identity::add_album_identity_migration_services(services.migrations);
    return services;
}

void register_library_engine_services() {
    engine::scanner::set_content_relinker(engine::identity::relink_by_size_and_name);
}

}  // namespace velmora::app
