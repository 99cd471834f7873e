// The album page written straight to the local API's answer text reads, byte
// for byte, as the page's JSON answer stamped by the catalog API and written
// by the house writer: on a real catalog with versions, covers, quotes,
// control characters, text that is not UTF-8 and missing values, for local
// and tunnel callers, at several pages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/library_rig.hpp"
#include "app/local_api.hpp"
#include "core/diagnostic_log.hpp"
#include "core/machine_id.hpp"
#include "core/paths.hpp"
#include "library/read/album_page.hpp"
#include "library/read/catalog_queries.hpp"
#include "proxy/catalog_api.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

namespace velmora::app {
namespace {

constexpr const char* kRows = R"SQL(
INSERT INTO folders(id, path) VALUES (1, '/music');
INSERT INTO artists(id, name, sort_name, created_at, updated_at) VALUES
  (1, 'The "Quoted" \ Band', 'quoted', 'T', 'T'),
  (2, 'Zoë Ärtist', 'zoe', 'T', 'T'),
  (3, 'Tab	Name', 'tab', 'T', 'T');
INSERT INTO artwork(id, source, mime_type, file_path, hash, created_at) VALUES
  (1, 'embedded', 'image/jpeg', '', 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 'T'),
  (2, 'folder', 'image/png', '', 'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb', 'T'),
  (3, 'embedded', 'image/jpeg', '', 'CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC', 'T');
INSERT INTO albums(id, title, sort_title, album_artist_id, year, track_count, artwork_id, identity_key,
                   cover_art_thumb_hash, cover_art_url, genre, release_date, musicbrainz_release_id,
                   enrichment_attempted_at, created_at, updated_at) VALUES
  (1, 'Blue "Rooms"', 'blue rooms', 1, 1999, 2, 1, 'quoted|blue', '1111111111111111', NULL, 'Jazz', NULL,
   'mb-1', '2026-01-03T00:00:00Z', '2026-01-01T00:00:00Z', '2026-01-02T00:00:00Z'),
  (2, 'Blue "Rooms"', 'blue rooms', 1, NULL, 1, NULL, 'quoted|blue', NULL, NULL, NULL, '2001-05-06', NULL,
   NULL, 'T', 'T'),
  (3, 'Ctl' || char(1) || 'Title' || char(10), 'ctl', 2, 2010, 1, 3, '  ', NULL, NULL, '  ', NULL, NULL,
   NULL, 'T', 'T'),
  (4, CAST(X'4361C3A9FF21' AS TEXT), 'bad', 3, NULL, 1, 2, NULL, NULL, 'https://img.example/c.jpg', 'Pop',
   NULL, NULL, NULL, 'T', 'T'),
  (5, 'Shell', 'shell', 1, 2020, 0, NULL, 'quoted|blue', NULL, NULL, NULL, NULL, NULL, NULL, 'T', 'T'),
  (6, 'Covered', 'covered', 2, 2003, 1, 1, '', NULL, 'https://img.example/six.jpg', NULL, NULL, NULL, NULL,
   'T', 'T');
INSERT INTO files(id, folder_id, absolute_path, path_key, relative_path, file_name, extension, size_bytes,
                  modified_at) VALUES
  (1, 1, '/music/Blue/01.flac', '/music/Blue/01.flac', 'Blue/01.flac', '01.flac', 'flac', 1, 'T'),
  (2, 1, '/music/Blue/02.flac', '/music/Blue/02.flac', 'Blue/02.flac', '02.flac', ' FLAC', 1, 'T'),
  (3, 1, '/music/Blue II/01.aif', '/music/Blue II/01.aif', 'Blue II/01.aif', '01.aif', 'aif', 1, 'T'),
  (4, 1, '/music/Ctl/a.mp3', '/music/Ctl/a.mp3', 'Ctl/a.mp3', 'a.mp3', 'mp3', 1, 'T'),
  (5, 1, 'b.ogg', 'b.ogg', 'b.ogg', 'b.ogg', '', 1, 'T'),
  (6, 1, '/music/Six/"q".flac', '/music/Six/"q".flac', 'Six/"q".flac', '"q".flac', 'flac', 1, 'T');
INSERT INTO tracks(id, file_id, title, sort_title, album_id, track_number, disc_number, duration_ms,
                   sample_rate, bit_depth, status, created_at, updated_at) VALUES
  (1, 1, 'One', 'one', 1, 1, 1, 2500, 44100, 16, 'present', 'T', 'T'),
  (2, 2, 'Two', 'two', 1, 2, 1, NULL, 96000, 24, 'present', 'T', 'T'),
  (3, 3, 'One', 'one', 2, 1, 1, 2600, 48000, NULL, 'present', 'T', 'T'),
  (4, 4, 'Ctl', 'ctl', 3, NULL, NULL, 999, NULL, NULL, 'present', 'T', 'T'),
  (5, 5, 'Bad', 'bad', 4, 1, 1, 100, 44100, 16, 'present', 'T', 'T'),
  (6, 6, 'Six', 'six', 6, 1, 1, 100, 44100, 16, 'present', 'T', 'T');
INSERT INTO stable_ids(stable_id, entity_type, row_id, fingerprint, created_at) VALUES
  ('local:album:00000000000000a1', 'album', 1, '00000000000000a1', 0),
  ('local:album:00000000000000a2', 'album', 2, '00000000000000a2', 0);
)SQL";

template <class F>
auto await_on(core::Runtime& rt, F f) {
    using R = decltype(f())::value_type;
    std::promise<R> p;
    boost::asio::co_spawn(
        rt.io(), [&]() -> boost::asio::awaitable<void> { p.set_value(co_await f()); }, boost::asio::detached);
    return p.get_future().get();
}

// A booted library with the rows above, its write connection and its local API.
struct AlbumPageText : ::testing::Test {
    velmora::test::TempEnv env;
    test::DesktopLibraryRig rig{env};
    std::optional<engine::db::Database> conn;
    std::optional<LibraryLocalApi> api_;
    void SetUp() override {
        rig.boot();
        auto opened = rig.library.catalog().write_path().open_catalog_write_connection();
        ASSERT_TRUE(opened) << opened.error().message;
        conn.emplace(std::move(*opened));
        // The boot's own catalog work may still hold the write lock on a busy machine.
        ASSERT_TRUE(conn->set_busy_timeout(60'000));
        auto written = conn->execute_batch(kRows);
        ASSERT_TRUE(written) << written.error().message;
        api_.emplace(rig.rt, rig.library);
    }
    // `count` albums from id `first` on, one track each, by artist `artist`.
    engine::db::SqlStatus add_albums(int first, int count, int artist) {
        return conn->execute_batch(fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT {0} UNION ALL SELECT i + 1 FROM n WHERE i < {0} + {1} - 1) "
            "INSERT INTO albums(id, title, sort_title, album_artist_id, year, track_count, created_at, "
            "updated_at) "
            "SELECT i, 'Album ' || i, printf('album %05d', i % 997), {2}, 2000, 1, 'T', 'T' FROM n;"
            "WITH RECURSIVE n(i) AS (SELECT {0} UNION ALL SELECT i + 1 FROM n WHERE i < {0} + {1} - 1) "
            "INSERT INTO files(id, folder_id, absolute_path, path_key, relative_path, file_name, extension, "
            "size_bytes, modified_at) SELECT i, 1, '/music/' || i || '/01.flac', '/music/' || i || "
            "'/01.flac', "
            "i || '/01.flac', '01.flac', 'flac', 1, 'T' FROM n;"
            "WITH RECURSIVE n(i) AS (SELECT {0} UNION ALL SELECT i + 1 FROM n WHERE i < {0} + {1} - 1) "
            "INSERT INTO tracks(id, file_id, title, sort_title, album_id, track_number, disc_number, "
            "duration_ms, "
            "status, created_at, updated_at) SELECT i, i, 'T', 't', i, 1, 1, i, 'present', 'T', 'T' FROM n;",
            first, count, artist));
    }
};

TEST_F(AlbumPageText, ReadsAsTheStampedJsonAnswer) {
    LibraryLocalApi& api = *api_;
    struct Case {
        std::uint32_t limit, offset;
        std::optional<std::string> tunnel;
    };
    const Case cases[] = {{200, 0, std::nullopt},
                          {200, 0, "  https://t.example/stream/abc/ "},
                          {2, 1, std::nullopt},
                          {1, 3, "https://t.example///"},
                          {5, 50, std::nullopt}};
    const std::string machine = "stamp-machine";
    for (const auto& c : cases) {
        auto json = await_on(rig.rt, [&] { return api.get_albums(c.limit, c.offset); });
        ASSERT_TRUE(json) << json.error().message;
        const std::string want = core::dump_compact(proxy::stamp_catalog_json(*json, machine, c.tunnel));
        std::optional<std::string> base;
        if (c.tunnel) base = proxy::tunnel_base_url(*c.tunnel);
        auto text = await_on(rig.rt, [&] { return api.get_albums_text(c.limit, c.offset, machine, base); });
        ASSERT_TRUE(text) << text.error().message;
        ASSERT_TRUE(*text);
        EXPECT_EQ((*text)->text, want) << c.limit << " " << c.offset;
        auto top = *json;
        top.erase("albums");
        top.erase("items");
        top["machine_id"] = machine;
        EXPECT_EQ((*text)->top, top);
    }
    // The first page holds every kind of row the cases are about: four
    // canonical albums (the track-less shell is not listed), one of them
    // with two versions.
    auto first = await_on(rig.rt, [&] { return api.get_albums(200, 0); });
    ASSERT_TRUE(first);
    ASSERT_EQ((*first)["albums"].size(), 4u);
    std::size_t versions = 0;
    for (const auto& a : (*first)["albums"]) versions = std::max(versions, a["versions"].size());
    EXPECT_EQ(versions, 2u);
}

// A sample file's folder reads as std::filesystem makes it of the path, the
// plain paths cut at their last separator included.
TEST(AlbumFolder, IsThePathsParentAsTheFilesystemLibraryReadsIt) {
    for (const std::string path : {"", "/", "//", "a", "/a", "a/b", "/music/x/01.flac", "/music//x.flac",
                                   "/music/x/", "//net/share/a.mp3", "./a.flac", "../x/y", "/a/b/.", "/a/..",
                                   "rel/dir/", "a b/c\\d.flac", "/é/ü.flac"}) {
        std::filesystem::path p(path);
        const core::Json want = path.empty() || !p.has_relative_path() ? core::Json(nullptr)
                                                                       : core::Json(p.parent_path().string());
        EXPECT_EQ(library::album_folder_value(path), want) << path;
    }
}

// The rows name this machine as the program first read it: a page does not
// read the identifier's file again, so a file changed under a running
// program changes no page (the local API keeps the first one too).
TEST_F(AlbumPageText, RowsKeepTheMachineIdReadFirst) {
    LibraryLocalApi& api = *api_;
    const std::string first = core::get_or_create_machine_id();
    const std::string want = fmt::format(R"("machine_id":"{}")", first);
    auto before =
        await_on(rig.rt, [&] { return api.get_albums_text(200, 0, "stamp-machine", std::nullopt); });
    ASSERT_TRUE(before && *before);
    EXPECT_NE((*before)->text.find(want), std::string::npos);
    {
        std::ofstream out(core::roaming_data_dir() / "machine_id", std::ios::trunc);
        out << "changed-machine";
    }
    ASSERT_EQ(core::get_or_create_machine_id(), "changed-machine");
    auto after = await_on(rig.rt, [&] { return api.get_albums_text(200, 0, "stamp-machine", std::nullopt); });
    ASSERT_TRUE(after && *after);
    EXPECT_EQ((*after)->text, (*before)->text);
    EXPECT_EQ((*after)->text.find("changed-machine"), std::string::npos);
}

// Pages asked for as the catalog API asks (its view of the catalog first)
// reuse what was read of the albums only while the catalog stays as it
// was: after a commit the page tells the new durations, formats and stored
// identifiers.
TEST_F(AlbumPageText, TrackChangesReachThePageAfterACommit) {
    LibraryLocalApi& api = *api_;
    const std::string machine = "stamp-machine";
    // The catalog's generation once a look has seen the last commit land.
    auto generation = [&] {
        std::optional<std::uint64_t> g;
        EXPECT_TRUE(velmora::test::eventually([&] {
            return (g = await_on(rig.rt, [&] { return api.catalog_view(); }).generation).has_value();
        }));
        return g;
    };
    auto page_text = [&] {
        generation();
        auto text = await_on(rig.rt, [&] { return api.get_albums_text(200, 0, machine, std::nullopt); });
        EXPECT_TRUE(text && *text);
        return text && *text ? (*text)->text : std::string();
    };
    auto fresh_json = [&] {
        auto json = await_on(rig.rt, [&] { return api.get_albums(200, 0); });
        EXPECT_TRUE(json);
        return json ? core::dump_compact(proxy::stamp_catalog_json(*json, machine, std::nullopt)) : "";
    };
    const std::string before = page_text();
    EXPECT_EQ(before, fresh_json());
    EXPECT_EQ(page_text(), before);  // nothing changed: the same page
    const auto seen = generation();
    ASSERT_TRUE(conn->execute_batch(
        "UPDATE tracks SET duration_ms = 7777 WHERE id = 1;"
        "UPDATE files SET extension = 'wav' WHERE id IN (1, 2);"
        "UPDATE tracks SET bit_depth = 32 WHERE id = 3;"
        "UPDATE stable_ids SET stable_id = 'local:album:00000000000000b1' WHERE row_id = 1;"));
    ASSERT_TRUE(velmora::test::eventually([&] { return generation() != seen; }));
    const std::string after = page_text();
    EXPECT_NE(after, before);
    EXPECT_EQ(after, fresh_json());
    EXPECT_NE(after.find(R"("total_duration":7777)"), std::string::npos);
    EXPECT_NE(after.find(R"("format":"WAV")"), std::string::npos);
    EXPECT_NE(after.find(R"("id":"local:album:00000000000000b1")"), std::string::npos);
}

// Many albums: pages deep in the grid, read as the catalog API reads them
// (seeking by the grid's blocks, kept for the catalog's generation), are the
// pages the plain read gives; after a commit that puts albums in front of
// them and splits blocks, they are the new catalog's pages.
TEST_F(AlbumPageText, DeepPagesAreThePlainReadsPagesBeforeAndAfterACommit) {
    LibraryLocalApi& api = *api_;
    const std::string machine = "stamp-machine";
    ASSERT_TRUE(
        conn->execute_batch("INSERT INTO artists(id, name, sort_name, created_at, updated_at) VALUES "
                            "(10, 'Mid', 'mid', 'T', 'T'), (11, 'Early', '0 early', 'T', 'T');"));
    ASSERT_TRUE(add_albums(100, 1500, 10));
    std::optional<std::uint64_t> seen;
    const auto settled = [&] {
        EXPECT_TRUE(velmora::test::eventually([&] {
            const auto g = await_on(rig.rt, [&] { return api.catalog_view(); }).generation;
            if (!g || g == seen) return false;
            seen = g;
            return true;
        }));
    };
    const auto pages_match = [&](const char* when) {
        for (const auto& [limit, offset] : {std::pair{200u, 0u},
                                            {200u, 255u},
                                            {200u, 256u},
                                            {7u, 511u},
                                            {200u, 700u},
                                            {200u, 1300u},
                                            {10u, 1500u},
                                            {5u, 1800u}}) {
            auto json = await_on(rig.rt, [&] { return api.get_albums(limit, offset); });
            ASSERT_TRUE(json) << json.error().message;
            auto text =
                await_on(rig.rt, [&] { return api.get_albums_text(limit, offset, machine, std::nullopt); });
            ASSERT_TRUE(text && *text);
            EXPECT_EQ((*text)->text,
                      core::dump_compact(proxy::stamp_catalog_json(*json, machine, std::nullopt)))
                << when << ": " << limit << " from " << offset;
        }
    };
    settled();
    pages_match("before");
    ASSERT_TRUE(add_albums(2000, 300, 11));
    settled();
    pages_match("after");
    auto last = await_on(rig.rt, [&] { return api.get_albums(5, 1800); });
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["albums"].size(), 4u);  // 1,804 canonical albums in all
}

