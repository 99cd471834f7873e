// The FLAC metadata-block reader against TagLib on the same files: real FLAC
// audio from sox with metadata blocks this test writes byte by byte.
#include "engine/tags/flac_blocks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "engine/tags/extract.hpp"
#include "engine/tags/warn_session.hpp"
#include "support/tag_fixtures.hpp"
#include "support/temp_env.hpp"

namespace velmora::engine::tags {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Copies the bytes without a terminator. A string_view with an embedded NUL keeps its full length,
// which the rows with NULs in keys and values depend on.
Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
// Vorbis comment lengths are little-endian, while FLAC's own fields are big-endian. Swapping the
// two helpers would turn a length of 3 into 50331648.
void put_le32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_be32(Bytes& b, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void append(Bytes& b, const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
}

// Builds a Vorbis comment body: vendor string, field count, then each field behind its length.
// Fields go in exactly as given, so a row can pass one without "=" or with bytes that are not
// UTF-8. One field "A=b" gives 4 + 3 + 4 + 4 + 3 = 18 bytes.
Bytes comment(const std::vector<std::string>& fields) {
    Bytes d;
    put_le32(d, 3);
    append(d, text("ref"));
    put_le32(d, static_cast<std::uint32_t>(fields.size()));
    for (const auto& f : fields) {
        put_le32(d, static_cast<std::uint32_t>(f.size()));
        append(d, text(f));
    }
    return d;
}

// Builds a PICTURE block body in the order FLAC lays down: kind, MIME type, description,
// dimensions, data. The eight 4-byte numbers and "desc" make 36 bytes, plus the MIME type and the
// data.
Bytes picture(std::uint32_t kind, std::string_view mime, const Bytes& data) {
    Bytes d;
    put_be32(d, kind);
    put_be32(d, static_cast<std::uint32_t>(mime.size()));
    append(d, text(mime));
    // Must equal the length of the text on the next line, or the fields after it would be read
    // from the wrong offset.
    put_be32(d, 4);
    append(d, text("desc"));
    // Width 16, height 16, 24 bits per pixel, and 0 for an image without a palette.
    for (std::uint32_t v : {16u, 16u, 24u, 0u}) put_be32(d, v);
    put_be32(d, static_cast<std::uint32_t>(data.size()));
    append(d, data);
    return d;
}

// `type` is the bare block number. The top bit of that byte in the file marks the last block and
// is set by flac(), so rows must not set it.
struct Block {
    std::uint8_t type;
    Bytes body;
};

// A sox FLAC file's STREAMINFO body and its audio frames.
struct Source {
    Bytes streaminfo, audio;
};

// Walks the metadata blocks of a well-formed FLAC file that has nothing in front of its magic.
// Blocks other than STREAMINFO are dropped, so flac() can put the same audio behind metadata of
// the test's choosing.
Source split_flac(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    Bytes all((std::istreambuf_iterator<char>(in)), {});
    Source s;
    std::size_t off = 4;
    for (bool last = false; !last;) {
        last = (all[off] & 0x80) != 0;
        // A block header is four bytes: the last-block flag with the type, then a 24-bit
        // big-endian length that does not count the header. That is why the offset moves on by 4 +
        // len.
        const std::size_t len =
            (std::size_t{all[off + 1]} << 16) | (std::size_t{all[off + 2]} << 8) | all[off + 3];
        if ((all[off] & 0x7F) == 0) s.streaminfo.assign(all.begin() + off + 4, all.begin() + off + 4 + len);
        off += 4 + len;
    }
    s.audio.assign(all.begin() + off, all.end());
    return s;
}

// The reverse of split_flac: magic, blocks, audio. Blocks keep the order given, even a wrong one,
// which some rows need. The last one gets the flag bit, so a closing comment block of type 4
// starts with 0x84.
Bytes flac(const std::vector<Block>& blocks, const Bytes& audio) {
    Bytes out = text("fLaC");
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto len = blocks[i].body.size();
        out.push_back(static_cast<std::uint8_t>(blocks[i].type | (i + 1 == blocks.size() ? 0x80 : 0)));
        for (int k = 2; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(len >> (8 * k)));
        append(out, blocks[i].body);
    }
    append(out, audio);
    return out;
}

// Builds the 128-byte ID3v1 record: "TAG", the title cut or zero-padded to 30 bytes, zeros up to
// 127, and genre 17 as the last byte. Readers look for it at exactly 128 bytes from the end of the
// file, so its total size matters.
Bytes id3v1(std::string_view title) {
    Bytes t = text("TAG");
    Bytes field = text(title);
    field.resize(30);
    append(t, field);
    t.resize(127, 0);
    t.push_back(17);
    return t;
}

// Calls the block reader directly. An empty result means that it leaves the file to TagLib, which
// read_track would hide by falling back.
std::optional<FlacBlocks> blocks_of(const fs::path& p, std::optional<std::size_t> cap) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const auto size = static_cast<std::uint64_t>(fs::file_size(p));
    auto r = read_flac_blocks(fd, size, cap);
    ::close(fd);
    return r;
}

