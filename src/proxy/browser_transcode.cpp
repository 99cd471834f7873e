/*
 * Serves an AIFF or AIFC file to a browser as WAV, choosing the path from the parsed header.
 * Uncompressed sound up to the rate limit is rewrapped while it streams and is never cached.
 * Compressed or faster sound is converted whole on the blocking pool, kept in a small cache per
 * session and answered from memory, so later range requests skip the conversion. The cache is
 * guarded by a lock that is taken only for short steps, never across an await.
 */
#include "proxy/browser_transcode.hpp"

#include <fmt/core.h>

#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "proxy/blocking_pool.hpp"
#include "proxy/routes.hpp"
#include "proxy/sessions.hpp"

namespace velmora::proxy {

namespace {
constexpr std::string_view kFailureAnswer = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
constexpr const char* kDecoded = "decoded";
constexpr const char* kDecodeFailed = "decode_failed";

void record(const char* level, core::Json data) {
    core::write_diagnostic_event(level, "playback", "proxy browser transcode", data);
}
// The fields shared by the events; callers add sizes, rates or an error for their outcome.
core::Json event_base(std::string_view format_in, std::string_view outcome) {
    return core::Json{
        {"format_in", format_in}, {"format_out", "wav"}, {"renderer_kind", "browser"}, {"outcome", outcome}};
}

using WavResult = core::Result<std::vector<std::uint8_t>>;
}  // namespace

std::uint64_t BrowserAiffTranscoder::conversions_run() const {
    return cache_.lock_take_over()->conversions;
}
std::size_t BrowserAiffTranscoder::cached_sessions() const {
    return cache_.lock_take_over()->entries.size();
}

// The caller holds the cache lock. An entry lives only as long as its session, and without a
// session table nothing is dropped.
void BrowserAiffTranscoder::drop_orphans(Cache& c, ProxySessions* sessions) {
    if (!sessions) return;
    std::erase_if(c.entries, [&](const Entry& e) {
        if (lookup_session(*sessions, e.session_id)) return false;
        // The byte total is lowered as each entry is condemned, because its size is out of reach
        // once erase_if has removed it.
        c.bytes -= e.wav->size();
        return true;
    });
}

// The result shares ownership of the bytes, so a WAV being sent survives its removal from the
// cache. A hit does not change the entry's place in the eviction order.
BrowserAiffTranscoder::Wav BrowserAiffTranscoder::cached(const std::string& session_id,
                                                         ProxySessions* sessions) {
    auto c = cache_.lock_take_over();
    drop_orphans(*c, sessions);
    for (const auto& e : c->entries)
        if (e.session_id == session_id) return e.wav;
    return nullptr;
}

void BrowserAiffTranscoder::keep(const std::string& session_id, Wav wav, ProxySessions* sessions) {
    auto c = cache_.lock_take_over();
    // Counted before the size test, so a conversion too large to keep is included.
    ++c->conversions;
    drop_orphans(*c, sessions);
    // This test also protects the loop below: the new WAV fits by itself, so eviction stops at the
    // latest when it is the only entry, and front() is never called on an empty list.
    if (wav->size() > limits_.max_bytes || limits_.max_entries == 0) return;
    // The size is added before the move, which leaves wav empty.
    c->bytes += wav->size();
    c->entries.push_back({session_id, std::move(wav)});
    // The oldest entry goes first. With room for two entries holding A and B, adding C removes A.
    while (c->entries.size() > limits_.max_entries || c->bytes > limits_.max_bytes) {
        c->bytes -= c->entries.front().wav->size();
        c->entries.erase(c->entries.begin());
    }
}

boost::asio::awaitable<core::Status> BrowserAiffTranscoder::serve(ProxyConnection& conn,
                                                                  const BrowserTranscodeRequest& req,
                                                                  core::Runtime* runtime,
                                                                  ProxySessions* sessions) {
    // The header is read on every request, also when a converted WAV is cached, because it decides
    // which path applies.
    auto info = co_await on_blocking_pool(runtime, [&] { return parse_aiff_header(req.path); });
    if (!info) {
        VLOG_ERROR(kProxyTarget, "[Proxy] AIFF parse failed for {}: {}", req.path, info.error().text());
        auto data = event_base("aiff", "parse_failed");
        data["error"] = info.error().text();
        record("error", data);
        co_return co_await conn.write_all(kFailureAnswer);
    }
    const bool compressed = info->encoding == AiffEncoding::Compressed;
    // The limit itself still counts as playable: with a limit of 96000, a 96000 Hz file is
    // rewrapped and a 192000 Hz file is downsampled. The rate does not matter for compressed
    // sound, which needs the decoder anyway.
    if (!compressed && info->sample_rate <= limits_.max_rewrap_rate) {
        // The size of the whole WAV, as the streaming function computes it, even when the request
        // asks for a part.
        const std::uint64_t size = 44 + info->data_size;
        VLOG_INFO(
            kProxyTarget,
            "[Proxy] browser transcode: format_in={} format_out=wav renderer_kind=browser size={} session={} "
            "outcome=rewrap",
            info->format, size, req.session_id);
        VLOG_INFO(kProxyTarget, "[Proxy] aiff rewrap: bits={} endian_swap={}", info->bits,
                  info->encoding == AiffEncoding::PcmBigEndian);
        auto data = event_base(info->format, "rewrap");
        data["size_bytes"] = size;
        data["sample_rate"] = info->sample_rate;
        data["channels"] = info->channels;
        data["bits"] = info->bits;
        record("info", data);
        co_return co_await stream_aiff_as_wav(*info, req.path, req.session_id, req.range, conn, runtime);
    }

    // Decoder or resampler: once per session, then from the cache.
    Wav wav = cached(req.session_id, sessions);
    if (!wav) {
        if (compressed)
            VLOG_INFO(kProxyTarget, "[Proxy] compressed AIFC ({}) → decoder fallback for browser session {}",
                      info->compression, req.session_id);
        // This error stands if no converter was supplied, so that case takes the same failure path
        // as a failed conversion.
        WavResult out = core::fail("no audio decoder was given to this proxy");
        if (conversions_) {
            // An error the converter returns leads to the 500 answer below, while an exception
            // becomes a status for the caller. C++ allows no co_await inside a handler, so an
            // answer could not be written there.
            try {
                out = co_await on_blocking_pool(runtime, [&]() -> WavResult {
                    return compressed ? conversions_->decode_aifc_to_wav(req.path)
                                      : conversions_->downsample_aiff_to_wav(req.path, *info,
                                                                             limits_.max_rewrap_rate);
                });
            } catch (const std::exception& e) {
                co_return core::fail(fmt::format("join: {}", e.what()));
            }
        }
        // A failure is not cached, so the session's next request tries the conversion again.
        if (!out) {
            if (compressed) {
                VLOG_ERROR(kProxyTarget, "[Proxy] AIFC browser decode failed for {}: {}", req.path,
                           out.error().text());
                auto data = event_base("aifc", kDecodeFailed);
                data["error"] = out.error().text();
                record("error", data);
            } else {
                VLOG_ERROR(kProxyTarget, "[Proxy] AIFF browser downsample failed for {}: {}", req.path,
                           out.error().text());
                auto data = event_base(info->format, "downsample_failed");
                data["sample_rate"] = info->sample_rate;
                data["error"] = out.error().text();
                record("error", data);
            }
            co_return co_await conn.write_all(kFailureAnswer);
        }
        // The local pointer keeps its own share of the bytes, so this request can be answered even
        // when the cache refuses the WAV as too large.
        wav = std::make_shared<const std::vector<std::uint8_t>>(std::move(*out));
        keep(req.session_id, wav, sessions);
        // Success is recorded here only for a fresh conversion; answers from the cache pass this
        // block by.
        if (compressed) {
            VLOG_INFO(
                kProxyTarget,
                "[Proxy] browser transcode: format_in=aifc format_out=wav renderer_kind=browser size={} "
                "session={} outcome={}",
                wav->size(), req.session_id, kDecoded);
            auto data = event_base("aifc", kDecoded);
            data["size_bytes"] = wav->size();
            record("info", data);
        } else {
            VLOG_INFO(kProxyTarget,
                      "[Proxy] browser transcode: format_in={} format_out=wav renderer_kind=browser size={} "
                      "session={} outcome=downsample sample_rate={}→{}",
                      info->format, wav->size(), req.session_id, info->sample_rate, limits_.max_rewrap_rate);
            auto data = event_base(info->format, "downsample");
            data["size_bytes"] = wav->size();
            data["sample_rate"] = info->sample_rate;
            data["target_sample_rate"] = limits_.max_rewrap_rate;
            data["channels"] = info->channels;
            data["bits"] = info->bits;
            record("info", data);
        }
    }
    // The view points into the shared buffer, which the local pointer holds until the last byte is
    // written.
    co_return co_await serve_decoded_wav(
        std::string_view(reinterpret_cast<const char*>(wav->data()), wav->size()), req.session_id, req.range,
        conn);
}

}  // namespace velmora::proxy
