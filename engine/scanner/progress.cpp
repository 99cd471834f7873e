#include "engine/scanner/progress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/engine_event.hpp"
#include "engine/db/path_key.hpp"
#include "engine/db/scan_registry.hpp"
#include "engine/scanner/walk_prep.hpp"

namespace velmora::engine::scanner {

namespace fs = std::filesystem;

namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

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

void ScanProgress::mark_idle() {
    set_current_path("");
    set_phase("idle");
    with_value(walk_start_, [](auto& v) { v.reset(); });
}

void ScanProgress::set_walk_start_now() {
    with_value(walk_start_, [](auto& v) { v = std::chrono::steady_clock::now(); });
}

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
    install_housekeeping_filter();
    cancel_.store(false);
    counters_.entries_seen = 0;
    counters_.iso_skipped = 0;
    counters_.audio_files = 0;
    mark_idle();
    counters_.relinked_files = 0;
    counters_.relink_hashed_files = 0;
    counters_.relink_hashed_bytes = 0;
}

void ScanProgress::register_walked_audio_file(const fs::path& file) {
    auto ext = file.extension().native();
    if (ext.size() < 2) return;
    if (!is_supported_audio_extension(std::string_view(ext).substr(1))) return;
    if (!file.has_parent_path()) return;
    auto parent = lexically_normal_path(file.parent_path());
    with_value(walked_, [&](auto& m) {
        auto& list = m[parent.native()];
        if (std::find(list.begin(), list.end(), file.native()) == list.end()) list.push_back(file.native());
    });
}

std::vector<std::string> ScanProgress::walked_audio_files_in(const fs::path& dir) const {
    std::vector<std::string> out;
    with_value(walked_, [&](auto& m) {
        auto it = m.find(dir.lexically_normal().native());
        if (it != m.end()) out = it->second;
    });
    return out;
}

void ScanProgress::clear_registries() {
    install_housekeeping_filter();
    with_value(walked_, [](auto& m) { m.clear(); });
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

fs::path lexically_normal_path(const fs::path& p) {
    const std::string& s = p.native();
    const bool normal = !s.empty() && s.front() == '/' && s.find("//") == std::string::npos &&
                        s.find("/./") == std::string::npos && s.find("/../") == std::string::npos &&
                        !s.ends_with("/.") && !s.ends_with("/..");
    return normal ? p : p.lexically_normal();
}

bool is_supported_audio_extension(std::string_view ext) noexcept {
    if (ext.size() > 15) return false;
    static constexpr std::string_view kExt[] = {"aif", "aiff", "dff", "dsf",  "flac",
                                                "m4a", "mp3",  "ogg", "opus", "wav"};
    char buf[16];
    for (std::size_t i = 0; i < ext.size(); ++i) {
        char c = ext[i];
        buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    std::string_view lower(buf, ext.size());
    for (auto e : kExt)
        if (lower == e) return true;
    return false;
}

namespace {

bool is_valid_text(std::string_view s) {
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return true;
    return db::lossy_utf8(s) == s;
}

// The last component and its extension as std::filesystem::path gives them
// on this platform, without splitting the whole path into components (this
// runs for every walked file).
std::string_view file_name_of(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view extension_of(std::string_view name) {
    if (name == "." || name == "..") return {};
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot);
}

}  // namespace

bool is_ignored_housekeeping_path(std::string_view path) {
    const std::string_view name = file_name_of(path);
    bool name_ok = !name.empty() && is_valid_text(name);
    if (name_ok) {
        if (name.size() > 1 && name.front() == '.') return true;
        auto lower = ascii_lower(name);
        if (lower == "thumbs.db" || lower == "desktop.ini") return true;
        if (lower.size() >= 10 && lower.ends_with(".localized")) return true;
    }
    // Making the text valid never adds, drops or moves an ASCII byte, so the
    // folder markers are looked for in the path as it is.
    if (path.find("/.AppleDouble/") != std::string_view::npos ||
        path.find("\\.AppleDouble\\") != std::string_view::npos ||
        path.find("/.DS_Store/") != std::string_view::npos)
        return true;
    if (is_double_extension_artifact_name(name)) return true;
    auto ext = extension_of(name);
    if (ext.size() >= 2 && is_valid_text(ext) && is_supported_audio_extension(ext.substr(1))) return false;
    return true;
}

void install_housekeeping_filter() {
    static std::once_flag once;
    std::call_once(once, [] { db::set_housekeeping_path_filter(&is_ignored_housekeeping_path); });
}

}  // namespace velmora::engine::scanner
