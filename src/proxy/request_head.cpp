#include "proxy/request_head.hpp"

#include <algorithm>

#include "core/ascii.hpp"
#include "core/text.hpp"

namespace velmora::proxy {
namespace {

// RFC 9110 tchar.
bool is_tchar(char c) noexcept {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) noexcept {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar);
}

bool is_ctl(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

bool request_line_well_formed(std::string_view line) noexcept {
    const auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return false;
    const auto sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return false;
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (!is_token(method) || target.empty()) return false;
    if (std::any_of(target.begin(), target.end(), [](char c) { return c == ' ' || is_ctl(c); })) return false;
    return version.size() == 8 && version.starts_with("HTTP/") && is_digit(version[5]) && version[6] == '.' &&
           is_digit(version[7]);
}

bool header_line_well_formed(std::string_view line) noexcept {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return false;
    const std::string_view value = line.substr(colon + 1);
    return std::none_of(value.begin(), value.end(), [](char c) { return c != '\t' && is_ctl(c); });
}

// Where one reader of a request could find its body's end elsewhere than
// another: lengths that differ (in two fields or one list), or a length
// beside a transfer coding.
class BodyFraming {
  public:
    void see(std::string_view line) noexcept {
        const auto colon = line.find(':');
        const std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
        if (core::iequals_ascii(name, "transfer-encoding")) coded_ = true;
        if (!core::iequals_ascii(name, "content-length")) return;
        for_each_piece(value, ',', [&](std::string_view piece) {
            piece = core::trim(piece);
            if (length_ && *length_ != piece) conflict_ = true;
            length_ = piece;
        });
    }
    bool ambiguous() const noexcept { return conflict_ || (coded_ && length_); }

  private:
    std::optional<std::string_view> length_;
    bool coded_ = false, conflict_ = false;
};

}  // namespace

std::optional<HeadEnd> find_head_end(std::string_view buf) noexcept {
    auto crlf = buf.find("\r\n\r\n");
    auto lf = buf.find("\n\n");
    if (lf != std::string_view::npos && (crlf == std::string_view::npos || lf < crlf))
        return HeadEnd{lf, lf + 2};
    if (crlf != std::string_view::npos) return HeadEnd{crlf, crlf + 4};
    return std::nullopt;
}

bool request_complete(std::string_view buf, std::size_t max_body) noexcept {
    auto he = find_head_end(buf);
    if (!he) return false;
    std::string_view head = buf.substr(0, he->head_size);
    std::size_t want = 0;
    for_each_piece(head, '\n', [&](std::string_view line) {
        if (line.size() <= 15 || !core::iequals_ascii(line.substr(0, 15), "content-length:")) return;
        std::size_t n = 0;
        for (char c : core::trim(line.substr(15))) {
            if (c < '0' || c > '9') break;
            n = std::min<std::size_t>(n * 10 + static_cast<std::size_t>(c - '0'), max_body);
        }
        want = n;
    });
    return buf.size() - he->body_start >= want;
}

bool head_well_formed(std::string_view head) noexcept {
    bool first = true, ok = true;
    BodyFraming framing;
    for_each_piece(head, '\n', [&](std::string_view line) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        ok = ok && (first ? request_line_well_formed(line) : header_line_well_formed(line));
        if (ok && !first) framing.see(line);
        first = false;
    });
    return ok && !framing.ambiguous();
}

}  // namespace velmora::proxy
