#pragma once
// The decoder and resampler behind the page's AIFF transcode: a compressed
// AIFC decoded to 16-bit PCM WAV, and a PCM AIFF above the rewrap limit
// resampled to a lower rate with its own channels and bits. Both build the
// whole WAV file in memory. Blocking (file reads, decoding); any thread, no
// state between calls.
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "proxy/browser_transcode.hpp"

namespace velmora::exclusive_audio {

class LibavAiffConversions final : public proxy::AiffConversions {
  public:
    core::Result<std::vector<std::uint8_t>> decode_aifc_to_wav(const std::string& path) override;
    core::Result<std::vector<std::uint8_t>> downsample_aiff_to_wav(const std::string& path,
                                                                   const proxy::AiffInfo& info,
                                                                   std::uint32_t target_rate) override;
};

}  // namespace velmora::exclusive_audio
