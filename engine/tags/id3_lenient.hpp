#pragma once
// Lenient readers for files the tag reader refuses: WAV files with a
// malformed RIFF INFO list and files whose ID3 text frames do not decode.
// They read bytes directly, take what they can, and never write.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/db/library_error.hpp"
#include "engine/tags/staged_tags.hpp"

namespace velmora::engine::tags {

class ByteFile;
class TagWarningSession;

struct LenientId3Tags {
    std::optional<std::uint32_t> track_number, track_total, disc_number, disc_total;
    std::optional<std::int64_t> year;
    std::optional<std::string> title, artist, album_artist, album, genre;
    bool compilation = false;
};

db::LibResult<StagedTrackTags> read_wav_tags_lenient(const std::filesystem::path& path,
                                                     TagWarningSession* warnings);
std::optional<LenientId3Tags> read_id3_lenient(const std::filesystem::path& path);
bool parse_id3v2_frames_lenient(ByteFile& file, std::uint64_t offset, LenientId3Tags& record);
// Whether a tag reader error is a text decoding problem.
bool is_text_decoding_error(std::string_view error_text);
// The best-scoring UTF-16 reading of an ID3 text (encodings 1 and 2).
std::string decode_utf16_best(std::span<const std::uint8_t> text);

}  // namespace velmora::engine::tags