// Turns a result into one string, so a single comparison covers tags, pictures and errors alike.
// Picture data appears as its size and a hash, which keeps failure messages readable. Pictures
// that were not read are shown apart from an empty list, which adds nothing.
std::string dump(const db::LibResult<TagRead>& r) {
    if (!r) return "error: " + r.error().text();
    std::string out = encode_staged_track_tags(r->tags);
    if (!r->pictures) return out + " pictures: unread";
    for (const auto& p : *r->pictures)
        out += " [" + p.mime_type + " " + std::to_string(p.data.size()) + " " +
               std::to_string(std::hash<std::string_view>{}(
                   std::string_view(reinterpret_cast<const char*>(p.data.data()), p.data.size()))) +
               "]";
    return out;
}

const std::vector<std::string> kFull = {"TITLE=Song A",   "ARTIST=Band", "ALBUM=Record", "TRACKNUMBER=3/12",
                                        "DISCNUMBER=1/2", "DATE=2001",   "GENRE=Rock"};

// Each file read both ways gives the same record and pictures; `direct` says
// whether the block reader answers for it or leaves it to TagLib.
TEST(FlacBlocks, ReadsWhatTagLibReadsAndLeavesItTheRest) {
    velmora::test::TempEnv env;
    const auto src = split_flac(velmora::test::make_plain_audio(env.root() / "src", "t", "flac", 0.3));
    const auto& si = src.streaminfo;
    // Picture data is filler, not a real image. These two stay below the 4096-byte cap used in the
    // loop, and the 20000 bytes of `big` exceed it.
    const Bytes jpg = text(std::string(300, 'J'));
    const Bytes png = text(std::string(200, 'P'));
    const Bytes big(20000, 0xAB);
    Bytes noisy_key_value = text("ALBUM=ok");
    struct Row {
        std::string name;
        std::vector<Block> blocks;
        bool direct;
        // Checked when set. An empty title does not mean that the file has none, just that the row
        // asks no more than agreement between the two readers.
        std::optional<std::string> title;
        // `tail` goes behind the audio, where ID3v1 belongs, and `head` in front of the FLAC
        // magic, where ID3v2 does.
        Bytes tail = {};
        Bytes head = {};
    };
    // Block types: 0 STREAMINFO, 1 padding, 2 application, 3 seek table, 4 Vorbis comment, 6
    // picture. The literal "K\x7f" "EY" is split because a hex escape would take the E as another
    // digit. Strings with a NUL carry their length: "ARTIST=", the NUL and "hid" make 11. When
    // editing such a row, recount it.
    const std::vector<Row> rows = {
        {"plain", {{0, si}, {4, comment(kFull)}}, true, "Song A"},
        {"non_ascii",
         {{0, si}, {4, comment({"TITLE=Ça va — 東京 🎵", "ARTIST=Björk", "ALBUM=Ελληνικά"})}},
         true,
         "Ça va — 東京 🎵"},
        {"lower_and_odd_keys",
         {{0, si},
          {4, comment({"title=low", "Artist=Mixed", "aLbUm=Weird", "X~Y=tilde",
                       "K\x7f"
                       "EY=del",
                       "=novalue", "NOEQUALS", "TITLE=second", std::string(40, 'A') + "=long"})}},
         true,
         "low"},
        {"aliases",
         {{0, si},
          {4, comment({"TITLE=t", "TRACKNUMBER=4", "TOTALTRACKS=9", "TOTALDISCS=3", "DISCNUMBER=2",
                       "ORIGINALYEAR=1970", "ALBUMARTIST=Various", "COMPILATION=1"})}},
         true,
         "t"},
        {"empty_and_nul_values",
         {{0, si},
          {4, comment({"TITLE=", "TITLE=real", std::string("ARTIST=\0hid", 11),
                       std::string("ALBUM=cut\0x", 11)})}},
         true,
         "real"},
        {"unknown_key_only_beside_id3v1",
         {{0, si}, {4, comment({"ENCODER=x"})}},
         true,
         std::nullopt,
         id3v1("V1 Title")},
        {"pictures_front_cover_chosen",
         {{0, si},
          {4, comment(kFull)},
          {6, picture(4, "image/png", png)},
          {6, picture(3, "image/jpeg", jpg)}},
         true,
         "Song A"},
        {"pictures_without_front_cover",
         {{0, si},
          {4, comment(kFull)},
          {6, picture(1, "image/png", png)},
          {6, picture(5, "image/jpeg", jpg)}},
         true,
         "Song A"},
        {"picture_without_mime", {{0, si}, {4, comment(kFull)}, {6, picture(3, "", jpg)}}, true, "Song A"},
        {"picture_over_cap_past_first_read",
         {{0, si}, {4, comment(kFull)}, {1, Bytes(9000, 0)}, {6, picture(3, "image/jpeg", big)}},
         true,
         "Song A"},
        {"pictures_and_padding_past_first_read",
         {{0, si},
          {4, comment(kFull)},
          {1, Bytes(5000, 0)},
          {6, picture(0, "image/png", big)},
          {6, picture(3, "image/jpeg", jpg)},
          {1, Bytes(100, 0)}},
         true,
         "Song A"},
        {"seek_table_application_padding",
         {{0, si}, {3, {}}, {2, text("TEST0123456789")}, {1, Bytes(8192, 0)}, {4, comment(kFull)}, {1, {}}},
         true,
         "Song A"},
        // Left to TagLib:
        {"empty_comment_id3v1", {{0, si}, {4, comment({})}}, false, "V1 Title", id3v1("V1 Title")},
        {"only_unreadable_keys_id3v1",
         {{0, si},
          {4, comment({"K\x7f"
                       "EY=x",
                       "\xc3\xa9=accent"})}},
         false,
         "V1 Title",
         id3v1("V1 Title")},
        {"no_comment", {{0, si}, {1, Bytes(64, 0)}}, false, std::nullopt},
        {"id3v2_in_front",
         {{0, si}, {4, comment(kFull)}},
         false,
         "Song A",
         {},
         velmora::test::id3v2_tag(4, {{"TIT2", velmora::test::id3_text("From ID3")}})},
        {"id3v2_in_front_empty_comment",
         {{0, si}, {4, comment({})}},
         false,
         "From ID3",
         {},
         velmora::test::id3v2_tag(4, {{"TIT2", velmora::test::id3_text("From ID3")}})},
        {"picture_in_comment",
         {{0, si}, {4, comment({"TITLE=t", "metadata_block_picture=AAAA"})}},
         false,
         "t"},
        {"broken_picture_block", {{0, si}, {4, comment(kFull)}, {6, Bytes(10, 0)}}, false, "Song A"},
        {"two_comments", {{0, si}, {4, comment({"TITLE=one"})}, {4, comment({"TITLE=two"})}}, false, "one"},
        {"invalid_utf8", {{0, si}, {4, comment({"TITLE=bad \xff", "ARTIST=ok"})}}, false, std::nullopt},
        {"overlong_utf8", {{0, si}, {4, comment({"TITLE=\xc0\xaf", "ARTIST=ok"})}}, false, std::nullopt},
        {"nul_in_key",
         {{0, si}, {4, comment({std::string("TI\0TLE=x", 8), "ARTIST=ok"})}},
         false,
         std::nullopt},
        {"comment_before_streaminfo", {{4, comment(kFull)}, {0, si}}, false, std::nullopt},
        {"zero_length_application", {{0, si}, {2, {}}, {4, comment(kFull)}}, false, std::nullopt},
    };
    TagWarningSession warnings;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path p = env.root() / (row.name + ".flac");
        Bytes bytes = row.head;
        append(bytes, flac(row.blocks, src.audio));
        append(bytes, row.tail);
        velmora::test::write_bytes(p, bytes);
        // Checked on its own because the comparison below would also pass if the block reader
        // declined a file that it is meant to handle.
        EXPECT_EQ(blocks_of(p, 4096).has_value(), row.direct);
        // TagLib's reading of the same file is the reference. The comparison tests the block
        // parser in the rows marked direct, and the hand-over to TagLib in the others.
        const auto taglib = read_track_through_taglib(p, &warnings, 4096);
        const auto read = read_track(p, &warnings, 4096);
        EXPECT_EQ(dump(read), dump(taglib));
        // Agreement alone would let both readers be wrong in the same way, so the title is also
        // held against a fixed value.
        if (row.title) {
            ASSERT_TRUE(read) << read.error().text();
            EXPECT_EQ(read->tags.title, row.title);
        }
    }
}

