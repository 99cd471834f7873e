#include "engine/db/scan_registry.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/guarded.hpp"
#include "engine/db/path_key.hpp"

namespace velmora::engine::db {

namespace {

core::Guarded<std::map<std::int64_t, std::int64_t>>& runs() {
    static core::Guarded<std::map<std::int64_t, std::int64_t>> m;
    return m;
}

std::shared_mutex g_filter_mutex;
std::function<bool(std::string_view)> g_filter;

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

void set_active_scan_runs(std::map<std::int64_t, std::int64_t> m) {
    auto lk = runs().lock_or_error();
    if (!lk) return;
    **lk = std::move(m);
}

std::optional<std::int64_t> active_scan_run_for_folder(std::int64_t folder_id) {
    auto lk = runs().lock_or_error();
    if (!lk) return std::nullopt;
    auto it = (*lk)->find(folder_id);
    if (it == (*lk)->end()) return std::nullopt;
    return it->second;
}

void clear_active_scan_runs() {
    auto lk = runs().lock_or_error();
    if (lk) (*lk)->clear();
}

void forget_active_scan_runs(const std::vector<std::int64_t>& folder_ids) {
    if (folder_ids.empty()) return;
    auto lk = runs().lock_or_error();
    if (!lk) return;
    for (auto id : folder_ids) (*lk)->erase(id);
}

bool builtin_housekeeping_rule(std::string_view path) {
    std::string_view name = path;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    bool name_utf8 = lossy_utf8(name) == name;
    if (!name.empty() && name_utf8) {
        if (name.size() > 1 && name.front() == '.') return true;
        std::string lower = ascii_lower(name);
        if (lower == "thumbs.db" || lower == "desktop.ini") return true;
        if (lower.size() >= 10 && lower.ends_with(".localized")) return true;
    }
    std::string text = lossy_utf8(path);
    if (text.find("/.AppleDouble/") != std::string::npos ||
        text.find("\\.AppleDouble\\") != std::string::npos || text.find("/.DS_Store/") != std::string::npos)
        return true;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || !name_utf8) return true;
    static constexpr std::array<std::string_view, 10> kAudio = {"aif", "aiff", "dff", "dsf",  "flac",
                                                                "m4a", "mp3",  "ogg", "opus", "wav"};
    std::string ext = ascii_lower(name.substr(dot + 1));
    return std::find(kAudio.begin(), kAudio.end(), ext) == kAudio.end();
}

bool is_ignored_housekeeping_path(std::string_view path) {
    {
        std::shared_lock lk(g_filter_mutex);
        if (g_filter) return g_filter(path);
    }
    return builtin_housekeeping_rule(path);
}

void set_housekeeping_path_filter(std::function<bool(std::string_view)> filter) {
    std::unique_lock lk(g_filter_mutex);
    g_filter = std::move(filter);
}

}  // namespace velmora::engine::db
