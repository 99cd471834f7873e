// One album with its tracks, composers, genre, covers and identifiers.
#include <fmt/format.h>

#include "engine/db/catalog_additions.hpp"
#include "engine/db/schema_probe.hpp"
#include "engine/db/stable_ids.hpp"
#include "library/read/album_detail.hpp"
#include "library/read/catalog_queries.hpp"
#include "library/read/query_support.hpp"
#include "library/read/track_fields.hpp"

namespace velmora::library {

namespace db = engine::db;

namespace {

// Builds the JSON answer for one album: the given identifier is resolved to a row id, the album
// row and its present tracks are read by two statements, and both are joined with their stable
// identifiers and the catalog version. Columns are read by position, so each select list and the
// index lists in load_album_detail must change together. An identifier that resolves to nothing
// and an album with no present track end in the not-found error; a failed read ends in its own
// error.
constexpr const char* kAlbumSql =
    "SELECT a.id, COALESCE(a.title, '') AS title, COALESCE(ar.name, '') AS artist_name, a.year, "
    "COALESCE(NULLIF(TRIM(a.genre), ''), (SELECT GROUP_CONCAT(gname, ', ') FROM (SELECT g.name AS gname, "
    "COUNT(*) AS cnt FROM tracks t INNER JOIN track_genres tg ON tg.track_id = t.id INNER JOIN genres g "
    "ON g.id = tg.genre_id WHERE t.album_id = a.id AND t.status = 'present' GROUP BY g.name ORDER BY cnt "
    "DESC, gname ASC)), '') AS "
    "genre, "
    "COALESCE(a.track_count, 0) AS track_count, "
    "COALESCE((SELECT SUM(COALESCE(t.duration_ms, 0)) FROM tracks t WHERE t.album_id = a.id AND t.status = "
    "'present'), 0) AS "
    "total_duration, "
    "COALESCE(a.cover_art_url, '') AS cover_art_url, "
    "COALESCE((SELECT aw.hash FROM artwork aw WHERE aw.id = a.artwork_id AND aw.source = 'embedded' LIMIT "
    "1), '') "
    "AS embedded_cover_hash, "
    "COALESCE((SELECT aw.hash FROM artwork aw WHERE aw.id = a.artwork_id AND aw.source = 'folder' LIMIT 1), "
    "'') "
    "AS folder_cover_hash, "
    "'' AS format, NULL AS bit_depth, NULL AS sample_rate, COALESCE(a.created_at, '') AS created_at, "
    "COALESCE(a.updated_at, '') AS updated_at, '' AS source_id, '' AS machine_id, COALESCE(a.label, '') AS "
    "label, "
    "COALESCE(a.release_date, '') AS release_date, "
    "COALESCE(a.enrichment_attempted_at, '') AS enrichment_attempted_at, COALESCE(ar.biography, '') AS "
    "artist_bio, "
    "COALESCE(a.cover_art_thumb_hash, '') AS cover_art_thumb_hash, "
    "COALESCE((SELECT MIN(f.absolute_path) FROM tracks t JOIN files f ON f.id = t.file_id "
    "WHERE t.album_id = a.id AND t.status = 'present'), '') AS sample_file_path "
    "FROM albums a LEFT JOIN artists ar ON ar.id = a.album_artist_id WHERE a.id = ?1";

}  // namespace

// The composer expression is pasted in as SQL text, not bound, so it must be a valid expression
// over the aliases used here, such as t for the track. The one bound value, ?1, is the album's row
// id. Integer division turns milliseconds into whole seconds, so 215999 becomes 215. A missing
// disc or track number sorts as 0.
std::string build_album_tracks_query(std::string_view composer_expr) {
    return fmt::format(
        "SELECT t.id, COALESCE(t.title, '') AS title, COALESCE(t.track_number, 0) AS track_number, "
        "COALESCE(t.disc_number, 0) AS disc_number, COALESCE(t.duration_ms, 0) / 1000 AS duration, "
        "UPPER({0}) AS format, t.bit_depth, t.sample_rate, COALESCE(f.absolute_path, '') AS file_path, "
        "'' AS machine_id, /*album-open-artist-unwrapped*/{1} AS artist_name, COALESCE(t.lyrics, '') AS "
        "lyrics, "
        "COALESCE(t.lyrics_source, '') AS lyrics_source, COALESCE({2}, '') AS composer "
        "FROM tracks t LEFT JOIN albums al ON al.id = t.album_id LEFT JOIN artists ar ON ar.id = "
        "al.album_artist_id "
        "LEFT JOIN files f ON f.id = t.file_id WHERE t.album_id = ?1 AND t.status = 'present' "
        "ORDER BY COALESCE(t.disc_number, 0), COALESCE(t.track_number, 0), COALESCE(t.title, '')",
        kFormatLabelExpr, kPerformerArtistExpr, composer_expr);
}

// The steps run in a fixed order because each needs the one before: row id, album head, album
// fingerprint, tracks, track identifiers. The two not-found exits give the same message, so a
// caller can't tell an unknown identifier from an album whose tracks have all gone missing.
core::Result<core::Json> CatalogQueries::load_album_detail(Database& conn, const std::string& id) {
    auto not_found = [&] { return core::fail(fmt::format("album not found for id '{}'", id)); };
    auto row_id = db::resolve_stable_id_or_alias(conn, "album", id);
    if (!row_id) return std::unexpected(row_id.error());
    if (!*row_id) return not_found();

    auto st = conn.prepare(kAlbumSql);
    if (!st) return fail_step("prepare album query failed", st.error());
    if (auto b = st->bind(1, **row_id); !b) return fail_step("album query failed", b.error());
    struct AlbumHead {
        std::vector<std::string> text;
        std::optional<std::int64_t> year;
        std::int64_t track_count = 0, total_duration = 0;
    };
    auto found = one_row(*st, [](auto& row) -> db::SqlResult<AlbumHead> {
        // The vector has one slot per selected column, so text[22] is column 22, the sample path.
        // The slots of columns 0, 3, 5, 6, 11 and 12 stay empty because the loop skips them. A
        // column added in the middle of the statement shifts the indexes used from here down to
        // the album object.
        AlbumHead h{std::vector<std::string>(23), row.opt_int64(3), row.int64(5), row.int64(6)};
        for (int c : {1, 2, 4, 7, 8, 9, 10, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22}) {
            auto t = row.req_text(c);
            if (!t) return std::unexpected(t.error());
            h.text[c] = std::move(*t);
        }
        return h;
    });
    if (!found) return fail_step("album query failed", found.error());
    // The identifier resolved to a row id but no album row came back; this is reported as a failed
    // query, not as not found.
    if (!*found) return fail_step("album query failed", db::no_rows_error());
    if (!**found) return fail_step("album query failed", (*found)->error());
    const AlbumHead head = std::move(***found);
    const std::vector<std::string>& text = head.text;
    const std::optional<std::int64_t> year = head.year;
    const std::int64_t track_count = head.track_count, total_duration = head.total_duration;
    // Replacing the value destroys the finished album statement here instead of at the end of the
    // method. The head was moved out above and owns its strings.
    st = std::unexpected(db::SqliteError{});

    auto stored = db::fetch_stable_id(conn, "album", **row_id);
    if (!stored) return std::unexpected(stored.error());
    // Computed even when the album has a stored identifier, because tracks without one derive
    // theirs from it further down.
    const std::string album_fp = db::album_fingerprint(text[2], text[1], year);
    // A stored identifier wins over one derived from the fingerprint.
    const std::string album_id = stored->value_or(db::format_stable_id("album", album_fp));

    // In a catalog without the track_artists table the literal NULL takes the subquery's place,
    // since naming a missing table would make the statement fail to prepare. The outer COALESCE
    // then gives an empty composer. DISTINCT keeps a name credited twice from being listed twice.
    std::string composer =
        db::catalog_table_exists(conn, "track_artists")
            ? "(SELECT GROUP_CONCAT(DISTINCT ac.name) FROM track_artists ta INNER JOIN artists ac ON ac.id = "
              "ta.artist_id WHERE ta.track_id = t.id AND ta.role = 'composer')"
            : "NULL";
    struct TrackRow {
        std::int64_t id, track_number, disc_number, duration;
        std::optional<std::int64_t> bit_depth, sample_rate;
        std::string title, format, file_path, machine_id, artist, lyrics, lyrics_source, composer;
    };
    std::vector<TrackRow> rows;
    auto tracks = conn.prepare(build_album_tracks_query(composer));
    if (!tracks) return fail_step("prepare tracks by album failed", tracks.error());
    if (auto b = tracks->bind(1, **row_id); !b) return fail_step("query tracks by album failed", b.error());
    auto read = for_each_row(*tracks, [&](auto& row) -> db::SqlStatus {
        TrackRow r{};
        // texts and cols are parallel lists: index 2 of both pairs file_path with column 8. A new
        // text field goes into both at the same place, and the loop bound of 8 rises with it.
        std::string* texts[] = {&r.title,  &r.format, &r.file_path,     &r.machine_id,
                                &r.artist, &r.lyrics, &r.lyrics_source, &r.composer};
        int cols[] = {1, 5, 8, 9, 10, 11, 12, 13};
        for (int i = 0; i < 8; ++i) {
            auto t = row.req_text(cols[i]);
            if (!t) return std::unexpected(t.error());
            *texts[i] = std::move(*t);
        }
        std::int64_t* ints[] = {&r.id, &r.track_number, &r.disc_number, &r.duration};
        int icols[] = {0, 2, 3, 4};
        for (int i = 0; i < 4; ++i) {
            auto v = row.req_int64(icols[i]);
            if (!v) return std::unexpected(v.error());
            *ints[i] = *v;
        }
        // Depth and rate have no default in the SQL, so they are read as optional and a NULL stays
        // distinct from 0.
        r.bit_depth = row.opt_int64(6);
        r.sample_rate = row.opt_int64(7);
        rows.push_back(std::move(r));
        return {};
    });
    if (!read) return fail_step("read album track row failed", read.error());
    // Missing tracks stay for a relink, but nothing of them plays: an album
    // with no present track is gone.
    if (rows.empty()) return not_found();
    std::vector<std::int64_t> ids;
    for (const auto& r : rows) ids.push_back(r.id);
    auto track_ids = db::fetch_stable_ids_batch(conn, "track", ids);
    if (!track_ids) return std::unexpected(track_ids.error());

    MachineIdOnce machine(machine_);
    core::Json track_list = core::Json::array();
    for (const auto& r : rows) {
        auto it = track_ids->find(r.id);
        // The derived identifier rests on the album fingerprint plus disc, track number and title,
        // and is not stored here.
        std::string tid = it != track_ids->end()
                              ? it->second
                              : db::format_stable_id("track", db::track_fingerprint(album_fp, r.disc_number,
                                                                                    r.track_number, r.title));
        track_list.push_back(core::Json{{"artist", text_or_null(r.artist)},
                                        {"bit_depth", int_or_null(r.bit_depth)},
                                        {"composer", text_or_null(r.composer)},
                                        {"disc_number", r.disc_number},
                                        {"duration", r.duration},
                                        {"file_path", text_or_null(r.file_path)},
                                        {"format", text_or_null(r.format)},
                                        {"id", tid},
                                        {"lyrics", text_or_null(r.lyrics)},
                                        {"lyrics_source", text_or_null(r.lyrics_source)},
                                        {"machine_id", machine_id_value(r.machine_id, machine)},
                                        {"sample_rate", int_or_null(r.sample_rate)},
                                        {"title", r.title},
                                        {"track_number", r.track_number}});
    }
    // The statement selects no album-wide format, depth or rate; those values sit on the tracks.
    // track_count is the count stored on the album row, not the length of the tracks list, and
    // total_duration is a sum in milliseconds while a track's duration is in seconds. The folder
    // comes from the smallest present path: with /m/a/01.flac and /m/a/02.flac it is /m/a.
    core::Json album{{"album_key", album_id},
                     {"artist_bio", text_or_null(text[20])},
                     {"artist_name", text[2]},
                     {"bit_depth", nullptr},
                     {"cover_art_thumb_hash", text_or_null(text[21])},
                     {"cover_art_url", text_or_null(text[7])},
                     {"created_at", text[13]},
                     {"embedded_cover_hash", text_or_null(text[8])},
                     {"enrichment_attempted_at", text_or_null(text[19])},
                     {"folder_cover_hash", text_or_null(text[9])},
                     {"format", text_or_null(text[10])},
                     {"genre", text_or_null(text[4])},
                     {"id", album_id},
                     {"label", text_or_null(text[17])},
                     {"library_folder_path", album_folder_value(text[22])},
                     {"machine_id", machine_id_value(text[16], machine)},
                     {"release_date", text_or_null(text[18])},
                     {"sample_file_path", text_or_null(text[22])},
                     {"sample_rate", nullptr},
                     {"source_id", text_or_null(text[15])},
                     {"title", text[1]},
                     {"total_duration", total_duration},
                     {"track_count", track_count},
                     {"updated_at", text[14]},
                     {"year", int_or_null(year)}};
    auto version = db::read_catalog_version(conn);
    if (!version) return std::unexpected(version.error());
    return core::Json{{"album", std::move(album)},
                      {"success", true},
                      {"tracks", std::move(track_list)},
                      {"version", *version}};
}

}  // namespace velmora::library
