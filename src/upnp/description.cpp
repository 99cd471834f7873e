/*
 * Turns a UPnP device description into renderer entry data. Walker collects the XML into a flat
 * list of devices, linked by index, and a list of services; parse_description_tree hands that tree
 * to the functions that choose the renderer device, flatten its fields, or look for OpenHome
 * services. The URL helpers resolve a description's relative paths and pass the result through
 * DeviceUrl::on_host with the device's host. The last group folds a freshly described Renderer
 * into a known one: OpenHome findings and transport_preference both write the transport family,
 * and a control URL outranks a playlist URL, so the order of those calls matters.
 */
#include "upnp/description.hpp"

#include <array>
#include <charconv>
#include <vector>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "renderers/device_url.hpp"
#include "renderers/renderer_capabilities.hpp"
#include "renderers/text.hpp"
#include "upnp/xml_walk.hpp"

namespace velmora::upnp {

namespace {
using renderers::contains;
constexpr const char* kLogicTarget = "velmora_connector_core::discovery_logic";
constexpr const char* kHealthTarget = "velmora_connector_core::discovery_health";

// Drops each occurrence from left to right, so "uuid:abc" gives "abc". The removed text must not
// be empty: find would then match at i itself and the loop would never advance.
std::string remove_all(std::string s, std::string_view what) {
    std::string out;
    std::size_t i = 0;
    for (std::size_t p; (p = s.find(what, i)) != std::string::npos; i = p + what.size())
        out.append(s, i, p - i);
    out.append(s, i, std::string::npos);
    return out;
}

// A width that does not parse counts as 0, the same as an icon that gives no width.
std::uint32_t parse_width(std::string_view v) {
    return core::parse_int_plus<std::uint32_t>(v).value_or(0);
}

// These values index the per-device arrays in flags_, whose size of 5 has to grow with any value
// added here.
enum Flag { kAvt, kRc, kGrc, kCm, kOh };

// Event walk over the parsed document in document order.
class Walker {
  public:
    // Devices stand in the order their elements open, so index 0 is the outermost first device.
    // Links between them are indexes because growing the vector would invalidate pointers.
    DescriptionTree tree;

    void start(std::string_view name) {
        if (name == "device") {
            std::size_t idx = tree.devices.size();
            tree.devices.emplace_back();
            if (!open_.empty()) tree.devices[open_.back()].children.push_back(idx);
            open_.push_back(idx);
            flags_.push_back({});
        } else if (name == "service") {
            // Clearing the flags here keeps a service that has no serviceType from filing its
            // controlURL under the type of the service before it.
            service_.emplace();
            if (!flags_.empty()) flags_.back() = {};
        } else if (name == "icon") {
            icon_open_ = true;
            icon_url_.clear();
            icon_width_ = 0;
        }
        current_ = std::string(name);
    }

