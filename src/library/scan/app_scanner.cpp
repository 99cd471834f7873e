/*
 * Scans source folders for audio files and turns the new or changed ones into track records. The
 * calling thread walks each source and compares every audio file with the index, which sorts it
 * into unchanged or in need of extraction. Worker threads then read the metadata and send records
 * through a bounded channel back to the calling thread, which hands them on in batches. RunState
 * carries the counters and lists from step to step, and cancelling sets a flag that the loops
 * poll. The new index rows are written last, and only if the run was not cancelled.
 */
#include "library/scan/app_scanner.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/ascii.hpp"
#include "core/bounded_queue.hpp"
#include "core/diagnostic_log.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "library/covers/album_covers.hpp"
#include "library/scan/scan_filters.hpp"
#include "library/sources/share_probe.hpp"

namespace velmora::library {
namespace {

constexpr const char* kTarget = "velmora_connector_core::scanner";
using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time during a scan cannot bend durations
// or rates.
float secs_since(Clock::time_point t) {
    return std::chrono::duration<float>(Clock::now() - t).count();
}
std::int64_t ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}
// A system clock set before 1970 reads as 0, so the index gets no negative time.
std::int64_t unix_now_secs() {
    const auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return s < 0 ? 0 : s;
}
// Saturates where a plain cast would wrap: 4294967296 becomes 4294967295, not 0.
std::uint32_t clamp_u32(std::uint64_t v) {
    return v > 0xffffffffULL ? 0xffffffffU : static_cast<std::uint32_t>(v);
}

// A path on Linux may hold bytes that are not UTF-8, while logs, JSON and index keys take text.
std::string text_of(const std::filesystem::path& p) {
    return core::utf8_lossy(p.string());
}

// The environment's word on incremental scans: only "false" (any case) or "0" turn it off.
bool env_allows_incremental() {
    const char* v = std::getenv("VELMORA_INCREMENTAL_SCAN");
    if (!v) return true;
    std::string s(v);
    // A value that is not valid UTF-8 can be neither of the two off words, so it leaves
    // incremental scans on.
    if (core::utf8_lossy(s) != s) return true;
    if (s == "0") return false;
    return core::ascii_lower(s) != "false";
}

// Log text only: two ids come out as {"a", "b"}, none as {}. The JSON dump supplies the quotes and
// escapes any inside an id.
std::string set_literal(const std::set<std::string>& ids) {
    std::string out = "{";
    bool first = true;
    for (const auto& id : ids) {
        if (!first) out += ", ";
        first = false;
        out += core::Json(id).dump();
    }
    return out + "}";
}

// The last two components of a source path, joined by "/".
std::string path_tail(const std::filesystem::path& p) {
    // "/mnt/music/flac" gives "music/flac". The root counts as a part and is written as a
    // backslash, so "/music" gives "\/music". A trailing slash yields an empty component, which is
    // passed over.
    std::vector<std::string> parts;
    for (const auto& c : p) {
        if (c.empty()) continue;
        parts.push_back(c == p.root_directory() ? std::string("\\") : text_of(c));
    }
    const std::size_t from = parts.size() > 2 ? parts.size() - 2 : 0;
    std::string out;
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (!out.empty()) out += "/";
        out += parts[i];
    }
    return out;
}

std::string opt_text(const std::optional<std::string>& v) {
    return v ? "Some(" + *v + ")" : "None";
}

// Album count and remaining time stay 0 unless the caller fills them in afterwards.
AppScanProgress progress(std::string phase, std::uint32_t found, std::uint32_t processed, float percent,
                         std::string current = {}) {
    AppScanProgress p;
    p.phase = std::move(phase);
    p.files_found = found;
    p.files_processed = processed;
    p.percent = percent;
    p.current_file = std::move(current);
    return p;
}

// Bounded hand-over of records from the extraction workers to the scanning thread.
using MetadataChannel = core::BoundedQueue<TrackFileMetadata>;

// Remembers the cover of each folder for one extraction run, shared by all workers. A folder
// without a cover is remembered as well, so its other tracks do not search it again.
class FolderCoverCache {
  public:
    std::optional<FolderCoverFile> get(const std::filesystem::path& folder, CoverCache& covers) {
        const auto key = folder.string();
        {
            // The lock covers the map alone, not the search and the file read below, so a slow
            // folder does not hold up workers in other folders. Two workers that miss the same
            // folder together both do the work, and the later result replaces the earlier.
            std::lock_guard lk(m_);
            if (auto it = map_.find(key); it != map_.end()) return it->second;
        }
        std::optional<FolderCoverFile> found;
        if (auto file = find_folder_cover_image(folder))
            found = FolderCoverFile{*file, cache_cover_image_file(*file, covers)};
        std::lock_guard lk(m_);
        map_[key] = found;
        return found;
    }

