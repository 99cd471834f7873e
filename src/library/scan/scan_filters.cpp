/*
 * Judges single paths by file name alone, and finds the picture that stands for a folder by
 * reading the disk. The name tests work from the fixed tables below: extensions are compared with
 * ASCII case folded, whole file and folder names byte for byte. The cover search tries well-known
 * names first and falls back to the largest listed image. No state is kept between calls, and the
 * disk calls take error codes, so an unreadable entry or folder counts as no match instead of
 * throwing.
 */
#include "library/scan/scan_filters.hpp"

#include <array>
#include <string_view>
#include <system_error>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace velmora::library {
namespace {

constexpr const char* kTarget = "velmora_connector_core::scanner";

constexpr std::array<std::string_view, 10> kSupported{"mp3", "aif", "wav",  "m4a",  "ogg",
                                                      "dsf", "dff", "flac", "aiff", "opus"};
// Wider than kSupported on purpose of the double-extension count only: "a.wma.mp3" is refused
// through "wma", though being listed here never makes a file accepted.
constexpr std::array<std::string_view, 16> kKnown{"flac", "mp3", "aiff", "aif", "wav", "m4a",  "ogg", "opus",
                                                  "dsf",  "dff", "wma",  "m4p", "asx", "alac", "aac", "dsd"};
constexpr std::array<std::string_view, 4> kIgnoredNames{"desktop.ini", ".localized", ".DS_Store",
                                                        "Thumbs.db"};
constexpr std::array<std::string_view, 9> kSystemFolders{"__MACOSX",
                                                         ".Trashes",
                                                         ".fseventsd",
                                                         ".AppleDouble",
                                                         "$RECYCLE.BIN",
                                                         ".Spotlight-V100",
                                                         ".TemporaryItems",
                                                         ".DocumentRevisions-V100",
                                                         "System Volume Information"};
// Order is preference: the first name that exists wins, so folder.jpg beats cover.jpg whatever
// their sizes.
constexpr std::array<std::string_view, 27> kCoverNames{
    "folder.jpg", "folder.png", "folder.webp",  "folder.jpeg",  "cover.jpg",     "cover.png", "cover.webp",
    "cover.jpeg", "front.jpg",  "front.png",    "front.webp",   "front.jpeg",    "album.jpg", "album.png",
    "album.webp", "album.jpeg", "albumart.jpg", "albumart.png", "albumart.webp", "thumb.jpg", "thumb.png",
    "Folder.jpg", "Folder.png", "Cover.jpg",    "Cover.png",    "Front.jpg",     "Front.png"};
constexpr std::array<std::string_view, 6> kArtworkFolders{"artwork", "Artwork", "art",
                                                          "Art",     "scans",   "Scans"};
// Applies only to images picked from a listing; a file with one of the kCoverNames is taken at any
// size.
constexpr std::uintmax_t kMinListedCoverBytes = 2048;

// The extension as valid text, or none.
std::optional<std::string> extension_text(const std::filesystem::path& path) {
    const auto name = path.filename().string();
    const auto dot = name.rfind('.');
    // A name whose only dot comes first, such as ".flac", has no extension.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    auto ext = name.substr(dot + 1);
    if (!core::is_valid_utf8(ext)) return std::nullopt;
    return ext;
}

bool contains_any(std::string_view name, std::string_view e, std::string_view lead,
                  std::initializer_list<char> tails) {
    for (char t : tails) {
        std::string needle = std::string(lead) + std::string(e) + t;
        if (name.find(needle) != std::string_view::npos) return true;
    }
    return false;
}

// Largest qualifying image of a folder's listing; `unreadable_size_ends` makes
// a candidate whose size cannot be read end the search with none.
std::optional<std::string> largest_listed_image(const std::filesystem::path& dir, bool unreadable_size_ends) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    if (ec) return std::nullopt;
    std::optional<std::filesystem::path> best;
    std::uintmax_t best_size = 0;
    // A listing that fails partway ends the loop, and the best image found until then is still
    // returned.
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code fec;
        if (!it->is_regular_file(fec) || !has_cover_image_extension(it->path())) continue;
        const auto size = it->file_size(fec);
        if (fec) {
            if (unreadable_size_ends) return std::nullopt;
            continue;
        }
        if (size < kMinListedCoverBytes) continue;
        // Strictly larger, so of two images of equal size the one listed first stays.
        if (!best || size > best_size) {
            best = it->path();
            best_size = size;
        }
    }
    if (!best) return std::nullopt;
    return core::utf8_lossy(best->string());
}

