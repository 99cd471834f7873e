/*
 * Sends SOAP actions to a renderer and turns each answer into a body or an error with a text and a
 * code. The blocking and the coroutine send_soap_action share soap_request before the exchange and
 * soap_answer after it, so logging and error forms are the same for both. An error answer's text
 * starts with "SOAP error " or "UPnP error: " and ends with the raw body; soap_fault_body,
 * page_error_text and upnp_error_code rely on that form. soap_error_code condenses it into a code,
 * which soap_http_status, is_upnp_fault and upnp_fault_number take apart again.
 */
#include "upnp/soap.hpp"
#include "upnp/soap_await.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "core/diagnostic_log.hpp"
#include "core/http_client.hpp"
#include "core/http_status.hpp"
#include "core/log.hpp"
#include "core/sanitizer.hpp"
#include "core/text.hpp"
#include "renderers/device_request_await.hpp"
#include "renderers/text.hpp"
#include "upnp/failure_code.hpp"
#include "upnp/xml_walk.hpp"

namespace velmora::upnp {

namespace {
using renderers::is_ascii_space;
constexpr const char* kTarget = "velmora_connector_core::soap";

// Status queries whose success is logged at debug level, which keeps repeated polling out of the
// info log.
bool polled(std::string_view action) {
    return action == "GetVolume" || action == "GetPositionInfo" || action == "GetTransportInfo";
}

core::Json event_data(std::string_view action, std::string_view ip, std::optional<int> status,
                      std::uint64_t elapsed) {
    core::Json d = core::Json::object();
    d["action"] = std::string(action);
    d["device_ip"] = std::string(ip);
    if (status) d["status"] = *status;
    d["elapsed_ms"] = elapsed;
    return d;
}

// Text between the first `open` and the first `close` after it.
std::optional<std::string_view> between(std::string_view s, std::string_view open, std::string_view close) {
    // The result is a view into s and lives no longer than it. Two markers with nothing between
    // them give an empty view, not nullopt.
    auto a = s.find(open);
    if (a == std::string_view::npos) return std::nullopt;
    auto b = s.find(close, a + open.size());
    if (b == std::string_view::npos) return std::nullopt;
    return s.substr(a + open.size(), b - a - open.size());
}
}  // namespace

std::string_view utf8_prefix(std::string_view s, std::size_t max) noexcept {
    if (s.size() <= max) return s;
    // s[n] is the first byte cut off; while it is a UTF-8 continuation byte the cut would split a
    // character, so it moves back. With "é" (C3 A9) and max 1 the result is empty.
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

std::string redact_urls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto p = text.find("http", i);
        if (p == std::string_view::npos) break;
        auto rest = text.substr(p);
        // A bare "http" is copied and stepped over, so the search goes on behind it and the loop
        // advances.
        if (!rest.starts_with("http://") && !rest.starts_with("https://")) {
            out.append(text.substr(i, p + 4 - i));
            i = p + 4;
            continue;
        }
        // The URL runs to the first character that cannot be part of it here.
        std::size_t end = p;
        // '&' does not end a URL, so in escaped XML the entities after it and the text up to the
        // next stop character count as part of it; behind a '?' they are dropped too.
        while (end < text.size()) {
            char c = text[end];
            if (is_ascii_space(c) || c == '<' || c == '"' || c == '\'' || c == '>') break;
            ++end;
        }
        auto url = text.substr(p, end - p);
        auto q = url.find('?');
        out.append(text.substr(i, p - i));
        // Signed stream URLs carry their token in the path.
        out.append(core::redact_stream_tokens(url.substr(0, q)));
        if (q != std::string_view::npos) out.append("?<redacted>");
        i = end;
    }
    out.append(text.substr(std::min(i, text.size())));
    return out;
}

// soap_fault_body cuts an error text at the first ": " after this status, so the phrase must not
// contain one.
std::string status_with_reason(int status) {
    auto r = core::http_reason_phrase(status);
    return fmt::format("{} {}", status, r.empty() ? std::string_view("<unknown status code>") : r);
}

