/*
 * Decodes, folds and cuts text taken from tags and paths, going on past malformed input instead of
 * failing. The loops step by decoded character or 16-bit unit, and what does not decode still
 * moves them forward. The functions that return views point into the caller's text, which must
 * outlive them.
 */
#include "engine/identity/text_util.hpp"

#include <filesystem>
#include <limits>
#include <locale>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "engine/db/path_key.hpp"

namespace velmora::engine::identity {

using core::append_utf8;

std::string_view trim_nul(std::string_view s) noexcept {
    while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
    while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
    return s;
}

std::string unicode_lower(std::string_view s) {
    std::locale loc;
    try {
        loc = std::locale("C.UTF-8");  // our own; the process locale stays as it is
    } catch (const std::exception&) {
        return ascii_lower(s);
    }
    // The facet belongs to loc, so loc must live as long as ct is used.
    const auto& ct = std::use_facet<std::ctype<wchar_t>>(loc);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t len = core::utf8_decode(s, i, cp);
        // Length 0 means no character decodes here; one byte is copied as it is and decoding
        // resumes at the next.
        if (len == 0) {
            out.push_back(s[i++]);
            continue;
        }
        // One character maps to one character, but its UTF-8 length may change, so the reserved
        // size is just a hint.
        append_utf8(out, static_cast<char32_t>(ct.tolower(static_cast<wchar_t>(cp))));
        i += len;
    }
    return out;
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
        // A high surrogate in the last unit has no partner to read and falls through to the
        // replacement below.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
            char16_t l = unit(i + 1);
            if (l >= 0xDC00 && l <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i
                // skips the low half, which would otherwise be replaced as unpaired.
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
    // npos means no piece is open, so runs of white space add nothing.
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        std::size_t n = core::utf8_decode(s, i, cp);
        bool white = n != 0 && core::is_unicode_space(cp);
        // An undecodable byte counts as one byte of a word, not as a separator.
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

std::optional<std::string> lower_extension(std::string_view path) {
    std::string_view name = path;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
    auto dot = name.rfind('.');
    // No extension for "name", ".flac" or "song."; "a.tar.gz" gives "gz". The directory is cut off
    // first, so a dot in it does not count.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
    std::string_view ext = name.substr(dot + 1);
    if (!is_valid_utf8(ext)) return std::nullopt;
    return ascii_lower(ext);
}

}  // namespace velmora::engine::identity
