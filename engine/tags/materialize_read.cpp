/*
 * Turns staged tag rows into decoded records, doing only reads on the catalog. BatchReader::read
 * pages through a folder's rows by file id, and prepare_record applies path fallbacks and, where
 * needed, infers an album artist from the other files in the folder. The inference draws on tag
 * snapshots in the shared TagScanState, may sleep until missing ones arrive, and caches its answer
 * there by folder and album title. With ready_only set, folders are first asked whether their tag
 * reads are done, and rows of unfinished folders are skipped.
 */
#include "engine/tags/materialize_read.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "core/engine_event.hpp"
#include "core/text.hpp"
#include "engine/db/path_key.hpp"
#include "engine/db/stable_ids.hpp"
#include "engine/identity/identity_key.hpp"
#include "engine/identity/va_names.hpp"
#include "engine/tags/tag_mapping.hpp"
#include "engine/tags/text_util.hpp"

namespace velmora::engine::tags::staged_batch {

namespace {

namespace fs = std::filesystem;
using identity::is_various_artists_name;
using Clock = std::chrono::steady_clock;

constexpr const char* kScanTarget = "velmora_local::scan";

// One candidate album artist and the number of files in the folder that named it.
struct ArtistVote {
    std::string name;
    std::uint32_t count = 0;
};

// The folder's files that have no tag snapshot in this process: tags that
// are already staged in the catalog (read by an earlier process, or before a
// crash) stand in for one. Returns the files still worth waiting for: those
// whose tag read is queued or running; a file with neither staged tags nor a
// queued read will never get a snapshot in this scan.
std::vector<std::string> seed_snapshots_from_catalog(const db::LocalLibrary& lib, TagScanState& state,
                                                     const std::vector<std::string>& paths) {
    std::vector<std::string> awaited;
    auto conn = lib.read_conn();
    auto st = conn->prepare_cached(
        "SELECT s.tags_json, EXISTS(SELECT 1 FROM scan_jobs j WHERE j.file_id = f.id AND j.job_type = "
        "'read_tags' AND j.status IN ('pending', 'running')) FROM files f LEFT JOIN staged_tags s ON "
        "s.file_id = f.id WHERE f.absolute_path = ?1");
    if (!st) return paths;  // no view of the catalog: wait as before
    for (const auto& path : paths) {
        // A snapshot already held wins over the staged row and is not waited for.
        if (state.has_snapshot(path)) continue;
        // On a query failure the whole list is returned, so the caller waits for every path that
        // has no snapshot, up to its deadline.
        if (!st->reset() || !st->bind(1, path)) return paths;
        auto found = one_row(*st, [](auto& row) { return std::pair{row.opt_text(0), row.int64(1) != 0}; });
        if (!found) return paths;
        if (!*found) continue;  // not in the catalog: nothing will read it
        const auto& [json, pending] = **found;
        // The left join gives null when the file has no staged row. Staged tags that fail to
        // decode fall through, and the file is then awaited only if its read is still queued or
        // running.
        if (json)
            if (auto tags = decode_staged_track_tags(*json)) {
                state.record_folder_tag_snapshot(path, *tags);
                continue;
            }
        if (pending) awaited.push_back(path);
    }
    return awaited;
}

// Whether no file of the folder is still being read: a tag read queued or
// running for any of the folder's walked files. Its staged rows then see
// what the sweep after the drain would: the folder's every tag snapshot and
// the artwork its reads probed.
bool folder_read(const db::LocalLibrary& lib, const scanner::ScanProgress& walked, const fs::path& file) {
    // Until the walk has listed the folder, the file list below could lack some of its files and
    // the answer would come too early.
    if (file.has_parent_path() && !walked.folder_listed(file.parent_path())) return false;
    std::vector<std::string> paths = file.has_parent_path() ? walked.walked_audio_files_in(file.parent_path())
                                                            : std::vector<std::string>{};
    // When the walk knows no files here, the file itself is checked; an empty list would skip the
    // loop and report the folder as read.
    if (paths.empty()) paths = {file.string()};
    auto conn = lib.read_conn();
    auto st = conn->prepare_cached(
        "SELECT EXISTS(SELECT 1 FROM files f JOIN scan_jobs j ON j.file_id = f.id WHERE f.absolute_path = ?1 "
        "AND j.job_type = 'read_tags' AND j.status IN ('pending', 'running'))");
    // Every failure answers no, which keeps the rows staged instead of materialising them on a
    // partial view.
    if (!st) return false;
    // The files walked last are the likeliest to be still in the queue.
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
        const auto& path = *it;
        if (!st->reset() || !st->bind(1, path)) return false;
        auto n = one_row(*st, [](auto& row) { return row.int64(0); });
        if (!n || !*n || **n != 0) return false;
    }
    return true;
}

// Considers the folder's files whose normalised album title matches this one's. A compilation
// flag, a various-artists name or more than two distinct artists gives Various Artists; otherwise
// the files vote and a clear winner is needed. Nullopt means no decision, and that is not cached,
// so the next file of the album tries again.
std::optional<FolderAlbumArtist> infer_folder_album_artist(const db::LocalLibrary& lib, TagScanState& state,
                                                           const scanner::ScanProgress& walked,
                                                           const MaterializeTimings& t,
                                                           const StagedTrackTags& r, const fs::path& p) {
    std::string title = album_title_or_folder(r, p);
    std::string key = identity::normalize_identity_text(title);
    if (!p.has_parent_path()) return std::nullopt;
    fs::path folder = p.parent_path();
    std::string folder_text = folder.string();
    // The key joins folder and normalised title, so two albums sharing a folder keep separate
    // answers. A hit skips both the wait and the vote.
    if (auto hit = state.cached_album_artist(folder_text, key)) return hit;
    std::vector<std::string> paths = walked.walked_audio_files_in(folder);
    if (paths.empty()) paths = {p.string()};
    // With a single file there are no neighbours to wait for, so seeding and polling are skipped.
    if (paths.size() >= 2) {
        const auto awaited = seed_snapshots_from_catalog(lib, state, paths);
        auto start = Clock::now();
        // The wait is timed on the steady clock from after the seeding, so time spent on catalog
        // queries does not shorten it.
        auto deadline = start + t.snapshot_wait;
        for (;;) {
            bool all = true;
            for (const auto& path : awaited)
                if (!state.has_snapshot(path)) {
                    all = false;
                    break;
                }
            auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            if (all) {
                if (waited >= 1)
                    VEVENT_DEBUG(
                        kScanTarget, "folder tag snapshots ready",
                        {{"waited_ms", std::to_string(waited)}, {"paths", std::to_string(paths.size())}});
                break;
            }
            // Tested after the snapshots, so they are checked at least once even with a zero wait.
            // The sleep is not cut short: with a 100 ms wait and a 30 ms poll, the loop gives up
            // at about 120 ms.
            if (Clock::now() >= deadline) {
                VEVENT_WARN(kScanTarget, "folder tag snapshot wait timed out — using partial folder view",
                            {{"waited_ms", std::to_string(waited)}, {"paths", std::to_string(paths.size())}});
                break;
            }
            std::this_thread::sleep_for(t.snapshot_poll);
        }
    }
    // The view below holds pointers into this map, so it must stay alive and unmodified until the
    // votes are counted.
    auto snaps = state.snapshots_of(paths);
    std::vector<const FolderTagSnapshotEntry*> view;
    for (const auto& path : paths) {
        auto it = snaps.find(path);
        if (it != snaps.end() && identity::normalize_identity_text(it->second.album_title) == key)
            view.push_back(&it->second);
    }
    if (view.empty()) return std::nullopt;
    std::optional<FolderAlbumArtist> result;
    std::set<std::string> distinct;
    bool various = false;
    for (const auto* e : view) {
        if (e->is_compilation || (e->album_artist && is_various_artists_name(*e->album_artist)))
            various = true;
        // Names are collected exactly as spelled, over all matching files. Artists A and B make
        // two and go on to the vote; a third name C takes the set past the limit and the album
        // becomes Various Artists.
        distinct.insert(e->artists.begin(), e->artists.end());
    }
    if (various || distinct.size() > 2) {
        result = FolderAlbumArtist{std::string(identity::kVariousArtists), true};
    } else {
        std::vector<ArtistVote> votes;
        // Each file casts at most one vote: its trimmed album artist if there is one, else its
        // first listed artist.
        for (const auto* e : view) {
            std::optional<std::string> vote;
            if (e->album_artist && !core::trim_unicode(*e->album_artist).empty())
                vote = std::string(core::trim_unicode(*e->album_artist));
            else if (!e->artists.empty())
                vote = e->artists.front();
            // A various-artists name is no candidate here, so such a file abstains and the others
            // decide.
            if (!vote || is_various_artists_name(*vote)) continue;
            auto it = std::find_if(votes.begin(), votes.end(),
                                   [&](const ArtistVote& v) { return v.name == *vote; });
            if (it == votes.end())
                votes.push_back({*vote, 1});
            else if (it->count < UINT32_MAX)
                ++it->count;
        }
        // Brings the two highest counts to the front. The name only makes the order of equal
        // counts repeatable; it never breaks a tie for the result.
        std::stable_sort(votes.begin(), votes.end(), [](const ArtistVote& a, const ArtistVote& b) {
            return a.count != b.count ? a.count > b.count : a.name < b.name;
        });
        // Counts of 3 and 2 elect the first name; 2 and 2, or no votes at all, leave the result
        // empty.
        if (votes.size() == 1 || (votes.size() >= 2 && votes[0].count > votes[1].count))
            result = FolderAlbumArtist{votes[0].name, false};
    }
    if (result) state.store_album_artist(folder_text, key, *result);
    return result;
}

// A synthetic album artist counts as missing, so an earlier guess can be replaced by one drawn
// from the folder. A row already flagged as a compilation keeps its tags, whatever its album
// artist says.
bool needs_inference(const StagedTrackTags& r) {
    if (r.is_compilation) return false;
    return !r.album_artist || core::trim_unicode(*r.album_artist).empty() || r.album_artist_is_synthetic ||
           is_various_artists_name(*r.album_artist);
}

}  // namespace

