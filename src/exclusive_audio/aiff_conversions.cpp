#include "exclusive_audio/aiff_conversions.hpp"

#include <cstring>
#include <memory>

#include <fmt/core.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace velmora::exclusive_audio {

namespace {

std::string av_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

// A file the demuxer or decoder refuses. Several decoders answer a bare -1,
// which reads as "Operation not permitted": it says nothing about the file.
core::Error unreadable(int err) {
    constexpr std::string_view kText = "the file's audio cannot be read";
    if (err == AVERROR(EPERM)) return core::Error(std::string(kText));
    return core::Error(fmt::format("{}: {}", kText, av_text(err)));
}

struct Output {
    AVSampleFormat format;
    std::uint16_t bits;   // as the WAV header declares them
    std::uint16_t bytes;  // per sample in the WAV data
};

// Decodes every audio frame of `path` and converts it to interleaved
// `out.format` at `rate` (0: the source's); the WAV data bytes and the rate.
core::Result<std::pair<std::vector<std::uint8_t>, std::pair<int, int>>> decode_all(const std::string& path,
                                                                                   const Output& out,
                                                                                   int rate) {
    AVFormatContext* raw_fmt = nullptr;
    if (int e = avformat_open_input(&raw_fmt, path.c_str(), nullptr, nullptr); e < 0)
        return std::unexpected(unreadable(e));
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> fmt(
        raw_fmt, [](AVFormatContext* f) { avformat_close_input(&f); });
    if (int e = avformat_find_stream_info(fmt.get(), nullptr); e < 0) return std::unexpected(unreadable(e));
    const AVCodec* codec = nullptr;
    const int stream = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (stream < 0 || !codec) return core::fail("the file's audio cannot be read: no audio stream");
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> dec(
        avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
    if (int e = avcodec_parameters_to_context(dec.get(), fmt->streams[stream]->codecpar); e < 0)
        return std::unexpected(unreadable(e));
    if (int e = avcodec_open2(dec.get(), codec, nullptr); e < 0) return std::unexpected(unreadable(e));
    const int out_rate = rate > 0 ? rate : dec->sample_rate;
    const int channels = dec->ch_layout.nb_channels;

    SwrContext* raw_swr = nullptr;
    if (int e = swr_alloc_set_opts2(&raw_swr, &dec->ch_layout, out.format, out_rate, &dec->ch_layout,
                                    dec->sample_fmt, dec->sample_rate, 0, nullptr);
        e < 0)
        return core::fail(av_text(e));
    std::unique_ptr<SwrContext, void (*)(SwrContext*)> swr(raw_swr, [](SwrContext* s) { swr_free(&s); });
    if (int e = swr_init(swr.get()); e < 0) return core::fail(av_text(e));

    std::vector<std::uint8_t> data;
    const int out_bytes = av_get_bytes_per_sample(out.format);
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> pkt(av_packet_alloc(),
                                                       [](AVPacket* p) { av_packet_free(&p); });
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(),
                                                       [](AVFrame* f) { av_frame_free(&f); });
    std::vector<std::uint8_t> buf;
    auto convert = [&](const std::uint8_t** in, int in_samples) -> core::Status {
        const int cap = swr_get_out_samples(swr.get(), in_samples);
        if (cap <= 0) return {};
        buf.resize(static_cast<std::size_t>(cap) * channels * out_bytes);
        std::uint8_t* dst = buf.data();
        const int n = swr_convert(swr.get(), &dst, cap, in, in_samples);
        if (n < 0) return core::fail(av_text(n));
        const std::size_t samples = static_cast<std::size_t>(n) * channels;
        if (out.bytes == out_bytes) {
            data.insert(data.end(), buf.data(), buf.data() + samples * out_bytes);
            return {};
        }
        // 24-bit WAV keeps the top three bytes of each 32-bit sample.
        const std::size_t at = data.size();
        data.resize(at + samples * out.bytes);
        for (std::size_t i = 0; i < samples; ++i)
            std::memcpy(data.data() + at + i * out.bytes,
                        buf.data() + i * out_bytes + (out_bytes - out.bytes), out.bytes);
        return {};
    };
    auto drain = [&]() -> core::Status {
        for (;;) {
            int e = avcodec_receive_frame(dec.get(), frame.get());
            if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return {};
            if (e < 0) return std::unexpected(unreadable(e));
            auto st = convert(const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
            av_frame_unref(frame.get());
            if (!st) return st;
        }
    };
    while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
        if (pkt->stream_index == stream) {
            int e = avcodec_send_packet(dec.get(), pkt.get());
            av_packet_unref(pkt.get());
            if (e < 0 && e != AVERROR(EAGAIN)) return std::unexpected(unreadable(e));
            if (auto st = drain(); !st) return std::unexpected(st.error());
        } else {
            av_packet_unref(pkt.get());
        }
    }
    avcodec_send_packet(dec.get(), nullptr);
    if (auto st = drain(); !st) return std::unexpected(st.error());
    if (auto st = convert(nullptr, 0); !st) return std::unexpected(st.error());
    return std::pair{std::move(data), std::pair{out_rate, channels}};
}

std::vector<std::uint8_t> wav_file(std::vector<std::uint8_t> data, int rate, int channels,
                                   std::uint16_t bits) {
    const auto h = proxy::wav_header(static_cast<std::uint16_t>(channels), static_cast<std::uint32_t>(rate),
                                     bits, data.size());
    data.insert(data.begin(), h.begin(), h.end());
    return data;
}

}  // namespace

core::Result<std::vector<std::uint8_t>> LibavAiffConversions::decode_aifc_to_wav(const std::string& path) {
    auto r = decode_all(path, Output{AV_SAMPLE_FMT_S16, 16, 2}, 0);
    if (!r) return std::unexpected(r.error());
    return wav_file(std::move(r->first), r->second.first, r->second.second, 16);
}

core::Result<std::vector<std::uint8_t>> LibavAiffConversions::downsample_aiff_to_wav(
    const std::string& path, const proxy::AiffInfo& info, std::uint32_t target_rate) {
    Output out{AV_SAMPLE_FMT_S32, 32, 4};
    if (info.bits <= 8)
        out = {AV_SAMPLE_FMT_U8, 8, 1};
    else if (info.bits <= 16)
        out = {AV_SAMPLE_FMT_S16, 16, 2};
    else if (info.bits <= 24)
        out = {AV_SAMPLE_FMT_S32, 24, 3};
    auto r = decode_all(path, out, static_cast<int>(target_rate));
    if (!r) return std::unexpected(r.error());
    return wav_file(std::move(r->first), r->second.first, r->second.second, out.bits);
}

}  // namespace velmora::exclusive_audio
