// Every back end's answer on a small catalog, compared byte for byte with
// the stored answer (keys, order and values). VELMORA_UPDATE_GOLDEN=1 rewrites
// the files; a rewrite is reviewed like code.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "catalog_fixture.hpp"

namespace velmora::library::test {
namespace {

// The assertions return from this helper only, so one bad answer does not keep a test from
// comparing its remaining ones.
void expect_golden(const std::string& name, const core::Result<core::Json>& answer) {
    ASSERT_TRUE(answer) << name << ": " << answer.error().message;
    // The added newline is part of the stored text, so a golden file has to end with one.
    const std::string text = core::dump_pretty(*answer) + "\n";
    const std::filesystem::path file = std::filesystem::path(VELMORA_LIBRARY_GOLDEN_DIR) / (name + ".json");
    // Only the presence of the variable counts, not its value. The comparison is skipped in such a
    // run.
    if (std::getenv("VELMORA_UPDATE_GOLDEN")) {
        std::ofstream(file) << text;
        return;
    }
    std::ifstream in(file);
    // Reported separately, since an unreadable file would otherwise look like a difference from
    // empty text.
    ASSERT_TRUE(in) << "missing golden file " << file;
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(text, want.str()) << name;
}

class GoldenAnswers : public ::testing::Test {
  protected:
    void SetUp() override {
        c.exec(kGoldenCatalogSql);
        // One path ends in a slash and the other does not. The source summary is taken for src-b,
        // the one with the slash.
        c.sources.list = {{"src-a", "/music/A", "A"}, {"src-b", "/music/B/", "B"}};
    }
    TestCatalog c;
    CatalogQueries& q() { return c.catalog->queries(); }
};

TEST_F(GoldenAnswers, AlbumsAndAlbum) {
    auto db = c.read();
    expect_golden("albums", q().get_albums(db, std::nullopt));
    // The id has to exist in kGoldenCatalogSql, as do those of the track and artist details;
    // changing that data means renewing the stored answers.
    expect_golden("album_detail", q().load_album_detail(db, "local:album:00000000000000a1"));
}

TEST_F(GoldenAnswers, TracksAndTrack) {
    auto db = c.read();
    expect_golden("tracks", q().list_catalog_tracks(db, std::nullopt));
    expect_golden("track_detail", q().load_track_detail(db, "local:track:00000000000000t1"));
}

TEST_F(GoldenAnswers, ArtistsLabelsComposers) {
    auto db = c.read();
    expect_golden("artists", q().list_artists(db, std::nullopt));
    expect_golden("artist_detail", q().load_artist_detail(db, "local:artist:0000000000000001"));
    expect_golden("labels", q().list_record_labels(db, std::nullopt));
    expect_golden("composers", q().list_composers(db, std::nullopt));
    expect_golden("empty_search", q().empty_search_answer(db));
}

TEST_F(GoldenAnswers, StatisticsAndSourceSummary) {
    auto db = c.read();
    expect_golden("stats", q().compute_library_stats(db));
    expect_golden("cover_stats", q().compute_cover_stats(db));
    expect_golden("source_summary_b", q().summarize_source_catalog(db, "src-b"));
}

}  // namespace
}  // namespace velmora::library::test
