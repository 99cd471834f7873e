/*
 * Downloads a whole HTTP body into memory and runs a producer coroutine to its logged end. Both
 * work against the session's shared EngineCells: producer_stop cancels the download and silences
 * the done line, while producer_failed records that the producer gave up. Download errors come
 * back as results, and exceptions from a producer are turned into a failed status.
 */
#include "exclusive_audio/stream_fetch.hpp"

#include <fmt/format.h>

#include "core/http_client.hpp"
#include "core/http_status.hpp"
#include "core/log.hpp"

namespace velmora::exclusive_audio {
namespace {
constexpr const char* kTarget = "velmora_connector_core::exclusive_audio";
}

core::Result<Fetched> fetch_whole_body(const std::string& url, EngineCells& cells,
                                       const ProducerLimits& limits) {
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        return core::fail("HTTP: only http and https sources are fetched");
    core::HttpRequest req;
    req.url = url;
    req.timeout = std::chrono::milliseconds(0);
    req.connect_timeout = limits.connect_timeout;
    req.low_speed_bytes = 1;
    req.low_speed_time = limits.stall_timeout;
    req.max_body = limits.max_body;
    req.decode_text = false;
    req.ca_file = limits.ca_file;
    req.cancelled = [&cells] { return cells.producer_stop.load(); };
    auto resp = core::http_request(req);
    if (!resp) {
        // The stop flag is read before the error is sorted, so a transfer broken off by the
        // session comes back as cancelled with an empty body, not as a failure.
        if (cells.producer_stop.load()) return Fetched{{}, true};
        const auto& e = resp.error();
        if (core::is_body_error(e)) return core::fail(fmt::format("Body: {}", e.message));
        return core::fail(fmt::format("HTTP: {}", e.message));
    }
    if (resp->status < 200 || resp->status > 299)
        return core::fail(fmt::format("HTTP {} {}", resp->status, core::http_reason_phrase(resp->status)));
    return Fetched{std::move(resp->body), false};
}

boost::asio::awaitable<void> run_producer(boost::asio::awaitable<core::Status> body, EngineCells& cells,
                                          std::string_view error_label, std::string_view done_line) {
    core::Status st;
    try {
        st = co_await std::move(body);
    } catch (const std::exception& e) {
        // An exception takes the same path as a returned error, so producer_failed is set for
        // both.
        st = core::fail(fmt::format("producer panicked: {}", e.what()));
    }
    if (!st) {
        VLOG_ERROR(kTarget, "[ExclusiveAudioWin] {}: {}", error_label, st.error().message);
        cells.producer_failed.store(true);
    } else if (!cells.producer_stop.load()) {
        VLOG_INFO(kTarget, "[ExclusiveAudioWin] {}", done_line);
    }
}

std::string log_url(std::string_view url) {
    std::string s = core::redact_url(url);
    if (s.size() <= 80) return s;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to a lead byte:
    // a three-byte character starting at byte 79 gives n = 79.
    std::size_t n = 80;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

}  // namespace velmora::exclusive_audio