// args_xml is placed as it is: callers build the argument elements and escape the values in them.
// The action and service type here must match the SOAPAction header, which soap_request makes from
// the same two values.
std::string build_soap_envelope(std::string_view service_type, std::string_view action,
                                std::string_view args_xml) {
    return fmt::format(
        "<?xml version=\"1.0\"?>\n"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
        "            s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
        "  <s:Body>\n"
        "    <u:{0} xmlns:u=\"{1}\">\n"
        "      {2}\n"
        "    </u:{0}>\n"
        "  </s:Body>\n"
        "</s:Envelope>",
        action, service_type, args_xml);
}

core::Result<renderers::DeviceUrl> request_url(const std::optional<renderers::DeviceUrl>& url) {
    if (!url) return core::fail("builder error: invalid URL", "builder");
    return *url;
}

namespace {
// Logs a starting action: the request to send.
renderers::DeviceRequest soap_request(const renderers::DeviceUrl& control_url, std::string_view service_type,
                                      std::string_view action, std::string_view args_xml,
                                      const SoapTimings& timings) {
    const std::string envelope = build_soap_envelope(service_type, action, args_xml);
    if (action == "SetAVTransportURI") {
        VLOG_INFO(kTarget, "[UPnP:SOAP] ──── SetAVTransportURI Request ────");
        VLOG_INFO(kTarget, "[UPnP:SOAP] Target AVT URL: {}", control_url.text());
        VLOG_INFO(kTarget, "[UPnP:SOAP] SOAP body length: {} bytes", envelope.size());
        VLOG_INFO(kTarget, "[UPnP:SOAP] Body inner length: {} bytes", args_xml.size());
        if (auto uri = between(args_xml, "<CurrentURI>", "</CurrentURI>")) {
            // "https" is tested first because it also starts with "http".
            const char* scheme = uri->starts_with("https")  ? "HTTPS"
                                 : uri->starts_with("http") ? "HTTP"
                                                            : "OTHER";
            VLOG_INFO(kTarget, "[UPnP:SOAP] Stream URI ({} scheme): {}", scheme, redact_urls(*uri));
        }
        if (auto md = between(args_xml, "<CurrentURIMetaData>", "</CurrentURIMetaData>")) {
            VLOG_INFO(kTarget, "[UPnP:SOAP] Metadata length: {} bytes, preview: {}", md->size(),
                      redact_urls(utf8_prefix(*md, 300)));
        }
        VLOG_DEBUG(kTarget, "[UPnP:SOAP] Full SOAP envelope:\n{}", redact_urls(envelope));
    }

    renderers::DeviceRequest req;
    req.method = "POST";
    req.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                   {"SOAPAction", fmt::format("\"{}#{}\"", service_type, action)}};
    req.body = envelope;
    req.timeout = timings.request;
    req.max_body = kMaxPeerBody;
    return req;
}

