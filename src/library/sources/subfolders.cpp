/*
 * Lists a folder's visible sub-folders as sorted rows for display. Each entry passes the name,
 * directory and duplicate tests before it is probed for music and its time is read, so the
 * costlier reads are spent only on rows that are kept. File system errors shorten the result or
 * leave a field unset instead of reaching the caller.
 */
#include "library/sources/subfolders.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <string_view>

#include "core/utf8.hpp"
#include "engine/identity/text_util.hpp"
#include "library/sources/directory_paths.hpp"
#include "library/sources/library_path_util.hpp"

namespace velmora::library {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 15> kMusicExtensions = {"mp3",  "aac",  "m4a",  "wav",  "aif",
                                                               "dsf",  "dff",  "ogg",  "wma",  "ape",
                                                               "flac", "alac", "aiff", "opus", "wv"};
constexpr int kMusicProbeEntries = 500;

// Goes by the name alone: "Song.FLAC" gives the tail "flac" and matches. A name without a dot is
// compared whole.
bool looks_like_music(const std::string& name) {
    std::string lower = name;
    // Only ASCII letters are lowered, which is enough for the extensions in the table.
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const auto dot = lower.rfind('.');
    const std::string_view tail =
        dot == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(dot + 1);
    return std::find(kMusicExtensions.begin(), kMusicExtensions.end(), tail) != kMusicExtensions.end();
}

// Looks at direct entries only and stops at the first match; a folder that cannot be opened has no
// music.
bool has_music(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return false;
    int read = 0;
    for (fs::directory_iterator end; it != end && read < kMusicProbeEntries; ++read) {
        if (looks_like_music(it->path().filename().string())) return true;
        it.increment(ec);
        if (ec) {
            // A failed read counts as one of the entries looked at.
            ec.clear();
            break;
        }
    }
    return false;
}

}  // namespace

std::vector<SubfolderEntry> list_subfolders(const fs::path& dir) {
    struct Row {
        std::string key;
        SubfolderEntry entry;
    };
    std::vector<Row> rows;
    std::set<std::string> seen;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return {};
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        // A listing that fails midway keeps the rows gathered so far.
        if (ec) break;
        const std::string name = core::utf8_lossy(it->path().filename().string());
        if (name.starts_with('.')) continue;
        std::error_code se;
        if (!fs::is_directory(it->path(), se) || se) continue;  // follows links
        // Two links to one folder share a canonical path, so the one listed first gets the row.
        // The test comes after the others, so a hidden name cannot claim the path.
        if (!seen.insert(canonicalize_display_path(it->path())).second) continue;
        SubfolderEntry e{name, strip_verbatim_prefix(it->path()), has_music(it->path()), std::nullopt};
        if (auto t = fs::last_write_time(it->path(), se); !se) {
            // file_clock may count from another epoch than 1970, hence the conversion to system
            // time first.
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::file_clock::to_sys(t).time_since_epoch())
                                .count();
            // The field is unsigned: a time before 1970 is left unset rather than wrapped to a
            // huge number.
            if (ms >= 0) e.modified = static_cast<std::uint64_t>(ms);
        }
        rows.push_back({engine::identity::unicode_lower(name), std::move(e)});
    }
    // Sorting by a key made once per row spares lowering the names at each comparison.
    std::ranges::stable_sort(rows, [](const Row& a, const Row& b) { return a.key < b.key; });
    std::vector<SubfolderEntry> out;
    out.reserve(rows.size());
    for (auto& r : rows) out.push_back(std::move(r.entry));
    return out;
}

}  // namespace velmora::library