  private:
    std::mutex m_;
    std::unordered_map<std::string, std::optional<FolderCoverFile>> map_;
};

}  // namespace

// The index is looked up and written under this key, so both sides must build it here. "/music/a/"
// becomes "/music/a", while "/" stays as it is because the last character is never removed.
std::string index_key_for(const std::filesystem::path& path) {
    std::string s = text_of(path);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// Gives nullopt for a file that cannot be read, is too short or has an extension other than the
// four below; otherwise the answer is the cover cache's own.
std::optional<std::string> cache_cover_image_file(const std::filesystem::path& file, CoverCache& covers) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 63 bytes are refused and 64 pass.
    if (in.bad() || bytes.size() <= 63) return std::nullopt;
    // The type comes from the extension alone, not from the content. Lowering it first lets ".JPG"
    // count as ".jpg".
    const auto ext = core::ascii_lower(file.extension().string());
    std::string mime;
    if (ext == ".jpg" || ext == ".jpeg")
        mime = "image/jpeg";
    else if (ext == ".png")
        mime = "image/png";
    else if (ext == ".webp")
        mime = "image/webp";
    else
        return std::nullopt;
    return covers.store_cover_bytes(bytes, mime);
}

bool ThreadedAccessCheck::scan_access_check(const std::string& path) {
    // The qualified name selects the free function; unqualified, the call would look up this
    // member instead.
    return library::scan_access_check(probes_, path, timeout_);
}

// All that one run gathers, kept on the stack of run_library_scanner. The scanning thread alone
// changes it; the workers only read extraction_items, which no longer grows once they start.
struct AppScanner::RunState {
    AppScanEvents* events = nullptr;
    std::string scan_run_id;
    Clock::time_point started;
    std::uint32_t walk_errors = 0, excluded_hidden = 0, excluded_dirs = 0;
    std::uint32_t files_unchanged = 0, files_new_or_changed = 0, files_found = 0;
    // One row for each audio file accepted by the walk. unchanged_keys and extraction_items split
    // the same files between them, so their sizes add up to this one.
    std::vector<FileIndexRow> index_rows;
    std::vector<std::string> unchanged_keys;
    // source_index is the position in the list of sources, from which a worker fills in the
    // record's source_root.
    struct Item {
        std::filesystem::path path;
        std::size_t source_index;
    };
    std::vector<Item> extraction_items;
    std::vector<std::string> skipped_sources;
    float walk_secs = 0;
    bool incremental_enabled = false;

    // Track and album totals and metadata failures are left at 0 for the caller to set. The
    // duration runs up to the moment of this call, so it should be taken when the work is over.
    AppScanSummary summary() const {
        AppScanSummary s;
        s.walk_errors = walk_errors;
        s.excluded_hidden = excluded_hidden;
        s.excluded_dirs = excluded_dirs;
        s.files_unchanged = files_unchanged;
        s.files_new_or_changed = files_new_or_changed;
        s.incremental_enabled = incremental_enabled;
        s.skipped_sources = skipped_sources;
        s.duration_secs = secs_since(started);
        return s;
    }
    // Leaves out every skipped source, including one that went offline during its walk, since the
    // list of its files may be incomplete.
    std::map<std::string, std::vector<std::string>> paths_by_source() const {
        std::map<std::string, std::vector<std::string>> out;
        const std::set<std::string> skipped(skipped_sources.begin(), skipped_sources.end());
        for (const auto& r : index_rows)
            if (!skipped.contains(r.source_id)) out[r.source_id].push_back(r.file_path);
        return out;
    }
};

AppScanner::AppScanner(CoverCache& covers, SourceAccessCheck& access, ScanAccount& account,
                       std::filesystem::path app_data_dir, AppScannerTimings timings)
    : covers_(covers),
      access_(access),
      account_(account),
      app_data_dir_(std::move(app_data_dir)),
      timings_(timings) {}

// Returns at once without waiting for the scan, which stops at its next look at the flag.
void AppScanner::cancel() {
    cancel_flag_.store(true);
    VLOG_INFO(kTarget, "[Scanner] cancellation requested");
}

void AppScanner::emit_progress(RunState& run, const AppScanProgress& p) {
    try {
        run.events->scan_progress(p);
    } catch (...) {
        // Progress is only shown: a page that cannot take it never stops the scan.
        VLOG_DEBUG(kTarget, "[Scanner] page threw on scan progress; the scan goes on");
    }
}