// Reads the renderer's answer to `action`, sent at `started`.
core::Result<std::string> soap_answer(const renderers::DeviceUrl& control_url, std::string_view service_type,
                                      std::string_view action, core::Result<core::HttpResponse> res,
                                      std::chrono::steady_clock::time_point started) {
    // Without an HTTP answer the client's error goes back as it is, code included, and nothing is
    // logged here.
    if (!res) return std::unexpected(res.error());
    const bool set_uri = action == "SetAVTransportURI";
    // OpenHome has a Play action too, so the service type decides whether this is the AVTransport
    // one.
    const bool avt_play = action == "Play" && service_type.find("AVTransport") != std::string_view::npos;
    const bool start_action = set_uri || avt_play;
    const std::string& device_ip = control_url.host();
    const auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count());
    const std::string& body = res->body;
    const int status = res->status;

    if (start_action) {
        VLOG_INFO(kTarget, "[UPnP:SOAP] ──── {} Response ────", action);
        VLOG_INFO(kTarget, "[UPnP:SOAP] HTTP status: {} | response length: {} bytes",
                  status_with_reason(status), body.size());
    }
    if (status < 200 || status > 299) {
        const std::string st = status_with_reason(status);
        if (set_uri)
            VLOG_ERROR(kTarget, "[UPnP:SOAP] SOAP FAULT for SetAVTransportURI:\n{}", redact_urls(body));
        // A failing GetVolume is logged at debug level without a diagnostic event, since polling
        // may repeat it; for 500 and 501 even the body is left out.
        if (action == "GetVolume") {
            if (status == 500 || status == 501)
                VLOG_DEBUG(kTarget, "SOAP GetVolume {} → HTTP {}", control_url.text(), status);
            else
                VLOG_DEBUG(kTarget, "SOAP GetVolume {} → HTTP {} — {}", control_url.text(), status, body);
        } else {
            VLOG_ERROR(kTarget, "SOAP {} {} → HTTP {} — {}", action, control_url.text(), st,
                       redact_urls(body));
            core::write_diagnostic_event("error", "transport",
                                         fmt::format("SOAP {} failed → {} HTTP {}", action, device_ip, st),
                                         event_data(action, device_ip, status, elapsed));
        }
        auto text = fmt::format("SOAP error {}: {}", st, body);
        // The code is derived from the finished text, prefix included, while the peer reports come
        // from the body alone. It must be made before text is moved away.
        auto code = with_peer_report(soap_error_code(status, text), body);
        return core::fail(std::move(text), std::move(code));
    }
    // A 2xx answer can still carry a fault. Either word anywhere in the body is enough to make it
    // an error.
    if (body.find("errorCode") != std::string::npos || body.find("UPnPError") != std::string::npos) {
        if (set_uri)
            VLOG_ERROR(kTarget, "[UPnP:SOAP] UPnP ERROR in SetAVTransportURI response:\n{}",
                       redact_urls(body));
        VLOG_ERROR(kTarget, "SOAP {} UPnP error response: {}", action, redact_urls(body));
        core::write_diagnostic_event("error", "transport",
                                     fmt::format("SOAP {} UPnP error → {}", action, device_ip),
                                     event_data(action, device_ip, std::nullopt, elapsed));
        auto text = fmt::format("UPnP error: {}", body);
        // No HTTP status is passed, so the code starts at the fault itself: "upnp_716" rather than
        // "soap_http_200_upnp_716".
        auto code = with_peer_report(soap_error_code(std::nullopt, text), body);
        return core::fail(std::move(text), std::move(code));
    }
    if (start_action)
        core::write_diagnostic_event("info", "transport",
                                     fmt::format("SOAP {} OK → {} ({}ms)", action, device_ip, elapsed),
                                     event_data(action, device_ip, status, elapsed));
    if (polled(action))
        VLOG_DEBUG(kTarget, "SOAP {} {} → OK", action, control_url.text());
    else
        VLOG_INFO(kTarget, "SOAP {} {} → OK", action, control_url.text());
    return std::string(body);
}

}  // namespace

core::Result<std::string> send_soap_action(const renderers::DeviceUrl& control_url,
                                           std::string_view service_type, std::string_view action,
                                           std::string_view args_xml, const SoapTimings& timings) {
    const auto req = soap_request(control_url, service_type, action, args_xml, timings);
    const auto started = std::chrono::steady_clock::now();
    return soap_answer(control_url, service_type, action, renderers::device_request(control_url, req),
                       started);
}

// An awaitable starts only when awaited, and control_url, service_type and action are used again
// after the suspension, so what the parameters refer to must live until the coroutine finishes.
// req is a local of the coroutine and stays valid throughout the request.
boost::asio::awaitable<core::Result<std::string>> send_soap_action(
    core::HttpMulti& http, const renderers::DeviceUrl& control_url, std::string_view service_type,
    std::string_view action, std::string_view args_xml, const SoapTimings& timings) {
    const auto req = soap_request(control_url, service_type, action, args_xml, timings);
    const auto started = std::chrono::steady_clock::now();
    auto res = co_await renderers::device_request(http, control_url, req);
    co_return soap_answer(control_url, service_type, action, std::move(res), started);
}

