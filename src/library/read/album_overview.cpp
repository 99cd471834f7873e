// The album grid: canonical albums (one per identity key) with their versions.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "engine/db/album_grid.hpp"
#include "engine/db/catalog_additions.hpp"
#include "engine/db/library_error.hpp"
#include "engine/db/stable_ids.hpp"
#include "library/read/album_page.hpp"
#include "library/read/album_page_cache.hpp"
#include "library/read/album_track_facts.hpp"
#include "library/read/catalog_queries.hpp"
#include "library/read/query_support.hpp"
#include "library/read/track_fields.hpp"

namespace velmora::library {

namespace db = engine::db;

namespace {

// Reads one page of the album grid and turns it into a JSON tree or into text. read_album_page
// does the shared work: it gathers the page rows, the versions that share their identity keys, the
// track facts and the stable identifiers into an AlbumPage whose rows, ids and versions lists run
// in step. get_albums builds the tree from it; the text path is split into read_albums_text, which
// needs the connection, and write_albums_text, which does not. Only the text path passes the page
// cache, which may fill the page with kept objects instead of rows.
constexpr const char* kTarget = "velmora_connector_core::local_library::commands";

// An album has tracks when a present track names it (a deleted folder's
// tracks stay, missing, for relinking).
#define HAS_TRACKS(alias) \
    "EXISTS (SELECT 1 FROM tracks tx WHERE tx.album_id = " alias ".id AND tx.status = 'present')"

// The stored year wins; otherwise the first four characters of the release date are used, but only
// when all four are digits. A date of 1997-05-21 gives 1997, while 97 or an empty date gives NULL.
constexpr const char* kYearExpr =
    "COALESCE(a.year, CASE WHEN a.release_date GLOB '[0-9][0-9][0-9][0-9]*' "
    "THEN CAST(substr(a.release_date, 1, 4) AS INTEGER) END)";

// The first matching case wins. Embedded and folder artwork count only with a hash, external
// artwork counts without one. An embedded row with an empty hash on an album that has a cover URL
// therefore yields 'enrichment'.
constexpr const char* kArtworkSourceExpr =
    "CASE WHEN aw.source = 'embedded' AND COALESCE(aw.hash, '') != '' THEN 'embedded' "
    "WHEN aw.source = 'folder' AND COALESCE(aw.hash, '') != '' THEN 'folder' "
    "WHEN aw.source = 'external' THEN 'external' "
    "WHEN a.cover_art_url IS NOT NULL AND TRIM(a.cover_art_url) != '' THEN 'enrichment' ELSE 'none' END";

// The page in grid order: the maintained grid (canonical albums with their
// sort keys) walked by its index; unfiltered, from the block that holds the
// offset (found by the statement, or given: Start), with the grid's size as
// the total; filtered, with the count of the matching rows. The track
// aggregates come from one pass over the tracks of the page and its versions
// (album_track_facts).
enum class PageFrom : std::uint8_t { Blocks, Start, Filter };

// The page's columns; `total` is the total's expression.
std::string page_columns(std::string_view total) {
    // read_overview_page reads these seventeen columns by position: the year is column 3, the
    // artwork source 10, the total 15 and the identity key 16. The three hash columns test the
    // same artwork row's source, so at most one of them is filled. The total is an expression
    // because each page form gets it from somewhere else.
    return fmt::format(
        "SELECT a.id, COALESCE(a.title, ''), COALESCE(ar.name, ''), {0}, "
        "COALESCE(NULLIF(TRIM(a.genre), ''), ''), COALESCE(a.track_count, 0), COALESCE(a.cover_art_url, ''), "
        "CASE WHEN aw.source = 'embedded' THEN COALESCE(aw.hash, '') ELSE '' END, "
        "CASE WHEN aw.source = 'folder' THEN COALESCE(aw.hash, '') ELSE '' END, "
        "CASE WHEN aw.source = 'external' THEN COALESCE(aw.hash, '') ELSE '' END, "
        "{1}, COALESCE(a.created_at, ''), COALESCE(a.updated_at, ''), "
        "COALESCE(a.enrichment_attempted_at, ''), COALESCE(a.cover_art_thumb_hash, ''), {2}, "
        "COALESCE(a.identity_key, '')\n",
        kYearExpr, kArtworkSourceExpr, total);
}

constexpr const char* kPageJoins =
    "LEFT JOIN artists ar ON ar.id = a.album_artist_id LEFT JOIN artwork aw ON aw.id = a.artwork_id\n";

// The bound values differ by form. All take the limit as ?1 and a row offset as ?2; Filter adds
// the needle as ?3, while Start takes the three parts of the key as ?3 to ?5 and the known total
// as ?6. In Start the comparison includes the key's own row, and ?2 counts from that row, not from
// the top of the grid.
std::string page_sql(PageFrom from) {
    // From a given start the grid's index is walked as the page is read:
    // rows come in display order with no sort (CROSS JOIN keeps the grid
    // the outer loop). The triggers keep an album row behind every grid row.
    if (from == PageFrom::Start)
        return page_columns("?6") + "FROM album_grid g CROSS JOIN albums a ON a.id = g.album_id " +
               kPageJoins +
               "WHERE (g.artist_sort, g.sort_title, g.album_id) >= (?3, ?4, ?5) "
               "ORDER BY g.artist_sort, g.sort_title, g.album_id LIMIT ?1 OFFSET ?2";
    // The window count is taken before LIMIT applies, so with 250 matches and a limit of 100 each
    // returned row carries 250. instr compares literally, so % and _ in the needle are ordinary
    // characters, and the needle must already be lower case because only the columns are lowered
    // here.
    const std::string page =
        from == PageFrom::Filter
            ? std::string(
                  "page AS (SELECT g.album_id AS id, g.artist_sort, g.sort_title, COUNT(*) OVER () AS total "
                  "FROM album_grid g JOIN albums a ON a.id = g.album_id "
                  "LEFT JOIN artists ar ON ar.id = a.album_artist_id "
                  "WHERE instr(lower(COALESCE(a.title, '')), ?3) > 0 "
                  "OR instr(lower(COALESCE(ar.name, '')), ?3) > 0 "
                  "OR instr(lower(COALESCE(a.genre, '')), ?3) > 0 "
                  "ORDER BY g.artist_sort, g.sort_title, g.album_id LIMIT ?1 OFFSET ?2)\n")
            : db::album_grid_page_ctes("?1", "?2");
    // The order is stated again because a join over the page does not promise to keep the order of
    // the rows inside it.
    return "WITH " + page + page_columns("p.total") + "FROM page p JOIN albums a ON a.id = p.id " +
           kPageJoins + "ORDER BY p.artist_sort, p.sort_title, p.id";
}

// Every album with tracks that shares a non-blank identity key with one of
// the page albums given as a JSON array of ids, with its key's canonical id.
std::string version_sql() {
    // The canonical id is the smallest id among the albums of a key that have present tracks. If
    // albums 4, 9 and 12 share a key and 4 has no present track, rows 9 and 12 come back, both
    // with canonical id 9. Versions need not be on the page themselves. Passing the ids as one
    // JSON array keeps the statement text the same for any number of them. Blank keys are not
    // excluded here; read_version_members leaves them out beforehand.
    return fmt::format(
        "WITH canonical_for_keys AS (SELECT MIN(a.id) AS canonical_id, a.identity_key FROM albums a "
        "WHERE " HAS_TRACKS("a") " AND a.identity_key IN (SELECT k.identity_key FROM albums k "
        "WHERE k.id IN (SELECT value FROM json_each(?1))) GROUP BY a.identity_key)\n"
        "SELECT a.id, a.identity_key, c.canonical_id, {0}, COALESCE(a.track_count, 0), "
        "COALESCE(a.musicbrainz_release_id, ''), COALESCE(a.cover_art_thumb_hash, '')\n"
        "FROM albums a JOIN canonical_for_keys c ON c.identity_key = a.identity_key "
        "WHERE " HAS_TRACKS("a") "\n"
        "ORDER BY a.identity_key, a.id",
        kYearExpr);
}

// Column reads that fail a row (a text column given NULL and the like).
struct ColumnReader {
    const db::Statement& st;
    // Holds the first failure only. Later reads still return an empty string or 0, so a row is
    // filled to its end without checks, and the row callback must return this status or the
    // failure is lost.
    db::SqlStatus status{};
    std::string text(int c) {
        auto r = st.req_text(c);
        if (!r) {
            if (status) status = std::unexpected(r.error());
            return {};
        }
        return std::move(*r);
    }
    std::int64_t int64(int c) {
        auto r = st.req_int64(c);
        if (!r) {
            if (status) status = std::unexpected(r.error());
            return 0;
        }
        return *r;
    }
};

// Blank after trimming Unicode white space.
bool blank_unicode(const std::string& key) {
    // Walks code points rather than UTF-16 units, since a character outside the basic plane takes
    // two units. An empty key is blank, and so is one made of ideographic spaces, which SQL's
    // plain TRIM would leave in place.
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(key.data(), static_cast<int32_t>(key.size())));
    for (int32_t i = 0; i < u.length();) {
        UChar32 c = u.char32At(i);
        if (!u_isUWhiteSpace(c)) return false;
        i += U16_LENGTH(c);
    }
    return true;
}

// Objects are filled field by field: a braced list would build a temporary
// key/value array for every field and copy each value once more.
core::Json self_version(const std::string& id, const OverviewRow& r) {
    // Stands in for the versions list when a page album has no group: the album becomes its own
    // single, primary version. The release id is null because the page statement does not select
    // it.
    core::Json::object_t o;
    o["id"] = id;
    o["row_id"] = r.id;
    o["year"] = int_or_null(r.year);
    o["library_folder_path"] = album_folder_value(r.sample_file_path);
    o["format"] = text_or_null(r.format);
    o["bit_depth"] = int_or_null(r.bit_depth);
    o["sample_rate"] = int_or_null(r.sample_rate);
    o["track_count"] = r.track_count;
    o["musicbrainz_release_id"] = nullptr;
    o["cover_art_thumb_hash"] = text_or_null(r.cover_art_thumb_hash);
    o["is_primary"] = true;
    return core::Json(std::move(o));
}

core::Json member_version(const std::string& fallback_id, const VersionRow& v,
                          const std::map<std::int64_t, std::string>& merged) {
    // Identifiers are looked up by row id, not by position. A member with none in the map takes
    // the fallback, which get_albums sets to the identifier of the page album being written.
    auto it = merged.find(v.row_id);
    core::Json::object_t o;
    o["id"] = it == merged.end() ? fallback_id : it->second;
    o["row_id"] = v.row_id;
    o["year"] = int_or_null(v.year);
    o["library_folder_path"] = album_folder_value(v.sample_file_path);
    o["format"] = text_or_null(v.format);
    o["bit_depth"] = int_or_null(v.bit_depth);
    o["sample_rate"] = int_or_null(v.sample_rate);
    o["track_count"] = v.track_count;
    o["musicbrainz_release_id"] = text_or_null(v.musicbrainz_release_id);
    o["cover_art_thumb_hash"] = text_or_null(v.cover_art_thumb_hash);
    o["is_primary"] = v.row_id == v.canonical_id;
    return core::Json(std::move(o));
}

}  // namespace

