#pragma once
// The library engine's catalog services from the album identity and artwork
// code: the post-scan repair passes and the coded migration steps, given to
// the catalog when it is opened. Also hands the scanner the walk's
// size-and-name relink and artwork hooks (once per program, before the
// catalog is opened; withdrawn before the artwork services go away).
#include "engine/artwork/artwork_services.hpp"
#include "engine/db/local_library.hpp"

namespace velmora::app {

engine::db::LibraryServices library_engine_services(const engine::artwork::ArtworkServices& artwork);
void register_library_engine_services(const engine::artwork::ArtworkServices& artwork);
void unregister_library_engine_services();

}  // namespace velmora::app
