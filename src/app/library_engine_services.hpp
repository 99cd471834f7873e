#pragma once
// Hands the library engine's catalog the album identity code it calls: the
// post-scan repair passes, the coded migration steps and the walk's
// size-and-name relink. Done once per program, before the catalog is opened.
namespace velmora::app {

void register_library_engine_services();

}  // namespace velmora::app
