#pragma once
// DSF and DSDIFF headers read by our own parser: rate, channels, duration and
// the tags the container carries (a DSF file's ID3v2 tag, a DSDIFF file's
// DIIN artist and title). Each call opens and closes its own file; no shared
// state, so any number of threads may call at once.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora::engine::tags {

struct DsdPicture {
    std::string mime_type;
    std::vector<std::uint8_t> data;
};

struct DsdTagFields {
    std::optional<std::uint32_t> track_number, track_total, disc_number, disc_total;
    std::optional<std::string> title, artist, album_artist, album;
    std::optional<DsdPicture> picture;
    bool is_compilation = false;
};

struct DsdMetadata {
    std::optional<double> duration_secs;
    std::optional<std::uint32_t> track_number, track_total, disc_number, disc_total;
    std::optional<std::string> title, artist, album_artist, album;
    std::optional<DsdPicture> picture;
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint16_t> channels;
    bool is_compilation = false;
};

// Nothing for a file that is not DSF/DSDIFF or whose mandatory header parts
// cannot be read.
std::optional<DsdMetadata> parse_dsd_header(const std::filesystem::path& path);
std::optional<DsdPicture> read_dsd_embedded_picture(const std::filesystem::path& path);

// ID3v2 text-frame payload (encoding byte + text) to text.
std::optional<std::string> decode_id3_text(std::span<const std::uint8_t> payload);
std::optional<std::uint32_t> parse_slash_number(std::string_view text);
std::optional<std::uint32_t> parse_slash_total(std::string_view text);
// Tag read cap: 512 KiB for paths that look like network paths, else 4 MiB.
std::size_t dsf_tag_read_cap(std::string_view path_text);

}  // namespace velmora::engine::tags
