#pragma once
// The pictures attached to an open audio file's tags: one chosen per tag, in
// the reader's order (front cover first, then any picture that is not an
// icon, a people picture or a logo). Shared by the artwork reader and by the
// tag read, which takes them from its own open of the file.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace TagLib {
class File;
namespace MP4 {
class CoverArt;
}
}  // namespace TagLib

namespace velmora::engine::tags {

struct EmbeddedPicture {
    std::string mime_type;
    std::vector<std::uint8_t> data;
};

// The MIME type of an MP4 cover atom's picture ("" for a format it does not name).
std::string mp4_cover_mime(const TagLib::MP4::CoverArt& art);

// Of one tag's pictures, by kind, the one taken: the first front cover, else
// the first that is not an icon, a people picture or a logo.
std::optional<std::size_t> chosen_picture(std::span<const int> kinds);

// Pictures without a MIME type or over `max_bytes` are never copied out of the tag.
std::vector<EmbeddedPicture> embedded_pictures(TagLib::File* file, std::size_t max_bytes);

}  // namespace velmora::engine::tags
