/*
 * Finds albums that still lack a local cover and attaches the picture that belongs to their first
 * present track. Two queries pick candidate ids, by folder id or by directory, and a third counts
 * the albums with no artwork. The pass cuts an id list into slices, looks up a slice's first
 * tracks together, settles what is already known and starts a thread for each remaining album.
 * Each worker checks the file and its art source before apply_local_artwork_for_album extracts and
 * stores the cover. Workers write their result into their own slot of a shared vector, which is
 * read only after they are joined.
 */
#include "engine/artwork/local_pass.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <system_error>
#include <thread>

#include "core/engine_event.hpp"
#include "core/runtime.hpp"
#include "engine/artwork/repair.hpp"
#include "engine/scanner/content_hash.hpp"

namespace velmora::engine::artwork {
namespace fs = std::filesystem;

namespace {

// Albums per slice, and so also the upper bound on worker threads alive at once in one pass.
constexpr std::size_t kChunk = 32;
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Negative counts become 0 and larger ones stop at 4294967295; a plain cast would wrap, turning -1
// into 4294967295.
std::uint32_t clamp_u32(std::int64_t n) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, kU32Max));
}

// The path when it names something that still exists on disk.
std::optional<fs::path> usable(const std::optional<fs::path>& path) {
    // The error_code overload returns false instead of throwing, so a path that cannot be examined
    // counts as gone.
    std::error_code ec;
    if (!path || !fs::exists(*path, ec)) return std::nullopt;
    return path;
}

// The album's first present file when it still exists on disk.
std::optional<fs::path> usable_first_file(const db::LocalLibrary& lib, std::int64_t album_id) {
    // The lookup gives a result around an optional path: a failure becomes none here, and usable()
    // handles an empty inner path.
    auto path = first_present_track_path(lib, album_id);
    if (!path) return std::nullopt;
    return usable(*path);
}

}  // namespace

db::LibResult<std::uint32_t> count_albums_missing_artwork(const db::LocalLibrary& lib) {
    auto conn = lib.read_conn();
    // Albums without artwork that have a present track. Asked once per chunk
    // of the local-art pass: the join over every present track it replaces
    // cost as much as the chunk's own work.
    auto n = conn->query_int(
        "SELECT COUNT(*) FROM albums a WHERE a.artwork_id IS NULL "
        "AND EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = a.id AND t.status = 'present')");
    // EXISTS counts an album once however many present tracks it has: one with 12 tracks adds 1.
    if (!n) return db::sql_fail(n.error());
    return clamp_u32(*n);
}

db::LibResult<std::vector<std::int64_t>> albums_without_local_artwork(
    const db::LocalLibrary& lib, const std::optional<std::vector<std::int64_t>>& folder_ids) {
    // With a null artwork_id the inner comparison matches no row, so NOT EXISTS lets through
    // albums without artwork as well as those whose artwork has another source. DISTINCT is needed
    // because the join yields a row per present track.
    std::string sql =
        "SELECT DISTINCT a.id\n         FROM albums a\n         INNER JOIN tracks t ON t.album_id = a.id AND "
        "t.status = 'present'\n         WHERE NOT EXISTS (\n           SELECT 1 FROM artwork aw\n           "
        "WHERE "
        "aw.id = a.artwork_id AND aw.source IN ('embedded', 'folder')\n         )";
    std::vector<db::SqlValue> params;
    if (folder_ids) {
        std::string marks;
        for (auto id : *folder_ids) {
            // Only placeholders enter the SQL text: three ids give "?, ?, ?", with the values
            // bound in the same order through params.
            marks += marks.empty() ? "?" : ", ?";
            params.emplace_back(id);
        }
        // An empty filter matches no folder.
        sql += fmt::format(" AND t.file_id IN (SELECT f.id FROM files f WHERE f.folder_id IN ({}))", marks);
    }
    // Appended last because the folder filter above extends the WHERE clause.
    sql += " ORDER BY a.id";
    auto conn = lib.read_conn();
    auto ids = db::query_int_column(*conn, sql, params);
    if (!ids) return db::sql_fail(ids.error());
    return std::move(*ids);
}

