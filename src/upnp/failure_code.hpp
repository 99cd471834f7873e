#pragma once
// The parts of a renderer-control failure's code:
// `[<step>/]<cause>[:<report>]...`. A failure at a named step of a play
// sequence keeps its cause's code behind the step's ("set_uri/connect"), so
// the cause still says what happened and the step where. A renderer's error
// answer (SOAP, or a BluOS player's HTTP reply) adds, each behind a ':',
// what its own words said about the failure
// ("soap_http_500_upnp_716:peer_refused:peer_connection"), read once where
// the answer arrives. Callers compare these parts, never the text.
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace velmora::upnp {

// Steps of a play sequence.
inline constexpr std::string_view kSetUriStep = "set_uri";  // SetAVTransportURI, first or in a recovery
inline constexpr std::string_view kPlayStep = "play";
inline constexpr std::string_view kOpenHomeStep = "openhome";  // the OpenHome playlist start

// What a renderer's error answer reported; an answer can report several.
inline constexpr std::string_view kPeerRefused =
    "peer_refused";  // a firewall, a refused or denied connection
inline constexpr std::string_view kPeerRejectedStream = "peer_rejected_stream";
inline constexpr std::string_view kPeerConnection =
    "peer_connection";                                              // a connection, a refusal, a rejection
inline constexpr std::string_view kPeerOpenHome = "peer_openhome";  // its OpenHome or playlist service
inline constexpr std::string_view kPeerNoMedia = "peer_no_media";   // NO_MEDIA_PRESENT

// The play confirmation's own verdicts: the renderer fell back to STOPPED or
// NO_MEDIA_PRESENT after Play, or still showed NO_MEDIA_PRESENT after the
// wedge recovery.
inline constexpr const char* kRejectedStream = "rejected_stream";
inline constexpr const char* kNoMediaPresent = "no_media_present";

// `code` with each report the words of `answer_text` (an error answer's
// body) make, in the order above; unchanged when they make none.
std::string with_peer_report(std::string code, std::string_view answer_text);
// `cause_code` behind `step`.
std::string with_step(std::string_view step, std::string_view cause_code);

// The step of a code, empty when it has none.
std::string_view failure_step(std::string_view code) noexcept;
// Whether the code carries `report`.
bool has_peer_report(std::string_view code, std::string_view report) noexcept;
// The cause without its step or reports: what the HTTP client or the SOAP
// answer said ("connect", "soap_http_500_upnp_716").
std::string_view cause_code(std::string_view code) noexcept;
// The same error with its step taken off, for readers of the cause.
core::Error without_step(const core::Error& e);

}  // namespace velmora::upnp
