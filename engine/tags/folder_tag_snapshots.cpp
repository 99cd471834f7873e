/*
 * Turns each entry into a flag byte followed by length-prefixed texts, and keeps the result in a
 * map ordered by path. Storing goes through pack, while find and all rebuild fresh entries through
 * unpack, so callers never hold references into the pool. The two must agree on field order, since
 * nothing stored names the fields.
 */
#include "engine/tags/folder_tag_snapshots.hpp"

#include <cstdint>

namespace velmora::engine::tags {

namespace {

constexpr char kCompilation = 1;
constexpr char kHasAlbumArtist = 2;

// Each text as its length (7 bits a byte, low first) then its bytes: a tag
// text may hold any byte.
void append_text(std::string& out, std::string_view s) {
    std::uint64_t n = s.size();
    // Runs at least once, so an empty text still takes one zero byte. A length of 300 becomes 0xAC
    // 0x02.
    do {
        const auto low = static_cast<unsigned char>(n & 0x7f);
        n >>= 7;
        out.push_back(static_cast<char>(n ? (low | 0x80) : low));
    } while (n);
    out.append(s);
}

std::string_view take_text(std::string_view& in) {
    std::uint64_t n = 0;
    for (int shift = 0; !in.empty(); shift += 7) {
        const auto b = static_cast<unsigned char>(in.front());
        in.remove_prefix(1);
        n |= static_cast<std::uint64_t>(b & 0x7f) << shift;
        if (!(b & 0x80)) break;
    }
    // A length beyond the remaining bytes is cut to what is left.
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(n, in.size()));
    auto s = in.substr(0, len);
    in.remove_prefix(len);
    return s;
}

std::string pack(const FolderTagSnapshotEntry& e) {
    std::string out(
        1, static_cast<char>((e.is_compilation ? kCompilation : 0) | (e.album_artist ? kHasAlbumArtist : 0)));
    append_text(out, e.album_title);
    if (e.album_artist) append_text(out, *e.album_artist);
    // Artists carry no count: unpack reads them until the text ends, so they must stay last.
    for (const auto& a : e.artists) append_text(out, a);
    return out;
}

FolderTagSnapshotEntry unpack(std::string_view in) {
    FolderTagSnapshotEntry e;
    // Needs a non-empty text, which pack ensures by always writing the flag byte.
    const char flags = in.front();
    in.remove_prefix(1);
    e.is_compilation = (flags & kCompilation) != 0;
    e.album_title = std::string(take_text(in));
    if (flags & kHasAlbumArtist) e.album_artist = std::string(take_text(in));
    while (!in.empty()) e.artists.emplace_back(take_text(in));
    return e;
}

}  // namespace

void FolderTagSnapshots::put(std::string_view path, const FolderTagSnapshotEntry& e) {
    const std::string packed = pack(e);
    if (auto it = packed_.find(path); it != packed_.end())
        it->second.assign(packed);
    else
        packed_.emplace(path, packed);
}

bool FolderTagSnapshots::contains(std::string_view path) const {
    return packed_.find(path) != packed_.end();
}

std::optional<FolderTagSnapshotEntry> FolderTagSnapshots::find(std::string_view path) const {
    auto it = packed_.find(path);
    if (it == packed_.end()) return std::nullopt;
    return unpack(it->second);
}

std::map<std::string, FolderTagSnapshotEntry> FolderTagSnapshots::all() const {
    std::map<std::string, FolderTagSnapshotEntry> out;
    for (const auto& [path, packed] : packed_) out.emplace_hint(out.end(), std::string(path), unpack(packed));
    return out;
}

void FolderTagSnapshots::clear() {
    // The map's nodes and texts live in the pool, so they must be destroyed before its memory is
    // released.
    packed_.clear();
    pool_.release();
}

}  // namespace velmora::engine::tags
