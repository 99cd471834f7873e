#pragma once
// The tag-reading subsystem as one object: its per-scan state, the probe
// threads of tag reads, the read-tags job handler the job queue calls, and
// the materialiser the sweeps call. The owner of the catalog handle (the
// library engine's owner in each program) builds one and keeps it for the
// life of the catalog; its scan run calls the three scan hooks.
//
// Members are built in the order below and destroyed in reverse: the probe
// threads outlive the jobs that use them and are joined last.
#include "engine/scanner/io_helpers.hpp"
#include "engine/tags/materialize.hpp"
#include "engine/tags/read_tags_job.hpp"
#include "engine/tags/tag_scan_state.hpp"

namespace velmora::engine::tags {

struct TagReadingTimings {
    ReadTagsTimings read;
    scanner::HelperLimits probes = kProbeLimits;
    MaterializeTimings materialize;
};

class TagReading {
  public:
    // `progress`: the scan's progress (its walked files), which outlives this object.
    TagReading(const db::LocalLibrary& library, scanner::ScanProgress& progress,
               TagReadingTimings timings = {}, WalkArtworkApplier* artwork = nullptr);

    TagScanState& state() noexcept { return state_; }
    scanner::HelperThreads& probes() noexcept { return probes_; }
    ReadTagsJobs& jobs() noexcept { return jobs_; }
    Materializer& materializer() noexcept { return materializer_; }

    // Scan start: a fresh warning session and zeroed timing counters.
    void on_scan_start();
    // Folder scan start: the folder snapshots and album-artist decisions go
    // (the scanner empties its own file registry).
    void on_folder_scan_start();
    // Scan end (normal, degraded, cancelled or failed): the warning summary;
    // the folder registries are emptied; after a walk or tag reads, the
    // heap's freed pages go back to the system.
    void on_scan_end();

  private:
    scanner::ScanProgress& progress_;
    TagScanState state_;
    scanner::HelperThreads probes_;
    ReadTagsJobs jobs_;
    Materializer materializer_;
};

}  // namespace velmora::engine::tags
