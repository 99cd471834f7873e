// The catalog's track list and one track by identifier.
#include <map>
#include <set>

#include <fmt/format.h>

#include "engine/db/catalog_additions.hpp"
#include "engine/db/stable_ids.hpp"
#include "engine/db/track_order.hpp"
#include "library/read/catalog_queries.hpp"
#include "library/read/query_support.hpp"
#include "library/read/track_fields.hpp"

namespace velmora::library {

namespace db = engine::db;

namespace {

// The columns of a page's tracks, in list order; `page` names the page's
// track ids with their sort keys k1..k5.
std::string rows_of_page_sql() {
    // list_catalog_tracks reads these columns by number, 0 (id) to 12 (album_id), so a change of
    // order here needs the same change there. The ORDER BY repeats the page's keys because a join
    // need not keep the order in which the CTE gave its rows.
    return fmt::format(
        "SELECT t.id, COALESCE(t.title, '') AS title, {0} AS artist_name, COALESCE(al.title, '') AS "
        "album_title, "
        "COALESCE(t.duration_ms, 0) / 1000 AS duration, UPPER({1}) AS format, t.bit_depth, t.sample_rate, "
        "COALESCE(f.absolute_path, '') AS file_path, '' AS machine_id, "
        "COALESCE(t.track_number, 0) AS track_number, COALESCE(t.disc_number, 0) AS disc_number, al.id AS "
        "album_id "
        "FROM page p JOIN tracks t ON t.id = p.id LEFT JOIN albums al ON al.id = t.album_id "
        "LEFT JOIN artists ar ON ar.id = al.album_artist_id LEFT JOIN files f ON f.id = t.file_id ORDER BY "
        "p.k1, p.k2, p.k3, p.k4, p.k5, p.id",
        kPerformerArtistExpr, kFormatLabelExpr);
}

// A search: the matching track ids are ordered first; the per-track
// expressions then run for the page only, not for every track.
std::string search_sql() {
    // ?1 is the limit, ?2 the offset and ?3 the search text. instr looks for plain text, so % and
    // _ match only themselves. The album artist is searched apart from the performers because the
    // performer expression falls back to that name only when a track has none. t.id ends the sort
    // so that tracks with equal keys keep one order from page to page.
    return fmt::format(
        "WITH page AS (SELECT t.id, COALESCE(ar.name, '') AS k1, COALESCE(al.title, '') AS k2, "
        "COALESCE(t.disc_number, 0) AS k3, COALESCE(t.track_number, 0) AS k4, COALESCE(t.title, '') AS k5 "
        "FROM tracks t LEFT JOIN albums al ON al.id = t.album_id LEFT JOIN artists ar ON ar.id = "
        "al.album_artist_id "
        "WHERE t.status = 'present' AND (instr(lower(COALESCE(t.title, '')), ?3) > 0 OR "
        "instr(lower({0}), ?3) > 0 "
        "OR instr(lower(COALESCE(ar.name, '')), ?3) > 0 OR instr(lower(COALESCE(al.title, '')), ?3) > 0) "
        "ORDER BY k1, k2, k3, k4, k5, t.id LIMIT ?1 OFFSET ?2)\n{1}",
        kPerformerArtistExpr, rows_of_page_sql());
}

// The whole list: the page seeks to its place in the catalog's kept track
// order instead of sorting every track.
std::string list_sql() {
    // The CTE text must define page with id and k1 to k5, since the SELECT that follows reads
    // those.
    return "WITH " + db::track_order_page_cte() + rows_of_page_sql();
}

// load_track_detail reads these columns by number: 0 is the title, 9 the artist, 10 the album.
// Track and disc number have no COALESCE, so a missing one reaches the answer as null where the
// list gives 0.
std::string detail_sql() {
    return fmt::format(
        "SELECT t.title, COALESCE(t.duration_ms, 0) / 1000, UPPER({0}), t.bit_depth, t.sample_rate, "
        "COALESCE(f.absolute_path, ''), '' AS machine_id, t.track_number, t.disc_number, {1}, "
        "COALESCE(al.title, '') FROM tracks t LEFT JOIN albums al ON al.id = t.album_id "
        "LEFT JOIN artists ar ON ar.id = al.album_artist_id LEFT JOIN files f ON f.id = t.file_id "
        "WHERE t.id = ?1 LIMIT 1",
        kFormatLabelExpr, kPerformerArtistExpr);
}

// Stored album fingerprints of a page, a chunk of ids per statement.
core::Result<std::map<std::int64_t, std::string>> album_fingerprints(
    Database& conn, const std::set<std::int64_t>& album_ids) {
    std::map<std::int64_t, std::string> out;
    std::vector<std::int64_t> ids(album_ids.begin(), album_ids.end());
    // Chunks bound the number of parameters in one statement: 1,200 ids run as 500, 500 and 200.
    // With no ids no statement runs and the map is empty.
    for (std::size_t start = 0; start < ids.size(); start += 500) {
        std::size_t n = std::min<std::size_t>(500, ids.size() - start);
        std::string sql =
            "SELECT row_id, fingerprint FROM stable_ids WHERE entity_type = 'album' AND row_id IN (";
        std::vector<db::SqlValue> params;
        for (std::size_t i = 0; i < n; ++i) {
            sql += i ? ",?" : "?";
            params.emplace_back(ids[start + i]);
        }
        sql += ")";
        auto r = for_each_row(
            conn, sql, params,
            {"fetch track album fp failed", "fetch track album fp failed", "fetch track album fp failed"},
            [&](const db::Statement& s) -> db::SqlStatus {
                if (auto fp = s.opt_text(1)) out[s.int64(0)] = *fp;
                return {};
            });
        if (!r) return std::unexpected(r.error());
    }
    return out;
}

}  // namespace

// Reads one page of rows by search or by the kept order, then looks up stable ids and album
// fingerprints for the whole page at once, and only then builds the JSON. A failed step ends the
// call with its error, so no partial page is returned.
core::Result<core::Json> CatalogQueries::list_catalog_tracks(Database& conn,
                                                             const std::optional<ListParams>& params) {
    const Paging paging = effective_paging(params, 500);
    struct Row {
        std::int64_t id = 0, duration = 0, track_number = 0, disc_number = 0;
        std::optional<std::int64_t> bit_depth, sample_rate, album_id;
        std::string title, artist, album_title, format, file_path, machine_id;
    };
    std::vector<Row> rows;
    const db::SqlValue needle = search_needle(params);
    // An empty variant means that there is no search text; it decides both the SQL and the
    // parameters that go with it.
    const bool search = !std::holds_alternative<std::monostate>(needle);
    std::vector<db::SqlValue> page{paging.limit, paging.offset};
    std::optional<db::TrackOrderStart> start;
    if (search) {
        page.push_back(needle);
    } else {
        auto found = db::track_order_start(conn, paging.offset);
        if (!found) return std::unexpected(found.error());
        start = std::move(*found);
        if (start) {
            // The start's skip takes the place of the offset, and its key parts follow. The values
            // are bound by position, so limit, skip and key must stay in this order.
            page = {paging.limit, start->skip};
            page.insert(page.end(), start->key.begin(), start->key.end());
        }
    }
    const RowReader read_row = [&](const db::Statement& s) -> db::SqlStatus {
        Row r;
        // Each array of targets pairs by position with an array of column numbers, so an entry
        // added to one needs its partner, and the loop bound changed with it.
        std::string* texts[] = {&r.title, &r.artist, &r.album_title, &r.format, &r.file_path, &r.machine_id};
        int cols[] = {1, 2, 3, 5, 8, 9};
        for (int i = 0; i < 6; ++i) {
            auto t = s.req_text(cols[i]);
            if (!t) return std::unexpected(t.error());
            *texts[i] = std::move(*t);
        }
        std::int64_t* ints[] = {&r.id, &r.duration, &r.track_number, &r.disc_number};
        int icols[] = {0, 4, 10, 11};
        for (int i = 0; i < 4; ++i) {
            auto v = s.req_int64(icols[i]);
            if (!v) return std::unexpected(v.error());
            *ints[i] = *v;
        }
        r.bit_depth = s.opt_int64(6);
        r.sample_rate = s.opt_int64(7);
        r.album_id = s.opt_int64(12);
        rows.push_back(std::move(r));
        return {};
    };
    core::Status st;
    // Past the end of the list: an empty page.
    if (search || start)
        st = for_each_row(conn, search ? search_sql() : list_sql(), page,
                          {"prepare tracks query failed", "query tracks failed", "read track row failed"},
                          read_row, Prepare::Cached);
    if (!st) return std::unexpected(st.error());

    // The set holds each album once, so twelve tracks of one album ask for one fingerprint.
    std::set<std::int64_t> album_ids;
    std::vector<std::int64_t> track_row_ids;
    for (const auto& r : rows) {
        if (r.album_id) album_ids.insert(*r.album_id);
        track_row_ids.push_back(r.id);
    }
    auto fps = album_fingerprints(conn, album_ids);
    if (!fps) return std::unexpected(fps.error());
    auto stored = db::fetch_stable_ids_batch(conn, "track", track_row_ids);
    if (!stored) return std::unexpected(stored.error());

    // Shared by the whole page. The SQL selects '' as machine_id, so each row takes the local id,
    // or null when that is empty.
    MachineIdOnce machine(machine_);
    core::Json tracks = core::Json::array();
    for (const auto& r : rows) {
        std::string id;
        // A stored id wins. Without one the id is formed from the album fingerprint, disc, track
        // number and title, with "unknown" for a track that has no album or whose album has no
        // stored fingerprint.
        if (auto it = stored->find(r.id); it != stored->end()) {
            id = it->second;
        } else {
            std::string album_fp = "unknown";
            if (r.album_id)
                if (auto f = fps->find(*r.album_id); f != fps->end()) album_fp = f->second;
            id = db::format_stable_id(
                "track", db::track_fingerprint(album_fp, r.disc_number, r.track_number, r.title));
        }
        // Album and artist each go out under two keys with the same value. An empty title stays
        // "", while an empty album, artist, path or format becomes null.
        tracks.push_back(core::Json{{"album", text_or_null(r.album_title)},
                                    {"album_title", text_or_null(r.album_title)},
                                    {"artist", text_or_null(r.artist)},
                                    {"artist_name", text_or_null(r.artist)},
                                    {"bit_depth", int_or_null(r.bit_depth)},
                                    {"disc_number", r.disc_number},
                                    {"duration", r.duration},
                                    {"file_path", text_or_null(r.file_path)},
                                    {"format", text_or_null(r.format)},
                                    {"id", id},
                                    {"machine_id", machine_id_value(r.machine_id, machine)},
                                    {"sample_rate", int_or_null(r.sample_rate)},
                                    {"title", r.title},
                                    {"track_number", r.track_number}});
    }
    // Counted apart from the page, so a short or empty page still carries the total.
    auto total = count_of(conn, "count listed tracks", db::track_order_total_sql());
    if (!total) return std::unexpected(total.error());
    auto version = db::read_catalog_version(conn);
    if (!version) return std::unexpected(version.error());
    return with_items(core::Json{{"total", *total}, {"version", *version}}, "tracks", std::move(tracks));
}

// Takes a stable id or an alias of one and answers with the id stored for the row, which may
// differ from the one passed in.
core::Result<core::Json> CatalogQueries::load_track_detail(Database& conn, const std::string& id) {
    auto row_id = db::resolve_stable_id_or_alias(conn, "track", id);
    if (!row_id) return std::unexpected(row_id.error());
    if (!*row_id) return core::fail(fmt::format("track not found for id '{}'", id));
    auto stored = db::fetch_stable_id(conn, "track", **row_id);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return core::fail(fmt::format("track stable id missing for row {}", **row_id));

    auto st = conn.prepare(detail_sql());
    if (!st) return fail_step("prepare local_library_get_track failed", st.error());
    if (auto b = st->bind(1, **row_id); !b) return fail_step("load track row failed", b.error());
    // The JSON is built inside the callback, while the statement stands on its row. Columns 0, 9
    // and 10 turn NULL into "" first, after which an empty album or artist becomes null but the
    // title stays "".
    auto found = one_row(*st, [&](auto& row) {
        // NULL becomes null, but empty text passes through as "", unlike in text_or_null.
        auto text_or_fallback = [&](int c) -> core::Json {
            auto t = row.opt_text(c);
            return t ? core::Json(*t) : core::Json(nullptr);
        };
        const std::string title = row.opt_text(0).value_or("");
        const std::string artist = row.opt_text(9).value_or("");
        const std::string album = row.opt_text(10).value_or("");
        return core::Json{{"album", text_or_null(album)},
                          {"album_title", text_or_null(album)},
                          {"artist", text_or_null(artist)},
                          {"artist_name", text_or_null(artist)},
                          {"bit_depth", int_or_null(row.opt_int64(3))},
                          {"disc_number", int_or_null(row.opt_int64(8))},
                          {"duration", int_or_null(row.opt_int64(1))},
                          {"file_path", text_or_fallback(5)},
                          {"format", text_or_fallback(2)},
                          {"id", **stored},
                          {"machine_id", text_or_fallback(6)},
                          {"sample_rate", int_or_null(row.opt_int64(4))},
                          {"title", title},
                          {"track_number", int_or_null(row.opt_int64(7))}};
    });
    if (!found) return fail_step("load track row failed", found.error());
    // The id resolved but the SELECT gave no row: an error, not a null track.
    if (!*found) return fail_step("load track row failed", db::no_rows_error());
    core::Json track = std::move(**found);
    auto version = db::read_catalog_version(conn);
    if (!version) return std::unexpected(version.error());
    return core::Json{{"success", true}, {"track", std::move(track)}, {"version", *version}};
}

}  // namespace velmora::library