// Tells no folder apart from an empty one. /m/a/01.flac gives /m/a, /x.flac gives the root /, and
// x.flac gives an empty string because it names no directory; an empty path gives no value at all.
std::optional<std::string> album_folder_text(std::string_view path) {
    if (path.empty()) return std::nullopt;
    // A plain path (no doubled or trailing separator) is cut at its last
    // separator, as std::filesystem cuts it, without building the path's parts.
    if (path.back() != '/' && path.find("//") == std::string_view::npos) {
        const auto cut = path.rfind('/');
        if (cut == std::string_view::npos) return std::string();
        return std::string(cut == 0 ? path.substr(0, 1) : path.substr(0, cut));
    }
    // Paths with doubled or trailing separators come here, since a cut at the last separator would
    // go wrong: /m//x.flac must give /m, not /m/. A path that is only a root has no folder to name
    // and gives no value.
    std::filesystem::path p(path);
    if (!p.has_relative_path()) return std::nullopt;
    return p.parent_path().string();
}

// No value becomes JSON null, while a bare file name stays an empty string.
core::Json album_folder_value(const std::string& path) {
    auto folder = album_folder_text(path);
    if (!folder) return nullptr;
    return std::move(*folder);
}

core::Result<std::int64_t> count_canonical_albums(Database& conn) {
    auto r = conn.query_int("SELECT COUNT(*) FROM album_grid");
    if (!r) return engine::db::fail_step("count canonical albums failed", r.error());
    return *r;
}