// paths counts only when sources is absent, and each path then gets a fresh random id. With
// neither given the list is empty and the run ends as "complete" with 0 files.
AppScanResult AppScanner::scan_library(std::optional<std::vector<ScanSource>> sources,
                                       std::optional<std::vector<std::string>> paths, AppScanEvents& events) {
    std::vector<ScanSource> list = sources.value_or(std::vector<ScanSource>{});
    if (!sources && paths)
        for (auto& p : *paths) list.push_back(ScanSource{core::uuid_v4(), std::move(p), std::nullopt});
    auto index = LibraryIndex::open_or_recover(app_data_dir_, timings_.index);
    std::set<std::string> force_full;
    const bool token = account_.has_sign_in_token();
    // A source is scanned in full unless the account has a sign-in token and reports at least one
    // track for it: a count of 120 allows the index, while 0 or no answer does not. Full means
    // that files the index already knows are extracted again.
    for (const auto& s : list) {
        if (!token) {
            force_full.insert(s.id);
            continue;
        }
        const auto count = account_.cloud_track_count(s.id);
        if (!count || *count == 0) force_full.insert(s.id);
    }
    // The index stays owned here and is lent for the length of the call; the run accepts a null
    // one.
    return run_library_scanner(list, index.get(), force_full, events);
}

// Walks all the sources, marks the unchanged files in the index, then picks one of three endings:
// cancelled or empty, nothing changed, or metadata extraction.
AppScanResult AppScanner::run_library_scanner(const std::vector<ScanSource>& sources, LibraryIndex* index,
                                              const std::set<std::string>& force_full_sources,
                                              AppScanEvents& events) {
    // Clears a cancel left over from an earlier run, which would otherwise stop this one before
    // its first source.
    cancel_flag_.store(false);
    RunState run;
    run.events = &events;
    run.started = Clock::now();
    core::diag_info("library", "Library scan started",
                    core::Json{{"source_paths", sources.size()}, {"trigger", "manual"}});
    run.scan_run_id = core::uuid_v4();
    const bool env_ok = env_allows_incremental();
    // When the environment turns incremental scans off, the index is not used to skip files but is
    // still brought up to date at the end.
    run.incremental_enabled = index != nullptr && env_ok;
    VLOG_INFO(kTarget, "[Scanner] incremental_scan_enabled={} (index={}, env={}, force_full_sources={})",
              run.incremental_enabled, index != nullptr, env_ok, set_literal(force_full_sources));
    emit_progress(run, progress("walking", 0, 0, 0));

    for (std::size_t i = 0; i < sources.size() && !cancel_flag_.load(); ++i) {
        const auto& source = sources[i];
        const bool force_full = force_full_sources.contains(source.id);
        const bool use_index = !force_full && run.incremental_enabled;
        VLOG_INFO(kTarget, "[scan-diag] db_check: source_id={}, force_full={}, use_index={}", source.id,
                  force_full, use_index);
        VLOG_INFO(kTarget, "[scan-diag] scan start: source_id={}, raw_path={}, os={}, family={}", source.id,
                  source.path, "linux", "unix");
        // The canonical path and the count of top-level entries are for the log only. A failure of
        // either does not skip the source, and the walk uses the path as given.
        std::error_code ec;
        const auto canonical = std::filesystem::canonical(source.path, ec);
        if (!ec)
            VLOG_INFO(kTarget, "[scan-diag] canonicalize: input={}, output={}", source.path,
                      text_of(canonical));
        else
            VLOG_WARN(kTarget, "[scan-diag] canonicalize FAILED: input={}, err={}", source.path,
                      ec.message());
        {
            std::error_code lec;
            std::filesystem::directory_iterator it(source.path, lec), end;
            std::size_t count = 0;
            for (; !lec && it != end; it.increment(lec)) ++count;
            if (!lec)
                VLOG_INFO(kTarget, "[scan-diag] read_dir_probe ok: path={}, top_level_count={}", source.path,
                          count);
            else
                VLOG_ERROR(kTarget,
                           "[scan-diag] read_dir_probe FAIL: path={}, err={}, kind={}, raw_os_error={}",
                           source.path, lec.message(), lec.category().name(),
                           "Some(" + std::to_string(lec.value()) + ")");
        }
        VLOG_INFO(kTarget, "[scan-diag] access_check start: path={}", source.path);
        auto t = Clock::now();
        // Comes before the walk so that an offline source is reported as skipped and not walked
        // into a list of errors.
        bool reachable = access_.scan_access_check(source.path);
        VLOG_INFO(kTarget, "[scan-diag] access_check done: path={}, result={}, elapsed_ms={}", source.path,
                  reachable, ms_since(t));
        if (!reachable) {
            run.skipped_sources.push_back(source.id);
            core::diag_warn("library", "Source offline — skipped: .../" + path_tail(source.path),
                            core::Json{{"source_id", source.id.substr(0, 8)}});
            emit_progress(run, progress("skipped", 0, 0, 0, "Skipped: '" + source.path + "' offline"));
            continue;
        }
        walk_source(run, source, i, index, use_index);
        VLOG_INFO(kTarget, "[scan-diag] post-walk access_check start: path={}", source.path);
        // Checked again because a source that drops out during the walk leaves an incomplete list.
        // Marking it skipped keeps it out of paths_by_source, while the files already found still
        // go on to extraction.
        t = Clock::now();
        reachable = access_.scan_access_check(source.path);
        VLOG_INFO(kTarget, "[scan-diag] post-walk access_check done: path={}, result={}, elapsed_ms={}",
                  source.path, reachable, ms_since(t));
        if (!reachable) {
            VLOG_WARN(kTarget, "[Scanner] source went offline mid-scan — marking incomplete: {}",
                      source.path);
            run.skipped_sources.push_back(source.id);
        }
    }

    // Added in 64 bits, so the sum cannot wrap before it is clamped.
    run.files_found = clamp_u32(std::uint64_t{run.files_unchanged} + run.files_new_or_changed);
    run.walk_secs = secs_since(run.started);
    VLOG_INFO(kTarget, "[Scanner] walk complete: {} files in {:.1f}s ({} unchanged, {} need extraction)",
              run.files_found, run.walk_secs, run.files_unchanged, run.files_new_or_changed);
    // Unchanged files count as done already: 150 unchanged of 200 found starts the reading phase
    // at 75%. With no files the percentage is set to 0 to avoid dividing by zero.
    emit_progress(run, progress("walk_complete", run.files_found, run.files_unchanged,
                                run.files_found == 0 ? 0.0f
                                                     : static_cast<float>(run.files_unchanged) /
                                                           static_cast<float>(run.files_found) * 100.0f));
    // Runs even if the walk was cancelled, for the unchanged files seen by then. index_chunk must
    // be above 0 or the loop never advances. A failed chunk is logged and the next ones still go.
    if (index && !run.unchanged_keys.empty()) {
        const std::span<const std::string> keys(run.unchanged_keys);
        for (std::size_t at = 0; at < keys.size(); at += timings_.index_chunk) {
            const auto chunk = keys.subspan(at, std::min(timings_.index_chunk, keys.size() - at));
            if (auto st = index->mark_seen(run.scan_run_id, chunk); !st)
                VLOG_WARN(kTarget, "[Scanner] index mark_seen failed: {}", st.error().message());
        }
    }
    // The cancel is tested first: a walk cut short before it met a changed file would otherwise
    // pass for one in which nothing had changed.
    if (cancel_flag_.load() || run.files_found == 0) return finish_without_extraction(run, false);
    if (run.files_new_or_changed == 0) return finish_without_extraction(run, true);
    return run_metadata_extraction(run, sources, index);
}

