/*
 * Works out one guidance text and a failure step for a renderer that fetched nothing from this
 * computer. Explanations are tried from the most specific to the most general: a wrong adapter
 * address, then a firewall finding, then texts chosen from the self-probe results. The first that
 * applies wins, so their order decides what the user reads. Nothing is kept between calls; the
 * adapter list is read afresh for each adapter check.
 */
#include "proxy/fetch_diagnosis.hpp"

#include <fmt/core.h>

#include "core/text.hpp"
#include "platform/netif/netif.hpp"
#include "proxy/fetch_watchdog.hpp"

namespace velmora::proxy {
namespace netif = platform::netif;
namespace {

// One IPv4 address and the adapter that carries it; an adapter with two usable addresses gives two
// entries.
struct LocalAdapterAddress {
    std::string address;
    std::string adapter_name;
    bool is_vpn = false;
};

// A failed adapter listing gives an empty list, and with no local address to compare, the adapter
// check ends in nullopt.
std::vector<LocalAdapterAddress> local_addresses() {
    std::vector<LocalAdapterAddress> out;
    auto adapters = netif::list_adapters();
    if (!adapters) return out;
    for (const auto& ad : *adapters)
        for (const auto& a : ad.ipv4) {
            if ((a.addr >> 24) == 127 || a.addr == 0 || (a.addr >> 16) == 0xA9FE) continue;
            std::string text = netif::ipv4_to_string(a.addr);
            // An address listed twice keeps the name and VPN flag of the adapter seen first.
            bool seen = false;
            for (const auto& o : out) seen = seen || o.address == text;
            if (seen) continue;
            out.push_back({std::move(text), ad.name, netif::is_vpn_adapter_name(ad.name)});
        }
    return out;
}

using core::trim;

bool same_24(std::uint32_t a, std::uint32_t b) {
    return (a >> 8) == (b >> 8);
}

}  // namespace

// A blank name becomes a general phrase, so the texts built from it still have a subject.
std::string fetch_display_name(std::string_view renderer_name) {
    auto t = trim(renderer_name);
    return t.empty() ? std::string("Your network player") : std::string(t);
}

// Three checks in falling order of certainty: the advertised address sits on a VPN adapter; a
// probed address on the renderer's subnet works and is not the advertised one; the advertised
// address lies on another subnet than the renderer while a local adapter shares the renderer's.
// nullopt means no mismatch was shown, not that the network is fine.
std::optional<std::string> diagnose_adapter_mismatch(std::string_view renderer_ip,
                                                     std::string_view stream_host,
                                                     const std::optional<core::Json>& probe_summary) {
    const auto locals = local_addresses();
    auto renderer = netif::parse_ipv4(trim(renderer_ip));
    auto host = netif::parse_ipv4(trim(stream_host));
    // The subnet comparisons below dereference both addresses, so either one failing to parse ends
    // the check here.
    if (!renderer || !host) return std::nullopt;
    const LocalAdapterAddress* advertised = nullptr;
    for (const auto& l : locals)
        if (l.address == stream_host) {
            if (l.is_vpn)
                return fmt::format(
                    "Your network player could not download audio from this computer because Velmora "
                    "advertised "
                    "stream address {} on the \"{}\" adapter — a VPN or virtual network interface that your "
                    "player "
                    "cannot reach. Disable or disconnect that adapter, or ensure Velmora uses your home LAN "
                    "address "
                    "instead.",
                    stream_host, l.adapter_name);
            // Kept for the last check, whose text names the adapter behind the advertised address.
            advertised = &l;
            break;
        }
    if (probe_summary && probe_summary->is_array()) {
        const core::Json* kept = nullptr;
        const LocalAdapterAddress* kept_local = nullptr;
        for (const auto& el : *probe_summary) {
            if (!el.is_object()) continue;
            auto src = el.find("source");
            auto sp = el.find("self_probe");
            // A candidate counts when it is labelled same-subnet and its probe passed; entries
            // with missing or mistyped members are passed over.
            if (src == el.end() || !src->is_string() || *src != "same-subnet") continue;
            if (sp == el.end() || !sp->is_string() || *sp != "ok") continue;
            std::string ip =
                el.contains("ip") && el["ip"].is_string() ? el["ip"].get<std::string>() : std::string();
            auto parsed = netif::parse_ipv4(trim(ip));
            // The label alone is not enough: the address must also share the renderer's /24.
            if (!parsed || !same_24(*parsed, *renderer)) continue;
            for (const auto& l : locals)
                if (l.address == ip) {
                    // The break leaves the search through the local addresses, not the loop over
                    // candidates, so a later match replaces an earlier one.
                    kept = &el;
                    kept_local = &l;
                    break;
                }
        }
        // A match that is the advertised address itself shows no mismatch.
        if (kept && kept_local->address != stream_host)
            return fmt::format(
                "Your network player at {} could not reach Velmora's stream address {}, but this computer "
                "can serve "
                "audio on {} ({}) on the same network. A second network adapter (often a dormant VPN "
                "interface) is "
                "sending players the wrong address.",
                renderer_ip, stream_host, kept_local->address, kept_local->adapter_name);
    }
    const LocalAdapterAddress* on_subnet = nullptr;
    for (const auto& l : locals) {
        auto a = netif::parse_ipv4(l.address);
        if (!l.is_vpn && a && same_24(*a, *renderer)) {
            on_subnet = &l;
            break;
        }
    }
    if (!on_subnet || same_24(*host, *renderer) || !advertised) return std::nullopt;
    return fmt::format(
        "Your network player at {} is on a different subnet than the stream address Velmora advertised ({} "
        "on "
        "\"{}\"). Check for a VPN or second network adapter on this computer.",
        renderer_ip, stream_host, advertised->adapter_name);
}

std::optional<std::string> diagnose_firewall_block(
    const std::function<std::optional<std::string>()>& first_firewall_finding) {
    // Calling an empty std::function throws, so a missing hook is treated as no finding.
    if (!first_firewall_finding) return std::nullopt;
    auto finding = first_firewall_finding();
    if (!finding) return std::nullopt;
    return fmt::format(
        "Your network player could not download audio from this computer — {}. Choose \"Repair network "
        "access\" to "
        "restore Velmora's firewall exceptions (administrator approval required).",
        *finding);
}

FetchFailureDiagnosis diagnose_fetch_failure(
    std::string_view renderer_name, std::string_view renderer_ip, std::string_view stream_host,
    std::string_view self_probe, const std::optional<core::Json>& probe_summary,
    const std::function<std::optional<std::string>()>& first_firewall_finding) {
    if (auto t = diagnose_adapter_mismatch(renderer_ip, stream_host, probe_summary))
        return {*t, "vpn_adapter_mismatch", false};
    // The firewall result is the one diagnosis here that marks a repair as available.
    if (auto t = diagnose_firewall_block(first_firewall_finding)) return {*t, "firewall_blocked", true};
    const std::string name = fetch_display_name(renderer_name);
    if (self_probe == "ok")
        return {fmt::format(
                    "{} has not started downloading audio yet. Velmora's stream service is healthy on this "
                    "computer — if playback does not resume, try playing the track again.",
                    name),
                "stream_service_unreachable", false};
    // A missing or non-array summary counts as healthy, as it proves nothing against the service.
    // An empty array does not: it has no passing entry and leads to the last text.
    bool any_ok = !probe_summary || !probe_summary->is_array();
    if (!any_ok)
        for (const auto& el : *probe_summary)
            if (el.is_object() && el.contains("self_probe") && el["self_probe"].is_string() &&
                el["self_probe"] == "ok")
                any_ok = true;
    if (any_ok)
        return {fmt::format(
                    "{} at {} accepted playback but could not download audio from this computer. Velmora's "
                    "stream service looks healthy and no VPN adapter mismatch or firewall block was "
                    "detected. If both devices are on Wi\u2011Fi, check that guest network or AP/client "
                    "isolation is disabled on your router — some routers block devices from reaching each "
                    "other.",
                    name, renderer_ip),
                "ap_isolation_suspected", false};
    return {
        fmt::format("{} could not download audio from this computer — Velmora's local stream service is not "
                    "reachable on any network interface. Restart Velmora and confirm the background audio "
                    "service is running.",
                    name),
        "stream_service_unreachable", false};
}

}  // namespace velmora::proxy