db::LibResult<std::vector<std::int64_t>> albums_in_directories(const db::LocalLibrary& lib,
                                                               std::span<const std::string> dirs) {
    // A range over the path index: every path that starts with "dir/" sorts
    // below "dir0" ('0' follows '/'); files of subfolders are left out. The
    // files lead the join (CROSS JOIN keeps that order): led by the tracks'
    // status index, each folder read every track.
    constexpr const char* kSql =
        "SELECT t.album_id, f.absolute_path FROM files f CROSS JOIN tracks t ON t.file_id = f.id "
        "WHERE f.absolute_path > ?1 AND f.absolute_path < ?2 "
        "AND f.status = 'present' AND t.status = 'present' AND t.album_id IS NOT NULL";
    // The set gives the ascending order and drops repeats, both for several tracks of one album
    // and for an album spread over two directories.
    std::set<std::int64_t> albums;
    auto conn = lib.read_conn();
    for (const auto& dir : dirs) {
        auto st = conn->prepare_cached(kSql);
        if (!st) return db::sql_fail(st.error());
        // For "/m/a" the bounds are "/m/a/" and "/m/a0": "/m/a/x.flac" lies between them, while
        // "/m/ab/x.flac" sorts above the upper one.
        const std::string low = dir + '/', high = dir + '0';
        for (auto b : {st->bind_text_borrowed(1, low), st->bind_text_borrowed(2, high)})
            if (!b) return db::sql_fail(b.error());
        auto r = db::for_each_row(*st, [&](auto& row) {
            // The search starts just past the directory's slash, so any further slash means a
            // subfolder: with "/m/a/" it starts at 5, and "/m/a/cd1/x.flac" is left out for the
            // slash at 8.
            if (row.text_view(1).find('/', low.size()) == std::string_view::npos) albums.insert(row.int64(0));
        });
        if (!r) return db::sql_fail(r.error());
    }
    return std::vector<std::int64_t>(albums.begin(), albums.end());
}

// True means the album had no local artwork at the first check and has some at the end. False
// covers art that was already there, no usable source, and an album that got other artwork in
// between. The extraction job goes first; the sidecar is tried only if the job attached nothing.
db::LibResult<bool> apply_local_artwork_for_album(const AlbumArtwork& artwork, std::int64_t album_id) {
    const auto& lib = artwork.library();
    auto local = scanner::album_has_local_artwork(lib, album_id);
    if (!local) return std::unexpected(local.error());
    if (*local) return false;
    auto path = usable_first_file(lib, album_id);
    if (!path || !has_local_art_source(artwork, *path)) return false;
    if (auto r = artwork.run_extract_artwork_job(std::nullopt, path->string()); !r)
        return std::unexpected(r.error());
    // The database, not the job's return value, decides whether a picture was attached. A failed
    // query and a true are both passed on as they are; only a false goes on to the sidecar.
    auto attached = scanner::album_has_local_artwork(lib, album_id);
    if (!attached || *attached) return attached;
    // The extraction job reads embedded pictures only; a sidecar cover is stored here.
    auto sidecar = harvest_sidecar_covers(*path, artwork.warnings(), artwork.limits());
    if (!sidecar) return std::unexpected(sidecar.error());
    if (!*sidecar) return false;
    auto prepared = artwork.prepare_artwork_record(**sidecar);
    if (!prepared) return std::unexpected(prepared.error());
    prepared->album_id = album_id;
    {
        // The picture is harvested and prepared before this point, so the write connection is held
        // only for the check, the update and the commit. The block ends before the final read
        // below.
        auto w = lib.write_conn();
        auto tx = db::Transaction::begin(*w);
        if (!tx) return db::sql_fail(tx.error());
        // Another pass may have attached art meanwhile: only an album without any takes it.
        auto has =
            w->query_int("SELECT COUNT(*) FROM albums WHERE id = ?1 AND artwork_id IS NULL", {album_id});
        if (!has) return db::sql_fail(has.error());
        // Zero also covers an album row deleted since the pass began.
        if (*has == 0) return false;
        if (auto a = apply_album_artwork(*w, *prepared); !a) return std::unexpected(a.error());
        if (auto c = tx->commit(); !c) return db::sql_fail(c.error());
    }
    return scanner::album_has_local_artwork(lib, album_id);
}

// One entry per input, in the same order. False means only "not known", including for a missing
// file, and must not be read as "has local art".
std::vector<bool> albums_known_without_local_art(const AlbumArtwork& artwork,
                                                 std::span<const AlbumFirstTrack> firsts) {
    std::vector<bool> known;
    known.reserve(firsts.size());
    for (const auto& first : firsts) {
        const auto path = usable(first.path);
        known.push_back(path && known_without_local_art(artwork, *path));
    }
    return known;
}

// A failed lookup is treated like an album without a present track and ends as NoUsableTrack.
LocalArtOutcome fast_local_art_pass_album(const AlbumArtwork& artwork, std::int64_t album_id) {
    auto path = first_present_track_path(artwork.library(), album_id);
    return fast_local_art_pass_album(artwork, album_id, path ? *path : std::nullopt);
}

LocalArtOutcome fast_local_art_pass_album(const AlbumArtwork& artwork, std::int64_t album_id,
                                          const std::optional<fs::path>& first_track) {
    auto path = usable(first_track);
    if (!path) return LocalArtOutcome::NoUsableTrack;
    if (!has_local_art_source(artwork, *path)) return LocalArtOutcome::NoLocalArt;
    // This call looks the first track up again by album id; the path passed in serves only the two
    // checks above.
    auto applied = apply_local_artwork_for_album(artwork, album_id);
    // The error is logged and folded into an outcome, so one failing album does not stop the pass.
    if (!applied) {
        VEVENT_WARN(kLocalPassTarget, "fast local-art pass album failed",
                    {{"album_id", std::to_string(album_id)}, {"error", applied.error().text()}});
        return LocalArtOutcome::NoLocalArt;
    }
    return *applied ? LocalArtOutcome::Attached : LocalArtOutcome::NoLocalArt;
}

