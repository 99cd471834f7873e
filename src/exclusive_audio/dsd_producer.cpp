#include "exclusive_audio/dsd_producer.hpp"

#include <fmt/format.h>

#include "core/blocking_call.hpp"
#include "core/log.hpp"
#include "exclusive_audio/dsd_demuxer.hpp"
#include "exclusive_audio/stream_fetch.hpp"

namespace velmora::exclusive_audio {
namespace {

constexpr const char* kTarget = "velmora_connector_core::exclusive_audio";

// Filters read units until about `want` samples are ready; false at the end.
bool decimate_some(DsdWalk& walk, std::vector<FirDecimator>& filters, bool mono, std::vector<float>& out,
                   std::size_t want, const std::atomic<bool>& stop) {
    out.clear();
    while (out.size() < want) {
        if (stop.load()) return false;
        const bool more = walk.next_unit([&](std::size_t ch, unsigned bit) {
            double y;
            if (!filters[ch].feed(bit ? 1.0 : -1.0, y)) return;
            out.push_back(static_cast<float>(y));
            if (mono) out.push_back(static_cast<float>(y));
        });
        if (!more) return false;
    }
    return true;
}

boost::asio::awaitable<core::Status> decimate(core::Runtime& runtime, const std::string& url, EngineCells& c,
                                              const ProducerLimits& limits) {
    VLOG_INFO(kTarget, "[DsdDemuxer] Fetching DSD: {}", log_url(url));
    auto fetch = [&] { return fetch_whole_body(url, c, limits); };
    auto fetched = co_await core::on_blocking_pool(runtime, fetch);
    if (!fetched) co_return std::unexpected(fetched.error());
    const std::string body = std::move(fetched->body);
    VLOG_INFO(kTarget, "[DsdDemuxer] Downloaded {} bytes", body.size());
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
    const std::uint32_t pcm_rate = info->sample_rate >> 3;
    c.sample_rate.store(pcm_rate);
    c.channels.store(2);  // mono plays on both channels
    c.bit_depth.store(32);
    c.total_samples.store((info->data_size * 8 / ch) / 8 * 2);
    const double seconds =
        info->sample_rate == 0 ? 0.0 : static_cast<double>(info->data_size) * 8 / ch / info->sample_rate;
    VLOG_INFO(kTarget, "[DsdDemuxer] {} {}: {}Hz DSD → {}Hz PCM, {}ch, {:.1f}s",
              info->format == DsdFormat::Dsf ? "DSF" : "DFF", info->format == DsdFormat::Dsf ? "Dsf" : "Dff",
              info->sample_rate, pcm_rate, ch, seconds);
    std::vector<FirDecimator> filters(ch);
    DsdWalk walk(bytes, *info);
    std::vector<float> out;
    bool prebuffering = true;
    for (bool more = true; more;) {
        auto step = [&] {
            return decimate_some(walk, filters, ch == 1, out, limits.chunk_samples, c.producer_stop);
        };
        more = co_await core::on_blocking_pool(runtime, step);
        if (!out.empty())
            co_await push_samples(c.ring, out, c.producer_stop, c.buffering, c.sample_rate, prebuffering,
                                  limits.full_wait);
    }
    const std::uint64_t fill = c.ring.fill();
    if (prebuffering && fill > 0) c.buffering.store(false);
    c.producer_done.store(true);
    VLOG_INFO(kTarget, "[DsdDemuxer] Decode complete, ring has {} samples", fill);
    co_return core::Status{};
}

}  // namespace

boost::asio::awaitable<void> dsd_decimation_producer(core::Runtime& runtime, std::string url,
                                                     std::shared_ptr<EngineCells> cells,
                                                     ProducerLimits limits) {
    auto body = decimate(runtime, url, *cells, limits);
    co_await run_producer(std::move(body), *cells, "DSD decimation error", "DSD decimation complete");
}

}  // namespace velmora::exclusive_audio
