/*
 * Checks the picture code from bytes to files: size limits, fitting, JPEG re-encoding, thumbnails,
 * cover files and artwork rows. Plain JPEGs have a direct road through the codec, others go
 * through the image library, and the tests compare the two by bytes and by pixels. Resampling is
 * held in two ways: against a slow double-precision reference for looks, and against fixed digests
 * for exact samples. The file tests then show what is kept, replaced or shared when a picture
 * arrives again or from several threads at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>

#include "artwork_test_support.hpp"
#include "core/hash.hpp"
#include "engine/artwork/candidate.hpp"
#include "engine/artwork/image.hpp"
#include "engine/artwork/jpeg_direct.hpp"
#include "engine/artwork/thumbnail.hpp"
#include "engine/db/sqlite.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_env.hpp"

namespace velmora::engine::artwork::test {
namespace {

namespace fs = std::filesystem;

TEST(ArtworkImage, UndecodableBytesNameTheirPrefixAndLength) {
    // Five bytes are short enough to appear whole in the prefix. Just the end of the message is
    // compared, so the wording in front of it may differ.
    std::vector<std::uint8_t> five = {0x01, 0x02, 0x03, 0x04, 0x05};
    auto r = decode_artwork_image(five);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().ends_with("(prefix_hex=0102030405, len=5)")) << r.error();
}

// The longer side becomes the box side and the other follows: 3000x1500 in 200 gives 200x100. For
// 5000x1 the height would be 0.04, so it is raised to 1, as a picture cannot have an empty side.
TEST(ArtworkImage, BoxFitKeepsAspectAndEnlargesSmallPictures) {
    struct Case {
        std::uint32_t w, h, side, ew, eh;
    } cases[] = {{1000, 1000, 1600, 1600, 1600},
                 {3000, 1500, 200, 200, 100},
                 {100, 400, 200, 50, 200},
                 {5000, 1, 200, 200, 1}};
    for (auto c : cases)
        EXPECT_EQ(box_fit(c.w, c.h, c.side), std::make_pair(c.ew, c.eh)) << c.w << "x" << c.h;
}

TEST(ArtworkImage, PicturesOverThePixelCapAreRefusedBeforeDecoding) {
    auto png = noise_png(400, 400);
    ImageLimits tight;
    // 400 x 400 is 160,000 pixels, over this cap of 100,000 but accepted under the default limits,
    // as the later calls show.
    tight.max_pixels = 100'000;
    auto r = decode_artwork_image(png, tight);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("pixel cap"), std::string::npos) << r.error();
    // Re-encoding has to keep to the limits it is given as well, not just the decoder.
    EXPECT_FALSE(reencode_jpeg_within(png, 200, 85, tight));
    // A JPEG's size is read from its header alone; the cap holds all the same.
    auto jpeg = smooth_jpeg(400, 400);
    auto head = probe_artwork_image(jpeg, tight);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error(), "picture exceeds pixel cap (400x400, cap=100000)");
    EXPECT_FALSE(reencode_jpeg_within(jpeg, 200, 85, tight));
    EXPECT_EQ(probe_artwork_image(jpeg)->width, 400u);
    ImageLimits small_bytes;
    // The byte limit is separate from the pixel cap. Noise hardly compresses, so this PNG is far
    // larger than 1000 bytes and is refused although its pixel count is within the default cap.
    small_bytes.max_bytes = 1000;
    EXPECT_FALSE(decode_artwork_image(png, small_bytes));
    EXPECT_TRUE(decode_artwork_image(png));
}

// Mean absolute difference per sample, from 0 to 255. Pictures of different size, or empty ones,
// get 255, the worst value: the caller's limit then fails and the division by zero is avoided.
double mean_difference(const Rgb& a, const Rgb& b) {
    if (a.samples.size() != b.samples.size() || a.samples.empty()) return 255;
    double sum = 0;
    for (std::size_t i = 0; i < a.samples.size(); ++i) sum += std::abs(int(a.samples[i]) - int(b.samples[i]));
    return sum / double(a.samples.size());
}

// Plain JPEG covers skip the image library: their thumbnails must look as
// the library makes them.
TEST(ArtworkImage, PlainJpegsGoStraightThroughTheCodecAndLookAsTheLibraryMakesThem) {
    // ew and eh are the fitted thumbnail size: 3300x3200 gives 200 x 193.9, rounded to 194. The
    // cases cover enlarging, mild shrinking and shrinking on load. For 1000x800, halving leaves
    // 500x400, while a further halving would leave 250x200, barely more than the target.
    struct Case {
        int w, h;
        CoverKind kind;
        std::uint32_t ew, eh;
    } cases[] = {{32, 32, CoverKind::Rgb, 200, 200},  // enlarged
                 {300, 150, CoverKind::Rgb, 200, 100},
                 {1000, 800, CoverKind::Grey, 200, 160},           // block-shrunk by 2 on load
                 {3300, 3200, CoverKind::ExifUpright, 200, 194}};  // by 8
    for (auto c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " kind " << int(c.kind));
        auto src = smooth_jpeg(c.w, c.h, c.kind);
        auto direct = jpeg_direct::reencode(src, {c.ew, c.eh, kThumbQuality, true});
        ASSERT_TRUE(direct);
        auto thumb = encode_thumbnail_jpeg(src);
        ASSERT_TRUE(thumb);
        // Byte equality shows which road the thumbnail took: it matches the direct result, and the
        // library's version, made next, is merely required to look alike.
        EXPECT_EQ(*thumb, *direct);
        auto library = reencode_jpeg_through_library(src, c.ew, c.eh, kThumbQuality, ChromaSampling::Full);
        ASSERT_TRUE(library);
        auto ours = rgb_of(*direct);
        auto theirs = rgb_of(*library);
        EXPECT_EQ(ours.width, int(c.ew));
        EXPECT_EQ(ours.height, int(c.eh));
        // Two encoders' roads need not agree to the bit, so up to 2 levels out of 255 are allowed
        // on average.
        EXPECT_LE(mean_difference(ours, theirs), 2.0);
    }
}

// Turned by their Exif, CMYK, with a colour profile or damaged: the codec
// alone would get them wrong, so they take the library's road as before.
TEST(ArtworkImage, JpegsTheCodecAloneWouldGetWrongTakeTheLibrarysRoad) {
    auto with_profile = smooth_jpeg(300, 150);
    // Builds an APP2 segment by hand: marker FF E2, two length bytes filled in below, the
    // signature, then the profile data.
    std::vector<std::uint8_t> app2 = {0xFF, 0xE2, 0x00, 0x00};
    // The explicit length of 14 is needed because the text holds a NUL: 11 letters, the NUL and
    // two bytes, chunk 1 of 1. Without it the string would end after "ICC_PROFILE".
    const std::string sig("ICC_PROFILE\0\x01\x01", 14);
    app2.insert(app2.end(), sig.begin(), sig.end());
    app2.resize(app2.size() + 128, 0);
    // The length is big-endian and counts itself but not the marker. The segment is 4 + 14 + 128 =
    // 146 bytes, so 144 is stored, as 00 90.
    app2[2] = std::uint8_t((app2.size() - 2) >> 8);
    app2[3] = std::uint8_t(app2.size() - 2);
    // Offset 2 is just behind the start-of-image marker, which must remain the first two bytes of
    // a JPEG.
    with_profile.insert(with_profile.begin() + 2, app2.begin(), app2.end());
    auto damaged = smooth_jpeg(300, 150);
    // Keeping six tenths leaves the headers readable but cuts the image data short, so the damage
    // shows up during decoding and not when the size is read.
    damaged.resize(damaged.size() * 6 / 10);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {{"turned", smooth_jpeg(300, 150, CoverKind::TurnedRight)},
                 {"cmyk", smooth_jpeg(300, 150, CoverKind::Cmyk)},
                 {"profile", with_profile},
                 {"damaged", damaged}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The direct road has to decline by itself; this refusal is what sends the thumbnail code
        // to the library.
        EXPECT_FALSE(jpeg_direct::reencode(c.bytes, {200, 100, kThumbQuality, true}));
        auto thumb = encode_thumbnail_jpeg(c.bytes);
        auto library = reencode_jpeg_through_library(c.bytes, 200, 100, kThumbQuality, ChromaSampling::Full);
        // Whether the library copes with a given picture is left open. What counts is that the
        // thumbnail code succeeds or fails with it, and gives the same bytes on success.
        ASSERT_EQ(thumb.has_value(), library.has_value());
        if (thumb) {
            EXPECT_EQ(*thumb, *library);
        }
    }
}

// Lanczos 3 in double precision straight from the full-size picture, with
// the resampler's geometry (sample d's centre at (d + 0.5) * w / out_w - 0.5,
// edges clamped): what a thumbnail of a large cover should look like however
// the codec shrank it on the way.
std::vector<double> lanczos3_from_full(const Rgb& in, int out_w, int out_h) {
    // Lists, for each output position along one axis, the source positions and weights that make
    // it up. Going from 600 to 200, scale is 1/3 and support 9, so the filter widens with the
    // shrink and averages out detail the smaller picture cannot hold.
    auto taps = [](int src, int dst) {
        const double scale = double(dst) / src, support = 3.0 / scale;
        std::vector<std::vector<std::pair<int, double>>> t(dst);
        for (int d = 0; d < dst; ++d) {
            // Aligns pixel centres, not edges. At 600 to 200, output 0 is centred on source
            // position 0.5 * 3 - 0.5 = 1, the middle of samples 0 to 2.
            const double centre = (d + 0.5) / scale - 0.5;
            double sum = 0;
            // Runs over the positions strictly inside the support. For centre 1 and support 9
            // these are -7 to 9, 17 taps in all.
            for (int s = int(std::floor(centre - support)) + 1; s < centre + support; ++s) {
                const double x = (s - centre) * scale;
                // At x = 0 the formula would be 0/0; its limit there is 1.
                const double w = x == 0 ? 1.0
                                        : 3.0 * std::sin(std::numbers::pi * x) *
                                              std::sin(std::numbers::pi * x / 3.0) /
                                              (std::numbers::pi * std::numbers::pi * x * x);
                // Positions outside the picture are clamped after weighting, so the edge sample
                // stands in for them. Sample 0 can thus occur in several taps, and their weights
                // add up.
                t[d].emplace_back(std::clamp(s, 0, src - 1), w);
                sum += w;
            }
            // Makes the weights sum to 1, so that a flat area keeps its value.
            for (auto& tap : t[d]) tap.second /= sum;
        }
        return t;
    };
    // The filter is separable: rows are resampled to the new width first, then columns to the new
    // height, which is much less work than a two-dimensional kernel.
    const auto across = taps(in.width, out_w), down = taps(in.height, out_h);
    // The buffers start at zero because both passes add into them. Doubles are kept unrounded and
    // unclipped, so overshoot beyond 0 to 255 at sharp edges stays in the reference.
    std::vector<double> rows(std::size_t(in.height) * out_w * 3), out(std::size_t(out_h) * out_w * 3);
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < out_w; ++x)
            for (int ch = 0; ch < 3; ++ch)
                for (auto [s, w] : across[x])
                    rows[(std::size_t(y) * out_w + x) * 3 + ch] +=
                        w * in.samples[(std::size_t(y) * in.width + s) * 3 + ch];
    for (int y = 0; y < out_h; ++y)
        for (std::size_t i = 0; i < std::size_t(out_w) * 3; ++i)
            for (auto [s, w] : down[y])
                out[std::size_t(y) * out_w * 3 + i] += w * rows[std::size_t(s) * out_w * 3 + i];
    return out;
}

// Covers several times the thumbnail are shrunk by the codec on load before
// the resample; the samples a thumbnail is encoded from stay close to a
// full-size resample's: on this pattern, within 1.4 on average where 1/2 or
// 1/4 is taken, 1.8 at 1/8.
TEST(ArtworkThumbnail, ThumbnailsOfLargeCoversLookAsAFullSizeResampleWould) {
    // 1201x797 has sides that do not divide evenly by the shrink factors, where a partly filled
    // last block could shift the picture.
    struct Case {
        int w, h;
    } cases[] = {{600, 600}, {900, 900}, {1200, 1200}, {1201, 797}, {2000, 1000}, {3300, 3200}};
    for (auto c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
        const auto src = smooth_jpeg(c.w, c.h, CoverKind::Patterned);
        const auto [tw, th] = box_fit(std::uint32_t(c.w), std::uint32_t(c.h), kThumbSide);
        // Takes the samples before they are encoded, so that JPEG loss in the thumbnail does not
        // count towards the difference.
        const auto ours = jpeg_direct::fitted(src, {tw, th, kThumbQuality, true});
        ASSERT_TRUE(ours);
        ASSERT_EQ(ours->width, tw);
        ASSERT_EQ(ours->height, th);
        const auto want = lanczos3_from_full(rgb_of(src), int(tw), int(th));
        double squares = 0, off = 0;
        for (std::size_t i = 0; i < want.size(); ++i) {
            const double d = ours->samples[i] - want[i];
            squares += d * d;
            off += std::abs(d);
        }
        // Misplaced samples (a shrunk side taken as whole) or a shrink that
        // leaves too little for the resample put these near 3 and 30 dB.
        EXPECT_LE(off / double(want.size()), 2.0);
        // Peak signal-to-noise ratio: squares over the sample count is the mean squared error. 33
        // dB corresponds to a root mean square error of about 5.7 levels, and it reacts more
        // strongly to a few large errors than the average above.
        EXPECT_GE(10 * std::log10(255.0 * 255.0 * double(want.size()) / squares), 33.0);
    }
}

TEST(ArtworkImage, HarvestCapKeepsFittingBytesAndReencodesLargerOnes) {
    // A 1000 x 1000 noise PNG is about 3 MB: re-encoded to a 1600 px JPEG within the cap.
    auto big = noise_png(1000, 1000);
    ASSERT_GT(big.size(), kInlineHarvestCap);
    auto fitted = downscale_to_harvest_cap(big);
    ASSERT_TRUE(fitted) << fitted.error().text();
    EXPECT_LE(fitted->size(), kInlineHarvestCap);
    auto d = decode_artwork_image(*fitted);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, 1600u);
    EXPECT_EQ(d->height, 1600u);
    // A JPEG starts with FF and a PNG with 89, so this byte shows that the format changed.
    EXPECT_EQ((*fitted)[0], 0xFF);

    // These bytes are no picture at all, yet they come back unchanged: data of exactly the cap's
    // size is passed on without being decoded.
    std::vector<std::uint8_t> at_cap(kInlineHarvestCap, 0x42);
    auto kept = downscale_to_harvest_cap(at_cap);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, at_cap);
    // One byte more crosses the cap, so the data now has to be decoded, which fails. Together the
    // two cases pin the limit as inclusive.
    at_cap.push_back(0x42);
    auto refused = downscale_to_harvest_cap(at_cap);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("failed to read tags from <artwork downscale>: "))
        << refused.error().text();
}

// Surrounding blanks and letter case do not matter, and the informal "image/jpg" counts as JPEG.
// GIF and an empty type both end up as png.
TEST(ArtworkThumbnail, CoverExtensionFollowsTheMimeType) {
    struct Case {
        const char* mime;
        const char* ext;
    } cases[] = {{"  IMAGE/JPG ", "jpg"},
                 {"image/jpeg", "jpg"},
                 {"image/webp", "webp"},
                 {"image/gif", "png"},
                 {"", "png"}};
    for (auto c : cases) EXPECT_EQ(cover_extension(c.mime), c.ext) << c.mime;
}

TEST(ArtworkThumbnail, StubsAreReplacedAndValidThumbsKept) {
    ThumbDirs d;
    auto pic = noise_jpeg(300, 150);
    std::string hash = artwork_hash(pic);
    fs::path target = d.thumbs / (hash.substr(0, 16) + ".jpg");
    // A file already sits under the thumbnail's name but holds 100 zero bytes, so checking for
    // existence alone would wrongly keep it.
    write_bytes(target, std::vector<std::uint8_t>(100, 0));
    auto r = write_album_thumbnail(pic, "image/jpeg", hash, false, d.thumbs, d.covers);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->thumb_key, hash.substr(0, 16));
    EXPECT_EQ(image_size(target), std::make_pair(200, 100));
    EXPECT_EQ(r->cover_path, (d.covers / hash.substr(0, 2) / (hash + ".jpg")).string());
    // The cover file holds the picture exactly as passed in; just the thumbnail is re-encoded.
    EXPECT_EQ(velmora::test::read_bytes(*r->cover_path), pic);

    auto before = fs::last_write_time(target);
    // The flag is now true: the artwork row is taken to exist. The thumbnail key is still
    // returned, so the album can be linked without writing anything.
    auto again = write_album_thumbnail(pic, "image/jpeg", hash, true, d.thumbs, d.covers);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->thumb_key, hash.substr(0, 16));
    EXPECT_FALSE(again->cover_path);  // the row exists: its cover file too
    // An unchanged modification time shows that the valid thumbnail was left alone and not
    // rewritten with equal content.
    EXPECT_EQ(fs::last_write_time(target), before);
}

TEST(ArtworkThumbnail, UndecodablePictureGetsNoThumbButItsCoverFile) {
    ThumbDirs d;
    std::vector<std::uint8_t> junk(2000, 0x5A);
    std::string hash = artwork_hash(junk);
    auto r = write_album_thumbnail(junk, "image/png", hash, false, d.thumbs, d.covers);
    // A picture that cannot be decoded is no failure of the call: the thumbnail key and width stay
    // empty, while the original bytes are still stored.
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->thumb_key);
    EXPECT_FALSE(r->width);
    ASSERT_TRUE(r->cover_path);
    EXPECT_EQ(velmora::test::read_bytes(*r->cover_path), junk);
}

TEST(ArtworkThumbnail, ConcurrentWritersOfOnePictureLeaveOneWholeFile) {
    ThumbDirs d;
    auto pic = noise_jpeg(800, 800);
    std::string hash = artwork_hash(pic);
    std::vector<std::jthread> writers;
    // Counted from eight threads, hence atomic. The result is checked after they end because a
    // failing write may show up in any of them.
    std::atomic<int> failures{0};
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([&] {
            if (!write_album_thumbnail(pic, "image/jpeg", hash, false, d.thumbs, d.covers)) ++failures;
        });
    // Destroying a jthread joins it, so after this line the writers are finished and the files can
    // be inspected.
    writers.clear();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(image_size(d.thumbs / (hash.substr(0, 16) + ".jpg")), std::make_pair(200, 200));
    EXPECT_EQ(velmora::test::read_bytes(d.covers / hash.substr(0, 2) / (hash + ".jpg")), pic);
    std::size_t files = 0;
    for (const auto& dir : {d.thumbs, d.covers})
        for (auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file()) {
                ++files;
                EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
            }
    // One thumbnail and one cover remain from eight writers. A leftover temporary file would raise
    // the count as well as fail the name check.
    EXPECT_EQ(files, 2u);
}

TEST(ArtworkRows, InsertDedupsByHashAndKnownIdsWriteNothing) {
    Catalog c;
    auto w = c.lib->write_conn();
    std::string hash(64, 'a');
    auto first = insert_artwork_row(w.conn(), std::nullopt, "embedded", "image/png", std::pair{10u, 20u},
                                    std::string("/c/a.png"), hash);
    ASSERT_TRUE(first) << first.error().text();
    // Drops events recorded so far, so the single match below must come from the second insert.
    velmora::test::Events::clear();
    // Source, type and path all differ from the first call; the equal hash alone decides, and the
    // first row's id is returned.
    auto second = insert_artwork_row(w.conn(), std::nullopt, "folder", "image/jpeg", std::nullopt,
                                     std::string("/c/b.jpg"), hash);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(velmora::test::Events::matching("artwork hash dedup — linking existing artwork row").size(),
              1u);
    // No row 99 exists here, and neither path nor proper hash is given. A known id is handed
    // straight back, so the caller vouches for it.
    auto known = insert_artwork_row(w.conn(), 99, "folder", "image/jpeg", std::nullopt, std::nullopt, "x");
    ASSERT_TRUE(known);
    EXPECT_EQ(*known, 99);
    // A new hash needs a path, since a row would otherwise point to no cover file. The refusal
    // leaves the table with its one row.
    auto missing = insert_artwork_row(w.conn(), std::nullopt, "folder", "image/jpeg", std::nullopt,
                                      std::nullopt, std::string(64, 'b'));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "invalid path: <missing artwork path>");
    EXPECT_EQ(*w->query_int("SELECT COUNT(*) FROM artwork"), 1);
}

// The resampler's samples, pinned by digest: a faster pass must give the
// very same thumbnails as before.
TEST(ArtworkResample, SamplesStayTheSameForEveryShapeAndDirection) {
    struct Case {
        std::uint32_t w, h, channels, out_w, out_h;
        const char* digest;
    } cases[] = {
        {600, 600, 3, 200, 200, "889539b0a030911e8632b81394209dbce2132227b504b6ce8ddc6f7977250f7a"},
        {1000, 500, 3, 200, 100, "4a5d620fab801fab04aec82b5f8e6641919a259717c7d09092f7f66635cd6196"},
        {150, 90, 3, 200, 120, "6421c45891cc5c8c9e07bd15ed4e374dddd19379cb23f5ee6dbd49c13f1c06a2"},
        {640, 480, 1, 200, 150, "c07b929316be26427a2c86009d858560f020720d69781022ce4ae24f1e8c47a0"},
        {7, 3, 3, 1, 1, "2f43721e215457958a9fae3bfc37ccda31e790017b0ee27a96b0d0f7d4140a50"},
        // A 600 x 600 cover shrunk by half on load; then widths that end
        // partway through every block of samples the loops take at once.
        {300, 300, 3, 200, 200, "5644dc6d516732a756cc14ad913eee8796e21aa527f688527ffce732dce93f15"},
        {333, 517, 3, 129, 200, "9f9fb43830c629c81bf4980d68c99804b8edf1d013f62b3cb4c1415b5bd2e3eb"},
        {300, 300, 1, 200, 200, "ec4dd502f53bf08acab318e125a4eb16ec8d4297f96f79831805b1bb35d053f4"},
        {17, 40, 3, 31, 65, "7950295c5c032e4010007a3fa36e2f0d3157abf8c566616e015f523b76c8e6fe"},
    };
    for (const auto& c : cases) {
        jpeg_direct::Pixels in{c.w, c.h, c.channels,
                               std::vector<std::uint8_t>(std::size_t(c.w) * c.h * c.channels)};
        // The seed restarts for each case, so a digest does not depend on the cases before it.
        // Unsigned arithmetic wraps modulo 2^32 by definition, which makes the input the same on
        // any platform.
        std::uint32_t x = 12345;
        for (auto& s : in.samples) {
            x = x * 1103515245u + 12345u;
            // Takes the top byte because the low bits of such a generator repeat after short
            // periods.
            s = std::uint8_t(x >> 24);
        }
        const auto out = jpeg_direct::resample(in, c.out_w, c.out_h);
        ASSERT_EQ(out.samples.size(), std::size_t(c.out_w) * c.out_h * c.channels);
        // One changed sample changes the digest, so rounding differences fail here too, even where
        // the picture would look the same.
        EXPECT_EQ(core::to_hex(core::sha256(out.samples)), c.digest)
            << c.w << "x" << c.h << "x" << c.channels;
    }
}

}  // namespace
}  // namespace velmora::engine::artwork::test
