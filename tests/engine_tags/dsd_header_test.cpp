// DSF/DSDIFF headers and the WAV/AIFF/FLAC/MP3 header probes on files written
// byte by byte from their layouts.
#include <gtest/gtest.h>

#include "engine/tags/dsd_metadata.hpp"
#include "engine/tags/header_facts.hpp"
#include "support/engine_events.hpp"
#include "support/tag_fixtures.hpp"
#include "support/temp_env.hpp"

namespace velmora::engine::tags {
namespace {

namespace fs = std::filesystem;
using velmora::test::id3_text;
using velmora::test::id3v2_tag;

// Builds the body of an ID3v2 picture frame: text encoding byte 0, the MIME text with its closing
// zero, picture type 3 (front cover), the description "d" with its closing zero, then the raw
// image bytes. The image has no length field of its own, so it must come last and runs to the end
// of the frame.
std::vector<std::uint8_t> apic(std::string mime, std::vector<std::uint8_t> image) {
    // Byte by byte: g++ 12 misreads an insert into this vector as out of bounds.
    std::vector<std::uint8_t> p = {0};
    for (const char c : mime) p.push_back(static_cast<std::uint8_t>(c));
    p.push_back(0);
    p.push_back(3);
    p.push_back('d');
    p.push_back(0);
    p.insert(p.end(), image.begin(), image.end());
    return p;
}

TEST(DsdHeaders, DsfFactsTagsAndPictures) {
    velmora::test::TempEnv env;
    // The duration is samples per channel over the rate: 28224000 / 2822400 = 10.0 seconds.
    auto ten = velmora::test::make_dsf(env.root() / "a.dsf", {.samples = 28224000});
    auto m = parse_dsd_header(ten);
    // ASSERT rather than EXPECT, since the lines below dereference the result and must not run on
    // an empty one.
    ASSERT_TRUE(m);
    EXPECT_EQ(m->duration_secs, 10.0);
    EXPECT_EQ(m->sample_rate, 2822400u);
    EXPECT_EQ(m->channels, 2);
    EXPECT_FALSE(m->title.has_value());
    EXPECT_FALSE(m->is_compilation);

    // A rate of 0 gives nothing to divide by: the header still parses and reports the 0, but the
    // duration stays empty instead of becoming infinite.
    auto zero = parse_dsd_header(velmora::test::make_dsf(env.root() / "z.dsf", {.rate = 0}));
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->sample_rate, 0u);
    EXPECT_FALSE(zero->duration_secs.has_value());

    // Repeated and odd frames in one tag: the later of two titles wins, a TCMP of "2" does not
    // mark a compilation, and the picture taken is the middle one of three, so position alone does
    // not decide it.
    auto tag = id3v2_tag(4, {{"TIT2", id3_text("One")},
                             {"TIT2", id3_text("Two")},
                             {"TCMP", id3_text("2")},
                             {"APIC", apic("bmp", {1, 2})},
                             {"APIC", apic("JPG", {9, 9, 9})},
                             {"APIC", apic("image/x-icon", {7})}});
    auto t = parse_dsd_header(velmora::test::make_dsf(env.root() / "t.dsf", {.id3 = tag}));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->title, std::optional<std::string>("Two"));
    EXPECT_FALSE(t->is_compilation);
    ASSERT_TRUE(t->picture);
    // The frame says "JPG"; the parser hands out the full MIME type in its place.
    EXPECT_EQ(t->picture->mime_type, "image/jpeg");
    EXPECT_EQ(t->picture->data, (std::vector<std::uint8_t>{9, 9, 9}));
    // The picture-only reader must pick the same image as the full header parse.
    EXPECT_EQ(read_dsd_embedded_picture(env.root() / "t.dsf")->data, t->picture->data);

    // Version 3 tag with a 6-byte extended header: frames start 10 bytes in.
    auto ext = id3v2_tag(3, {{"TALB", id3_text("Album")}});
    std::vector<std::uint8_t> ext_header = {0, 0, 0, 6, 0, 0, 0, 0, 0, 0};
    ext.insert(ext.begin() + 10, ext_header.begin(), ext_header.end());
    // Flag bit 0x40 announces the extended header; without it the inserted bytes would be read as
    // the first frame.
    ext[5] = 0x40;
    // The tag size has to grow by the 10 inserted bytes. It is stored seven bits to a byte, lowest
    // byte last, so adding to that byte alone holds only while the sum stays below 128; a longer
    // tag would need a carry into ext[8].
    ext[9] = static_cast<std::uint8_t>(ext[9] + 10);
    auto e = parse_dsd_header(velmora::test::make_dsf(env.root() / "e.dsf", {.id3 = ext}));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->album, std::optional<std::string>("Album"));

    velmora::test::write_bytes(env.root() / "r.dsf", {'R', 'I', 'F', 'F', 0, 0, 0, 0});
    EXPECT_FALSE(parse_dsd_header(env.root() / "r.dsf").has_value());
    EXPECT_FALSE(read_dsd_embedded_picture(env.root() / "r.dsf").has_value());
}

