#include "playback/failure_message.hpp"

#include <array>

#include <fmt/core.h>

#include "core/http_client.hpp"
#include "playback/playback_request.hpp"
#include "proxy/server.hpp"
#include "renderers/text.hpp"

namespace velmora::playback {
namespace {

using renderers::contains;
using renderers::contains_any;

// The request went to the renderer's own address: "http://192.0.2.7:49494/…".
bool names_renderer_address(std::string_view error, const renderers::Renderer& r) {
    if (r.ip.empty()) return false;
    for (const auto& form : {"//" + r.ip + ":", "//" + r.ip + "/", "//[" + r.ip + "]"})
        if (contains(error, form)) return true;
    return false;
}

// The renderer's own address refused the connection or could not be reached
// at all: the device is off or elsewhere, not blocked by this computer.
bool renderer_unreachable(std::string_view lower, std::string_view error, const renderers::Renderer& r) {
    static constexpr std::array<std::string_view, 5> kUnreachable{"connection refused", "actively refused",
                                                                  "no route to host", "host is unreachable",
                                                                  "network is unreachable"};
    return (contains_any(lower, kUnreachable) || contains(error, "10061")) &&
           names_renderer_address(error, r);
}

// The numbered steps of the firewall text for the firewall in use.
std::string firewall_steps(const LocalFirewall& fw) {
    const auto first = proxy::kCanonicalPort, last = proxy::kLastFallbackPort;
    std::string steps;
    int n = 0;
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
        step(fmt::format("Allow incoming TCP connections on ports {} to {} in your firewall", first, last));
    }
    if (!fw.program_path.empty())
        step(fmt::format("If your firewall allows programs rather than ports, allow {}", fw.program_path));
    return steps;
}

}  // namespace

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

std::string build_playback_failure_message(const renderers::Renderer& r, std::string_view last_error,
                                           std::size_t n, const FailureFacts& facts) {
    const auto e = core::ascii_lower(last_error);
    const std::string& name = r.name;
    if (renderer_unreachable(e, last_error, r))
        return fmt::format("'{}' is not reachable — is it switched on and on the same network?", name);
    static constexpr std::array<std::string_view, 5> kFirewall{
        "firewall", "windows defender", "permission denied", "connection refused", "actively refused"};
    if (contains_any(e, kFirewall) || contains(last_error, "10061")) {
        if (!facts.local_firewall) return local_firewall_text(name, LocalFirewall{});
        const auto firewall = facts.local_firewall();
        return firewall.name.empty() ? no_firewall_text(name) : local_firewall_text(name, firewall);
    }
    // Formats are named only when the renderer answered and refused.
    if (facts.every_attempt_timed_out)
        return fmt::format("'{}' is not responding — check that it is switched on and on the same network.",
                           name);
    static constexpr std::array<std::string_view, 3> kMakers{"Orvanta", "Kestomir", "Hembrali"};
    static constexpr std::array<std::string_view, 3> kRefusal{"connection", "refused", "rejected"};
    if (contains_any(r.manufacturer, kMakers) && contains_any(e, kRefusal))
        return fmt::format(
            "Cannot play to '{0}'. The device's streaming service may need a restart. Try power cycling your "
            "{0} "
            "and wait 30 seconds before trying again.",
            name);
    if (contains(e, "setavtransporturi"))
        return fmt::format(
            "Cannot play to '{}'. The device rejected the audio stream after {} attempts with different "
            "formats. "
            "Try restarting the device or choosing a different output. If this keeps happening with {} "
            "devices, "
            "contact Velmora support.",
            name, n, r.manufacturer);
    if (contains(e, "openhome") || contains(e, "playlist"))
        return fmt::format(
            "Cannot play to '{}'. The OpenHome interface didn't respond as expected. Try restarting the "
            "device. If "
            "the problem persists, contact Velmora support.",
            name);
    if (contains(e, "rejected stream") || contains(e, "no_media_present"))
        return fmt::format(
            "Cannot play to '{}'. The device accepted the connection but rejected the audio stream. This is "
            "usually "
            "a format compatibility issue. Your device report has been logged — our team will work on {} "
            "compatibility.",
            name, r.manufacturer);
    return fmt::format(
        "Cannot play to '{}'. Velmora tried {} different connection methods but none succeeded. Your device "
        "report "
        "has been logged — our team reviews these daily and will work on {} compatibility.",
        name, n, r.manufacturer);
}

}  // namespace velmora::playback
