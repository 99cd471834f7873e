#pragma once
// Various Artists names and the compilation hints that materialisation asks
// for each staged album.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/db/sqlite.hpp"

namespace velmora::engine::identity {

inline constexpr std::string_view kVariousArtists = "Various Artists";
inline constexpr std::string_view kUnknownArtist = "Unknown Artist";

bool is_various_artists_name(std::string_view name);
// The album-artist name to credit for a staged album.
std::string compilation_hint_for_folder(bool is_compilation, const std::optional<std::string>& album_artist,
                                        const std::vector<std::string>& track_artists);
// Whether an album title is already shared by several artists in the catalog.
db::SqlResult<bool> va_title_artist_count(db::Database& conn, std::string_view album_title);

// The same answers for the rows of one materialisation batch, inside its one
// write transaction. An answer is kept until a write could change it; the
// batch reports its writes:
// - an album added (its folded title may match any kept title) drops all;
// - a track that existed written again (its credits may go, or its album
//   change) drops all;
// - a new track of an album a kept title matches adds its performers.
// Nothing else a batch writes (album years, sort titles, counts, artwork,
// jobs) takes part in the answer: no title or album artist of an album
// changes within a batch, no album or credit is deleted other than through
// a rewritten track. Owned by the batch, on the batch's thread.
class VaTitleMemo {
  public:
    db::SqlResult<bool> va_title_artist_count(db::Database& conn, std::string_view album_title);
    void album_added() noexcept { titles_.clear(); }
    void track_rewritten() noexcept { titles_.clear(); }
    // After the new track's credits are written.
    db::SqlStatus track_added(db::Database& conn, std::int64_t track_id, std::int64_t album_id);
    // The same with the new track's performers as written (not yet read back).
    void track_added(std::span<const std::int64_t> performers, std::int64_t album_id);

    // What a title's answer rests on.
    struct Title {
        bool several_album_artists = false;
        std::vector<std::int64_t> albums;      // the albums of the title
        std::vector<std::int64_t> performers;  // distinct, at most 3
        bool answer() const noexcept { return several_album_artists || performers.size() >= 3; }
    };

  private:
    std::unordered_map<std::string, Title> titles_;  // by normalised title
};

}  // namespace velmora::engine::identity
