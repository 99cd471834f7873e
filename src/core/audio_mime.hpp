#pragma once
// The MIME type renderers and the catalog are told for an audio file, from
// its extension (compared without case). Pure.
#include <filesystem>
#include <string>

namespace velmora::core {

// mp3 audio/mpeg; aac, m4a, alac audio/mp4; wav audio/wav; aif, aiff
// audio/aiff; dsf, dff application/x-dsf, x-dff; ogg; wma; flac; else
// application/octet-stream.
std::string audio_mime_type_for_extension(const std::filesystem::path& path);

}  // namespace velmora::core
