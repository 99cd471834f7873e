// Library statistics, cover statistics and the five catalog counts.
#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/log.hpp"
#include "engine/db/catalog_additions.hpp"
#include "engine/db/library_error.hpp"
#include "engine/db/schema_probe.hpp"
#include "library/read/catalog_queries.hpp"
#include "library/read/kept_stats.hpp"
#include "library/read/query_support.hpp"
#include "library/read/track_fields.hpp"
#include "library/read/track_totals.hpp"

namespace velmora::library {

namespace db = engine::db;

namespace {

constexpr const char* kTarget = "local_library::commands";
// The condition refers to the outer row as "a", so a query that embeds it must name the albums
// table "a". The same holds for the two conditions below.
constexpr const char* kPresentTrack =
    "EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = a.id AND t.status = 'present')";
constexpr const char* kCoverUrl = "(a.cover_art_url IS NOT NULL AND TRIM(a.cover_art_url) != '')";
// An album without an artwork id matches no row here, so the test is false for it and not null.
constexpr const char* kLocalArt =
    "EXISTS (SELECT 1 FROM artwork aw WHERE aw.id = a.artwork_id AND aw.source IN ('embedded', 'folder'))";
constexpr const char* kPlaceholderThumb = "0000000000000001";

// The condition is pasted into the statement as it stands, so it must be SQL text built from
// constants; outside values belong in bound parameters, as in the placeholder count further down.
core::Result<std::int64_t> count_albums(Database& conn, const std::string& where) {
    return count_of(conn, "count albums", "SELECT COUNT(*) FROM albums a WHERE " + where);
}

struct ArtCounts {
    std::int64_t embedded = 0, folder = 0, online = 0;
};
// Sorts albums by where their cover comes from. The three groups do not overlap: an artwork row
// has one source, and the online group leaves out albums with embedded or folder art. Their sum
// therefore counts an album at most once, which the "none" figures rely on.
core::Result<ArtCounts> art_counts(Database& conn, const char* track_cond) {
    auto with_art = [&](const char* source) {
        return count_of(conn, fmt::format("count {} art", source),
                        fmt::format("SELECT COUNT(*) FROM albums a JOIN artwork aw ON aw.id = a.artwork_id "
                                    "WHERE aw.source = '{}' AND {}",
                                    source, track_cond));
    };
    auto embedded = with_art("embedded");
    if (!embedded) return std::unexpected(embedded.error());
    auto folder = with_art("folder");
    if (!folder) return std::unexpected(folder.error());
    // A cover URL counts as online only when no local art stands before it. An album whose artwork
    // row has some other source still counts here if it has a URL.
    auto online = count_albums(conn, fmt::format("{} AND (a.artwork_id IS NULL OR NOT {}) AND {}", kCoverUrl,
                                                 kLocalArt, track_cond));
    if (!online) return std::unexpected(online.error());
    return ArtCounts{*embedded, *folder, *online};
}

struct EnrichmentCounts {
    std::int64_t retryable_pending = 0;
    bool banner = false;
};
// Counts the enrichment jobs that can still lead somewhere. A pending job counts only if its album
// or artist still exists and has no terminal reason, so jobs left behind by a settled or deleted
// row do not keep the banner up.
core::Result<EnrichmentCounts> enrichment_counts(Database& conn) {
    constexpr const char* kTypes =
        "('enrich_artist', 'enrich_album', 'enrich_artist_wiki', 'enrich_album_art', 'enrich_album_qobuz')";
    // The row id is cut from the job's path. "enrich:album:" has 13 characters and substr counts
    // from 1, so for "enrich:album:42" position 14 yields 42; "enrich:artist:" is one longer,
    // hence 15. A changed prefix needs a changed position.
    auto pending = count_of(
        conn, "count retryable enrichment",
        fmt::format(
            "SELECT COUNT(*) FROM scan_jobs sj WHERE sj.status = 'pending' AND sj.job_type IN {} AND ("
            "(sj.file_path GLOB 'enrich:album:*' AND EXISTS (SELECT 1 FROM albums al WHERE al.id = "
            "CAST(substr(sj.file_path, 14) AS INTEGER) AND al.enrichment_terminal_reason IS NULL)) OR "
            "(sj.file_path GLOB 'enrich:artist:*' AND EXISTS (SELECT 1 FROM artists ar WHERE ar.id = "
            "CAST(substr(sj.file_path, 15) AS INTEGER) AND ar.enrichment_terminal_reason IS NULL)))",
            kTypes));
    if (!pending) return std::unexpected(pending.error());
    auto running = count_of(
        conn, "count running enrichment",
        fmt::format("SELECT COUNT(*) FROM scan_jobs WHERE status = 'running' AND job_type IN {}", kTypes));
    if (!running) return std::unexpected(running.error());
    // Running jobs raise the banner but are not in the pending figure: 0 pending and 1 running
    // gives a count of 0 with the banner on.
    return EnrichmentCounts{*pending, *pending > 0 || *running > 0};
}

// Grouped by the label as reported, so every track counts once under it.
core::Json tracks_by_format(Database& conn) {
    // Failures here are logged and not returned: the caller gets the rows read so far, perhaps
    // none, and the remaining statistics still go out.
    core::Json by_format = core::Json::array();
    // Upper-casing happens before grouping, so "flac" and "FLAC" share one row, and a null or
    // blank label becomes "UNKNOWN". The left join keeps tracks that have no file row.
    const std::string formats_sql = fmt::format(
        "SELECT UPPER(COALESCE(NULLIF(TRIM({}), ''), 'unknown')) AS fmt, COUNT(*) AS n FROM tracks t "
        "LEFT JOIN files f ON f.id = t.file_id GROUP BY fmt ORDER BY n DESC",
        kFormatLabelExpr);
    if (auto st = conn.prepare(formats_sql); !st) {
        VLOG_ERROR(kTarget, "local_library_get_stats by_format prepare failed: {}", st.error().message);
    } else {
        bool any_row = false;
        auto read = for_each_row(*st, [&](auto& row) {
            // Set before the columns are read, so a walk that breaks off later is logged as a
            // failed row and not as a failed query.
            any_row = true;
            auto label = row.req_text(0);
            auto n = row.req_int64(1);
            if (!label || !n) {
                VLOG_ERROR(kTarget, "local_library_get_stats by_format row read failed: {}",
                           (!label ? label.error() : n.error()).message);
                // Leaves only this row out; the callback is still called for the next one.
                return;
            }
            by_format.push_back(core::Json{{"count", *n}, {"format", *label}});
        });
        if (!read && !any_row)
            VLOG_ERROR(kTarget, "local_library_get_stats by_format query failed: {}", read.error().message);
        else if (!read)
            VLOG_ERROR(kTarget, "local_library_get_stats by_format row read failed: {}",
                       read.error().message);
    }
    return by_format;
}

// An empty walk stays reported until the folder changes; a folder that has
// gone missing stays reported.
bool source_is_empty(const LibrarySourceEntry& s) {
    // A folder that cannot be reached at present says nothing about being empty.
    if (s.status == "offline" || s.status == "unmounted") return false;
    // Without a recorded folder time there is nothing to compare with, so the source is not
    // reported.
    if (s.last_walk_outcome != "empty" || !s.last_walk_folder_mtime) return false;
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::canonical(s.path, ec);
    // A path that cannot be resolved, such as one that no longer exists, is tried as stored; the
    // stat below then decides.
    if (ec) folder = s.path;
    struct stat sb {};
    // A folder that cannot be examined, or whose time lies before 1970, cannot show a change, so
    // the earlier finding stands.
    if (::stat(folder.c_str(), &sb) != 0 || sb.st_mtim.tv_sec < 0) return true;
    // Compared in whole seconds. With 1700000000 recorded, the same value now keeps the source
    // reported, and 1700000005, after a file was added, ends it before any new walk.
    return sb.st_mtim.tv_sec == *s.last_walk_folder_mtime;
}

}  // namespace

std::string to_debug_text(const CatalogStats& s) {
    return fmt::format(
        "CatalogStats {{ albums: {}, artists: {}, tracks: {}, albums_all: {}, artists_all: {} }}", s.albums,
        s.artists, s.tracks, s.albums_all, s.artists_all);
}

// Makes five counts on one connection; the first that fails ends the call, so a partly filled
// result is not returned.
core::Result<CatalogStats> count_catalog_entities(Database& conn) {
    CatalogStats s;
    // What the grid shows: albums and artists with a present track.
    auto albums = conn.query_int(std::string("SELECT COUNT(*) FROM albums a WHERE ") + kPresentTrack);
    if (!albums) return engine::db::fail_step("count indexed albums failed", albums.error());
    s.albums = *albums;
    // An artist counts through an album of their own that has a present track. The tests are
    // joined by OR in one WHERE, so an artist who meets both still counts once.
    std::string artists_sql =
        "SELECT COUNT(*) FROM artists ar WHERE EXISTS (SELECT 1 FROM albums a WHERE a.album_artist_id = "
        "ar.id AND " +
        std::string(kPresentTrack) + ")";
    // A catalog may lack this table, and a statement that names a missing table does not prepare,
    // so the second test is added only when the table exists.
    if (db::catalog_table_exists(conn, "track_artists"))
        artists_sql +=
            " OR EXISTS (SELECT 1 FROM track_artists ta INNER JOIN tracks t ON t.id = ta.track_id "
            "WHERE ta.artist_id = ar.id AND t.status = 'present')";
    auto artists = conn.query_int(artists_sql);
    if (!artists) return engine::db::fail_step("count indexed artists failed", artists.error());
    s.artists = *artists;
    auto tracks = conn.query_int("SELECT COUNT(*) FROM tracks WHERE status = 'present'");
    if (!tracks) return engine::db::fail_step("count tracks failed", tracks.error());
    s.tracks = *tracks;
    // The two "all" counts take every row, including albums whose tracks are no longer present, so
    // they can exceed the counts above.
    auto albums_all = count_of(conn, "count all albums", "SELECT COUNT(*) FROM albums");
    if (!albums_all) return std::unexpected(albums_all.error());
    auto artists_all = count_of(conn, "count all artists", "SELECT COUNT(*) FROM artists");
    if (!artists_all) return std::unexpected(artists_all.error());
    s.albums_all = *albums_all;
    s.artists_all = *artists_all;
    return s;
}

// The total must be the number of albums with a present track, the same set the art counts use.
// With 10 albums, 4 embedded, 2 folder and 3 online, "none" is 1; the floor of 0 guards against a
// smaller total being passed in.
core::Result<core::Json> count_album_art_sources(Database& conn, std::int64_t total) {
    auto art = art_counts(conn, kPresentTrack);
    if (!art) return std::unexpected(art.error());
    const ArtCounts& c = *art;
    return core::Json{{"embedded", c.embedded},
                      {"mirror", c.online},
                      {"none", std::max<std::int64_t>(0, total - (c.embedded + c.folder + c.online))},
                      {"sidecar", c.folder}};
}

// What the statistics read of the catalog's own tables, which the catalog's
// generation watches: kept under it.
core::Result<core::Json> read_catalog_facts(Database& conn) {
    // Only figures the generation covers belong here. Skips, enrichment jobs and source folders
    // are read afresh by compute_library_stats, since a kept copy of them could go stale
    // unnoticed.
    auto stats = count_catalog_entities(conn);
    if (!stats) return std::unexpected(stats.error());
    auto terminal =
        count_albums(conn, std::string("a.enrichment_terminal_reason IS NOT NULL AND ") + kPresentTrack);
    if (!terminal) return std::unexpected(terminal.error());
    // One pass gives the track totals; the separate statements stay for what it cannot add exactly.
    std::int64_t duration = 0, size = 0;
    core::Json by_format = core::Json::array();
    if (auto totals = read_track_totals(conn)) {
        // Milliseconds are summed first and divided once: two tracks of 1500 ms give 3 seconds,
        // where rounding each down would give 2. The fallback statement divides in the same place,
        // so both ways agree.
        duration = totals->duration_ms / 1000;
        size = totals->size_bytes;
        for (auto& f : totals->by_format)
            by_format.push_back(core::Json{{"count", f.count}, {"format", f.format}});
    } else {
        // The fallback makes up to three passes. A failed sum fails the whole read, while a failed
        // format list only comes out shorter. The sums take every track row, whatever its status.
        auto seconds =
            count_of(conn, "sum track durations", "SELECT COALESCE(SUM(duration_ms), 0) / 1000 FROM tracks");
        if (!seconds) return std::unexpected(seconds.error());
        auto bytes = count_of(
            conn, "sum file sizes",
            "SELECT COALESCE(SUM(f.size_bytes), 0) FROM tracks t LEFT JOIN files f ON f.id = t.file_id");
        if (!bytes) return std::unexpected(bytes.error());
        duration = *seconds;
        size = *bytes;
        by_format = tracks_by_format(conn);
    }
    auto art_source = count_album_art_sources(conn, stats->albums);
    if (!art_source) return std::unexpected(art_source.error());
    return core::Json{{"albums", stats->albums},
                      {"artists", stats->artists},
                      {"tracks", stats->tracks},
                      {"albums_all", stats->albums_all},
                      {"artists_all", stats->artists_all},
                      {"total_duration_sec", duration},
                      {"total_size_bytes", size},
                      {"by_format", std::move(by_format)},
                      {"enrichment_terminal_failures", *terminal},
                      {"art_source", std::move(*art_source)}};
}

core::Result<core::Json> CatalogQueries::compute_library_stats(Database& conn) {
    // The reader is handed over as a function, for use when no kept facts serve. What follows is
    // worked out on each call and added to the facts.
    auto kept = kept_catalog_facts(conn, kept_stats_writer_, read_catalog_facts);
    if (!kept) return std::unexpected(kept.error());
    core::Json& facts = *kept;
    // Without the table both figures stay 0 and the answer still succeeds.
    const bool skips = db::catalog_table_exists(conn, "scan_skips");
    std::int64_t attention = 0, tag_errors = 0;
    if (skips) {
        auto open = count_of(conn, "count unresolved skips",
                             "SELECT COUNT(*) FROM scan_skips WHERE resolved_at IS NULL");
        if (!open) return std::unexpected(open.error());
        // Tag errors are part of the open skips and not an addition to them: 5 open with 2 tag
        // errors is reported as 5 and 2.
        auto tags =
            count_of(conn, "count tag error skips",
                     "SELECT COUNT(*) FROM scan_skips WHERE resolved_at IS NULL AND category = 'tag_error'");
        if (!tags) return std::unexpected(tags.error());
        attention = *open;
        tag_errors = *tags;
    }
    auto counted = enrichment_counts(conn);
    if (!counted) return std::unexpected(counted.error());
    const EnrichmentCounts& enrichment = *counted;
    // The same counts as by_format, keyed by label: an entry with format "FLAC" and count 3
    // becomes "FLAC": 3. This must run before the facts are moved into the answer below.
    core::Json formats = core::Json::object();
    for (const auto& e : facts["by_format"]) formats[e["format"].get<std::string>()] = e["count"];

    auto sources = sources_.load_library_sources();
    std::int64_t empty_count = 0;
    core::Json empty_labels = core::Json::array();
    // A source list that fails to load is not an error for the statistics; the answer then reports
    // no empty sources.
    if (sources)
        for (const auto& s : *sources)
            if (source_is_empty(s)) {
                ++empty_count;
                empty_labels.push_back(s.label);
            }

    // The facts become the base of the answer, so their members keep their names; from here on
    // "facts" must not be read.
    core::Json out = std::move(facts);
    out["success"] = true;
    // The totals repeat figures already in the facts: "total" and "total_tracks" both equal
    // "tracks", and "total_albums" equals "albums".
    out["total_tracks"] = out["tracks"];
    out["total_albums"] = out["albums"];
    out["total"] = out["tracks"];
    out["empty_sources_count"] = empty_count;
    out["empty_source_labels"] = std::move(empty_labels);
    out["files_need_attention"] = attention;
    out["files_need_attention_tag_errors"] = tag_errors;
    out["enrichment_retryable_pending"] = enrichment.retryable_pending;
    out["enrichment_banner_active"] = enrichment.banner;
    out["formats"] = std::move(formats);
    return out;
}

core::Result<core::Json> CatalogQueries::compute_cover_stats(Database& conn) {
    auto stats = count_catalog_entities(conn);
    if (!stats) return std::unexpected(stats.error());
    const std::int64_t total = stats->albums;
    auto art = art_counts(conn, kPresentTrack);
    if (!art) return std::unexpected(art.error());
    const ArtCounts& c = *art;
    // The corpus is the albums that have something to make a thumbnail from: a present track and
    // either an artwork row or a cover URL.
    const std::string corpus =
        fmt::format("{} AND (a.artwork_id IS NOT NULL OR {})", kPresentTrack, kCoverUrl);
    auto corpus_n = count_albums(conn, corpus);
    // Any non-blank key counts as finished, the placeholder key included, so a cover that ended as
    // a placeholder is not shown as outstanding.
    auto terminal_art = count_albums(
        conn, corpus + " AND a.cover_art_thumb_hash IS NOT NULL AND TRIM(a.cover_art_thumb_hash) != ''");
    // Counted over all albums with a present track, not only those in the corpus.
    auto placeholder_n = count_of(conn, "count placeholder covers",
                                  std::string("SELECT COUNT(*) FROM albums a WHERE ") + kPresentTrack +
                                      " AND a.cover_art_thumb_hash = ?1",
                                  {std::string(kPlaceholderThumb)});
    // Albums that have a cover URL but also local art, which goes first; these are the ones the
    // online count leaves out.
    auto overridden_n = count_albums(conn, fmt::format("{} AND {} AND a.artwork_id IS NOT NULL AND {}",
                                                       kPresentTrack, kCoverUrl, kLocalArt));
    auto terminal_n =
        count_albums(conn, std::string(kPresentTrack) + " AND a.enrichment_terminal_reason IS NOT NULL");
    // All five statements have run by now; the first failed one in this order gives the error. No
    // result may be dereferenced before this loop.
    for (const auto* n : {&corpus_n, &terminal_art, &placeholder_n, &overridden_n, &terminal_n})
        if (!*n) return std::unexpected(n->error());
    const std::int64_t art_corpus = *corpus_n, art_terminal = *terminal_art, placeholder = *placeholder_n,
                       overridden = *overridden_n, terminal = *terminal_n;
    auto counted = enrichment_counts(conn);
    if (!counted) return std::unexpected(counted.error());
    const EnrichmentCounts& enrichment = *counted;
    auto art_source = count_album_art_sources(conn, stats->albums);
    if (!art_source) return std::unexpected(art_source.error());
    // With 20 albums, 9 with known art, a corpus of 10 and 7 finished, with_cover is 9 and
    // without_cover is 10 - 7 = 3, so the two need not add up to the total. If the corpus is
    // empty, with_cover is 0 and without_cover is the whole total.
    const std::int64_t with_cover = std::max(c.embedded + c.folder + c.online, art_terminal);
    const std::int64_t without_cover =
        std::max<std::int64_t>(0, art_corpus > 0 ? art_corpus - art_terminal : total - with_cover);
    // The version goes out with the figures; if it cannot be read, the whole answer fails.
    auto version = db::read_catalog_version(conn);
    if (!version) return std::unexpected(version.error());
    // Some members share a value: "enrichment" repeats "online", and "none" repeats
    // "withoutCover". The "none" inside art_source is worked out differently, as the total less
    // known art; in the example above it is 11, not 3.
    return core::Json{{"success", true},
                      {"total", total},
                      {"withCover", with_cover},
                      {"withoutCover", without_cover},
                      {"embedded", c.embedded},
                      {"folder", c.folder},
                      {"online", c.online},
                      {"enrichment", c.online},
                      {"none", without_cover},
                      {"overridden", overridden},
                      {"artCorpusTotal", art_corpus},
                      {"artTerminal", art_terminal},
                      {"placeholderTerminal", placeholder},
                      {"enrichmentTerminalFailures", terminal},
                      {"enrichmentRetryablePending", enrichment.retryable_pending},
                      {"enrichmentBannerActive", enrichment.banner},
                      {"art_source", std::move(*art_source)},
                      {"version", *version}};
}

}  // namespace velmora::library
