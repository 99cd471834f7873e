#include "app/library_engine_services.hpp"

#include "engine/identity/identity_passes.hpp"
#include "engine/scanner/walk_batch.hpp"
#include "engine/scanner/walk_prep.hpp"

namespace velmora::app {

engine::db::LibraryServices library_engine_services(const engine::artwork::ArtworkServices& artwork) {
    engine::db::LibraryServices services;
    engine::identity::add_album_identity_passes(services.passes);
    artwork.add_post_scan_passes(services.passes);
    engine::identity::add_album_identity_migration_services(services.migrations);
    return services;
}

void register_library_engine_services(const engine::artwork::ArtworkServices& artwork) {
    engine::scanner::set_walk_artwork_hooks(artwork.walk_hooks());
}

// The walk hooks point into the program's artwork services.
void unregister_library_engine_services() {
    engine::scanner::set_walk_artwork_hooks({});
}

}  // namespace velmora::app
