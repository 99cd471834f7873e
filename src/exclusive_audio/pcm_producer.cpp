/*
 * Downloads an audio file into memory, decodes it with FFmpeg and pushes interleaved stereo float
 * samples into the engine's ring. The download, the open and each decode step run on the blocking
 * pool, and the coroutine checks producer_stop between them, so a stop during decoding is noticed
 * at the next chunk. Stream facts go into the shared cells before the first samples, and
 * producer_done is set after the last.
 */
#include "exclusive_audio/pcm_producer.hpp"

#include <cstring>
#include <span>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "core/blocking_call.hpp"
#include "core/log.hpp"
#include "exclusive_audio/stream_fetch.hpp"

namespace velmora::exclusive_audio {
namespace {

constexpr const char* kTarget = "velmora_connector_core::exclusive_audio";

std::string av_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

// The chunk that carries end may still hold samples, so they must be pushed before end is acted
// on.
struct Chunk {
    std::vector<float> samples;
    bool end = false;
};

// Decoding from the downloaded bytes; every call from one task at a time.
class MemoryDecoder {
  public:
    explicit MemoryDecoder(std::string bytes) : bytes_(std::move(bytes)) {}
    ~MemoryDecoder() {
        // Also runs after a failed open, when some pointers are still null; the free functions
        // accept that. The input is closed before the I/O context because closing may still use it
        // but does not free a caller-supplied one. The buffer is freed through io_ since FFmpeg
        // may have replaced the one first given.
        swr_free(&swr_);
        avcodec_free_context(&codec_);
        if (fmt_) avformat_close_input(&fmt_);
        if (io_) av_freep(&io_->buffer);
        avio_context_free(&io_);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
    }

    // An unset field means the file did not tell, and the matching engine cell is then left as it
    // was.
    struct Format {
        std::optional<std::uint32_t> rate, channels, bits;
        std::optional<std::uint64_t> frames;
    };

    core::Result<Format> open(const std::string& url) {
        auto* buf = static_cast<unsigned char*>(av_malloc(65536));
        // FFmpeg keeps this pointer for the callbacks, so the decoder must stay at one address
        // while open; its user holds it in a unique_ptr. The 0 makes the context read-only.
        io_ = avio_alloc_context(buf, 65536, 0, this, &MemoryDecoder::read, nullptr, &MemoryDecoder::seek);
        fmt_ = avformat_alloc_context();
        // With pb set beforehand, FFmpeg reads through the callbacks, which is why the open calls
        // below pass no URL.
        fmt_->pb = io_;
        const AVInputFormat* hint = nullptr;
        if (url.find("flac") != std::string::npos)
            hint = av_find_input_format("flac");
        else if (url.find(".mp3") != std::string::npos)
            hint = av_find_input_format("mp3");
        if (int e = avformat_open_input(&fmt_, nullptr, hint, nullptr); e < 0 && hint) {
            // The hint is only a hint: the content decides.
            fmt_ = avformat_alloc_context();
            // A failed avformat_open_input frees the context it was given but not the custom I/O,
            // so a new context takes over the same io_.
            fmt_->pb = io_;
            pos_ = 0;
            avio_seek(io_, 0, SEEK_SET);
            if (int e2 = avformat_open_input(&fmt_, nullptr, nullptr, nullptr); e2 < 0)
                return core::fail(fmt::format("Probe: {}", av_text(e2)));
        } else if (e < 0) {
            return core::fail(fmt::format("Probe: {}", av_text(e)));
        }
        avformat_find_stream_info(fmt_, nullptr);
        // Takes the first audio stream with a known codec. Embedded cover art appears as a video
        // stream, so index 0 need not be the audio.
        for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
            const auto* par = fmt_->streams[i]->codecpar;
            if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE) {
                track_ = static_cast<int>(i);
                break;
            }
        }
        if (track_ < 0) return core::fail("No audio track found");
        const AVStream* st = fmt_->streams[track_];
        const auto* par = st->codecpar;
        Format f;
        if (par->sample_rate > 0) f.rate = static_cast<std::uint32_t>(par->sample_rate);
        if (par->ch_layout.nb_channels > 0)
            f.channels = static_cast<std::uint32_t>(par->ch_layout.nb_channels);
        // The raw figure counts the significant bits and is preferred to the coded size. If both
        // are 0 the depth stays unset.
        if (par->bits_per_raw_sample > 0)
            f.bits = static_cast<std::uint32_t>(par->bits_per_raw_sample);
        else if (par->bits_per_coded_sample > 0)
            f.bits = static_cast<std::uint32_t>(par->bits_per_coded_sample);
        // Converts the duration from the stream's time base to sample frames: 10000 units of
        // 1/1000 s at 44100 Hz give 441000 frames.
        if (st->duration != AV_NOPTS_VALUE && st->duration > 0 && par->sample_rate > 0)
            f.frames = static_cast<std::uint64_t>(
                av_rescale_q(st->duration, st->time_base, AVRational{1, par->sample_rate}));
        const AVCodec* codec = avcodec_find_decoder(par->codec_id);
        if (!codec)
            return core::fail(fmt::format("Codec: no decoder for {}", avcodec_get_name(par->codec_id)));
        codec_ = avcodec_alloc_context3(codec);
        // The parameters must be in the context before avcodec_open2, because decoders read their
        // setup data from there.
        if (int e = avcodec_parameters_to_context(codec_, par); e < 0)
            return core::fail(fmt::format("Codec: {}", av_text(e)));
        if (int e = avcodec_open2(codec_, codec, nullptr); e < 0)
            return core::fail(fmt::format("Codec: {}", av_text(e)));
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        return f;
    }

