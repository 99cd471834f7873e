#pragma once
// The catalog boot snapshot file's records: the first album tiles of the
// catalog with its counts and version. to_text() is the file form: two-space
// indentation, no final line break.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::library {

// The thumbnail cache's placeholder key: a tile with it has no real cover.
inline constexpr std::string_view kPlaceholderThumbHash = "0000000000000001";

struct SnapshotAlbumTile {
    std::string id;  // stable id, or "album:<row id>"
    std::string title;
    std::string artist_name;
    std::optional<std::int64_t> year;
    std::optional<std::string> cover_art_thumb_hash;
    bool placeholder = false;  // a reader that finds it missing takes false

    // A tile as captured: only a real thumbnail key is kept.
    static SnapshotAlbumTile captured(std::string id, std::string title, std::string artist_name,
                                      std::optional<std::int64_t> year,
                                      std::optional<std::string> thumb_hash);

    core::OrderedJson to_json() const;
    static core::Result<SnapshotAlbumTile> from_json(const core::Json& v);
    bool operator==(const SnapshotAlbumTile&) const = default;
};

struct CatalogBootSnapshot {
    std::uint32_t version = 1;
    std::string captured_at;  // RFC 3339 UTC with "+00:00"
    std::uint64_t album_count = 0;
    std::int64_t catalog_version = 0;
    std::optional<std::string> last_scan_complete_at;
    std::vector<SnapshotAlbumTile> albums;

    core::OrderedJson to_json() const;
    std::string to_text() const;
    static core::Result<CatalogBootSnapshot> from_json(const core::Json& v);
    static core::Result<CatalogBootSnapshot> from_text(std::string_view text);
    bool operator==(const CatalogBootSnapshot&) const = default;
};

}  // namespace velmora::library

template <>
struct velmora::core::JsonDecode<velmora::library::SnapshotAlbumTile> {
    static velmora::core::Result<velmora::library::SnapshotAlbumTile> decode(const velmora::core::Json& v) {
        return velmora::library::SnapshotAlbumTile::from_json(v);
    }
};