    // Text is credited to the element opened last and to the innermost open device. Blank runs
    // between elements are dropped, and so is text that follows a closing tag, since end() clears
    // current_.
    void text(std::string_view raw) {
        auto t = core::trim(raw);
        if (t.empty() || current_.empty()) return;
        const std::string v(t);
        if (service_) {
            if (current_ == "SCPDURL")
                service_->scpd_url = v;
            else if (current_ == "controlURL")
                service_->control_url = v;
            else if (current_ == "serviceType")
                service_->service_type = v;
            else if (current_ == "eventSubURL")
                service_->event_sub_url = v;
        }
        // URLBase is read only outside any device, and the first non-empty one wins.
        if (open_.empty()) {
            if (current_ == "URLBase" && tree.url_base.empty()) tree.url_base = v;
            return;
        }
        auto& d = tree.devices[open_.back()];
        auto& f = flags_.back();
        if (current_ == "UDN") {
            // The first value wins for UDN, names, manufacturer and model, while deviceType keeps
            // the last one. The "uuid:" prefix is stripped so ids compare without it.
            if (d.udn.empty()) d.udn = remove_all(v, "uuid:");
        } else if (current_ == "url" && icon_open_) {
            icon_url_ = v;
        } else if (current_ == "width" && icon_open_) {
            icon_width_ = parse_width(v);
        } else if (current_ == "modelName") {
            if (d.model_name.empty()) d.model_name = v;
        } else if (current_ == "friendlyName") {
            if (d.friendly_name.empty()) d.friendly_name = v;
        } else if (current_ == "manufacturer") {
            if (d.manufacturer.empty()) d.manufacturer = v;
        } else if (current_ == "deviceType") {
            d.device_type = v;
        } else if (current_ == "serviceType") {
            f[kAvt] = contains(v, "AVTransport");
            f[kGrc] = contains(v, "GroupRenderingControl");
            // "GroupRenderingControl" contains "RenderingControl", so the group service must be
            // excluded here or its URL could land in the plain rendering control field.
            f[kRc] = contains(v, "RenderingControl") && !contains(v, "GroupRenderingControl");
            f[kCm] = contains(v, "ConnectionManager");
            f[kOh] = contains(v, "av-openhome-org") && contains(v, "Playlist");
        } else if (current_ == "controlURL") {
            std::pair<Flag, std::string*> order[] = {{kAvt, &d.avtransport_control_url},
                                                     {kOh, &d.openhome_playlist_control_url},
                                                     {kRc, &d.rendering_control_url},
                                                     {kGrc, &d.group_rendering_control_url},
                                                     {kCm, &d.connection_manager_control_url}};
            // Only a field that is still empty is filled, so a second AVTransport service in one
            // device leaves the first one's URL in place.
            for (auto& [flag, field] : order) {
                if (f[flag] && field->empty()) {
                    *field = v;
                    break;
                }
            }
        }
    }

    void end(std::string_view name) {
        if (name == "icon" && icon_open_) {
            commit_icon();
        } else if (name == "service" && service_) {
            if (!open_.empty()) {
                auto& d = tree.devices[open_.back()];
                const auto& st = service_->service_type;
                std::string* field = nullptr;
                // Second chance for a service that lists controlURL before serviceType: when its
                // URL was read in text() no flag was set yet, so nothing was stored. By now both
                // values are in service_. The group test comes before the plain RenderingControl
                // test because the longer name contains the shorter.
                if (contains(st, "AVTransport"))
                    field = &d.avtransport_control_url;
                else if (contains(st, "av-openhome-org") && contains(st, "Playlist"))
                    field = &d.openhome_playlist_control_url;
                else if (contains(st, "GroupRenderingControl"))
                    field = &d.group_rendering_control_url;
                else if (contains(st, "RenderingControl"))
                    field = &d.rendering_control_url;
                else if (contains(st, "ConnectionManager"))
                    field = &d.connection_manager_control_url;
                if (field && field->empty()) *field = service_->control_url;
                flags_.back() = {};
            }
            // The service is recorded even when it matched no known type or stands outside any
            // device; collect_openhome_services and avtransport_scpd_url read this list later.
            tree.services.push_back(std::move(*service_));
            service_.reset();
        } else if (name == "device" && !open_.empty()) {
            // An icon that never saw its closing tag still belongs to this device, so it is
            // committed before the device leaves the stack.
            if (icon_open_) commit_icon();
            open_.pop_back();
            flags_.pop_back();
        }
        current_.clear();
    }

  private:
    // Keeps the widest icon, and the later one on a tie: widths 48, 120, 120 leave the third. An
    // icon without a width has 0, so it is kept only while no wider one has been seen. An icon
    // without a URL is ignored.
    void commit_icon() {
        if (!open_.empty()) {
            auto& d = tree.devices[open_.back()];
            if (!icon_url_.empty() && icon_width_ >= d.best_icon_width) {
                d.icon_url = icon_url_;
                d.best_icon_width = icon_width_;
            }
        }
        icon_open_ = false;
    }