namespace {

// One page of the album grid (the SQL is page_sql), each row mapped by
// overview_row. With a seek at hand an unfiltered page starts at its key.
core::Result<std::vector<OverviewRow>> read_overview_page(Database& conn, const Paging& paging,
                                                          const db::SqlValue& needle,
                                                          const AlbumGridSeek* seek) {
    // Built once and shared by later calls, which is sound because the text depends on the form
    // alone and the values are bound.
    static const std::string block_sql = page_sql(PageFrom::Blocks), start_sql = page_sql(PageFrom::Start),
                             filtered_sql = page_sql(PageFrom::Filter);
    std::vector<OverviewRow> rows;
    // Only a guess at the size, not a limit on the rows: a limit of 5000 reserves 1000, a negative
    // one reserves nothing.
    rows.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(paging.limit, 0, 1000)));
    const bool filtered = !std::holds_alternative<std::monostate>(needle);
    std::vector<db::SqlValue> page_params{paging.limit, paging.offset};
    const std::string* sql = &block_sql;
    // A needle takes precedence over a seek, because a seek's position counts all grid rows, not
    // the matching ones.
    if (filtered) {
        page_params.push_back(needle);
        sql = &filtered_sql;
    } else if (seek) {
        if (!seek->key) return rows;  // past the grid's end
        // Replaces the plain offset with the seek's skip, since the walk now begins at the key.
        // With a key at position 1000 and a skip of 30, the first row read is the one at position
        // 1030. The order of the values must follow ?1 to ?6 in page_sql.
        page_params = {paging.limit,          seek->skip,          seek->key->artist_sort,
                       seek->key->sort_title, seek->key->album_id, seek->total};
        sql = &start_sql;
    }
    auto st = for_each_row(
        conn, *sql, page_params,
        {"prepare albums query failed", "query albums failed", "read album row failed"},
        [&](const db::Statement& s) -> db::SqlStatus {
            ColumnReader c{s};
            OverviewRow r;
            // The indexes follow page_columns. The year goes past the reader because it may be
            // NULL, which the reader would count as a failure. A row is added even if a column
            // failed; the returned status then fails the whole read, so the partial row is not
            // used.
            r.id = c.int64(0);
            r.title = c.text(1);
            r.artist_name = c.text(2);
            r.year = s.opt_int64(3);
            r.genre = c.text(4);
            r.track_count = c.int64(5);
            r.cover_art_url = c.text(6);
            r.embedded_cover_hash = c.text(7);
            r.folder_cover_hash = c.text(8);
            r.external_cover_hash = c.text(9);
            r.artwork_source = c.text(10);
            r.created_at = c.text(11);
            r.updated_at = c.text(12);
            r.enrichment_attempted_at = c.text(13);
            r.cover_art_thumb_hash = c.text(14);
            r.canonical_total = c.int64(15);
            r.identity_key = c.text(16);
            rows.push_back(std::move(r));
            return c.status;
        },
        Prepare::Cached);
    if (!st) return std::unexpected(st.error());
    return rows;
}

