// The indexes the materialiser's per-record questions search, on a real
// catalog: each must stay a search of a few rows as the library grows.
#include <gtest/gtest.h>

#include "engine/tags/row_helpers.hpp"
#include "tags_test_support.hpp"

namespace velmora::engine::tags {
namespace {

// The plan of `sql` searches `index` and reads no table whole.
void expect_searches(const test::Catalog& cat, const std::string& sql, const std::string& index) {
    auto conn = cat.lib->read_conn();
    auto st = conn->prepare("EXPLAIN QUERY PLAN " + sql);
    ASSERT_TRUE(st) << sql;
    std::string plan;
    ASSERT_TRUE(db::for_each_row(*st, [&](auto& row) { plan += row.text(3) + "; "; }));
    EXPECT_NE(plan.find("SEARCH albums USING INDEX " + index + " "), std::string::npos)
        << sql << " -> " << plan;
    EXPECT_EQ(plan.find("SCAN "), std::string::npos) << sql << " -> " << plan;
}

// The keyless-album question finds the album of its title and artist, not
// one of the artist's others nor another artist's of the same title, and
// searches the title: the various-artists row alone can hold thousands.
TEST(MaterializePlans, KeylessAlbumSearchesTheTitle) {
    test::Catalog cat;
    cat.exec(R"SQL(
INSERT INTO artists (id, name, sort_name) VALUES (1, 'Various Artists', 'Various Artists'), (2, 'Band', 'Band');
INSERT INTO albums (id, title, sort_title, album_artist_id, identity_key, created_at, updated_at) VALUES
  (1, 'Hits', 'Hits', 1, 'k1', 't', 't'), (2, 'Hits', 'Hits', 2, NULL, 't', 't'),
  (3, 'Live', 'Live', 1, ' ', 't', 't'), (4, 'Hits', 'Hits', 1, '', 't', 't');
)SQL");
    struct Case {
        const char* title;
        std::int64_t artist;
        std::int64_t album;  // 0: none
    };
    for (const auto& c : {Case{"Hits", 1, 4}, Case{"Hits", 2, 2}, Case{"Live", 1, 3}, Case{"Live", 2, 0},
                          Case{"Other", 1, 0}}) {
        auto conn = cat.lib->read_conn();
        auto found = conn->query_value(kKeylessAlbumSql, {std::string(c.title), c.artist});
        ASSERT_TRUE(found);
        EXPECT_EQ(*found ? std::get<std::int64_t>(**found) : 0, c.album) << c.title << " " << c.artist;
    }
    expect_searches(cat, kKeylessAlbumSql, "idx_albums_title");
}

}  // namespace
}  // namespace velmora::engine::tags
