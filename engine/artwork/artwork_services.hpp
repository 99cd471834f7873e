#pragma once
// What the artwork subsystem lends the rest of the engine before any library
// is open: the folder walk's artwork probe and the catalog's artwork
// post-scan passes. Each use is bound to the library it is called with.
//
// Owned by the application object for the program's lifetime (the walk and
// the catalog keep what it hands them); any thread may use it. What it hands
// out shares the warning session and copies the limits, so a helper task
// that outlives its caller needs nothing of this object.
#include "engine/artwork/album_artwork.hpp"
#include "engine/artwork/thumb_maker.hpp"
#include "engine/db/post_scan_passes.hpp"
#include "engine/scanner/walk_prep.hpp"

namespace velmora::engine::artwork {

class ArtworkServices {
  public:
    // File reads and thumbnail writes run on threads of `io`.
    ArtworkServices(std::shared_ptr<tags::TagWarningSession> warnings, scanner::IoHelpers io,
                    ArtworkTimings timings = {}, SidecarLimits limits = {})
        : warnings_(std::move(warnings)), io_(std::move(io)), timings_(timings), limits_(limits) {}
    // Stops the thumbnail worker: what the walk's tasks hand it later is made on their thread.
    ~ArtworkServices() { thumbs_->stop(); }
    ArtworkServices(const ArtworkServices&) = delete;
    ArtworkServices& operator=(const ArtworkServices&) = delete;

    tags::TagWarningSession& warnings() const noexcept { return *warnings_; }
    AlbumArtwork for_library(const db::LocalLibrary& lib) const {
        return AlbumArtwork(lib, warnings_, io_, timings_, limits_, memo_, thumbs_);
    }
    // Blocks until every thumbnail handed to the worker so far is made.
    void wait_thumbnails() const { thumbs_->wait_idle(); }
    // Thumbnails the worker (or a caller past its bound) encoded.
    std::uint64_t thumbnails_encoded() const { return thumbs_->encoded(); }
    double thumbnails_cpu_seconds() const { return thumbs_->cpu_seconds(); }
    scanner::WalkArtworkHooks walk_hooks() const;
    // Fills the artwork slots (split-row, cover-URL and post-path repairs,
    // source counts).
    void add_post_scan_passes(db::PostScanPasses& passes) const;

  private:
    std::shared_ptr<tags::TagWarningSession> warnings_;
    scanner::IoHelpers io_;
    ArtworkTimings timings_;
    SidecarLimits limits_;
    // Shared by every AlbumArtwork handed out: one pass's probes spare the next its reads.
    std::shared_ptr<LocalArtProbeMemo> memo_ = std::make_shared<LocalArtProbeMemo>();
    // The probes record an album's thumbnail key at once; this makes the file.
    std::shared_ptr<ThumbnailMaker> thumbs_ = std::make_shared<ThumbnailMaker>();
};

}  // namespace velmora::engine::artwork
