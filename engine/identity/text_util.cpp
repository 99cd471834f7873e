#include "engine/identity/text_util.hpp"

#include <charconv>
#include <filesystem>
#include <limits>
#include <locale>

#include "core/utf8.hpp"
#include "engine/db/path_key.hpp"
#include "engine/db/stable_ids.hpp"

namespace velmora::engine::identity {

namespace {

using core::append_utf8;

// Decodes one UTF-8 character at s[i]; 0 length on an invalid sequence.
std::size_t utf8_char(std::string_view s, std::size_t i, char32_t& cp) noexcept {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
    unsigned char c = b(0);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF && cont(1)) {
        cp = ((c & 0x1F) << 6) | (b(1) & 0x3F);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2) && !(c == 0xE0 && b(1) < 0xA0) &&
        !(c == 0xED && b(1) >= 0xA0)) {
        cp = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3) && !(c == 0xF0 && b(1) < 0x90) &&
        !(c == 0xF4 && b(1) >= 0x90)) {
        cp = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
        return 4;
    }
    return 0;
}

bool is_white(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}


// Length of the white-space character ending at s[end-1], 0 when none.
std::size_t white_before(std::string_view s, std::size_t end) noexcept {
    for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
        char32_t cp = 0;
        std::size_t len = utf8_char(s, end - n, cp);
        if (len == n) return is_white(cp) ? n : 0;
    }
    return 0;
}

}  // namespace

std::string_view trim_ws(std::string_view s) noexcept {
    std::size_t b = 0;
    while (b < s.size()) {
        char32_t cp = 0;
        std::size_t len = utf8_char(s, b, cp);
        if (len == 0 || !is_white(cp)) break;
        b += len;
    }
    std::size_t e = s.size();
    while (e > b) {
        std::size_t n = white_before(s, e);
        if (n == 0) break;
        e -= n;
    }
    return s.substr(b, e - b);
}

std::string_view trim_nul(std::string_view s) noexcept {
    while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
    while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
    return s;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string unicode_lower(std::string_view s) {
    std::locale loc;
    try {
        loc = std::locale("C.UTF-8");  // our own; the process locale stays as it is
    } catch (const std::exception&) {
        return ascii_lower(s);
    }
    const auto& ct = std::use_facet<std::ctype<wchar_t>>(loc);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t len = utf8_char(s, i, cp);
        if (len == 0) {
            out.push_back(s[i++]);
            continue;
        }
        append_utf8(out, static_cast<char32_t>(ct.tolower(static_cast<wchar_t>(cp))));
        i += len;
    }
    return out;
}

bool is_valid_utf8(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        std::size_t n = utf8_char(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    return db::lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string utf16_lossy(std::span<const std::uint8_t> bytes, bool big_endian) {
    std::string out;
    std::size_t n = bytes.size() / 2;
    auto unit = [&](std::size_t i) -> char16_t {
        std::uint8_t a = bytes[2 * i], b = bytes[2 * i + 1];
        return big_endian ? static_cast<char16_t>((a << 8) | b) : static_cast<char16_t>((b << 8) | a);
    };
    for (std::size_t i = 0; i < n; ++i) {
        char16_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
            char16_t l = unit(i + 1);
            if (l >= 0xDC00 && l <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (l - 0xDC00));
                ++i;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF)
            append_utf8(out, 0xFFFD);
        else
            append_utf8(out, u);
    }
    return out;
}

std::vector<std::string_view> split_ws(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        std::size_t n = utf8_char(s, i, cp);
        bool white = n != 0 && is_white(cp);
        if (n == 0) n = 1;
        if (white) {
            if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += n;
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

std::optional<std::uint32_t> parse_u32_plus(std::string_view s) noexcept {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::int64_t> parse_i64(std::string_view s) noexcept { return db::parse_i64_strict(s); }

std::optional<std::string> lower_extension(std::string_view path) {
    std::string_view name = path;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
    std::string_view ext = name.substr(dot + 1);
    if (!is_valid_utf8(ext)) return std::nullopt;
    return ascii_lower(ext);
}

}  // namespace velmora::engine::identity