// The versions of the page albums whose keys name an identity (a blank key names none).
core::Result<std::vector<VersionRow>> read_version_members(Database& conn,
                                                           const std::vector<OverviewRow>& rows) {
    // Albums with a blank key are left out, as they would otherwise all be grouped as versions of
    // each other. If none remain, no query runs and the list is empty.
    std::vector<std::int64_t> keyed;
    for (const auto& r : rows)
        if (!blank_unicode(r.identity_key)) keyed.push_back(r.id);
    std::ranges::sort(keyed);
    std::vector<VersionRow> members;
    if (!keyed.empty()) {
        // The ids travel as a single text value such as [3,17,42], which json_each unpacks in the
        // statement.
        const db::SqlValue keyed_ids[] = {core::dump_compact(core::Json(keyed))};
        auto r = for_each_row(
            conn, version_sql(), keyed_ids,
            {"prepare album version members failed", "query album version members failed",
             "read album version member row failed"},
            [&](const db::Statement& s) -> db::SqlStatus {
                ColumnReader c{s};
                VersionRow v;
                v.row_id = c.int64(0);
                v.identity_key = c.text(1);
                v.canonical_id = c.int64(2);
                v.year = s.opt_int64(3);
                v.track_count = c.int64(4);
                v.musicbrainz_release_id = c.text(5);
                v.cover_art_thumb_hash = c.text(6);
                members.push_back(std::move(v));
                return c.status;
            },
            Prepare::Cached);
        if (!r) return std::unexpected(r.error());
    }
    return members;
}

