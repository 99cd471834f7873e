#include "commands/records_scan.hpp"

#include <charconv>
#include <cmath>

namespace velmora::commands {

core::OrderedJson float32_json(float v) {
    if (!std::isfinite(v)) return nullptr;
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    double d = 0;
    std::from_chars(buf, r.ptr, d);
    return d;
}

core::OrderedJson to_json(const ScanProgress& p) {
    core::OrderedJson j = core::OrderedJson::object();
    j["files_found"] = p.files_found;
    j["files_processed"] = p.files_processed;
    j["albums_identified"] = p.albums_identified;
    j["current_file"] = p.current_file;
    j["percent"] = float32_json(p.percent);
    j["eta_seconds"] = float32_json(p.eta_seconds);
    j["phase"] = p.phase;
    return j;
}

core::OrderedJson to_json(const TrackFileMetadata& t) {
    core::OrderedJson j = core::OrderedJson::object();
    j["file_path"] = t.file_path;
    core::put_nullable(j, "title", t.title);
    core::put_nullable(j, "artist", t.artist);
    core::put_nullable(j, "album", t.album);
    core::put_nullable(j, "album_artist", t.album_artist);
    core::put_nullable(j, "year", t.year);
    core::put_nullable(j, "genre", t.genre);
    core::put_nullable(j, "track_num", t.track_num);
    core::put_nullable(j, "disc_num", t.disc_num);
    core::put_nullable(j, "duration", t.duration);
    core::put_nullable(j, "sample_rate", t.sample_rate);
    core::put_nullable(j, "bit_depth", t.bit_depth);
    core::put_nullable(j, "channels", t.channels);
    j["format"] = t.format;
    j["file_size"] = t.file_size;
    j["has_cover_art"] = t.has_cover_art;
    core::put_nullable(j, "folder_cover_path", t.folder_cover_path);
    core::put_optional(j, "embedded_cover_hash", t.embedded_cover_hash);
    core::put_optional(j, "folder_cover_hash", t.folder_cover_hash);
    core::put_optional(j, "source_root", t.source_root);
    return j;
}

core::OrderedJson scan_batch_json(const std::vector<TrackFileMetadata>& batch) {
    core::OrderedJson a = core::OrderedJson::array();
    for (const auto& t : batch) a.push_back(to_json(t));
    return a;
}

core::OrderedJson to_json(const ScanSummary& s) {
    core::OrderedJson j = core::OrderedJson::object();
    j["total_tracks"] = s.total_tracks;
    j["total_albums"] = s.total_albums;
    j["duration_secs"] = float32_json(s.duration_secs);
    j["walk_errors"] = s.walk_errors;
    j["metadata_failures"] = s.metadata_failures;
    j["excluded_hidden"] = s.excluded_hidden;
    j["excluded_dirs"] = s.excluded_dirs;
    j["files_unchanged"] = s.files_unchanged;
    j["files_new_or_changed"] = s.files_new_or_changed;
    j["incremental_enabled"] = s.incremental_enabled;
    j["skipped_sources"] = s.skipped_sources;
    if (s.orchestrator_degraded) j["orchestrator_degraded"] = true;
    core::put_optional(j, "degraded_exit_reason", s.degraded_exit_reason);
    core::put_optional(j, "walk_outcome", s.walk_outcome);
    return j;
}

void PageScanEvents::scan_progress(const ScanProgress& progress) {
    sink_.emit_ordered("scan-progress", to_json(progress));
}

void PageScanEvents::scan_batch(const std::vector<TrackFileMetadata>& batch) {
    sink_.emit_ordered("scan-batch", scan_batch_json(batch));
}

core::OrderedJson ScanWalkProgress::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["phase"] = phase;
    j["entries_seen"] = entries_seen;
    j["audio_files"] = audio_files;
    j["iso_skipped"] = iso_skipped;
    j["elapsed_secs"] = elapsed_secs;
    j["current_path"] = current_path;
    j["scan_in_progress"] = scan_in_progress;
    return j;
}

}  // namespace velmora::commands