// Pages written from the albums' kept objects are, byte for byte, the
// stamped JSON answer, cold and warm, for local and tunnel callers (whose
// objects differ: the embedded cover's address), at the first page, pages in
// the middle and overlapping them, the last partial page and past the end.
// While the caller's generation holds, a page of kept albums is the kept
// objects (a title edited under it does not show); with the next generation
// nothing of the old one answers. Once every album is kept, pages are found
// by the grid's whole order, the same bytes.
TEST_F(AlbumPageText, KeptObjectsWriteTheReadPagesForEachStampAndGeneration) {
    ASSERT_TRUE(
        conn->execute_batch("INSERT INTO artists(id, name, sort_name, created_at, updated_at) VALUES "
                            "(10, 'Mid', 'mid', 'T', 'T'), (12, 'Late', 'zz late', 'T', 'T');"));
    ASSERT_TRUE(add_albums(100, 800, 10));   // before the fixture's albums
    ASSERT_TRUE(add_albums(2000, 600, 12));  // after them: 1,404 canonical albums
    library::CatalogQueries& queries = rig.library.catalog().queries();
    const std::string machine = "stamp-machine";
    const std::optional<std::string> tunnel = "https://t.example/stream/abc";
    auto kept = std::make_shared<library::AlbumPageCache>();
    std::uint64_t generation = 7;
    const auto params = [](std::uint32_t limit, std::uint32_t offset) {
        std::optional<library::ListParams> p(std::in_place);
        p->limit = limit;
        p->offset = offset;
        return p;
    };
    const auto want = [&](std::uint32_t limit, std::uint32_t offset, const std::optional<std::string>& base) {
        auto json = queries.get_albums(*conn, params(limit, offset));
        EXPECT_TRUE(json) << json.error().message;
        return json ? core::dump_compact(proxy::stamp_catalog_json(*json, machine, base)) : std::string();
    };
    const auto text = [&](std::uint32_t limit, std::uint32_t offset, const std::optional<std::string>& base) {
        auto t = queries.get_albums_text(
            *conn, params(limit, offset),
            {machine, base ? std::optional(proxy::tunnel_base_url(*base)) : std::nullopt, kept, generation});
        EXPECT_TRUE(t) << t.error().message;
        return t ? t->text : std::string();
    };
    const std::pair<std::uint32_t, std::uint32_t> pages[] = {{200, 0},    {200, 700},  {200, 650}, {3, 801},
                                                             {200, 1300}, {200, 1404}, {5, 2000}};
    for (const auto& base : {std::optional<std::string>(), tunnel})
        for (const char* pass : {"cold", "warm"})
            for (const auto& [limit, offset] : pages)
                EXPECT_TRUE(text(limit, offset, base) == want(limit, offset, base))
                    << pass << (base ? " tunnel " : " local ") << limit << " from " << offset;
    ASSERT_GT(kept->text_bytes(), 0u);
    // Every album kept for both stamps: the pages are found by the grid's
    // whole order.
    for (const auto& base : {std::optional<std::string>(), tunnel}) {
        for (std::uint32_t offset = 0; offset < 1404; offset += 200) text(200, offset, base);
        for (const auto& [limit, offset] : pages)
            EXPECT_TRUE(text(limit, offset, base) == want(limit, offset, base))
                << "covered" << (base ? " tunnel " : " local ") << limit << " from " << offset;
    }

    // Album 1 ("Blue \"Rooms\"", with two versions) is on the page at 700.
    const std::string old_title = R"("title":"Blue \"Rooms\"")", new_title = R"("title":"Green Rooms")";
    const std::string before = text(200, 700, std::nullopt);
    ASSERT_NE(before.find(old_title), std::string::npos);
    ASSERT_TRUE(conn->execute_batch("UPDATE albums SET title = 'Green Rooms' WHERE id = 1;"));
    // The caller's generation: the kept objects (the catalog's version, read
    // with every page, has moved on).
    const std::string held = text(200, 700, std::nullopt);
    EXPECT_NE(held.find(old_title), std::string::npos);
    EXPECT_EQ(held.find(new_title), std::string::npos);
    ++generation;
    for (const auto& base : {std::optional<std::string>(), tunnel})
        for (const auto& [limit, offset] : pages) {
            const std::string page = text(limit, offset, base);
            EXPECT_TRUE(page == want(limit, offset, base)) << limit << " from " << offset;
            EXPECT_EQ(page.find(old_title), std::string::npos) << limit << " from " << offset;
        }
    EXPECT_NE(text(200, 700, std::nullopt).find(new_title), std::string::npos);
}

