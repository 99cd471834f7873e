#pragma once
// The materialisation's writing side, shared by the materialiser's files
// only: what one batch's transaction remembers, the album a record joins
// (materialize_album.cpp), the links of tracks and albums
// (materialize_links.cpp) and one batch's write (materialize_write.cpp).
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/db/stable_ids.hpp"
#include "engine/identity/va_names.hpp"
#include "engine/tags/materialize.hpp"
#include "engine/tags/materialize_read.hpp"
#include "engine/tags/staged_tags.hpp"

namespace velmora::engine::tags::batch_write {

using staged_batch::Prepared;
using staged_batch::Undecodable;

// The credits and genres of new tracks whose rows are written together, in
// the order they were met.
struct HeldLinks {
    std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> credits;  // track, artist, role
    std::vector<std::pair<std::int64_t, std::int64_t>> genres;                 // track, genre
};

// What an album's identity key is composed from.
struct IdentityInputs {
    std::string title;
    std::int64_t artist_id = 0;
    std::int64_t disc = 1;
    bool is_dsd = false;
    std::string year;
    std::optional<std::string> release_group;
    auto operator<=>(const IdentityInputs&) const = default;
};

// What one batch's transaction has written or read already, so that a
// further row of the same album or artist skips statements that could only
// be no-ops or give the same answer: an artist upsert with the same sort
// name, a genre insert, an album's enrichment jobs, its one pending artwork
// extraction, its edit flag and whether any album has one (no batch
// statement sets it), its primary
// artist link, the shared-title question and the stable identifiers of its
// artist and album.
struct BatchMemo {
    explicit BatchMemo(db::Database& conn) noexcept : stable_ids(conn) {}
    // Set while waiting tracks are finished: a new track's links are held
    // here and written after the last of them.
    HeldLinks* held_links = nullptr;
    std::unordered_map<std::string, std::pair<std::string, std::int64_t>> artists;  // name: sort name, id
    std::unordered_map<std::string, std::int64_t> genres;
    std::set<std::pair<std::int64_t, std::int64_t>> enrichment_queued;  // (artist, album)
    std::unordered_set<std::int64_t> extraction_pending;                // albums
    // Albums found with artwork: nothing in a batch takes an album's artwork
    // away, so a further track's walk artwork and extraction job would be
    // no-ops.
    std::unordered_set<std::int64_t> with_artwork;
    // Albums settled without a job, this batch's and the scan's earlier ones.
    std::vector<std::int64_t> extraction_settled;
    const std::unordered_set<std::int64_t>* settled_earlier = nullptr;
    std::unordered_map<std::int64_t, bool> album_edited;
    // Whether any album carries a user's edit: none, and no file of the
    // batch can belong to an edited album.
    std::optional<bool> any_album_edited;
    std::unordered_map<std::int64_t, std::int64_t> album_primary;  // album: its one primary artist
    // The album tags last applied to an album: applied again, they change nothing.
    std::unordered_map<std::int64_t, std::array<db::SqlValue, 8>> album_tags;
    identity::VaTitleMemo shared_titles;
    std::map<IdentityInputs, std::string> identity_keys;
    std::unordered_map<std::string, std::int64_t> albums_by_key;
    db::MaterializedIdWriter stable_ids;
    // Written once for the whole batch at its end: nothing in the batch
    // reads a file's status or its staged row back, nor an album's counts.
    std::vector<std::pair<std::int64_t, std::string>> present_files;  // file id, row time
    std::map<std::int64_t, std::string> recount;                      // album id, its last row's time
};

inline db::SqlValue opt(const std::optional<std::string>& v) {
    return v ? db::SqlValue{*v} : db::SqlValue{};
}
inline db::SqlValue opt(const std::optional<std::int64_t>& v) {
    return v ? db::SqlValue{*v} : db::SqlValue{};
}
inline db::SqlValue opt(const std::optional<double>& v) {
    return v ? db::SqlValue{*v} : db::SqlValue{};
}

#define TRY_SQL(expr)                                                  \
    do {                                                               \
        if (auto _r = (expr); !_r) return std::unexpected(_r.error()); \
    } while (0)

// Album resolution (materialize_album.cpp).

db::SqlResult<bool> is_compilation_for_write(db::Database& conn, BatchMemo& memo, const StagedTrackTags& r,
                                             const std::string& album);
// The values update_album_from_tags binds from a record (after the album
// id): the album's sort title, year, dates, release ids and gains.
std::array<db::SqlValue, 8> album_tag_values(const StagedTrackTags& r, std::string_view title);

struct ResolvedAlbum {
    std::int64_t id = 0;
    bool added = false;
};

// Every disc of a set joins one album (the disc split later gives each
// further disc its own row); only a disc suffix in the title, or `disc`,
// names a disc. The batch's tracks of one album ask with the same values:
// the key is composed once for them (normalising the title is most of its
// cost).
const std::string& album_identity_key(BatchMemo& memo, const StagedTrackTags& r, const std::string& title,
                                      std::int64_t artist_id, std::int64_t disc = 1);

// An album found by its key stays the one found for the batch: the batch
// gives a key only to an album when no other has it, and removes none.
db::SqlResult<std::optional<std::int64_t>> album_by_key(db::Database& conn, BatchMemo& memo,
                                                        const std::string& key);

db::SqlResult<ResolvedAlbum> resolve_album(db::Database& conn, BatchMemo& memo, const Prepared& p,
                                           const std::string& title, std::int64_t artist_id,
                                           const std::string& now, bool has_track);

db::SqlResult<bool> album_edited(db::Database& conn, BatchMemo& memo, std::int64_t album_id);

// The album's track and disc counts from its present tracks, as
// recompute_album_counts writes them, with one pass over the album's tracks
// instead of four.
db::SqlStatus recount_album(db::Database& conn, std::int64_t album_id, const std::string& now);

// Links (materialize_links.cpp).

// Link rows of one owner (a track's credits or genres, an album's artists)
// as (id, role) pairs in row order.
using Links = std::vector<std::pair<std::int64_t, std::string>>;

// An owner's links already as wanted, in the same order, are left alone (no
// rewrite, no new row ids); otherwise they are written anew. Without
// `replace` the wanted links are only added.
db::SqlStatus write_links(db::Database& conn, std::int64_t owner, const Links& wanted, bool replace,
                          const char* select_sql, const char* delete_sql, const char* insert_sql);

// The artist met again in this batch under the same sort name is the row
// written before: its upsert would change nothing.
db::SqlResult<std::int64_t> batch_artist(db::Database& conn, BatchMemo& memo, std::string_view name,
                                         const std::string& now);

// A track's credits and genres; a new track's are held while `memo` holds
// links, else written (an existing track's replaced).
db::SqlStatus link_track_credits(db::Database& conn, BatchMemo& memo, std::int64_t track_id,
                                 const StagedTrackTags& r, const std::string& now, bool replace);

// The held links in their order, several rows per statement: the rows and
// their order are those that one insert per link writes.
db::SqlStatus write_held_links(db::Database& conn, const HeldLinks& held);

// A batch's write (materialize_write.cpp).

// One batch's rows written in one transaction; the albums whose extraction
// it settled join `settled`.
db::SqlStatus write_batch(db::Database& conn, std::int64_t folder_id, const std::vector<Prepared>& batch,
                          const std::vector<Undecodable>& undecodable, WalkArtworkApplier* artwork,
                          std::unordered_set<std::int64_t>& settled);

}  // namespace velmora::engine::tags::batch_write
