/*
 * Builds the SOOD query and turns received SOOD datagrams into device records. One bounds-checked
 * walk over the length-prefixed properties feeds both the property map and the port lookup, and
 * the record builder picks name, id, model, manufacturer and port from the result. A get_info JSON
 * answer can afterwards replace the name and fill a model or manufacturer that is still empty. The
 * other functions read the renderer registry, judge whether a device is Roon-ready, split a
 * location URL and write log texts.
 */
#include "discovery/sood_messages.hpp"

#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/ascii.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "renderers/renderer_capabilities.hpp"
#include "renderers/text.hpp"

namespace velmora::discovery {

namespace {
constexpr const char* kTarget = "velmora_connector_core::upnp";
constexpr std::size_t kHeader = 6;

// Framing: one length byte, the name, two length bytes with the high one first, the value. The
// 36-character service id is thus preceded by 0x00 0x24. Names must stay within 255 bytes and
// values within 65535, because the lengths are cut to fit while the text is appended whole.
void append_property(std::vector<std::uint8_t>& out, std::string_view name, std::string_view value) {
    out.push_back(static_cast<std::uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(static_cast<std::uint8_t>(value.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(value.size() & 0xff));
    out.insert(out.end(), value.begin(), value.end());
}

// The size test covers the whole 6-byte header, so a caller may read bytes 4 and 5 once this has
// returned true.
bool has_magic(std::span<const std::uint8_t> d) {
    return d.size() >= kHeader && d[0] == 'S' && d[1] == 'O' && d[2] == 'O' && d[3] == 'D';
}

// A view, not a copy: it is valid only as long as the datagram buffer.
std::string_view as_text(std::span<const std::uint8_t> d) {
    return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// Walks the property framing; `visit(name, value)` returns true to stop.
template <class Visit>
void walk_properties(std::span<const std::uint8_t> d, Visit&& visit) {
    const std::size_t len = d.size();
    std::size_t p = kHeader;
    while (p < len) {
        const std::size_t n = d[p];
        // The name must fit first, then the two length bytes behind it, before either of those is
        // read. A truncated property ends the walk, and what was visited before it still counts.
        if (len < p + n + 1) return;
        if (len < p + n + 3) return;
        const std::size_t m = (std::size_t{d[p + n + 1]} << 8) | d[p + n + 2];
        if (p + n + 3 + m > len) return;
        const std::string_view name = as_text(d.subspan(p + 1, n));
        const std::string_view value = as_text(d.subspan(p + n + 3, m));
        if (visit(name, value)) return;
        // With p=6, an 8-byte name and a 4-byte value, the name is at 7..14, its value length at
        // 15..16, the value at 17..20 and the next property at 6+8+3+4=21. The step is at least 3,
        // so the walk ends even on empty names and values.
        p += n + 3 + m;
    }
}

// The pointer leads into the map and is valid only while that entry exists.
const std::string* find(const SoodProperties& p, std::string_view key) {
    auto it = p.find(std::string(key));
    return it == p.end() ? nullptr : &it->second;
}

// A key that is present with an empty value still wins: an empty "model" hides a filled
// "model_name".
std::string first_present(const SoodProperties& p, std::initializer_list<std::string_view> keys) {
    for (auto k : keys)
        if (const auto* v = find(p, k)) return *v;
    return {};
}

}  // namespace

std::vector<std::uint8_t> build_sood_query() {
    std::vector<std::uint8_t> out{'S', 'O', 'O', 'D', 2, 'Q'};
    append_property(out, "service_id", kSoodServiceId);
    // A new random id for each query, so no two queries are byte-identical.
    append_property(out, "_tid", core::uuid_v4());
    return out;
}

SoodProperties parse_sood_properties(std::span<const std::uint8_t> d) {
    SoodProperties out;
    if (!has_magic(d)) return out;
    walk_properties(d, [&](std::string_view name, std::string_view value) {
        // A property whose name is empty or not valid UTF-8 is dropped, while an invalid value is
        // kept as an empty string. If a name occurs twice, the later value replaces the earlier
        // one.
        std::string n = core::is_valid_utf8(name) ? std::string(name) : std::string();
        if (!n.empty()) out[std::move(n)] = core::is_valid_utf8(value) ? std::string(value) : std::string();
        return false;
    });
    return out;
}

std::optional<std::uint16_t> parse_port_text(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    unsigned v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        // Testing after each digit keeps v at 655359 or less, so it cannot overflow however long
        // the text is. "65535" passes, "65536" fails at its last digit, and "0" is accepted as
        // port 0.
        if (v > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

std::optional<std::uint16_t> sood_tcp_port(std::span<const std::uint8_t> d) {
    if (!has_magic(d)) return std::nullopt;
    std::optional<std::uint16_t> port;
    walk_properties(d, [&](std::string_view name, std::string_view value) {
        if (name != "tcp_port") return false;
        port = parse_port_text(core::utf8_lossy(value));
        // A tcp_port that does not parse lets the walk go on, so a later property of the same name
        // can still supply the port.
        return port.has_value();
    });
    if (port) return port;
    // Fallback for a port sent as plain "tcp_port=9100" text instead of a framed property: the
    // whole datagram is cut at newlines and NUL bytes. The separator view needs its explicit
    // length of 2, or it would end before the NUL.
    const std::string text = core::utf8_lossy(as_text(d));
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(std::string_view("\n\0", 2), start);
        if (end == std::string::npos) end = text.size();
        const std::string_view piece = core::trim_unicode(std::string_view(text).substr(start, end - start));
        // The size test guards piece[8]. The '=' must follow the key directly, whereas spaces
        // after it are trimmed.
        if (piece.size() > 8 && piece.starts_with("tcp_port") && piece[8] == '=')
            if (auto p = parse_port_text(core::trim_unicode(piece.substr(9)))) return p;
        start = end + 1;
    }
    return std::nullopt;
}

bool is_sood_announcement(std::span<const std::uint8_t> d) {
    return has_magic(d) && d[4] == 2 && d[5] == 'R';
}

// Never fails: a datagram without the magic gives a record that holds just the address, with port
// 0 and no unique id.
SoodDeviceInfo sood_device_from_answer(std::string ip, std::span<const std::uint8_t> datagram) {
    SoodDeviceInfo dev;
    dev.ip = std::move(ip);
    dev.sood_fields = parse_sood_properties(datagram);
    const auto& p = dev.sood_fields;
    std::optional<std::uint16_t> port;
    if (const auto* v = find(p, "tcp_port")) port = parse_port_text(*v);
    // The map keeps just the last tcp_port, so when that one is missing or unreadable the datagram
    // itself is searched again, including its plain-text form.
    if (!port) port = sood_tcp_port(datagram);
    dev.raat_port = port.value_or(0);
    for (auto k : {"name", "display_name", "friendly_name", "hostname", "device_name", "auto_name",
                   "model_name", "model"}) {
        if (const auto* v = find(p, k); v && !v->empty()) {
            VLOG_DEBUG(kTarget, "SOOD scan: name from field '{}' = '{}' for {}", k, *v, dev.ip);
            dev.name = *v;
            break;
        }
    }
    // A unique_id that is present but empty still keeps _tid from being used; raat_renderer_id
    // then falls back to the address.
    if (const auto* v = find(p, "unique_id"))
        dev.unique_id = *v;
    else if (const auto* t = find(p, "_tid"))
        dev.unique_id = *t;
    dev.model = first_present(p, {"model", "model_name"});
    dev.manufacturer = first_present(p, {"manufacturer", "mfr", "vendor"});
    return dev;
}

std::string raat_renderer_id(const std::optional<std::string>& unique_id, std::string_view ip) {
    // An empty id counts as missing; otherwise all devices with an empty id would share the bare
    // prefix as their registry key.
    if (unique_id && !unique_id->empty()) return std::string(renderers::kRaatIdPrefix) + *unique_id;
    std::string dashed(ip);
    std::replace(dashed.begin(), dashed.end(), '.', '-');
    return std::string(renderers::kRaatIdPrefix) + dashed;
}

std::string format_sood_fields(const SoodProperties& fields) {
    std::vector<std::string> parts;
    for (const auto& [k, v] : fields) parts.push_back(fmt::format("\"{}\": \"{}\"", k, v));
    return fmt::format("{{{}}}", fmt::join(parts, ", "));
}

std::vector<std::string> sood_renderer_summary(const renderers::RendererRegistry& registry) {
    std::vector<std::string> out;
    for (const auto& [id, r] : registry) {
        const char* kind = r.raat_port ? "raat" : (r.is_roon_ready ? "raat-pending" : "upnp");
        out.push_back(fmt::format("{} ({}, {})", r.name, r.ip, kind));
    }
    return out;
}

// Entries with a RAAT id that cannot play and have neither a control URL nor an OpenHome playlist
// URL. Id and address are copied, so the result stays usable after the state lock is released.
std::vector<std::pair<std::string, std::string>> stale_raat_entries(
    const renderers::RendererRegistry& registry) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [id, r] : registry)
        if (renderers::has_raat_id(id) && !r.can_play && !r.control_url && !r.openhome_playlist_url)
            out.emplace_back(id, r.ip);
    return out;
}

// Depth-first search in which a numeric "value" of the object itself beats anything nested. If
// "value" is an object, it is searched like any other member: {"volume":{"value":{"value":-20}}}
// gives -20.
std::optional<double> find_nested_value_number(const core::Json& v) {
    if (v.is_object()) {
        if (auto it = v.find("value"); it != v.end() && it->is_number()) return it->get<double>();
        for (const auto& [k, member] : v.items())
            if (auto r = find_nested_value_number(member)) return r;
        return std::nullopt;
    }
    if (v.is_array()) {
        for (const auto& e : v)
            if (auto r = find_nested_value_number(e)) return r;
    }
    return std::nullopt;
}

void extract_name_from_json(SoodDeviceInfo& dev, const core::Json& answer) {
    const core::Json& src = (answer.is_object() && answer.contains("info")) ? answer["info"] : answer;
    std::string keys = "none";
    if (src.is_object()) {
        std::vector<std::string> names;
        for (const auto& [k, _] : src.items()) names.push_back(fmt::format("\"{}\"", k));
        keys = fmt::format("[{}]", fmt::join(names, ", "));
    }
    VLOG_INFO(kTarget,
              "extract_name_from_json for {}: inner keys={}, dev.name='{}', dev.model='{}', dev.mfr='{}'",
              dev.ip, keys, dev.name, dev.model, dev.manufacturer);
    if (src.is_object()) {
        // Replaces a name the device already has, unlike model and manufacturer below. Here
        // display_name precedes name, the reverse of the order used for SOOD properties. Empty or
        // non-string entries are passed over.
        for (auto k : {"display_name", "name", "friendly_name", "hostname", "device_name", "auto_name",
                       "model_name", "model"}) {
            auto it = src.find(k);
            if (it != src.end() && it->is_string() && !it->get<std::string>().empty()) {
                dev.name = it->get<std::string>();
                VLOG_DEBUG(kTarget, "SOOD: name from get_info[{}] = '{}' for {}", k, dev.name, dev.ip);
                break;
            }
        }
        auto take = [&](std::string& field, std::initializer_list<const char*> keys_in_order) {
            if (!field.empty()) return;
            for (auto k : keys_in_order) {
                auto it = src.find(k);
                // The first key that exists ends the search, even when its value is not a string:
                // with "model" null, "model_name" is not tried and the field stays empty.
                if (it == src.end()) continue;
                if (it->is_string()) field = it->get<std::string>();
                return;
            }
        };
        take(dev.model, {"model", "model_name"});
        take(dev.manufacturer, {"manufacturer", "vendor"});
    }
    VLOG_DEBUG(kTarget, "extract_name_from_json result for {}: name='{}', model='{}', mfr='{}'", dev.ip,
               dev.name, dev.model, dev.manufacturer);
}

bool is_roon_ready_sood_device(std::string_view name, std::string_view model, std::string_view manufacturer,
                               const SoodProperties& fields) {
    if (renderers::is_orvanta_device(name, model, manufacturer)) return true;
    const std::string n = renderers::unicode_lower(name), m = renderers::unicode_lower(model),
                      f = renderers::unicode_lower(manufacturer);
    std::string joined;
    for (const auto& [k, v] : fields) {
        // The space keeps a match from running across two values: "roon" followed by "ready"
        // becomes "roon ready", which neither test on the joined text accepts.
        if (!joined.empty()) joined += ' ';
        joined += core::ascii_lower(v);
    }
    auto has = [](std::string_view hay, std::string_view needle) {
        return hay.find(needle) != std::string_view::npos;
    };
    return has(f, "roon") || has(m, "roon") || has(n, "roon") || has(f, "eversolo") || has(n, "eversolo") ||
           has(joined, "roonready") || has(joined, "roon_ready");
}

// Port and path without query or fragment: after the scheme, "host:8080/desc.xml?v=1" gives {8080,
// "/desc.xml"}. Without a port the result is 80 whatever the scheme; a malformed location gives
// {0, "/"}, so port 0 can serve as the failure sign.
std::pair<std::uint16_t, std::string> location_port_and_path(std::string_view loc) {
    const auto fail = std::pair<std::uint16_t, std::string>{0, "/"};
    const auto scheme_end = loc.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return fail;
    std::string_view rest = loc.substr(scheme_end + 3);
    const auto path_start = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, path_start);
    std::string_view path_text = path_start == std::string_view::npos ? "/" : rest.substr(path_start);
    path_text = path_text.substr(0, path_text.find_first_of("?#"));
    std::string path(path_text.empty() ? std::string_view("/") : path_text);
    // User information goes first, or the colon in "user:word@host" would be taken for the port
    // separator.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty()) return fail;
    std::uint16_t port = 80;
    const auto bracket = authority.rfind(']');
    const auto colon = authority.rfind(':');
    // In a bracketed IPv6 host only a colon behind the ']' starts a port; the colons inside belong
    // to the address.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        const std::string_view digits = authority.substr(colon + 1);
        // "host:" with nothing after the colon keeps port 80.
        if (!digits.empty()) {
            auto v = core::parse_int<std::uint16_t>(digits);
            if (!v) return fail;
            port = *v;
        }
        if (colon == 0) return fail;
    }
    return {port, path};
}

void log_manual_probe_outcome(std::string_view ip, std::uint16_t port, std::string_view path,
                              std::string_view outcome, std::string_view detail) {
    VLOG_INFO(kTarget, "[discovery] manual_probe ip={} port={} path={} outcome={}{}", ip, port, path, outcome,
              detail.empty() ? std::string() : fmt::format(" detail={}", detail));
}

}  // namespace velmora::discovery