std::optional<std::string> named_cover(const std::filesystem::path& dir) {
    for (auto name : kCoverNames) {
        std::error_code ec;
        const auto p = dir / name;
        if (std::filesystem::is_regular_file(p, ec)) return core::utf8_lossy(p.string());
    }
    return std::nullopt;
}

}  // namespace

// Counts audio extensions in the lowered name before looking at the real one. "song.mp3.flac"
// scores one for ending in ".flac" and one for containing ".mp3.", so it is refused; "song.flac"
// scores one and goes on to the kSupported check. A name that is not valid UTF-8 skips the count
// and is judged by its extension alone.
bool scanner_accepts_extension(const std::filesystem::path& path) {
    const auto raw_name = path.filename().string();
    if (!raw_name.empty() && core::is_valid_utf8(raw_name)) {
        const auto name = core::ascii_lower(raw_name);
        int total = 0;
        for (auto e : kKnown) {
            const std::string suffix = "." + std::string(e);
            if (name.size() >= suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                ++total;
            // A space ends a match only after a dot: "a.mp3 b.flac" scores two, "a_mp3 b.flac"
            // one.
            if (contains_any(name, e, ".", {'.', '_', ' '})) ++total;
            if (contains_any(name, e, "_", {'.', '_'})) ++total;
        }
        if (total >= 2) {
            VLOG_DEBUG(kTarget, "[Scanner] skip double-extension artefact: {}", path.string());
            return false;
        }
    }
    const auto ext = extension_text(path);
    if (!ext) return false;
    const auto lower = core::ascii_lower(*ext);
    for (auto s : kSupported)
        if (lower == s) return true;
    VLOG_DEBUG(kTarget, "[Scanner] skip unsupported extension .{}: {}", lower, path.string());
    return false;
}

// Empty and non-UTF-8 names are ignored too. The "._" test matters because "._song.flac" would
// pass the extension check.
bool is_ignored_system_file(const std::filesystem::path& path) {
    const auto name = path.filename().string();
    if (name.empty() || !core::is_valid_utf8(name)) return true;
    if (name.starts_with("._")) return true;
    for (auto n : kIgnoredNames)
        if (name == n) return true;
    return false;
}

// The caller supplies the file type, so no disk read happens here. Unlike a file, a folder whose
// name is not valid UTF-8 is not ruled out.
bool is_system_folder(const std::filesystem::path& path, bool is_directory, bool is_symlink) {
    if (!is_directory || is_symlink) return false;
    const auto name = path.filename().string();
    if (!core::is_valid_utf8(name)) return false;
    for (auto n : kSystemFolders)
        if (name == n) return true;
    return false;
}

bool has_cover_image_extension(const std::filesystem::path& path) {
    const auto ext = extension_text(path);
    if (!ext) return false;
    const auto e = core::ascii_lower(*ext);
    return e == "jpg" || e == "png" || e == "jpeg" || e == "webp";
}

std::optional<std::string> find_folder_cover_image(const std::filesystem::path& folder) {
    if (auto hit = named_cover(folder)) return hit;
    for (auto sub : kArtworkFolders) {
        std::error_code ec;
        const auto dir = folder / sub;
        if (!std::filesystem::is_directory(dir, ec)) continue;
        if (auto hit = named_cover(dir)) return hit;
        // Each subfolder is finished before the next is tried, so a large unnamed image in
        // "artwork" beats a cover.jpg in "scans".
        if (auto hit = largest_listed_image(dir, false)) return hit;
    }
    // Loose images beside the tracks come last, and here one candidate of unreadable size gives up
    // the search, where a subfolder merely skips it.
    return largest_listed_image(folder, true);
}

}  // namespace velmora::library
