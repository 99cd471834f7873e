#pragma once
// AIFF and AIFC as a FLAC stream, for network renderers that cannot play
// AIFF: PCM samples read from the SSND data (its offset honoured), a
// compressed AIFC decoded first, then encoded with libFLAC in memory.
// Blocking (whole-file reads and encoding); any thread, no state between
// calls beyond the decoder it was given.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "proxy/local_file_stream.hpp"

namespace velmora::proxy {
class AiffConversions;
}

namespace velmora::exclusive_audio {

// Interleaved signed samples, right-justified at `bits`, as one FLAC stream
// with a fixed block size of 4096 samples.
core::Result<std::vector<std::uint8_t>> encode_flac(std::span<const std::int32_t> samples,
                                                    std::uint16_t channels, std::uint16_t bits,
                                                    std::uint32_t sample_rate);

class AiffFlacTranscoder final : public proxy::NetworkFlacTranscoder {
  public:
    // `decoder` turns a compressed AIFC into 16-bit PCM WAV.
    explicit AiffFlacTranscoder(proxy::AiffConversions& decoder) : decoder_(decoder) {}
    core::Result<std::vector<std::uint8_t>> transcode_aiff_to_flac(const std::string& path) override;

  private:
    proxy::AiffConversions& decoder_;
};

}  // namespace velmora::exclusive_audio
