/*
 * Turns the last error code of a failed play into one text for the user. The code is split into
 * its step, its cause and the renderer's own report, and build_playback_failure_message tests
 * these in a fixed order and returns at the first match, so the order of the tests decides the
 * wording. A refused connection leads to firewall advice, which is put together from the firewall
 * found on this computer. The functions share no mutable state.
 */
#include "playback/failure_message.hpp"

#include <algorithm>
#include <array>

#include <fmt/core.h>

#include "core/http_client.hpp"
#include "playback/playback_request.hpp"
#include "proxy/server.hpp"
#include "renderers/text.hpp"
#include "upnp/failure_code.hpp"

namespace velmora::playback {
namespace {

using renderers::contains_any;

// The attempt's own request to the renderer could not connect: the renderer
// refused it or could not be reached (every request of an attempt goes to
// the renderer's own address). The device is off or elsewhere.
bool renderer_unreachable(std::string_view cause) {
    // Expects the cause already cut out of the code, unlike the two helpers below, which take the
    // full code.
    return cause == "connect";
}

// The connection broke, was refused by the program's peer rules, or the
// renderer rejected the stream or reported connection trouble: what these
// makers' streaming services do when they need a restart.
bool connection_trouble(std::string_view code) {
    static constexpr std::array<std::string_view, 4> kCauses{"send", "body", "refused",
                                                             upnp::kRejectedStream};
    // Either source is enough: the cause held in the code, or a connection problem that the
    // renderer reported.
    return std::ranges::find(kCauses, upnp::cause_code(code)) != kCauses.end() ||
           upnp::has_peer_report(code, upnp::kPeerConnection);
}

// The renderer took the connection but not the stream: the confirmation saw
// it fall back, or its answer said so.
bool stream_rejected(std::string_view code) {
    // A cause and a peer report are separate parts of the code, so both kinds of rejection are
    // looked for in both places.
    const std::string_view cause = upnp::cause_code(code);
    return cause == upnp::kRejectedStream || cause == upnp::kNoMediaPresent ||
           upnp::has_peer_report(code, upnp::kPeerRejectedStream) ||
           upnp::has_peer_report(code, upnp::kPeerNoMedia);
}

// The numbered steps of the firewall text for the firewall in use.
std::string firewall_steps(const LocalFirewall& fw) {
    // Both ends of the proxy's port range go into the steps, since the proxy can end up on a
    // fallback port.
    const auto first = proxy::kCanonicalPort, last = proxy::kLastFallbackPort;
    std::string steps;
    int n = 0;
    // The counter lives outside the lambda, so the numbering runs on across the branches: ufw
    // gives steps 1 and 2, and a known program path then becomes step 3. Each step ends in a
    // newline, which local_firewall_text relies on for the blank line after the list.
    auto step = [&](const std::string& text) { steps += fmt::format("{}. {}\n", ++n, text); };
    if (fw.name == "firewalld") {
        step("Open a terminal");
        step(fmt::format(
            "Open Velmora's ports in firewalld: sudo firewall-cmd --permanent --add-port={}-{}/tcp", first,
            last));
        step("Apply the change: sudo firewall-cmd --reload");
    } else if (fw.name == "ufw") {
        step("Open a terminal");
        step(fmt::format("Open Velmora's ports in ufw: sudo ufw allow {}:{}/tcp", first, last));
    } else if (fw.name == "nftables") {
        step(fmt::format("Add this rule to the input chain in /etc/nftables.conf: tcp dport {}-{} accept",
                         first, last));
        step("Load the ruleset again: sudo systemctl reload nftables");
    } else {
        // Also taken for an empty name, which is what a default LocalFirewall holds, so the list
        // has at least one step.
        step(fmt::format("Allow incoming TCP connections on ports {} to {} in your firewall", first, last));
    }
    if (!fw.program_path.empty())
        step(fmt::format("If your firewall allows programs rather than ports, allow {}", fw.program_path));
    return steps;
}

}  // namespace

// Two codes stand beside the HTTP client's own time-outs: the strategy's window ran out, or the
// proxy did not start in time.
bool is_timeout_error(const core::Error& error) {
    return core::is_timeout(error) || error.code == kStrategyTimedOut ||
           error.code == proxy::kProxyStartTimedOut;
}

std::string local_firewall_text(std::string_view renderer_name, const LocalFirewall& firewall) {
    return fmt::format(
        "Your computer's firewall is blocking '{}' from receiving audio. Velmora needs to accept incoming "
        "connections from your network devices.\n"
        "\n"
        "To fix this:\n"
        "{}"
        "\n"
        "After allowing Velmora through the firewall, try playing again.",
        renderer_name, firewall_steps(firewall));
}

std::string no_firewall_text(std::string_view renderer_name) {
    return fmt::format(
        "'{}' could not connect to Velmora to receive audio. Velmora needs to accept incoming connections "
        "from your network devices on TCP ports {} to {}; no firewall runs on this computer.\n"
        "\n"
        "Check that your network lets its devices reach each other (a guest network or access-point "
        "isolation stops this), then try playing again.",
        renderer_name, proxy::kCanonicalPort, proxy::kLastFallbackPort);
}

std::string build_playback_failure_message(const renderers::Renderer& r, const core::Error& last_error,
                                           std::size_t n, const FailureFacts& facts) {
    const std::string_view code = last_error.code;
    const std::string_view step = upnp::failure_step(code);
    const std::string& name = r.name;
    // Tested first because the request did not reach the renderer, so none of the later texts
    // about firewalls or formats could apply.
    if (renderer_unreachable(upnp::cause_code(code)))
        return fmt::format("'{}' is not reachable — is it switched on and on the same network?", name);
    if (upnp::has_peer_report(code, upnp::kPeerRefused)) {
        // Without a lookup function the firewall is unknown and the general steps are shown. A
        // lookup that answers with an empty name means instead that no firewall was found, and
        // leads to the network advice.
        if (!facts.local_firewall) return local_firewall_text(name, LocalFirewall{});
        const auto firewall = facts.local_firewall();
        return firewall.name.empty() ? no_firewall_text(name) : local_firewall_text(name, firewall);
    }
    // Formats are named only when the renderer answered and refused.
    if (facts.every_attempt_timed_out)
        return fmt::format("'{}' is not responding — check that it is switched on and on the same network.",
                           name);
    // These makers are tested before the step checks, so for them a rejected stream in the set-URI
    // step gives the restart advice and not the text about formats.
    static constexpr std::array<std::string_view, 3> kMakers{"Orvanta", "Kestomir", "Hembrali"};
    if (contains_any(r.manufacturer, kMakers) && connection_trouble(code))
        return fmt::format(
            "Cannot play to '{0}'. The device's streaming service may need a restart. Try power cycling your "
            "{0} "
            "and wait 30 seconds before trying again.",
            name);
    if (step == upnp::kSetUriStep)
        return fmt::format(
            "Cannot play to '{}'. The device rejected the audio stream after {} attempts with different "
            "formats. "
            "Try restarting the device or choosing a different output. If this keeps happening with {} "
            "devices, "
            "contact Velmora support.",
            name, n, r.manufacturer);
    // OpenHome trouble is recognised by the failed step or by the renderer's report, whichever the
    // code holds.
    if (step == upnp::kOpenHomeStep || upnp::has_peer_report(code, upnp::kPeerOpenHome))
        return fmt::format(
            "Cannot play to '{}'. The OpenHome interface didn't respond as expected. Try restarting the "
            "device. If "
            "the problem persists, contact Velmora support.",
            name);
    // Set-URI failures have returned by now, as have the listed makers whose cause was a rejected
    // stream; what is left is a rejection found in another step.
    if (stream_rejected(code))
        return fmt::format(
            "Cannot play to '{}'. The device accepted the connection but rejected the audio stream. This is "
            "usually "
            "a format compatibility issue. Your device report has been logged — our team will work on {} "
            "compatibility.",
            name, r.manufacturer);
    // Catches each code that no test above matched, so a new failure code still yields a text.
    return fmt::format(
        "Cannot play to '{}'. Velmora tried {} different connection methods but none succeeded. Your device "
        "report "
        "has been logged — our team reviews these daily and will work on {} compatibility.",
        name, n, r.manufacturer);
}

}  // namespace velmora::playback