// The title a file's track row is written with.
std::string row_title(const StagedTrackTags& r) {
    return r.title.value_or("Untitled");
}

// Pages by file id: rows strictly after the given id, in ascending order, at most cap of them. The
// cutoff, when given, keeps only rows created strictly before it.
db::LibResult<std::vector<StagedRow>> BatchReader::rows(std::int64_t folder_id,
                                                        const std::optional<std::string>& created_before,
                                                        std::uint32_t cap, std::int64_t after) const {
    std::vector<StagedRow> out;
    auto conn = library.read_conn();
    // Two texts, each kept compiled on the connection.
    static constexpr std::string_view kAll =
        "SELECT s.file_id, s.tags_json, f.absolute_path FROM staged_tags s JOIN files f ON f.id = "
        "s.file_id WHERE s.folder_id = ?1 AND s.file_id > ?4 ORDER BY s.file_id ASC LIMIT ?2";
    static constexpr std::string_view kBefore =
        "SELECT s.file_id, s.tags_json, f.absolute_path FROM staged_tags s JOIN files f ON f.id = "
        "s.file_id WHERE s.folder_id = ?1 AND s.file_id > ?4 AND s.created_at < ?3 ORDER BY s.file_id ASC "
        "LIMIT ?2";
    auto st = conn->prepare_cached(created_before ? kBefore : kAll);
    if (!st) return db::sql_fail(st.error());
    if (auto b = st->bind(1, folder_id); !b) return db::sql_fail(b.error());
    if (auto b = st->bind(2, std::int64_t{cap}); !b) return db::sql_fail(b.error());
    // Only kBefore names ?3. SQLite goes by the written number, so ?4 keeps position 4 in both
    // texts and is bound either way.
    if (created_before)
        if (auto b = st->bind(3, *created_before); !b) return db::sql_fail(b.error());
    if (auto b = st->bind(4, after); !b) return db::sql_fail(b.error());
    if (auto walked = for_each_row(*st,
                                   [&](auto& row) {
                                       out.push_back({row.int64(0), row.text(1), row.text(2)});
                                   });
        !walked)
        return db::sql_fail(walked.error());
    return out;
}

