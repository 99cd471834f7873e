#include "engine/tags/tag_reading.hpp"

namespace velmora::engine::tags {

TagReading::TagReading(const db::LocalLibrary& library, scanner::ScanProgress& progress,
                       TagReadingTimings timings, WalkArtworkApplier* artwork)
    : probes_(timings.probes),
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
}

}  // namespace velmora::engine::tags
