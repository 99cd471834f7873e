#include "engine/tags/flac_blocks.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "engine/tags/byte_reader.hpp"

namespace velmora::engine::tags {

namespace {

using Bytes = std::span<const std::uint8_t>;

// One page: STREAMINFO, a seek table and the comment of most files. A block
// past it (a picture) is read on its own at its size, and a padding block is
// never read, so the kernel copies no audio.
constexpr std::size_t kFirstRead = 4096;
constexpr std::uint8_t kStreamInfo = 0, kPadding = 1, kSeekTable = 3, kComment = 4, kPicture = 6;

// Kept by the thread for the next file's first read.
thread_local std::vector<std::uint8_t> t_head;

std::size_t pread_full(int fd, std::uint8_t* out, std::size_t n, std::uint64_t at) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

// Strict UTF-8 (no overlong form, surrogate or code point past U+10FFFF),
// which is what TagLib decodes; any other text is left to TagLib.
bool valid_utf8(Bytes s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = 0;
        std::uint32_t cp = 0, min = 0;
        if ((c & 0xE0) == 0xC0) {
            n = 1, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (s.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// TagLib's text of valid UTF-8: it ends at the first NUL.
std::string_view text_of(Bytes s) {
    const auto* p = reinterpret_cast<const char*>(s.data());
    const auto* nul = static_cast<const char*>(std::memchr(p, 0, s.size()));
    return {p, nul ? static_cast<std::size_t>(nul - p) : s.size()};
}

// The comment's items as TagLib's field map gives them: keys of ASCII
// 0x20..0x7D upper-cased (others dropped), empty values dropped, the first
// value of each key the mapping reads, in key order. False for a comment
// TagLib would read otherwise or find empty, or one that carries pictures.
bool comment_items(Bytes d, TagItems& items) {
    if (d.size() < 8) return false;
    const std::uint64_t vendor = le32(d.data());
    if (vendor > d.size() - 8) return false;
    std::uint64_t pos = 4 + vendor;
    const std::uint32_t count = le32(d.data() + pos);
    pos += 4;
    const auto names = detail::read_key_names();
    std::array<std::optional<std::string_view>, 32> first{};
    if (names.size() > first.size()) return false;
    bool any = false;
    std::array<char, 32> upper{};
    for (std::uint32_t i = 0; i < count; ++i) {
        if (d.size() - pos < 4) return false;
        const std::uint64_t len = le32(d.data() + pos);
        pos += 4;
        if (len > d.size() - pos) return false;
        const Bytes entry = d.subspan(static_cast<std::size_t>(pos), static_cast<std::size_t>(len));
        pos += len;
        const auto* eq = static_cast<const std::uint8_t*>(std::memchr(entry.data(), '=', entry.size()));
        if (!eq || eq == entry.data()) continue;
        const Bytes key = entry.first(static_cast<std::size_t>(eq - entry.data()));
        bool kept = true;
        for (const std::uint8_t c : key) {
            if (c == 0) return false;  // TagLib's key would end there
            if (c < 0x20 || c > 0x7D) kept = false;
        }
        if (!kept) continue;
        // No name looked for is longer than the buffer.
        const bool short_key = key.size() <= upper.size();
        std::string_view name;
        if (short_key) {
            for (std::size_t k = 0; k < key.size(); ++k) {
                const auto c = static_cast<char>(key[k]);
                upper[k] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
            }
            name = std::string_view(upper.data(), key.size());
            if (name == "METADATA_BLOCK_PICTURE" || name == "COVERART") return false;
        }
        const Bytes value = entry.subspan(key.size() + 1);
        if (!valid_utf8(value)) return false;
        const std::string_view text = text_of(value);
        if (text.empty()) continue;
        any = true;
        if (!short_key) continue;
        const auto at = std::lower_bound(names.begin(), names.end(), name);
        if (at == names.end() || *at != name) continue;
        auto& slot = first[static_cast<std::size_t>(at - names.begin())];
        if (!slot) slot = text;
    }
    if (!any) return false;
    items.clear();
    for (std::size_t k = 0; k < names.size(); ++k)
        if (first[k]) items.push_back({std::string(names[k]), std::string(*first[k])});
    detail::add_derived_items(items);
    return true;
}

struct PictureBlock {
    int kind = 0;
    std::string_view mime;
    Bytes data;
};

// A PICTURE block as TagLib parses it; none for one it would discard.
std::optional<PictureBlock> picture_block(Bytes d) {
    if (d.size() < 32) return std::nullopt;
    PictureBlock p;
    p.kind = static_cast<int>(be32(d.data()));
    const std::uint64_t mime_len = be32(d.data() + 4);
    std::uint64_t pos = 8;
    if (pos + mime_len + 24 > d.size()) return std::nullopt;
    const Bytes mime = d.subspan(static_cast<std::size_t>(pos), static_cast<std::size_t>(mime_len));
    if (!valid_utf8(mime)) return std::nullopt;
    p.mime = text_of(mime);
    pos += mime_len;
    const std::uint64_t desc_len = be32(d.data() + pos);
    pos += 4;
    if (pos + desc_len + 20 > d.size()) return std::nullopt;
    pos += desc_len + 16;
    const std::uint64_t data_len = be32(d.data() + pos);
    pos += 4;
    if (pos + data_len > d.size()) return std::nullopt;
    p.data = d.subspan(static_cast<std::size_t>(pos), static_cast<std::size_t>(data_len));
    return p;
}

// Kept by the thread for the next file's first block past the first read
// (its picture): a fresh large block for every file cost more than the read.
struct SpareBlock {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
};
thread_local SpareBlock t_spare;

// The buffers of one walk beyond the first read; pictures point into them.
struct Spill {
    bool spare_taken = false;
    std::vector<std::unique_ptr<std::uint8_t[]>> more;

    std::uint8_t* take(std::size_t n) {
        if (!spare_taken) {
            spare_taken = true;
            if (t_spare.size < n) {
                // Not zero-filled: a read writes every byte handed out.
                t_spare.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(n);
                t_spare.size = n;
            }
            return t_spare.bytes.get();
        }
        return more.emplace_back(std::make_unique_for_overwrite<std::uint8_t[]>(n)).get();
    }
};

// The next block's header, read with the block before it.
struct Ahead {
    std::uint64_t at = 0;
    std::array<std::uint8_t, 4> bytes{};
    bool held = false;
};

// The file's bytes [at, at + n): from the first read when it holds them,
// else read on their own, with the `next` bytes after them (a header) into
// `ahead`. Empty on a short read.
Bytes bytes_at(int fd, Bytes head, std::uint64_t at, std::size_t n, std::size_t next, Spill& spill,
               Ahead& ahead) {
    if (at + n <= head.size()) return head.subspan(static_cast<std::size_t>(at), n);
    std::uint8_t* buf = spill.take(n + next);
    if (pread_full(fd, buf, n + next, at) != n + next) return {};
    if (next == ahead.bytes.size()) {
        std::memcpy(ahead.bytes.data(), buf + n, next);
        ahead.at = at + n;
        ahead.held = true;
    }
    return {buf, n};
}

}  // namespace

std::optional<FlacBlocks> read_flac_blocks(int fd, std::uint64_t size,
                                           std::optional<std::size_t> picture_cap) {
    if (size < 4) return std::nullopt;
    if (t_head.size() < kFirstRead) t_head.resize(kFirstRead);
    const std::size_t got =
        pread_full(fd, t_head.data(), static_cast<std::size_t>(std::min<std::uint64_t>(size, kFirstRead)), 0);
    const Bytes head(t_head.data(), got);
    if (got < 4 || std::memcmp(head.data(), "fLaC", 4) != 0) return std::nullopt;
    Spill spill;
    Ahead ahead;
    FlacBlocks out;
    std::vector<PictureBlock> pictures;
    bool comment_seen = false, last = false;
    std::uint64_t off = 4;
    for (bool first = true; !last; first = false) {
        if (size - off < 4) return std::nullopt;
        std::array<std::uint8_t, 4> h{};
        if (off + 4 <= head.size())
            std::memcpy(h.data(), head.data() + off, 4);
        else if (ahead.held && ahead.at == off)
            h = ahead.bytes;
        else if (pread_full(fd, h.data(), 4, off) != 4)
            return std::nullopt;
        last = (h[0] & 0x80) != 0;
        const std::uint8_t type = h[0] & 0x7F;
        const std::size_t len = (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3];
        // TagLib's own refusals: the file is then its to report.
        if (first && type != kStreamInfo) return std::nullopt;
        if (len == 0 && type != kPadding && type != kSeekTable) return std::nullopt;
        if (size - off - 4 < len) return std::nullopt;
        const std::uint64_t body_at = off + 4;
        off = body_at + len;
        if (type != kStreamInfo && type != kComment && type != kPicture) continue;
        const std::size_t next = !last && size - off >= 4 ? 4 : 0;
        const Bytes body = bytes_at(fd, head, body_at, len, next, spill, ahead);
        if (body.size() != len) return std::nullopt;
        if (type == kStreamInfo) {
            if (first) out.facts = flac_streaminfo_facts(body);
        } else if (type == kComment) {
            if (comment_seen || !comment_items(body, out.items)) return std::nullopt;
            comment_seen = true;
        } else {
            auto p = picture_block(body);
            if (!p) return std::nullopt;
            pictures.push_back(*p);
        }
    }
    if (!comment_seen) return std::nullopt;
    if (picture_cap) {
        std::vector<int> kinds;
        kinds.reserve(pictures.size());
        for (const auto& p : pictures) kinds.push_back(p.kind);
        if (auto at = chosen_picture(kinds)) {
            const auto& p = pictures[*at];
            if (!p.mime.empty() && p.data.size() <= *picture_cap)
                out.pictures.push_back(
                    {std::string(p.mime), std::vector<std::uint8_t>(p.data.begin(), p.data.end())});
        }
    }
    return out;
}

}  // namespace velmora::engine::tags
