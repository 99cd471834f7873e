/*
 * Finds a cover image lying next to an audio file and turns it into a "folder" candidate. The
 * audio path gives one or two folders, each folder yields at most one best-named image, and
 * harvesting reads, probes and shrinks that image until one folder delivers. An image turned down
 * for its size or content leaves a warning and passes the turn to the next folder, while an open
 * or read error ends the harvest. The plain existence check shares the folder and name selection
 * but opens no image.
 */
#include "engine/artwork/sidecar.hpp"

#include <algorithm>
#include <array>
#include <fstream>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "engine/tags/warn_session.hpp"

namespace velmora::engine::artwork {

namespace fs = std::filesystem;

namespace {

// Order matters here: the position is the rank, so "folder" beats "cover" whatever their sizes.
constexpr std::array<std::string_view, 4> kStems = {"folder", "cover", "front", "album"};
// Membership only: the extension has no part in the rank, so folder.jpg and folder.png tie and
// size decides.
constexpr std::array<std::string_view, 4> kExts = {"jpg", "png", "jpeg", "webp"};

bool sep(char c) noexcept {
    return c == ' ' || c == '-' || c == '_';
}
bool digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// Rank of a sidecar name (0 best) or none.
std::optional<std::size_t> stem_rank(const std::string& name) {
    // The last dot splits the name, so "Cover.JPG" ranks 1 but "cover.old.jpg" has the stem
    // "cover.old" and gets none. Names such as ".jpg" or "cover." lack one half and are turned
    // down.
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
    auto stem = core::ascii_lower(name.substr(0, dot));
    auto ext = core::ascii_lower(name.substr(dot + 1));
    if (std::find(kExts.begin(), kExts.end(), ext) == kExts.end()) return std::nullopt;
    for (std::size_t i = 0; i < kStems.size(); ++i)
        if (stem == kStems[i]) return i;
    return std::nullopt;
}

// The entry resolved through links lies inside the folder resolved the same way.
bool inside(const fs::path& folder_real, const fs::path& entry) {
    // Only a direct child passes: a link to an image in a subfolder fails as one leading outside
    // does, and a dangling link fails to resolve. The folder must already be canonical or the
    // comparison means nothing.
    std::error_code ec;
    auto real = fs::canonical(entry, ec);
    if (ec) return false;
    return real.parent_path() == folder_real;
}

}  // namespace

// "Disc 1" and "disk_02" match, as do "CD1" and "cd 1": the long words need a separator before the
// digit, "cd" does not. Only the first digit is checked, so "CD1 Live" matches too.
bool is_disc_folder_name(std::string_view name) noexcept {
    std::string t = core::ascii_lower(core::trim(name));
    if (t.empty()) return false;
    std::size_t i = 0;
    if (t.starts_with("disc") || t.starts_with("disk")) {
        i = 4;
        if (i >= t.size() || !sep(t[i])) return false;
    } else if (t.starts_with("cd")) {
        i = 2;
    } else {
        return false;
    }
    while (i < t.size() && sep(t[i])) ++i;
    return i < t.size() && digit(t[i]);
}

// For /music/Album/CD1/01.flac this gives /music/Album, then /music/Album/CD1; an ordinary folder
// gives just itself. A bare file name has no folder and gives an empty list.
std::vector<fs::path> sidecar_cover_candidates(const fs::path& audio_file) {
    if (!audio_file.has_parent_path()) return {};
    fs::path folder = audio_file.parent_path();
    if (is_disc_folder_name(folder.filename().string()) && folder.has_parent_path() &&
        folder.parent_path() != folder)
        return {folder.parent_path(), folder};
    return {folder};
}

std::optional<fs::path> pick_sidecar_image(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    // Names first: most entries are tracks, and a folder without a cover
    // name needs no stat and no resolved folder at all.
    std::optional<fs::path> folder_real;
    std::optional<fs::path> best;
    std::size_t best_rank = 0;
    std::uintmax_t best_size = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& entry = *it;
        auto rank = stem_rank(entry.path().filename().string());
        if (!rank) continue;
        std::error_code e2;
        // This check follows links, so a linked image gets through here and is left to the
        // containment test below.
        if (!fs::is_regular_file(entry.path(), e2)) continue;
        if (!folder_real) {
            folder_real = fs::canonical(folder, e2);
            if (e2) return std::nullopt;
        }
        // A link to a file elsewhere is not this folder's cover.
        if (!inside(*folder_real, entry.path())) continue;
        auto size = fs::file_size(entry.path(), e2);
        // An unreadable size counts as 0: the image can still win by rank, but not a tie.
        if (e2) size = 0;
        if (!best || *rank < best_rank || (*rank == best_rank && size > best_size)) {
            best = entry.path();
            best_rank = *rank;
            best_size = size;
        }
    }
    return best;
}

