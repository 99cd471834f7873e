/*
 * Turns a device's LOCATION into a renderer record, a bonded satellite's name or an error. Control
 * runs through describe_device: it checks the host, fetches and parses the description, requires a
 * name, a UDN and a playback endpoint, and only then starts the capability probes and fills the
 * record. fetch_device_description wraps it for callers that want a satellite as an error. The
 * sink and SetNext questions are also callable alone, where they report errors; inside the record
 * assembly small wrappers turn those errors into defaults. The state shared between fetches is the
 * optional rejection log, which is written under its own lock.
 */
#include "upnp/description_fetch.hpp"

#include <algorithm>
#include <future>

#include <fmt/format.h>

#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "renderers/device_request.hpp"
#include "renderers/device_url.hpp"
#include "renderers/peer_policy.hpp"
#include "renderers/renderer_capabilities.hpp"
#include "renderers/text.hpp"
#include "upnp/description.hpp"
#include "upnp/xml_walk.hpp"

namespace velmora::upnp {

namespace {
using renderers::contains;
constexpr const char* kTarget = "velmora_connector_core::upnp";
constexpr const char* kSoapTarget = "velmora_connector_core::soap";
constexpr const char* kLogicTarget = "velmora_connector_core::discovery_logic";
// Shared by a request that failed and by a status outside 200 to 299, so the log counts both under
// one kind; the error text tells them apart.
constexpr std::string_view kFetchKind = "description-fetch";

// Counted under `kind`, which each refusal names where it is made.
std::unexpected<core::Error> reject(RejectionLog* log, std::string_view kind, std::string text,
                                    std::string code = {}) {
    record_description_failure(log, kind);
    return std::unexpected(core::Error(std::move(text), std::move(code)));
}

// Folds three cases into an empty list: no usable ConnectionManager URL, a failed call, and a
// device that lists nothing. The caller then leaves the record's capabilities unset and does not
// fail the description.
std::vector<std::string> sink_for_description(const std::optional<renderers::DeviceUrl>& cm_url,
                                              const std::string& name, const SoapTimings& t) {
    if (!cm_url) return {};
    auto r = get_protocol_info_sink(*cm_url, t);
    if (!r) {
        VLOG_WARN(kTarget, "GetProtocolInfo failed for {}: {} — will use defaults", name, r.error().message);
        return {};
    }
    VLOG_INFO(kTarget, "GetProtocolInfo for {}: {} protocols", name, r->size());
    return std::move(*r);
}

// False means either that the action is not listed or that the answer could not be had; the
// difference is visible only in the log.
bool set_next_for_description(const std::optional<renderers::DeviceUrl>& scpd_url, const std::string& name,
                              core::Millis timeout) {
    if (!scpd_url) return false;
    auto r = check_set_next_support(*scpd_url, timeout);
    if (!r) {
        VLOG_WARN(kTarget, "AVTransport SCPD failed for {}: {}", name, r.error().message);
        return false;
    }
    VLOG_INFO(kTarget, "AVTransport SCPD for {}: SetNextAVTransportURI={}", name, *r);
    return *r;
}
}  // namespace

// A null log means the caller does not count, and a lock that cannot be had drops the count
// silently, so counting never changes a fetch's outcome. The kind and the total rise under one
// lock, so a reader holding it sees them agree.
void record_description_failure(RejectionLog* log, std::string_view kind) {
    if (!log) return;
    auto g = log->lock_or_error();
    if (!g) return;
    ++(*g)->kinds[std::string(kind)];
    ++(*g)->total;
}

// The order is the order of preference: the caller's ports first, each with two paths, then the
// fixed list. A pair already present keeps its earlier place. For ports {1400, 0} the zero is
// skipped, 1400 gives two pairs, and the 13 fixed ones add 11 because two of them are those same
// pairs, so 13 come out.
std::vector<std::pair<std::uint16_t, std::string>> description_url_candidates(
    const std::vector<std::uint16_t>& ports) {
    static const std::pair<std::uint16_t, const char*> kFixed[] = {
        {38400, "/description.xml"}, {1307, "/description.xml"}, {52100, "/description.xml"},
        {49152, "/description.xml"}, {8200, "/description.xml"}, {8200, "/rootDesc.xml"},
        {8080, "/description.xml"},  {1400, "/description.xml"}, {1400, "/xml/device_description.xml"},
        {60006, "/description.xml"}, {5000, "/description.xml"}, {2869, "/description.xml"},
        {49152, "/rootDesc.xml"}};
    std::vector<std::pair<std::uint16_t, std::string>> out;
    auto add = [&](std::uint16_t port, std::string path) {
        std::pair<std::uint16_t, std::string> p{port, std::move(path)};
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
    };
    for (auto p : ports) {
        if (p == 0) continue;
        add(p, "/description.xml");
        add(p, "/xml/device_description.xml");
    }
    for (const auto& [port, path] : kFixed) add(port, path);
    return out;
}

// An answer without a Sink element is a success with an empty list; only a failed SOAP call is an
// error.
core::Result<std::vector<std::string>> get_protocol_info_sink(const renderers::DeviceUrl& cm_url,
                                                              const SoapTimings& t) {
    auto body = send_soap_action(cm_url, kConnectionManager, "GetProtocolInfo", "", t);
    if (!body) return std::unexpected(body.error());
    std::vector<std::string> out;
    if (auto sink = xml_element_text(*body, "Sink")) {
        std::string_view rest = *sink;
        // Splits at commas and drops blank pieces: "a, ,b" gives "a", then a blank that is
        // skipped, then "b". With no comma left, substr takes the whole rest and the loop must end
        // before remove_prefix, since npos + 1 wraps to 0 and would leave the same text to be read
        // forever.
        while (true) {
            auto c = rest.find(',');
            auto piece = core::trim(rest.substr(0, c));
            if (!piece.empty()) out.emplace_back(piece);
            if (c == std::string_view::npos) break;
            rest.remove_prefix(c + 1);
        }
    }
    VLOG_DEBUG(kSoapTarget, "GetProtocolInfo {} → {} sink protocols", cm_url.text(), out.size());
    for (const auto& e : out) VLOG_DEBUG(kSoapTarget, "  sink: {}", e);
    return out;
}

std::vector<std::string> read_scpd_action_names(std::string_view scpd) {
    // The first non-blank text of each <name> directly in an <action> of an
    // <actionList>; names as written, character data outside CDATA sections.
    struct Events final : XmlVisitor {
        std::vector<std::string> names;
        // has_name is cleared at each action's start and set by its first non-blank text, so later
        // name elements in that action, such as those of its arguments, add nothing. An action
        // named Play followed by an argument named InstanceID yields just Play.
        bool in_list = false, in_action = false, in_name = false, has_name = false;
        bool start(std::string_view name) override {
            if (name == "actionList") {
                in_list = true;
            } else if (name == "action" && in_list) {
                in_action = true;
                has_name = false;
            } else if (name == "name" && in_action) {
                in_name = true;
            }
            return true;
        }
        bool end(std::string_view name) override {
            if (name == "actionList")
                in_list = false;
            else if (name == "action")
                in_action = false;
            else if (name == "name")
                in_name = false;
            return true;
        }
        bool text(std::string_view t, bool cdata) override {
            if (cdata || !in_action || !in_name || has_name) return true;
            auto v = core::trim(t);
            // Blank text leaves has_name unset, so white space delivered ahead of the real name
            // does not use up the action's one entry.
            if (!v.empty()) {
                names.emplace_back(v);
                has_name = true;
            }
            return true;
        }
    } events;
    walk_xml(scpd, events);
    // A member of a local object is not moved implicitly on return; without the move the list
    // would be copied.
    return std::move(events.names);
}

// A document that was fetched but does not list the action is a success holding false; a failed
// request or a status outside 200 to 299 is an error. The name is compared whole and with its
// case.
core::Result<bool> check_set_next_support(const renderers::DeviceUrl& scpd_url, core::Millis timeout) {
    const std::string& url = scpd_url.text();
    renderers::DeviceRequest req;
    req.timeout = timeout;
    req.max_body = kMaxPeerBody;
    auto res = renderers::device_request(scpd_url, req);
    if (!res) return std::unexpected(res.error());
    if (res->status < 200 || res->status > 299)
        return core::fail(fmt::format("SCPD HTTP {} from {}", status_with_reason(res->status), url));
    auto names = read_scpd_action_names(res->body);
    const bool supported = std::find(names.begin(), names.end(), "SetNextAVTransportURI") != names.end();
    VLOG_DEBUG(kSoapTarget, "AVTransport SCPD {} → {} actions, SetNext={}", url, names.size(), supported);
    return supported;
}

namespace {

// The description's bytes; a failure that is the device's (no answer, a
// refused or failing request) is recorded as a rejection.
core::Result<core::HttpResponse> fetch_description(const renderers::DeviceUrl& location,
                                                   const DescriptionTimings& t, RejectionLog* rejections) {
    const std::string& loc = location.text();
    renderers::DeviceRequest req;
    req.timeout = t.fetch;
    req.max_body = kMaxPeerBody;
    auto res = renderers::device_request(location, req);
    if (!res) {
        // A body that breaks off or runs over the limit after the head came
        // is a read failure: passed on unchanged and not counted.
        if (core::is_body_error(res.error()) || res.error().code == "decode")
            return std::unexpected(res.error());
        // Keeps the transport error's code, so a caller can still branch on it after the text is
        // rewritten. The timeout is shown in whole seconds, rounded down: 2000 ms prints as 2 and
        // 1500 ms as 1.
        return reject(rejections, kFetchKind,
                      fmt::format("Description fetch failed (timeout={}s): {}",
                                  std::chrono::duration_cast<std::chrono::seconds>(t.fetch).count(),
                                  res.error().message),
                      res.error().code);
    }
    if (res->status < 200 || res->status > 299)
        return reject(rejections, kFetchKind,
                      fmt::format("Description HTTP {} from {}", status_with_reason(res->status), loc));
    return res;
}

struct DeviceTraits {
    bool roon_ready = false;
    bool stop_for_pause = false;  // WiiM and Linkplay players
};

DeviceTraits device_traits(const ParsedDescription& p, const std::string& body) {
    // The fields and the body are lowered once here, so the words they are compared with below
    // must be written in lower case.
    const std::string mf = renderers::unicode_lower(p.manufacturer);
    const std::string md = renderers::unicode_lower(p.model_name);
    const std::string fn = renderers::unicode_lower(p.friendly_name);
    const std::string all = renderers::unicode_lower(body);
    bool roon_ready = false;
    if (renderers::is_orvanta_device(p.friendly_name, p.model_name, p.manufacturer)) {
        roon_ready = true;
        VLOG_INFO(kTarget, "Orvanta device matched: name={} mfr={} model={} roon_ready={}", p.friendly_name,
                  p.manufacturer, p.model_name, true);
    } else {
        // The last two tests search the whole description, so a marker in an element the parser
        // does not read counts too: "RoonReady" anywhere in the body matches as "roonready".
        roon_ready = contains(mf, "roon") || contains(md, "roon") || contains(fn, "roon") ||
                     contains(mf, "eversolo") || contains(fn, "eversolo") || contains(all, "roonready") ||
                     contains(all, "raat");
    }
    const bool stop_for_pause = contains(fn, "wiim") || contains(mf, "wiim") || contains(md, "wiim") ||
                                contains(mf, "linkplay") || contains(md, "linkplay");
    if (stop_for_pause)
        VLOG_INFO(kTarget, "WiiM/Linkplay detected: name={} mfr={} model={} — will use Stop-for-Pause",
                  p.friendly_name, p.manufacturer, p.model_name);

    return {roon_ready, stop_for_pause};
}

}  // namespace

// The satellite was already counted in describe_device, so this builds the error directly and does
// not go through reject, which would count it twice.
core::Result<renderers::Renderer> fetch_device_description(const renderers::DeviceUrl& location,
                                                           RejectionLog* rejections,
                                                           const DescriptionFetchOptions& opt) {
    auto d = describe_device(location, rejections, opt);
    if (!d) return std::unexpected(d.error());
    if (auto* sat = std::get_if<BondedSatellite>(&*d))
        return core::fail(fmt::format("sonos_bonded_satellite:{}", sat->name), "bonded_satellite");
    return std::get<renderers::Renderer>(std::move(*d));
}

// The tests run from cheap to costly, and the first one that fails decides the kind counted. Once
// a playback endpoint is found, nothing below returns an error: a missing optional endpoint or a
// failed probe only leaves a weaker record.
core::Result<Description> describe_device(const renderers::DeviceUrl& location, RejectionLog* rejections,
                                          const DescriptionFetchOptions& opt) {
    const auto& t = opt.timings;
    // A device may only point us at its own LAN address, never at this
    // machine's loopback services or at multicast/link-local hosts.
    if (!renderers::peer_host_allowed(location.host()))
        return reject(
            rejections, "other",
            fmt::format("Description URL host not allowed at {}", core::redact_url(location.text())));
    const std::string& loc = location.text();

    auto res = fetch_description(location, t, rejections);
    if (!res) return std::unexpected(res.error());
    // A reference into the response, which must stay alive and unmoved until the traits have been
    // read from it.
    const std::string& body = res->body;

    // Parsed once: every reading below comes from this tree.
    const auto tree = parse_description_tree(body);
    if (!tree)
        return reject(rejections, "description-parse",
                      fmt::format("Could not parse UPnP description XML from {}", loc));
    const ParsedDescription p = parsed_description(*tree);
    // Tested before the UDN, so a description lacking both is counted under friendly-name alone.
    if (p.friendly_name.empty())
        return reject(
            rejections, "friendly-name",
            fmt::format("No friendlyName at {} (UDN={}, mfr={}, model={}) — would show raw ID in UI", loc,
                        p.udn, p.manufacturer, p.model_name));
    if (p.udn.empty())
        return reject(
            rejections, "udn",
            fmt::format("No UDN at {} (name={}) — cannot uniquely identify device", loc, p.friendly_name));

    const std::string& ip = location.host();
    // Every endpoint a description names must be on the description's host,
    // and is sent as read there.
    const std::string endpoint_base = description_base_url(location, p.url_base);
    // Yields nothing for a URL on another host, so a refused endpoint looks the same as an absent
    // one to everything below.
    auto endpoint = [&](std::string_view raw) { return description_endpoint_url(endpoint_base, ip, raw); };
    // The record keeps text: "" for an endpoint refused or absent.
    auto resolve = [&](std::string_view raw) {
        auto url = endpoint(raw);
        return url ? url->text() : std::string();
    };
    const auto avt = endpoint(p.avtransport_control_url);
    const auto oh_url = endpoint(p.openhome_playlist_url);
    // Either endpoint is enough to play. A satellite is looked for only when both are missing, so
    // a device with a usable endpoint goes on as a renderer.
    if (!avt && !oh_url) {
        if (auto sat = bonded_satellite_name(*tree)) {
            record_description_failure(rejections, kBondedSatelliteKind);
            return BondedSatellite{*sat};
        }
        return reject(
            rejections, "avtransport-service",
            fmt::format("No AVTransport or OpenHome Playlist service at {} ({}) — not an audio renderer", loc,
                        p.friendly_name));
    }

    std::string volume_raw = p.rendering_control_url;
    // The fallback depends on the raw text, before the host check. A RenderingControl URL that is
    // present but refused is not replaced by the group one, and the record then has no volume URL.
    if (volume_raw.empty() && !p.group_rendering_control_url.empty()) {
        VLOG_INFO(kTarget, "Volume URL: only GroupRenderingControl found for {}, using as fallback",
                  p.friendly_name);
        volume_raw = p.group_rendering_control_url;
    }

    const DeviceTraits traits = device_traits(p, body);
    const bool roon_ready = traits.roon_ready;
    const bool stop_for_pause = traits.stop_for_pause;

    const auto cm_url = endpoint(p.connection_manager_control_url);
    const auto scpd_url = endpoint(avtransport_scpd_url(*tree));

    // The three probes run side by side; none can fail the fetch.
    auto raat = std::async(std::launch::async, [&] {
        // Without a probe function the result keeps its defaults, and raat_probed stays false to
        // show that nobody asked.
        if (!opt.raat_probe) return RaatProbeResult{};
        return opt.raat_probe(ip, p.friendly_name, p.udn, roon_ready);
    });
    // The async policy forces real threads; a deferred task would run only inside get(), one after
    // another. The lambdas borrow this function's locals, which holds because each future is
    // waited for before the function ends.
    auto sink_f =
        std::async(std::launch::async, [&] { return sink_for_description(cm_url, p.friendly_name, t.soap); });
    auto next_f = std::async(std::launch::async,
                             [&] { return set_next_for_description(scpd_url, p.friendly_name, t.scpd); });
    // The wait lasts about as long as the slowest probe, not the sum of the three.
    const RaatProbeResult raat_r = raat.get();
    std::vector<std::string> sink = sink_f.get();
    const bool set_next = next_f.get();

    renderers::Renderer r;
    r.id = p.udn;
    r.name = p.friendly_name;
    r.location = location;
    r.control_url = avt;
    r.volume_url = endpoint(volume_raw);
    r.cm_url = cm_url;
    r.ip = ip;
    r.model = p.model_name;
    r.manufacturer = p.manufacturer;
    r.orvanta_ipc_port = raat_r.orvanta_ipc_port;
    r.raat_port = raat_r.raat_port;
    r.raat_probed = raat_r.raat_probed;
    r.is_roon_ready = roon_ready;
    r.uses_stop_for_pause = stop_for_pause;
    // Caps stay unset when no protocols were learned, which keeps unknown apart from a derived
    // answer. They must be derived before the list is moved into the record below.
    if (!sink.empty()) {
        r.caps = renderers::derive_caps_from_sink_protocols(sink);
        VLOG_INFO(kTarget, "[caps] {} ({}): {} entries, {} MIMEs, {} DLNA profiles, native_dsd={}",
                  p.friendly_name, ip, r.caps->entries.size(), r.caps->mime_types.size(),
                  r.caps->dlna_profiles.size(), r.caps->advertises_native_dsd);
    }
    r.sink_protocols = std::move(sink);
    r.fixed_volume = raat_r.fixed_volume || contains(renderers::unicode_lower(p.friendly_name), "palomek");
    if (!p.icon_url.empty()) {
        // The page loads the icon: it must come from the device itself.
        r.icon_url = resolve(p.icon_url);
        if (!r.icon_url.empty())
            VLOG_DEBUG(kTarget, "Icon URL for {}: {} ({}x{})", p.friendly_name, r.icon_url, p.icon_width,
                       p.icon_width);
    }
    const bool has_avt = avt.has_value();
    const bool has_oh = oh_url.has_value();
    std::vector<UpnpServiceInfo> services;
    // Takes a copy because its URLs are rewritten. A service whose URLs are refused stays in the
    // list with empty ones.
    for (auto s : description_services(*tree)) {
        s.control_url = resolve(s.control_url);
        s.event_sub_url = resolve(s.event_sub_url);
        services.push_back(std::move(s));
    }
    const auto oh_services = collect_openhome_services(services);
    // AVTransport wins when both are present. As a device with neither has already been turned
    // away, OpenHome is chosen exactly when there is a playlist endpoint and no AVTransport.
    r.transport_type = has_avt || !has_oh ? renderers::Family::Upnp : renderers::Family::OpenHome;
    // Only logs; the choice was made above and is the same for other devices with both services.
    if (has_avt && has_oh && is_dual_stack_player(p.manufacturer, p.model_name, p.friendly_name))
        VLOG_INFO(kLogicTarget,
                  "[upnp] transport_preference device='{}' choice=upnp_av reason=volumio_dual_stack",
                  p.friendly_name);
    if (has_oh)
        VLOG_INFO(kTarget, "OpenHome Playlist service found for {} at {} (has_avt={})", p.friendly_name,
                  oh_url->text(), has_avt);
    if (!has_avt) r.openhome_playlist_url = oh_url;
    r.can_play = has_avt || has_oh;
    r.avt_supports_set_next = set_next;
    // Must precede the detection line, which reports from the record itself.
    apply_openhome_services(r, oh_services);
    log_openhome_detection(r);
    return r;
}

}  // namespace velmora::upnp
