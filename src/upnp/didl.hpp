#pragma once
// DIDL-Lite track metadata as the program writes and reads it, and the XML
// escaping used for every text placed into SOAP arguments.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::upnp {

// Also drops what XML 1.0 does not allow in a document (C0 controls other
// than tab, LF and CR; U+FFFE, U+FFFF).
std::string xml_escape(std::string_view s);

struct DidlItem {
    std::string item_id = "1";  // "2" for a staged next track
    std::string title;
    std::string artist;
    std::string album;
    std::optional<std::string> album_art_url;
    std::string protocol_info;
    std::string duration_attr;  // "" or " duration=\"H:MM:SS.000\""
    std::string resource_url;
    std::optional<std::uint32_t> sample_frequency;
    std::optional<std::uint32_t> bits_per_sample;
    std::optional<std::uint32_t> channels;
    std::optional<std::uint64_t> size;
};

// The full item, one line; writes one "format" diagnostic event.
std::string build_didl_lite_metadata(const DidlItem& item);
// The small fixed-FLAC item.
std::string build_simple_didl(std::string_view title, std::string_view resource_url);
// " duration=\"1:02:05.000\"" from whole seconds; "" for 0.
std::string didl_duration_attr(std::uint64_t seconds);

struct TitleArtist {
    std::optional<std::string> title;
    std::optional<std::string> artist;
};
TitleArtist parse_didl_title_artist(std::string_view metadata);
std::optional<std::string> extract_element_text(std::string_view xml, std::string_view name);

}  // namespace velmora::upnp
