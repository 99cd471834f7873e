/*
 * Lower-cases UTF-8 text, using the plain ASCII routine when no byte is 0x80 or above and
 * otherwise ICU with the root locale, so the result does not depend on the user's language.
 */
#include "renderers/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace velmora::renderers {

std::string unicode_lower(std::string_view s) {
    bool ascii = true;
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) return core::ascii_lower(s);
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
    std::string out;
    u.toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

}  // namespace velmora::renderers
