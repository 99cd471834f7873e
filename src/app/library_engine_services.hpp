#pragma once
// The library engine's catalog services from the album identity code: the
// post-scan repair passes and the coded migration steps, given to the
// catalog when it is opened. Also hands the scanner the walk's
// size-and-name relink (once per program, before the catalog is opened).
#include "engine/db/local_library.hpp"

namespace velmora::app {

engine::db::LibraryServices library_engine_services();
void register_library_engine_services();

}  // namespace velmora::app
