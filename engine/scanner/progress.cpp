/*
 * Keeps the live state of a scan, which the walk updates while other threads read it. The phase,
 * the current path, the walk start, the walked-file registry and the walk listing each have their
 * own lock, and no method holds two at once. A walk opens the listing, notes files as prepared and
 * later as committed, then closes it; folder_listed weighs those counts. Both registries key a
 * folder by its normalized path text, so writers and lookups must normalize alike.
 */
#include "engine/scanner/progress.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/engine_event.hpp"
#include "engine/db/path_key.hpp"

namespace velmora::engine::scanner {

namespace fs = std::filesystem;

namespace {

// Runs `f` under the lock, or not at all when the lock reports an error. The caller is not told,
// so a result filled in by `f` needs its fallback set beforehand.
template <class T, class F>
void with_value(core::Guarded<T>& g, F f) {
    auto lk = g.lock_or_error();
    if (lk) f(**lk);
}

}  // namespace

std::string ScanProgress::phase() const {
    auto lk = phase_.lock_or_error();
    return lk ? **lk : std::string("unknown");
}

void ScanProgress::set_phase(std::string_view phase) {
    with_value(phase_, [&](std::string& s) { s = phase; });
}

std::string ScanProgress::current_path() const {
    auto lk = path_.lock_or_error();
    return lk ? **lk : std::string();
}

void ScanProgress::set_current_path(std::string_view path) {
    with_value(path_, [&](std::string& s) { s = path; });
}

// Takes three locks in turn, so a reader in between can see an empty path with the old phase.
void ScanProgress::mark_idle() {
    set_current_path("");
    set_phase("idle");
    with_value(walk_start_, [](auto& v) { v.reset(); });
}

void ScanProgress::set_walk_start_now() {
    with_value(walk_start_, [](auto& v) { v = std::chrono::steady_clock::now(); });
}

// Whole seconds, truncated: 2.9 s gives 2. Without a walk start the answer is 0.
std::uint64_t ScanProgress::walk_elapsed_secs() const {
    std::uint64_t secs = 0;
    with_value(walk_start_, [&](auto& v) {
        if (v)
            secs = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *v)
                    .count());
    });
    return secs;
}

// Each value is read on its own, so during a walk the counters, path and phase may belong to
// slightly different moments.
ScanProgressSnapshot ScanProgress::snapshot() const {
    ScanProgressSnapshot s;
    s.entries_seen = counters_.entries_seen.load();
    s.iso_skipped = counters_.iso_skipped.load();
    s.audio_files = counters_.audio_files.load();
    s.current_path = current_path();
    s.phase = phase();
    return s;
}

void ScanProgress::reset() {
    // Lowered first, so a cancel requested during the rest of the reset stays raised.
    cancel_.store(false);
    counters_.entries_seen = 0;
    counters_.iso_skipped = 0;
    counters_.audio_files = 0;
    counters_.unread_left = 0;
    counters_.unread_dirs = 0;
    mark_idle();
    counters_.relinked_files = 0;
    counters_.relink_hashed_files = 0;
    counters_.relink_hashed_bytes = 0;
}

void ScanProgress::register_walked_audio_file(const fs::path& file) {
    const std::string& text = file.native();
    auto ext = db::extension_of(db::file_name_of(text));
    // Fewer than two characters leaves nothing after the dot to look up.
    if (ext.size() < 2) return;
    if (!is_supported_audio_extension(ext.substr(1))) return;
    const auto slash = text.rfind('/');
    std::string normalized;
    std::string_view parent;
    // "/music/a/x.flac" gives "/music/a", and "/x.flac" gives "/". The view points into `file`,
    // which outlives the insertion.
    if (slash != std::string::npos && is_plain_normal(text)) {
        // Every walked file: its folder is the text before the last slash.
        parent = slash == 0 ? std::string_view("/") : std::string_view(text).substr(0, slash);
    } else {
        if (!file.has_parent_path()) return;
        normalized = lexically_normal_path(file.parent_path()).native();
        parent = normalized;
    }
    with_value(walked_, [&](auto& w) {
        auto& m = w.by_folder;
        auto it = m.find(parent);
        if (it == m.end())
            it = m.emplace(std::piecewise_construct, std::forward_as_tuple(parent), std::forward_as_tuple())
                     .first;
        auto& list = it->second;
        // A file listed twice, as in a retried folder, is kept once. The search is linear in the
        // folder's files.
        if (std::find_if(list.begin(), list.end(),
                         [&](const auto& s) { return std::string_view(s) == text; }) == list.end())
            list.emplace_back(text);
    });
}

