#pragma once
// The source-health map as the desktop program's other subsystems use it:
// the local-file play's health view, the monitor's view of the library, and
// the page's check_source_health and check_sources_accessible.
#include <chrono>

#include "commands/registry.hpp"
#include "library/catalog/catalog_services.hpp"
#include "library/sources/nas_wake.hpp"
#include "library/sources/source_health.hpp"
#include "library/sources/source_transition.hpp"
#include "playback/local_file_playback.hpp"

namespace velmora::app {

class DesktopLibrary;

// The map's verdict for a file, against the sources file as it is now.
class SourceHealthPlayView final : public playback::SourceHealthView {
  public:
    SourceHealthPlayView(const library::SourceHealthMap& map, library::LibrarySourcesReader& sources)
        : map_(map), sources_(sources) {}
    bool enabled() override { return library::source_health_enabled(); }
    std::optional<std::string> classify_play_failure(const std::string& path) override;

  private:
    const library::SourceHealthMap& map_;
    library::LibrarySourcesReader& sources_;
};

// The local-file play's remount: a play-time wake of the share holding the
// file; an error when the share was not woken or the file still does not answer.
class ShareRemountPeer final : public playback::ShareRemount {
  public:
    explicit ShareRemountPeer(library::NasWake& wake) : wake_(wake) {}
    core::Status remount_share_for(const std::string& path) override;

  private:
    library::NasWake& wake_;
};

// The monitor's view of the library: its scans (a command, a run, a start
// waiting on canonicalisation, another process's scan lock), one source's
// rescan, and the reloads of the sources file's watcher.
class LibrarySourceHealthPeers final : public library::SourceHealthPeers {
  public:
    explicit LibrarySourceHealthPeers(DesktopLibrary& library) : library_(library) {}
    bool scan_active() override;
    core::Result<core::Json> rescan_source(const std::string& source_id) override;
    std::uint64_t sources_version() override;

  private:
    DesktopLibrary& library_;
};

struct SourceHealthCommandTimings {
    // Per path of check_sources_accessible.
    std::chrono::milliseconds access_bound{10000};
};

// check_source_health: the managed map's health answer.
// check_sources_accessible: whether each folder's listing opens, path by
// path, each probe through `probes` (the deadline runner).
void bind_source_health_commands(commands::CommandBindings& bindings, core::IoHelpers probes,
                                 SourceHealthCommandTimings t = {});

}  // namespace velmora::app
