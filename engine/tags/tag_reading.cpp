#include "engine/tags/tag_reading.hpp"

#include "engine/scanner/progress.hpp"
#include "engine/tags/heap_give_back.hpp"

namespace velmora::engine::tags {

TagReading::TagReading(const db::LocalLibrary& library, scanner::ScanProgress& progress,
                       TagReadingTimings timings, WalkArtworkApplier* artwork)
    : progress_(progress),
      probes_(kProbeThreadName, timings.probes),
      jobs_(library, state_, probes_, timings.read),
      materializer_(library, state_, progress, timings.materialize, artwork) {}

void TagReading::on_scan_start() {
    state_.reset_for_scan();
}

void TagReading::on_folder_scan_start() {
    state_.clear_folder_tag_registries();
}

void TagReading::on_scan_end() {
    state_.warnings().flush_tag_warning_summary();
    // A scan's folder registries go with it: one of a large library holds
    // tens of thousands of entries, and freeing them took a good part of the
    // next rescan's start. A read after the scan seeds what it needs again.
    state_.clear_folder_tag_registries();
    // What a scan that walked or read tags freed goes back to the system
    // before the next one starts (a rescan's walk over a large catalog takes
    // as much again). One that found its folders unchanged freed little, and
    // a give-back (it walks the heap) would be a good part of its time.
    if (state_.tag_read_time_ns.load() > 0 || progress_.counters().entries_seen.load() > 0)
        give_back_freed_heap();
}

}  // namespace velmora::engine::tags
