/*
 * Turns a renderer's protocolInfo strings into structured capabilities and uses them to decide how
 * a track is served. Parsing yields entries plus sorted MIME and profile lists. Lookup widens a
 * MIME type to its aliases, searches the parsed entries and then the raw strings, and feeds both
 * the protocolInfo choice and the routing decision. Callers may pass no capabilities and rely on
 * the raw strings alone. The device tests at the end are separate substring checks on names,
 * models, manufacturers and ids.
 */
#include "renderers/renderer_capabilities.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "renderers/text.hpp"

namespace velmora::renderers {

namespace {
constexpr const char* kTarget = "velmora_connector_core::renderer_capabilities";

// Splits at ':' into at most four fields, the last keeping further colons.
std::vector<std::string_view> split4(std::string_view s) {
    // The views point into the caller's text and are valid while it lives. At least one field
    // comes back, even for empty text, so callers check the count before indexing.
    std::vector<std::string_view> out;
    while (out.size() < 3) {
        auto p = s.find(':');
        if (p == std::string_view::npos) break;
        out.push_back(s.substr(0, p));
        s.remove_prefix(p + 1);
    }
    out.push_back(s);
    return out;
}

std::string extension_lower(std::string_view path) {
    // The result has no dot: "a/Track.DSF" gives "dsf". A file named just ".dsf" has no extension
    // by std::filesystem rules and gives "".
    auto ext = std::filesystem::path(std::string(path)).extension().string();
    if (ext.empty()) return {};
    return core::ascii_lower(ext.substr(1));
}

bool is_aiff_path(std::string_view path) {
    auto e = extension_lower(path);
    return e == "aif" || e == "aiff" || e == "aifc";
}
}  // namespace

// Reads each string as protocol:network:mime:info and skips those that are blank, have fewer than
// three fields or have an empty MIME type. For "http-get:*:audio/flac:DLNA.ORG_PN=FLAC;rate=96000"
// the entry gets mime "audio/flac", dlna_pn "FLAC" and rate 96000, while channels and
// bits_per_sample stay unset.
SinkProtocols derive_caps_from_sink_protocols(std::span<const std::string> sink) {
    SinkProtocols caps;
    for (const auto& text : sink) {
        auto t = core::trim_unicode(text);
        if (t.empty()) continue;
        auto f = split4(t);
        if (f.size() < 3) continue;
        ProtocolInfoEntry e;
        e.protocol = std::string(core::trim_unicode(f[0]));
        e.network = std::string(core::trim_unicode(f[1]));
        e.mime = std::string(core::trim_unicode(f[2]));
        if (e.mime.empty()) continue;
        // A missing fourth field is treated like "*": no restrictions, so the optional fields stay
        // unset.
        std::string_view info = f.size() > 3 ? core::trim_unicode(f[3]) : std::string_view("*");
        if (info != "*") {
            while (!info.empty()) {
                auto sc = info.find(';');
                auto piece = core::trim_unicode(info.substr(0, sc));
                // Advances before any of the continue statements below, so a skipped piece cannot
                // make the loop run forever. Without a further ';' the rest becomes empty and this
                // is the last round.
                info = sc == std::string_view::npos ? std::string_view() : info.substr(sc + 1);
                if (piece.empty()) continue;
                auto eq = piece.find('=');
                if (eq == std::string_view::npos) continue;
                auto key = core::trim_unicode(piece.substr(0, eq));
                auto val = core::trim_unicode(piece.substr(eq + 1));
                if (val.empty()) continue;
                // Keys are compared with exact case and unknown ones are ignored. A number that
                // does not parse leaves its field as it was, and a repeated key overwrites the
                // earlier value.
                if (key == "rate") {
                    if (auto v = core::parse_int_plus<std::uint32_t>(val)) e.rate = v;
                } else if (key == "channels") {
                    if (auto v = core::parse_int_plus<std::uint16_t>(val)) e.channels = v;
                } else if (key == "bitsPerSample") {
                    if (auto v = core::parse_int_plus<std::uint16_t>(val)) e.bits_per_sample = v;
                } else if (key == "DLNA.ORG_PN") {
                    e.dlna_pn = std::string(val);
                } else if (key == "DLNA.ORG_FLAGS") {
                    e.dlna_flags = std::string(val);
                }
            }
        }
        // Keeps the trimmed entry whole, because find_sink_protocol hands this text back as the
        // protocolInfo.
        e.raw = std::string(t);
        caps.entries.push_back(std::move(e));
    }
    for (const auto& e : caps.entries) {
        caps.mime_types.push_back(e.mime);
        if (e.dlna_pn) caps.dlna_profiles.push_back(*e.dlna_pn);
        if (is_dsd_mime(e.mime)) caps.advertises_native_dsd = true;
    }
    auto sort_dedup = [](std::vector<std::string>& v) {
        // std::unique removes neighbouring duplicates only, hence the sort. The comparison is
        // case-sensitive, so "audio/FLAC" and "audio/flac" remain two entries.
        std::stable_sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
    };
    sort_dedup(caps.mime_types);
    sort_dedup(caps.dlna_profiles);
    return caps;
}

bool is_dsd_mime(std::string_view mime) noexcept {
    static constexpr std::string_view kDsd[] = {"audio/dsd",         "audio/dsf",        "audio/dff",
                                                "audio/x-dsd",       "audio/x-dsf",      "audio/x-dff",
                                                "application/x-dsf", "application/x-dff"};
    for (auto d : kDsd)
        if (core::iequals_ascii(mime, d)) return true;
    return false;
}

// Goes by the extension alone, without opening the file. Building the path can throw, so the
// failure is caught here to honour noexcept and the path counts as not DSD.
bool is_dsd_path(std::string_view path) noexcept {
    try {
        auto e = extension_lower(path);
        return e == "dsf" || e == "dff";
    } catch (...) {
        VLOG_DEBUG(kTarget, "DSD path check failed — treated as not DSD");
        return false;
    }
}

// Groups the MIME spellings that name the same format. The input must match with exact case, and a
// type in no group gives an empty list.
std::vector<std::string> mime_aliases(std::string_view m) {
    if (m == "audio/flac" || m == "audio/x-flac") return {"audio/flac", "audio/x-flac"};
    if (m == "audio/aiff" || m == "audio/x-aiff") return {"audio/aiff", "audio/x-aiff"};
    if (m == "audio/wav" || m == "audio/x-wav") return {"audio/wav", "audio/x-wav"};
    if (m == "audio/mp4" || m == "audio/x-m4a" || m == "audio/mp4a-latm")
        return {"audio/mp4", "audio/x-m4a", "audio/mp4a-latm"};
    if (m == "audio/mpeg" || m == "audio/mp3") return {"audio/mpeg", "audio/mp3"};
    // "audio/x-dsd" stands in both DSD lists but is tested only here, so as an input it gets the
    // DSF group; the DFF group merely offers it as a last spelling.
    if (m == "audio/dsf" || m == "audio/dsd" || m == "audio/x-dsf" || m == "audio/x-dsd" ||
        m == "application/x-dsf")
        return {"application/x-dsf", "audio/dsf", "audio/x-dsf", "audio/dsd", "audio/x-dsd"};
    if (m == "audio/dff" || m == "audio/x-dff" || m == "application/x-dff")
        return {"application/x-dff", "audio/dff", "audio/x-dff", "audio/x-dsd"};
    return {};
}

// Puts the caller's own spelling first and the rest of its group after it without repeats:
// "audio/x-flac" gives "audio/x-flac", "audio/flac".
std::vector<std::string> mime_candidates(std::string_view mime) {
    auto fam = mime_aliases(mime);
    // A type outside the known groups gives no candidates, not even itself, so find_sink_protocol
    // returns nothing for it.
    if (fam.empty()) return {};
    std::vector<std::string> out{std::string(mime)};
    for (auto& m : fam)
        if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(std::move(m));
    return out;
}

// Returns the candidate spelling that matched and the sink's full entry. The spelling is ours, so
// it may differ in case from the one in the entry.
std::optional<std::pair<std::string, std::string>> find_sink_protocol(
    std::string_view mime, const std::optional<SinkProtocols>& caps, std::span<const std::string> sink) {
    auto cands = mime_candidates(mime);
    if (caps) {
        // Candidates form the outer loop, so the preferred spelling wins over sink order: for
        // "audio/flac" and a sink listing "audio/x-flac" before "audio/flac", the second entry is
        // chosen.
        for (const auto& c : cands)
            for (const auto& e : caps->entries)
                if (core::iequals_ascii(e.mime, c)) return std::pair{c, e.raw};
    }
    // Also reached when capabilities exist but hold no match. Fields are not trimmed here, so a
    // MIME field with spaces around it can match only through the parsed entries.
    for (const auto& c : cands)
        for (const auto& text : sink) {
            auto f = split4(text);
            if (f.size() >= 3 && core::iequals_ascii(f[2], c)) return std::pair{c, text};
        }
    return std::nullopt;
}

bool sink_protocol_matches(std::string_view mime, const std::optional<SinkProtocols>& caps,
                           std::span<const std::string> sink) {
    return find_sink_protocol(mime, caps, sink).has_value();
}

// Gives an answer in every case: the sink's own entry on a match, otherwise a wildcard built from
// the MIME type, such as "http-get:*:audio/ogg:*".
SinkMatch match_sink_protocol(std::string_view mime, const std::optional<SinkProtocols>& caps,
                              std::span<const std::string> sink) {
    if (auto m = find_sink_protocol(mime, caps, sink)) {
        VLOG_INFO(kTarget, "[protocolInfo] matched sink protocol for {}: {}", m->first, m->second);
        return SinkMatch{m->first, m->second};
    }
    // An empty sink list means there was nothing to compare with, so no mismatch is reported for
    // it.
    if (!sink.empty()) {
        VLOG_INFO(kTarget, "[protocolInfo] no codec match in sink for {} — using wildcard", mime);
        core::Json data = core::Json::object();
        data["preferred_mime"] = std::string(mime);
        data["sink_protocol_count"] = sink.size();
        core::write_diagnostic_event(
            "warn", "format", fmt::format("Format mismatch: {} not in renderer protocols", mime), data);
    }
    return SinkMatch{std::string(mime), fmt::format("http-get:*:{}:*", mime)};
}

std::size_t advertised_mime_count(const std::optional<SinkProtocols>& caps,
                                  std::span<const std::string> sink) {
    // mime_types is already free of duplicates, so its size is the count. Otherwise distinct third
    // fields of the raw strings are counted, skipping empty ones.
    if (caps && !caps->mime_types.empty()) return caps->mime_types.size();
    std::vector<std::string_view> seen;
    for (const auto& text : sink) {
        auto f = split4(text);
        if (f.size() >= 3 && !f[2].empty() && std::find(seen.begin(), seen.end(), f[2]) == seen.end())
            seen.push_back(f[2]);
    }
    return seen.size();
}

// The order of the tests decides the outcome: a sink match comes first, then AIFF, DSD and WAV,
// and what is left goes out unchanged. The MIME count is used in the log lines and does not affect
// routing.
FormatRouting decide_transcode_for_renderer(std::string_view path, std::string_view mime,
                                            std::string_view renderer_name,
                                            const std::optional<SinkProtocols>& caps,
                                            std::span<const std::string> sink) {
    const std::size_t count = advertised_mime_count(caps, sink);
    const bool sink_info = !sink.empty() || (caps && !caps->entries.empty());
    const bool dsd = is_dsd_path(path) || is_dsd_mime(mime);
    const std::string m(mime);
    auto log = [&](std::string_view routing) {
        VLOG_INFO(kTarget, "renderer {} supports {} MIME types; file is {}; routing: {}", renderer_name,
                  count, mime, routing);
    };
    // Has to come before the format rules: an AIFF or DSD file the sink lists is sent as it is
    // instead of being transcoded or refused.
    if (sink_info && find_sink_protocol(mime, caps, sink)) {
        FormatRouting r{dsd ? "direct DSD" : "direct", m, std::nullopt, false};
        log(r.routing);
        return r;
    }
    // Either the extension or the MIME type is enough, so a ".aif" file with a generic type is
    // still transcoded. This applies without sink information too.
    if (is_aiff_path(path) || mime == "audio/x-aiff" || mime == "audio/aiff") {
        FormatRouting r{"transcode AIFF → FLAC", "audio/flac", std::nullopt, true};
        log(r.routing);
        return r;
    }
    // Reached when no sink entry matched, which includes a renderer that gave no sink information.
    // A set rejection is what tells the caller not to play; the text serves as both routing and
    // reason.
    if (dsd) {
        const char* text = "This device can't play DSD";
        VLOG_WARN(kTarget, "renderer {} supports {} MIME types; file is {}; routing: rejected — {}",
                  renderer_name, count, mime, text);
        return FormatRouting{text, m, std::string(text), false};
    }
    // Served the same way as the final fallback; only the routing text and log line differ.
    if (sink_info && (mime == "audio/wav" || mime == "audio/x-wav")) {
        VLOG_INFO(
            kTarget,
            "renderer {} supports {} MIME types; file is {}; routing: direct passthrough (WAV remux not "
            "implemented)",
            renderer_name, count, mime);
        return FormatRouting{"direct passthrough", m, std::nullopt, false};
    }
    VLOG_INFO(kTarget, "renderer {} supports {} MIME types; file is {}; routing: direct", renderer_name,
              count, mime);
    return FormatRouting{"direct", m, std::nullopt, false};
}

// Name and manufacturer are lowered before the test, but the id is compared as given, so it must
// contain "RINCON" in capitals.
bool is_sonos_device(std::string_view name, std::string_view manufacturer, std::string_view id) {
    auto n = unicode_lower(name);
    return contains(n, "sonos") || contains(n, "rincon") || contains(unicode_lower(manufacturer), "sonos") ||
           contains(id, "RINCON");
}

bool is_lyngdorf_device(std::string_view, std::string_view name, std::string_view manufacturer) {
    return contains(unicode_lower(name), "lyngdorf") || contains(unicode_lower(manufacturer), "lyngdorf");
}

bool is_orvanta_family_renderer(std::string_view name, std::string_view manufacturer, std::string_view model,
                                std::string_view id) {
    auto n = unicode_lower(name), mf = unicode_lower(manufacturer), md = unicode_lower(model),
         i = unicode_lower(id);
    if (contains(mf, "orvanta") || contains(mf, "hembrali")) return true;
    // A model containing "bridge" is enough by itself, whatever the manufacturer.
    if (contains(md, "orvanta") || contains(md, "bridge")) return true;
    if (contains(n, "marnesse") || contains(n, "kivo73")) return true;
    if (contains(md, "tqvx")) return true;
    if (contains(n, "tolvique") || contains(n, "palomek") || contains(n, "libresync") ||
        contains(n, "libre sync"))
        return true;
    return contains(i, "palomek");
}

bool is_non_avtransport_renderer(std::string_view id, const TransportType& transport_type) {
    auto i = unicode_lower(id);
    // The id prefix outranks the stored family: a renderer whose id begins with "raat-" is
    // reported as non-AVTransport even if its family is Upnp.
    if (i.starts_with("bluesound-") || has_raat_id(i)) return true;
    switch (transport_type.family()) {
        case Family::Raat:
        case Family::Orvanta:
        case Family::OpenHome:
        case Family::Bluesound:
        // Not known to speak AVTransport: never polled as if it did.
        case Family::Unknown:
            return true;
        case Family::Upnp:
        case Family::LocalNative:
            return false;
    }
    // Needed for a value outside the enumerators, which the switch does not cover.
    return false;
}

// Not simply a narrower is_orvanta_family_renderer: it ignores the id and a "bridge" model, yet
// accepts "rqf" in the name, which the other does not test.
bool is_orvanta_device(std::string_view name, std::string_view model, std::string_view manufacturer) {
    auto n = unicode_lower(name), md = unicode_lower(model), mf = unicode_lower(manufacturer);
    if (contains(mf, "orvanta") || contains(mf, "hembrali")) return true;
    for (auto tok : {"rqf", "palomek", "tolvique", "marnesse", "kivo73"})
        if (contains(n, tok)) return true;
    return contains(md, "tqvx");
}

}  // namespace velmora::renderers
