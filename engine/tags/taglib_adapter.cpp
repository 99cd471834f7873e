#include "engine/tags/taglib_adapter.hpp"

namespace velmora::engine::tags::detail {

namespace {

bool has_key(const TagItems& items, std::string_view k) {
    for (const auto& i : items)
        if (i.key == k) return true;
    return false;
}

void add_alias(TagItems& items, std::string_view from, std::string_view to) {
    if (has_key(items, to)) return;
    for (const auto& i : items)
        if (i.key == from) {
            items.push_back({std::string(to), i.text});
            return;
        }
}

void add_total_from_slash(TagItems& items, std::string_view number_key, std::string_view total_key) {
    if (has_key(items, total_key)) return;
    auto t = item_text(items, number_key);
    if (!t) return;
    auto slash = t->find('/');
    if (slash == std::string_view::npos) return;
    items.push_back({std::string(total_key), std::string(t->substr(slash + 1))});
}

// The keys whose items are aliases of generic ones.
constexpr std::string_view kAliasKeys[] = {"TOTALTRACKS", "TOTALDISCS", "ORIGINALYEAR"};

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
    for (auto name : key::kAll)
        if (key_is(k, name)) return name;
    for (auto name : kAliasKeys)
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
    add_alias(items, "TOTALTRACKS", key::kTrackTotal);
    add_alias(items, "TOTALDISCS", key::kDiscTotal);
    add_alias(items, "ORIGINALYEAR", key::kOriginalDate);
    add_total_from_slash(items, key::kTrackNumber, key::kTrackTotal);
    add_total_from_slash(items, key::kDiscNumber, key::kDiscTotal);
    return items;
}

}  // namespace velmora::engine::tags::detail