    // Decodes until about `want` samples are ready or the stream ends.
    Chunk next(std::size_t want) {
        Chunk out;
        // Frames are appended whole, so the result can pass want, and the extra room absorbs that.
        // With want = 10000 and stereo frames of 4096, one frame gives 8192 samples and the second
        // brings 16384.
        out.samples.reserve(want + 16384);
        while (out.samples.size() < want) {
            // End of file and a read error are handled alike: the null packet, sent once, tells
            // the decoder to release the frames it still holds. Draining may span several calls,
            // hence a member flag.
            if (draining_ || av_read_frame(fmt_, packet_) < 0) {
                if (!draining_) {
                    draining_ = true;
                    avcodec_send_packet(codec_, nullptr);
                }
                // While draining, one frame is taken per pass so that the loop can stop at want
                // and leave the rest for the next call.
                if (!receive(out)) {
                    out.end = true;
                    break;
                }
                continue;
            }
            if (packet_->stream_index != track_) {
                av_packet_unref(packet_);
                continue;
            }
            const int e = avcodec_send_packet(codec_, packet_);
            av_packet_unref(packet_);
            // A damaged packet costs only its own audio; decoding goes on with the next one.
            if (e == AVERROR_INVALIDDATA) {
                VLOG_WARN(kTarget, "[ExclusiveAudioWin] Decode skip: {}", av_text(e));
                continue;
            }
            if (e < 0 && e != AVERROR(EAGAIN)) {
                VLOG_ERROR(kTarget, "[ExclusiveAudioWin] Fatal: {}", av_text(e));
                // Samples gathered before the error are still returned with the end mark.
                out.end = true;
                break;
            }
            // One packet can hold several frames, and frames left in the decoder can make it
            // refuse the next packet.
            while (receive(out)) {
            }
        }
        return out;
    }

  private:
    // One decoded frame appended as stereo float; false when none is ready.
    bool receive(Chunk& out) {
        const int e = avcodec_receive_frame(codec_, frame_);
        if (e < 0) return false;
        // Built from the first frame and kept for the rest of the stream. Rate and layout are
        // equal on both sides, so it changes the sample format and interleaves, without
        // resampling.
        if (!swr_) {
            swr_alloc_set_opts2(&swr_, &frame_->ch_layout, AV_SAMPLE_FMT_FLT, frame_->sample_rate,
                                &frame_->ch_layout, static_cast<AVSampleFormat>(frame_->format),
                                frame_->sample_rate, 0, nullptr);
            if (!swr_ || swr_init(swr_) < 0) {
                av_frame_unref(frame_);
                return false;
            }
        }
        const int ch = frame_->ch_layout.nb_channels;
        conv_.resize(static_cast<std::size_t>(frame_->nb_samples) * static_cast<std::size_t>(ch));
        auto* dst = reinterpret_cast<std::uint8_t*>(conv_.data());
        const int n =
            swr_convert(swr_, &dst, frame_->nb_samples,
                        const_cast<const std::uint8_t**>(frame_->extended_data), frame_->nb_samples);
        av_frame_unref(frame_);
        // The frame was consumed although it gave no samples, so the caller is told to go on.
        if (n <= 0) return true;
        // Mono samples are doubled, so a, b becomes a, a, b, b; otherwise the interleaved data is
        // copied as it is.
        if (ch == 1) {
            for (int i = 0; i < n; ++i)
                out.samples.insert(out.samples.end(), 2, conv_[static_cast<std::size_t>(i)]);
        } else {
            out.samples.insert(out.samples.end(), conv_.begin(),
                               conv_.begin() + static_cast<std::ptrdiff_t>(n) * ch);
        }
        return true;
    }

    static int read(void* opaque, std::uint8_t* buf, int size) {
        auto* self = static_cast<MemoryDecoder*>(opaque);
        // This cannot wrap: read advances pos_ by at most what is left, and seek refuses positions
        // past the end.
        const std::size_t left = self->bytes_.size() - self->pos_;
        if (left == 0) return AVERROR_EOF;
        const std::size_t n = std::min<std::size_t>(left, static_cast<std::size_t>(size));
        std::memcpy(buf, self->bytes_.data() + self->pos_, n);
        self->pos_ += n;
        return static_cast<int>(n);
    }
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto* self = static_cast<MemoryDecoder*>(opaque);
        const auto size = static_cast<std::int64_t>(self->bytes_.size());
        // A size query answers the total length without moving the position.
        if (whence == AVSEEK_SIZE) return size;
        std::int64_t at = offset;
        // The mask strips flags that FFmpeg may add to whence. With 1000 bytes and pos_ at 200,
        // SEEK_CUR +50 gives 250 and SEEK_END -100 gives 900; 1000 itself is allowed and the next
        // read reports the end.
        if ((whence & 3) == SEEK_CUR) at += static_cast<std::int64_t>(self->pos_);
        if ((whence & 3) == SEEK_END) at += size;
        if (at < 0 || at > size) return -1;
        self->pos_ = static_cast<std::size_t>(at);
        return at;
    }

    std::string bytes_;
    std::size_t pos_ = 0;
    AVIOContext* io_ = nullptr;
    AVFormatContext* fmt_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    SwrContext* swr_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    // Scratch space for one converted frame, kept between calls to reuse its memory.
    std::vector<float> conv_;
    int track_ = -1;
    bool draining_ = false;
};

