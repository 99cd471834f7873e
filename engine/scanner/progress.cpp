#include "engine/scanner/progress.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>

#include "core/guarded.hpp"
#include "engine/db/path_key.hpp"
#include "engine/db/scan_registry.hpp"
#include "engine/scanner/walk_prep.hpp"

namespace velmora::engine::scanner {

namespace fs = std::filesystem;

namespace {

struct State {
    core::Guarded<std::string> phase{"idle"};
    core::Guarded<std::string> path{};
    core::Guarded<std::optional<std::chrono::steady_clock::time_point>> walk_start{};
    // Keyed by the folder's normalized text: equal normalized paths have equal
    // text, and hashing it is far cheaper than comparing paths by component.
    core::Guarded<std::unordered_map<std::string, std::vector<std::string>>> walked{};
    core::Guarded<std::vector<std::function<void()>>> reset_hooks{};
    core::Guarded<std::vector<std::function<void()>>> clear_hooks{};
    std::atomic<bool> cancel{false};
};

State& state() {
    static State s;
    return s;
}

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

void run_hooks(core::Guarded<std::vector<std::function<void()>>>& g) {
    std::vector<std::function<void()>> copy;
    with_value(g, [&](auto& v) { copy = v; });
    for (auto& h : copy) h();
}

}  // namespace

ScanCounters& scan_counters() {
    static ScanCounters c;
    return c;
}

std::string current_scan_phase() {
    auto lk = state().phase.lock_or_error();
    return lk ? **lk : std::string("unknown");
}

void set_scan_phase(std::string_view phase) {
    with_value(state().phase, [&](std::string& s) { s = phase; });
}

std::string current_scan_path() {
    auto lk = state().path.lock_or_error();
    return lk ? **lk : std::string();
}

void set_current_scan_path(std::string_view path) {
    with_value(state().path, [&](std::string& s) { s = path; });
}

bool scan_cancel_requested() noexcept {
    return state().cancel.load();
}

bool request_scan_cancel() noexcept {
    return state().cancel.exchange(true);
}

void clear_scan_cancel() noexcept {
    state().cancel.store(false);
}

void mark_scan_idle() {
    set_current_scan_path("");
    set_scan_phase("idle");
    with_value(state().walk_start, [](auto& v) { v.reset(); });
}

void set_walk_start_now() {
    with_value(state().walk_start, [](auto& v) { v = std::chrono::steady_clock::now(); });
}

std::uint64_t walk_elapsed_secs() {
    std::uint64_t secs = 0;
    with_value(state().walk_start, [&](auto& v) {
        if (v)
            secs = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *v)
                    .count());
    });
    return secs;
}

ScanProgressSnapshot scan_progress_snapshot() {
    auto& c = scan_counters();
    ScanProgressSnapshot s;
    s.entries_seen = c.entries_seen.load();
    s.iso_skipped = c.iso_skipped.load();
    s.audio_files = c.audio_files.load();
    s.current_path = current_scan_path();
    s.phase = current_scan_phase();
    return s;
}

void reset_scan_progress() {
    install_housekeeping_filter();
    state().cancel.exchange(false);
    auto& c = scan_counters();
    c.entries_seen = 0;
    c.iso_skipped = 0;
    c.audio_files = 0;
    set_current_scan_path("");
    set_scan_phase("idle");
    with_value(state().walk_start, [](auto& v) { v.reset(); });
    run_hooks(state().reset_hooks);
    c.relinked_files = 0;
    c.relink_hashed_files = 0;
    c.relink_hashed_bytes = 0;
}

std::uint64_t relinked_file_count() noexcept {
    return scan_counters().relinked_files.load();
}

fs::path lexically_normal_path(const fs::path& p) {
    const std::string& s = p.native();
    const bool normal = !s.empty() && s.front() == '/' && s.find("//") == std::string::npos &&
                        s.find("/./") == std::string::npos && s.find("/../") == std::string::npos &&
                        !s.ends_with("/.") && !s.ends_with("/..");
    return normal ? p : p.lexically_normal();
}

void register_walked_audio_file(const fs::path& file) {
    auto ext = file.extension().native();
    if (ext.size() < 2) return;
    if (!is_supported_audio_extension(std::string_view(ext).substr(1))) return;
    if (!file.has_parent_path()) return;
    auto parent = lexically_normal_path(file.parent_path());
    with_value(state().walked, [&](auto& m) {
        auto& list = m[parent.native()];
        if (std::find(list.begin(), list.end(), file.native()) == list.end()) list.push_back(file.native());
    });
}

std::vector<std::string> walked_audio_files_in(const fs::path& dir) {
    std::vector<std::string> out;
    with_value(state().walked, [&](auto& m) {
        auto it = m.find(dir.lexically_normal().native());
        if (it != m.end()) out = it->second;
    });
    return out;
}

void clear_scan_registries() {
    install_housekeeping_filter();
    with_value(state().walked, [](auto& m) { m.clear(); });
    run_hooks(state().clear_hooks);
}

void add_scan_reset_hook(std::function<void()> hook) {
    with_value(state().reset_hooks, [&](auto& v) { v.push_back(std::move(hook)); });
}

void add_clear_registries_hook(std::function<void()> hook) {
    with_value(state().clear_hooks, [&](auto& v) { v.push_back(std::move(hook)); });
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

bool is_ignored_housekeeping_path(std::string_view path) {
    fs::path p{std::string(path)};
    std::string name = p.filename().native();
    bool name_ok = !name.empty() && db::lossy_utf8(name) == name;
    if (name_ok) {
        if (name.size() > 1 && name.front() == '.') return true;
        auto lower = ascii_lower(name);
        if (lower == "thumbs.db" || lower == "desktop.ini") return true;
        if (lower.size() >= 10 && lower.ends_with(".localized")) return true;
    }
    auto text = db::lossy_utf8(path);
    if (text.find("/.AppleDouble/") != std::string::npos ||
        text.find("\\.AppleDouble\\") != std::string::npos || text.find("/.DS_Store/") != std::string::npos)
        return true;
    if (is_double_extension_artifact(p)) return true;
    auto ext = p.extension().native();
    if (ext.size() >= 2 && db::lossy_utf8(ext) == ext &&
        is_supported_audio_extension(std::string_view(ext).substr(1)))
        return false;
    return true;
}

void install_housekeeping_filter() {
    static std::once_flag once;
    std::call_once(once, [] { db::set_housekeeping_path_filter(&is_ignored_housekeeping_path); });
}

}  // namespace velmora::engine::scanner