// Files cut short and bytes that only carry the name: the same error as TagLib's.
TEST(FlacBlocks, TruncatedFilesFailAsTagLibFails) {
    velmora::test::TempEnv env;
    const auto src = split_flac(velmora::test::make_plain_audio(env.root() / "src", "t", "flac", 0.3));
    const Bytes whole = flac(
        {{0, src.streaminfo}, {4, comment(kFull)}, {6, picture(3, "image/jpeg", Bytes(5000, 7))}}, src.audio);
    // The audio comes last, so this is the offset of its first byte, and the cuts below are placed
    // relative to it.
    const std::size_t meta = whole.size() - src.audio.size();
    // meta - 100 falls inside the picture's 5000 data bytes. 40 is two bytes short of the end of
    // STREAMINFO, which takes 4 bytes of magic, 4 of header and 34 of body. A cut in the audio
    // leaves the metadata whole, so that file still reads.
    struct Row {
        std::string name;
        std::size_t keep;
        bool direct;
    } rows[] = {{"audio_cut", meta + src.audio.size() / 2, true},
                {"picture_cut", meta - 100, false},
                {"header_cut", 40, false},
                {"magic_only", 4, false}};
    TagWarningSession warnings;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path p = env.root() / (row.name + ".flac");
        // `keep` must not exceed the size of `whole`, because the end iterator is computed from
        // it.
        velmora::test::write_bytes(p, Bytes(whole.begin(), whole.begin() + static_cast<long>(row.keep)));
        EXPECT_EQ(blocks_of(p, std::nullopt).has_value(), row.direct);
        const auto read = read_track(p, &warnings, 1 << 20);
        EXPECT_EQ(dump(read), dump(read_track_through_taglib(p, &warnings, 1 << 20)));
        // Here `direct` also says whether the read succeeds. In the test above a file left to
        // TagLib could still be read, but these cuts break the metadata for both readers.
        EXPECT_EQ(read.has_value(), row.direct);
    }
}

}  // namespace
}  // namespace velmora::engine::tags
