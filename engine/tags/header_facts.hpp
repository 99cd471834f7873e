#pragma once
// Audio header facts: small probes of WAV, AIFF, FLAC and MP3 headers that
// give sample rate, channels, bit depth and duration without the tag reader,
// the canonical extension that names codec and container, and the stand-in
// record of a file whose read failed. Stateless; a probe answers nothing on
// any I/O error.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "engine/tags/staged_tags.hpp"

namespace velmora::engine::tags {

struct HeaderFacts {
    std::uint64_t sample_rate = 0;
    std::uint64_t channels = 0;
    std::uint64_t bit_depth = 0;
    std::uint64_t duration_ms = 0;
    bool operator==(const HeaderFacts&) const = default;
};

bool has_header_probe(const std::filesystem::path& path);
bool has_wav_extension(const std::filesystem::path& path);
bool has_aiff_extension(const std::filesystem::path& path);
bool is_dsd_extension(const std::filesystem::path& path);
// Lower-cased extension; aif, aifc and aiff all give "aiff".
std::optional<std::string> canonical_audio_extension(const std::filesystem::path& path);

// Each probe reads either the file at the path or an open descriptor of it
// that the caller keeps (read from its start with positioned reads).
std::optional<HeaderFacts> probe_wav_header(const std::filesystem::path& path);
std::optional<HeaderFacts> probe_wav_header(int fd);
std::optional<HeaderFacts> probe_aiff_header(const std::filesystem::path& path);
std::optional<HeaderFacts> probe_aiff_header(int fd);
std::optional<HeaderFacts> probe_flac_streaminfo(const std::filesystem::path& path);
std::optional<HeaderFacts> probe_flac_streaminfo(int fd);
// The facts of a FLAC STREAMINFO block's body; none when it is too short or
// names no sample rate.
std::optional<HeaderFacts> flac_streaminfo_facts(std::span<const std::uint8_t> body);
// Sample rate and channels of the first valid frame in the first 256 KiB.
std::optional<HeaderFacts> probe_mp3_frame_header(const std::filesystem::path& path);
std::optional<HeaderFacts> probe_mp3_frame_header(int fd);

// WAV header facts above zero onto the record; codec and container from the
// extension (replacing what was there).
void apply_file_facts(StagedTrackTags& record, const std::filesystem::path& path);
StagedTrackTags build_filename_only_tags(const std::filesystem::path& path);

}  // namespace velmora::engine::tags