// With incremental false, for a cancelled or empty walk, the answer holds no paths by source. With
// true the walk ran to its end, so the paths are returned although no track record was sent.
AppScanResult AppScanner::finish_without_extraction(RunState& run, bool incremental) {
    AppScanResult out;
    if (!incremental) {
        const bool cancelled = cancel_flag_.load();
        emit_progress(run,
                      progress(cancelled ? "cancelled" : "complete", run.files_found, run.files_found, 100));
        out.summary = run.summary();
        return out;
    }
    VLOG_INFO(kTarget, "[Scanner] all {} files unchanged — skipping metadata extraction", run.files_found);
    emit_progress(run, progress("complete", run.files_found, run.files_found, 100));
    VLOG_INFO(kTarget, "[Scanner] completed (incremental, 0 changes): {:.1f}s total, walk {:.1f}s",
              secs_since(run.started), run.walk_secs);
    out.summary = run.summary();
    out.scanned_paths_by_source = run.paths_by_source();
    return out;
}

// A file is unchanged only when the index holds its key with exactly the same modification time
// and size. No index, no row or a failed lookup all mean extraction, so doubt costs time and not a
// missed change.
void AppScanner::note_audio_file(RunState& run, const ScanSource& source, std::size_t source_index,
                                 LibraryIndex* index, const std::filesystem::path& p, std::int64_t mtime_ns,
                                 std::int64_t size) {
    auto key = index_key_for(p);
    bool unchanged = false;
    if (index) {
        auto row = index->lookup(key);
        if (!row)
            VLOG_DEBUG(kTarget, "[Scanner] index lookup error for {}: {}", key, row.error().message());
        else if (*row && (*row)->mtime_ns == mtime_ns && (*row)->size_bytes == size)
            unchanged = true;
    }
    // Recorded for changed and unchanged files alike, and before the key is moved from below. The
    // 0 is a placeholder for last_scanned_at, which update_index sets.
    run.index_rows.push_back({key, source.id, mtime_ns, size, 0, run.scan_run_id});
    if (unchanged) {
        ++run.files_unchanged;
        run.unchanged_keys.push_back(std::move(key));
    } else {
        ++run.files_new_or_changed;
        run.extraction_items.push_back({p, source_index});
    }
}

