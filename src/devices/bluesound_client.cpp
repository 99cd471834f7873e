#include "devices/bluesound_client.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/ascii.hpp"
#include "core/http_multi.hpp"
#include "core/http_status.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "renderers/device_request_await.hpp"
#include "upnp/failure_code.hpp"

namespace velmora::devices {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "velmora_connector_core::bluesound";

bool looks_like_bluos(std::string_view body) {
    const auto low = core::ascii_lower(body);
    return low.find("<status") != std::string::npos || low.find("<state>") != std::string::npos ||
           low.find("<syncstatus") != std::string::npos;
}

// At most `max` bytes, never cutting a multi-byte character.
std::string_view utf8_cut(std::string_view s, std::size_t max) noexcept {
    if (s.size() <= max) return s;
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

std::optional<double> parse_decimal(std::string_view s) {
    s = core::trim(s);
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::uint64_t seconds_to_ms(std::optional<std::string> text) {
    if (!text) return 0;
    auto v = parse_decimal(*text);
    if (!v || !(*v > 0)) return 0;
    const double ms = *v * 1000.0;
    if (ms >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

std::string separator() {
    std::string s = "[BS:DIAG] ";
    for (int i = 0; i < 60; ++i) s += "═";
    return s;
}

std::string status_text(const BluosReply& r) {
    return fmt::format("{} {}", r.status, r.reason);
}

// A reply outside 2xx: its status, then what the player's own words said
// about the failure, read here once so that no reader searches the text.
std::string answer_code(const BluosReply& r) {
    return upnp::with_peer_report(fmt::format("bluos_http_{}", r.status), r.body);
}

const std::string& url_text(const std::optional<renderers::DeviceUrl>& url) {
    static const std::string kNone = "<invalid URL>";
    return url ? url->text() : kNone;
}

asio::awaitable<void> wait_for(core::Millis d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

std::string bluos_percent_encode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::optional<std::string> bluesound_tag_text(std::string_view body, std::string_view name) {
    const std::string open = fmt::format("<{}>", name);
    const std::string close = fmt::format("</{}>", name);
    const auto a = body.find(open);
    if (a == std::string_view::npos) return std::nullopt;
    const auto from = a + open.size();
    const auto b = body.find(close, from);
    if (b == std::string_view::npos) return std::nullopt;
    const auto text = core::trim_unicode(body.substr(from, b - from));
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> bluesound_attr_text(std::string_view body, std::string_view element,
                                               std::string_view attribute) {
    const auto a = body.find(fmt::format("<{}", element));
    if (a == std::string_view::npos) return std::nullopt;
    const auto end = body.find('>', a);
    if (end == std::string_view::npos) return std::nullopt;
    const auto tag = body.substr(a, end - a);
    const std::string key = fmt::format("{}=\"", attribute);
    const auto k = tag.find(key);
    if (k == std::string_view::npos) return std::nullopt;
    const auto from = k + key.size();
    const auto q = tag.find('"', from);
    if (q == std::string_view::npos) return std::nullopt;
    const auto text = core::trim_unicode(tag.substr(from, q - from));
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

std::string parse_bluesound_status(std::string_view body) {
    auto field = [&](std::string_view name) { return bluesound_tag_text(body, name).value_or("?"); };
    auto stream = bluesound_tag_text(body, "streamUrl");
    if (!stream) stream = bluesound_tag_text(body, "streamurl");
    std::string shown = stream.value_or("?");
    if (shown.size() > 80) shown = fmt::format("{}…({}ch)", utf8_cut(shown, 80), shown.size());
    std::string line = fmt::format("state={} secs={} totlen={} vol={} title='{}' service={} streamUrl='{}'",
                                   field("state"), field("secs"), field("totlen"), field("volume"),
                                   field("title1"), field("service"), shown);
    if (auto err = bluesound_tag_text(body, "error")) line += fmt::format(" ERROR='{}'", *err);
    return line;
}

std::string redact_url_for_log(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return "<non-url>";
    const auto slash = url.find('/', scheme_end + 3);
    if (slash == std::string_view::npos) return std::string(url);
    return fmt::format("{}/<redacted>", url.substr(0, slash));
}

BluesoundClient::BluesoundClient(std::uint16_t port, BluesoundTimings timings)
    : port_(port), t_(std::move(timings)), http_(std::make_shared<core::HttpMulti>("bluos-http")) {}

BluesoundStatus read_bluesound_status(std::string_view body) {
    BluesoundStatus s;
    s.state = bluesound_tag_text(body, "state").value_or("unknown");
    auto secs = bluesound_tag_text(body, "secs");
    s.position_ms = seconds_to_ms(secs ? secs : bluesound_tag_text(body, "streamSecs"));
    s.duration_ms = seconds_to_ms(bluesound_tag_text(body, "totlen"));
    if (auto v = bluesound_tag_text(body, "volume"))
        if (auto n = core::parse_int_plus<std::uint16_t>(*v))
            s.volume = static_cast<std::uint8_t>(std::min<std::uint16_t>(*n, 100));
    return s;
}

std::optional<renderers::DeviceUrl> BluesoundClient::command_url(std::string_view ip,
                                                                 std::string_view path_and_query) const {
    return renderers::DeviceUrl::at(ip, port_, path_and_query);
}

asio::awaitable<core::Result<BluosReply>> BluesoundClient::get(std::optional<renderers::DeviceUrl> url,
                                                               core::Millis timeout) const {
    if (!url) co_return core::fail("builder error: invalid URL", "builder");
    renderers::DeviceRequest req;
    req.timeout = timeout;
    const auto started = std::chrono::steady_clock::now();
    auto res = co_await renderers::device_request(*http_, *url, req);
    if (!res) co_return std::unexpected(res.error());
    BluosReply out;
    out.head_after = std::chrono::duration_cast<core::Millis>(std::chrono::steady_clock::now() - started);
    out.status = res->status;
    const auto phrase = core::http_reason_phrase(out.status);
    out.reason = phrase.empty() ? "<unknown status code>" : std::string(phrase);
    out.body = std::move(res->body);
    co_return out;
}

asio::awaitable<core::Status> BluesoundClient::bluesound_http_get(CommandUrl url) const {
    auto r = co_await get(url, t_.command);
    if (!r)
        co_return core::fail(fmt::format("Bluesound HTTP GET failed: {}", r.error().message), r.error().code);
    if (r->status >= 200 && r->status <= 299) co_return core::Status{};
    co_return core::fail(fmt::format("Bluesound HTTP {}: {}", status_text(*r), r->body), answer_code(*r));
}

asio::awaitable<bool> BluesoundClient::probe_bluesound_status(std::string ip) const {
    auto r = co_await get(command_url(ip, "/Status"), t_.probe);
    co_return r && r->status >= 200 && r->status <= 299 && looks_like_bluos(r->body);
}

asio::awaitable<core::Result<std::string>> BluesoundClient::fetch_bluesound_status_text(
    std::string ip) const {
    auto r = co_await get(command_url(ip, "/Status"), t_.command);
    if (!r) co_return std::unexpected(r.error());
    co_return std::move(r->body);
}

asio::awaitable<core::Result<BluesoundStatus>> BluesoundClient::poll_bluesound_status(
    std::string ip, core::Millis timeout) const {
    auto r = co_await get(command_url(ip, "/Status"), timeout);
    if (!r) co_return std::unexpected(r.error());
    auto s = read_bluesound_status(r->body);
    if (s.position_ms == 0)
        VLOG_DEBUG(kTarget,
                   "[Bluesound] Status for {}: state='{}', secs field missing or 0. Body snippet: {}", ip,
                   s.state, utf8_cut(r->body, 300));
    co_return s;
}

asio::awaitable<core::Result<std::uint8_t>> BluesoundClient::bluesound_get_volume(std::string ip) const {
    auto s = co_await poll_bluesound_status(ip, t_.command);
    if (!s) co_return std::unexpected(s.error());
    if (!s->volume) co_return core::fail(fmt::format("No <volume> tag in /Status for {}", ip));
    co_return *s->volume;
}

asio::awaitable<core::Status> BluesoundClient::bluesound_set_volume(std::string ip,
                                                                    std::uint8_t level) const {
    const auto url = command_url(ip, fmt::format("/Volume?level={}", std::min<unsigned>(level, 100)));
    VLOG_DEBUG(kTarget, "[Bluesound] Volume: {}", url_text(url));
    co_return co_await bluesound_http_get(url);
}

asio::awaitable<core::Status> BluesoundClient::bluesound_seek(std::string ip, std::uint32_t seconds) const {
    const auto url = command_url(ip, fmt::format("/Play?seek={}", seconds));
    VLOG_INFO(kTarget, "[Bluesound] Seek to {}s: {}", seconds, url_text(url));
    co_return co_await bluesound_http_get(url);
}

asio::awaitable<core::Status> BluesoundClient::plain_command(std::string ip, std::string_view path,
                                                             std::string_view what) const {
    const auto url = command_url(ip, path);
    VLOG_DEBUG(kTarget, "[Bluesound] {}: {}", what, url_text(url));
    co_return co_await bluesound_http_get(url);
}

asio::awaitable<core::Status> BluesoundClient::bluesound_pause(std::string ip) const {
    return plain_command(std::move(ip), "/Pause", "Pause");
}

asio::awaitable<core::Status> BluesoundClient::bluesound_resume(std::string ip) const {
    return plain_command(std::move(ip), "/Play", "Resume (Play no url)");
}

asio::awaitable<core::Status> BluesoundClient::bluesound_stop(std::string ip) const {
    return plain_command(std::move(ip), "/Stop", "Stop");
}

asio::awaitable<core::Status> BluesoundClient::bluesound_clear_queue(std::string ip) const {
    return plain_command(std::move(ip), "/Clear", "Clear queue");
}

BluesoundClient::CommandUrl BluesoundClient::play_command(std::string_view ip, std::string_view url,
                                                          std::string_view title, std::string_view artist,
                                                          std::string_view album,
                                                          const std::optional<std::string>& image,
                                                          bool repeat) const {
    std::string path =
        fmt::format("/Play?url={}&title={}&artist={}&album={}", bluos_percent_encode(url),
                    bluos_percent_encode(title), bluos_percent_encode(artist), bluos_percent_encode(album));
    if (image) path += "&image=" + bluos_percent_encode(*image);
    if (repeat) path += "&repeat=1";
    return command_url(ip, path);
}

asio::awaitable<bool> BluesoundClient::send_bluesound_attempt(std::string label, CommandUrl url) const {
    auto r = co_await get(url, t_.command);
    if (!r) {
        VLOG_WARN(kTarget, "[BS:FALLBACK] {} HTTP FAILED: {}", label, r.error().message);
        co_return false;
    }
    VLOG_INFO(kTarget, "[BS:FALLBACK] {} response: HTTP {} in {}ms  body({})='{}'", label, status_text(*r),
              r->head_after.count(), r->body.size(), utf8_cut(r->body, 300));
    co_return r->status >= 200 && r->status <= 299;
}

asio::awaitable<bool> BluesoundClient::confirm_bluesound_playing(std::string ip, std::string label) const {
    for (const auto delay : t_.confirm_delays) {
        co_await wait_for(delay);
        auto body = co_await fetch_bluesound_status_text(ip);
        if (!body) {
            VLOG_WARN(kTarget, "[BS:FALLBACK] {} /Status @{}ms FAILED: {}", label, delay.count(),
                      body.error().message);
            continue;
        }
        VLOG_INFO(kTarget, "[BS:FALLBACK] {} /Status @{}ms: {}", label, delay.count(),
                  parse_bluesound_status(*body));
        const auto state = bluesound_tag_text(*body, "state").value_or("");
        const auto secs = parse_decimal(bluesound_tag_text(*body, "secs").value_or("0")).value_or(0.0);
        if (state != "play" && state != "stream") continue;
        if (secs > 0) {
            VLOG_INFO(kTarget, "[BS:FALLBACK] {} ✓ confirmed playing at {}ms — secs={}", label, delay.count(),
                      secs);
            co_return true;
        }
        VLOG_INFO(kTarget, "[BS:FALLBACK] {} state='{}' but secs=0 — waiting for advance", label, state);
    }
    co_return false;
}

asio::awaitable<bool> BluesoundClient::bluesound_attempt_and_confirm(std::string ip, std::string label,
                                                                     CommandUrl url) const {
    // One await per statement: g++ 12 miscompiles awaits inside conditions.
    const bool sent = co_await send_bluesound_attempt(label, url);
    if (!sent) co_return false;
    const bool playing = co_await confirm_bluesound_playing(ip, label);
    co_return playing;
}

asio::awaitable<void> BluesoundClient::status_line(std::string ip, std::string_view ok_prefix,
                                                   std::string_view failed_prefix, bool as_warning) const {
    auto body = co_await fetch_bluesound_status_text(ip);
    if (!body) {
        VLOG_WARN(kTarget, "{}: {}", failed_prefix, body.error().message);
    } else if (as_warning) {
        VLOG_WARN(kTarget, "{}: {}", ok_prefix, parse_bluesound_status(*body));
    } else {
        VLOG_INFO(kTarget, "{}: {}", ok_prefix, parse_bluesound_status(*body));
    }
}

asio::awaitable<core::Status> BluesoundClient::play_url(std::string ip, std::string stream_url,
                                                        std::string title, std::string artist,
                                                        std::string album,
                                                        std::optional<std::string> image) const {
    const auto line = separator();
    VLOG_INFO(kTarget, "{}", line);
    VLOG_INFO(kTarget, "[BS:DIAG] play_url START  ip={}  port={}", ip, port_);
    VLOG_INFO(kTarget, "[BS:DIAG] stream_url: {}", redact_url_for_log(stream_url));
    VLOG_INFO(kTarget, "[BS:DIAG] is_https={} is_http={} raw_len={}", stream_url.starts_with("https://"),
              stream_url.starts_with("http://"), stream_url.size());
    VLOG_INFO(kTarget, "[BS:DIAG] title='{}' artist='{}' album='{}'", title, artist, album);
    if (stream_url.find('%') != std::string::npos)
        VLOG_INFO(kTarget, "[BS:DIAG] WARNING: stream_url already contains '%' — risk of double-encoding");
    co_await status_line(ip, "[BS:DIAG] /Status BEFORE", "[BS:DIAG] /Status BEFORE FAILED", false);

    VLOG_INFO(kTarget, "[BS:DIAG] ── ATTEMPT: PRIMARY /Play?url=...&title=...&artist=...&album=...");
    const auto encoded = bluos_percent_encode(stream_url);
    const auto primary = play_command(ip, stream_url, title, artist, album, image, false);
    VLOG_INFO(kTarget,
              "[BS:DIAG] PRIMARY command: GET /Play  url_len={}  encoded_stream_len={} raw_stream_len={}",
              url_text(primary).size(), encoded.size(), stream_url.size());
    bool confirmed = co_await send_bluesound_attempt("PRIMARY /Play", primary);
    if (confirmed) confirmed = co_await confirm_bluesound_playing(ip, "PRIMARY");
    if (confirmed) {
        VLOG_INFO(kTarget, "[BS:DIAG] PRIMARY succeeded — done");
        VLOG_INFO(kTarget, "{}", line);
        co_return core::Status{};
    }
    VLOG_WARN(kTarget, "[BS:FALLBACK] PRIMARY /Play did not produce playback — entering fallback chain");
    VLOG_INFO(kTarget, "[BS:FALLBACK] ── ATTEMPT: FALLBACK-A  /Stop → /Play?url= (URL only, no metadata)");

    (void)co_await bluesound_stop(ip);
    co_await wait_for(t_.after_stop);
    VLOG_INFO(kTarget, "[BS:FALLBACK] encoded_len={} raw_len={}", encoded.size(), stream_url.size());
    const auto url_only = command_url(ip, "/Play?url=" + encoded);
    VLOG_INFO(kTarget, "[BS:FALLBACK] FALLBACK-A command len={}", url_text(url_only).size());
    confirmed = co_await bluesound_attempt_and_confirm(ip, "FALLBACK-A", url_only);
    if (confirmed) {
        VLOG_INFO(kTarget, "[BS:FALLBACK] FALLBACK-A succeeded");
        VLOG_INFO(kTarget, "{}", line);
        co_return core::Status{};
    }
    VLOG_WARN(kTarget, "[BS:FALLBACK] FALLBACK-A did not produce playback");
    VLOG_INFO(kTarget, "[BS:FALLBACK] ── ATTEMPT: FALLBACK-B  /Clear → /Add?url= → /Play (queue model)");

    (void)co_await bluesound_clear_queue(ip);
    co_await wait_for(t_.after_queue);
    const auto add = command_url(ip, "/Add?url=" + encoded);
    VLOG_INFO(kTarget, "[BS:FALLBACK] /Add command len={}", url_text(add).size());
    const bool added = co_await send_bluesound_attempt("FALLBACK-B /Add", add);
    if (!added) {
        VLOG_WARN(kTarget, "[BS:FALLBACK] /Add failed — skipping /Play");
    } else {
        co_await wait_for(t_.after_queue);
        confirmed = co_await bluesound_attempt_and_confirm(ip, "FALLBACK-B", command_url(ip, "/Play"));
        if (confirmed) {
            VLOG_INFO(kTarget, "[BS:FALLBACK] FALLBACK-B (Add+Play) succeeded");
            VLOG_INFO(kTarget, "{}", line);
            co_return core::Status{};
        }
        VLOG_WARN(kTarget, "[BS:FALLBACK] FALLBACK-B did not produce playback");
    }

    co_await status_line(ip, "[BS:FALLBACK] /Status FINAL after all attempts",
                         "[BS:FALLBACK] /Status FINAL FAILED", true);
    VLOG_WARN(kTarget, "[BS:FALLBACK] ✗ ALL PATHS FAILED — Bluesound did not play");
    VLOG_INFO(kTarget, "{}", line);
    // An error, so that a caller with other ways to play moves on.
    co_return core::fail("Bluesound did not play");
}

asio::awaitable<core::Status> BluesoundClient::play_url_nowait(std::string ip, std::string stream_url,
                                                               std::string title, std::string artist,
                                                               std::string album,
                                                               std::optional<std::string> image,
                                                               bool repeat) const {
    const auto url = play_command(ip, stream_url, title, artist, album, image, repeat);
    // The stream URL may be signed: the log shows the player's address only.
    VLOG_DEBUG(kTarget, "[Bluesound] play_url_nowait: {}", redact_url_for_log(url_text(url)));
    auto r = co_await get(url, t_.command);
    if (!r) co_return core::fail(fmt::format("Bluesound Play failed: {}", r.error().message), r.error().code);
    if (r->status >= 200 && r->status <= 299) {
        VLOG_INFO(kTarget, "[Bluesound] play_url_nowait: HTTP {} — not polling, returning immediately",
                  status_text(*r));
        co_return core::Status{};
    }
    co_return core::fail(fmt::format("Bluesound Play HTTP {}: {}", status_text(*r), r->body),
                         answer_code(*r));
}

}  // namespace velmora::devices
