/*
 * Turns one AIFF or AIFC path into the bytes of a FLAC file. transcode_aiff_to_flac reads the
 * header and takes one of two routes: uncompressed data is read straight from the file and put in
 * little-endian order, compressed data goes through the decoder and takes its format from the
 * resulting WAV header. Both routes meet in samples_from_le, whose integers encode_flac feeds to
 * libFLAC in chunks. libFLAC writes through three callbacks that share one MemoryStream. A failure
 * at any step comes back as an error without partial output.
 */
#include "exclusive_audio/aiff_flac.hpp"

#include <FLAC/stream_encoder.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/core.h>

#include "proxy/aiff_browser.hpp"
#include "proxy/browser_transcode.hpp"
#include "proxy/registered_file.hpp"

namespace velmora::exclusive_audio {

namespace {

constexpr unsigned kFlacBlockSize = 4096;

// Little-endian samples of `width` bytes to signed integers at `bits`
// (at most 24, as FLAC is encoded here): AIFF keeps samples left-justified,
// so the pad bits below them are shifted out.
std::vector<std::int32_t> samples_from_le(std::span<const std::uint8_t> data, unsigned width, unsigned bits) {
    std::vector<std::int32_t> out;
    if (width == 0 || width > 4) return out;
    // With width 3, 20 bits give a shift of 24 - 20 = 4. With width 4, 32 bits are capped at 24
    // and the shift is 8, so the lowest byte of each sample is lost.
    const unsigned shift = width * 8 - std::min(std::min(bits, 24u), width * 8);
    out.reserve(data.size() / width);
    for (std::size_t i = 0; i + width <= data.size(); i += width) {
        const std::uint8_t* p = data.data() + i;
        std::uint32_t u = 0;
        // The bytes go to the top of the word so that the sign lands in bit 31: with width 2,
        // bytes 00 80 give 0x80000000, which the shift by 16 below turns into -32768.
        for (unsigned k = 0; k < width; ++k) u |= std::uint32_t{p[k]} << (8 * (k + 4 - width));
        // Sign-extended from the top byte, then the pad bits dropped.
        const std::int32_t v = static_cast<std::int32_t>(u) >> (8 * (4 - width));
        out.push_back(v >> shift);
    }
    return out;
}

struct EncoderDeleter {
    void operator()(FLAC__StreamEncoder* e) const { FLAC__stream_encoder_delete(e); }
};

// Seeks within the memory stream, so the encoder can write the final
// STREAMINFO (sample count, MD5) over its placeholder at the end.
struct MemoryStream {
    std::vector<std::uint8_t> bytes;
    std::size_t pos = 0;
};

FLAC__StreamEncoderWriteStatus write_at(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t n,
                                        uint32_t, uint32_t, void* client) {
    auto* s = static_cast<MemoryStream*>(client);
    // Grows only when the write runs past the end, so a write after a seek back overwrites in
    // place and leaves the later frames intact.
    if (s->pos + n > s->bytes.size()) s->bytes.resize(s->pos + n);
    std::memcpy(s->bytes.data() + s->pos, buffer, n);
    s->pos += n;
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}
FLAC__StreamEncoderSeekStatus seek_to(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* client) {
    auto* s = static_cast<MemoryStream*>(client);
    // The end itself is a valid target, where the next write appends; anything past it is refused,
    // so no gap can arise.
    if (offset > s->bytes.size()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
    s->pos = static_cast<std::size_t>(offset);
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}
FLAC__StreamEncoderTellStatus tell_at(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* client) {
    *offset = static_cast<const MemoryStream*>(client)->pos;
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}
std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// The SSND bytes, grown by what each read really returned: a header that
// claims more than the file holds costs no more than the file.
core::Result<std::vector<std::uint8_t>> read_sample_data(int fd, std::uint64_t offset, std::uint64_t size) {
    constexpr std::size_t kReadChunk = 1 << 20;
    std::vector<std::uint8_t> data;
    while (data.size() < size) {
        const std::size_t had = data.size();
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, size - had));
        // Grown by up to 1 MiB before the read and cut back to what pread returned, so data.size()
        // is both the progress count and the next position to read.
        data.resize(had + want);
        const ssize_t n = ::pread(fd, data.data() + had, want, static_cast<off_t>(offset + had));
        if (n < 0 && errno == EINTR) {
            // Takes back the bytes added for this attempt, or the loop would count them as read.
            data.resize(had);
            continue;
        }
        if (n < 0) return core::fail(fmt::format("read PCM: {}", std::strerror(errno)));
        data.resize(had + static_cast<std::size_t>(n));
        if (n == 0) return core::fail("read PCM: the file ends before the sample data does");
    }
    return data;
}

}  // namespace

