#pragma once
// The one SOAP client: wraps an action in a SOAP 1.1 envelope, posts it to a
// renderer's control URL and hands back the answer body or an error whose
// text callers classify ("SOAP error <status>: <body>", "UPnP error: <body>",
// or the HTTP client's own text). Blocking, one HTTP exchange per call, no
// retries, no state between calls; run it on the blocking pool.
//
// Also the small readers callers apply to answers.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/timings.hpp"
#include "renderers/device_url.hpp"

namespace velmora::upnp {

inline constexpr const char* kAvTransport = "urn:schemas-upnp-org:service:AVTransport:1";
inline constexpr const char* kRenderingControl = "urn:schemas-upnp-org:service:RenderingControl:1";
inline constexpr const char* kConnectionManager = "urn:schemas-upnp-org:service:ConnectionManager:1";
inline constexpr const char* kOpenHomePlaylist = "urn:av-openhome-org:service:Playlist:1";

struct SoapTimings {
    core::Millis request{3000};
};

// Answer bodies larger than this are refused.
inline constexpr std::size_t kMaxPeerBody = 1024 * 1024;

std::string build_soap_envelope(std::string_view service_type, std::string_view action,
                                std::string_view args_xml);

// A record's endpoint: absent is refused as an unreadable URL is.
core::Result<renderers::DeviceUrl> request_url(const std::optional<renderers::DeviceUrl>& url);
// `call` with request_url(url), or that refusal as its answer.
template <class Url, class Call>
auto with_request_url(const Url& url, Call&& call)
    -> decltype(call(std::declval<const renderers::DeviceUrl&>())) {
    auto checked = request_url(url);
    if (!checked) return std::unexpected(checked.error());
    return call(*checked);
}

core::Result<std::string> send_soap_action(const renderers::DeviceUrl& control_url,
                                           std::string_view service_type, std::string_view action,
                                           std::string_view args_xml, const SoapTimings& timings = {});

// "200 OK", "500 Internal Server Error", "599 <unknown status code>".
std::string status_with_reason(int status);

std::uint64_t parse_upnp_time_ms(std::string_view text);
std::optional<std::string_view> xml_element_text(std::string_view xml, std::string_view tag);

struct UpnpFault {
    std::optional<std::string> code;
    std::optional<std::string> description;
};
UpnpFault parse_upnp_error(std::string_view body);
std::string_view soap_fault_body(std::string_view error_text);
// An error text for the page: a SOAP or UPnP error inside it (after any
// prefix) keeps its status and gives the fault's UPnP code and description
// in place of the envelope ("SOAP error 500 …: UPnP error 701: Transition
// not available"). Texts without a readable fault are returned unchanged.
std::string page_error_text(std::string_view error_text);
// The fault code of a UPnP error answer, read from its parsed <errorCode>
// element (absent when the text carries no fault).
std::optional<std::string> upnp_error_code(std::string_view error_text);

// The code of a SOAP failure, read once from the answer where it arrives:
// "soap_http_<status>" for an error status, followed by "_upnp_<errorCode>"
// when the body's fault names a numeric code ("_upnp_fault" when its
// errorCode is empty or not a number). A UPnP error in a success answer is
// "upnp_<errorCode>", "upnp_fault", or "upnp_error" when it holds no errorCode.
// send_soap_action adds the body's report behind it (see failure_code.hpp);
// the readers below read the cause and skip a step or a report.
std::string soap_error_code(std::optional<int> http_status, std::string_view error_text);
// The HTTP status of a SOAP error answer, from its code.
std::optional<int> soap_http_status(const core::Error& e);
// Whether the failure is a UPnP fault (the answer held an errorCode).
bool is_upnp_fault(const core::Error& e);
// The fault's numeric UPnP errorCode ("701"), from the code.
std::optional<std::string> upnp_fault_number(const core::Error& e);

enum class TransportSampleVerdict { PlayingOrPaused, Transitioning, Unsettled };
struct SampleSummary {
    TransportSampleVerdict verdict;
    std::string state;
    std::uint64_t last_ms;
};
SampleSummary summarize_transport_samples(std::span<const std::pair<std::uint64_t, std::string>> samples);

// Stream URLs carry session tokens: query strings and the token segment of
// signed stream paths of http(s) URLs inside a text are replaced before the
// text is logged.
std::string redact_urls(std::string_view text);
// Cuts at most `max` bytes without splitting a UTF-8 character.
std::string_view utf8_prefix(std::string_view s, std::size_t max) noexcept;

}  // namespace velmora::upnp
