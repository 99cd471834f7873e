/*
 * Turns boot snapshot records into ordered JSON and back, and decides which thumbnail keys a
 * captured tile may keep. Writing builds each tile's object, gathers them into the snapshot's
 * object and prints that as text; reading takes the same path in reverse, with the header's
 * JsonDecode specialisation handing the albums to the tile reader. The first member that fails to
 * decode ends the read with its error, so a caller gets a whole record or none. Member names stand
 * in the writer, in the reader's list of names and in its decode calls, so a renamed or added
 * member must change in all three.
 */
#include "library/read/boot_snapshot_record.hpp"

namespace velmora::library {

namespace {
// Moves a decoded member into place; its error otherwise.
template <class T, class R>
std::optional<core::Error> assign(T& target, R r) {
    // An empty optional means success, so the callers' "if (auto e = ...)" is entered only on
    // failure; the target is then left as it was.
    if (!r) return r.error();
    target = std::move(*r);
    return std::nullopt;
}
// White space beyond ASCII, as multi-byte sequences. None is the beginning of another, so the
// order of the table does not affect the match.
constexpr std::string_view kWide[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                      "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
                                      "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

// True when every character is Unicode white space (or there is none).
bool only_white_space(std::string_view s) {
    while (!s.empty()) {
        const unsigned char c = static_cast<unsigned char>(s.front());
        // The range 0x09 to 0x0D covers tab, line feed, vertical tab, form feed and carriage
        // return.
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
            s.remove_prefix(1);
            continue;
        }
        bool wide = false;
        for (auto w : kWide)
            if (s.starts_with(w)) {
                s.remove_prefix(w.size());
                wide = true;
                break;
            }
        // One character that is not white space settles the answer, so the rest of the text is not
        // looked at.
        if (!wide) return false;
    }
    return true;
}
}  // namespace

SnapshotAlbumTile SnapshotAlbumTile::captured(std::string id, std::string title, std::string artist_name,
                                              std::optional<std::int64_t> year,
                                              std::optional<std::string> thumb_hash) {
    // The tile starts as a placeholder without a key and changes only if the key passes the test
    // below.
    SnapshotAlbumTile t{std::move(id), std::move(title), std::move(artist_name), year, std::nullopt, true};
    // A missing, empty, blank or placeholder key leaves the tile as it started: "  " gives no key
    // and placeholder true. A kept key is stored untrimmed, and key and flag change together, so a
    // captured tile has either a key or the flag.
    if (thumb_hash && !only_white_space(*thumb_hash) && *thumb_hash != kPlaceholderThumbHash) {
        t.cover_art_thumb_hash = std::move(thumb_hash);
        t.placeholder = false;
    }
    return t;
}

core::OrderedJson SnapshotAlbumTile::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["id"] = id;
    j["title"] = title;
    j["artist_name"] = artist_name;
    core::put_optional(j, "year", year);
    core::put_optional(j, "cover_art_thumb_hash", cover_art_thumb_hash);
    j["placeholder"] = placeholder;
    return j;
}

core::Result<SnapshotAlbumTile> SnapshotAlbumTile::from_json(const core::Json& v) {
    auto rr = core::RecordReader::open(
        v, "struct SnapshotAlbumTile",
        {"id", "title", "artist_name", "year", "cover_art_thumb_hash", "placeholder"}, 3);
    if (!rr) return std::unexpected(rr.error());
    SnapshotAlbumTile out;
    if (auto e = assign(out.id, rr->required<std::string>("id"))) return std::unexpected(*e);
    if (auto e = assign(out.title, rr->required<std::string>("title"))) return std::unexpected(*e);
    if (auto e = assign(out.artist_name, rr->required<std::string>("artist_name")))
        return std::unexpected(*e);
    if (auto e = assign(out.year, rr->optional<std::int64_t>("year"))) return std::unexpected(*e);
    if (auto e = assign(out.cover_art_thumb_hash, rr->optional<std::string>("cover_art_thumb_hash")))
        return std::unexpected(*e);
    // A missing placeholder reads as false; a null one is a wrong type.
    if (const core::Json* m = rr->find("placeholder")) {
        // Only a member that is present gets here, so a null reaches the decoder and is refused,
        // while an absent one keeps the default.
        auto placeholder = core::decode_bool(*m);
        if (!placeholder)
            return std::unexpected(core::RecordReader::member_error("placeholder", placeholder.error()));
        out.placeholder = *placeholder;
    }
    return out;
}

core::OrderedJson CatalogBootSnapshot::to_json() const {
    // The tiles are built first so that the finished array can be moved into the object.
    core::OrderedJson tiles = core::OrderedJson::array();
    for (const auto& t : albums) tiles.push_back(t.to_json());
    core::OrderedJson j = core::OrderedJson::object();
    j["version"] = version;
    j["captured_at"] = captured_at;
    j["album_count"] = album_count;
    j["catalog_version"] = catalog_version;
    core::put_optional(j, "last_scan_complete_at", last_scan_complete_at);
    j["albums"] = std::move(tiles);
    return j;
}
std::string CatalogBootSnapshot::to_text() const {
    return core::dump_pretty(to_json());
}
core::Result<CatalogBootSnapshot> CatalogBootSnapshot::from_json(const core::Json& v) {
    auto rr = core::RecordReader::open(
        v, "struct CatalogBootSnapshot",
        {"version", "captured_at", "album_count", "catalog_version", "last_scan_complete_at", "albums"});
    if (!rr) return std::unexpected(rr.error());
    CatalogBootSnapshot out;
    // Any number that fits the type is taken; it is not compared with the default of 1 here.
    if (auto e = assign(out.version, rr->required<std::uint32_t>("version"))) return std::unexpected(*e);
    if (auto e = assign(out.captured_at, rr->required<std::string>("captured_at")))
        return std::unexpected(*e);
    // The count is read on its own and not checked against the tiles, of which the file holds only
    // the first ones.
    if (auto e = assign(out.album_count, rr->required<std::uint64_t>("album_count")))
        return std::unexpected(*e);
    if (auto e = assign(out.catalog_version, rr->required<std::int64_t>("catalog_version")))
        return std::unexpected(*e);
    if (auto e = assign(out.last_scan_complete_at, rr->optional<std::string>("last_scan_complete_at")))
        return std::unexpected(*e);
    if (auto e = assign(out.albums, rr->required<std::vector<SnapshotAlbumTile>>("albums")))
        return std::unexpected(*e);
    return out;
}
core::Result<CatalogBootSnapshot> CatalogBootSnapshot::from_text(std::string_view text) {
    // Text that is not JSON fails here; JSON of the wrong shape fails in from_json. Both come back
    // as an error.
    auto v = core::parse_json(text);
    if (!v) return std::unexpected(v.error());
    return from_json(*v);
}

}  // namespace velmora::library