// Walks one source and passes its audio files to note_audio_file. Errors are counted and logged
// but do not end the walk; a cancel does. With use_index false the files are noted against a null
// index, so each goes to extraction.
void AppScanner::walk_source(RunState& run, const ScanSource& source, std::size_t source_index,
                             LibraryIndex* index, bool use_index) {
    std::uint64_t entries_seen = 0, files_seen = 0, audio_matched = 0, source_errors = 0;
    const auto t0 = Clock::now();
    std::string last_entry;

    auto walk_error = [&](const std::filesystem::path& where, const std::error_code& ec,
                          const std::string& what) {
        ++run.walk_errors;
        ++source_errors;
        const std::string io_kind = ec ? "Some(" + ec.message() + ")" : "None";
        // The detailed line is written for the first 20 errors of a source; the shorter one below
        // is written for each.
        if (source_errors <= 20)
            VLOG_WARN(kTarget, "[scan-diag] walk_error: path={}, err={}, io_kind={}",
                      opt_text(text_of(where)), what, io_kind);
        VLOG_WARN(kTarget, "[Scanner] walk error: {}", what);
    };
    // One walk item seen: the every-500th progress line.
    auto count_entry = [&](const std::filesystem::path& p) {
        ++entries_seen;
        last_entry = text_of(p);
        if (entries_seen % 500 == 0)
            VLOG_INFO(
                kTarget,
                "[scan-diag] walk progress: source={}, entries_seen={}, files_seen={}, audio_matched={}, "
                "errors={}, elapsed_ms={}, last_entry={}",
                source.id, entries_seen, files_seen, audio_matched, source_errors, ms_since(t0), last_entry);
    };

    auto handle_file = [&](const std::filesystem::path& p, const struct stat& st) {
        ++files_seen;
        // The extension is tested first, so excluded_hidden counts ignored files only among those
        // with an accepted extension.
        if (!scanner_accepts_extension(p)) return;
        ++audio_matched;
        if (is_ignored_system_file(p)) {
            ++run.excluded_hidden;
            return;
        }
        const std::int64_t secs = st.st_mtim.tv_sec;
        // Seconds and nanoseconds join into one number: 1700000000 s and 5 ns give
        // 1700000000000000005. A time before 1970 becomes 0. The index compares this value
        // exactly, so a change of the formula would make known files look changed.
        const std::int64_t mtime_ns = secs < 0 ? 0 : secs * 1'000'000'000LL + st.st_mtim.tv_nsec;
        note_audio_file(run, source, source_index, use_index ? index : nullptr, p, mtime_ns, st.st_size);
    };

    // Depth-first over folders, each listing read whole and closed before its
    // subfolders are entered; the ancestors' identities catch link cycles.
    struct Dir {
        std::filesystem::path path;
        // Device and inode of each folder from the root down to this one, itself included. They
        // identify a folder whatever path or link led to it.
        std::vector<std::pair<dev_t, ino_t>> ancestors;
    };
    std::vector<Dir> stack;
    const std::filesystem::path root(source.path);
    {
        std::error_code ec;
        // Looks at the root itself, while stat below follows a link. Both are needed: a root that
        // is a link to a folder is not presented to is_system_folder as a plain folder, yet is
        // still walked.
        const auto lst = std::filesystem::symlink_status(root, ec);
        struct stat st {};
        if (cancel_flag_.load()) return;
        if (::stat(root.c_str(), &st) != 0) {
            // errno is taken at once, before another call can overwrite it.
            const std::error_code e(errno, std::generic_category());
            count_entry(root);
            walk_error(root, e, "IO error for operation on " + text_of(root) + ": " + e.message());
        } else if (is_system_folder(root, S_ISDIR(st.st_mode) && !std::filesystem::is_symlink(lst),
                                    std::filesystem::is_symlink(lst))) {
            ++run.excluded_dirs;
            VLOG_DEBUG(kTarget, "[Scanner] skipping directory: {}", text_of(root));
        } else {
            count_entry(root);
            // A source may also name a single regular file, which is then handled without any
            // folder to walk.
            if (S_ISDIR(st.st_mode))
                stack.push_back({root, {{st.st_dev, st.st_ino}}});
            else if (S_ISREG(st.st_mode))
                handle_file(root, st);
        }
    }
    bool stopped = false;
    while (!stack.empty() && !stopped) {
        Dir dir = std::move(stack.back());
        stack.pop_back();
        std::vector<std::filesystem::directory_entry> entries;
        std::error_code ec;
        std::filesystem::directory_iterator it(dir.path, ec), end;
        if (ec) {
            // Once a cancel is set, a folder that fails to open is not counted as an error.
            if (cancel_flag_.load()) break;
            count_entry(dir.path);
            walk_error(dir.path, ec, "IO error for operation on " + text_of(dir.path) + ": " + ec.message());
            continue;
        }
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            entries.push_back(*it);
        }
        // A failed increment moves the iterator to the end, so the loop can finish with the error
        // still set. The entries read before the failure are walked all the same.
        if (ec) {
            if (cancel_flag_.load()) break;
            count_entry(dir.path);
            walk_error(dir.path, ec, "IO error for operation on " + text_of(dir.path) + ": " + ec.message());
        }
        std::vector<Dir> subdirs;
        for (const auto& e : entries) {
            if (cancel_flag_.load()) {
                stopped = true;
                break;
            }
            const auto& p = e.path();
            std::error_code lec;
            const bool is_link = e.is_symlink(lec);
            struct stat st {};
            const bool stat_ok = ::stat(p.c_str(), &st) == 0;
            // Saved straight after stat, because the calls before its use below may change errno.
            const int stat_errno = errno;
            // An excluded folder is not entered and does not count among the entries seen.
            if (stat_ok && is_system_folder(p, S_ISDIR(st.st_mode), is_link)) {
                ++run.excluded_dirs;
                VLOG_DEBUG(kTarget, "[Scanner] skipping directory: {}", text_of(p));
                continue;
            }
            count_entry(p);
            // A link whose target is gone ends up here, since stat follows links.
            if (!stat_ok) {
                const std::error_code se(stat_errno, std::generic_category());
                walk_error(p, se, "IO error for operation on " + text_of(p) + ": " + se.message());
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
                // With /music/a/link pointing to /music, the identity of /music is already in the
                // chain of /music/a. The link is reported as a loop and not entered; without this
                // test the walk would go round until the path could no longer be resolved.
                if (std::find(dir.ancestors.begin(), dir.ancestors.end(), id) != dir.ancestors.end()) {
                    walk_error(p, {}, "File system loop found: " + text_of(p) + " points to an ancestor");
                    continue;
                }
                // Each subfolder gets its own copy of the chain, so that siblings do not appear as
                // each other's ancestors.
                auto anc = dir.ancestors;
                anc.push_back(id);
                subdirs.push_back({p, std::move(anc)});
                continue;
            }
            // Sockets, pipes and devices are passed over without an error.
            if (!S_ISREG(st.st_mode)) continue;
            handle_file(p, st);
        }
        // Keep listing order when popping.
        for (auto r = subdirs.rbegin(); r != subdirs.rend(); ++r) stack.push_back(std::move(*r));
    }
    VLOG_INFO(kTarget,
              "[scan-diag] walk done: source={}, entries_seen={}, files_seen={}, audio_files_matched={}, "
              "walk_errors={}, elapsed_ms={}",
              source.id, entries_seen, files_seen, audio_matched, source_errors, ms_since(t0));
}