// Reads H:MM:SS with an optional fraction: "0:03:25.5" gives 180000 + 25000 + 500 = 205500. Fewer
// than three fields give 0, fields after the third are ignored, and a field that is no number
// counts as 0 on its own.
std::uint64_t parse_upnp_time_ms(std::string_view text) {
    auto t = core::trim(text);
    if (t.empty() || t == "NOT_IMPLEMENTED") return 0;
    std::vector<std::string_view> parts;
    for (std::string_view rest = t;;) {
        auto p = rest.find(':');
        parts.push_back(rest.substr(0, p));
        if (p == std::string_view::npos) break;
        rest.remove_prefix(p + 1);
    }
    if (parts.size() < 3) return 0;
    const std::uint64_t h = core::parse_int_plus<std::uint64_t>(parts[0]).value_or(0);
    const std::uint64_t m = core::parse_int_plus<std::uint64_t>(parts[1]).value_or(0);
    auto sec_part = parts[2];
    auto dot = sec_part.find('.');
    const std::uint64_t s = core::parse_int_plus<std::uint64_t>(sec_part.substr(0, dot)).value_or(0);
    std::uint64_t ms = 0;
    if (dot != std::string_view::npos) {
        auto frac = sec_part.substr(dot + 1);
        auto second_dot = frac.find('.');
        frac = frac.substr(0, second_dot);
        // The fraction is cut or padded to three digits: "5" becomes 500, "05" becomes 50 and
        // "1234" becomes 123. If the cut falls inside a multi-byte character the prefix is shorter
        // than expected and the milliseconds stay 0.
        std::string digits(utf8_prefix(frac, 3));
        if (digits.size() == std::min<std::size_t>(frac.size(), 3)) {
            while (digits.size() < 3) digits.push_back('0');
            ms = core::parse_int_plus<std::uint64_t>(digits).value_or(0);
        }
    }
    return h * 3'600'000 + m * 60'000 + s * 1'000 + ms;
}

std::optional<std::string_view> xml_element_text(std::string_view xml, std::string_view tag) {
    const std::string open = fmt::format("<{}>", tag);
    const std::string close = fmt::format("</{}>", tag);
    return between(xml, open, close);
}

UpnpFault parse_upnp_error(std::string_view body) {
    UpnpFault f;
    if (auto c = between(body, "<errorCode>", "</errorCode>")) f.code = std::string(core::trim(*c));
    if (auto d = between(body, "<errorDescription>", "</errorDescription>"))
        f.description = std::string(core::trim(*d));
    return f;
}

// From "SOAP error 500 Internal Server Error: X" this returns X. A text in neither form comes back
// whole, which callers recognise by its unchanged length.
std::string_view soap_fault_body(std::string_view error_text) {
    constexpr std::string_view kSoap = "SOAP error ";
    constexpr std::string_view kUpnp = "UPnP error: ";
    if (error_text.starts_with(kSoap)) {
        auto rest = error_text.substr(kSoap.size());
        auto p = rest.find(": ");
        if (p != std::string_view::npos) return rest.substr(p + 2);
    }
    if (error_text.starts_with(kUpnp)) return error_text.substr(kUpnp.size());
    return error_text;
}

// The marker may stand anywhere, and what precedes it is kept. "SOAP error 500 Internal Server
// Error: " also stays in front of the summary, while "UPnP error: " is replaced by it. When no
// fault details can be read, the text comes back unchanged.
std::string page_error_text(std::string_view error_text) {
    auto at = error_text.find("SOAP error ");
    if (at == std::string_view::npos) at = error_text.find("UPnP error: ");
    if (at == std::string_view::npos) return std::string(error_text);
    const auto tail = error_text.substr(at);
    const auto body = soap_fault_body(tail);
    if (body.size() == tail.size()) return std::string(error_text);
    auto fault = parse_upnp_error(body);
    if (fault.code && fault.code->empty()) fault.code.reset();
    if (fault.description && fault.description->empty()) fault.description.reset();
    if (!fault.code && !fault.description) return std::string(error_text);
    std::string out(error_text.substr(0, error_text.size() - body.size()));
    if (tail.starts_with("UPnP error: ")) out.resize(out.size() - std::string_view("UPnP error: ").size());
    out += "UPnP error";
    if (fault.code) out += " " + *fault.code;
    if (fault.description) out += (fault.code ? ": " : " ") + *fault.description;
    return out;
}

