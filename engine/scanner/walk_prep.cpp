/*
 * Takes each path the walk finds through a chain of name, size and text filters and turns those
 * that pass into a PreparedScanFile in ctx.batch. walk_prepare does the filtering and runs
 * prepare_scan_file either in place or on a helper thread; both ways end in finish_prepare, which
 * records a failure or queues the file and hands over a full batch. A file that cannot be prepared
 * is counted and logged but does not stop the walk: an error from walk_prepare comes from handing
 * over a batch. Pictures are not read during preparation; the art cache notes which files' tag
 * reads should look for one.
 */
#include "engine/scanner/walk_prep.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>

#include "core/ascii.hpp"
#include "core/engine_event.hpp"
#include "core/guarded.hpp"
#include "core/hash.hpp"
#include "engine/db/path_key.hpp"
#include "engine/db/scan_skips.hpp"
#include "engine/scanner/fs_walk.hpp"
#include "engine/scanner/progress.hpp"
#include "engine/scanner/walk_applier.hpp"
#include "engine/scanner/walk_batch.hpp"

namespace velmora::engine::scanner {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "velmora_local::scanner";
constexpr const char* kNotUtf8Name = "file name is not valid UTF-8";

// The cast matters where char is signed: a byte of 0x80 or more would be negative there and pass
// as ASCII. Other text is valid when the lossy conversion leaves it unchanged.
bool valid_text(std::string_view s) {
    // Plain ASCII, most names, is valid text without a lossy copy.
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return true;
    return db::lossy_utf8(s) == s;
}

// The extension without its dot, or none when missing or not valid text.
std::optional<std::string> extension_text(std::string_view path) {
    std::string_view ext = db::extension_of(db::file_name_of(path));
    // Fewer than two characters means no extension or a lone dot. The letter case is kept, so
    // callers fold it themselves before comparing.
    if (ext.size() < 2 || !valid_text(ext)) return std::nullopt;
    return std::string(ext.substr(1));
}

}  // namespace

// A lock that cannot be had reads as "not seen", which costs a repeated catalog lookup and does
// not fail the file.
bool WalkArtProbeCache::contains(const std::string& key) const {
    auto lk = keys_.lock_or_error();
    return lk && (*lk)->count(key) > 0;
}

void WalkArtProbeCache::add(const std::string& key) {
    if (auto lk = keys_.lock_or_error()) (*lk)->insert(key);
}

// This set holds absolute paths of audio files, while the other holds sidecar candidates. Lookups
// must use the same text as PreparedScanFile::absolute_path, which is what gets inserted.
void WalkArtProbeCache::hand_to_tag_read(const std::string& absolute_path) {
    if (auto lk = handed_.lock_or_error()) (*lk)->insert(absolute_path);
}

bool WalkArtProbeCache::handed_to_tag_read(const std::string& absolute_path) const {
    auto lk = handed_.lock_or_error();
    return lk && (*lk)->count(absolute_path) > 0;
}

// Looks for an embedded picture first and for sidecar covers after that. An error in the embedded
// read ends the search without trying the sidecars. Hooks and path are captured by value because
// the helper may still be running after the time-out has returned control to the caller.
IoResult<std::optional<Picture>> artwork_io_read(const IoHelpers& helpers, const WalkArtworkHooks& hooks,
                                                 const fs::path& file, IoTimeout timeout) {
    auto io = db::normalize_native_path(file);
    return run_on_helpers<std::optional<Picture>>(
        helpers,
        [hooks, io]() -> IoResult<std::optional<Picture>> {
            if (hooks.read_embedded_artwork) {
                auto e = hooks.read_embedded_artwork(io);
                if (!e) return std::unexpected(e.error().text());
                if (*e) return *e;
            }
            if (!hooks.harvest_sidecar_covers) return std::optional<Picture>{};
            auto s = hooks.harvest_sidecar_covers(io);
            if (!s) return std::unexpected(s.error().text());
            return *s;
        },
        timeout);
}

// Marks the file's sidecar candidate as dealt with before any picture has been read. When ten
// tracks share one cover and are prepared in turn, the first is handed on and the other nine stop
// at the cache.
void credit_sidecar_cover(const WalkArtworkHooks& hooks, WalkArtProbeCache* cache, const fs::path& file) {
    if (!hooks.first_sidecar_candidate || !cache) return;
    if (auto c = hooks.first_sidecar_candidate(file)) cache->add(*c);
}

