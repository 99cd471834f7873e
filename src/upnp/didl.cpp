/*
 * Writes track metadata as DIDL-Lite XML and reads title and artist back out of such XML by plain
 * substring search, without a parser. Both builders start from the same opening tag and pass
 * titles and URLs through xml_escape. The full builder also takes a duration attribute prepared
 * beforehand and logs a summary once the XML is complete. Reading decodes entities first, then
 * looks for exact tags. Nothing here keeps state between calls.
 */
#include "upnp/didl.hpp"

#include <fmt/format.h>

#include "core/diagnostic_log.hpp"
#include "core/text.hpp"
#include "renderers/text.hpp"

namespace velmora::upnp {

namespace {
// Left without its closing '>' so that a builder can add further namespaces: the full item appends
// xmlns:dlna, the simple one closes the tag at once.
constexpr std::string_view kDidlOpen =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"";

// One pass over s: replaced text goes to out and is not searched again, so a replacement cannot
// form a new match within the same call. from must not be empty, or the search would stay at one
// position.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    for (std::size_t p; (p = s.find(from, i)) != std::string::npos; i = p + from.size()) {
        out.append(s, i, p - i);
        out.append(to);
    }
    out.append(s, i, std::string::npos);
    s = std::move(out);
}

// Takes the third colon-separated field: in "http-get:*:audio/flac:*" the colons sit at 8, 10 and
// 21, so ten characters from 11 give "audio/flac". With just two colons the rest of the string
// counts.
std::string content_type(std::string_view protocol_info) {
    auto a = protocol_info.find(':');
    if (a == std::string_view::npos) return "unknown";
    auto b = protocol_info.find(':', a + 1);
    if (b == std::string_view::npos) return "unknown";
    auto c = protocol_info.find(':', b + 1);
    return std::string(
        protocol_info.substr(b + 1, c == std::string_view::npos ? std::string_view::npos : c - b - 1));
}

template <class T>
core::Json nullable(const std::optional<T>& v) {
    return v ? core::Json(*v) : core::Json(nullptr);
}
}  // namespace

std::string xml_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // Compared as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative
        // and be dropped as controls.
        const auto u = static_cast<unsigned char>(c);
        // XML 1.0 has no place for C0 controls other than tab, LF and CR, nor
        // for U+FFFE and U+FFFF: renderers store such metadata garbled.
        if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
        // U+FFFE and U+FFFF are EF BF BE and EF BF BF in UTF-8; the 0xFE mask ignores the last bit
        // and so matches both. Two skipped here and one in the loop header pass all three bytes.
        if (u == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE) {
            i += 2;
            continue;
        }
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// The leading space lets the result follow the protocolInfo attribute directly. Hours are not
// padded, and a zero length leaves the attribute out altogether.
std::string didl_duration_attr(std::uint64_t seconds) {
    if (seconds == 0) return {};
    return fmt::format(" duration=\"{}:{:02}:{:02}.000\"", seconds / 3600, (seconds / 60) % 60, seconds % 60);
}

