#include "proxy/upstream_headers.hpp"
#include "core/ascii.hpp"

#include <cctype>

namespace velmora::proxy {

bool visible_ascii(std::string_view v) noexcept {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

std::optional<std::string> first_header(const core::HttpHeaders& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        if (core::iequals_ascii(k, name)) return v;
    }
    return std::nullopt;
}

}  // namespace velmora::proxy
