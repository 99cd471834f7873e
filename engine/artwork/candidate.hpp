#pragma once
// One picture on its way into the catalog, the inline harvest cap that bounds
// every stored picture, and the artwork rows themselves.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/artwork/image.hpp"
#include "engine/db/library_error.hpp"

namespace velmora::engine::artwork {

inline constexpr const char* kArtworkTarget = "velmora_local::artwork";
inline constexpr std::size_t kInlineHarvestCap = 2'097'152;

struct ArtworkCandidate {
    std::string source;  // "embedded" or "folder"
    std::string mime_type;
    std::vector<std::uint8_t> data;
};

// The bytes unchanged when they fit the cap, else JPEG re-encodes (1600 px at
// 88, then 1200 px at 82) that fit it.
db::LibResult<std::vector<std::uint8_t>> downscale_to_harvest_cap(std::vector<std::uint8_t> bytes,
                                                                  const ImageLimits& limits = {});

// SHA-256 of the stored bytes, 64 lower-case hex digits.
std::string artwork_hash(std::span<const std::uint8_t> data);

db::LibResult<std::int64_t> insert_artwork_row(db::Database& conn, std::optional<std::int64_t> known_id,
                                               std::string_view source, std::string_view mime_type,
                                               std::optional<std::pair<std::uint32_t, std::uint32_t>> size,
                                               const std::optional<std::string>& file_path,
                                               std::string_view hash);

// The catalog's tag-read error with a path or pseudo-path.
db::LibraryError tag_read_error(std::string path, std::string message, std::string code = {});

}  // namespace velmora::engine::artwork