boost::asio::awaitable<core::Status> fetch_and_decode(core::Runtime& runtime, const std::string& url,
                                                      EngineCells& c, const ProducerLimits& limits) {
    // A stop is not an error: each cancelled path returns an OK status and leaves producer_done
    // untouched here.
    if (c.producer_stop.load()) {
        VLOG_INFO(kTarget, "[ExclusiveAudioWin] fetch cancelled");
        co_return core::Status{};
    }
    VLOG_INFO(kTarget, "[ExclusiveAudioWin] Fetching: {}", log_url(url));
    auto fetch = [&] { return fetch_whole_body(url, c, limits); };
    auto fetched = co_await core::on_blocking_pool(runtime, fetch);
    if (!fetched) co_return std::unexpected(fetched.error());
    if (fetched->cancelled || c.producer_stop.load()) {
        VLOG_INFO(kTarget, "[ExclusiveAudioWin] fetch cancelled");
        co_return core::Status{};
    }
    VLOG_INFO(kTarget, "[ExclusiveAudioWin] Downloaded {} bytes, starting decode", fetched->body.size());
    auto decoder = std::make_unique<MemoryDecoder>(std::move(fetched->body));
    auto open = [&] { return decoder->open(url); };
    auto format = co_await core::on_blocking_pool(runtime, open);
    if (!format) co_return std::unexpected(format.error());
    // A file that does not state its channel count passes this test. On refusal the same text goes
    // into the cells and into the returned status.
    if (format->channels && *format->channels > 2) {
        // The render path is two-channel; folding channels down is not ours to do.
        const std::string text = fmt::format(
            "exclusive_format_unsupported: Format not supported in exclusive mode: {}Hz/{}bit ({} channels)",
            format->rate.value_or(0), format->bits.value_or(0), *format->channels);
        c.set_error(text);
        co_return core::fail(text);
    }
    if (format->rate) c.sample_rate.store(*format->rate);
    // Mono is played on both channels, so the session counts two.
    c.channels.store(2);
    if (format->bits) c.bit_depth.store(*format->bits);
    // Counts interleaved samples, two per frame even for mono: 441000 frames are stored as 882000.
    if (format->frames) c.total_samples.store(*format->frames * 2);

    bool prebuffering = true;
    for (;;) {
        if (c.producer_stop.load()) {
            VLOG_INFO(kTarget, "[ExclusiveAudioWin] decode cancelled");
            co_return core::Status{};
        }
        // Each step is awaited before the next begins, so the decoder is never used by two pool
        // threads at once.
        Chunk chunk =
            co_await core::on_blocking_pool(runtime, [&] { return decoder->next(limits.chunk_samples); });
        co_await push_samples(c.ring, chunk.samples, c.producer_stop, c.buffering, c.sample_rate,
                              prebuffering, limits.full_wait);
        if (chunk.end) break;
    }
    // A stop can arrive during the last push; without this check the cancelled run would be marked
    // as done.
    if (c.producer_stop.load()) {
        VLOG_INFO(kTarget, "[ExclusiveAudioWin] decode cancelled");
        co_return core::Status{};
    }
    const std::uint64_t fill = c.ring.fill();
    // A short file can end while prebuffering is still on. As no more samples will come, buffering
    // is cleared here if the ring holds anything.
    if (prebuffering && fill > 0) c.buffering.store(false);
    c.producer_done.store(true);
    // At least 1, so that the division in the log is defined; 882000 samples with ch=2 read as
    // 441000 frames.
    const std::uint64_t ch = std::max<std::uint32_t>(c.channels.load(), 1);
    VLOG_INFO(
        kTarget,
        "[ExclusiveAudioWin] Decoder finished, ring has {} interleaved samples (~{} source frames, ch={})",
        fill, fill / ch, ch);
    co_return core::Status{};
}

}  // namespace

boost::asio::awaitable<void> pcm_fetch_decode_producer(core::Runtime& runtime, std::string url,
                                                       std::shared_ptr<EngineCells> cells,
                                                       ProducerLimits limits) {
    // The body holds references to url and the cells, and this coroutine's frame owns both, so it
    // has to stay alive until run_producer has finished.
    auto body = fetch_and_decode(runtime, url, *cells, limits);
    co_await run_producer(std::move(body), *cells, "Decode error", "Decode complete");
}

}  // namespace velmora::exclusive_audio
