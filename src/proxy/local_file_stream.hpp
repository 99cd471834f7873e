#pragma once
// Local files served to renderers and the page: allow-listed audio
// extensions, byte ranges, and the AIFF conversions other subsystems supply.
// File bodies go out with sendfile(2): memory per answer stays constant.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace velmora::proxy {

struct RangeReply {
    std::string status_line;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t length = 0;
    std::optional<std::string> content_range;
};

RangeReply parse_range_header(const std::optional<std::string>& range, std::uint64_t size);
bool is_audio_extension(std::string_view path);

// AIFF/AIFC to FLAC for renderers that cannot play AIFF (exclusive-audio
// subsystem). Blocking; runs on the blocking pool.
class NetworkFlacTranscoder {
  public:
    virtual ~NetworkFlacTranscoder() = default;
    virtual core::Result<std::vector<std::uint8_t>> transcode_aiff_to_flac(const std::string& path) = 0;
};

}  // namespace velmora::proxy
