// One batch's write: each record's track row, album, links, artwork and
// jobs, the new tracks' rows together, and the batch's end (album counts,
// present files, staged rows gone).
#include <variant>

#include <fmt/format.h>

#include "core/engine_event.hpp"
#include "core/text.hpp"
#include "engine/db/catalog_additions.hpp"
#include "engine/db/derived_rows_hold.hpp"
#include "engine/db/track_search.hpp"
#include "engine/scanner/walk_batch.hpp"
#include "engine/tags/materialize_batch.hpp"
#include "engine/tags/read_tags_job.hpp"
#include "engine/tags/row_helpers.hpp"
#include "engine/tags/track_row_sql.hpp"

namespace velmora::engine::tags::batch_write {

namespace {

using identity::is_various_artists_name;
using staged_batch::kDecodePrefix;
using staged_batch::row_title;

constexpr const char* kScanTarget = "velmora_local::scan";

// What a record resolves to before its track row is written.
struct Resolved {
    std::string now;
    std::string album_title;
    std::string artist_name;
    std::int64_t artist_id = 0;
    std::int64_t album_id = 0;
    std::optional<std::int64_t> existed;  // the file's track row, when it has one
    std::optional<std::int64_t> was_in;   // that track's album before this write
};

// What a record writes once its track row is in: the album's primary artist,
// the track's credits and genres, its artwork, the album's jobs and the
// stable identifiers.
db::SqlStatus finish_record(db::Database& conn, const Prepared& p, WalkArtworkApplier* artwork,
                            BatchMemo& memo, const Resolved& res, std::int64_t track_id,
                            const std::string& written_title) {
    const StagedTrackTags& r = p.tags;
    const std::string& now = res.now;
    const std::string& artist_name = res.artist_name;
    const std::string& album_title = res.album_title;
    const std::int64_t album_id = res.album_id;
    const std::int64_t artist_id = res.artist_id;
    const bool existed = res.existed.has_value();
    auto edited = album_edited(conn, memo, album_id);
    if (!edited) return std::unexpected(edited.error());
    if (!*edited) {
        // The album's one primary artist; every track of the album names it
        // again, and only a change rewrites the row. Once this batch has
        // written or found it, the same artist is already the one link.
        if (auto [linked, fresh] = memo.album_primary.try_emplace(album_id, artist_id);
            fresh || linked->second != artist_id) {
            linked->second = artist_id;
            TRY_SQL(write_links(
                conn, album_id, {{artist_id, "primary"}}, true,
                "SELECT artist_id, role FROM album_artists WHERE album_id = ?1 ORDER BY rowid",
                "DELETE FROM album_artists WHERE album_id = ?1",
                "INSERT OR IGNORE INTO album_artists (album_id, artist_id, role) VALUES (?1, ?2, ?3)"));
        }
        // A new track has no links to compare or clear (a removed track's
        // links went with it), so only an existing one is replaced.
        TRY_SQL(link_track_credits(conn, memo, track_id, r, now, existed));
    } else if (!existed) {
        // A new track of a user-edited album still gets its own credits; the
        // album's edited links stay as the user left them.
        TRY_SQL(link_track_credits(conn, memo, track_id, r, now, false));
    }
    if (existed) {
        memo.shared_titles.track_rewritten();
    } else if (memo.held_links) {
        // Its credits are not written yet: the title memo takes them as held.
        std::vector<std::int64_t> performers;
        const auto& held = memo.held_links->credits;
        for (auto it = held.rbegin(); it != held.rend() && std::get<0>(*it) == track_id; ++it)
            if (std::get<2>(*it) == "performer") performers.insert(performers.begin(), std::get<1>(*it));
        memo.shared_titles.track_added(performers, album_id);
    } else {
        TRY_SQL(memo.shared_titles.track_added(conn, track_id, album_id));
    }
    memo.present_files.emplace_back(p.file_id, now);
    memo.recount.insert_or_assign(album_id, now);
    // The album a re-read track left is counted again too.
    if (res.was_in && *res.was_in != album_id) memo.recount.try_emplace(*res.was_in, now);
    const bool has_artwork = memo.with_artwork.contains(album_id);
    if (artwork && !has_artwork) TRY_SQL(artwork->apply_walk_file_artwork(conn, p.file_id, album_id));
    // An album whose extraction this batch queued still has it pending (the
    // batch holds the write connection): a further track would queue none.
    const bool settled = memo.extraction_pending.contains(album_id) ||
                         (memo.settled_earlier && memo.settled_earlier->contains(album_id));
    if (!settled && artwork && artwork->known_without_embedded(p.path)) {
        // Its job would read a file already found without a fitting
        // embedded picture: the album counts as queued, and no later track
        // queues one, as none would behind the pending job.
        memo.extraction_pending.insert(album_id);
        memo.extraction_settled.push_back(album_id);
    } else if (!settled && !has_artwork) {
        auto queued = conn.execute(
            "INSERT INTO scan_jobs (folder_id, file_id, file_path, job_type, status, created_at, updated_at) "
            "SELECT f.folder_id, f.id, f.absolute_path, 'extract_artwork', 'pending', ?3, ?3 FROM files f "
            "WHERE f.id = ?1 "
            "AND (SELECT artwork_id FROM albums WHERE id = ?2) IS NULL "
            "AND NOT EXISTS (SELECT 1 FROM walk_file_artwork w WHERE w.file_id = f.id) "
            "AND NOT EXISTS (SELECT 1 FROM tracks t CROSS JOIN scan_jobs j WHERE j.file_id = t.file_id "
            "AND t.album_id = ?2 AND j.job_type = 'extract_artwork' AND j.status IN ('pending', 'running'))",
            {p.file_id, album_id, now});
        if (!queued) return std::unexpected(queued.error());
        if (*queued > 0) {
            memo.extraction_pending.insert(album_id);
        } else {
            auto found =
                conn.query_value("SELECT artwork_id IS NOT NULL FROM albums WHERE id = ?1", {album_id});
            if (!found) return std::unexpected(found.error());
            if (*found && **found == db::SqlValue{std::int64_t{1}}) memo.with_artwork.insert(album_id);
        }
    }
    // The jobs are unique per artist and album: queued once, a second insert is ignored.
    if (memo.enrichment_queued.emplace(artist_id, album_id).second)
        TRY_SQL(queue_enrichment_for_album(conn, artist_id, album_id, now));
    db::MaterializedIdentity ids;
    ids.artist_name = artist_name;
    ids.album_artist_name = artist_name;
    ids.album_title = album_title;
    ids.album_year = r.year;
    ids.disc_number = r.disc_number;
    ids.track_number = r.track_number;
    ids.track_title = written_title;
    // A user-edited track keeps its own title, which was not normalised ahead.
    if (written_title == row_title(r)) ids.normalized_track_title = p.fingerprint_title;
    ids.artist_row_id = artist_id;
    ids.album_row_id = album_id;
    ids.track_row_id = track_id;
    ids.now_unix =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    if (auto s = memo.stable_ids.record(ids); !s)
        return std::unexpected(db::SqliteError{0, s.error().text()});
    return {};
}

struct ExistingTrack {
    std::int64_t id = 0;
    std::optional<std::int64_t> album;
};

db::SqlResult<std::optional<ExistingTrack>> existing_track(db::Database& conn, std::int64_t file_id) {
    auto st = conn.prepare_cached("SELECT id, album_id FROM tracks WHERE file_id = ?1");
    if (!st) return std::unexpected(st.error());
    TRY_SQL(st->bind(1, file_id));
    return one_row(*st, [](auto& row) { return ExistingTrack{row.int64(0), row.opt_int64(1)}; });
}

db::SqlResult<Resolved> resolve_record(db::Database& conn, const Prepared& p, BatchMemo& memo) {
    const StagedTrackTags& r = p.tags;
    Resolved out;
    out.now = db::now_timestamp_text();
    out.album_title = r.album.value_or("Unknown Album");
    auto compilation = is_compilation_for_write(conn, memo, r, out.album_title);
    if (!compilation) return std::unexpected(compilation.error());
    out.artist_name = identity::compilation_hint_for_folder(*compilation, r.album_artist, r.artists);
    auto artist_id = batch_artist(conn, memo, out.artist_name, out.now);
    if (!artist_id) return std::unexpected(artist_id.error());
    out.artist_id = *artist_id;
    auto existed = existing_track(conn, p.file_id);
    if (!existed) return std::unexpected(existed.error());
    if (*existed) {
        out.existed = (*existed)->id;
        out.was_in = (*existed)->album;
    }
    auto album = resolve_album(conn, memo, p, out.album_title, out.artist_id, out.now, existed->has_value());
    if (!album) return std::unexpected(album.error());
    if (album->added) memo.shared_titles.album_added();
    out.album_id = album->id;
    return out;
}

// The record resolved as resolve_record would, when that takes no write and
// asks nothing of the tracks or credits written since (its artist and
// album as this batch has them, the album's tags applied already) and the
// file has no track yet; none otherwise. Such a record's track can wait for
// the rows written after the ones before it without changing any answer.
db::SqlResult<std::optional<Resolved>> resolve_from_memo(db::Database& conn, const Prepared& p,
                                                         BatchMemo& memo) {
    const StagedTrackTags& r = p.tags;
    const bool present = r.album_artist && !core::trim_unicode(*r.album_artist).empty();
    // A blank album artist asks the shared-title question of the catalog's tracks.
    if (!r.is_compilation && !present) return std::optional<Resolved>{};
    if (!memo.any_album_edited || *memo.any_album_edited) return std::optional<Resolved>{};
    Resolved out;
    out.now = db::now_timestamp_text();
    out.album_title = r.album.value_or("Unknown Album");
    const bool compilation = r.is_compilation || is_various_artists_name(*r.album_artist);
    out.artist_name = identity::compilation_hint_for_folder(compilation, r.album_artist, r.artists);
    auto artist = memo.artists.find(std::string(core::trim_unicode(out.artist_name)));
    if (artist == memo.artists.end() || artist->second.first != artist_sort_name(out.artist_name))
        return std::optional<Resolved>{};
    out.artist_id = artist->second.second;
    auto album = album_by_key(conn, memo, album_identity_key(memo, r, out.album_title, out.artist_id));
    if (!album) return std::unexpected(album.error());
    if (!*album) return std::optional<Resolved>{};
    auto applied = memo.album_tags.find(**album);
    if (applied == memo.album_tags.end() || applied->second != album_tag_values(r, out.album_title))
        return std::optional<Resolved>{};
    out.album_id = **album;
    auto existed = existing_track(conn, p.file_id);
    if (!existed) return std::unexpected(existed.error());
    if (*existed) return std::optional<Resolved>{};
    return std::optional<Resolved>(std::move(out));
}

std::array<db::SqlValue, kTrackValues> track_values(const Prepared& p, const Resolved& res) {
    const StagedTrackTags& r = p.tags;
    std::string title = row_title(r);
    std::string sort = natural_sort_key(title);
    return {p.file_id,
            std::move(title),
            std::move(sort),
            res.album_id,
            opt(r.track_number),
            opt(r.track_total),
            opt(r.disc_number),
            opt(r.disc_total),
            opt(r.duration_ms),
            opt(r.sample_rate),
            opt(r.bit_depth),
            opt(r.channels),
            opt(r.codec),
            opt(r.container),
            std::int64_t{r.is_dsd ? 1 : 0},
            opt(r.dsd_rate),
            opt(r.year),
            opt(r.date),
            opt(r.original_date),
            opt(r.musicbrainz_recording_id),
            opt(r.replaygain_track_gain),
            opt(r.replaygain_track_peak),
            opt(r.r128_track_gain),
            res.now,
            std::int64_t{p.tagged_compilation ? 1 : 0}};
}

// The track row of a file that has one, written as the upsert writes it;
// its id and the title it keeps (a user-edited track keeps its own).
db::SqlResult<std::pair<std::int64_t, std::string>> rewrite_track(db::Database& conn, const Prepared& p,
                                                                  const Resolved& res) {
    auto st = conn.prepare_cached(one_track_upsert());
    if (!st) return std::unexpected(st.error());
    TRY_SQL(st->bind_all(track_values(p, res)));
    TRY_SQL(changes(*st));
    const std::int64_t track_id = *res.existed;
    std::string written_title = row_title(p.tags);
    auto t = conn.query_value("SELECT title FROM tracks WHERE id = ?1", {track_id});
    if (!t) return std::unexpected(t.error());
    if (*t && std::holds_alternative<std::string>(**t)) written_title = std::get<std::string>(**t);
    return std::pair{track_id, std::move(written_title)};
}
struct Waiting {
    const Prepared* record;
    Resolved res;
};

// The waiting new tracks written, several rows per statement in their
// order, then each record's links, jobs and identifiers in its turn.
db::SqlStatus write_waiting(db::Database& conn, std::vector<Waiting>& waiting, WalkArtworkApplier* artwork,
                            BatchMemo& memo) {
    static const db::RowGroupTexts kTexts(track_upsert_sql);
    std::unordered_map<std::int64_t, std::pair<std::int64_t, std::string>> written;  // file: id, title
    TRY_SQL(kTexts.write(
        conn, waiting.size(),
        [&](db::CachedStatement& st, std::size_t k, std::size_t slot) -> db::SqlStatus {
            const auto values = track_values(*waiting[k].record, waiting[k].res);
            for (std::size_t v = 0; v < values.size(); ++v)
                if (auto b = st.bind(static_cast<int>(kTrackValues * slot + v + 1), values[v]); !b) return b;
            return {};
        },
        [&](db::CachedStatement& st) {
            written.insert_or_assign(st.int64(1), std::pair{st.int64(0), st.text(2)});
        }));
    HeldLinks held;
    {
        struct Unhold {
            BatchMemo& memo;
            ~Unhold() { memo.held_links = nullptr; }
        } unhold{memo};
        memo.held_links = &held;
        for (const auto& w : waiting) {
            auto it = written.find(w.record->file_id);
            if (it == written.end()) return std::unexpected(db::SqliteError{0, "track row not written"});
            TRY_SQL(
                finish_record(conn, *w.record, artwork, memo, w.res, it->second.first, it->second.second));
        }
    }
    waiting.clear();
    return write_held_links(conn, held);
}

db::SqlStatus write_record(db::Database& conn, const Prepared& p, WalkArtworkApplier* artwork,
                           BatchMemo& memo, std::vector<Waiting>& waiting) {
    if (!waiting.empty()) {
        auto quick = resolve_from_memo(conn, p, memo);
        if (!quick) return std::unexpected(quick.error());
        if (*quick) {
            waiting.push_back({&p, std::move(**quick)});
            if (waiting.size() >= db::RowGroupTexts::kLargest)
                return write_waiting(conn, waiting, artwork, memo);
            return {};
        }
        TRY_SQL(write_waiting(conn, waiting, artwork, memo));
    }
    auto res = resolve_record(conn, p, memo);
    if (!res) return std::unexpected(res.error());
    if (!res->existed) {
        waiting.push_back({&p, std::move(*res)});
        return {};
    }
    auto track = rewrite_track(conn, p, *res);
    if (!track) return std::unexpected(track.error());
    return finish_record(conn, p, artwork, memo, *res, track->first, track->second);
}

// The batch's albums are counted, its files are present, each with its own
// row's time, and their staged rows are gone.
db::SqlStatus finish_batch(db::Database& conn, const BatchMemo& memo) {
    // Once per album, not once per track: each recount also writes the
    // album's row and a change-feed entry.
    for (const auto& [album_id, at] : memo.recount) TRY_SQL(recount_album(conn, album_id, at));
    if (memo.present_files.empty()) return {};
    // Bound values, a group of files per statement: a JSON array of pairs
    // was parsed again for each element it gave. A file already present and
    // without an error only takes its time: setting its status again would
    // rewrite its entry in the status index, row by row, for the same value.
    auto present_sql = [](const char* set, const char* which) {
        return [set, which](std::size_t rows) {
            std::string values;
            for (std::size_t i = 0; i < rows; ++i)
                values += fmt::format("{}(?{}, ?{})", i ? ", " : "", 2 * i + 1, 2 * i + 2);
            return fmt::format("UPDATE files SET {} FROM (VALUES {}) AS v WHERE files.id = v.column1 AND {}",
                               set, values, which);
        };
    };
    static const db::RowGroupTexts kTimeOnly(
        present_sql("updated_at = v.column2", "files.status = 'present' AND files.error_message IS NULL"));
    static const db::RowGroupTexts kPresent(
        present_sql("status = 'present', error_message = NULL, updated_at = v.column2",
                    "(files.status IS NOT 'present' OR files.error_message IS NOT NULL)"));
    for (const auto* texts : {&kTimeOnly, &kPresent})
        TRY_SQL(texts->write(conn, memo.present_files.size(),
                             [&](db::CachedStatement& st, std::size_t k, std::size_t slot) -> db::SqlStatus {
                                 const auto& [id, at] = memo.present_files[k];
                                 const int i = static_cast<int>(2 * slot + 1);
                                 if (auto b = st.bind(i, id); !b) return b;
                                 return st.bind_text_borrowed(i + 1, at);
                             }));
    std::vector<std::int64_t> ids;
    ids.reserve(memo.present_files.size());
    for (const auto& file : memo.present_files) ids.push_back(file.first);
    TRY_SQL(conn.execute("DELETE FROM staged_tags WHERE file_id IN (SELECT value FROM json_each(?1))",
                         {db::json_int_array(ids)}));
    return {};
}

// A row that cannot be decoded is taken out of the staging table so that its
// folder is not blocked for good: the file is marked in error and its tags
// are read once more; a second undecodable read only marks it.
db::SqlStatus set_aside_undecodable(db::Database& conn, std::int64_t folder_id, const Undecodable& u) {
    auto previous = conn.query_value("SELECT error_message FROM files WHERE id = ?1", {u.file_id});
    if (!previous) return std::unexpected(previous.error());
    bool seen_before = *previous && std::holds_alternative<std::string>(**previous) &&
                       std::get<std::string>(**previous).find(kDecodePrefix) != std::string::npos;
    if (auto m = mark_file_error(conn, u.file_id, u.message); !m)
        return std::unexpected(db::SqliteError{0, m.error().text()});
    TRY_SQL(conn.execute("DELETE FROM staged_tags WHERE file_id = ?1", {u.file_id}));
    if (!seen_before) TRY_SQL(scanner::enqueue_read_tags_job(conn, folder_id, u.file_id, u.path));
    VEVENT_WARN(kScanTarget, "staged tags undecodable — file marked in error",
                {{"file_id", std::to_string(u.file_id)},
                 {"requeued", seen_before ? "false" : "true"},
                 {"error", u.message}});
    return {};
}
}  // namespace

db::SqlStatus write_batch(db::Database& conn, std::int64_t folder_id, const std::vector<Prepared>& batch,
                          const std::vector<Undecodable>& undecodable, WalkArtworkApplier* artwork,
                          std::unordered_set<std::int64_t>& settled) {
    auto tx = db::Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    for (const auto& u : undecodable) TRY_SQL(set_aside_undecodable(conn, folder_id, u));
    TRY_SQL(db::hold_search_entries(conn));
    TRY_SQL(db::hold_catalog_version(conn));
    TRY_SQL(db::hold_derived_rows(conn));
    BatchMemo memo(conn);
    memo.settled_earlier = &settled;
    std::vector<Waiting> waiting;
    for (const auto& p : batch) TRY_SQL(write_record(conn, p, artwork, memo, waiting));
    TRY_SQL(write_waiting(conn, waiting, artwork, memo));
    TRY_SQL(finish_batch(conn, memo));
    if (auto s = memo.stable_ids.flush(); !s) return std::unexpected(db::SqliteError{0, s.error().text()});
    TRY_SQL(db::write_held_derived_rows(conn));
    TRY_SQL(db::write_held_search_entries(conn));
    TRY_SQL(db::write_held_catalog_version(conn));
    TRY_SQL(tx->commit());
    // Past this many albums the set starts again, as the artwork probe memo does.
    if (settled.size() > (1u << 16)) settled.clear();
    settled.insert(memo.extraction_settled.begin(), memo.extraction_settled.end());
    return {};
}

}  // namespace velmora::engine::tags::batch_write
