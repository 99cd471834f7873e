#pragma once
// The codes of tag read failures that say the file's content failed, not
// its access: a format the reader does not support or cannot parse as what
// the name says, or no audio frames at all.
#include <string_view>

namespace velmora::engine::jobs {

inline constexpr std::string_view kUnreadableContentCode = "unreadable_content";
inline constexpr std::string_view kNoAudioFramesCode = "no_audio_frames";

// The bytes are no audio the reader takes: the same answer at every read.
constexpr bool is_unreadable_content(std::string_view code) noexcept {
    return code == kUnreadableContentCode || code == kNoAudioFramesCode;
}

}  // namespace velmora::engine::jobs
