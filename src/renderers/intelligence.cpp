/*
 * Finds a control endpoint for a renderer that has none and writes it into the shared record. The
 * background task copies the record under the state lock, asks the cloud (or the per-IP cache)
 * what the device is, and lets the suggested transport choose which probes run. The probes fetch
 * descriptions from likely ports and cut control URLs out of the text. Network work runs with the
 * state lock released, so the record is looked up again by id before each write.
 */
#include "renderers/intelligence.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "renderers/device_request.hpp"
#include "renderers/text.hpp"

namespace velmora::renderers {

namespace {
constexpr const char* kTarget = "velmora_connector_core::intelligence";
// Tried in this order, each port with each path, until a description fits. With the default 2 s
// per request, 8 ports and 3 paths take up to 48 s on a host that lets all 24 requests time out.
constexpr std::uint16_t kUpnpPorts[] = {1400, 38400, 8080, 49152, 1401, 60006, 8008, 9080};
constexpr std::uint16_t kOpenHomePorts[] = {1400, 38400, 49152, 8080, 9080};
constexpr std::string_view kPaths[] = {"/description.xml", "/xml/device_description.xml",
                                       "/DeviceDescription.xml"};
constexpr std::size_t kMaxBody = 1024 * 1024;

// A description at a probed address and port.
std::optional<std::string> get_text(const std::string& ip, std::uint16_t port, std::string_view path,
                                    core::Millis timeout) {
    // The path comes from kPaths, but the ip comes from a record, so the URL still has to pass the
    // strict reading.
    const auto url = DeviceUrl::at(ip, port, path);
    if (!url) return std::nullopt;
    DeviceRequest req;
    req.timeout = timeout;
    req.max_body = kMaxBody;
    auto res = device_request(*url, req);
    // A refused peer, a timeout and a 404 all look the same to the probes: nothing here, try the
    // next path.
    if (!res || res->status < 200 || res->status > 299) return std::nullopt;
    return std::move(res->body);
}

// Plain text search, not XML parsing: takes the first controlURL element after the first mention
// of the service, so it relies on the service type being written before its control URL. The
// result is not yet checked against the ip; callers pass it through DeviceUrl::on_host.
std::optional<std::string> extract_after(std::string_view description, std::string_view service,
                                         std::string_view ip, std::uint16_t port) {
    auto s = description.find(service);
    if (s == std::string_view::npos) return std::nullopt;
    auto rest = description.substr(s);
    auto open = rest.find("<controlURL>");
    auto close = rest.find("</controlURL>");
    if (open == std::string_view::npos || close == std::string_view::npos) return std::nullopt;
    auto begin = open + std::string_view("<controlURL>").size();
    // A closing tag can come before the first opening one in broken text; the subtraction below
    // would then wrap to a huge length.
    if (close < begin) return std::nullopt;
    return absolute_control_url(ip, port, core::trim_unicode(rest.substr(begin, close - begin)));
}

// Walks its own fixed ports; the ports known from the record are used just by the UPnP probe.
std::optional<ProbeEndpoints> probe_openhome(const std::string& ip, const ProbeOptions& opt) {
    for (auto port : kOpenHomePorts)
        for (auto path : kPaths) {
            auto body = get_text(ip, port, path, opt.timings.probe_request);
            if (!body) continue;
            if (auto url = extract_openhome_playlist_control_url(*body, ip, port)) {
                VLOG_INFO(kTarget, "[intelligence] OpenHome probe found at {}:{} → {}", ip, port, *url);
                // A playlist URL on another host becomes absent here, but the search still ends
                // with this description.
                return ProbeEndpoints{std::nullopt, DeviceUrl::on_host(*url, ip)};
            }
        }
    return std::nullopt;
}
}  // namespace

// Known ports come first because they are likelier to answer, and a repeat is dropped so no port
// is probed twice. With known {8080, 0} and the UPnP list the result is 8080, 1400, 38400, 49152
// and so on, eight ports in all.
std::vector<std::uint16_t> merge_probe_ports(std::span<const std::uint16_t> known,
                                             std::span<const std::uint16_t> fixed) {
    std::vector<std::uint16_t> out;
    for (auto p : known)
        if (p != 0 && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    for (auto p : fixed)
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    return out;
}

std::string absolute_control_url(std::string_view ip, std::uint16_t port, std::string_view control_url) {
    if (control_url.starts_with("http")) return std::string(control_url);
    if (control_url.starts_with('/')) return fmt::format("http://{}:{}{}", ip, port, control_url);
    return fmt::format("http://{}:{}/{}", ip, port, control_url);
}

std::optional<std::string> extract_avtransport_control_url(std::string_view description, std::string_view ip,
                                                           std::uint16_t port) {
    if (description.find("AVTransport") == std::string_view::npos) return std::nullopt;
    // The version is left off the service type, so ":1" and ":2" both match.
    return extract_after(description, "urn:schemas-upnp-org:service:AVTransport", ip, port);
}

std::optional<std::string> extract_openhome_playlist_control_url(std::string_view description,
                                                                 std::string_view ip, std::uint16_t port) {
    return extract_after(description, "urn:av-openhome-org:service:Playlist", ip, port);
}

std::optional<ProbeEndpoints> probe_upnp_avtransport(const std::string& ip,
                                                     std::span<const std::uint16_t> known,
                                                     const ProbeOptions& opt) {
    for (auto port : merge_probe_ports(known, kUpnpPorts))
        for (auto path : kPaths) {
            auto body = get_text(ip, port, path, opt.timings.probe_request);
            if (!body) continue;
            if (auto url = extract_avtransport_control_url(*body, ip, port)) {
                VLOG_INFO(kTarget, "[intelligence] UPnP probe found AVT at {}:{} → {}", ip, port, *url);
                // The same description may also offer an OpenHome playlist; reading it here costs
                // no further request.
                const auto oh = extract_openhome_playlist_control_url(*body, ip, port);
                return ProbeEndpoints{DeviceUrl::on_host(*url, ip),
                                      oh ? DeviceUrl::on_host(*oh, ip) : std::nullopt};
            }
        }
    return std::nullopt;
}

bool probe_bluesound_status(const std::string& ip, const ProbeOptions& opt) {
    // Calling an empty std::function would throw, so an unset check counts as "not a Bluesound
    // player".
    return opt.bluesound_status && opt.bluesound_status(ip);
}

ProbeEndpoints probe_bluesound_then_openhome(const std::string& ip,
                                             const std::optional<std::string>& transport,
                                             std::span<const std::uint16_t> known, const ProbeOptions& opt) {
    // An absent transport becomes an empty string, matches neither branch and goes to the UPnP
    // probe.
    const std::string t = transport.value_or("");
    if (t == "bluesound" || t == "bluesound_http") {
        if (probe_bluesound_status(ip, opt)) {
            VLOG_INFO(kTarget, "[intelligence] Bluesound API confirmed at {}", ip);
            return ProbeEndpoints{.bluesound = true};
        }
        // A device matched as Bluesound that does not confirm it is not probed for descriptions;
        // the caller gets an empty result.
        return {};
    }
    if (t == "openhome") {
        // When no description names the playlist service, control falls through to the UPnP probe.
        if (auto oh = probe_openhome(ip, opt)) return *oh;
    }
    return probe_upnp_avtransport(ip, known, opt).value_or(ProbeEndpoints{});
}

void apply_intelligence_match(Renderer& r, const DeviceMatch& m) {
    r.intelligence_match = m.match_level;
    r.intelligence_transport = m.transport;
    // The field is optional: absent and false both leave the record's flag as it was, so a match
    // can set it but not clear it.
    if (m.stop_for_pause_likely == true) r.uses_stop_for_pause = true;
}

bool intelligence_suggests_upgrade(const Renderer& r) {
    if (!r.intelligence_transport) return false;
    const auto& t = *r.intelligence_transport;
    // Either URL already gives a way to control the device, so an upgrade is suggested only when
    // both are absent.
    if (t == "upnp" || t == "upnp_avt" || t == "openhome") return !r.control_url && !r.openhome_playlist_url;
    if (t == "bluesound" || t == "bluesound_http") return r.transport_type != Family::Bluesound;
    return false;
}

std::string percent_encode(std::string_view s) {
    std::string out;
    // Unsigned, so a byte above 0x7F formats as two hex digits and not as a negative number: "é"
    // in UTF-8 becomes "%C3%A9". A space becomes "%20", and "&" becomes "%26", which keeps it from
    // ending a query parameter.
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~')
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::optional<DeviceMatch> read_device_match(std::string_view body) {
    auto parsed = core::parse_json(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const core::Json& v = *parsed;
    auto it = v.find("match");
    if (it == v.end() || !it->is_string()) return std::nullopt;
    const std::string match = it->get<std::string>();
    // A missing key, a value of another type and a parent that is not an object all read as
    // absent, so an odd answer loses single fields and does not throw.
    auto str = [](const core::Json* o, const char* k) -> std::optional<std::string> {
        if (!o || !o->is_object()) return std::nullopt;
        auto i = o->find(k);
        if (i == o->end() || !i->is_string()) return std::nullopt;
        return i->get<std::string>();
    };
    auto boolean = [](const core::Json* o, const char* k) -> std::optional<bool> {
        if (!o || !o->is_object()) return std::nullopt;
        auto i = o->find(k);
        if (i == o->end() || !i->is_boolean()) return std::nullopt;
        return i->get<bool>();
    };
    // Points into the parsed document, so the pointers are good only while `parsed` lives.
    auto member = [&](const char* k) -> const core::Json* {
        auto i = v.find(k);
        return i == v.end() ? nullptr : &*i;
    };
    if (match == "certified") {
        const core::Json* dev = member("device");
        if (!dev) return std::nullopt;
        DeviceMatch m;
        m.transport = str(dev, "transport_type");
        m.discovery = str(dev, "discovery_method");
        m.stop_for_pause_likely = boolean(dev, "uses_stop_for_pause");
        // Set for each certified device; it is not read from the answer.
        m.proxy_likely = true;
        m.match_level = "certified";
        return m;
    }
    if (match == "unknown") return std::nullopt;
    const core::Json* intel = member("intelligence");
    // Hints win when the key is present, even if its value is null; the fields then fall back to
    // the intelligence object one by one.
    const core::Json* src = member("hints") ? member("hints") : intel;
    DeviceMatch m;
    m.transport = str(src, "suggested_transport");
    // The fallback is per field: a transport from the hints can be joined in one match by a proxy
    // guess from the intelligence object.
    if (!m.transport) m.transport = str(intel, "velmora_transport_guess");
    m.discovery = str(src, "suggested_discovery");
    if (!m.discovery) m.discovery = str(intel, "velmora_discovery_guess");
    m.proxy_likely = boolean(src, "proxy_likely");
    // Tests for absence, not for false: a hint that says false stands and is not replaced by the
    // guess.
    if (!m.proxy_likely) m.proxy_likely = boolean(intel, "velmora_proxy_likely");
    m.stop_for_pause_likely = boolean(src, "stop_for_pause_likely");
    if (!m.stop_for_pause_likely) m.stop_for_pause_likely = boolean(intel, "velmora_stop_for_pause_likely");
    m.match_level = match;
    return m;
}

std::optional<DeviceMatch> fetch_device_match(const Renderer& r, DeviceMatchCache& cache,
                                              std::string_view cloud_api_base,
                                              const IntelligenceTimings& timings) {
    {
        auto g = cache.lock_or_error();
        if (g) {
            // The cached value may itself be "no match", and that too is returned without a
            // request.
            if (auto it = (*g)->find(r.ip); it != (*g)->end()) return it->second;
        }
    }
    const std::string url =
        fmt::format("{}/api/devices/match?manufacturer={}&model={}&name={}", cloud_api_base,
                    percent_encode(r.manufacturer), percent_encode(r.model), percent_encode(r.name));
    VLOG_DEBUG(kTarget, "[intelligence] querying: {}", url);
    std::optional<DeviceMatch> result;
    // With no cloud address nothing is sent, and the empty result is still cached below.
    if (!cloud_api_base.empty()) {
        core::HttpRequest req;
        req.url = url;
        req.timeout = timings.cloud_request;
        req.max_body = kMaxBody;
        auto res = core::http_request(req);
        if (res) result = read_device_match(res->body);
    }
    {
        // The lock was released during the request, so two threads may both ask for one IP; the
        // later answer replaces the earlier. Failed requests are stored as "no match" as well, so
        // this IP is not asked about again while the entry stays. If the lock cannot be had, the
        // result is returned uncached.
        auto g = cache.lock_or_error();
        if (g) (**g)[r.ip] = result;
    }
    if (result) {
        VLOG_INFO(kTarget, "[intelligence] match found: transport={}",
                  result->transport ? fmt::format("Some(\"{}\")", *result->transport) : std::string("None"));
    } else {
        VLOG_DEBUG(kTarget, "[intelligence] no match for {} ({})", r.name, r.ip);
    }
    return result;
}

void run_background_intelligence_probe(RendererState& state, const std::string& id, const ProbeOptions& opt) {
    Renderer copy;
    {
        auto g = state.lock_or_skip();
        if (!g) return;
        auto it = (*g)->renderers.find(id);
        if (it == (*g)->renderers.end()) return;
        // A copy, because the requests below can take many seconds and the map may change once the
        // lock is gone.
        copy = it->second;
    }
    // Already controllable: neither the cloud nor the device is asked.
    if (copy.control_url || copy.openhome_playlist_url || copy.transport_type == Family::Bluesound) return;
    auto match =
        fetch_device_match(copy, *state.device_match_cache, state.settings.cloud_api_base, opt.timings);
    if (!match) return;
    {
        // The match is recorded before probing, so it is kept even when the probes find nothing.
        // If the lock cannot be had, just this write is skipped and the probing goes on.
        auto g = state.lock_or_skip();
        if (g) {
            if (auto it = (*g)->renderers.find(id); it != (*g)->renderers.end())
                apply_intelligence_match(it->second, *match);
        }
    }
    if (copy.ip.empty()) return;
    std::vector<std::uint16_t> known;
    // Port 0 stands for no port here and would not make a useful probe; a real one is tried ahead
    // of the fixed list.
    if (copy.raat_port && *copy.raat_port != 0) known.push_back(*copy.raat_port);
    auto found = probe_bluesound_then_openhome(copy.ip, match->transport, known, opt);
    if (!found.avt_control_url && !found.openhome_playlist_url && !found.bluesound) {
        VLOG_DEBUG(kTarget, "[intelligence] guided probe found nothing for {}", copy.name);
        return;
    }
    bool changed = false;
    {
        auto g = state.lock_or_skip();
        if (!g) return;
        // Looked up afresh, since the renderer may have been removed during the probes. The
        // reference taken below must not outlive the lock.
        auto it = (*g)->renderers.find(id);
        if (it == (*g)->renderers.end()) return;
        Renderer& r = it->second;
        // Checked against the IP probed: kept only while the record still has it.
        const auto on_record_host = [&](const std::optional<DeviceUrl>& url) {
            return url && url->host() == r.ip;
        };
        // A control URL that someone else stored during the probes is kept, not overwritten.
        if (on_record_host(found.avt_control_url) && !r.control_url) {
            r.control_url = found.avt_control_url;
            r.can_play = true;
            changed = true;
            VLOG_INFO(kTarget, "[intelligence] upgraded {} with UPnP AVT URL", r.name);
        }
        if (on_record_host(found.openhome_playlist_url) && !r.openhome_playlist_url) {
            r.openhome_playlist_url = found.openhome_playlist_url;
            // Runs after the AVT step, so when one description gave both URLs the record keeps
            // both and ends as OpenHome.
            r.transport_type = Family::OpenHome;
            r.can_play = true;
            changed = true;
            VLOG_INFO(kTarget, "[intelligence] upgraded {} with OpenHome URL", r.name);
        }
        // The Bluesound result carries no URLs, so the two steps above did nothing in this case.
        if (found.bluesound) {
            r.transport_type = Family::Bluesound;
            r.can_play = true;
            changed = true;
            VLOG_INFO(kTarget, "[intelligence] upgraded {} as Bluesound device", r.name);
        }
    }
    if (changed) VLOG_INFO(kTarget, "[intelligence] background probe upgraded renderer {}", id);
}

}  // namespace velmora::renderers
