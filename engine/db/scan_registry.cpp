/*
 * Holds the folder-to-run map of the scan in progress and judges by name alone which paths the
 * scan leaves out. The map is replaced whole when set, read by folder id when a skip is recorded,
 * and emptied whole or folder by folder. The name tests build on one another:
 * is_ignored_housekeeping_path cuts out the last component, checks hidden and system names, then
 * asks the artefact test, and last asks whether the extension is a supported one. None of them
 * touches the disk.
 */
#include "engine/db/scan_registry.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <string>

#include "core/ascii.hpp"
#include "core/guarded.hpp"
#include "core/utf8.hpp"
#include "engine/db/path_key.hpp"

namespace velmora::engine::db {

namespace {

// A function-local static is built on first use, so a call made during static initialisation
// elsewhere still finds a constructed map.
core::Guarded<std::map<std::int64_t, std::int64_t>>& runs() {
    static core::Guarded<std::map<std::int64_t, std::int64_t>> m;
    return m;
}

}  // namespace

// Replaces the whole map, with no merging: a folder absent from m loses the run registered for it
// before.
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

std::string_view file_name_of(std::string_view path) noexcept {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The last dot decides: "a.tar.gz" gives ".gz" and "name." gives ".". A name whose sole dot comes
// first, such as ".flac", has no extension.
std::string_view extension_of(std::string_view name) noexcept {
    if (name == "." || name == "..") return {};
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot);
}

namespace {
// `ext` is one of `list` (ASCII case ignored).
template <std::size_t N>
bool extension_in(std::string_view ext, const std::string_view (&list)[N]) noexcept {
    // Keeps the copy within buf. The listed extensions are far shorter, so a longer text could not
    // match anyway.
    if (ext.size() > 15) return false;
    char buf[16];
    for (std::size_t i = 0; i < ext.size(); ++i) {
        char c = ext[i];
        buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    std::string_view lower(buf, ext.size());
    for (auto e : list)
        if (lower == e) return true;
    return false;
}
}  // namespace

// Expects the extension without its dot: "MP3" matches, ".mp3" does not.
bool is_supported_audio_extension(std::string_view ext) noexcept {
    static constexpr std::string_view kExt[] = {"aif", "aiff", "dff", "dsf",  "flac",
                                                "m4a", "mp3",  "ogg", "opus", "wav"};
    return extension_in(ext, kExt);
}

bool is_unread_audio_extension(std::string_view ext) noexcept {
    static constexpr std::string_view kExt[] = {"aac", "alac", "ape", "wma", "wv"};
    return extension_in(ext, kExt);
}

bool is_double_extension_artifact(const std::filesystem::path& p) {
    return is_double_extension_artifact_name(p.filename().native());
}

bool is_double_extension_artifact_name(std::string_view file_name) {
    if (file_name.empty() || !core::is_valid_utf8(file_name)) return false;
    // Every hit needs a '.' or '_' right before its marker, and a single '.'
    // makes at most one hit (no marker holds a '.', '_' or ' '), so a name
    // with one dot and no underscore, most names, is never an artefact.
    if (file_name.find('_') == std::string_view::npos &&
        std::count(file_name.begin(), file_name.end(), '.') < 2)
        return false;
    const std::string name = core::ascii_lower(file_name);
    static constexpr std::array<std::string_view, 16> kMarkers = {"flac", "mp3",  "aiff", "aif", "wav", "m4a",
                                                                  "ogg",  "opus", "dsf",  "dff", "wma", "m4p",
                                                                  "asx",  "alac", "aac",  "dsd"};
    // Whether `lead` + m + one of `follow` occurs in the name. Runs for every
    // walked file, so it builds no strings.
    const std::string_view n = name;
    // The follow character keeps "aif" from matching inside ".aiff", where an "f" comes next. A
    // marker at the very end of the name is left to the ends_with test.
    auto occurs = [n](char lead, std::string_view m, std::string_view follow) {
        for (auto at = n.find(m); at != std::string_view::npos; at = n.find(m, at + 1)) {
            const auto end = at + m.size();
            if (at > 0 && n[at - 1] == lead && end < n.size() &&
                follow.find(n[end]) != std::string_view::npos)
                return true;
        }
        return false;
    };
    // "song.mp3.flac" scores one hit for ".flac" at the end and one for ".mp3" before a dot, so it
    // is an artefact; "a.b.flac" scores one and is not.
    int hits = 0;
    for (auto m : kMarkers) {
        if (n.size() > m.size() && n.ends_with(m) && n[n.size() - m.size() - 1] == '.') ++hits;
        if (occurs('.', m, "._ ")) ++hits;
        if (occurs('_', m, "._")) ++hits;
    }
    return hits >= 2;
}

bool is_ignored_housekeeping_path(std::string_view path) {
    const std::string_view name = file_name_of(path);
    bool name_ok = !name.empty() && core::is_valid_utf8(name);
    if (name_ok) {
        if (name.size() > 1 && name.front() == '.') return true;
        if (core::iequals_ascii(name, "thumbs.db") || core::iequals_ascii(name, "desktop.ini")) return true;
        if (name.size() >= 10 && core::iequals_ascii(name.substr(name.size() - 10), ".localized"))
            return true;
    }
    // Making the text valid never adds, drops or moves an ASCII byte, so the
    // folder markers are looked for in the path as it is.
    if (path.find("/.AppleDouble/") != std::string_view::npos ||
        path.find("\\.AppleDouble\\") != std::string_view::npos ||
        path.find("/.DS_Store/") != std::string_view::npos)
        return true;
    // Asked before the extension, because an artefact such as "song.mp3.flac" ends in a supported
    // one and would pass.
    if (is_double_extension_artifact_name(name)) return true;
    auto ext = extension_of(name);
    // The length test drops a missing extension and a lone dot. Here just the extension must be
    // valid UTF-8, so a badly encoded name that ends in ".flac" still counts as audio.
    if (ext.size() >= 2 && core::is_valid_utf8(ext) && is_supported_audio_extension(ext.substr(1)))
        return false;
    return true;
}

}  // namespace velmora::engine::db
