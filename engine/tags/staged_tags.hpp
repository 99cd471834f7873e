#pragma once
// The staged record of one audio file: everything tag reading learned about
// it, stored as JSON text in `staged_tags.tags_json` until materialisation.
// The text form is a stored-data contract (rows outlive the process that
// wrote them): the writer's output is fixed byte for byte.
//
// Plain owned data: built on the thread that read the file, moved to the
// thread that stages it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "engine/db/library_error.hpp"

namespace velmora::engine::db {
class Database;
}

namespace velmora::engine::tags {

struct StagedTrackTags {
    std::optional<std::string> title;
    std::optional<std::string> album;
    std::optional<std::string> album_artist;
    std::vector<std::string> artists;
    std::vector<std::string> composers;
    std::vector<std::string> genres;
    bool is_compilation = false;
    std::optional<std::int64_t> track_number;
    std::optional<std::int64_t> track_total;
    std::optional<std::int64_t> disc_number;
    std::optional<std::int64_t> disc_total;
    std::optional<std::int64_t> year;
    std::optional<std::string> date;
    std::optional<std::string> original_date;
    std::optional<std::string> album_sort_title;
    std::optional<std::string> musicbrainz_recording_id;
    std::optional<std::string> musicbrainz_release_id;
    std::optional<std::string> musicbrainz_release_group_id;
    std::optional<double> replaygain_track_gain;
    std::optional<double> replaygain_track_peak;
    std::optional<double> replaygain_album_gain;
    std::optional<double> replaygain_album_peak;
    std::optional<double> r128_track_gain;
    std::optional<std::int64_t> duration_ms;
    std::optional<std::int64_t> sample_rate;
    std::optional<std::int64_t> bit_depth;
    std::optional<std::int64_t> channels;
    std::optional<std::string> codec;
    std::optional<std::string> container;
    bool is_dsd = false;
    std::optional<std::int64_t> dsd_rate;
    bool album_artist_is_synthetic = false;

    bool operator==(const StagedTrackTags&) const = default;
};

// Compact JSON: all 32 keys in declaration order, absent values as null.
std::string encode_staged_track_tags(const StagedTrackTags& tags);
// Object form (any key order, unknown keys skipped) or the 32-value array
// form; the error is the JSON reader's message. The writer's own form is
// read without building a JSON value.
core::Result<StagedTrackTags> decode_staged_track_tags(std::string_view text);

// Upserts the file's staged row (folder, JSON, created_at = now) on the
// caller's connection, inside the caller's transaction.
db::LibStatus stage_track_tags(db::Database& conn, std::int64_t file_id, std::int64_t folder_id,
                               const StagedTrackTags& tags);

// One file's tags as encoded already (encode_staged_track_tags), to be staged.
struct EncodedStagedTags {
    std::int64_t file_id = 0;
    std::int64_t folder_id = 0;
    std::string_view json;
};

// Upserts each file's staged row as stage_track_tags does, several rows per
// statement, in order (a file named twice keeps its later row).
db::LibStatus stage_encoded_track_tags(db::Database& conn, std::span<const EncodedStagedTags> rows);

}  // namespace velmora::engine::tags
