#pragma once
// AIFF and AIFC for the page's own player, which cannot play them: the
// header reader, the streamed rewrap as WAV (big-endian samples reversed,
// signed 8-bit samples made unsigned as WAV wants them, the SSND offset
// honoured) and the answers from an in-memory WAV. Runs in the connection's
// task; file reads go to the blocking pool.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::proxy {

class ProxyConnection;

enum class AiffEncoding { PcmBigEndian, PcmLittleEndian, Compressed };

struct AiffInfo {
    std::string format;  // "aiff" or "aifc"
    std::uint64_t data_offset = 0;
    std::uint64_t data_size = 0;  // frames x channels x bytes per sample; 0 when compressed
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint16_t bits = 0;
    AiffEncoding encoding = AiffEncoding::PcmBigEndian;
    std::string compression;  // AIFC compression type, "" for AIFF
    std::uint16_t bytes_per_sample() const noexcept { return static_cast<std::uint16_t>((bits + 7) / 8); }
};

// Blocking. Errors: the open error's text, "not FORM", "unsupported FORM
// type", "missing COMM chunk", "short COMM chunk", "missing SSND chunk",
// "unusable sample rate", "zero channels", "zero bits", "unsupported channel
// count <n>" (above 32), "unsupported sample size <n> bits" (above 32),
// "sample data runs past the end of the file".
core::Result<AiffInfo> parse_aiff_header(const std::string& path);
// The same, of a file already opened (and checked) by the caller.
core::Result<AiffInfo> parse_aiff_header_at(int fd);

// The 44-byte PCM WAV header of a rewrap (sizes in their low 32 bits).
std::array<char, 44> wav_header(std::uint16_t channels, std::uint32_t sample_rate, std::uint16_t bits,
                                std::uint64_t data_size);

boost::asio::awaitable<core::Status> write_wav_response_head(ProxyConnection& conn,
                                                             std::string_view status_line,
                                                             std::uint64_t content_length,
                                                             const std::optional<std::string>& content_range);
// Streams the rewrap body's bytes of the requested range.
boost::asio::awaitable<core::Status> stream_aiff_as_wav(const AiffInfo& info, const std::string& path,
                                                        const std::string& session_id,
                                                        const std::optional<std::string>& range,
                                                        ProxyConnection& conn, core::Runtime* runtime);
boost::asio::awaitable<core::Status> serve_decoded_wav(std::string_view wav, const std::string& session_id,
                                                       const std::optional<std::string>& range,
                                                       ProxyConnection& conn);

}  // namespace velmora::proxy
