#include "engine/db/path_key.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/utf8.hpp"

namespace velmora::engine::db {

namespace {

// Decodes one scalar at i; advances i. Invalid sequences yield -1.
UChar32 next_cp(std::string_view s, std::size_t& i) {
    UChar32 c;
    int32_t idx = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), idx, static_cast<int32_t>(s.size()), c);
    i = static_cast<std::size_t>(idx);
    return c;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    return core::utf8_lossy(bytes);
}

// Leading white space never belongs to an absolute path; trailing white space
// is part of a Linux file name ("a.flac " and "a.flac" are two files), so it
// is kept unless the text is blank.
std::string to_native_separators(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t j = begin;
        UChar32 c = next_cp(text, j);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = j;
    }
    return std::string(text.substr(begin));
}

std::string display_path(const std::filesystem::path& p) {
    return lossy_utf8(p.native());
}

std::string native_path_string(const std::filesystem::path& p) {
    return to_native_separators(lossy_utf8(p.native()));
}

std::string path_key_for(std::string_view text) {
    std::string s = to_native_separators(text);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

std::filesystem::path normalize_native_path(const std::filesystem::path& p) {
    return p;
}

std::filesystem::path normalize_native_path(std::filesystem::path&& p) {
    return std::move(p);
}

std::optional<std::string> cap_skip_detail(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    std::string_view s = *text;
    std::size_t count = 0;
    std::size_t i = 0;
    std::size_t cut = 0;
    while (i < s.size()) {
        next_cp(s, i);
        ++count;
        if (count == 511) cut = i;
        if (count > 512) {
            std::string out(s.substr(0, cut));
            out += "\xE2\x80\xA6";
            return out;
        }
    }
    return std::string(s);
}

}  // namespace velmora::engine::db