TEST(DsdHeaders, DsdiffDurationsCompressionAndDiinTexts) {
    velmora::test::TempEnv env;
    // Events logged earlier would otherwise count towards the single DST message expected below.
    velmora::test::Events::clear();
    // DSD stores one bit per sample, so 5644800 bytes * 8 bits / (2 channels * 2822400) = 8.0
    // seconds.
    auto eight = parse_dsd_header(velmora::test::make_dff(env.root() / "a.dff", {.dsd_bytes = 5644800}));
    ASSERT_TRUE(eight);
    EXPECT_EQ(eight->duration_secs, 8.0);
    auto dst = parse_dsd_header(
        velmora::test::make_dff(env.root() / "b.dff", {.compression = "DST ", .artist = "A"}));
    ASSERT_TRUE(dst);
    EXPECT_EQ(dst->sample_rate, 2822400u);
    // The size of compressed sound data does not tell how long it plays, so the duration stays
    // empty while rate and artist are still reported.
    EXPECT_FALSE(dst->duration_secs.has_value());
    EXPECT_EQ(dst->artist, std::optional<std::string>("A"));
    EXPECT_EQ(velmora::test::Events::matching("[dsdiff] DST compression").size(), 1u);
    // An odd-sized DIAR is padded; a title of 5000 bytes is dropped and the
    // walk goes on; the odd DSD chunk is padded too.
    auto odd = parse_dsd_header(velmora::test::make_dff(
        env.root() / "c.dff", {.dsd_bytes = 5, .artist = "Odd", .title = std::string(5000, 'x')}));
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->artist, std::optional<std::string>("Odd"));
    EXPECT_FALSE(odd->title.has_value());
    // Truncated inside PROP: what came before stands.
    auto bytes = velmora::test::read_bytes(env.root() / "a.dff");
    bytes.resize(60);
    velmora::test::write_bytes(env.root() / "d.dff", bytes);
    auto cut = parse_dsd_header(env.root() / "d.dff");
    ASSERT_TRUE(cut);
    // The sound data lay beyond the cut, which leaves nothing to work a duration out from, yet the
    // parse itself succeeds.
    EXPECT_FALSE(cut->duration_secs.has_value());
}

TEST(HeaderFacts, ProbesAndExtensions) {
    velmora::test::TempEnv env;
    auto wav = velmora::test::make_plain_audio(env.root(), "x", "wav", 2.0, 48000, 1, 24);
    // The upper-case name checks that the probe lookup ignores the case of the extension.
    fs::rename(wav, env.root() / "X.WAV");
    auto w = probe_wav_header(env.root() / "X.WAV");
    ASSERT_TRUE(w);
    // The facts are rate, channels, bits per sample and milliseconds, so 2.0 seconds becomes 2000.
    EXPECT_EQ(*w, (HeaderFacts{48000, 1, 24, 2000}));
    EXPECT_TRUE(has_header_probe(env.root() / "X.WAV"));
    // fmt without data: nothing to play, no facts.
    std::vector<std::uint8_t> nodata = {'R',  'I',  'F', 'F', 28,   0,    0, 0, 'W', 'A', 'V', 'E',
                                        'f',  'm',  't', ' ', 16,   0,    0, 0, 1,   0,   2,   0,
                                        0x44, 0xAC, 0,   0,   0x10, 0xB1, 2, 0, 4,   0,   16,  0};
    velmora::test::write_bytes(env.root() / "n.wav", nodata);
    EXPECT_FALSE(probe_wav_header(env.root() / "n.wav").has_value());
    auto aiff = velmora::test::make_plain_audio(env.root(), "y", "aiff", 1.5, 44100, 2, 16);
    EXPECT_EQ(*probe_aiff_header(aiff), (HeaderFacts{44100, 2, 16, 1500}));
    auto flac = velmora::test::make_plain_audio(env.root(), "z", "flac", 1.0, 96000, 2, 24);
    EXPECT_EQ(*probe_flac_streaminfo(flac), (HeaderFacts{96000, 2, 24, 1000}));
    auto mp3 = velmora::test::make_plain_audio(env.root(), "m", "mp3", 1.0, 22050, 1);
    // An MP3 frame header gives rate and channels but neither sample depth nor total length; both
    // are reported as 0, although the file plays for a second.
    EXPECT_EQ(*probe_mp3_frame_header(mp3), (HeaderFacts{22050, 1, 0, 0}));
    // 300000 zero bytes outlast the 262144-byte search window, so the probe has to give up inside
    // it rather than at the end of the file.
    velmora::test::write_bytes(env.root() / "zero.mp3", std::vector<std::uint8_t>(300000, 0));
    EXPECT_FALSE(probe_mp3_frame_header(env.root() / "zero.mp3").has_value());
    // Frames are looked for across the first 256 KiB of audio, and no further.
    for (const auto& [lead, found] : {std::pair{100'000u, true}, std::pair{262'144u, false}}) {
        // With 262144 leading zeros the window is used up exactly and the MP3 data starts on the
        // first byte after it; with 100000 it starts well inside.
        std::vector<std::uint8_t> bytes(lead, 0);
        const auto frames = velmora::test::read_bytes(mp3);
        bytes.insert(bytes.end(), frames.begin(), frames.end());
        velmora::test::write_bytes(env.root() / "late.mp3", bytes);
        EXPECT_EQ(probe_mp3_frame_header(env.root() / "late.mp3").has_value(), found) << lead;
    }
    EXPECT_FALSE(has_header_probe("/a/b.aifc"));
    // Having a canonical extension does not imply having a header probe: .aifc maps to "aiff" but
    // is refused by the check above.
    EXPECT_EQ(canonical_audio_extension("/a/b.aifc"), std::optional<std::string>("aiff"));
    EXPECT_EQ(canonical_audio_extension("/a/b.FLAC"), std::optional<std::string>("flac"));
    // A name without an extension gives no value, not an empty string.
    EXPECT_FALSE(canonical_audio_extension("/a/noext").has_value());
}

}  // namespace
}  // namespace velmora::engine::tags
