#pragma once
// Real audio and image files for tests, made by the Debian tools sox, ffmpeg,
// flac and metaflac. Tools run from argv arrays (no shell). Fixture failures
// throw std::runtime_error carrying the tool's error output, so a test that
// cannot build its input fails loudly.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::test {

struct ToolResult {
    int exit_code = -1;  // 128 + signal number when killed by a signal
    std::string out;
    std::string err;
    bool ok() const { return exit_code == 0; }
};

// Runs argv[0] (found by find_program) with its arguments and waits for it.
// stdin is /dev/null unless `input` is given.
ToolResult run_tool(const std::vector<std::string>& argv, std::optional<std::string> input = std::nullopt);
// True when find_program finds `name`.
bool tool_available(std::string_view name);

enum class AudioFormat { Flac, Mp3, Wav, Aiff, M4a, Ogg };

// Tags in order; a name may repeat (multi-valued). Use the generic names
// title, artist, album, album_artist, date, track, disc, genre, composer,
// comment: they are mapped to each format's own field. Other names are
// written as they are (upper-cased for FLAC Vorbis comments).
using AudioTags = std::vector<std::pair<std::string, std::string>>;

struct AudioSpec {
    AudioFormat format = AudioFormat::Flac;
    double seconds = 1.0;
    int sample_rate = 44100;
    int bits = 16;  // PCM depth for flac, wav, aiff and m4a with ALAC; ignored by lossy codecs
    int channels = 2;
    double frequency = 440.0;  // sine tone
    bool alac = false;         // m4a: ALAC instead of AAC
    AudioTags tags;
    // Embedded front cover (JPEG or PNG bytes): flac, mp3, m4a and aiff.
    std::optional<std::vector<std::uint8_t>> picture;
};

std::string_view extension(AudioFormat format);

// Writes dir/name.<ext> and returns its path.
std::filesystem::path make_audio(const std::filesystem::path& dir, const std::string& name,
                                 const AudioSpec& spec);

// A solid-colour image of w x h pixels; returns its path. Colour is an
// ffmpeg colour name or 0xRRGGBB.
std::filesystem::path make_png(const std::filesystem::path& dir, const std::string& name, int w, int h,
                               const std::string& color = "red");
std::filesystem::path make_jpeg(const std::filesystem::path& dir, const std::string& name, int w, int h,
                                const std::string& color = "blue");

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);

// A little-endian u32 at `at`.
std::uint32_t le32_at(std::string_view s, std::size_t at);
// The fmt body (16 bytes) and data chunk of a RIFF WAVE file, whatever else it holds.
struct WavChunks {
    std::string fmt;
    std::string data;
};
WavChunks wav_chunks(std::string_view wav);

}  // namespace velmora::test
