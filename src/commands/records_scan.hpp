#pragma once
// Page form of the desktop program's folder scan: the `scan-progress` and
// `scan-batch` event payloads, the `scan_library` summary and the engine's
// walk counters. Written directly, keys in declared order. `float` fields
// are 32-bit values written in their own shortest form (33.3, not
// 33.29999923706055), null when not finite.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/event_sink.hpp"
#include "core/json.hpp"
#include "library/scan/app_scan_records.hpp"

namespace velmora::commands {

// The JSON number for a 32-bit float: its shortest text read back as a double.
core::OrderedJson float32_json(float v);

// The folder scan's own records live with the scanner; these are their page form.
using ScanProgress = library::AppScanProgress;
using TrackFileMetadata = library::TrackFileMetadata;
using ScanSummary = library::AppScanSummary;

core::OrderedJson to_json(const ScanProgress& p);
core::OrderedJson to_json(const TrackFileMetadata& t);
// The `scan-batch` payload.
core::OrderedJson scan_batch_json(const std::vector<TrackFileMetadata>& batch);
core::OrderedJson to_json(const ScanSummary& s);

// The folder scan's progress and batches to every window's page, as
// `scan-progress` and `scan-batch` events.
class PageScanEvents final : public library::AppScanEvents {
  public:
    explicit PageScanEvents(core::EventSink& sink) : sink_(sink) {}
    void scan_progress(const ScanProgress& progress) override;
    void scan_batch(const std::vector<TrackFileMetadata>& batch) override;

  private:
    core::EventSink& sink_;
};

struct ScanWalkProgress {
    std::string phase;
    std::uint64_t entries_seen = 0;
    std::uint64_t audio_files = 0;
    std::uint64_t iso_skipped = 0;
    std::uint64_t elapsed_secs = 0;
    std::string current_path;
    bool scan_in_progress = false;

    core::OrderedJson to_json() const;
};

}  // namespace velmora::commands
