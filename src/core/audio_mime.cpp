/*
 * Reduces the path to its final extension, lower-cased and without the dot, and runs it through a
 * chain of exact compares whose first match gives the MIME type.
 */
#include "core/audio_mime.hpp"

namespace velmora::core {

std::string audio_mime_type_for_extension(const std::filesystem::path& path) {
    std::string e = path.extension().string();
    // Too short means no extension ("song") or a lone dot ("song.").
    if (e.size() < 2) return "application/octet-stream";
    e.erase(0, 1);
    for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (e == "mp3") return "audio/mpeg";
    if (e == "aac" || e == "m4a" || e == "alac") return "audio/mp4";
    if (e == "wav") return "audio/wav";
    if (e == "aif" || e == "aiff") return "audio/aiff";
    if (e == "dsf") return "application/x-dsf";
    if (e == "dff") return "application/x-dff";
    if (e == "ogg") return "audio/ogg";
    if (e == "wma") return "audio/x-ms-wma";
    if (e == "flac") return "audio/flac";
    return "application/octet-stream";
}

}  // namespace velmora::core
