#pragma once
// The library engine's catalog services from the album identity and artwork
// code: the post-scan repair passes and the coded migration steps, given to
// the catalog when it is opened.
#include "engine/artwork/artwork_services.hpp"
#include "engine/db/local_library.hpp"

namespace velmora::app {

engine::db::LibraryServices library_engine_services(const engine::artwork::ArtworkServices& artwork);

}  // namespace velmora::app