// One album of the grid as the page reads it.
core::Json album_json(const OverviewRow& r, const std::string& id, core::Json versions,
                      MachineIdOnce& machine) {
    // Taken before the versions are moved into the object below.
    const auto version_count = static_cast<std::int64_t>(versions.size());
    core::Json mid = machine_id_value("", machine);
    core::Json::object_t o;
    o["id"] = id;
    o["album_key"] = id;
    o["title"] = r.title;
    o["artist_name"] = r.artist_name;
    o["year"] = int_or_null(r.year);
    o["genre"] = text_or_null(r.genre);
    o["track_count"] = r.track_count;
    o["total_duration"] = r.total_duration;
    o["cover_art_url"] = text_or_null(r.cover_art_url);
    o["embedded_cover_hash"] = text_or_null(r.embedded_cover_hash);
    o["folder_cover_hash"] = text_or_null(r.folder_cover_hash);
    o["external_cover_hash"] = text_or_null(r.external_cover_hash);
    o["cover_art_thumb_hash"] = text_or_null(r.cover_art_thumb_hash);
    o["artwork_source"] = r.artwork_source;
    o["winning_source"] = r.artwork_source;
    o["library_folder_path"] = album_folder_value(r.sample_file_path);
    o["sample_file_path"] = text_or_null(r.sample_file_path);
    o["format"] = text_or_null(r.format);
    o["bit_depth"] = int_or_null(r.bit_depth);
    o["sample_rate"] = int_or_null(r.sample_rate);
    o["created_at"] = r.created_at;
    o["updated_at"] = r.updated_at;
    o["source_id"] = nullptr;
    o["machine_id"] = std::move(mid);
    o["enrichment_attempted_at"] = text_or_null(r.enrichment_attempted_at);
    o["version_count"] = version_count;
    o["versions"] = std::move(versions);
    return core::Json(std::move(o));
}

}  // namespace

