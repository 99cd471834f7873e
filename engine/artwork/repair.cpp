/*
 * Repairs album covers in the catalog: it drops cover URLs that local art supersedes or that
 * merely repeat an artist's photo, gives disc-split rows their parent album's artist and cover,
 * and sends albums without local art through extraction when a probe finds some. Passes read ids
 * first, then handle one album at a time, reading again what may have moved in between. A read
 * connection is released before the write connection is taken. The post-path pass is gated twice,
 * by an artwork generation and by fingerprints kept in library_meta, so an unchanged catalog costs
 * few file reads.
 */
#include "engine/artwork/repair.hpp"

#include <algorithm>
#include <charconv>
#include <span>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "core/engine_event.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "engine/artwork/embedded.hpp"
#include "engine/db/artwork_generation.hpp"
#include "engine/identity/identity_key.hpp"
#include "engine/identity/va_names.hpp"
#include "engine/scanner/content_hash.hpp"

namespace velmora::engine::artwork {

namespace fs = std::filesystem;

namespace {

// An absent text, an empty one and one of nothing but whitespace all count as blank.
bool blank(const std::optional<std::string>& s) {
    return !s || s->find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

// The fingerprints below are compared as stored text, so the digest is kept as hex rather than raw
// bytes.
std::string hex_sha256(std::string_view text) {
    auto d = core::sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return core::to_hex(d);
}

// Ids as one JSON array parameter: a statement with a parameter per album
// of a large folder took longer to prepare than to run.
std::vector<db::SqlValue> with_ids(std::vector<db::SqlValue> head, const db::AlbumScope& scope) {
    // The list goes in last, so its parameter number is the head's size plus one, and that is the
    // number the caller has to give scope_clause: with a head of {now} the list is ?2. Without a
    // scope nothing is added here and the clause is empty, so the two stay in step.
    if (scope) head.emplace_back(db::json_int_array(*scope));
    return head;
}

// An unset scope means the whole library and adds no condition. A set but empty one still adds the
// clause, which then matches no row.
std::string scope_clause(const db::AlbumScope& scope, std::size_t first, const char* column = "id") {
    if (!scope) return {};
    return fmt::format(" AND {} IN (SELECT value FROM json_each(?{}))", column, first);
}

// An absent id is bound as SQL NULL, so a comparison with it yields NULL instead of matching some
// row.
db::SqlValue nullable(const std::optional<std::int64_t>& v) {
    return v ? db::SqlValue(*v) : db::SqlValue(std::monostate{});
}

// The read connection is held only inside this call. Callers get a plain list and can take the
// write connection while walking it.
db::LibResult<std::vector<std::int64_t>> read_ids(const db::LocalLibrary& lib, const std::string& sql,
                                                  const std::vector<db::SqlValue>& params) {
    auto conn = lib.read_conn();
    auto ids = db::query_int_column(*conn, sql, params);
    if (!ids) return db::sql_fail(ids.error());
    return std::move(*ids);
}

// An absent count is not zero: until a pass has stored one, the fingerprint gate in
// post_path_pass_over_candidates stays open and the pass runs.
bool parses_as_u32_zero(const std::optional<std::string>& v) {
    if (!v) return false;
    return core::parse_int_plus<std::uint32_t>(*v) == 0u;
}

// The error_code form does not throw; a path that cannot be examined gives false and is handled
// like a missing file.
bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// What a pass's reads saw stays current while PRAGMA data_version, read on
// the read connection (which never writes), has not moved: it moves with
// every commit of any other connection, the library's writer among them.
std::optional<std::int64_t> catalog_data_version(const db::LocalLibrary& lib) {
    // The connection is given back on return, so the version is a snapshot and a commit may follow
    // at once. Callers therefore take it before the reads it is to vouch for.
    auto conn = lib.read_conn();
    return db::data_version(*conn);
}

// A version that could not be read, then or now, counts as changed, so the caller reads again
// rather than relying on old rows.
bool unchanged_since(const db::LocalLibrary& lib, const std::optional<std::int64_t>& seen) {
    return seen && catalog_data_version(lib) == seen;
}

// The first present track of each album of a chunk that has no local
// artwork (one set query), with whether it holds or sits by local art. A
// path that is not a regular file is none. Every album's first track path
// as read is appended to `firsts_read`.
struct ChunkProbe {
    // Set only for an album without local art whose first track is a regular file. The caller has
    // to look at `local` first, since an album that has art leaves this empty as well.
    std::optional<fs::path> path;
    // Probed from the file and its sidecars, while `local` comes from the catalog's artwork row.
    bool art = false;
    bool local = false;
};

// The result runs parallel to `ids`. One set query covers the chunk, then the files are probed one
// by one; a failed query ends the whole chunk.
db::LibResult<std::vector<ChunkProbe>> probe_chunk(const AlbumArtwork& artwork,
                                                   std::span<const std::int64_t> ids,
                                                   std::vector<std::optional<fs::path>>& firsts_read) {
    std::vector<ChunkProbe> out(ids.size());
    auto firsts = first_present_tracks(artwork.library(), ids);
    if (!firsts) return std::unexpected(firsts.error());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto& first = (*firsts)[i];
        // Copied before the path is moved from below, and before any skip, so that over all chunks
        // the list has one entry per candidate in the candidates' order. mtime_fingerprint_of
        // pairs ids and paths by index.
        firsts_read.push_back(first.path);
        out[i].local = first.local_art;
        // The cheap tests come first: no file is touched for an album that already has local art
        // or has no present track.
        if (first.local_art || !first.path || !regular_file(*first.path)) continue;
        out[i].path = std::move(first.path);
        out[i].art = has_local_art_source(artwork, *out[i].path);
    }
    return out;
}

// SHA-256 over each album id (8 bytes, little-endian) and, when its first
// track path is a regular file, that file's modification time.
std::string mtime_fingerprint_of(std::span<const std::int64_t> ids,
                                 std::span<const std::optional<fs::path>> paths) {
    // The digest depends on the order of the ids, so both ways of computing it have to feed them
    // ascending: the candidate query orders by id and candidate_mtime_fingerprint sorts.
    std::string feed;
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const auto id = ids[k];
        // Lowest byte first: id 258 is fed as 02 01 followed by six zero bytes. The fixed width
        // keeps the ids independent of the platform's byte order.
        for (int i = 0; i < 8; ++i) feed.push_back(char((std::uint64_t(id) >> (8 * i)) & 0xFF));
        const auto& path = paths[k];
        // Only the id is fed for such an album, so a first track that appears or vanishes later
        // changes the digest.
        if (!path || !regular_file(*path)) continue;
        std::error_code ec;
        auto t = fs::last_write_time(*path, ec);
        // A time that cannot be read adds a fixed word, which keeps the digest the same from run
        // to run while the failure lasts.
        feed += ec ? std::string("missing") : std::to_string(t.time_since_epoch().count());
    }
    return hex_sha256(feed);
}

// What a split row may take over from its parent: the artist when relabelling, and the artwork id
// with its thumb hash when copying the cover.
struct ParentRow {
    std::int64_t id = 0;
    std::optional<std::int64_t> album_artist_id, artwork_id;
    std::optional<std::string> thumb_hash, artist_name;
};

// SQL's one-argument trim(): spaces only.
std::string_view sql_trim(std::string_view s) {
    // For "  A B " the first other character is at 2 and the last at 4, giving "A B". A text of
    // spaces alone returns early, because substr from npos would throw.
    const auto first = s.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// The disc-split rows, and for each base title they name the albums whose
// trimmed title is that base: one read of the albums instead of one scan of
// them per split row.
struct SplitRows {
    // Ids of the albums whose title carried a disc suffix at the time of the read.
    std::vector<std::int64_t> ids;
    // Keyed by the base title trimmed as SQL's trim() does, so a lookup here agrees with the
    // trim(a.title) = trim(?2) test in find_split_parent. A base that no album bears has an empty
    // list.
    std::unordered_map<std::string, std::vector<std::int64_t>> by_base;
};

// Two steps over one read: the walk collects the split rows and their base titles, and then every
// title is matched against those bases. An album may come before the split row that names it, so
// the matching has to wait until all bases are known.
db::LibResult<SplitRows> read_split_rows(const db::LocalLibrary& lib) {
    SplitRows out;
    std::vector<std::pair<std::int64_t, std::string>> titled;
    auto conn = lib.read_conn();
    auto st = conn->prepare("SELECT id, title FROM albums");
    if (!st) return db::sql_fail(st.error());
    auto walked = for_each_row(*st, [&](auto& row) {
        std::string title = row.text(1);
        if (auto parsed = identity::parse_disc_suffix(title)) {
            out.ids.push_back(row.int64(0));
            // Creates the key with an empty list; several discs of one album share it.
            out.by_base.try_emplace(std::string(sql_trim(parsed->first)));
        }
        titled.emplace_back(row.int64(0), std::move(title));
    });
    if (!walked) return db::sql_fail(walked.error());
    // Matching is exact and case-sensitive, apart from the outer spaces.
    for (const auto& [id, title] : titled)
        if (auto it = out.by_base.find(std::string(sql_trim(title))); it != out.by_base.end())
            it->second.push_back(id);
    return out;
}

// The split row as the repair reads it: its base title, its own album
// artist and whether the user edited it.
struct SplitRow {
    std::string base;
    std::optional<std::int64_t> artist_id;
    std::optional<std::string> artist_name;
    bool user_edited = false;
};

// Reads the row afresh, since the list of split rows was taken before any repair. A title that no
// longer carries a disc suffix gives none; a row that no longer exists is an error.
db::LibResult<std::optional<SplitRow>> read_split_row(db::Database& conn, std::int64_t id) {
    auto st = conn.prepare_cached(
        "SELECT a.title, a.album_artist_id, ar.name, COALESCE(a.user_edited, 0) FROM albums a LEFT JOIN "
        "artists ar ON ar.id = a.album_artist_id WHERE a.id = ?1");
    if (!st) return db::sql_fail(st.error());
    if (auto b = st->bind(1, id); !b) return db::sql_fail(b.error());
    std::optional<SplitRow> row;
    auto found = one_row(*st, [&](auto& r) {
        const auto title = r.opt_text(0);
        if (auto parsed = title ? identity::parse_disc_suffix(*title) : std::nullopt)
            row = SplitRow{parsed->first, r.opt_int64(1), r.opt_text(2), r.int64(3) != 0};
        return true;
    });
    if (!found) return db::sql_fail(found.error());
    // one_row succeeds without a row too, so absence is turned into an error here and not mistaken
    // for a title without a suffix.
    if (!*found) return db::sql_fail({0, db::kNoRowsText});
    return row;
}

// Where the other discs of a split row sit: under the parent of each folder
// its present tracks are in (a CD1/CD2 layout's sibling folders), or, when
// that parent is the source's root, whose folders hold every album of the
// source, in the track's own folder alone.
struct DiscArea {
    // Held without a trailing slash; in_area relies on finding the separator right after it.
    std::string dir;
    bool below = false;  // folders under `dir` too, not only its own files
};

// With the directory "/m/Album", n is 8 and path[8] has to be a slash, so "/m/Album2/a.flac" is
// out. For "/m/Album/CD1/a.flac" another slash follows at 12, so that path counts only when
// `below` is set.
bool in_area(std::string_view path, const DiscArea& area) {
    const auto n = area.dir.size();
    if (path.size() <= n + 1 || !path.starts_with(area.dir) || path[n] != '/') return false;
    return area.below || path.find('/', n + 1) == std::string_view::npos;
}

// The path and source root of each present track of an album.
db::LibResult<std::vector<std::pair<std::string, std::string>>> present_track_paths(db::Database& conn,
                                                                                    std::int64_t album) {
    auto st = conn.prepare_cached(
        "SELECT f.absolute_path, fo.path FROM tracks t JOIN files f ON f.id = t.file_id JOIN folders fo ON "
        "fo.id = f.folder_id WHERE t.album_id = ?1 AND t.status = 'present'");
    if (!st) return db::sql_fail(st.error());
    if (auto b = st->bind(1, album); !b) return db::sql_fail(b.error());
    std::vector<std::pair<std::string, std::string>> out;
    auto walked = for_each_row(*st, [&](auto& row) { out.emplace_back(row.text(0), row.text(1)); });
    if (!walked) return db::sql_fail(walked.error());
    return out;
}

// With the root "/music", a track at "/music/Artist/Album/CD1/01.flac" gives "/music/Artist/Album"
// with its subfolders. One at "/music/Album/01.flac" has the root itself as the folder's parent
// and gives "/music/Album" alone.
db::LibResult<std::vector<DiscArea>> disc_areas(db::Database& conn, std::int64_t id) {
    auto paths = present_track_paths(conn, id);
    if (!paths) return std::unexpected(paths.error());
    std::vector<DiscArea> out;
    for (auto& [path, root] : *paths) {
        const fs::path dir = fs::path(path).parent_path();
        while (!root.empty() && root.back() == '/') root.pop_back();
        // The folder above the track's own folder, where sibling disc folders would be found.
        const std::string up = dir.parent_path().string();
        DiscArea area{dir.string(), false};
        // The parent has to lie strictly below the root. Comparing with the slash appended keeps
        // "/music2/x" from passing for a folder of "/music".
        if (up.size() > root.size() + 1 && up.starts_with(root + "/")) area = {up, true};
        // Tracks of one folder give the same area, so it is listed once and later checks do not
        // repeat it.
        if (std::ranges::find_if(out, [&](const DiscArea& a) { return a.dir == area.dir; }) == out.end())
            out.push_back(std::move(area));
    }
    return out;
}

// A split row without present tracks has no areas, and then no album is near it; the early return
// spares the query.
db::LibResult<bool> has_track_in(db::Database& conn, std::int64_t album, const std::vector<DiscArea>& areas) {
    if (areas.empty()) return false;
    auto paths = present_track_paths(conn, album);
    if (!paths) return std::unexpected(paths.error());
    return std::ranges::any_of(*paths, [&](const auto& p) {
        return std::ranges::any_of(areas, [&](const DiscArea& a) { return in_area(p.first, a); });
    });
}

// Whether an album by `artist` other than the split row has a present track
// in the row's disc areas (its disc 1 under a title of its own, say).
db::LibResult<bool> artist_has_album_in(db::Database& conn, std::int64_t split_id, std::int64_t artist,
                                        const std::vector<DiscArea>& areas) {
    // The split row is excluded because its own tracks lie in its areas by construction and would
    // make the answer true each time.
    const db::SqlValue params[] = {artist, split_id};
    auto ids =
        db::query_int_column(conn, "SELECT id FROM albums WHERE album_artist_id = ?1 AND id != ?2", params);
    if (!ids) return db::sql_fail(ids.error());
    for (auto album : *ids) {
        auto near = has_track_in(conn, album, areas);
        // Stops at the first album that is near, and hands on an error unchanged.
        if (!near || *near) return near;
    }
    return false;
}

// True for an artist who is present and is not one of the Various Artists spellings.
bool named_artist(const std::optional<std::string>& name) {
    return name && !identity::is_various_artists_name(*name);
}

// The album a split row came from, among the other albums of the same
// trimmed title: one by the split row's own album artist, else one with a
// present track where the row's other discs would sit; then a named artist
// before Various Artists, more tracks, the lower id. An album that only
// shares the title is another artist's and never the parent. Where the
// row's own named artist has an album of its own there, an album of the
// title by another named artist is not the parent either: it only shares
// the folder. Only the albums read with that title are looked at; a base
// title not read then (renamed since) is looked for over every album.
db::LibResult<std::optional<ParentRow>> find_split_parent(db::Database& conn, std::int64_t id,
                                                          const SplitRow& split, const SplitRows& rows) {
    // Stays unset when the base title was not among those read, which makes the query below search
    // every album.
    db::AlbumScope scope;
    if (const auto known = rows.by_base.find(std::string(sql_trim(split.base)));
        known != rows.by_base.end()) {
        // Also true for an empty list: with no other album of that title there can be no parent,
        // and the query is spared.
        if (std::ranges::all_of(known->second, [id](std::int64_t a) { return a == id; }))
            return std::optional<ParentRow>{};
        scope = known->second;
    }
    // The ids travel as one JSON parameter, so the text takes just two forms, with and without the
    // scope clause, and the cached statement can be reused across rows. The head has three
    // parameters, which makes the list ?4.
    auto st = conn.prepare_cached(
        "SELECT a.id, a.album_artist_id, a.artwork_id, a.cover_art_thumb_hash, ar.name, "
        "a.album_artist_id = ?3 FROM albums a LEFT JOIN artists ar ON ar.id = a.album_artist_id "
        "WHERE a.id != ?1 AND trim(a.title) = trim(?2)" +
        scope_clause(scope, 4, "a.id") +
        " ORDER BY COALESCE(a.album_artist_id = ?3, 0) DESC, CASE WHEN ar.name IS NOT NULL AND "
        "lower(trim(ar.name)) NOT IN ('various artists', 'va', 'various', 'v.a.', 'v/a') THEN 0 ELSE 1 END, "
        "COALESCE(a.track_count, 0) DESC, a.id");
    if (!st) return db::sql_fail(st.error());
    if (auto b = st->bind_all(with_ids({id, split.base, nullable(split.artist_id)}, scope)); !b)
        return db::sql_fail(b.error());
    // The flag tells whether the candidate has the split row's own album artist. It is NULL in SQL
    // when either side has none, and is read as false.
    std::vector<std::pair<ParentRow, bool>> candidates;
    auto walked = for_each_row(*st, [&](auto& row) {
        candidates.emplace_back(
            ParentRow{row.int64(0), row.opt_int64(1), row.opt_int64(2), row.opt_text(3), row.opt_text(4)},
            row.opt_int64(5).value_or(0) != 0);
    });
    if (!walked) return db::sql_fail(walked.error());
    if (candidates.empty()) return std::optional<ParentRow>{};
    // Candidates by the row's own artist sort first, so looking at the front one is enough. Such
    // an album is accepted without asking where its files are.
    if (candidates.front().second) return std::optional<ParentRow>(std::move(candidates.front().first));
    auto areas = disc_areas(conn, id);
    if (!areas) return std::unexpected(areas.error());
    // Worked out at most once, and only when a candidate by another named artist turns up, because
    // it walks the track paths of all the artist's albums.
    std::optional<bool> own_album_near;
    for (auto& candidate : candidates) {
        const auto& c = candidate.first;
        // Example: the split row is by A and a candidate of the same title is by B. If A has
        // another album in the disc areas, B's is passed over even when it sits there too. A
        // Various Artists candidate, or a split row without a named artist, skips this test and is
        // judged by location alone.
        if (split.artist_id && named_artist(split.artist_name) && named_artist(c.artist_name) &&
            c.album_artist_id != split.artist_id) {
            if (!own_album_near) {
                auto own = artist_has_album_in(conn, id, *split.artist_id, *areas);
                if (!own) return std::unexpected(own.error());
                own_album_near = *own;
            }
            if (*own_album_near) continue;
        }
        auto near = has_track_in(conn, candidate.first.id, *areas);
        if (!near) return std::unexpected(near.error());
        // The query's order decides between several albums that are near: the first one wins.
        if (*near) return std::optional<ParentRow>(std::move(candidate.first));
    }
    return std::optional<ParentRow>{};
}

}  // namespace

// An absent key and a value that is not text both come back as none; only a failed query is an
// error.
db::LibResult<std::optional<std::string>> get_library_meta(const db::LocalLibrary& lib,
                                                           std::string_view key) {
    auto conn = lib.read_conn();
    auto v = conn->query_value("SELECT value FROM library_meta WHERE key = ?1", {std::string(key)});
    if (!v) return db::sql_fail(v.error());
    if (!*v || !std::holds_alternative<std::string>(**v)) return std::optional<std::string>{};
    return std::get<std::string>(**v);
}

// Inserts the key or overwrites its value. The write connection is taken here, so a caller must
// not be holding a read connection.
db::LibStatus set_library_meta(const db::LocalLibrary& lib, std::string_view key, std::string_view value) {
    auto w = lib.write_conn();
    auto r = w->execute(
        "INSERT INTO library_meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
        "excluded.value",
        {std::string(key), std::string(value)});
    if (!r) return db::sql_fail(r.error());
    return {};
}

namespace {

// The path of the album's first present track (disc, track, row order);
// `album` is the SQL expression of the album's id.
std::string first_track_path_sql(std::string_view album) {
    // `album` is spliced into the statement as it stands, so it has to be SQL from the code, such
    // as "?1" or "a.id", never data. The row id as last sort key settles ties, which keeps the
    // chosen track, and with it the modification fingerprint, stable.
    return fmt::format(
        "SELECT f.absolute_path FROM tracks t JOIN files f ON f.id = t.file_id WHERE t.album_id = {} AND "
        "t.status = 'present' ORDER BY COALESCE(t.disc_number, 0), COALESCE(t.track_number, 0), t.id LIMIT 1",
        album);
}

}  // namespace

// None when the album has no present track or does not exist. The path need not exist on disk;
// callers check that themselves.
db::LibResult<std::optional<fs::path>> first_present_track_path(const db::LocalLibrary& lib,
                                                                std::int64_t album_id) {
    auto conn = lib.read_conn();
    auto v = conn->query_value(first_track_path_sql("?1"), {album_id});
    if (!v) return db::sql_fail(v.error());
    if (!*v || !std::holds_alternative<std::string>(**v)) return std::optional<fs::path>{};
    return std::optional<fs::path>(db::normalize_native_path(std::get<std::string>(**v)));
}

// Results are in the order of `album_ids`. An id without an album row keeps a default entry, so a
// caller cannot tell it from an album without present tracks.
db::LibResult<std::vector<AlbumFirstTrack>> first_present_tracks(const db::LocalLibrary& lib,
                                                                 std::span<const std::int64_t> album_ids) {
    constexpr std::size_t kPerQuery = 500;
    std::vector<AlbumFirstTrack> out(album_ids.size());
    std::unordered_map<std::int64_t, std::vector<std::size_t>> at;
    // The rows come back in no set order, so each id maps to its positions. For ids 7, 3, 7 the
    // entry of 7 is {0, 2}, and both places get the result.
    for (std::size_t i = 0; i < album_ids.size(); ++i) at[album_ids[i]].push_back(i);
    auto conn = lib.read_conn();
    // The albums go in as one JSON array, so the statement is kept.
    const std::string sql = fmt::format(
        "SELECT a.id, ({}), EXISTS (SELECT 1 FROM artwork w WHERE w.id = a.artwork_id AND w.source IN "
        "('embedded', 'folder')) FROM albums a WHERE a.id IN (SELECT value FROM json_each(?1))",
        first_track_path_sql("a.id"));
    // 1200 ids are read as 500, 500 and 200 with the same cached statement.
    for (std::size_t from = 0; from < album_ids.size(); from += kPerQuery) {
        const auto part = album_ids.subspan(from, std::min(kPerQuery, album_ids.size() - from));
        auto st = conn->prepare_cached(sql);
        if (!st) return db::sql_fail(st.error());
        if (auto b = st->bind(1, db::json_int_array(part)); !b) return db::sql_fail(b.error());
        auto rows_read = for_each_row(*st, [&](auto& row) {
            AlbumFirstTrack first;
            if (auto path = row.opt_text(1)) first.path = db::normalize_native_path(*path);
            first.local_art = row.int64(2) != 0;
            // Copied rather than moved, because one album can fill several positions.
            for (auto i : at[row.int64(0)]) out[i] = first;
        });
        if (!rows_read) return db::sql_fail(rows_read.error());
    }
    return out;
}

// Asks the memo alone and opens no file for its art. False means only that nothing valid is
// remembered; has_local_art_source gives the real answer.
bool known_without_local_art(const AlbumArtwork& artwork, const fs::path& p) {
    const auto stamps = probe_memo_applies(p) ? LocalArtProbeMemo::local_art_stamps(p) : std::nullopt;
    return stamps && artwork.probe_memo().known_without_local_art(p, *stamps);
}

// Consults the memo, then reads the file for an embedded picture and, failing that, looks for a
// sidecar cover. Only a negative answer is remembered; a positive one is probed anew each time.
bool has_local_art_source(const AlbumArtwork& artwork, const fs::path& p) {
    auto& memo = artwork.probe_memo();
    // Taken before the probe, so that a change made while the file is being read leaves stamps
    // that will not match next time.
    const auto stamps = probe_memo_applies(p) ? LocalArtProbeMemo::local_art_stamps(p) : std::nullopt;
    if (stamps && memo.known_without_local_art(p, *stamps)) return false;
    const auto warned = embedded_parse_warnings(artwork.warnings());
    if (file_has_embedded_art(p, artwork.warnings(), artwork.limits().image) || has_sidecar_cover(p))
        return true;
    // A new parse warning means the "no" may come from tags that could not be read, so it is not
    // remembered and the next call tries the file again.
    if (stamps && embedded_parse_warnings(artwork.warnings()) == warned)
        memo.note_without_local_art(p, *stamps);
    return false;
}

// Clears the album's cover URL when, apart from outer spaces, it equals the image URL of its album
// artist or of an artist on one of its present tracks. Returns whether it did; an album that is
// gone or has a blank URL gives false.
db::LibResult<bool> ArtworkRepair::clear_artist_photo_cover_url(std::int64_t album_id,
                                                                const std::string& now) const {
    // Read and write on the write connection: the house lock order takes the
    // write connection first, so it is never taken while the read one is held.
    auto w = artwork_.library().write_conn();
    auto url = w->query_value("SELECT cover_art_url FROM albums WHERE id = ?1", {album_id});
    if (!url) return db::sql_fail(url.error());
    if (!*url || !std::holds_alternative<std::string>(**url) || blank(std::get<std::string>(**url)))
        return false;
    auto photo = w->query_int(
        "SELECT EXISTS (SELECT 1 FROM artists ar WHERE ar.image_url IS NOT NULL AND trim(ar.image_url) != '' "
        "AND trim(ar.image_url) = trim(?2) AND (ar.id = (SELECT album_artist_id FROM albums WHERE id = ?1) "
        "OR ar.id IN (SELECT ta.artist_id FROM track_artists ta JOIN tracks t ON t.id = ta.track_id "
        "WHERE t.album_id = ?1 AND t.status = 'present')))",
        {album_id, std::get<std::string>(**url)});
    if (!photo) return db::sql_fail(photo.error());
    if (*photo == 0) return false;
    auto up =
        w->execute("UPDATE albums SET cover_art_url = NULL, updated_at = ?2 WHERE id = ?1", {album_id, now});
    if (!up) return db::sql_fail(up.error());
    return true;
}

// For each split row: find the parent, take over its artist if the row has none or Various
// Artists, then copy its cover if that is local, else drop a URL that is only an artist photo.
// Each statement stands on its own, so an error leaves the rows handled before it repaired.
db::LibResult<db::SplitRowRepairReport> ArtworkRepair::repair_split_album_artwork() const {
    const auto& lib = artwork_.library();
    std::string now = db::now_timestamp_text();
    db::SplitRowRepairReport rep;
    auto split_rows = read_split_rows(lib);
    if (!split_rows) return std::unexpected(split_rows.error());
    for (auto id : split_rows->ids) {
        SplitRow split;
        std::optional<ParentRow> parent;
        {
            // The block ends the read connection's life before any of the writes below, which
            // keeps to the lock order of write connection first.
            auto conn = lib.read_conn();
            auto read = read_split_row(*conn, id);
            if (!read) return std::unexpected(read.error());
            // A row the user edited keeps its artist and cover as they stand.
            if (!*read || (*read)->user_edited) continue;
            split = std::move(**read);
            auto found = find_split_parent(*conn, id, split, *split_rows);
            if (!found) return std::unexpected(found.error());
            parent = std::move(*found);
        }
        const auto& split_artist = split.artist_name;
        // Without a parent there is nothing to inherit, and the only thing left to mend is an
        // artist photo standing in for a cover.
        if (!parent) {
            auto c = clear_artist_photo_cover_url(id, now);
            if (!c) return std::unexpected(c.error());
            if (*c) ++rep.artist_photo_covers_cleared, ++rep.repaired;
            continue;
        }
        // Only a real name replaces a missing or Various Artists one. A split row that already has
        // a named artist keeps it even if the parent's differs.
        bool relabel = parent->album_artist_id && parent->artist_name &&
                       !identity::is_various_artists_name(*parent->artist_name) &&
                       (!split_artist || identity::is_various_artists_name(*split_artist));
        if (relabel) {
            auto w = lib.write_conn();
            auto up = w->execute(
                "UPDATE albums SET album_artist_id = ?2, updated_at = ?3 WHERE id = ?1 AND "
                "COALESCE(user_edited, 0) = 0",
                {id, *parent->album_artist_id, now});
            if (!up) return db::sql_fail(up.error());
            // The update tests user_edited again, as the user may have edited the row since it was
            // read. No row changed means just that, or that the album is gone, so the cover is
            // left alone as well.
            if (*up == 0) continue;
            auto link = w->execute(
                "INSERT OR IGNORE INTO album_artists (album_id, artist_id, role) VALUES (?1, ?2, 'primary')",
                {id, *parent->album_artist_id});
            if (!link) return db::sql_fail(link.error());
            ++rep.va_relabeled;
        }
        bool copy = false;
        auto local = scanner::album_has_local_artwork(lib, parent->id);
        if (!local) return std::unexpected(local.error());
        // Only a parent whose own artwork is local passes its cover on.
        if (*local) {
            auto conn = lib.read_conn();
            auto st = conn->prepare_cached(
                "SELECT p.artwork_id, s.artwork_id, s.cover_art_url FROM albums p, albums s WHERE p.id = ?1 "
                "AND "
                "s.id = ?2");
            if (!st) return db::sql_fail(st.error());
            if (auto b = st->bind_all(std::vector<db::SqlValue>{parent->id, id}); !b)
                return db::sql_fail(b.error());
            // Copy when the parent's artwork differs from the row's or the row has none. With the
            // same artwork on both sides, say 5 and 5, the copy is worth making only to drop a
            // cover URL still set on the row.
            auto wanted = one_row(*st, [](auto& row) {
                auto pa = row.opt_int64(0);
                auto sa = row.opt_int64(1);
                if (pa && sa && *sa == *pa) return !blank(row.opt_text(2));
                return pa && (!sa || *sa != *pa);
            });
            if (!wanted) return db::sql_fail(wanted.error());
            // No row comes back when either album has vanished in the meantime; then nothing is
            // copied.
            copy = wanted->value_or(false);
        }
        if (copy) {
            auto w = lib.write_conn();
            auto up = w->execute(
                "UPDATE albums SET artwork_id = ?2, cover_art_thumb_hash = ?3, cover_art_url = NULL, "
                "updated_at = ?4 WHERE id = ?1 AND COALESCE(user_edited, 0) = 0",
                {id, nullable(parent->artwork_id),
                 parent->thumb_hash ? db::SqlValue(*parent->thumb_hash) : db::SqlValue(std::monostate{}),
                 now});
            if (!up) return db::sql_fail(up.error());
            ++rep.repaired;
            continue;
        }
        // Reached when no cover was copied. A row adds at most one to `repaired`: a relabelled row
        // whose URL is cleared too counts once there, and once in each of the two detailed
        // counters.
        auto c = clear_artist_photo_cover_url(id, now);
        if (!c) return std::unexpected(c.error());
        if (*c)
            ++rep.artist_photo_covers_cleared, ++rep.repaired;
        else if (relabel)
            ++rep.repaired;
    }
    VEVENT_INFO(
        kRepairTarget,
        fmt::format("[artwork] split-row repaired n={} artist_photo_covers_cleared={} va_relabeled={}",
                    rep.repaired, rep.artist_photo_covers_cleared, rep.va_relabeled),
        {{"repaired", std::to_string(rep.repaired)},
         {"artist_photo_covers_cleared", std::to_string(rep.artist_photo_covers_cleared)},
         {"va_relabeled", std::to_string(rep.va_relabeled)}});
    return rep;
}

// Works in two steps. Albums whose catalogued artwork is local lose their cover URL in one
// statement; the rest are checked file by file, and the URL goes only if the first present track
// has art in it or beside it, which is then extracted.
db::LibResult<db::CoverUrlRepairReport> ArtworkRepair::clear_stale_cover_urls(
    const db::AlbumScope& scope) const {
    db::CoverUrlRepairReport rep;
    // An empty scope names no album and ends here, while an unset one covers the whole library.
    if (scope && scope->empty()) return rep;
    const auto& lib = artwork_.library();
    std::string now = db::now_timestamp_text();
    static constexpr const char* kLocal =
        "EXISTS (SELECT 1 FROM artwork w WHERE w.id = albums.artwork_id AND w.source IN ('embedded', "
        "'folder'))";
    {
        // The block gives the write connection back before the reads and extractions that follow.
        auto w = lib.write_conn();
        // The time is ?1, so the id list is ?2. The read further down has no head, and there the
        // list is ?1.
        auto changed = w->execute(
            fmt::format(
                "UPDATE albums SET cover_art_url = NULL, updated_at = ?1 WHERE cover_art_url IS NOT NULL "
                "AND TRIM(cover_art_url) != '' AND artwork_id IS NOT NULL AND {}{}",
                kLocal, scope_clause(scope, 2)),
            with_ids({now}, scope));
        if (!changed) return db::sql_fail(changed.error());
        rep.repaired = std::uint32_t(*changed);
        rep.enrichment_overwrites_reverted = std::uint32_t(*changed);
    }
    auto ids =
        read_ids(lib,
                 fmt::format("SELECT id FROM albums WHERE cover_art_url IS NOT NULL AND TRIM(cover_art_url) "
                             "!= '' AND (artwork_id IS NULL OR NOT {}){}",
                             kLocal, scope_clause(scope, 1)),
                 with_ids({}, scope));
    if (!ids) return std::unexpected(ids.error());
    for (auto id : *ids) {
        ++rep.repaired;
        auto path = first_present_track_path(lib, id);
        if (!path) return std::unexpected(path.error());
        // Without local art the remote URL is the only cover the album has, so it stays.
        if (!*path || !has_local_art_source(artwork_, **path)) continue;
        {
            auto w = lib.write_conn();
            auto up = w->execute("UPDATE albums SET cover_art_url = NULL, updated_at = ?2 WHERE id = ?1",
                                 {id, now});
            if (!up) return db::sql_fail(up.error());
        }
        auto local = scanner::album_has_local_artwork(lib, id);
        if (!local) return std::unexpected(local.error());
        // Art that the probe found may not be catalogued yet. The album is asked about again after
        // the job, because the job's success alone does not say that this album got local artwork.
        if (!*local) {
            if (auto r = artwork_.run_extract_artwork_job(std::nullopt, (*path)->string()); !r)
                return std::unexpected(r.error());
            local = scanner::album_has_local_artwork(lib, id);
            if (!local) return std::unexpected(local.error());
        }
        if (*local) ++rep.enrichment_overwrites_reverted;
    }
    VEVENT_INFO(kRepairTarget,
                fmt::format("[artwork] repaired n={} enrichment_overwrites_reverted={}", rep.repaired,
                            rep.enrichment_overwrites_reverted),
                {{"scope_albums", scope ? std::to_string(scope->size()) : std::string()},
                 {"library_wide", scope ? "false" : "true"}});
    return rep;
}

// The ids are sorted in a copy, so the digest does not depend on the caller's order and equals the
// one computed from the pass's own ordered candidates.
db::LibResult<std::string> ArtworkRepair::candidate_mtime_fingerprint(
    const std::vector<std::int64_t>& ids) const {
    std::vector<std::int64_t> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    auto firsts = first_present_tracks(artwork_.library(), sorted);
    if (!firsts) return std::unexpected(firsts.error());
    std::vector<std::optional<fs::path>> paths;
    paths.reserve(firsts->size());
    for (auto& f : *firsts) paths.push_back(std::move(f.path));
    return mtime_fingerprint_of(sorted, paths);
}

// What lets the next whole-catalog pass skip while its candidates and
// their first tracks stay as they are.
db::LibStatus ArtworkRepair::store_pass_fingerprints(const db::LocalLibrary& lib,
                                                     const std::vector<std::int64_t>& candidates,
                                                     const std::vector<std::optional<fs::path>>& firsts,
                                                     std::optional<std::int64_t> first_probe,
                                                     const std::string& fingerprint,
                                                     const db::PostPathRepairReport& rep) const {
    // While nothing was committed since the first probe, the paths gathered by the pass are
    // reused. A commit, an extraction's own among them, makes the tracks be read again. File times
    // are taken at this point either way.
    auto mtime = unchanged_since(lib, first_probe)
                     ? db::LibResult<std::string>(mtime_fingerprint_of(candidates, firsts))
                     : candidate_mtime_fingerprint(candidates);
    if (!mtime) return std::unexpected(mtime.error());
    // The gate asks for a stored zero, so after a pass that extracted something the next one runs
    // even if the candidate list is the same.
    if (auto s = set_library_meta(lib, kPostPathLastExtractedKey, std::to_string(rep.extracted)); !s)
        return std::unexpected(s.error());
    // A pass that extracted nothing keeps its fingerprints as well: the next
    // run skips while the candidates and their first tracks stay as they are
    // (clearing them here made every scan read those files again).
    if (auto c = set_library_meta(lib, kPostPathFingerprintKey, fingerprint); !c)
        return std::unexpected(c.error());
    if (auto c = set_library_meta(lib, kPostPathMtimeKey, *mtime); !c) return std::unexpected(c.error());
    if (rep.extracted > 0)
        if (auto c = set_library_meta(lib, kPostPathRepairKey, "1"); !c) return std::unexpected(c.error());
    return {};
}

// Puts the artwork generation in front of the pass: when it has not moved since a pass that
// extracted nothing, even the candidate query is spared. A scoped pass, or one asked to look
// beyond the catalogued state of the files, goes straight to the candidates.
db::LibResult<db::PostPathRepairReport> ArtworkRepair::post_path_repair_artwork_pass(
    const std::function<bool()>& reads_press, const db::AlbumScope& scope, PostPathFiles files) const {
    if (scope || files != PostPathFiles::AsCatalogued)
        return post_path_pass_over_candidates(reads_press, scope);
    const auto& lib = artwork_.library();
    // Looked at (and armed) before the candidates are read: a write after it
    // is one the next look sees. A gate that cannot be read skips nothing.
    auto warn = [](const core::Error& e) {
        VEVENT_WARN(kRepairTarget, "[artwork] post-path-repair gate unavailable", {{"error", e.message}});
    };
    std::optional<db::ArtworkGenerationLook> look;
    {
        // The write connection is held for the look alone and released before the pass, which
        // takes its own connections.
        auto conn = lib.write_conn();
        if (auto st = db::ensure_artwork_generation(*conn); !st) {
            warn(st.error());
        } else if (auto seen = db::look_at_artwork_generation(*conn); !seen) {
            warn(seen.error());
        } else {
            look = *seen;
        }
    }
    // Both flags are set, so a caller can tell this skip from the one by fingerprints, which sets
    // only `skipped`.
    if (look && look->settled == look->generation) {
        db::PostPathRepairReport rep;
        rep.skipped = rep.artwork_unchanged = true;
        return rep;
    }
    auto rep = post_path_pass_over_candidates(reads_press, scope);
    // A failed pass settles nothing, and without a look there is no generation to settle on.
    if (!rep || !look) return rep;
    // Settles on the generation seen before the pass, not on the current one. If it was 7 at the
    // look and something moved it to 8 meanwhile, 7 is stored and the next look finds a
    // difference. A pass that extracted something hands over none.
    const auto settled = rep->extracted == 0 ? std::optional(look->generation) : std::nullopt;
    // A failure here is only logged: the work is done and its report still holds, and the next run
    // just has less to skip by.
    if (auto st = db::settle_artwork_generation(*lib.write_conn(), settled); !st) warn(st.error());
    return rep;
}

// Lists the albums that have present tracks but no local artwork, and skips when that list and the
// modification times of their first tracks match the last stored pass. Otherwise it probes them
// chunk by chunk, extracts where art is found, and stores new fingerprints if the pass was not
// scoped.
db::LibResult<db::PostPathRepairReport> ArtworkRepair::post_path_pass_over_candidates(
    const std::function<bool()>& reads_press, const db::AlbumScope& scope) const {
    const auto& lib = artwork_.library();
    const auto& t = artwork_.timings();
    db::PostPathRepairReport rep;
    if (scope && scope->empty()) return rep;
    auto candidates =
        read_ids(lib,
                 "SELECT a.id FROM albums a WHERE EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = "
                 "a.id AND t.status = 'present') AND NOT EXISTS (SELECT 1 FROM artwork w WHERE w.id = "
                 "a.artwork_id AND w.source IN ('embedded', 'folder'))" +
                     scope_clause(scope, 1, "a.id") + " ORDER BY a.id",
                 with_ids({}, scope));
    if (!candidates) return std::unexpected(candidates.error());
    std::string joined;
    // Ids 3, 7 and 12 give "3,7,12". The comma keeps 1,23 apart from 12,3, and the query's order
    // makes equal sets give equal text.
    for (auto id : *candidates) joined += (joined.empty() ? "" : ",") + std::to_string(id);
    std::string fingerprint = hex_sha256(joined);
    // The fingerprints stand for the whole catalog's candidates: a scoped
    // pass neither skips by them nor stores its own.
    auto stored =
        scope ? db::LibResult<std::optional<std::string>>() : get_library_meta(lib, kPostPathFingerprintKey);
    if (!stored) return std::unexpected(stored.error());
    auto last = get_library_meta(lib, kPostPathLastExtractedKey);
    if (!last) return std::unexpected(last.error());
    // An empty stored fingerprint is the cleared state written below and never counts as a match.
    // The file times are read only once this cheaper comparison has passed.
    if (*stored && !(*stored)->empty() && **stored == fingerprint && parses_as_u32_zero(*last)) {
        auto mtime = candidate_mtime_fingerprint(*candidates);
        if (!mtime) return std::unexpected(mtime.error());
        auto stored_mtime = get_library_meta(lib, kPostPathMtimeKey);
        if (!stored_mtime) return std::unexpected(stored_mtime.error());
        if (*stored_mtime && **stored_mtime == *mtime) {
            rep.skipped = true;
            return rep;
        }
        // Cleared before the work begins: should the pass fail halfway, no matching fingerprint is
        // left behind to make the next run skip.
        if (auto c = set_library_meta(lib, kPostPathFingerprintKey, ""); !c)
            return std::unexpected(c.error());
        if (auto c = set_library_meta(lib, kPostPathMtimeKey, ""); !c) return std::unexpected(c.error());
    }
    auto started = std::chrono::steady_clock::now();
    // Capped at the largest 32-bit value, so a larger count does not wrap around.
    rep.candidates = std::uint32_t(std::min<std::size_t>(candidates->size(), 4294967295u));
    VEVENT_INFO(kRepairTarget, "[artwork] post-path-repair extraction pass starting",
                {{"candidates", std::to_string(candidates->size())}, {"fingerprint", fingerprint}});
    // A chunk of 0 would never advance the loop, so at least one album is taken at a time.
    std::size_t chunk = std::max<std::size_t>(1, t.repair_chunk);
    // The candidates' first track paths as the probes read them: while
    // nothing has been committed since the first probe, they are what the
    // modification fingerprint would read again.
    std::vector<std::optional<fs::path>> firsts;
    firsts.reserve(candidates->size());
    // Taken before any track is read; a commit during or after the first probe then shows as a
    // change.
    const auto first_probe = catalog_data_version(lib);
    for (std::size_t at = 0; at < candidates->size(); at += chunk) {
        // The last chunk is cut to what remains.
        const std::span<const std::int64_t> ids(candidates->data() + at,
                                                std::min(chunk, candidates->size() - at));
        // Taken before the chunk's query, so a commit that lands between query and check is
        // noticed. The first chunk shares the version that covers the whole pass.
        const auto probed = at == 0 ? first_probe : catalog_data_version(lib);
        auto probes = probe_chunk(artwork_, ids, firsts);
        if (!probes) return std::unexpected(probes.error());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const auto& probe = (*probes)[i];
            // Asked again when something was committed since the probe:
            // another pass may have given the album art.
            bool local = probe.local;
            // An extraction earlier in this chunk also counts as a commit, so the albums after it
            // are asked about again. That matters when the same job or another pass has already
            // given them art.
            if (!unchanged_since(lib, probed)) {
                auto now_local = scanner::album_has_local_artwork(lib, ids[i]);
                if (!now_local) return std::unexpected(now_local.error());
                local = *now_local;
            }
            if (local) continue;
            if (!probe.path) {
                ++rep.skipped_missing_path;
            } else if (probe.art) {
                if (auto r = artwork_.run_extract_artwork_job(std::nullopt, probe.path->string()); !r)
                    return std::unexpected(r.error());
                // Counted only when the catalog now shows local artwork for the album, not merely
                // because the job ran without error.
                auto now_local = scanner::album_has_local_artwork(lib, ids[i]);
                if (!now_local) return std::unexpected(now_local.error());
                if (*now_local) ++rep.extracted;
            } else {
                ++rep.skipped_no_local_art;
            }
        }
        // The pause gives a page read the catalog between chunks; while
        // nobody reads, the next chunk starts at once.
        if (!reads_press || reads_press()) {
            std::this_thread::yield();
            std::this_thread::sleep_for(t.repair_chunk_pause);
            ++rep.pauses;
        }
    }
    // Reached only when all chunks went through; an error returns earlier and stores nothing.
    if (!scope)
        if (auto st = store_pass_fingerprints(lib, *candidates, firsts, first_probe, fingerprint, rep); !st)
            return std::unexpected(st.error());
    rep.duration_ms = std::uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count());
    VEVENT_INFO(kRepairTarget, "[artwork] post-path-repair extraction pass complete",
                {{"candidates", std::to_string(rep.candidates)},
                 {"extracted", std::to_string(rep.extracted)},
                 {"skipped_no_local_art", std::to_string(rep.skipped_no_local_art)},
                 {"skipped_missing_path", std::to_string(rep.skipped_missing_path)},
                 {"duration_ms", std::to_string(rep.duration_ms)}});
    return rep;
}

}  // namespace velmora::engine::artwork