// Answers from the cheapest source first: the candidate, then the cache, then the catalog. A
// catalog error is returned to the caller and fails the file's preparation.
db::LibResult<bool> should_probe_walk_artwork(const WalkArtworkHooks& hooks, WalkArtProbeCache* cache,
                                              const db::LocalLibrary& lib, const fs::path& file) {
    std::optional<std::string> candidate;
    if (hooks.first_sidecar_candidate) candidate = hooks.first_sidecar_candidate(file);
    // Without a sidecar candidate there is nothing to share between files, and the file may still
    // carry an embedded picture, so each such file is probed.
    if (!candidate) return true;
    if (cache && cache->contains(*candidate)) return false;
    std::string path = db::to_native_separators(file.native());
    std::string key = db::path_key_for(path);
    auto conn = lib.read_conn();
    // The CASE puts a match by path key ahead of one by absolute path, and the lowest id decides
    // between equals. The left joins keep a file that has no track or album yet, which then reads
    // as having no artwork.
    auto r = conn->query_value(
        "SELECT al.artwork_id IS NOT NULL FROM files f LEFT JOIN tracks t ON t.file_id = f.id "
        "LEFT JOIN albums al ON al.id = t.album_id "
        "WHERE f.path_key = ?1 OR f.absolute_path = ?2 "
        "ORDER BY CASE WHEN f.path_key = ?1 THEN 0 ELSE 1 END, f.id LIMIT 1",
        {key, path});
    if (!r) return db::sql_fail(r.error());
    // A path the catalog does not know gives no row, and that counts as no artwork too.
    bool has_art = *r && std::holds_alternative<std::int64_t>(**r) && std::get<std::int64_t>(**r) != 0;
    if (has_art) {
        // Remembering the candidate spares the other files that share it this query.
        if (cache) cache->add(*candidate);
        return false;
    }
    return true;
}

std::string canonical_audio_extension(std::string_view ext) {
    auto lower = core::ascii_lower(ext);
    if (lower == "aif" || lower == "aifc" || lower == "aiff") return "aiff";
    return lower;
}

db::LibResult<PreparedScanFile> prepare_scan_file(const db::LocalLibrary& lib, const IoHelpers& io,
                                                  const fs::path& root, const fs::path& file,
                                                  std::optional<WalkFileMeta> meta, ScanMode mode,
                                                  const ScannerTimings& t, const WalkArtworkHooks* artwork,
                                                  WalkArtProbeCache* art_cache) {
    // The explicit copy selects the fs::path&& overload below. Passing file itself would call this
    // overload again without end.
    return prepare_scan_file(lib, io, root, fs::path(file), std::move(meta), mode, t, artwork, art_cache);
}