namespace {

// Reads one page of the grid with its versions and identifiers, and what
// report_album_page tells of the read.
// With `kept` (and the catalog's generation) the track facts and stable
// identifiers of albums already read for this generation are taken from it;
// with `text_stamp` too, a page whose every album was written before for
// this generation and stamp is the kept objects, by the grid's ids alone.
core::Result<AlbumPage> read_album_page(Database& conn, const std::optional<ListParams>& params,
                                        AlbumPageCache* kept = nullptr,
                                        std::optional<std::uint64_t> generation = std::nullopt,
                                        const std::string* text_stamp = nullptr) {
    const auto started = std::chrono::steady_clock::now();
    const Paging paging = effective_paging(params, 200);
    // Used for the report only; the page statements have a fixed order.
    const std::string sort = params && params->sort ? *params->sort : "default";
    AlbumPage page;
    const db::SqlValue needle = search_needle(params);
    std::optional<AlbumGridSeek> seek;
    // A seek needs the cache, a generation and no filter. Only such a page is marked keepable, so
    // a filtered page never is.
    if (kept && generation && std::holds_alternative<std::monostate>(needle)) {
        auto found = kept->grid_seek(conn, *generation, paging.offset);
        if (!found) return std::unexpected(found.error());
        seek = std::move(*found);
        page.keepable = true;
    }
    // Both successful exits end here. It moves the page out, so nothing may touch the page
    // afterwards, and the elapsed time is taken before the version is read.
    const auto finish = [&](std::map<std::string, std::int64_t> tally) -> core::Result<AlbumPage> {
        page.report = {static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now() - started)
                                                      .count()),
                       paging.limit, paging.offset, sort, std::move(tally)};
        auto version = db::read_catalog_version(conn);
        if (!version) return std::unexpected(version.error());
        page.version = *version;
        return std::move(page);
    };
    // The short way out: if the cache holds the finished object of every album on the page, no
    // rows, facts or identifiers are read. The page then has kept objects and a total but empty
    // rows, which its users must expect. No ids, or no full set of objects, falls through to the
    // normal read. The cache and generation can be used unchecked because a seek exists only when
    // both do.
    if (seek && seek->key && text_stamp) {
        auto ids = kept->page_ids(conn, *generation, *text_stamp, *seek, paging.offset, paging.limit);
        if (!ids) return std::unexpected(ids.error());
        if (auto texts = ids->empty() ? std::nullopt : kept->album_texts(*generation, *text_stamp, *ids)) {
            std::map<std::string, std::int64_t> tally;
            for (const auto& t : *texts) ++tally[t->artwork_source];
            page.kept = std::move(*texts);
            page.total = seek->total;  // as the page statement gives it from a seek
            return finish(std::move(tally));
        }
    }
    auto rows = read_overview_page(conn, paging, needle, seek ? &*seek : nullptr);
    if (!rows) return std::unexpected(rows.error());
    page.rows = std::move(*rows);

    std::vector<std::int64_t> page_ids;
    for (const auto& r : page.rows) page_ids.push_back(r.id);
    // Each id's stored identifier, in the order of `ids`.
    const auto stable_ids =
        [&](const std::vector<std::int64_t>& ids) -> core::Result<std::vector<std::optional<std::string>>> {
        // Both branches give a list as long as ids and in the same order, with an empty entry
        // where nothing is stored, so callers can pair them by index.
        if (kept && generation) return kept->stable_ids(conn, *generation, ids);
        auto found = db::fetch_stable_ids_batch(conn, "album", ids);
        if (!found) return std::unexpected(found.error());
        std::vector<std::optional<std::string>> out(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i)
            if (auto it = found->find(ids[i]); it != found->end()) out[i] = std::move(it->second);
        return out;
    };
    auto page_map = stable_ids(page_ids);
    if (!page_map) return std::unexpected(page_map.error());

    // The identity keys came with the rows.
    auto members = read_version_members(conn, page.rows);
    if (!members) return std::unexpected(members.error());
    page.members = std::move(*members);
    std::vector<std::int64_t> member_ids;
    for (const auto& m : page.members) member_ids.push_back(m.row_id);

    // Page rows and versions overlap, so the ids are merged to ask for each album's facts once:
    // page 5, 2 and members 2, 9 become 2, 5, 9. The sort has to come first, as unique drops only
    // neighbouring duplicates.
    std::vector<std::int64_t> summarised = page_ids;
    summarised.insert(summarised.end(), member_ids.begin(), member_ids.end());
    std::ranges::sort(summarised);
    summarised.erase(std::unique(summarised.begin(), summarised.end()), summarised.end());
    auto facts = kept && generation ? kept->facts(conn, *generation, summarised)
                                    : read_album_track_facts(conn, summarised);
    if (!facts) return std::unexpected(facts.error());
    // A member may be a page row too: members copy the facts, then the rows
    // (each id once) take them.
    const auto apply = [&](std::int64_t id, auto& row, bool take) {
        // An album without facts keeps the values its row already has. The total duration is
        // assigned only for row types that have such a field; the check is made at compile time so
        // that one lambda serves both types.
        AlbumTrackFacts* found = find_album_track_facts(*facts, id);
        if (!found) return;
        AlbumTrackFacts& t = *found;
        if constexpr (requires { row.total_duration; }) row.total_duration = t.total_duration;
        row.bit_depth = t.bit_depth;
        row.sample_rate = t.sample_rate;
        row.sample_file_path = take ? std::move(t.sample_file_path) : t.sample_file_path;
        row.format = take ? std::move(t.format) : t.format;
    };
    // This loop must stay ahead of the next one. The page rows move the path and format out of the
    // shared facts, so a version that is also a page row would otherwise copy strings that were
    // already emptied.
    for (auto& m : page.members) apply(m.row_id, m, false);
    for (auto& r : page.rows) apply(r.id, r, true);
    auto member_map = stable_ids(member_ids);
    if (!member_map) return std::unexpected(member_map.error());
    // Only the members' identifiers are looked up in `merged`: their own,
    // else the one read with the page rows.
    for (std::size_t i = 0; i < member_ids.size(); ++i)
        if ((*member_map)[i]) {
            // Strings are moved out of the member list, which is finished with, but copied from
            // the page list below, which the row loop still needs.
            page.merged.emplace(member_ids[i], std::move(*(*member_map)[i]));
        } else if (auto it = std::ranges::find(page_ids, member_ids[i]); it != page_ids.end()) {
            if (const auto& own = (*page_map)[static_cast<std::size_t>(it - page_ids.begin())])
                page.merged.emplace(member_ids[i], *own);
        }
    // The groups point into page.members, and the pointers are handed on in page.versions. The
    // members must not grow or be reordered from here on, and the page must be moved rather than
    // copied, since a copy would still point into the original's members.
    std::map<std::string, std::vector<const VersionRow*>> groups;
    for (const auto& m : page.members) groups[m.identity_key].push_back(&m);

    std::map<std::string, std::int64_t> tally;
    page.ids.reserve(page.rows.size());
    page.versions.reserve(page.rows.size());
    for (std::size_t i = 0; i < page.rows.size(); ++i) {
        const OverviewRow& r = page.rows[i];
        ++tally[r.artwork_source];
        std::string id;
        // Three sources are tried in turn: the batch result, a single lookup, and an identifier
        // derived from artist, title and year. A failed single lookup does not fail the page; it
        // falls through to the derived one.
        if (auto& stored = (*page_map)[i]) {
            id = std::move(*stored);
        } else if (auto one = db::fetch_stable_id(conn, "album", r.id); one && *one) {
            id = **one;
        } else {
            id = db::format_stable_id("album", db::album_fingerprint(r.artist_name, r.title, r.year));
        }
        page.ids.push_back(std::move(id));
        auto group =
            groups.empty() || blank_unicode(r.identity_key) ? groups.end() : groups.find(r.identity_key);
        // An empty list is the sign that the album has no group; get_albums then writes the album
        // as its own version.
        page.versions.push_back(group != groups.end() ? group->second : std::vector<const VersionRow*>{});
    }

    // The page statement counted the canonical albums on its way; only an
    // empty page needs the count on its own.
    auto total = page.rows.empty() ? count_canonical_albums(conn)
                                   : core::Result<std::int64_t>(page.rows.front().canonical_total);
    if (!total) return std::unexpected(total.error());
    page.total = *total;
    return finish(std::move(tally));
}

