/*
 * Presents AIFF and AIFC sound to a browser as a WAV that is never stored: 44 header bytes, then
 * the samples. The parser walks the chunks once and fills an AiffInfo with where the samples lie,
 * how many bytes they take and how they are stored. Streaming builds the header from that, maps
 * the requested range onto header and samples, then reads, converts and sends piece by piece. It
 * needs an AiffInfo the parser accepted with an encoding other than Compressed, as compressed data
 * has no known size. A WAV already decoded in memory shares only the response head.
 */
#include "proxy/aiff_browser.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/core.h>

#include "core/log.hpp"
#include "proxy/blocking_pool.hpp"
#include "proxy/local_file_stream.hpp"
#include "proxy/registered_file.hpp"
#include "proxy/routes.hpp"

namespace velmora::proxy {

namespace {
constexpr const char* kAiffTarget = "velmora_connector_core::aiff_browser";
constexpr std::size_t kReadBuffer = 65536;
constexpr std::uint32_t kMaxAiffSampleRate = 768'000;
// Beyond these no file is audio; a header claiming more only makes the
// conversions allocate for it.
constexpr std::uint16_t kMaxAiffChannels = 32;
constexpr std::uint16_t kMaxAiffBits = 32;

// Each byte is widened to unsigned before its shift; as a plain int, a first byte of 0x80 or more
// shifted by 24 would reach the sign bit.
std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t be16(const unsigned char* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// The 80-bit IEEE extended sample rate of the COMM chunk.
std::optional<std::uint32_t> extended_rate(const unsigned char* p) {
    const int exponent = ((p[0] & 0x7F) << 8) | p[1];
    std::uint64_t mantissa = 0;
    for (int i = 0; i < 8; ++i) mantissa = (mantissa << 8) | p[2 + i];
    if ((p[0] & 0x80) || mantissa == 0) return std::nullopt;
    // The mantissa is read as a whole number, so 63 comes off together with the exponent bias
    // 16383. For 44100 Hz the exponent is 0x400E (16398) and the mantissa is 0xAC44 followed by
    // twelve zero digits; scaling by 2^-48 gives 44100.
    const long double v = std::ldexp(static_cast<long double>(mantissa), exponent - 16383 - 63);
    // Both bounds are tested before the cast, since a value outside 32 bits has no defined
    // conversion.
    if (!(v >= 1.0L) || v > 4294967295.0L) return std::nullopt;
    return static_cast<std::uint32_t>(std::lround(static_cast<double>(v)));
}

// WAV stores numbers low byte first whatever the host's order: 44100 (0xAC44) becomes 44 AC 00 00.
void put32(char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put16(char* p, std::uint16_t v) {
    p[0] = static_cast<char>(v & 0xFF);
    p[1] = static_cast<char>(v >> 8);
}

// Makes AIFF samples WAV samples in place: bytes of each sample reversed
// for a big-endian source; 8-bit samples are signed in AIFF and unsigned in
// WAV, so their sign bit flips. `bytes` starts on a sample boundary.
void convert_samples(char* bytes, std::size_t n, const AiffInfo& info) {
    const std::size_t bps = info.bytes_per_sample();
    // Tested before the encoding because the flip applies to one-byte samples of either byte
    // order: -128 (0x80) becomes 0x00 and silence (0x00) becomes 0x80.
    if (bps == 1) {
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x80);
        return;
    }
    if (info.encoding != AiffEncoding::PcmBigEndian) return;
    // A 24-bit sample 12 34 56 becomes 56 34 12. Bytes after the last whole sample stay as they
    // are.
    for (std::size_t i = 0; i + bps <= n; i += bps) std::reverse(bytes + i, bytes + i + bps);
}
}  // namespace

core::Result<AiffInfo> parse_aiff_header(const std::string& path) {
    auto opened = open_registered_file(path);
    if (!opened) return std::unexpected(opened.error());
    return parse_aiff_header_at(opened->file.get());
}

// The descriptor stays the caller's: pread takes its own offset, so the file position does not
// move, and nothing here closes it.
core::Result<AiffInfo> parse_aiff_header_at(int fd) {
    // A short read counts as a failure, so a chunk header cut off by the end of the file ends the
    // walk instead of being parsed.
    auto read_at = [&](std::uint64_t off, unsigned char* buf, std::size_t n) {
        return ::pread(fd, buf, n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
    };
    unsigned char head[12];
    if (!read_at(0, head, 12) || std::memcmp(head, "FORM", 4) != 0) return core::fail("not FORM");
    AiffInfo info;
    if (std::memcmp(head + 8, "AIFF", 4) == 0)
        info.format = "aiff";
    else if (std::memcmp(head + 8, "AIFC", 4) == 0)
        info.format = "aifc";
    else
        return core::fail("unsupported FORM type");
    bool comm = false, ssnd = false;
    std::uint32_t frames = 0;
    std::uint64_t pos = 12;
    unsigned char ch[8];
    // The two chunks may come in either order, and others are stepped over. Each pass moves on by
    // at least 8 bytes, so zero-length chunks cannot hold the loop.
    while ((!comm || !ssnd) && read_at(pos, ch, 8)) {
        const std::uint32_t size = be32(ch + 4);
        const std::uint64_t body = pos + 8;
        if (std::memcmp(ch, "COMM", 4) == 0) {
            unsigned char c[24] = {};
            // Channels (2 bytes), frames (4), bits (2) and rate (10) make 18; AIFC adds a 4-byte
            // compression type.
            const std::size_t need = info.format == "aifc" ? 22 : 18;
            if (size < need || !read_at(body, c, need)) return core::fail("short COMM chunk");
            info.channels = be16(c);
            frames = be32(c + 2);
            info.bits = be16(c + 6);
            auto rate = extended_rate(c + 8);
            if (!rate) return core::fail("unusable sample rate");
            // No audio file plays above 768 kHz; a header claiming more would
            // only make the conversions allocate for it.
            if (*rate > kMaxAiffSampleRate)
                return core::fail(fmt::format("unsupported sample rate {}", *rate));
            info.sample_rate = *rate;
            if (info.format == "aifc") {
                // The type is four characters without a terminating zero, hence the explicit
                // length. Plain AIFF and NONE keep the big-endian default; a type other than NONE
                // and sowt needs a decoder.
                info.compression.assign(reinterpret_cast<const char*>(c + 18), 4);
                if (info.compression == "sowt")
                    info.encoding = AiffEncoding::PcmLittleEndian;
                else if (info.compression != "NONE")
                    info.encoding = AiffEncoding::Compressed;
            }
            comm = true;
        } else if (std::memcmp(ch, "SSND", 4) == 0) {
            unsigned char s[8];
            if (size < 8 || !read_at(body, s, 8)) return core::fail("missing SSND chunk");
            // The offset field places the first sample after padding the writer chose.
            info.data_offset = body + 8 + be32(s);
            ssnd = true;
        }
        // Chunk bodies are padded to an even length and the pad byte is not part of the size: a
        // 5-byte body at 20 puts the next chunk at 26. The sum is 64-bit, so a size near 4 GiB
        // cannot wrap to an earlier position.
        pos = body + size + (size & 1);
    }
    if (!comm) return core::fail("missing COMM chunk");
    if (!ssnd) return core::fail("missing SSND chunk");
    if (info.channels == 0) return core::fail("zero channels");
    // Zero bits would also mean zero bytes per sample, which the streaming code uses as a divisor.
    if (info.bits == 0) return core::fail("zero bits");
    if (info.channels > kMaxAiffChannels)
        return core::fail(fmt::format("unsupported channel count {}", info.channels));
    if (info.bits > kMaxAiffBits)
        return core::fail(fmt::format("unsupported sample size {} bits", info.bits));
    // 1000 stereo frames of 20 bits take 1000 x 2 x 3 = 6000 bytes. The product is widened first
    // because the frame count alone can fill 32 bits.
    if (info.encoding != AiffEncoding::Compressed)
        info.data_size = std::uint64_t{frames} * info.channels * info.bytes_per_sample();
    // The sizes above come from the header alone: the file must hold them.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return core::fail(fmt::format("stat: {}", std::strerror(errno)));
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    // The offset is tested first so that the subtraction cannot wrap below zero. For compressed
    // data the size is 0 and only the offset matters.
    if (info.data_offset > file_size || info.data_size > file_size - info.data_offset)
        return core::fail("sample data runs past the end of the file");
    return info;
}

std::array<char, 44> wav_header(std::uint16_t channels, std::uint32_t sample_rate, std::uint16_t bits,
                                std::uint64_t data_size) {
    std::array<char, 44> h{};
    const std::uint32_t bps = (bits + 7u) / 8u;
    const auto size32 = static_cast<std::uint32_t>(data_size);
    std::memcpy(h.data(), "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 36 remaining header bytes plus the samples.
    put32(h.data() + 4, size32 + 36u);
    std::memcpy(h.data() + 8, "WAVEfmt ", 8);
    put32(h.data() + 16, 16);
    put16(h.data() + 20, 1);
    put16(h.data() + 22, channels);
    put32(h.data() + 24, sample_rate);
    // Bytes per second, followed below by bytes per frame: 16-bit stereo at 44100 Hz gives 176400
    // and 4.
    put32(h.data() + 28, bps * channels * sample_rate);
    put16(h.data() + 32, static_cast<std::uint16_t>(bps * channels));
    put16(h.data() + 34, bits);
    std::memcpy(h.data() + 36, "data", 4);
    put32(h.data() + 40, size32);
    return h;
}

// The status line comes without its line end. The length counts the bytes of this reply, not of
// the whole WAV, and the head ends with the blank line, so the body can follow directly.
boost::asio::awaitable<core::Status> write_wav_response_head(
    ProxyConnection& conn, std::string_view status_line, std::uint64_t content_length,
    const std::optional<std::string>& content_range) {
    std::string h(status_line);
    h += "\r\nContent-Type: audio/wav\r\n";
    h += fmt::format("Content-Length: {}\r\n", content_length);
    if (content_range) h += fmt::format("Content-Range: {}\r\n", *content_range);
    h += "Accept-Ranges: bytes\r\n";
    h += "Access-Control-Allow-Origin: *\r\n";
    // Browsers hide headers such as Content-Range from scripts of another origin unless they are
    // named here.
    h += "Access-Control-Expose-Headers: Content-Range, Accept-Ranges, Content-Length\r\n";
    h += "Connection: close\r\n\r\n";
    co_return co_await conn.write_all(h);
}

// Once the head is out, a failure can only be returned as a status; the client then sees fewer
// bytes than Content-Length announced. The reference arguments are used across suspensions and
// must outlive the await.
boost::asio::awaitable<core::Status> stream_aiff_as_wav(const AiffInfo& info, const std::string& path,
                                                        const std::string& session_id,
                                                        const std::optional<std::string>& range,
                                                        ProxyConnection& conn, core::Runtime* runtime) {
    const auto header = wav_header(info.channels, info.sample_rate, info.bits, info.data_size);
    const std::uint64_t size = 44 + info.data_size;
    const auto reply = parse_range_header(range, size);
    if (auto st =
            co_await write_wav_response_head(conn, reply.status_line, reply.length, reply.content_range);
        !st)
        co_return st;
    const bool swap = info.encoding == AiffEncoding::PcmBigEndian;
    std::uint64_t served = 0;
    std::uint64_t pos = reply.start;
    // An empty reply gets end 0, which switches off both body steps below without relying on its
    // end field.
    const std::uint64_t end = reply.length == 0 ? 0 : reply.end + 1;  // one past the range
    // A request for bytes 0-1 has end 2: two header bytes go out and the file is not opened.
    if (pos < 44 && pos < end) {
        const auto n = std::min<std::uint64_t>(44, end) - pos;
        if (auto st = co_await conn.write_all(std::string_view(header.data() + pos, n)); !st) co_return st;
        pos += n;
        served += n;
    }
    if (pos < end) {
        auto opened = co_await on_blocking_pool(runtime, [&] { return open_registered_file(path); });
        if (!opened) co_return core::fail(opened.error().text(), "io");
        const FileHandle f = std::move(opened->file);
        const std::size_t bps = info.bytes_per_sample();
        // A whole number of samples, 65535 bytes for 24-bit sound, so that a full read never cuts
        // one.
        const std::size_t chunk = kReadBuffer - kReadBuffer % bps;
        std::vector<char> buf(chunk);
        // Reads start on a sample boundary so each sample converts whole;
        // the bytes before the range's first one are dropped.
        std::uint64_t data_pos = (pos - 44) - (pos - 44) % bps;
        // For 24-bit samples and the range 100-198, the first wanted byte lies 56 bytes into the
        // samples; reading starts at 54 and skip is 2.
        std::size_t skip = static_cast<std::size_t>((pos - 44) - data_pos);
        while (pos < end) {
            const std::uint64_t want_to = std::min<std::uint64_t>(end - 44, info.data_size);
            // In the same example end is 199, want_to 155 and left 101; the read grows to 102 so
            // that the last sample is complete when its bytes are reversed.
            const std::uint64_t left = want_to > data_pos ? want_to - data_pos : 0;
            if (left == 0) break;
            // Whole samples: round the read up to the sample end (within the data).
            std::uint64_t want = std::min<std::uint64_t>(left + (bps - left % bps) % bps, chunk);
            // Bytes after the samples may belong to another chunk and must not go out as sound.
            want = std::min(want, info.data_size - data_pos);
            const ssize_t n = co_await on_blocking_pool(runtime, [&] {
                return ::pread(f.get(), buf.data(), static_cast<std::size_t>(want),
                               static_cast<off_t>(info.data_offset + data_pos));
            });
            if (n < 0) co_return core::fail(std::strerror(errno), "io");
            if (n == 0) break;  // the file holds less than COMM says
            convert_samples(buf.data(), static_cast<std::size_t>(n), info);
            data_pos += static_cast<std::uint64_t>(n);
            // A short read can end before the range's first byte; it is then dropped whole and the
            // rest of the skip carries over to the next read.
            if (static_cast<std::size_t>(n) <= skip) {
                skip -= static_cast<std::size_t>(n);
                continue;
            }
            std::size_t send = static_cast<std::size_t>(n) - skip;
            // Cuts the bytes read only to complete the last sample: of the 102 in the example, 2
            // are skipped and 99 sent.
            send = static_cast<std::size_t>(std::min<std::uint64_t>(send, end - pos));
            if (auto st = co_await conn.write_all(std::string_view(buf.data() + skip, send)); !st)
                co_return st;
            pos += send;
            served += send;
            skip = 0;
        }
    }
    VLOG_DEBUG(kAiffTarget, "[Proxy] browser AIFF→WAV session {} served {} bytes ({}-{}/{}) swap={}",
               session_id, served, reply.start, reply.end, size, swap);
    co_return core::Status{};
}

// The buffer is a whole WAV with its own header, so ranges count from its first byte. The view is
// not copied: the caller keeps the bytes alive until the await ends.
boost::asio::awaitable<core::Status> serve_decoded_wav(std::string_view wav, const std::string& session_id,
                                                       const std::optional<std::string>& range,
                                                       ProxyConnection& conn) {
    const auto reply = parse_range_header(range, wav.size());
    if (auto st =
            co_await write_wav_response_head(conn, reply.status_line, reply.length, reply.content_range);
        !st)
        co_return st;
    // substr throws for a start past the end, so the body is cut only when the reply has bytes.
    if (reply.length > 0)
        if (auto st = co_await conn.write_all(wav.substr(reply.start, reply.length)); !st) co_return st;
    VLOG_DEBUG(kAiffTarget, "[Proxy] browser decoded WAV session {} served {} bytes ({}-{}/{})", session_id,
               reply.length, reply.start, reply.end, wav.size());
    co_return core::Status{};
}

}  // namespace velmora::proxy
