#include "proxy/request_head.hpp"

#include <algorithm>
#include <limits>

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

// A Content-Length piece as a number: 1*DIGIT (held at `cap` once past it),
// nullopt for anything else ("+5", "0x5", "5 5", "").
std::optional<std::size_t> length_value(std::string_view text, std::size_t cap) noexcept {
    if (text.empty()) return std::nullopt;
    std::size_t n = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        const auto d = static_cast<std::size_t>(c - '0');
        n = n > (cap - d) / 10 ? cap : n * 10 + d;
    }
    return n;
}

// How the head frames its body. No route takes a chunked body, so any
// transfer coding is refused; lengths must be digits and all agree.
class BodyFraming {
  public:
    explicit BodyFraming(std::size_t cap) noexcept : cap_(cap) {}
    void see(std::string_view line) noexcept {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        const std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
        if (core::iequals_ascii(name, "transfer-encoding")) coded_ = true;
        if (!core::iequals_ascii(name, "content-length")) return;
        for_each_piece(value, ',', [&](std::string_view piece) {
            piece = core::trim(piece);
            const auto n = length_value(piece, cap_);
            if (!n || (text_ && *text_ != piece)) refused_ = true;
            text_ = piece;
            if (n) length_ = std::max(length_, *n);
        });
    }
    void see_head(std::string_view head) noexcept {
        bool first = true;
        for_each_piece(head, '\n', [&](std::string_view line) {
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (!first) see(line);
            first = false;
        });
    }
    // The head alone settles the answer: no body is worth waiting for.
    bool refused() const noexcept { return refused_ || coded_; }
    std::size_t length() const noexcept { return length_; }

  private:
    std::size_t cap_;
    std::optional<std::string_view> text_;
    std::size_t length_ = 0;
    bool coded_ = false, refused_ = false;
};

// A line that ends in a bare LF right before the CR LF of an empty line:
// neither head end matches it, and a client that mixes them is refused.
bool bare_lf_before_crlf(std::string_view buf) noexcept {
    for (auto at = buf.find("\n\r\n"); at != std::string_view::npos; at = buf.find("\n\r\n", at + 1))
        if (at == 0 || buf[at - 1] != '\r') return true;
    return false;
}

}  // namespace

std::optional<HeadEnd> find_head_end(std::string_view buf) noexcept {
    auto crlf = buf.find("\r\n\r\n");
    auto lf = buf.find("\n\n");
    if (lf != std::string_view::npos && (crlf == std::string_view::npos || lf < crlf))
        return HeadEnd{lf, lf + 2};
    if (crlf != std::string_view::npos) return HeadEnd{crlf, crlf + 4};
    return std::nullopt;
}

bool request_complete(std::string_view buf, std::size_t capacity) noexcept {
    auto he = find_head_end(buf);
    if (!he) return bare_lf_before_crlf(buf);
    BodyFraming framing(capacity + 1);
    framing.see_head(buf.substr(0, he->head_size));
    if (framing.refused() || !body_fits(buf, capacity)) return true;
    return buf.size() - he->body_start >= framing.length();
}

bool body_fits(std::string_view buf, std::size_t capacity) noexcept {
    auto he = find_head_end(buf);
    if (!he) return true;
    BodyFraming framing(capacity + 1);
    framing.see_head(buf.substr(0, he->head_size));
    return he->body_start <= capacity && framing.length() <= capacity - he->body_start;
}

bool head_well_formed(std::string_view request) noexcept {
    const auto he = find_head_end(request);
    if (!he) return false;
    const std::string_view head = request.substr(0, he->head_size);
    // Before a CR LF CR LF end the last line's own CR is not in the head: a
    // CR left at its end is a bare one. Before an LF LF end it is the line's.
    const bool crlf_end = request[he->head_size] == '\r';
    bool first = true, ok = true;
    BodyFraming framing(std::numeric_limits<std::size_t>::max());
    std::size_t at = 0;
    for_each_piece(head, '\n', [&](std::string_view line) {
        at += line.size() + 1;
        const bool last = at > head.size();
        if (line.ends_with('\r') && !(last && crlf_end)) line.remove_suffix(1);
        ok = ok && (first ? request_line_well_formed(line) : header_line_well_formed(line));
        if (ok && !first) framing.see(line);
        first = false;
    });
    return ok && !framing.refused();
}

}  // namespace velmora::proxy
