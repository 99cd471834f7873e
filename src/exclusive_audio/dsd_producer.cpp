/*
 * Turns a DSF or DFF download into interleaved stereo floats in the session's ring, either
 * low-pass filtered to PCM or packed as DoP words. Both producers build the same convert() body
 * and pass it to run_producer with their own closing texts. The whole body is fetched and parsed,
 * and the format and length go into the cells before the first sample is pushed. After that,
 * conversion on the blocking pool alternates with pushes to the ring, so the walk, the per-channel
 * state and the batch vector are used by one step at a time.
 */
#include "exclusive_audio/dsd_producer.hpp"

#include <fmt/format.h>

#include "core/blocking_call.hpp"
#include "core/log.hpp"
#include "exclusive_audio/dsd_demuxer.hpp"
#include "exclusive_audio/stream_fetch.hpp"

namespace velmora::exclusive_audio {
namespace {

constexpr const char* kTarget = "velmora_connector_core::exclusive_audio";

// Walks read units, handing each channel byte to `byte`, until about `want`
// samples are out; false at the end.
template <class ByteFn>
bool convert_some(DsdWalk& walk, std::vector<float>& out, std::size_t want, const std::atomic<bool>& stop,
                  ByteFn&& byte) {
    out.clear();
    while (out.size() < want) {
        if (stop.load()) return false;
        // A unit is converted whole, so `out` can end up past `want`. A false here may still leave
        // samples from earlier units in `out`, which the caller has to push.
        if (!walk.next_unit(byte)) return false;
    }
    return true;
}

// A word half filled when a unit or batch ends is completed by the next one, so this state must
// outlive both. Each channel has its own phase starting at 0, which gives the two words of a
// stereo frame the same marker.
struct DopChannelState {
    std::uint16_t payload = 0;
    bool half = false;
    std::uint8_t marker_phase = 0;
};

// Both DSD producers: fetch, parse, publish, walk and push, finish. `dop`
// packs 16 bits per word behind the DoP markers instead of filtering.
boost::asio::awaitable<core::Status> convert(core::Runtime& runtime, const std::string& url, EngineCells& c,
                                             const ProducerLimits& limits, bool dop) {
    const char* tag = dop ? "[DoPEncoder]" : "[DsdDemuxer]";
    VLOG_INFO(kTarget, "{} Fetching DSD: {}", tag, log_url(url));
    auto fetch = [&] { return fetch_whole_body(url, c, limits); };
    auto fetched = co_await core::on_blocking_pool(runtime, fetch);
    if (!fetched) co_return std::unexpected(fetched.error());
    // The span and the walk point into this string, so it has to stay in the coroutine frame until
    // the last batch is converted.
    const std::string body = std::move(fetched->body);
    VLOG_INFO(kTarget, "{} Downloaded {} bytes", tag, body.size());
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()),
                                              body.size());
    auto info = parse_dsd_container(bytes);
    if (!info) co_return std::unexpected(info.error());
    const std::uint32_t ch = info->channels;
    if (ch > 2) {
        // The render path is two-channel; folding channels down is not ours to do.
        const std::string text = fmt::format(
            "exclusive_format_unsupported: Format not supported in exclusive mode: {}Hz/1bit ({} channels)",
            info->sample_rate, ch);
        c.set_error(text);
        co_return core::fail(text);
    }
    // Eight DSD bits make one PCM sample and sixteen make one DoP word: 2822400 Hz becomes 352800
    // Hz or 176400 Hz.
    const std::uint32_t pcm_rate = info->sample_rate >> (dop ? 4 : 3);
    c.sample_rate.store(pcm_rate);
    c.channels.store(2);  // mono plays on both channels
    c.bit_depth.store(dop ? 24 : 32);
    const std::uint64_t bytes_per_channel = sound_bytes_per_channel(*info);
    const std::uint64_t per_channel = dop ? bytes_per_channel / 2 : bytes_per_channel;
    // Counts both output channels, also for mono, because emit() doubles each mono sample. In DoP
    // an odd last byte fills no word and is not counted.
    c.total_samples.store(per_channel * 2);
    const double seconds =
        info->sample_rate == 0 ? 0.0 : static_cast<double>(bytes_per_channel) * 8 / info->sample_rate;
    const char* label = info->format == DsdFormat::Dsf ? "DSF" : "DFF";
    if (dop)
        VLOG_INFO(kTarget, "[DoPEncoder] {} {}Hz DSD → {}Hz DoP carrier, {}ch, ~{:.1f}s", label,
                  info->sample_rate, pcm_rate, ch, seconds);
    else
        VLOG_INFO(kTarget, "[DsdDemuxer] {} {}: {}Hz DSD → {}Hz PCM, {}ch, {:.1f}s", label,
                  info->format == DsdFormat::Dsf ? "Dsf" : "Dff", info->sample_rate, pcm_rate, ch, seconds);
    std::vector<FirDecimator> filters(ch);
    std::vector<DopChannelState> packers(ch);
    const bool mono = ch == 1;
    DsdWalk walk(bytes, *info);
    std::vector<float> out;
    auto emit = [&](float v) {
        out.push_back(v);
        if (mono) out.push_back(v);
    };
    auto filter_byte = [&](std::size_t k, std::uint8_t bits) {
        emit(static_cast<float>(filters[k].feed_byte(bits)));
    };
    auto pack_byte = [&](std::size_t k, std::uint8_t bits) {
        auto& st = packers[k];
        // The earlier byte ends up in the high half: 0x12 then 0x34 gives 0x1234.
        st.payload = static_cast<std::uint16_t>((st.payload << 8) | bits);
        st.half = !st.half;
        if (st.half) return;  // a word carries two bytes
        // Bit 23 is the sign of a 24-bit word, so the 0xFA marker needs 2^24 taken off. Payload
        // 0x1234 gives 0x051234 = 332340 in phase 0 and 0xFA1234 - 0x1000000 = -388556 in phase 1.
        const std::int32_t word =
            st.marker_phase == 0 ? 0x050000 + st.payload : 0xFA0000 + st.payload - (1 << 24);
        st.marker_phase ^= 1;
        st.payload = 0;
        // Dividing by 2^23 is exact for a 24-bit integer in a float; any gain or rounding here
        // would destroy the markers.
        emit(static_cast<float>(word) / 8388608.0f);
    };
    bool prebuffering = true;
    for (bool more = true; more;) {
        auto step = [&] {
            return dop ? convert_some(walk, out, limits.chunk_samples, c.producer_stop, pack_byte)
                       : convert_some(walk, out, limits.chunk_samples, c.producer_stop, filter_byte);
        };
        // The final step can return false and still have filled `out`, so the push below runs
        // before `more` ends the loop.
        more = co_await core::on_blocking_pool(runtime, step);
        if (!out.empty())
            co_await push_samples(c.ring, out, c.producer_stop, c.buffering, c.sample_rate, prebuffering,
                                  limits.full_wait);
    }
    const std::uint64_t fill = c.ring.fill();
    if (dop) {
        c.producer_done.store(true);
        c.buffering.store(false);
        VLOG_INFO(kTarget, "[DoPEncoder] Encode complete, ring has {} samples", fill);
    } else {
        // No further push will come, so a stream that ends while still prebuffering has its
        // buffering flag cleared here, provided the ring holds something.
        if (prebuffering && fill > 0) c.buffering.store(false);
        c.producer_done.store(true);
        VLOG_INFO(kTarget, "[DsdDemuxer] Decode complete, ring has {} samples", fill);
    }
    co_return core::Status{};
}

}  // namespace

boost::asio::awaitable<void> dsd_decimation_producer(core::Runtime& runtime, std::string url,
                                                     std::shared_ptr<EngineCells> cells,
                                                     ProducerLimits limits) {
    // convert() keeps references to url and *cells; both live in this coroutine's frame, which
    // lasts until run_producer has finished with the body.
    auto body = convert(runtime, url, *cells, limits, false);
    co_await run_producer(std::move(body), *cells, "DSD decimation error", "DSD decimation complete");
}

boost::asio::awaitable<void> dop_encoder_producer(core::Runtime& runtime, std::string url,
                                                  std::shared_ptr<EngineCells> cells, ProducerLimits limits) {
    auto body = convert(runtime, url, *cells, limits, true);
    co_await run_producer(std::move(body), *cells, "DSD DoP encode error", "DSD DoP encode complete");
}

}  // namespace velmora::exclusive_audio