// The rate covers the time since the walk ended. With 1,000 files found, 600 unchanged and 100
// received after 10 s of reading, 700 are processed (70%), the rate is 10 a second and the
// remaining 300 need 30 s.
void AppScanner::report_read_progress(RunState& run, std::uint32_t received, std::size_t album_count,
                                      std::uint32_t& last_decile) {
    const float elapsed = secs_since(run.started);
    // The lower bound of 0.001 s keeps the division finite when the first report comes right after
    // the walk.
    const float rate = static_cast<float>(received) / std::max(elapsed - run.walk_secs, 0.001f);
    const float left =
        run.files_new_or_changed > received ? static_cast<float>(run.files_new_or_changed - received) : 0.0f;
    auto p = progress("reading_metadata", run.files_found, run.files_unchanged + received, 0);
    // files_found is above 0 here, because the run ends before extraction when nothing was found.
    p.percent = static_cast<float>(p.files_processed) / static_cast<float>(run.files_found) * 100.0f;
    p.eta_seconds = rate > 0 ? left / rate : 0;
    p.albums_identified = clamp_u32(album_count);
    emit_progress(run, p);
    // 47.3% rounds down to 40. A decile is logged once, when it is first passed; a jump from 10 to
    // 40 logs only 40. The caller keeps last_decile between calls.
    const float d = std::floor(p.percent / 10.0f) * 10.0f;
    const std::uint32_t decile = d < 0 ? 0 : static_cast<std::uint32_t>(d);
    if (decile > last_decile && decile < 101) {
        core::diag_info("library", "Scan progress: " + std::to_string(decile) + "%",
                        core::Json{{"processed", p.files_processed},
                                   {"total", run.files_found},
                                   {"elapsed_s", static_cast<std::uint64_t>(elapsed)}});
        last_decile = decile;
    }
}

