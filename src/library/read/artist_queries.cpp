// Artists, one artist, record labels, composers, the empty search, version.
#include <fmt/format.h>

#include "core/text.hpp"
#include "engine/db/catalog_additions.hpp"
#include "engine/db/schema_probe.hpp"
#include "engine/db/stable_ids.hpp"
#include "library/read/catalog_queries.hpp"
#include "library/read/query_support.hpp"
#include "library/read/track_fields.hpp"

namespace velmora::library {

namespace db = engine::db;

namespace {

// Correlated on `ar.id`, so it works only inside a query that aliases `artists` as `ar`. An album
// qualifies once at least one track row points to it; the selected 1 is never read, since the text
// is used inside EXISTS.
constexpr const char* kAlbumWithTracks =
    "SELECT 1 FROM albums a WHERE a.album_artist_id = ar.id AND EXISTS (SELECT 1 FROM tracks t WHERE "
    "t.album_id = "
    "a.id)";

// Returns a scalar subquery to splice into a SELECT list whose artist alias is `ar`. With
// `track_artists` it counts link rows rather than distinct tracks, so a track linked to the artist
// under two roles adds 2. Without that table an artist is credited with the tracks on the albums
// that name them as album artist.
std::string track_count_expr(bool track_artists) {
    return track_artists ? "(SELECT COUNT(*) FROM track_artists ta WHERE ta.artist_id = ar.id)"
                         : "(SELECT COUNT(*) FROM tracks t JOIN albums a ON a.id = t.album_id "
                           "WHERE a.album_artist_id = ar.id)";
}

// The keep condition shared with the artist count.
std::string artist_kept(bool track_artists) {
    // With `track_artists` the result is two EXISTS terms joined by a top-level OR, so whoever
    // splices it must put it in parentheses. Without them a following AND would bind to the second
    // term only, and artists with albums would skip the search filter.
    std::string s = fmt::format("EXISTS ({})", kAlbumWithTracks);
    if (track_artists)
        s += " OR EXISTS (SELECT 1 FROM track_artists ta INNER JOIN tracks t ON t.id = ta.track_id "
             "WHERE ta.artist_id = ar.id)";
    return s;
}

// The stored identifier wins. Without one, the id is built from the fingerprint of the name alone,
// so the row number plays no part in it. A failed lookup is passed on as an error and does not
// fall back to the computed id.
core::Result<std::string> artist_id(Database& conn, std::int64_t row_id, const std::string& name) {
    auto stored = db::fetch_stable_id(conn, "artist", row_id);
    if (!stored) return std::unexpected(stored.error());
    return stored->value_or(db::format_stable_id("artist", db::artist_fingerprint(name)));
}

// "3, 4,x" -> stored album identifiers; rows without one are left out.
core::Json album_id_list(Database& conn, const std::optional<std::string>& concatenated) {
    core::Json out = core::Json::array();
    // GROUP_CONCAT gives NULL when a group has no non-null value, for instance a composer whose
    // tracks all lack an album. That becomes an empty array, not JSON null.
    if (!concatenated) return out;
    std::string_view rest = *concatenated;
    while (true) {
        // For the last piece `comma` is npos, and substr(0, npos) takes all that is left. In "3,
        // 4,x" the second piece is " 4": the first and last non-blank positions are both 1, so
        // substr(1, 1) yields "4". The piece "x" fails to parse and is dropped.
        auto comma = rest.find(',');
        std::string_view piece = rest.substr(0, comma);
        auto b = piece.find_first_not_of(" \t\r\n");
        auto e = piece.find_last_not_of(" \t\r\n");
        // A blank piece, as between the commas of "3,,4", has no first non-blank position and is
        // skipped before `e - b + 1` is worked out from npos.
        if (b != std::string_view::npos) {
            // A number that does not parse, a failed lookup and an album without a stored id are
            // all passed over silently, so the array can be shorter than the album count reported
            // beside it.
            if (auto n = core::parse_int_plus<std::int64_t>(piece.substr(b, e - b + 1)))
                if (auto id = db::fetch_stable_id(conn, "album", *n); id && *id) out.push_back(**id);
        }
        // Tested after the piece is handled, so the last one is not lost. It must also come before
        // remove_prefix: npos + 1 wraps to 0, nothing would be removed and the loop would never
        // end.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

// Takes the answer by value and adds the version as a top-level key, so callers pass an object. If
// the version can't be read the whole answer is given up, even though its rows were already
// collected.
core::Result<core::Json> with_version(Database& conn, core::Json answer) {
    auto version = db::read_catalog_version(conn);
    if (!version) return std::unexpected(version.error());
    answer["version"] = *version;
    return answer;
}

}  // namespace

core::Result<core::Json> CatalogQueries::list_artists(Database& conn,
                                                      const std::optional<ListParams>& params) {
    const Paging paging = effective_paging(params, 500);
    // Probed once and handed to both SQL builders, so that the count column and the keep condition
    // draw on the same tables within one query.
    const bool ta = db::catalog_table_exists(conn, "track_artists");
    // The first placeholder takes the count expression, the second the keep condition, in the
    // parentheses its OR needs. A NULL ?3 switches the search off. Otherwise instr looks for a
    // plain substring, so % and _ match only themselves. Only the name is lowered here, so the
    // needle has to arrive in lower case. Here `album_count` leaves out albums without tracks.
    const std::string sql = fmt::format(
        "SELECT ar.id, COALESCE(ar.name, '') AS name, COALESCE(ar.image_url, ''), COALESCE(ar.image_source, "
        "''), "
        "COALESCE(ar.enrichment_attempted_at, ''), (SELECT COUNT(*) FROM albums a WHERE a.album_artist_id = "
        "ar.id "
        "AND EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = a.id)) AS album_count, {} AS track_count "
        "FROM artists ar WHERE ({}) AND (?3 IS NULL OR instr(lower(COALESCE(ar.name, '')), ?3) > 0) "
        "ORDER BY COALESCE(ar.name, '') LIMIT ?1 OFFSET ?2",
        track_count_expr(ta), artist_kept(ta));
    struct Row {
        std::int64_t id, album_count, track_count;
        std::string name, image_url, image_source, enriched;
    };
    std::vector<Row> rows;
    // The array order is the parameter order: limit is ?1, offset is ?2 and the needle is ?3.
    const db::SqlValue page[] = {paging.limit, paging.offset, search_needle(params)};
    auto st = for_each_row(
        conn, sql, page, {"prepare artists query failed", "query artists failed", "read artist row failed"},
        [&](const db::Statement& s) -> db::SqlStatus {
            // Aggregate initialisation follows the member order, which puts the integers first;
            // hence columns 0, 5 and 6 come before 1 to 4. Reordering the members of Row or the
            // SELECT list means reordering this line too.
            Row r{s.int64(0), s.int64(5), s.int64(6), s.text(1), s.text(2), s.text(3), s.text(4)};
            rows.push_back(std::move(r));
            return {};
        });
    if (!st) return std::unexpected(st.error());
    core::Json artists = core::Json::array();
    // The ids are looked up after the page has been read in full, one lookup for each artist. One
    // failing lookup fails the whole list, unlike the album ids of labels and composers, which are
    // merely left out.
    for (const auto& r : rows) {
        auto id = artist_id(conn, r.id, r.name);
        if (!id) return std::unexpected(id.error());
        artists.push_back(core::Json{{"album_count", r.album_count},
                                     {"enrichment_attempted_at", text_or_null(r.enriched)},
                                     {"id", *id},
                                     {"image_source", text_or_null(r.image_source)},
                                     {"image_url", text_or_null(r.image_url)},
                                     {"name", r.name},
                                     {"track_count", r.track_count}});
    }
    // This call gets neither the search text nor the paging, so the total describes the catalog
    // and not the page returned.
    auto stats = count_catalog_entities(conn);
    if (!stats) return std::unexpected(stats.error());
    return with_version(conn,
                        with_items(core::Json{{"total", stats->artists}}, "artists", std::move(artists)));
}

core::Result<core::Json> CatalogQueries::load_artist_detail(Database& conn, const std::string& id) {
    auto row_id = db::resolve_stable_id_or_alias(conn, "artist", id);
    // Two layers to unwrap: an error means that the lookup itself failed, while an empty optional
    // means that no artist goes by this id or alias.
    if (!row_id) return std::unexpected(row_id.error());
    if (!*row_id) return core::fail(fmt::format("artist not found for id '{}'", id));
    const bool ta = db::catalog_table_exists(conn, "track_artists");
    // The album count here takes in every album of the artist, with or without tracks, so it can
    // be higher than the figure list_artists gives for the same artist.
    auto st = conn.prepare(fmt::format(
        "SELECT ar.id, COALESCE(ar.name, ''), COALESCE(ar.image_url, ''), COALESCE(ar.image_source, ''), "
        "COALESCE(ar.biography, ''), COALESCE(ar.enrichment_attempted_at, ''), "
        "(SELECT COUNT(*) FROM albums a WHERE a.album_artist_id = ar.id), {} FROM artists ar WHERE ar.id = "
        "?1",
        track_count_expr(ta)));
    if (!st) return fail_step("artist query failed", st.error());
    if (auto b = st->bind(1, **row_id); !b) return fail_step("artist query failed", b.error());
    auto found = one_row(*st, [](auto& row) {
        return core::Json{{"album_count", row.int64(6)},
                          {"biography", text_or_null(row.text(4))},
                          {"enrichment_attempted_at", text_or_null(row.text(5))},
                          {"image_source", text_or_null(row.text(3))},
                          {"image_url", text_or_null(row.text(2))},
                          {"name", row.text(1)},
                          {"track_count", row.int64(7)}};
    });
    if (!found) return fail_step("artist query failed", found.error());
    // Reached when the identifier resolved to a row number but `artists` has no such row. It is
    // reported as a failed query, not as the "not found" message above.
    if (!*found) return fail_step("artist query failed", db::no_rows_error());
    core::Json artist = std::move(**found);
    // The name is read back out of the JSON because the id is worked out after the row callback
    // has returned. It is a string even for a NULL name, thanks to the COALESCE in the query.
    auto aid = artist_id(conn, **row_id, artist["name"].get<std::string>());
    if (!aid) return std::unexpected(aid.error());
    artist["id"] = *aid;
    return with_version(conn, core::Json{{"artist", std::move(artist)}, {"success", true}});
}

core::Result<core::Json> CatalogQueries::list_record_labels(Database& conn,
                                                            const std::optional<ListParams>& params) {
    const Paging paging = effective_paging(params, 500);
    // A catalog without the table or the column answers successfully with no labels. Both list
    // keys are still present, so readers of either find an array.
    if (!db::catalog_table_exists(conn, "albums") || !db::table_has_column(conn, "albums", "record_label"))
        return with_version(
            conn, core::Json{{"items", core::Json::array()}, {"labels", core::Json::array()}, {"total", 0}});
    struct Row {
        std::string name;
        std::int64_t count;
        std::optional<std::string> ids;
    };
    std::vector<Row> rows;
    const db::SqlValue page[] = {paging.limit, paging.offset};
    // Grouping is by the trimmed text, so " Blue" and "Blue " form one label with a count of 2.
    // GROUP_CONCAT joins the album row numbers with its default comma, the separator album_id_list
    // splits on.
    auto st = for_each_row(
        conn,
        "SELECT TRIM(record_label) AS name, COUNT(*) AS album_count, GROUP_CONCAT(id) AS album_row_ids FROM "
        "albums "
        "WHERE record_label IS NOT NULL AND TRIM(record_label) != '' GROUP BY TRIM(record_label) "
        "ORDER BY TRIM(record_label) LIMIT ?1 OFFSET ?2",
        page, {"prepare labels query failed", "query labels failed", "read label row failed"},
        [&](const db::Statement& s) -> db::SqlStatus {
            rows.push_back({s.text(0), s.int64(1), s.opt_text(2)});
            return {};
        });
    if (!st) return std::unexpected(st.error());
    core::Json labels = core::Json::array();
    for (const auto& r : rows)
        labels.push_back(core::Json{{"album_count", r.count},
                                    {"album_ids", album_id_list(conn, r.ids)},
                                    {"count", r.count},
                                    {"name", r.name}});
    // Counts the groups, not the albums, and ignores the paging. Its WHERE and GROUP BY must stay
    // the same as those of the page query, or the total would no longer match the labels that
    // paging can reach.
    auto total = count_of(
        conn, "count labels",
        "SELECT COUNT(*) FROM (SELECT TRIM(record_label) FROM albums WHERE record_label IS NOT NULL AND "
        "TRIM(record_label) != '' GROUP BY TRIM(record_label))");
    if (!total) return std::unexpected(total.error());
    return with_version(conn, with_items(core::Json{{"total", *total}}, "labels", std::move(labels)));
}

core::Result<core::Json> CatalogQueries::list_composers(Database& conn,
                                                        const std::optional<ListParams>& params) {
    const Paging paging = effective_paging(params, 500);
    if (!db::catalog_table_exists(conn, "track_artists"))
        return with_version(
            conn,
            core::Json{{"composers", core::Json::array()}, {"items", core::Json::array()}, {"total", 0}});
    struct Row {
        std::string name;
        std::int64_t albums, tracks;
        std::optional<std::string> ids;
    };
    std::vector<Row> rows;
    const db::SqlValue page[] = {paging.limit, paging.offset};
    // Artists are merged by exact name, so rows sharing a name become one composer. Links on
    // tracks of albums 3, 3 and 4 give an album count of 2, a track count of 3 and the ids "3,4".
    // A track without an album adds to the track count only, since COUNT(DISTINCT) skips NULL.
    auto st = for_each_row(
        conn,
        "SELECT ar.name, COUNT(DISTINCT t.album_id) AS album_count, COUNT(*) AS track_count, "
        "GROUP_CONCAT(DISTINCT t.album_id) AS album_row_ids FROM track_artists ta "
        "INNER JOIN artists ar ON ar.id = ta.artist_id INNER JOIN tracks t ON t.id = ta.track_id "
        "WHERE ta.role = 'composer' AND TRIM(COALESCE(ar.name, '')) != '' GROUP BY ar.name ORDER BY ar.name "
        "LIMIT ?1 OFFSET ?2",
        page, {"prepare composers query failed", "query composers failed", "read composer row failed"},
        [&](const db::Statement& s) -> db::SqlStatus {
            // An error here goes back through the callback's status and ends the listing, so no
            // composer is added without a name.
            auto name = s.req_text(0);
            if (!name) return std::unexpected(name.error());
            rows.push_back({*name, s.int64(1), s.int64(2), s.opt_text(3)});
            return {};
        });
    if (!st) return std::unexpected(st.error());
    core::Json composers = core::Json::array();
    for (const auto& r : rows)
        composers.push_back(core::Json{{"album_count", r.albums},
                                       {"album_ids", album_id_list(conn, r.ids)},
                                       {"name", r.name},
                                       {"track_count", r.tracks}});
    // Repeats the joins, filter and grouping of the page query without its LIMIT; a change to
    // which composers are listed has to be made in both.
    auto total = count_of(
        conn, "count composers",
        "SELECT COUNT(*) FROM (SELECT ar.name FROM track_artists ta INNER JOIN artists ar ON ar.id = "
        "ta.artist_id WHERE ta.role = 'composer' AND TRIM(COALESCE(ar.name, '')) != '' GROUP BY ar.name)");
    if (!total) return std::unexpected(total.error());
    return with_version(conn, with_items(core::Json{{"total", *total}}, "composers", std::move(composers)));
}

// Touches the database only for the version, so a search with nothing to look for still tells the
// caller which catalog state it saw.
core::Result<core::Json> CatalogQueries::empty_search_answer(Database& conn) {
    return with_version(conn, core::Json{{"albums", core::Json::array()},
                                         {"artists", core::Json::array()},
                                         {"tracks", core::Json::array()}});
}

core::Result<core::Json> CatalogQueries::read_catalog_version_once(Database& conn) {
    return with_version(conn, core::Json::object());
}

}  // namespace velmora::library
