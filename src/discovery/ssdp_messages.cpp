#include "discovery/ssdp_messages.hpp"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/netif/netif.hpp"
#include "renderers/peer_policy.hpp"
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
    return fmt::format("{}.{}.{}.1-254", (p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
}

std::optional<std::string> location_from_sender(std::string_view location, std::uint32_t sender_addr) {
    if ((sender_addr >> 24) == 127 || sender_addr == 0) return std::nullopt;
    auto parsed = boost::urls::parse_uri(core::trim(location));
    if (!parsed) return std::nullopt;
    const auto& u = *parsed;
    if (u.scheme_id() != boost::urls::scheme::http || u.has_userinfo() ||
        u.host_type() != boost::urls::host_type::ipv4 || u.host_ipv4_address().to_uint() != sender_addr)
        return std::nullopt;
    // The path must begin the moment the authority ends: this URL reader
    // takes "http://a.b.c.dxyz/" for host a.b.c.d and path "xyz/", where
    // others read the host "a.b.c.dxyz".
    if (!u.encoded_path().empty() && !u.encoded_path().starts_with('/')) return std::nullopt;
    std::string url = "http://" + u.host_ipv4_address().to_string();
    if (u.has_port()) {
        if (u.port().empty()) return std::nullopt;
        url += ":" + std::string(u.port());
    }
    url += u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
    if (u.has_query()) url += "?" + std::string(u.encoded_query());
    return url;
}

}  // namespace velmora::discovery
