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

core::OrderedJson ScanProgress::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["files_found"] = files_found;
    j["files_processed"] = files_processed;
    j["albums_identified"] = albums_identified;
    j["current_file"] = current_file;
    j["percent"] = float32_json(percent);
    j["eta_seconds"] = float32_json(eta_seconds);
    j["phase"] = phase;
    return j;
}

core::OrderedJson TrackFileMetadata::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["file_path"] = file_path;
    core::put_nullable(j, "title", title);
    core::put_nullable(j, "artist", artist);
    core::put_nullable(j, "album", album);
    core::put_nullable(j, "album_artist", album_artist);
    core::put_nullable(j, "year", year);
    core::put_nullable(j, "genre", genre);
    core::put_nullable(j, "track_num", track_num);
    core::put_nullable(j, "disc_num", disc_num);
    core::put_nullable(j, "duration", duration);
    core::put_nullable(j, "sample_rate", sample_rate);
    core::put_nullable(j, "bit_depth", bit_depth);
    core::put_nullable(j, "channels", channels);
    j["format"] = format;
    j["file_size"] = file_size;
    j["has_cover_art"] = has_cover_art;
    core::put_nullable(j, "folder_cover_path", folder_cover_path);
    core::put_optional(j, "embedded_cover_hash", embedded_cover_hash);
    core::put_optional(j, "folder_cover_hash", folder_cover_hash);
    core::put_optional(j, "source_root", source_root);
    return j;
}

core::OrderedJson scan_batch_json(const std::vector<TrackFileMetadata>& batch) {
    core::OrderedJson a = core::OrderedJson::array();
    for (const auto& t : batch) a.push_back(t.to_json());
    return a;
}

core::OrderedJson ScanSummary::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["total_tracks"] = total_tracks;
    j["total_albums"] = total_albums;
    j["duration_secs"] = float32_json(duration_secs);
    j["walk_errors"] = walk_errors;
    j["metadata_failures"] = metadata_failures;
    j["excluded_hidden"] = excluded_hidden;
    j["excluded_dirs"] = excluded_dirs;
    j["files_unchanged"] = files_unchanged;
    j["files_new_or_changed"] = files_new_or_changed;
    j["incremental_enabled"] = incremental_enabled;
    j["skipped_sources"] = skipped_sources;
    if (orchestrator_degraded) j["orchestrator_degraded"] = true;
    core::put_optional(j, "degraded_exit_reason", degraded_exit_reason);
    core::put_optional(j, "walk_outcome", walk_outcome);
    return j;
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