std::string build_didl_lite_metadata(const DidlItem& it) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    out += kDidlOpen;
    out += " xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\">";
    // Ids and protocolInfo can come from a renderer's own lists: escaped so
    // they cannot break out of their attribute.
    out += fmt::format("<item id=\"{}\" parentID=\"0\" restricted=\"1\">", xml_escape(it.item_id));
    out += fmt::format("<dc:title>{}</dc:title>", xml_escape(it.title));
    out += fmt::format("<dc:creator>{}</dc:creator>", xml_escape(it.artist));
    out += fmt::format("<upnp:artist>{}</upnp:artist>", xml_escape(it.artist));
    out += fmt::format("<upnp:album>{}</upnp:album>", xml_escape(it.album));
    if (it.album_art_url && !it.album_art_url->empty())
        out += fmt::format("<upnp:albumArtURI dlna:profileID=\"JPEG_TN\">{}</upnp:albumArtURI>",
                           xml_escape(*it.album_art_url));
    out += "<upnp:class>object.item.audioItem.musicTrack</upnp:class>";
    // The res start tag stays open here: the optional attributes below are added to it and the '>'
    // comes with the URL. duration_attr goes in unescaped because it is markup already.
    out += fmt::format("<res protocolInfo=\"{}\"{}", xml_escape(it.protocol_info), it.duration_attr);
    if (it.sample_frequency) out += fmt::format(" sampleFrequency=\"{}\"", *it.sample_frequency);
    if (it.bits_per_sample) out += fmt::format(" bitsPerSample=\"{}\"", *it.bits_per_sample);
    if (it.channels) out += fmt::format(" nrAudioChannels=\"{}\"", *it.channels);
    if (it.size) out += fmt::format(" size=\"{}\"", *it.size);
    out += fmt::format(">{}</res></item></DIDL-Lite>", xml_escape(it.resource_url));

    const std::string ct = content_type(it.protocol_info);
    core::Json data = core::Json::object();
    data["title"] = it.title;
    data["artist"] = it.artist;
    data["content_type"] = ct;
    data["duration_attr"] = it.duration_attr;
    data["url_length"] = it.resource_url.size();
    data["sample_rate"] = nullable(it.sample_frequency);
    data["bit_depth"] = nullable(it.bits_per_sample);
    data["channel_count"] = nullable(it.channels);
    data["file_size"] = nullable(it.size);
    core::write_diagnostic_event("info", "format", fmt::format("DIDL metadata: {} — {}", it.title, ct), data);
    return out;
}

std::string build_simple_didl(std::string_view title, std::string_view resource_url) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    out += kDidlOpen;
    out += ">";
    out += "<item id=\"1\" parentID=\"0\" restricted=\"1\">";
    out += fmt::format("<dc:title>{}</dc:title>", xml_escape(title));
    out += "<upnp:class>object.item.audioItem.musicTrack</upnp:class>";
    out += fmt::format("<res protocolInfo=\"http-get:*:audio/flac:*\">{}</res></item></DIDL-Lite>",
                       xml_escape(resource_url));
    return out;
}

// The tag must match to the letter, prefix included, and an opening tag with attributes is not
// found. The text comes back as written, entities and spaces included, and an empty element gives
// "" rather than nullopt.
std::optional<std::string> extract_element_text(std::string_view xml, std::string_view name) {
    const std::string open = fmt::format("<{}>", name);
    const std::string close = fmt::format("</{}>", name);
    auto a = xml.find(open);
    if (a == std::string_view::npos) return std::nullopt;
    auto b = xml.find(close, a + open.size());
    if (b == std::string_view::npos) return std::nullopt;
    return std::string(xml.substr(a + open.size(), b - a - open.size()));
}

TitleArtist parse_didl_title_artist(std::string_view metadata) {
    TitleArtist out;
    if (core::trim_unicode(metadata).empty()) return out;
    std::string text(metadata);
    replace_all(text, "&lt;", "<");
    replace_all(text, "&gt;", ">");
    // Decoded after &lt; and &gt;: a doubly escaped "&amp;lt;" ends as the text "&lt;" and cannot
    // become a tag for the search below.
    replace_all(text, "&amp;", "&");
    replace_all(text, "&quot;", "\"");
    replace_all(text, "&apos;", "'");
    auto nonempty = [](std::optional<std::string> v) -> std::optional<std::string> {
        if (!v) return std::nullopt;
        auto t = core::trim_unicode(*v);
        if (t.empty()) return std::nullopt;
        return std::string(t);
    };
    auto title = extract_element_text(text, "dc:title");
    // The fallback applies when dc:title is missing, not when it is blank: a blank one ends as no
    // title. The artist lookup works the same way.
    if (!title) title = extract_element_text(text, "title");
    out.title = nonempty(title);
    auto artist = extract_element_text(text, "upnp:artist");
    if (!artist) artist = extract_element_text(text, "dc:creator");
    out.artist = nonempty(artist);
    return out;
}

}  // namespace velmora::upnp
