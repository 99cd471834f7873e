#include "engine/tags/taglib_adapter.hpp"

namespace velmora::engine::tags::detail {

namespace {

// Whether TagLib's key is `name` (ASCII): the same test as on the key's UTF-8
// text, without converting it.
bool key_is(const TagLib::String& k, std::string_view name) {
    if (k.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (k[static_cast<int>(i)] != static_cast<wchar_t>(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// The name of a key the mapping reads; none for any other.
std::optional<std::string_view> read_key(const TagLib::String& k) {
    for (auto name : read_key_names())
        if (key_is(k, name)) return name;
    return std::nullopt;
}

// TagLib's UTF-8 text of a value: plain ASCII is copied across as it is the
// same bytes, anything else goes through TagLib's own conversion.
std::string utf8_text(const TagLib::String& s) {
    std::string out(s.size(), '\0');
    std::size_t i = 0;
    for (auto it = s.begin(); it != s.end(); ++it, ++i) {
        const wchar_t c = *it;
        if (c < 0 || c >= 0x80) return s.to8Bit(true);
        out[i] = static_cast<char>(c);
    }
    return out;
}

}  // namespace

TagItems items_from_properties(const TagLib::SimplePropertyMap& props) {
    TagItems items;
    items.reserve(props.size() + 2);
    for (const auto& [k, values] : props) {
        auto name = read_key(k);
        if (!name) continue;
        TagItem item;
        item.key = std::string(*name);
        if (!values.isEmpty()) item.text = utf8_text(values.front());
        items.push_back(std::move(item));
    }
    add_derived_items(items);
    return items;
}

}  // namespace velmora::engine::tags::detail
