/*
 * Checks how a cover image lying beside audio files is found and loaded. A track path gives the
 * folders to search, one image is picked in a folder by name and then size, and harvesting returns
 * its bytes with a MIME type. Finding no cover is a success with an empty value, so the tests
 * check the result and its content separately.
 */
#include <gtest/gtest.h>

#include "artwork_test_support.hpp"
#include "engine/artwork/sidecar.hpp"
#include "engine/tags/warn_session.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_env.hpp"

namespace velmora::engine::artwork::test {
namespace {

namespace fs = std::filesystem;

// A name needs a number to count, so \"CD\" fails. \"CD2\" may join the two, while \"Disc1\" fails
// for lack of a separator; case, leading spaces and trailing text do not matter.
TEST(ArtworkSidecar, DiscFolderNames) {
    struct Case {
        const char* name;
        bool disc;
    } cases[] = {
        {"Disc 1", true}, {"disk_02", true},      {"CD2", true}, {"cd - 3", true}, {" Disc - _7 x", true},
        {"Disc1", false}, {"Discography", false}, {"CD", false}, {"", false},      {"Album", false}};
    for (auto c : cases) EXPECT_EQ(is_disc_folder_name(c.name), c.disc) << c.name;
}

TEST(ArtworkSidecar, DiscSubfoldersSearchTheAlbumFolderFirst) {
    EXPECT_EQ(sidecar_cover_candidates("/m/Album/CD2/01.flac"),
              (std::vector<fs::path>{"/m/Album", "/m/Album/CD2"}));
    // \"Disc1\" is no disc folder by the rule above, so the album folder over it is not searched.
    // A bare file name has no folder and gives no candidates.
    EXPECT_EQ(sidecar_cover_candidates("/m/Album/Disc1/01.flac"), (std::vector<fs::path>{"/m/Album/Disc1"}));
    EXPECT_TRUE(sidecar_cover_candidates("01.flac").empty());
}

struct Folder {
    velmora::test::TempEnv env;
    // Derived from env, so it must stay declared after it.
    fs::path album = env.root() / "Album";
    tags::TagWarningSession warnings;
    Folder() { fs::create_directories(album); }
    // The file is not created: the sidecar search needs only the folder of this path.
    fs::path track() const { return album / "01.flac"; }
};

TEST(ArtworkSidecar, StemPreferenceBeatsSizeAndSizeBreaksTies) {
    Folder f;
    write_bytes(f.album / "cover.jpg", noise_jpeg(300, 300));
    // At 16x16 against 300x300 this image can win only by its name.
    write_bytes(f.album / "folder.png", noise_png(16, 16));
    write_bytes(f.album / ".DS_Store", {1, 2, 3});
    write_bytes(f.album / "README", {'h', 'i'});
    EXPECT_EQ(pick_sidecar_image(f.album), f.album / "folder.png");
    auto h = harvest_sidecar_covers(f.track(), f.warnings);
    ASSERT_TRUE(h && *h);
    EXPECT_EQ((*h)->source, "folder");
    EXPECT_EQ((*h)->mime_type, "image/png");
    EXPECT_EQ((*h)->data, velmora::test::read_bytes(f.album / "folder.png"));

    fs::remove(f.album / "folder.png");
    // The stem matches cover.jpg regardless of case, so the two tie on name and the larger one
    // wins.
    write_bytes(f.album / "Cover.JPEG", noise_jpeg(600, 600));
    EXPECT_EQ(pick_sidecar_image(f.album), f.album / "Cover.JPEG");
}

TEST(ArtworkSidecar, LinksOutOfTheFolderAndNonImagesAreIgnored) {
    Folder f;
    fs::path outside = f.env.root() / "secret" / "cover.jpg";
    write_bytes(outside, noise_jpeg(100, 100));
    fs::create_symlink(outside, f.album / "cover.jpg");
    EXPECT_FALSE(pick_sidecar_image(f.album));
    EXPECT_FALSE(has_sidecar_cover(f.track()));
    auto none = harvest_sidecar_covers(f.track(), f.warnings);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // A link that stays inside the folder is still a cover.
    write_bytes(f.album / "scan.jpg", noise_jpeg(50, 50));
    // The link wins over the scan.jpg it points to because of its name, and the link's own path is
    // returned.
    fs::create_symlink(f.album / "scan.jpg", f.album / "front.jpg");
    EXPECT_EQ(pick_sidecar_image(f.album), f.album / "front.jpg");

    // Text under an image name is no cover.
    velmora::test::TempEnv other;
    fs::path album = other.root() / "A";
    write_bytes(album / "folder.jpg", std::vector<std::uint8_t>(4000, 'x'));
    auto text = harvest_sidecar_covers(album / "01.flac", f.warnings);
    ASSERT_TRUE(text);
    EXPECT_FALSE(*text);
}

TEST(ArtworkSidecar, OversizedSidecarIsReportedReencodedAndUsed) {
    Folder f;
    // Noise hardly compresses, which pushes this PNG over the harvest cap and forces the JPEG
    // conversion.
    write_bytes(f.album / "front.png", noise_png(1000, 1000));
    auto h = harvest_sidecar_covers(f.track(), f.warnings);
    ASSERT_TRUE(h && *h) << (h ? "none" : h.error().text());
    EXPECT_EQ((*h)->mime_type, "image/jpeg");
    EXPECT_LE((*h)->data.size(), kInlineHarvestCap);
    auto entry = f.warnings.entry(kHarvestCapClass);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->count, 1u);
    EXPECT_TRUE(entry->first_detail.starts_with("sidecar exceeds inline harvest cap (bytes="))
        << entry->first_detail;

    SidecarLimits tight;
    // The read limit is below the file's size, so the cover is passed over as if absent, without
    // an error.
    tight.max_read_bytes = 1024;
    auto capped = harvest_sidecar_covers(f.track(), f.warnings, tight);
    ASSERT_TRUE(capped);
    EXPECT_FALSE(*capped);
}

}  // namespace
}  // namespace velmora::engine::artwork::test