// Writes a row for each audio file the walk noted, unchanged ones included, with one time for the
// whole run. A chunk that fails is logged and the others are still written.
void AppScanner::update_index(RunState& run, LibraryIndex& index) const {
    const std::int64_t now = unix_now_secs();
    for (auto& r : run.index_rows) r.last_scanned_at = now;
    const std::span<const FileIndexRow> rows(run.index_rows);
    for (std::size_t at = 0; at < rows.size(); at += timings_.index_chunk) {
        if (auto st = index.upsert_batch(rows.subspan(at, std::min(timings_.index_chunk, rows.size() - at)));
            !st)
            VLOG_WARN(kTarget, "[Scanner] index upsert_batch failed: {}", st.error().message());
    }
    VLOG_INFO(kTarget, "[Scanner] index updated: {} entries (run {})", rows.size(),
              run.scan_run_id.substr(0, 8));
}

// The metadata time is the whole duration less the walk, so duration must be counted from the same
// start as walk_secs.
void AppScanner::log_scan_end(const RunState& run, const AppScanSummary& summary, std::uint32_t emitted,
                              float duration, unsigned threads) {
    core::diag_info("library", "Scan completed",
                    core::Json{{"total_tracks", emitted},
                               {"total_albums", summary.total_albums},
                               {"metadata_failures", summary.metadata_failures},
                               {"walk_errors", run.walk_errors},
                               {"elapsed_s", static_cast<std::uint64_t>(duration)}});
    VLOG_INFO(
        kTarget,
        "[Scanner] completed: {} tracks ({} extracted, {} unchanged), {} albums in {:.1f}s ({} threads, walk "
        "{:.1f}s + metadata {:.1f}s)",
        emitted, run.files_new_or_changed, run.files_unchanged, summary.total_albums, duration, threads,
        run.walk_secs, duration - run.walk_secs);
    if (run.excluded_hidden != 0 || run.excluded_dirs != 0)
        VLOG_INFO(kTarget, "[Scanner] excluded {} hidden/metadata files, {} skipped directories",
                  run.excluded_hidden, run.excluded_dirs);
    if (run.walk_errors != 0)
        VLOG_WARN(kTarget, "[Scanner] {} walk errors (permission denied, broken symlinks, etc.)",
                  run.walk_errors);
    if (summary.metadata_failures != 0)
        VLOG_WARN(kTarget, "[Scanner] {} files failed metadata extraction", summary.metadata_failures);
}