    // Open devices from outermost to innermost, as indexes into tree.devices. It is pushed and
    // popped together with flags_, so a non-empty open_ means flags_.back() is valid.
    std::vector<std::size_t> open_;
    std::vector<std::array<bool, 5>> flags_;
    std::optional<DescriptionService> service_;
    std::string current_;
    bool icon_open_ = false;
    std::string icon_url_;
    std::uint32_t icon_width_ = 0;
};

// A device counts as playable through either AVTransport or an OpenHome playlist; volume or
// connection manager URLs alone do not count.
bool has_transport(const DescriptionDevice& d) {
    return !d.avtransport_control_url.empty() || !d.openhome_playlist_control_url.empty();
}

void first_nonempty(std::string& out, const std::string& v) {
    if (out.empty() && !v.empty()) out = v;
}
}  // namespace

// Gives no value when not one device element was found, so a returned tree has at least one device
// and callers may read devices[0]. Namespace prefixes are ignored because names are cut to their
// local part.
std::optional<DescriptionTree> parse_description_tree(std::string_view xml) {
    // Elements by local name; character data outside CDATA sections.
    struct Events final : XmlVisitor {
        Walker w;
        bool start(std::string_view name) override {
            w.start(xml_local_name(name));
            return true;
        }
        bool end(std::string_view name) override {
            w.end(xml_local_name(name));
            return true;
        }
        bool text(std::string_view t, bool cdata) override {
            if (!cdata) w.text(t);
            return true;
        }
    } events;
    walk_xml(xml, events);
    if (events.w.tree.devices.empty()) return std::nullopt;
    return std::move(events.w.tree);
}

// An index outside the list comes back unchanged. Example: device 0 has no transport and has
// children 1, a media server, and 2, a MediaRenderer with a control URL. Phase 0 skips 1 by its
// type and answers 2, which is returned.
std::size_t pick_renderer_device(const std::vector<DescriptionDevice>& devices, std::size_t index) {
    // Iterative form of the rule: the device itself when it has a transport,
    // else the first MediaRenderer child whose pick has one, else the first
    // child whose pick has one, else the device.
    if (index >= devices.size() || has_transport(devices[index])) return index;
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    struct Frame {
        // Phase 0 looks only at MediaRenderer children and phase 1 at all of them; pos is the next
        // child to try in the current phase.
        std::size_t dev;
        int phase;
        std::size_t pos;
    };
    // A device's pick never changes; remembering it keeps a chain of nested
    // renderer devices linear instead of exponential.
    std::vector<std::size_t> memo(devices.size(), kNone);
    std::vector<Frame> stack{{index, 0, 0}};
    std::size_t answer = kNone;  // pick of the child just finished
    while (true) {
        // The reference is taken anew on each turn because pushing or popping a frame invalidates
        // it.
        Frame& fr = stack.back();
        if (answer != kNone) {
            const std::size_t a = answer;
            answer = kNone;
            // A finished child whose pick has a transport settles the parent too, and the answer
            // travels up one frame per turn. Without a transport the answer is dropped and the
            // parent goes on with its next child.
            if (has_transport(devices[a])) {
                memo[fr.dev] = a;
                stack.pop_back();
                if (stack.empty()) return a;
                answer = a;
                continue;
            }
        }
        const auto& kids = devices[fr.dev].children;
        if (fr.pos >= kids.size()) {
            // No MediaRenderer child led to a transport, so the children are gone through once
            // more without the type filter.
            if (fr.phase == 0) {
                fr.phase = 1;
                fr.pos = 0;
                continue;
            }
            // Both phases came up empty, so the device answers with itself. The parent sees that
            // it has no transport and moves on.
            const std::size_t a = fr.dev;
            memo[fr.dev] = a;
            stack.pop_back();
            if (stack.empty()) return a;
            answer = a;
            continue;
        }
        const std::size_t child = kids[fr.pos++];
        if (fr.phase == 0 && !contains(devices[child].device_type, "MediaRenderer")) continue;
        if (has_transport(devices[child])) {
            answer = child;
        } else if (memo[child] != kNone) {
            answer = memo[child];
        } else {
            stack.push_back({child, 0, 0});
        }
    }
}

std::optional<ParsedDescription> parse_device_description(std::string_view xml) {
    auto tree = parse_description_tree(xml);
    if (!tree) return std::nullopt;
    return parsed_description(*tree);
}

// Needs a tree with at least one device. Names and ids come from the picked renderer device, with
// the root filling blanks. Endpoint URLs are instead the first non-empty ones in document order
// over all devices, so control and volume URLs may come from different embedded devices.
ParsedDescription parsed_description(const DescriptionTree& tree) {
    const auto& devs = tree.devices;
    const auto& root = devs[0];
    const auto& r = devs[pick_renderer_device(devs, 0)];
    ParsedDescription p;
    p.friendly_name = r.friendly_name.empty() ? root.friendly_name : r.friendly_name;
    p.udn = r.udn.empty() ? root.udn : r.udn;
    p.manufacturer = r.manufacturer.empty() ? root.manufacturer : r.manufacturer;
    p.model_name = r.model_name.empty() ? root.model_name : r.model_name;
    for (const auto& d : devs) {
        first_nonempty(p.avtransport_control_url, d.avtransport_control_url);
        first_nonempty(p.rendering_control_url, d.rendering_control_url);
        first_nonempty(p.group_rendering_control_url, d.group_rendering_control_url);
        first_nonempty(p.connection_manager_control_url, d.connection_manager_control_url);
        first_nonempty(p.openhome_playlist_url, d.openhome_playlist_control_url);
    }
    // The walk matched "Playlist" with its case; this fallback compares in lower case, so a type
    // ending in ":service:playlist:1" is still found. It also reaches services that stand outside
    // any device.
    if (p.openhome_playlist_url.empty()) {
        std::vector<UpnpServiceInfo> list;
        for (const auto& s : tree.services) list.push_back({s.service_type, s.control_url, s.event_sub_url});
        auto oh = collect_openhome_services(list);
        if (oh.playlist) p.openhome_playlist_url = oh.playlist->control_url;
    }
    p.icon_url = r.icon_url.empty() ? root.icon_url : r.icon_url;
    p.icon_width = std::max(r.best_icon_width, root.best_icon_width);
    p.url_base = tree.url_base;
    return p;
}

std::vector<UpnpServiceInfo> description_services(const DescriptionTree& tree) {
    std::vector<UpnpServiceInfo> out;
    for (const auto& s : tree.services) out.push_back({s.service_type, s.control_url, s.event_sub_url});
    return out;
}

// The first AVTransport service decides, even if its SCPD URL is empty; the result is also empty
// when there is no such service.
std::string avtransport_scpd_url(const DescriptionTree& tree) {
    for (const auto& s : tree.services)
        if (contains(s.service_type, "AVTransport")) return s.scpd_url;
    return {};
}

std::optional<std::string> bonded_satellite_name(std::string_view xml) {
    auto tree = parse_description_tree(xml);
    if (!tree) return std::nullopt;
    return bonded_satellite_name(*tree);
}

// Names a ZonePlayer that describes a MediaRenderer below it while no device in the tree offers a
// transport. A single AVTransport or playlist URL anywhere means it can be driven itself, and
// there is no value. A blank friendly name gives none either.
std::optional<std::string> bonded_satellite_name(const DescriptionTree& tree) {
    const auto& devs = tree.devices;
    if (!contains(devs[0].device_type, "ZonePlayer")) return std::nullopt;
    bool renderer_below = false;
    for (std::size_t i = 1; i < devs.size(); ++i)
        if (contains(devs[i].device_type, "MediaRenderer")) renderer_below = true;
    if (!renderer_below) return std::nullopt;
    for (const auto& d : devs)
        if (has_transport(d)) return std::nullopt;
    auto name = core::trim_unicode(devs[0].friendly_name);
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

// Text starting with "http" is returned unparsed. Otherwise the base must be an absolute URI, and
// the usual relative rules apply: against a base path of /xml/desc.xml, "ctl/avt" becomes
// /xml/ctl/avt and "/ctl/avt" stays /ctl/avt. Any failure gives an empty string.
std::string resolve_description_url(std::string_view base, std::string_view url) {
    if (url.empty()) return {};
    if (url.starts_with("http")) return std::string(url);
    auto b = boost::urls::parse_uri(base);
    auto ref = boost::urls::parse_uri_reference(url);
    if (!b || !ref) return {};
    boost::urls::url out;
    if (!boost::urls::resolve(*b, *ref, out)) return {};
    out.normalize();
    return std::string(out.buffer());
}

// URLBase is used only when on_host accepts it for the host the description was read from;
// otherwise relative URLs resolve against the description's own location.
std::string description_base_url(const renderers::DeviceUrl& location, std::string_view url_base) {
    const auto base = renderers::DeviceUrl::on_host(core::trim(url_base), location.host());
    return base ? base->text() : location.text();
}

// The host test runs after resolution, so it applies to absolute URLs from the description as well
// as relative ones.
std::optional<renderers::DeviceUrl> description_endpoint_url(std::string_view base, std::string_view host,
                                                             std::string_view url) {
    return renderers::DeviceUrl::on_host(resolve_description_url(base, url), host);
}

// Matches without regard to case: "urn:av-openhome-org:service:Playlist:1" is lowered, contains
// ":playlist" and gives "Playlist". Other OpenHome services give no value.
std::optional<std::string> openhome_service_kind(std::string_view service_type) {
    std::string t = core::ascii_lower(service_type);
    if (!contains(t, "av-openhome-org:service:")) return std::nullopt;
    if (contains(t, ":playlist")) return "Playlist";
    if (contains(t, ":product")) return "Product";
    if (contains(t, ":volume")) return "Volume";
    if (contains(t, ":info")) return "Info";
    if (contains(t, ":time")) return "Time";
    if (contains(t, ":transport")) return "Transport";
    return std::nullopt;
}

OpenHomeServices collect_openhome_services(const std::vector<UpnpServiceInfo>& services) {
    OpenHomeServices out;
    for (const auto& s : services) {
        auto kind = openhome_service_kind(s.service_type);
        // A service with a blank control URL is passed over, so a later one of the same kind can
        // still take the slot.
        if (!kind || core::trim_unicode(s.control_url).empty()) continue;
        // The last branch takes whatever is left, which is only "Transport" for the kinds
        // openhome_service_kind returns today. A new kind there needs its own branch here.
        std::optional<UpnpServiceInfo>* slot = *kind == "Playlist"  ? &out.playlist
                                               : *kind == "Product" ? &out.product
                                               : *kind == "Volume"  ? &out.volume
                                               : *kind == "Info"    ? &out.info
                                               : *kind == "Time"    ? &out.time
                                                                    : &out.transport;
        // The first usable service of a kind wins.
        if (!*slot) *slot = s;
    }
    return out;
}

namespace {
// A renderer found to offer an OpenHome playlist is driven over it, unless
// its family has a road of its own.
void adopt_openhome_family(Renderer& r) {
    switch (r.transport_type.family()) {
        case renderers::Family::Raat:
        case renderers::Family::Bluesound:
            return;
        case renderers::Family::Upnp:
        case renderers::Family::OpenHome:
        case renderers::Family::Orvanta:
        case renderers::Family::LocalNative:
        case renderers::Family::Unknown:
            r.transport_type = renderers::Family::OpenHome;
            return;
    }
}
}  // namespace

// Finding no services leaves earlier findings untouched. With a control URL present the playlist
// is only noted in oh_playlist_detected; the playlist endpoint and the family change only when
// AVTransport is missing.
void apply_openhome_services(Renderer& r, const OpenHomeServices& services) {
    if (!services.any()) return;
    r.oh_services = services;
    r.oh_playlist_detected = services.playlist ? services.playlist->control_url : std::string();
    if (services.playlist && !r.control_url) {
        r.openhome_playlist_url = renderers::DeviceUrl::on_host(services.playlist->control_url, r.ip);
        adopt_openhome_family(r);
    }
}

// Services are copied even without a playlist, but nothing further happens then. A playlist URL
// the entry already has is kept, and a new one is checked against the address of the renderer it
// was found on.
void merge_openhome_from(Renderer& r, const Renderer& o) {
    if (o.oh_services) r.oh_services = o.oh_services;
    if (o.oh_playlist_detected.empty()) return;
    r.oh_playlist_detected = o.oh_playlist_detected;
    if (r.control_url) return;
    if (!r.openhome_playlist_url)
        r.openhome_playlist_url = renderers::DeviceUrl::on_host(o.oh_playlist_detected, o.ip);
    adopt_openhome_family(r);
}

// Playlist is left out because the detection line reports it in fields of its own and lists these
// as the other services.
std::vector<std::string> openhome_service_names(const OpenHomeServices& s) {
    std::vector<std::string> out;
    if (s.product) out.push_back("Product");
    if (s.volume) out.push_back("Volume");
    if (s.info) out.push_back("Info");
    if (s.time) out.push_back("Time");
    if (s.transport) out.push_back("Transport");
    return out;
}

std::string openhome_detection_line(const Renderer& r) {
    std::string services;
    if (r.oh_services) {
        for (const auto& n : openhome_service_names(*r.oh_services)) {
            if (!services.empty()) services += ", ";
            services += n;
        }
    }
    if (services.empty()) services = "none";
    return fmt::format(
        "[OHDETECT] name='{}' manufacturer='{}' model='{}' has_avtransport={} has_oh_playlist={} "
        "oh_playlist_url='{}' other_oh_services=[{}]",
        r.name, r.manufacturer, r.model, r.control_url.has_value(), !r.oh_playlist_detected.empty(),
        r.oh_playlist_detected.empty() ? std::string_view("EMPTY") : std::string_view(r.oh_playlist_detected),
        services);
}

void log_openhome_detection(const Renderer& r) {
    VLOG_INFO(kHealthTarget, "{}", openhome_detection_line(r));
}

// "volumio" is looked for in all three texts, "moode" only in manufacturer and model.
bool is_dual_stack_player(std::string_view manufacturer, std::string_view model, std::string_view name) {
    auto mf = core::ascii_lower(manufacturer), md = core::ascii_lower(model), n = core::ascii_lower(name);
    return contains(mf, "volumio") || contains(md, "volumio") || contains(n, "volumio") ||
           contains(mf, "moode") || contains(md, "moode");
}

// Finds an entry at the same IP whose key is a RAAT id. If several match, the first in the
// registry's iteration order is returned, as a copy of its key.
std::optional<std::string> find_raat_twin_id(const renderers::RendererRegistry& registry, const Renderer& r) {
    for (const auto& [k, v] : registry)
        if (v.ip == r.ip && renderers::has_raat_id(k)) return k;
    return std::nullopt;
}

// Takes over the endpoints of description d and then derives can_play and the family from what e
// holds. Returns true only if a control or playlist URL was taken; a new volume or connection
// manager URL does not count.
bool transport_preference(Renderer& e, const Renderer& d) {
    // A description from another address changes nothing. An entry without an address passes, but
    // each endpoint must still match e.ip below.
    if (!e.ip.empty() && d.ip != e.ip) return false;
    // The description's endpoints were checked against its host: taken only
    // when that is still this entry's address.
    const auto on_entry_host = [&](const std::optional<renderers::DeviceUrl>& url) {
        return url && url->host() == e.ip;
    };
    bool taken = false;
    // The control URL is taken only along with a location, so the entry then also knows where to
    // read its description again.
    if (d.location) {
        e.location = d.location;
        if (on_entry_host(d.control_url)) {
            e.control_url = d.control_url;
            taken = true;
        }
    }
    if (on_entry_host(d.volume_url)) e.volume_url = d.volume_url;
    if (on_entry_host(d.cm_url)) e.cm_url = d.cm_url;
    if (on_entry_host(d.openhome_playlist_url)) {
        e.openhome_playlist_url = d.openhome_playlist_url;
        taken = true;
    }
    // The capabilities go with the protocol list they were copied beside, so both are taken
    // together and only while the entry has no list.
    if (!d.sink_protocols.empty() && e.sink_protocols.empty()) {
        e.sink_protocols = d.sink_protocols;
        e.caps = d.caps;
    }
    e.avt_supports_set_next = d.avt_supports_set_next;
    // Judged on the merged entry, so URLs it held before count as much as those just taken.
    const bool oh = e.openhome_playlist_url || !e.oh_playlist_detected.empty();
    e.can_play = e.control_url || oh;
    // AVTransport wins when both are available, and the family is set from the URLs alone,
    // replacing the earlier one.
    if (e.control_url) {
        e.transport_type = renderers::Family::Upnp;
        if (oh && is_dual_stack_player(e.manufacturer, e.model, e.name))
            VLOG_INFO(kLogicTarget,
                      "[upnp] transport_preference device='{}' choice=upnp_av reason=volumio_dual_stack",
                      e.name);
    } else {
        e.transport_type = oh ? renderers::Family::OpenHome : renderers::Family::Upnp;
    }
    return taken;
}

// Folds a description into a known entry, mostly filling blanks rather than replacing. The steps
// depend on order: a dropped control URL opens the way for the OpenHome merge, and
// transport_preference runs after it so that a described control URL can turn the family back to
// Upnp.
void merge_described_renderer(Renderer& k, const Renderer& d) {
    // A control URL of this fixed form with no location behind it did not come with a description,
    // so it gives way to what the description says.
    if (!k.location && k.control_url && is_sonos_style_control_url(*k.control_url, k.ip)) {
        k.control_url.reset();
        k.can_play = false;
    }
    merge_openhome_from(k, d);
    // A working control URL is kept unless the description brings one on the same host. When this
    // is skipped, the location and the volume and connection manager URLs also stay as they were.
    if (!k.control_url || (d.control_url && d.control_url->host() == k.ip)) transport_preference(k, d);
    // A name that is still the placeholder id.
    if (k.name.empty() || renderers::has_raat_id(k.name)) k.name = d.name;
    if (k.model.empty()) k.model = d.model;
    if (k.manufacturer.empty()) k.manufacturer = d.manufacturer;
    if (!d.icon_url.empty() && k.icon_url.empty()) k.icon_url = d.icon_url;
    k.uses_stop_for_pause = d.uses_stop_for_pause;
    if (d.raat_port && !k.raat_port) k.raat_port = d.raat_port;
    k.is_roon_ready = k.is_roon_ready || d.is_roon_ready;
    // Checked last because it depends on the name, model and manufacturer filled in above and on
    // the family just chosen.
    if (!renderers::is_orvanta_device(k.name, k.model, k.manufacturer) &&
        (k.transport_type == renderers::Family::OpenHome || k.transport_type == renderers::Family::Upnp))
        k.is_roon_ready = false;
}

// The address is set first because transport_preference rejects a description whose IP differs
// from the entry's. The old endpoints are cleared since they point at the former address and would
// otherwise still count towards can_play and the family.
void follow_moved_renderer(Renderer& known, const Renderer& described) {
    known.ip = described.ip;
    known.control_url.reset();
    known.volume_url.reset();
    known.cm_url.reset();
    known.openhome_playlist_url.reset();
    known.can_play = false;
    transport_preference(known, described);
    merge_openhome_from(known, described);
}

// Host, exact path and one of the two ports must all match; the same path with a query string or
// on another port is not this form.
bool is_sonos_style_control_url(const renderers::DeviceUrl& control_url, std::string_view host) {
    if (control_url.host() != host) return false;
    if (control_url.target() != "/MediaRenderer/AVTransport/Control") return false;
    return control_url.port() == 1400 || control_url.port() == 38400;
}

}  // namespace velmora::upnp