core::Result<std::vector<std::uint8_t>> encode_flac(std::span<const std::int32_t> samples,
                                                    std::uint16_t channels, std::uint16_t bits,
                                                    std::uint32_t sample_rate) {
    if (channels == 0 || bits == 0 || sample_rate == 0)
        return core::fail("invalid PCM parameters for FLAC encode");
    std::unique_ptr<FLAC__StreamEncoder, EncoderDeleter> enc(FLAC__stream_encoder_new());
    if (!enc) return core::fail("flac config: out of memory");
    bool ok = FLAC__stream_encoder_set_channels(enc.get(), channels) &&
              FLAC__stream_encoder_set_bits_per_sample(enc.get(), bits) &&
              FLAC__stream_encoder_set_sample_rate(enc.get(), sample_rate) &&
              FLAC__stream_encoder_set_blocksize(enc.get(), kFlacBlockSize) &&
              FLAC__stream_encoder_set_total_samples_estimate(enc.get(), samples.size() / channels);
    if (!ok) return core::fail("flac config: the encoder refused its settings");
    MemoryStream out;
    // A format that FLAC cannot carry, such as nine channels, is refused here and reported by its
    // status name.
    const auto init = FLAC__stream_encoder_init_stream(enc.get(), write_at, seek_to, tell_at, nullptr, &out);
    if (init != FLAC__STREAM_ENCODER_INIT_STATUS_OK)
        return core::fail(fmt::format("flac stream write: {}", FLAC__StreamEncoderInitStatusString[init]));
    // Samples beyond the last whole frame are not encoded. An empty span skips the loop and still
    // yields a stream, one without audio frames.
    const std::size_t frames = samples.size() / channels;
    constexpr std::size_t kChunkFrames = 65536;
    for (std::size_t f = 0; f < frames; f += kChunkFrames) {
        const std::size_t n = std::min(kChunkFrames, frames - f);
        if (!FLAC__stream_encoder_process_interleaved(enc.get(), samples.data() + f * channels,
                                                      static_cast<uint32_t>(n)))
            return core::fail(
                fmt::format("flac encode: {}",
                            FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(enc.get())]));
    }
    // Has to run before out.bytes is taken: it encodes the last, partly filled block and seeks
    // back to complete the header.
    if (!FLAC__stream_encoder_finish(enc.get()))
        return core::fail(fmt::format(
            "flac encode: {}", FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(enc.get())]));
    return std::move(out.bytes);
}

core::Result<std::vector<std::uint8_t>> AiffFlacTranscoder::transcode_aiff_to_flac(const std::string& path) {
    // `path` names a file the proxy opened and checked; read it as it is.
    const proxy::FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return core::fail(fmt::format("open: {}", std::strerror(errno)));
    auto info = proxy::parse_aiff_header_at(file.get());
    if (!info) return std::unexpected(info.error());
    std::vector<std::int32_t> samples;
    std::uint16_t channels = info->channels, bits = info->bits;
    std::uint32_t rate = info->sample_rate;
    if (info->encoding == proxy::AiffEncoding::Compressed) {
        auto wav = decoder_.decode_aifc_to_wav(path);
        if (!wav) return std::unexpected(wav.error());
        if (wav->size() < 44) return core::fail("WAV header too short");
        if (std::memcmp(wav->data(), "RIFF", 4) != 0 || std::memcmp(wav->data() + 8, "WAVE", 4) != 0)
            return core::fail("not a PCM WAV blob");
        // Read at the fixed places of a 44-byte header with the samples right behind it, so the
        // decoder must put no extra chunk in between. These values replace those of the AIFF
        // header.
        channels = le16(wav->data() + 22);
        rate = le32(wav->data() + 24);
        bits = le16(wav->data() + 34);
        // Bits round up to whole bytes: stereo at 16 bits gives 2 * ((16 + 7) / 8) = 4 bytes a
        // frame, and the data must divide evenly by that.
        const std::size_t frame = std::size_t{channels} * ((bits + 7u) / 8u);
        const std::size_t data = wav->size() - 44;
        if (frame == 0 || data % frame != 0) return core::fail("invalid WAV PCM layout");
        samples = samples_from_le(std::span(*wav).subspan(44), (bits + 7u) / 8u, bits);
    } else {
        auto data = read_sample_data(file.get(), info->data_offset, info->data_size);
        if (!data) return std::unexpected(data.error());
        const unsigned width = info->bytes_per_sample();
        // samples_from_le expects the low byte first, so each sample is reversed in place; single
        // bytes have no order to change.
        if (info->encoding == proxy::AiffEncoding::PcmBigEndian && width >= 2)
            for (std::size_t i = 0; i + width <= data->size(); i += width)
                std::reverse(data->begin() + static_cast<std::ptrdiff_t>(i),
                             data->begin() + static_cast<std::ptrdiff_t>(i + width));
        samples = samples_from_le(*data, width, bits);
    }
    // The same cap as in samples_from_le: 32-bit samples were already shifted down to 24 bits and
    // have to be declared that way.
    return encode_flac(samples, channels, std::min<std::uint16_t>(bits, 24), rate);
}

}  // namespace velmora::exclusive_audio