// Reports one successful read to the observer, the log and the diagnostic events. The duration
// covers the read of the page, not the building of the answer.
void report_album_page(ReadObserver& observer, const AlbumPage& page) {
    const AlbumPageReport& r = page.report;
    observer.note_read_during_scan("get_albums", r.elapsed_ms);
    observer.record_get_albums_latency(r.elapsed_ms, page.size(), page.total);
    VLOG_INFO(kTarget, "[library] get_albums duration_ms={} limit={} offset={} sort={} returned={} total={}",
              r.elapsed_ms, r.limit, r.offset, r.sort, page.size(), page.total);
    core::Json sources = core::Json::object();
    for (const auto& [k, n] : r.artwork_sources) sources[k] = n;
    core::write_diagnostic_event("debug", "library", "get_albums",
                                 core::Json{{"duration_ms", r.elapsed_ms},
                                            {"limit", r.limit},
                                            {"offset", r.offset},
                                            {"sort", r.sort},
                                            {"count", page.size()},
                                            {"total", page.total},
                                            {"artwork_sources", std::move(sources)}});
}

}  // namespace

core::Result<core::Json> CatalogQueries::get_albums(Database& conn, const std::optional<ListParams>& params) {
    // Called without a cache, so the page always comes as rows and the loop below can rely on
    // them; kept objects are out of reach here.
    auto page = read_album_page(conn, params);
    if (!page) return std::unexpected(page.error());
    report_album_page(observer_, *page);
    MachineIdOnce machine(machine_);
    core::Json albums = core::Json::array();
    for (std::size_t i = 0; i < page->rows.size(); ++i) {
        const std::string& id = page->ids[i];
        core::Json versions = core::Json::array();
        if (!page->versions[i].empty()) {
            for (const auto* v : page->versions[i]) versions.push_back(member_version(id, *v, page->merged));
        } else {
            versions.push_back(self_version(id, page->rows[i]));
        }
        albums.push_back(album_json(page->rows[i], id, std::move(versions), machine));
    }
    core::Json answer{{"total", page->total}, {"total_count", page->total}, {"version", page->version}};
    // The same list is given under two names. The copy has to come before the move, or items would
    // be empty.
    answer["items"] = albums;
    answer["albums"] = std::move(albums);
    observer_.attach_snapshot_meta(answer, page->version);
    return answer;
}