// The kept objects stay within their byte budget; pages past it are read
// and written afresh, the same bytes. A page served from kept objects tells
// the same artwork sources as the page read.
TEST_F(AlbumPageText, KeptObjectsStayWithinTheirBudgetAndTellTheArtworkSources) {
    library::CatalogQueries& queries = rig.library.catalog().queries();
    ASSERT_TRUE(
        conn->execute_batch("INSERT INTO artists(id, name, sort_name, created_at, updated_at) VALUES "
                            "(10, 'Mid', 'mid', 'T', 'T');"));
    ASSERT_TRUE(add_albums(100, 300, 10));
    constexpr std::size_t kBudget = 16 << 10;
    auto kept = std::make_shared<library::AlbumPageCache>(std::size_t{1} << 16, kBudget);
    const auto page = [&](std::uint32_t offset, std::shared_ptr<library::AlbumPageCache> with) {
        std::optional<library::ListParams> p(std::in_place);
        p->limit = 50;
        p->offset = offset;
        auto json = queries.get_albums(*conn, p);
        EXPECT_TRUE(json);
        auto t = queries.get_albums_text(*conn, p, {"m", std::nullopt, std::move(with), 3});
        EXPECT_TRUE(t);
        EXPECT_EQ(t ? t->text : "", json ? core::dump_compact(proxy::stamp_catalog_json(*json, "m", {})) : "")
            << offset;
    };
    for (const char* pass : {"cold", "warm"}) {
        for (std::uint32_t offset = 0; offset < 320; offset += 50) page(offset, kept);
        EXPECT_LE(kept->text_bytes(), kBudget) << pass;
        EXPECT_GT(kept->text_bytes(), kBudget / 2) << pass;
    }

    // The fixture's albums (embedded, folder, external-less and enrichment
    // covers) on one page, read and then from the kept objects.
    core::reset_diagnostic_log_writer();
    auto all = std::make_shared<library::AlbumPageCache>();
    page(290, all);
    page(290, all);
    std::vector<core::Json> told;
    std::ifstream in(core::diagnostic_log_path());
    for (std::string line; std::getline(in, line);)
        if (auto event = core::Json::parse(line, nullptr, false); event.value("msg", "") == "get_albums")
            told.push_back(event["data"]);
    ASSERT_EQ(told.size(), 4u);  // the JSON answer's read and the text's, twice
    EXPECT_EQ(told[3]["artwork_sources"], told[1]["artwork_sources"]);
    EXPECT_EQ(told[3]["count"], told[1]["count"]);
    EXPECT_EQ(told[1]["artwork_sources"], (core::Json{{"embedded", 3}, {"folder", 1}, {"none", 10}}));
}

}  // namespace
}  // namespace velmora::app
