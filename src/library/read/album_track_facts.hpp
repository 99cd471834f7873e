#pragma once
// What the album grid shows of each album's tracks (total duration, highest
// bit depth and sample rate, the smallest file path, the most frequent
// format), read in one pass over the tracks of a page's albums.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "engine/db/sqlite.hpp"

namespace velmora::library {

struct AlbumTrackFacts {
    std::int64_t total_duration = 0;  // NULL durations count as 0
    std::optional<std::int64_t> bit_depth, sample_rate;
    std::string sample_file_path;  // '' without any
    std::string format;            // upper case; '' without any extension
};

// By album id, ascending; nullopt for an album without tracks.
using AlbumTrackFactsList = std::vector<std::pair<std::int64_t, std::optional<AlbumTrackFacts>>>;

// The facts of every album in `album_ids` (sorted, distinct), read afresh.
core::Result<AlbumTrackFactsList> read_album_track_facts(engine::db::Database& conn,
                                                         const std::vector<std::int64_t>& album_ids);

// The album's facts in `list`, or null (the caller may take them).
AlbumTrackFacts* find_album_track_facts(AlbumTrackFactsList& list, std::int64_t album);

}  // namespace velmora::library
