#pragma once
// What the artwork subsystem lends the rest of the engine before any library
// is open: the folder walk's artwork probe and the catalog's artwork
// post-scan passes. Each use is bound to the library it is called with.
//
// Owned by the application object for the program's lifetime (the walk and
// the catalog keep what it hands them); any thread may use it.
#include "engine/artwork/album_artwork.hpp"
#include "engine/db/post_scan_passes.hpp"
#include "engine/scanner/walk_prep.hpp"

namespace velmora::engine::artwork {

class ArtworkServices {
  public:
    explicit ArtworkServices(tags::TagWarningSession& warnings, ArtworkTimings timings = {},
                             SidecarLimits limits = {})
        : warnings_(warnings), timings_(timings), limits_(limits) {}

    tags::TagWarningSession& warnings() const noexcept { return warnings_; }
    AlbumArtwork for_library(const db::LocalLibrary& lib) const { return AlbumArtwork(lib, warnings_, timings_, limits_); }
    scanner::WalkArtworkHooks walk_hooks() const;
    // Fills the artwork slots (split-row, cover-URL and post-path repairs,
    // source counts).
    void add_post_scan_passes(db::PostScanPasses& passes) const;

  private:
    tags::TagWarningSession& warnings_;
    ArtworkTimings timings_;
    SidecarLimits limits_;
};

}  // namespace velmora::engine::artwork