// The path is moved from at the very end, after the last error return, so a caller still owns it
// when this fails.
db::LibResult<PreparedScanFile> prepare_scan_file(const db::LocalLibrary& lib, const IoHelpers& io,
                                                  const fs::path& root, fs::path&& file,
                                                  std::optional<WalkFileMeta> meta, ScanMode mode,
                                                  const ScannerTimings& t, const WalkArtworkHooks* artwork,
                                                  WalkArtProbeCache* art_cache) {
    // A walked file (it comes with its walk metadata) already has its
    // canonical path: the root is stored canonical and the walk follows no
    // links. Anything else is resolved here. A path that is already normal
    // (every walked one) is used as it is, without a copy.
    std::optional<fs::path> resolved_other;
    if (!meta) {
        auto r = db::resolve_folder_root(file);
        if (!r) return std::unexpected(r.error());
        resolved_other = std::move(*r);
    } else if (!is_plain_normal(file.native())) {
        resolved_other = file.lexically_normal();
    }
    const fs::path& resolved_path = resolved_other ? *resolved_other : file;
    PreparedScanFile out;
    const std::string& abs = resolved_path.native();
    out.absolute_path = db::to_native_separators(abs);
    out.path_key = db::path_key_for(out.absolute_path);

    std::uint64_t size = 0;
    if (meta) {
        out.modified_at = std::move(meta->modified_at);
        size = meta->size;
    } else {
        struct stat st {};
        auto io = db::normalize_native_path(resolved_path);
        if (::stat(io.c_str(), &st) != 0)
            return db::lib_fail(db::LibraryError::io(file, std::error_code(errno, std::generic_category())));
        out.modified_at = file_time_text(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        size = static_cast<std::uint64_t>(st.st_size);
    }
    // Clamped before the cast, because a larger unsigned value would turn into a negative size.
    out.size =
        static_cast<std::int64_t>(std::min<std::uint64_t>(size, std::numeric_limits<std::int64_t>::max()));

    // Trailing slashes go, so "/music/" becomes "/music", but a root of "/" keeps its one
    // character.
    std::string_view root_text = root.native();
    while (root_text.size() > 1 && root_text.back() == '/') root_text.remove_suffix(1);
    // The separator test keeps a sibling out: with root "/music", "/music2/a.flac" has '2' at
    // index 6 and is not inside, while "/music/a/b.flac" gives "a/b.flac". The root "/" already
    // ends in the separator, so no further character is skipped for it. A path outside the root is
    // stored whole.
    if (abs.size() > root_text.size() && abs.starts_with(root_text) &&
        (root_text == "/" || abs[root_text.size()] == '/'))
        out.relative_path =
            db::lossy_utf8(std::string_view(abs).substr(root_text.size() + (root_text == "/" ? 0 : 1)));
    else
        out.relative_path = db::lossy_utf8(abs);

    const std::string_view name = db::file_name_of(abs);
    if (name.empty()) return db::lib_fail({db::LibraryError::InvalidPath{resolved_path}});
    out.file_name = db::lossy_utf8(name);
    out.extension = canonical_audio_extension(extension_text(abs).value_or(""));

    // A failed hash leaves content_hash unset and the preparation goes on.
    if (mode == 1) {
        // Streamed through BLAKE3: memory stays flat for any file size.
        if (auto h = hash_io_file(io, resolved_path, t.provider_read)) out.content_hash = core::to_hex(*h);
    }

    // The picture itself is read by the file's tag read, in its own open of
    // the file: a second open here cost the walk more than the rest of it.
    if (artwork && art_cache) {
        auto decide = should_probe_walk_artwork(*artwork, art_cache, lib, resolved_path);
        if (!decide) return std::unexpected(decide.error());
        // The credit must follow the decision. Made earlier, it would put this file's own
        // candidate into the cache and should_probe_walk_artwork would answer no.
        if (*decide) {
            credit_sidecar_cover(*artwork, art_cache, resolved_path);
            art_cache->hand_to_tag_read(out.absolute_path);
        }
    }
    // resolved_path and abs refer into the path moved here, so neither may be used after this
    // line.
    out.resolved_path = resolved_other ? std::move(*resolved_other) : std::move(file);
    return out;
}

namespace {
db::LibStatus finish_prepare(WalkContext& ctx, const fs::path& file, const std::string& path,
                             IoResult<PreparedScanFile> prepared);
}  // namespace

db::LibStatus walk_prepare(WalkContext& ctx, fs::path file, std::optional<WalkFileMeta> meta) {
    const std::string path = db::display_path(file);
    auto& counters = ctx.progress.counters();
    auto ext = extension_text(file.native());
    if (ext) {
        auto lower = core::ascii_lower(*ext);
        if (lower == "iso" || lower == "img" || lower == "bin") {
            // fetch_add returns the count before the increment, so the first image warns and later
            // ones are just counted.
            if (counters.iso_skipped.fetch_add(1) == 0)
                VEVENT_WARN(kTarget,
                            "DSD ISO not yet supported — skipping .iso/.img disc images during discovery",
                            {{"path", path}});
            return {};
        }
    }
    if (is_double_extension_artifact_name(db::file_name_of(file.native()))) {
        VEVENT_DEBUG(kTarget, "skip: double-extension or format-encoded filename (conversion artefact)",
                     {{"file", path}});
        return {};
    }
    // A missing extension and one that is not valid text both end here without a record. The UTF-8
    // test further down therefore meets bad bytes elsewhere in the path.
    if (!ext) return {};
    if (!is_supported_audio_extension(*ext)) {
        if (is_unread_audio_extension(*ext)) ++ctx.folder_unread;
        VEVENT_DEBUG(kTarget, "skip: unsupported audio extension",
                     {{"file", path}, {"extension", core::ascii_lower(*ext)}});
        return {};
    }
    // Counted before the housekeeping and zero-byte tests, so it tells how many files had a
    // supported extension, not how many were indexed.
    ++ctx.folder_read;
    if (is_ignored_housekeeping_path(file.native())) {
        VEVENT_DEBUG(kTarget, "walk: ignored path (housekeeping/non-audio/system)", {{"file", path}});
        return {};
    }
    std::optional<std::uint64_t> size;
    if (meta) {
        size = meta->size;
    } else if (auto probed = probe_walk_entry(ctx.helpers, file, ctx.timings.entry_probe)) {
        size = *probed;
    }
    // A size that could not be found is not taken for zero. The file goes on, and its preparation
    // decides whether it is readable.
    if (size && *size == 0) {
        VEVENT_DEBUG(kTarget, "walk: skip zero-byte file", {{"file", path}});
        return {};
    }

    // The catalog keeps paths as text: a name that is not UTF-8 would be
    // stored as one that names no file, never to be played. An error entry.
    if (!valid_text(file.native())) {
        ctx.counts.files_failed += 1;
        VEVENT_WARN(kTarget, "failed to walk entry", {{"path", path}, {"detail", kNotUtf8Name}});
        auto w = ctx.lib.write_conn();
        (void)db::upsert_scan_skip(*w, ctx.scan_run_id, path, "entry_unreadable",
                                   fmt::format("metadata unreadable — entry not indexed ({})", kNotUtf8Name),
                                   db::ScanSkipCategory::Unreadable);
        return {};
    }
    // Raised before the preparation; finish_prepare takes it back if the file has vanished. The
    // shared counter is stored from this total, not incremented, so that it can follow the total
    // down as well.
    ctx.counts.files_found += 1;
    counters.audio_files.store(static_cast<std::uint64_t>(ctx.counts.files_found));
    ctx.progress.set_current_path(path);
    VEVENT_DEBUG(kTarget, "walk: indexing audio file",
                 {{"file", path}, {"n", std::to_string(ctx.counts.files_found)}});

    // Without content hashing, a walked file's preparation makes no blocking
    // call, so it runs here: a thread hand-off per file was most of a
    // rescan's time.
    const WalkArtworkHooks* artwork = ctx.artwork;
    if (meta && ctx.scan_mode != 1) {
        // `file` stays ours unless the preparation succeeds.
        auto r = prepare_scan_file(ctx.lib, ctx.helpers, ctx.root, std::move(file), std::move(meta),
                                   ctx.scan_mode, ctx.timings, artwork, ctx.art_cache.get());
        IoResult<PreparedScanFile> inline_prepared =
            r ? IoResult<PreparedScanFile>(std::move(*r)) : std::unexpected(r.error().text());
        // After a successful preparation file has been moved from. finish_prepare reads it in its
        // failure branch alone and uses resolved_path otherwise.
        return finish_prepare(ctx, file, path, std::move(inline_prepared));
    }
    // A copy: a helper that outlives its time-out must not reach into the walk.
    auto lib = ctx.lib;
    auto root = ctx.root;
    auto mode = ctx.scan_mode;
    auto timings = ctx.timings;
    // The hooks are copied into an optional because artwork is a bare pointer taken from ctx,
    // which a late helper must not follow.
    auto coded = run_on_helpers_coded<PreparedScanFile>(
        ctx.helpers,
        [lib, helpers = ctx.helpers, root, file, meta, mode, timings, art_cache = ctx.art_cache,
         hooks = artwork ? std::optional<WalkArtworkHooks>(*artwork)
                         : std::nullopt]() -> IoResult<PreparedScanFile> {
            // Captures are const in this lambda, so file goes to the overload that copies it.
            auto r = prepare_scan_file(lib, helpers, root, file, meta, mode, timings,
                                       hooks ? &*hooks : nullptr, art_cache.get());
            if (!r) return std::unexpected(r.error().text());
            return std::move(*r);
        },
        ctx.timings.prepare);
    // The text chosen here matters beyond the log: finish_prepare stores it with the skip record
    // and classify_probe_error derives the category from it.
    IoResult<PreparedScanFile> prepared =
        coded ? IoResult<PreparedScanFile>(std::move(*coded))
        : coded.error().code == kIoSpawnFailedCode
            ? std::unexpected(fmt::format("prepare_scan_file panicked for {}", path))
            : std::unexpected(std::move(coded.error().message));
    return finish_prepare(ctx, file, path, std::move(prepared));
}

namespace {
db::LibStatus finish_prepare(WalkContext& ctx, const fs::path& file, const std::string& path,
                             IoResult<PreparedScanFile> prepared) {
    auto& counters = ctx.progress.counters();
    if (!prepared) {
        const std::string& err = prepared.error();
        if (is_ignored_housekeeping_path(file.native())) {
            VEVENT_DEBUG(kTarget, "walk: prepare failed on ignored path — not recorded",
                         {{"path", path}, {"error", err}});
            return {};
        }
        // Tested before the failure is counted, so a file deleted during the walk leaves both
        // totals as if it had not been listed, and an earlier skip record for its path is
        // resolved.
        if (path_vanished(ctx.helpers, file, ctx.timings.entry_probe)) {
            // Gone since the listing: nothing to index, and nothing unreadable.
            ctx.counts.files_found -= 1;
            counters.audio_files.store(static_cast<std::uint64_t>(ctx.counts.files_found));
            (void)db::resolve_scan_skip_for_path(ctx.lib, path);
            VEVENT_DEBUG(kTarget, "walk: file vanished before preparation — not recorded",
                         {{"path", path}, {"error", err}});
            return {};
        }
        // files_found keeps its increment, so a file that fails here is in both totals.
        ctx.counts.files_failed += 1;
        (void)db::record_scan_skip(ctx.lib, ctx.scan_run_id, path, "walk_prepare", err,
                                   classify_probe_error(err));
        VEVENT_WARN(kTarget, "failed to prepare scan file — skipped", {{"path", path}, {"error", err}});
        return {};
    }

    // The folder time and the progress note need resolved_path, so both come before the move into
    // the batch.
    prepared->folder_modified_at = walked_folder_time(ctx.walked_folder, prepared->resolved_path);
    ctx.progress.note_walk_prepared(prepared->resolved_path);
    ctx.batch.push_back(std::move(*prepared));
    auto limit = ctx.applier ? ctx.applier->limit() : ctx.batch_state.effective_limit();
    // The limit is read again for each file, and >= still fires if it has dropped below the
    // current size: 60 queued files with a new limit of 50 are handed over at the next one. Files
    // below the limit stay in ctx.batch.
    if (ctx.batch.size() >= limit) {
        VEVENT_INFO(kTarget, "walk: committing full batch",
                    {{"batch_count", std::to_string(ctx.batch.size())},
                     {"batch_limit", std::to_string(limit)},
                     {"label", "scan walk batch"}});
        return ctx.applier ? ctx.applier->submit(ctx) : walk_apply(ctx, "scan walk batch");
    }
    return {};
}

}  // namespace

void defer_timed_out_dir(WalkContext& ctx, const fs::path& dir, std::string_view error) {
    const std::string display = db::display_path(dir);
    std::string detail = fmt::format("read_dir timed out — subtree not indexed ({})", error);
    (void)db::record_scan_skip(ctx.lib, ctx.scan_run_id, display, "dir_timeout", detail,
                               db::ScanSkipCategory::Timeout);
    ctx.counts.dirs_skipped += 1;
    // Paths are compared in normal form, so "/a/./b" does not queue "/a/b" a second time. The skip
    // record and dirs_skipped are updated even when the folder is already queued.
    auto same = [&](const fs::path& p) { return p.lexically_normal() == dir.lexically_normal(); };
    if (std::none_of(ctx.retry_dirs.begin(), ctx.retry_dirs.end(), same)) ctx.retry_dirs.push_back(dir);
    VEVENT_WARN(kTarget, "walk: dir read timed out — subtree deferred to retry pass",
                {{"dir", display}, {"detail", std::string(error)}});
}

}  // namespace velmora::engine::scanner
