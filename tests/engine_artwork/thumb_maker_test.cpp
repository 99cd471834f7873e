// The thumbnail maker: a key recorded at once and its file made by the
// worker, once per picture however many tracks hand it over, and made again
// only when the file changed.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "artwork_test_support.hpp"
#include "engine/artwork/candidate.hpp"
#include "engine/artwork/thumb_maker.hpp"
#include "engine/artwork/thumbnail.hpp"
#include "support/audio_fixtures.hpp"

namespace velmora::engine::artwork::test {
namespace {

namespace fs = std::filesystem;

TEST(ArtworkThumbnailMaker, TracksOfOneAlbumGetTheKeyAtOnceAndOneThumbnailMadeOnce) {
    ThumbDirs d;
    ThumbnailMaker maker;
    const auto pic = noise_jpeg(600, 600);
    const std::string hash = artwork_hash(pic);
    const fs::path target = d.thumbs / (hash.substr(0, 16) + ".jpg");
    for (int track = 0; track < 10; ++track) {
        auto r = write_album_thumbnail(pic, "image/jpeg", hash, track != 0, d.thumbs, d.covers, {}, &maker);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->thumb_key, hash.substr(0, 16));
        EXPECT_EQ(r->width, 600u);
    }
    maker.wait_idle();
    EXPECT_EQ(image_size(target), std::make_pair(200, 200));
    EXPECT_EQ(maker.encoded(), 1u);

    // Unchanged on disk: neither decoded nor made again.
    for (int track = 0; track < 3; ++track) maker.submit(target, pic, {});
    maker.wait_idle();
    EXPECT_EQ(maker.encoded(), 1u);

    // A file that changed is looked at again: a stub is replaced.
    write_bytes(target, std::vector<std::uint8_t>(100, 0));
    maker.submit(target, pic, {});
    maker.wait_idle();
    EXPECT_EQ(image_size(target), std::make_pair(200, 200));
    EXPECT_EQ(maker.encoded(), 2u);
}

TEST(ArtworkThumbnailMaker, PastItsBoundOrStoppedTheCallerMakesTheThumbnail) {
    ThumbDirs d;
    const auto pic = noise_jpeg(300, 150);
    const fs::path first = d.thumbs / "0000000000000aaa.jpg";
    const fs::path second = d.thumbs / "0000000000000bbb.jpg";
    ThumbnailMaker unqueued(0);
    unqueued.submit(first, pic, {});
    EXPECT_EQ(image_size(first), std::make_pair(200, 100));
    ThumbnailMaker stopped;
    stopped.stop();
    stopped.submit(second, pic, {});
    EXPECT_EQ(image_size(second), std::make_pair(200, 100));
    EXPECT_EQ(unqueued.encoded() + stopped.encoded(), 2u);
}

TEST(ArtworkThumbnailMaker, APictureWhoseHeaderDoesNotReadIsTriedAtOnceAndGetsNoKey) {
    ThumbDirs d;
    ThumbnailMaker maker;
    std::vector<std::uint8_t> junk(2000, 0x5A);
    const std::string hash = artwork_hash(junk);
    auto r = write_album_thumbnail(junk, "image/png", hash, false, d.thumbs, d.covers, {}, &maker);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->thumb_key);
    ASSERT_TRUE(r->cover_path);
    maker.wait_idle();
    EXPECT_EQ(maker.encoded(), 0u);
    EXPECT_FALSE(fs::exists(d.thumbs / (hash.substr(0, 16) + ".jpg")));
}

// Thumbnails are written without a flush to disk, so after a crash a file
// can hold what never reached the disk: cut short, zero-filled, or whole
// with zeros past its end. None is kept; each is made again.
TEST(ArtworkThumbnailFile, AFileACrashLeftTornIsMadeAgain) {
    ThumbDirs d;
    const auto pic = noise_jpeg(600, 600);
    const fs::path target = d.thumbs / "00000000000torn.jpg";
    ASSERT_TRUE(write_thumbnail_file(target, pic, {}));
    std::ifstream in(target, std::ios::binary);
    const std::vector<std::uint8_t> whole((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(whole.size(), 2 * kMinThumbBytes);
    ASSERT_TRUE(looks_whole_jpeg(whole));

    auto with_zeros = whole;
    with_zeros.resize(whole.size() + 4096, 0);
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
    } torn[] = {
        {"cut short", {whole.begin(), whole.begin() + std::ptrdiff_t(whole.size() * 3 / 5)}},
        {"zero-filled", std::vector<std::uint8_t>(whole.size(), 0)},
        {"zeros past its end", with_zeros},
    };
    for (const auto& t : torn) {
        write_bytes(target, t.bytes);
        EXPECT_FALSE(looks_whole_jpeg(t.bytes)) << t.what;
        auto made = write_thumbnail_file(target, pic, {});
        ASSERT_TRUE(made) << t.what;
        EXPECT_EQ(*made, ThumbFile::Made) << t.what;
        EXPECT_EQ(fs::file_size(target), whole.size()) << t.what;
        EXPECT_EQ(image_size(target), std::make_pair(200, 200)) << t.what;
    }
    // A whole one is kept as it is.
    auto kept = write_thumbnail_file(target, pic, {});
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, ThumbFile::Valid);
}

}  // namespace
}  // namespace velmora::engine::artwork::test