// Gathers up to cap results, where undecodable rows count as well as records. A failed query
// discards the whole batch, but a row that fails to decode is only noted with its message and the
// loop goes on.
db::LibResult<PreparedBatch> BatchReader::read(std::int64_t folder_id,
                                               const std::optional<std::string>& created_before,
                                               std::uint32_t cap, std::int64_t after) const {
    const auto started = Clock::now();
    // Of this read (ready_only): the folders asked about, and whether they were read.
    std::unordered_map<std::string, bool> read_folders;
    PreparedBatch batch;
    for (std::int64_t from = after;;) {
        auto staged = rows(folder_id, created_before, cap, from);
        if (!staged) return std::unexpected(staged.error());
        // Whether a folder has been read is asked before its rows are
        // taken: rows read before the answer could lack a file whose
        // result was written in between, and the folder would be
        // materialised without it. So the rows are read again after.
        if (ready_only && ask_folders(*staged, read_folders)) {
            // Reads from the same starting id as before, so the second page replaces the first and
            // no row is taken twice.
            staged = rows(folder_id, created_before, cap, from);
            if (!staged) return std::unexpected(staged.error());
        }
        bool ended = false;
        for (const auto& row : *staged) {
            // Moves forward for rows left staged too, so the next page starts after them instead
            // of fetching them again.
            batch.last_file_id = row.file_id;
            auto decoded = decode_staged_track_tags(row.json);
            if (!decoded) {
                batch.undecodable.push_back(
                    {row.file_id, row.path,
                     db::LibraryError::invalid_job_type(
                         fmt::format("{}{}: {}", kDecodePrefix, row.file_id, decoded.error().text()))
                         .text()});
            } else if (auto prepared = prepare_record(row, std::move(*decoded), read_folders)) {
                batch.records.push_back(std::move(*prepared));
            }
            // Checked after each row, so one row is handled even if the budget is already spent.
            // With a cap of 100, 98 records and 2 undecodable rows end the batch.
            ended = batch.records.size() + batch.undecodable.size() >= cap ||
                    Clock::now() - started >= timings.prepare_budget;
            if (ended) break;
        }
        // Rows a ready-only read left staged make room for the ones after them.
        if (ended || !ready_only || staged->size() < cap) break;
        // Reached only in a ready-only read after a full page. With a cap of 50 and 20 rows left
        // staged, 30 records are in hand and the next page can supply the rest. A page shorter
        // than the cap was the last one.
        from = batch.last_file_id;
    }
    return batch;
}

