/*
 * Collects the catalog services in one bundle: identity and artwork code append to the same pass
 * list, identity first, while migrations come from identity alone.
 */
#include "app/library_engine_services.hpp"

#include "engine/identity/identity_passes.hpp"

namespace velmora::app {

engine::db::LibraryServices library_engine_services(const engine::artwork::ArtworkServices& artwork) {
    engine::db::LibraryServices services;
    engine::identity::add_album_identity_passes(services.passes);
    artwork.add_post_scan_passes(services.passes);
    engine::identity::add_album_identity_migration_services(services.migrations);
    return services;
}

}  // namespace velmora::app