// Starts the workers, receives their records on this thread, joins them, then updates the index
// and reports the end. Every call to the event receiver is therefore made on the scanning thread,
// never from a worker.
AppScanResult AppScanner::run_metadata_extraction(RunState& run, const std::vector<ScanSource>& sources,
                                                  LibraryIndex* index) {
    // The locals that workers use by reference are declared before the pool. Its jthreads join
    // when destroyed, which happens first, so these outlive every worker.
    FolderCoverCache folder_covers;
    std::atomic<std::uint32_t> failures{0};
    const unsigned hw = std::thread::hardware_concurrency();
    // hardware_concurrency may answer 0 when the number is unknown; 4 is used then. max_threads
    // caps both cases.
    const unsigned threads = std::min(hw == 0 ? 4u : hw, timings_.max_threads);

    const auto& items = run.extraction_items;
    const std::size_t slice_count = std::max<std::size_t>(1, std::min<std::size_t>(threads, items.size()));
    // Rounded up so that the slices cover all items: 10 items on 4 threads make slices of 3, 3, 3
    // and 1. For 5 items the length is 2 and the fourth slice would start at 6, past the end, so
    // its loop does nothing.
    const std::size_t slice_len = (items.size() + slice_count - 1) / slice_count;
    std::atomic<std::size_t> next_slice{0};
    // The channel is told to expect this many senders, and each must be dropped once, or the
    // receiving loop would wait for ever.
    MetadataChannel channel(timings_.channel_capacity, threads);

    auto worker = [&](std::stop_token) {
        // fetch_add hands each slice to exactly one worker. Slices are not tied to threads, so a
        // smaller pool still works through all of them.
        for (std::size_t s = next_slice.fetch_add(1); s < slice_count; s = next_slice.fetch_add(1)) {
            const std::size_t from = s * slice_len, to = std::min(items.size(), from + slice_len);
            for (std::size_t i = from; i < to; ++i) {
                // After a cancel the remaining items are only counted through, so the worker soon
                // reaches drop_sender.
                if (cancel_flag_.load()) continue;
                const auto& item = items[i];
                std::optional<FolderCoverFile> cover;
                if (item.path.has_parent_path()) cover = folder_covers.get(item.path.parent_path(), covers_);
                auto rec = read_track_metadata(item.path, cover, failures, covers_);
                if (!rec) {
                    VLOG_DEBUG(kTarget, "[Scanner] metadata extraction failed: {}", text_of(item.path));
                    continue;
                }
                if (item.source_index < sources.size()) rec->source_root = sources[item.source_index].path;
                (void)channel.send(std::move(*rec));
            }
        }
        channel.drop_sender();
    };

    std::vector<std::jthread> pool;
    // Reports an error only if not a single thread started. If the third of eight fails, the two
    // already running do the whole job.
    auto build = [&](unsigned n) -> std::optional<std::string> {
        try {
            for (unsigned k = 0; k < n; ++k)
                pool.push_back(core::spawn_named_thread("scan-meta-" + std::to_string(k), worker));
        } catch (const std::exception& e) {
            if (pool.empty()) return std::string(e.what());
        }
        return std::nullopt;
    };
    std::optional<std::string> err = build(threads);
    if (err) {
        VLOG_WARN(kTarget, "[Scanner] thread pool build failed ({}) — retrying with 1 thread", *err);
        // The pool is empty here, so the retry cannot add to a partly built one.
        err = build(1);
    }
    if (err) {
        VLOG_ERROR(kTarget, "[Scanner] cannot build metadata thread pool: {}", *err);
        AppScanResult out;
        out.summary = run.summary();
        // With no worker at all, each file that needed extraction counts as failed. The index is
        // not updated on this path, so the same files come up again in the next scan.
        out.summary.metadata_failures = run.files_new_or_changed;
        return out;
    }
    // Threads that never started count as finished senders.
    for (std::size_t k = pool.size(); k < threads; ++k) channel.drop_sender();

    std::uint32_t received = 0, emitted = 0, last_decile = 0;
    std::vector<TrackFileMetadata> batch;
    batch.reserve(timings_.batch_size);
    std::set<std::string> album_folders;
    auto emit_batch = [&] {
        // Counted before the hand-over, so a batch that the receiver throws on is still part of
        // the total.
        emitted += static_cast<std::uint32_t>(batch.size());
        try {
            run.events->scan_batch(batch);
        } catch (...) {
            // A batch the page cannot take is lost to the page only; the scan and its index go on.
            VLOG_DEBUG(kTarget, "[Scanner] page threw on a scan batch of {}; the scan goes on", batch.size());
        }
        batch.clear();
        batch.reserve(timings_.batch_size);
    };
    // Ends when the last sender is dropped and the queue is drained, or at the first record
    // received after a cancel.
    while (auto rec = channel.recv()) {
        if (cancel_flag_.load()) break;
        const std::filesystem::path fp(rec->file_path);
        // An album is counted as a distinct parent folder: two discs kept in folders of their own
        // count as two.
        if (fp.has_parent_path()) album_folders.insert(fp.parent_path().string());
        batch.push_back(std::move(*rec));
        if (batch.size() >= timings_.batch_size) emit_batch();
        ++received;
        if (received % timings_.progress_every == 0)
            report_read_progress(run, received, album_folders.size(), last_decile);
    }
    // Must come before the join. After a cancel nobody receives any more, and a worker waiting for
    // room in a full channel would otherwise never finish.
    channel.receiver_gone();
    pool.clear();  // joins: the workers skip fast once cancelled

    // The last batch is usually smaller than batch_size. It goes out after a cancel too, so
    // records already received are not lost.
    if (!batch.empty()) emit_batch();
    const bool cancelled = cancel_flag_.load();
    // Runs after the join. A cancelled run leaves the rows of its changed files unwritten, so they
    // still count as changed next time.
    if (!cancelled && index) update_index(run, *index);
    AppScanResult out;
    out.summary = run.summary();
    out.summary.metadata_failures = failures.load();
    out.summary.total_tracks = emitted;
    out.summary.total_albums = clamp_u32(album_folders.size());
    const float duration = out.summary.duration_secs;
    // The final event reports all files found and 100% even when cancelled; the phase tells the
    // two apart.
    auto end = progress(cancelled ? "cancelled" : "complete", run.files_found, run.files_found, 100);
    end.albums_identified = out.summary.total_albums;
    emit_progress(run, end);
    log_scan_end(run, out.summary, emitted, duration, threads);
    // Returned after a cancel as well: a cancel during the walk ends the run earlier, so the walk
    // behind these lists was complete.
    out.scanned_paths_by_source = run.paths_by_source();
    return out;
}

}  // namespace velmora::library
