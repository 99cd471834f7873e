// The catalog's one-time identity-fragment repair, run by the migration
// runner with the album identity services, folding fragments through the
// album merge.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/db/migrate.hpp"
#include "engine/identity/fragment_repair.hpp"
#include "engine/identity/identity_passes.hpp"
#include "identity_test_support.hpp"

namespace velmora::engine::identity {
namespace {

using test::Rows;

constexpr const char* k027 =
    "SELECT COUNT(*) FROM schema_migrations WHERE version = '027_repair_identity_fragments'";

struct Fragments : Rows {
    static std::string key(const std::string& title, std::int64_t artist, int disc, const char* media,
                           const std::string& year = "") {
        return fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f", title, artist, disc, media, year);
    }
    std::int64_t album(const std::string& title, std::optional<std::int64_t> artist, const std::string& key,
                       int edited = 0) const {
        return Rows::album(title, artist, "identity_key, user_edited", fmt::format("'{}', {}", key, edited));
    }
    // The pending migrations, run the way the program opens its catalog.
    db::MigResult<std::uint32_t> migrate() const {
        db::MigrationServices services;
        add_album_identity_migration_services(services);
        auto w = lib->write_conn();
        return db::run_migrations(*w, std::nullopt, {}, services);
    }
};

TEST(FragmentRepair, FragmentsOfOneFolderBecomeOneUserEditedAlbum) {
    Fragments c;
    ASSERT_EQ(c.value(k027), 0);  // opened without the identity services: pending
    auto a = c.artist("A");
    auto seven = c.album("The Album", a, Fragments::key("album", a, 1, "pcm"));
    auto three = c.album("the  album", a, Fragments::key("album", a, 1, "pcm", "1999"));
    c.track(seven, {.dir = "dir"});
    c.track(three, {.dir = "dir"});
    c.track(three, {.dir = "dir"});
    auto elsewhere = c.album("The Album", a, Fragments::key("album", a, 1, "pcm", "2001"));
    c.track(elsewhere, {.dir = "other"});
    c.exec("UPDATE albums SET track_count = (SELECT COUNT(*) FROM tracks WHERE album_id = albums.id)");

    velmora::test::Events::clear();
    auto applied = c.migrate();
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_EQ(c.value(k027), 1);
    // The album with more tracks survives, carries the first album's values
    // and is marked as edited; the album of another folder is untouched.
    EXPECT_EQ(
        c.strings(
            "SELECT id || '|' || title || '|' || user_edited || '|' || track_count FROM albums ORDER BY id"),
        (std::vector<std::string>{fmt::format("{}|The Album|1|3", three),
                                  fmt::format("{}|The Album|0|1", elsewhere)}));
    auto merged = velmora::test::Events::matching("identity_fragments_merged");
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].fields["keeper"], std::to_string(three));
    EXPECT_EQ(merged[0].fields["merged"], fmt::format("[{}]", seven));
    auto done = velmora::test::Events::matching("[migration] identity fragment repair complete");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].fields["fragments_before"], "1");
    EXPECT_EQ(done[0].fields["groups_merged"], "1");
    EXPECT_EQ(done[0].fields["albums_collapsed"], "1");
    auto w = c.lib->write_conn();
    EXPECT_EQ(*count_identity_fragment_groups(*w), 0u);
}

TEST(FragmentRepair, WhatIsNeverFolded) {
    // Discs of a set and a PCM and a DSD copy in one folder are siblings.
    {
        SCOPED_TRACE("disc and media-class siblings");
        Fragments c;
        auto a = c.artist("A");
        auto one = c.album("Set", a, Fragments::key("set", a, 1, "pcm"));
        auto two = c.album("Set", a, Fragments::key("set", a, 2, "pcm"));
        auto dsd = c.album("Set", a, Fragments::key("set", a, 1, "dsd"));
        for (auto id : {one, two, dsd}) c.track(id, {.dir = "set"});
        {
            auto w = c.lib->write_conn();
            EXPECT_EQ(*count_identity_fragment_groups(*w), 0u);
        }
        ASSERT_TRUE(c.migrate());
        EXPECT_EQ(c.value("SELECT COUNT(*) FROM albums"), 3);
    }
    // Two hand-edited fragments and an unedited one naming another artist.
    {
        SCOPED_TRACE("conflicting artists with two user edits");
        Fragments c;
        auto a = c.artist("A");
        auto b = c.artist("B");
        auto x1 = c.album("X", a, Fragments::key("x", a, 1, "pcm"), 1);
        auto x2 = c.album("X", a, Fragments::key("x", a, 1, "pcm", "2000"), 1);
        auto x3 = c.album("X", b, Fragments::key("x", b, 1, "pcm"));
        for (auto id : {x1, x2, x3}) c.track(id, {.dir = "x"});
        {
            auto w = c.lib->write_conn();
            EXPECT_EQ(*count_identity_fragment_groups(*w), 1u);
        }
        ASSERT_TRUE(c.migrate());
        EXPECT_EQ(c.value("SELECT COUNT(*) FROM albums"), 3);
        EXPECT_EQ(c.value(k027), 1);
    }
}

}  // namespace
}  // namespace velmora::engine::identity
