#include "proxy/upstream_headers.hpp"

#include <cctype>

namespace velmora::proxy {

bool visible_ascii(std::string_view v) noexcept {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

std::optional<std::string> first_header(const core::HttpHeaders& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        if (k.size() != name.size()) continue;
        bool eq = true;
        for (std::size_t i = 0; i < k.size() && eq; ++i)
            eq = std::tolower(static_cast<unsigned char>(k[i])) ==
                 std::tolower(static_cast<unsigned char>(name[i]));
        if (eq) return v;
    }
    return std::nullopt;
}

}  // namespace velmora::proxy