// Both ask_folders and prepare_record look folders up by this text, so both must pass a path
// already converted to native separators.
std::string BatchReader::folder_of(const std::string& native) {
    return fs::path(native).parent_path().string();
}

bool BatchReader::ask_folders(const std::vector<StagedRow>& staged,
                              std::unordered_map<std::string, bool>& read_folders) const {
    bool asked = false;
    for (const auto& row : staged) {
        const std::string native = db::to_native_separators(row.path);
        // Each folder is asked about once per read. The answer then stands for all later pages,
        // even if the folder's last tag read finishes meanwhile.
        auto [it, fresh] = read_folders.try_emplace(folder_of(native), false);
        if (!fresh) continue;
        it->second = folder_read(library, walked, native);
        asked = true;
    }
    return asked;
}

std::optional<Prepared> BatchReader::prepare_record(
    const StagedRow& row, StagedTrackTags r,
    const std::unordered_map<std::string, bool>& read_folders) const {
    std::string native = db::to_native_separators(row.path);
    // Saved first, because the inference below can overwrite the flag.
    const bool tagged_compilation = r.is_compilation;
    apply_path_fallbacks(r, native);
    // Decided before the inference, so a row that stays staged does not cost a wait for snapshots.
    if (ready_only) {
        auto it = read_folders.find(folder_of(native));
        if (it == read_folders.end() || !it->second) return std::nullopt;
    }
    if (needs_inference(r)) {
        if (auto inferred = infer_folder_album_artist(library, state, walked, timings, r, native)) {
            r.album_artist = inferred->name;
            // Marks the name as inferred, which lets needs_inference treat it as open to change.
            r.album_artist_is_synthetic = true;
            r.is_compilation = inferred->is_compilation;
            bool has_real = std::any_of(r.artists.begin(), r.artists.end(), [](const std::string& a) {
                return !core::trim_unicode(a).empty() && a != identity::kUnknownArtist;
            });
            // A track with only blank or unknown artists takes the inferred name as its artist,
            // including Various Artists.
            if (!has_real) r.artists = {inferred->name};
        }
    }
    // Must be computed before r is moved into the record on the next line.
    std::string fingerprint_title = db::normalize_fingerprint_text(row_title(r));
    return Prepared{row.file_id, native, std::move(r), tagged_compilation, std::move(fingerprint_title)};
}

}  // namespace velmora::engine::tags::staged_batch
