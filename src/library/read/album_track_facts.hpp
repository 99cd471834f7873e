#pragma once
// What the album grid shows of each album's tracks (total duration, highest
// bit depth and sample rate, the smallest file path, the most frequent
// format), read in one pass over the tracks of a page's albums, and kept
// for one catalog generation so that later pages read only the albums not
// seen since the catalog last changed.
//
// The kept facts follow the catalog API's rendered answers: a look-up with
// another generation than the kept one drops them all, and facts read for a
// generation that is no longer the kept one are not kept. Any thread; one
// mutex, held for the look-up or the insert only.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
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

// The album's facts in `list`, or null.
const AlbumTrackFacts* find_album_track_facts(const AlbumTrackFactsList& list, std::int64_t album);

class AlbumTrackFactsCache {
  public:
    // At most `max_albums` kept; past that nothing more is kept until the
    // generation changes.
    explicit AlbumTrackFactsCache(std::size_t max_albums = std::size_t{1} << 16) : max_albums_(max_albums) {}

    // The facts of `album_ids` (sorted, distinct) for the catalog at
    // `generation`: the kept ones, and the others read through `conn`.
    core::Result<AlbumTrackFactsList> facts(engine::db::Database& conn, std::uint64_t generation,
                                            const std::vector<std::int64_t>& album_ids);
    std::size_t kept() const;

  private:
    const std::size_t max_albums_;
    mutable std::mutex mutex_;
    bool seen_ = false;
    std::uint64_t generation_ = 0;
    std::unordered_map<std::int64_t, std::optional<AlbumTrackFacts>> kept_;
};

}  // namespace velmora::library
