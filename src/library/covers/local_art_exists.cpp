/*
 * Decides in steps, each returning as soon as it finds art: an artwork row, then cover file names
 * beside one sample track, then the sample's DSD header. A database failure is returned as an
 * error and not as "no art".
 */
#include "library/covers/local_art_exists.hpp"

#include <array>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "engine/db/library_error.hpp"
#include "engine/tags/dsd_metadata.hpp"

namespace velmora::library {

namespace fs = std::filesystem;

core::Result<bool> local_art_exists_for_album(engine::db::Database& conn, std::int64_t album_id) {
    auto local = conn.query_int(
        "SELECT EXISTS (SELECT 1 FROM albums a JOIN artwork aw ON aw.id = a.artwork_id WHERE a.id = ?1 AND "
        "aw.source IN ('embedded', 'folder'))",
        {album_id});
    if (!local) return engine::db::fail_step("album local art query", local.error());
    if (*local != 0) return true;
    // Missing disc or track numbers sort as 0, ahead of numbered tracks, and the id settles ties,
    // so an unchanged catalog gives the same sample track.
    auto st = conn.prepare(
        "SELECT f.absolute_path FROM tracks t JOIN files f ON f.id = t.file_id WHERE t.album_id = ?1 AND "
        "t.status = 'present' ORDER BY COALESCE(t.disc_number, 0), COALESCE(t.track_number, 0), t.id LIMIT "
        "1");
    if (!st) return engine::db::fail_step("album sample path", st.error());
    if (auto b = st->bind(1, album_id); !b) return engine::db::fail_step("album sample path", b.error());
    auto path = one_row(*st, [](auto& row) { return row.text(0); });
    if (!path) return engine::db::fail_step("album sample path", path.error());
    // Without a present track there is no folder to look in.
    if (!*path) return false;
    const fs::path sample(**path);
    static constexpr std::array<std::string_view, 5> kNames = {"cover", "folder", "album", "front",
                                                               "albumart"};
    static constexpr std::array<std::string_view, 4> kExts = {"jpg", "jpeg", "png", "webp"};
    const fs::path folder = sample.parent_path();
    for (auto name : kNames)
        for (auto ext : kExts) {
            std::error_code ec;
            // Tries up to 20 lower-case names, from cover.jpg to albumart.webp. symlink_status
            // looks at the link itself, so a link counts even when its target is gone.
            if (fs::exists(fs::symlink_status(folder / fmt::format("{}.{}", name, ext), ec))) return true;
        }
    return engine::tags::read_dsd_embedded_picture(sample).has_value();
}

}  // namespace velmora::library
