/*
 * Writes SSDP search texts and reads the received ones. A datagram is decoded to text, a header
 * value is looked up in it, and a LOCATION becomes a URL only if it names the host that sent it.
 */
#include "discovery/ssdp_messages.hpp"

#include <fmt/format.h>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/parse.hpp>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/netif/netif.hpp"
#include "renderers/text.hpp"

namespace velmora::discovery {

std::string unicast_search(std::string_view target_ip) {
    return fmt::format(
        "M-SEARCH * HTTP/1.1\r\nHost: {}:1900\r\nMan: \"ssdp:discover\"\r\nMX: 2\r\nST: ssdp:all\r\n\r\n",
        target_ip);
}

std::string decode_datagram(std::span<const char> bytes) {
    return core::utf8_lossy(std::string_view(bytes.data(), bytes.size()));
}

std::optional<std::string> find_ssdp_header(std::string_view text, std::string_view name) {
    const std::string want = renderers::unicode_lower(name);
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        const bool last = end == std::string_view::npos;
        std::string_view line = text.substr(pos, last ? std::string_view::npos : end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A prefix test on the whole line: searching for "NT" also hits an "NTS:" line if that
        // comes first.
        if (renderers::unicode_lower(line).starts_with(want)) {
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) return std::nullopt;
            return std::string(core::trim_unicode(line.substr(colon + 1)));
        }
        if (last) break;
        pos = end + 1;
    }
    return std::nullopt;
}

std::string sweep_prefix_log_form(std::uint32_t p) {
    // Bits 16 to 23 hold the first octet, so a full IPv4 address has to be shifted right by 8
    // before it is passed in.
    return fmt::format("{}.{}.{}.1-254", (p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
}

std::optional<renderers::DeviceUrl> location_from_sender(std::string_view location,
                                                         std::uint32_t sender_addr) {
    if ((sender_addr >> 24) == 127 || sender_addr == 0) return std::nullopt;
    auto url = renderers::DeviceUrl::location(core::trim(location));
    if (!url) return std::nullopt;
    auto v4 = boost::urls::parse_ipv4_address(url->host());
    // Both sides are in host byte order. A host name fails the parse and is refused without being
    // resolved.
    if (!v4 || v4->to_uint() != sender_addr) return std::nullopt;
    return url;
}

}  // namespace velmora::discovery