db::LibResult<FastLocalArtPassReport> run_fast_local_art_pass(const AlbumArtwork& artwork,
                                                              const std::vector<std::int64_t>& album_ids,
                                                              PendingCount count) {
    FastLocalArtPassReport rep;
    // An empty list starts no threads but still reports the pending count, whatever `count` says.
    if (album_ids.empty()) {
        auto pending = count_albums_missing_artwork(artwork.library());
        if (!pending) return std::unexpected(pending.error());
        rep.covers_pending_cloud = *pending;
        return rep;
    }
    rep.candidates = static_cast<std::uint32_t>(std::min<std::size_t>(album_ids.size(), kU32Max));
    VEVENT_INFO(kLocalPassTarget, "[artwork] fast local-art pass starting",
                {{"candidates", std::to_string(album_ids.size())}});
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < album_ids.size(); at += kChunk) {
        // 70 ids give slices of 32, 32 and 6.
        const std::size_t n = std::min(kChunk, album_ids.size() - at);
        // The chunk's first tracks in one query, not one per worker; when it
        // fails each worker looks its album up as before.
        auto firsts = first_present_tracks(artwork.library(), std::span(album_ids).subspan(at, n));
        // A worker that throws counts as no local art.
        std::vector<LocalArtOutcome> outcomes(n, LocalArtOutcome::NoLocalArt);
        // Declared after firsts and outcomes, so on an early return the threads are joined before
        // the data they refer to is destroyed.
        std::vector<std::jthread> workers;
        workers.reserve(n);
        try {
            for (std::size_t i = 0; i < n; ++i) {
                // An album whose first track was found without local art and
                // has not changed since needs no worker: its outcome is known.
                if (firsts) {
                    // Entry i of firsts is taken to belong to album_ids[at + i], so the lookup
                    // must keep the order and length of its input.
                    const auto path = usable((*firsts)[i].path);
                    if (!path) {
                        outcomes[i] = LocalArtOutcome::NoUsableTrack;
                        continue;
                    }
                    // Skipping leaves the preset NoLocalArt in place, which is the known outcome.
                    if (known_without_local_art(artwork, *path)) continue;
                }
                // The index and id are copied because both change with the loop. Each worker
                // writes a different element, so no lock is needed; a vector<bool> would not allow
                // that, as its elements share bytes.
                workers.push_back(core::spawn_named_thread(
                    "local-art", [&artwork, &outcomes, &firsts, i, id = album_ids[at + i]](std::stop_token) {
                        try {
                            outcomes[i] = firsts ? fast_local_art_pass_album(artwork, id, (*firsts)[i].path)
                                                 : fast_local_art_pass_album(artwork, id);
                        } catch (...) {
                            // A worker that throws leaves its album at "no local art" (set above).
                            VEVENT_DEBUG(kLocalPassTarget,
                                         "[artwork] local art worker threw; album left at no local art");
                        }
                    }));
            }
        } catch (const std::system_error& e) {
            // The started workers are joined when `workers` goes.
            return std::unexpected(db::LibraryError::io("local-art worker", e.code()));
        }
        // All joins come before the tally, which makes every worker's write visible to this
        // thread.
        for (auto& w : workers) w.join();
        for (auto o : outcomes) {
            // Each album raises exactly one counter, so after a full run the three add up to the
            // candidates.
            switch (o) {
                case LocalArtOutcome::Attached:
                    ++rep.covers_from_local;
                    break;
                case LocalArtOutcome::NoLocalArt:
                    ++rep.skipped_no_local_art;
                    break;
                case LocalArtOutcome::NoUsableTrack:
                    ++rep.skipped_missing_path;
                    break;
            }
        }
        std::this_thread::yield();
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    rep.local_art_pass_duration = static_cast<std::uint64_t>(std::max<std::int64_t>(ms.count(), 0));
    // A failure here loses the report, not the covers already committed.
    if (count == PendingCount::Count) {
        auto pending = count_albums_missing_artwork(artwork.library());
        if (!pending) return std::unexpected(pending.error());
        rep.covers_pending_cloud = *pending;
    }
    VEVENT_INFO(kLocalPassTarget, "[artwork] fast local-art pass complete",
                {{"local_art_pass_duration", std::to_string(rep.local_art_pass_duration)},
                 {"covers_from_local", std::to_string(rep.covers_from_local)},
                 {"covers_pending_cloud", std::to_string(rep.covers_pending_cloud)},
                 {"candidates", std::to_string(rep.candidates)},
                 {"skipped_no_local_art", std::to_string(rep.skipped_no_local_art)},
                 {"skipped_missing_path", std::to_string(rep.skipped_missing_path)}});
    return rep;
}

}  // namespace velmora::engine::artwork