std::vector<std::string> ScanProgress::walked_audio_files_in(const fs::path& dir) const {
    std::vector<std::string> out;
    with_value(walked_, [&](auto& w) {
        // Finds files directly in `dir`, not in its subfolders. The temporary path behind the view
        // lives until the lookup ends.
        auto it = w.by_folder.find(std::string_view(dir.lexically_normal().native()));
        // Copied into ordinary strings, so the result survives the release of the pool.
        if (it != w.by_folder.end()) out.assign(it->second.begin(), it->second.end());
    });
    return out;
}

namespace {

// The folder of a walked file as the walked-file registry keys it.
std::string folder_text(const fs::path& file) {
    const std::string& text = file.native();
    const auto slash = text.rfind('/');
    // Splits the same way as register_walked_audio_file, sparing the component split for paths
    // already normal.
    if (slash != std::string::npos && is_plain_normal(text))
        return slash == 0 ? std::string("/") : text.substr(0, slash);
    return lexically_normal_path(file.parent_path()).native();
}

}  // namespace

void ScanProgress::open_walk_listing() {
    with_value(listing_, [](WalkListing& l) { l = WalkListing{.open = true}; });
}

void ScanProgress::note_walk_prepared(const fs::path& file) {
    auto folder = folder_text(file);
    with_value(listing_, [&](WalkListing& l) {
        if (!l.open) return;
        if (l.current != folder) {
            // With files a/1, a/2, b/1, the third call marks `a` as passed. On the first file
            // `current` is empty and nothing is found.
            if (auto it = l.folders.find(l.current); it != l.folders.end()) it->second.passed = true;
            l.current = folder;
        }
        auto& f = l.folders[folder];
        // Listed again (a listing retried after a time-out): open once more.
        f.passed = false;
        ++f.prepared;
    });
}

void ScanProgress::note_walk_committed(const fs::path& file) {
    auto folder = folder_text(file);
    with_value(listing_, [&](WalkListing& l) {
        // A commit for a folder without an entry, such as one arriving after the listing closed,
        // is ignored.
        if (auto it = l.folders.find(folder); it != l.folders.end()) ++it->second.committed;
    });
}

void ScanProgress::pass_walk_listing() {
    with_value(listing_, [](WalkListing& l) {
        if (auto it = l.folders.find(l.current); it != l.folders.end()) it->second.passed = true;
    });
}

void ScanProgress::close_walk_listing() {
    with_value(listing_, [](WalkListing& l) { l = WalkListing{}; });
}

bool ScanProgress::folder_listed(const fs::path& dir) const {
    // Stays false when the lock fails, so the folder counts as not yet listed.
    bool listed = false;
    const auto key = dir.lexically_normal().native();
    with_value(listing_, [&](WalkListing& l) {
        auto it = l.folders.find(key);
        // With 3 files prepared and 2 committed, a passed folder still answers false until the
        // third commit.
        listed = !l.open || it == l.folders.end() ||
                 (it->second.passed && it->second.committed >= it->second.prepared);
    });
    return listed;
}

void ScanProgress::clear_registries() {
    with_value(walked_, [](auto& w) {
        // The map's buckets come from the pool too: they go back before the
        // pool's blocks do, and the map left holds none.
        {
            std::remove_reference_t<decltype(w.by_folder)> gone{&w.pool};
            // Swapping needs equal allocators, hence `gone` is built on the same pool. It dies at
            // the end of this block, before the release.
            w.by_folder.swap(gone);
        }
        w.pool.release();
    });
    close_walk_listing();
}

void ScanProgress::report_loop_detected(std::uint64_t pending_jobs, std::string_view detail) {
    auto ordinal = loop_detected_.fetch_add(1) + 1;
    VEVENT_ERROR("velmora_local::scan",
                 fmt::format("[scan] scan_loop_detected pending_jobs={} detail={}", pending_jobs, detail),
                 {{"pending_jobs", std::to_string(pending_jobs)},
                  {"detail", std::string(detail)},
                  {"ordinal", std::to_string(ordinal)},
                  {"event", "scan_loop_detected"}});
}

bool is_plain_normal(std::string_view s) {
    // "/a/b" and "/a..b" pass; "a/b", "/a//b" and "/a/.." do not. A trailing slash passes too,
    // since normalisation keeps it, so "/a/" and "/a" remain different keys.
    return !s.empty() && s.front() == '/' && s.find("//") == std::string_view::npos &&
           s.find("/./") == std::string_view::npos && s.find("/../") == std::string_view::npos &&
           !s.ends_with("/.") && !s.ends_with("/..");
}

fs::path lexically_normal_path(const fs::path& p) {
    return is_plain_normal(p.native()) ? p : p.lexically_normal();
}

}  // namespace velmora::engine::scanner