std::optional<std::string> upnp_error_code(std::string_view error_text) {
    auto body = soap_fault_body(error_text);
    if (body.size() == error_text.size() && !error_text.starts_with("UPnP error: ")) return std::nullopt;
    // The first errorCode element (any prefix): the trimmed text of its first
    // direct character-data child, "" when it has none. A fault cut short
    // (renderers truncate long bodies) still yields the elements read before
    // the cut.
    struct Finder final : XmlVisitor {
        std::optional<std::string> code;
        int depth = 0;
        int code_depth = -1;  // depth of the errorCode element's children
        bool start(std::string_view name) override {
            ++depth;
            // With errorCode opened as the fifth level, depth is 5 and code_depth 6. Text directly
            // inside meets depth + 1 == 6; text in a nested element sees depth 6 and is passed
            // over. Once set, code_depth keeps later errorCode elements from taking over.
            if (code_depth < 0 && xml_local_name(name) == "errorCode") code_depth = depth + 1;
            return true;
        }
        bool end(std::string_view) override {
            // errorCode closed before any direct text came: the code is present but empty.
            if (depth-- == code_depth - 1) {
                code = "";
                return false;
            }
            return true;
        }
        bool text(std::string_view t, bool) override {
            if (depth + 1 != code_depth) return true;
            code = std::string(core::trim(t));
            return false;
        }
    } finder;
    walk_xml(body, finder, XmlEncoding::Detect);
    return finder.code;
}

namespace {
constexpr std::string_view kHttpCode = "soap_http_";
constexpr std::string_view kFaultCode = "upnp_";
// Begins with kFaultCode as well, so is_upnp_fault has to exclude it by name.
constexpr std::string_view kNoFault = "upnp_error";  // a UPnP error answer without an errorCode

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

// Status 500 with errorCode 716 gives "soap_http_500_upnp_716", 500 without one "soap_http_500",
// no status with 716 "upnp_716". An errorCode that is empty or not all digits becomes
// "upnp_fault", which keeps free text, and with it '/' or ':', out of the code.
std::string soap_error_code(std::optional<int> http_status, std::string_view error_text) {
    auto n = upnp_error_code(error_text);
    std::string fault = !n ? "" : all_digits(*n) ? fmt::format("{}{}", kFaultCode, *n) : "upnp_fault";
    if (!http_status) return fault.empty() ? std::string(kNoFault) : fault;
    auto code = fmt::format("{}{}", kHttpCode, *http_status);
    return fault.empty() ? code : code + "_" + fault;
}

std::optional<int> soap_http_status(const core::Error& e) {
    // The step and reports go first, so "set_uri/soap_http_500_upnp_716:peer_refused" yields 500.
    // Codes of another form, such as "connect" or "upnp_716", have no status.
    std::string_view code = cause_code(e.code);
    if (!code.starts_with(kHttpCode)) return std::nullopt;
    code.remove_prefix(kHttpCode.size());
    return core::parse_int_plus<int>(code.substr(0, code.find('_')));
}

bool is_upnp_fault(const core::Error& e) {
    const std::string_view code = cause_code(e.code);
    // "_upnp_" with both underscores finds a fault behind an HTTP status.
    return (code.starts_with(kFaultCode) && code != kNoFault) ||
           code.find("_upnp_") != std::string_view::npos;
}

std::optional<std::string> upnp_fault_number(const core::Error& e) {
    // Needed before the cut at the last '_': "soap_http_500" would otherwise give 500 as the fault
    // number. "upnp_fault" passes this test but is refused below as not numeric.
    if (!is_upnp_fault(e)) return std::nullopt;
    const std::string_view code = cause_code(e.code);
    auto n = code.substr(code.rfind('_') + 1);
    if (!all_digits(n)) return std::nullopt;
    return std::string(n);
}

// One PLAYING or PAUSED_PLAYBACK sample anywhere decides, even if a later one says STOPPED;
// TRANSITIONING counts only as the last sample. The time returned is the last sample's, not the
// deciding one's: PLAYING at 500 and STOPPED at 1000 give PlayingOrPaused, "PLAYING", 1000.
// Without samples the state is reported as STOPPED at 0.
SampleSummary summarize_transport_samples(std::span<const std::pair<std::uint64_t, std::string>> samples) {
    if (samples.empty()) return {TransportSampleVerdict::Unsettled, "STOPPED", 0};
    const std::uint64_t last = samples.back().first;
    for (const auto& [t, s] : samples)
        if (s == "PLAYING" || s == "PAUSED_PLAYBACK")
            return {TransportSampleVerdict::PlayingOrPaused, s, last};
    if (samples.back().second == "TRANSITIONING")
        return {TransportSampleVerdict::Transitioning, "TRANSITIONING", last};
    return {TransportSampleVerdict::Unsettled, samples.back().second, last};
}

}  // namespace velmora::upnp
