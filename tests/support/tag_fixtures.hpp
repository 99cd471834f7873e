#pragma once
// Tagged audio files in every format tag reading supports, for the tag tests.
// Audio comes from sox, ffmpeg, lame, wavpack and mpcenc; tags the encoders
// cannot write (ID3v1 and v2.3/2.4, APE, Vorbis comments, MP4 atoms, RIFF
// INFO, AIFF ID3) are written by python3-mutagen or, for RIFF INFO and ID3v1,
// byte by byte. DSF and DSDIFF files are written from their header layout.
// Failures throw std::runtime_error with the tool's output.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/audio_fixtures.hpp"

namespace velmora::test {

// Generic tag names: title, artist, album, album_artist, date, original_date,
// track ("3/12"), disc ("1/2"), genre, composer, compilation, year; any other
// name is written as a user-defined item (TXXX, freeform atom, Vorbis field).
enum class TagStyle { Id3v23, Id3v24, Id3v1, Ape, Vorbis, Mp4, RiffInfo, AiffId3, WavId3 };

// Adds the tags to an existing file in the given style.
void write_tags(const std::filesystem::path& file, TagStyle style, const AudioTags& tags);

// Plain audio of `seconds` through the named tool; `ext` decides the codec:
// "mp3" (lame), "opus" (ffmpeg), "wv" (wavpack), "mpc" (mpcenc), "wav",
// "aiff", "flac", "ogg", "m4a" (ffmpeg/sox).
std::filesystem::path make_plain_audio(const std::filesystem::path& dir, const std::string& name,
                                       const std::string& ext, double seconds = 1.0, int rate = 44100,
                                       int channels = 2, int bits = 16);

// ID3v2 bytes: header of the given major version and the frames (id and
// payload, sizes plain for v3 and syncsafe for v4).
struct Id3Frame {
    std::string id;
    std::vector<std::uint8_t> payload;
};
std::vector<std::uint8_t> id3v2_tag(int major, const std::vector<Id3Frame>& frames);
// Text-frame payload: encoding byte 3 (UTF-8) and the text.
std::vector<std::uint8_t> id3_text(const std::string& text);

struct DsfSpec {
    std::uint32_t rate = 2822400;
    std::uint32_t channels = 2;
    std::uint64_t samples = 2822400;
    std::optional<std::vector<std::uint8_t>> id3;  // placed after the data chunk
};
std::filesystem::path make_dsf(const std::filesystem::path& path, const DsfSpec& spec);

struct DffSpec {
    std::uint32_t rate = 2822400;
    std::uint16_t channels = 2;
    std::uint64_t dsd_bytes = 705600;
    std::string compression = "DSD ";
    std::optional<std::string> artist, title;
};
std::filesystem::path make_dff(const std::filesystem::path& path, const DffSpec& spec);

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

}  // namespace velmora::test