core::Result<AlbumPageRead> CatalogQueries::read_albums_text(Database& conn,
                                                             const std::optional<ListParams>& params,
                                                             const AlbumPageStamp& stamp) {
    MachineIdOnce machine(machine_);
    // Made before the read because the cache needs it to tell whether kept objects fit this
    // request: it combines the machine id, the caller's if there is no local one, with the cover
    // base. A null cache is accepted and simply gives a normal read.
    const std::string text_stamp =
        album_text_stamp(machine.get().empty() ? stamp.machine_id : machine.get(), stamp.cover_base);
    auto page = read_album_page(conn, params, stamp.kept.get(), stamp.generation, &text_stamp);
    if (!page) return std::unexpected(page.error());
    core::Json top{{"total", page->total}, {"total_count", page->total}, {"version", page->version}};
    observer_.attach_snapshot_meta(top, page->version);
    // The caller's machine id only fills a gap: a missing, null or empty value is replaced, and
    // one set by the observer stays.
    if (auto it = top.find("machine_id");
        it == top.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty()))
        top["machine_id"] = stamp.machine_id;
    return AlbumPageRead{std::move(*page), std::move(top), machine.get()};
}

// Takes no connection, so the database can be released before the text is written. The page is
// reported here and not in the read half, so a page that is read but not written leaves no report.
AlbumPageText CatalogQueries::write_albums_text(const AlbumPageRead& read, const AlbumPageStamp& stamp) {
    report_album_page(observer_, read.page);
    return AlbumPageText{write_album_page_text(read.page, read.local_machine_id, stamp, read.top), read.top};
}

core::Result<AlbumPageText> CatalogQueries::get_albums_text(Database& conn,
                                                            const std::optional<ListParams>& params,
                                                            const AlbumPageStamp& stamp) {
    // The two halves run back to back and must get the same stamp, since the read may have picked
    // kept objects by it.
    auto read = read_albums_text(conn, params, stamp);
    if (!read) return std::unexpected(read.error());
    return write_albums_text(*read, stamp);
}

}  // namespace velmora::library