db::LibResult<std::optional<ArtworkCandidate>> harvest_sidecar_covers(const fs::path& audio_file,
                                                                      tags::TagWarningSession& warnings,
                                                                      const SidecarLimits& limits) {
    for (const auto& folder : sidecar_cover_candidates(audio_file)) {
        auto image = pick_sidecar_image(folder);
        if (!image) continue;
        std::string image_text = image->string();
        std::error_code ec;
        auto size = fs::file_size(*image, ec);
        if (ec) size = 0;
        // Above this cap the image is still read, since it may be shrunk further down; only the
        // read cap below rules it out.
        if (size > kInlineHarvestCap)
            warnings.record_tag_warning(kHarvestCapClass, image_text,
                                        fmt::format("sidecar exceeds inline harvest cap (bytes={})", size));
        if (size > limits.max_read_bytes) {
            warnings.record_tag_warning(
                kHarvestCapClass, image_text,
                fmt::format("sidecar exceeds read cap (bytes={}, cap={})", size, limits.max_read_bytes));
            // Goes on to the next folder; a lesser-ranked image in the same folder is not tried.
            continue;
        }
        std::ifstream in(*image, std::ios::binary);
        if (!in)
            return db::lib_fail(
                db::LibraryError::io(*image, std::error_code(errno, std::generic_category())));
        // Read up to one byte past the cap, the buffer sized by what the file
        // holds: a cap-sized zeroed buffer per file cost more than the read.
        const std::size_t want = std::size_t(limits.max_read_bytes) + 1;
        std::vector<std::uint8_t> bytes;
        std::size_t got = 0;
        // For a 1000-byte file the first step is 1001, so one read meets the end of file. If the
        // file has grown, or its size was unknown, the steps double what is already held, up to
        // the cap plus one.
        for (std::size_t step = std::max<std::size_t>(std::min<std::uintmax_t>(size + 1, want), 1);;) {
            bytes.resize(got + step);
            in.read(reinterpret_cast<char*>(bytes.data() + got), std::streamsize(step));
            if (in.bad()) return db::lib_fail(db::LibraryError::io(*image, "read failed"));
            got += std::size_t(in.gcount());
            if (in.eof() || got >= want) break;
            step = std::min(want - got, std::max<std::size_t>(got, 1));
        }
        bytes.resize(got);
        if (bytes.size() > limits.max_read_bytes) {
            // Grew after its size was read.
            warnings.record_tag_warning(kHarvestCapClass, image_text, "sidecar exceeds read cap");
            continue;
        }
        std::string ext = core::ascii_lower(image->extension().string());
        std::string mime = ext == ".webp"                                     ? "image/webp"
                           : (ext == ".jpg" || ext == ".jpeg" || ext.empty()) ? "image/jpeg"
                                                                              : "image/png";
        // Bytes that are not a picture (a renamed text file) are no cover.
        if (auto head = probe_artwork_image(bytes, limits.image); !head) {
            warnings.record_tag_warning(kHarvestCapClass, image_text,
                                        fmt::format("sidecar is not a readable image: {}", head.error()));
            continue;
        }
        std::size_t before = bytes.size();
        auto fitted = downscale_to_harvest_cap(std::move(bytes), limits.image);
        if (!fitted) {
            warnings.record_tag_warning(kHarvestCapClass, image_text, fitted.error().text());
            continue;
        }
        // A result smaller than the input is taken as re-encoded, so the type guessed from the
        // extension no longer applies.
        if (fitted->size() < before) mime = "image/jpeg";
        return ArtworkCandidate{"folder", std::move(mime), std::move(*fitted)};
    }
    return std::optional<ArtworkCandidate>{};
}

// Goes by name, file type and location alone, so it can be true for an image that harvesting turns
// down.
bool has_sidecar_cover(const fs::path& audio_file) {
    for (const auto& folder : sidecar_cover_candidates(audio_file))
        if (pick_sidecar_image(folder)) return true;
    return false;
}

}  // namespace velmora::engine::artwork
