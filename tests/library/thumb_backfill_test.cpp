// The thumbnail backfill over a generated catalog of a few hundred albums
// with real pictures: sources recovered in order, thumbnails and keys made,
// placeholders for albums without a cover, the corpus marker that lets the
// next run skip, and the pause under pressure that the next run resumes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>

#include <fmt/format.h>

#include "catalog_fixture.hpp"
#include "core/boot_timing.hpp"
#include "core/hash.hpp"
#include "core/idle_paint_gate.hpp"
#include "engine/artwork/image.hpp"
#include "library/covers/cover_cache.hpp"
#include "library/covers/cover_serving.hpp"
#include "library/covers/thumb_backfill.hpp"
#include "support/audio_fixtures.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"

namespace velmora::library::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::test::AudioSpec;
using velmora::test::HttpServer;
using velmora::test::HttpServerRequest;
using velmora::test::HttpServerResponse;
using velmora::test::make_audio;
using velmora::test::make_png;
using velmora::test::read_bytes;
using Bytes = std::vector<std::uint8_t>;

// Blocks reads (a scan holds the catalog) from the (allow+1)-th question on.
struct ScanAfter : ScanActivity {
    // High enough that the runs here do not reach it, so reads stay open unless a test lowers it.
    std::atomic<int> allow{1'000'000};
    std::atomic<int> calls{0};
    bool scan_command_in_flight() override { return false; }
    // Counts first and compares after: with allow at 60, question 60 still passes and 61 is the
    // first to be blocked.
    bool scan_blocks_interactive_reads() override { return ++calls > allow.load(); }
    std::uint32_t interactive_batch_cap(std::uint32_t n) override { return n; }
    void scan_backoff_pause() override {}
};

// A whole backfill over a temporary catalog. Members are built in this order and torn down in
// reverse, and later ones are given earlier ones: serving takes store, and backfill takes rt,
// store, serving and scan. Moving backfill up would hand it objects that are not built yet.
struct Rig {
    TestCatalog c;
    core::Runtime rt{"backfill-rt", 1, 2};
    ScanAfter scan;
    CoverStore store{c.env.support(), *c.connector};
    CoverServing serving{c.catalog->covers(), store};
    // Most waits are a millisecond or none, so backing off costs the tests little. pressure_bound
    // is how many yields in a row a run makes before it pauses; the pressure test finds this 4 in
    // the log.
    ThumbBackfillTimings timings{.pass_backoff = {1ms, 1ms},
                                 .pressure_wait = 1ms,
                                 .after_thumb = 0ms,
                                 .long_writer_hold = 2000ms,
                                 .pressure_bound = 4};
    ThumbBackfill backfill{{.runtime = rt,
                            .store = store,
                            .serving = serving,
                            .write_path = c.catalog->write_path(),
                            .connector = *c.connector,
                            .scan = scan,
                            .writer = c.catalog->writer().state(),
                            .db_path = c.db_path,
                            .fetch = {}},
                           timings};
    // Stops the runtime while the other members still exist, since work left on it may use them.
    ~Rig() { rt.stop(); }

    // Runs the coroutine on the runtime's io context and blocks the calling thread for its result.
    // Called from an io thread, it could end up waiting for itself. An exception thrown in the
    // coroutine comes out of get().
    core::Result<std::uint64_t> run() {
        return boost::asio::co_spawn(rt.io(), backfill.thumb_cache_backfill(), boost::asio::use_future).get();
    }
    std::string text(const std::string& sql) {
        auto db = c.read();
        auto v = db.query_value(sql, {});
        if (!v || !*v) return "<none>";
        if (auto* t = std::get_if<std::string>(&**v)) return *t;
        if (auto* i = std::get_if<std::int64_t>(&**v)) return std::to_string(*i);
        return "<null>";
    }
};

std::string hash_of(const Bytes& b) {
    return core::to_hex(core::sha256(b));
}

TEST(ThumbBackfillTest, GeneratedCatalogEndsWithGridReadyKeysAndAMarkerTheNextRunSkipsOn) {
    Rig r;
    const fs::path dir = r.c.env.root() / "art";
    fs::create_directories(dir);
    std::vector<fs::path> pictures;
    // Width (24 to 38) and colour both change with i, so the eight files differ in their bytes and
    // hashes.
    for (int i = 0; i < 8; ++i)
        pictures.push_back(
            make_png(dir, "p" + std::to_string(i), 24 + 2 * i, 24, fmt::format("0x{:02x}4080", i * 30)));
    const Bytes url_png = read_bytes(make_png(dir, "url", 30, 20, "yellow"));
    HttpServer srv;
    srv.route_prefix("GET", "/cover/", [&](const HttpServerRequest&) {
        return HttpServerResponse{.headers = {{"Content-Type", "image/png"}},
                                  .body = std::string(url_png.begin(), url_png.end())};
    });
    // 1..240: eight artwork rows (files) shared; 241..270: cover URL only;
    // 271..300: an artwork row whose file is gone, and no URL.
    std::string sql;
    for (std::size_t i = 0; i < pictures.size(); ++i)
        sql += fmt::format(
            "INSERT INTO artwork(id, source, mime_type, file_path, hash, created_at) VALUES ({}, 'external', "
            "'image/png', '{}', '{}', 'T');",
            i + 1, pictures[i].string(), hash_of(read_bytes(pictures[i])));
    // No way to a picture works for this row: the file is never made, and the made-up hash belongs
    // to no cached cover.
    sql += fmt::format(
        "INSERT INTO artwork(id, source, mime_type, file_path, hash, created_at) VALUES (9, 'external', "
        "'image/png', '{}', '{}', 'T');",
        (dir / "gone.png").string(), std::string(64, 'c'));
    for (int id = 1; id <= 300; ++id) {
        std::string artwork = "NULL", url = "NULL";
        // id % 8 + 1 runs from 1 to 8: album 1 takes artwork 2, album 8 takes artwork 1. Albums 1
        // to 8 thus use each picture once, and those from 9 to 240 repeat them.
        if (id <= 240)
            artwork = std::to_string(id % 8 + 1);
        else if (id <= 270)
            url = "'" + srv.url("/cover/" + std::to_string(id)) + "'";
        else
            artwork = "9";
        sql += fmt::format(
            "INSERT INTO albums(id, title, sort_title, artwork_id, cover_art_url, created_at, updated_at) "
            "VALUES "
            "({0}, 'a{0}', 'a{0}', {1}, {2}, 'T', 'T');",
            id, artwork, url);
    }
    // A stub thumbnail file named by the key two albums hold: purged and cleared first.
    sql += "UPDATE albums SET cover_art_thumb_hash = 'abcdefabcdefabcd' WHERE id IN (5, 6);";
    r.c.exec(sql);
    fs::create_directories(r.store.thumbs_dir());
    // 300 letters are no image, so this cannot pass as a valid thumbnail.
    std::ofstream(r.store.thumb_file_path("abcdefabcdefabcd")) << std::string(300, 'x');

    auto first = r.run();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_FALSE(fs::exists(r.store.thumb_file_path("abcdefabcdefabcd")));
    // Every album in scope has a key; each key names a valid thumbnail or is the placeholder.
    EXPECT_EQ(r.text("SELECT COUNT(*) FROM albums WHERE cover_art_thumb_hash IS NULL"), "0");
    auto db = r.c.read();
    auto st = db.prepare("SELECT id, cover_art_thumb_hash FROM albums ORDER BY id");
    ASSERT_TRUE(st);
    int real = 0, placeholder = 0;
    while (*st->step()) {
        const auto id = st->int64(0);
        const auto key = st->text(1);
        if (key == kPlaceholderThumbKey) {
            // Albums 5 and 6, which held the stub's key, are among the first eight and so may not
            // end up here.
            ++placeholder;
            // No source, or a picture another album already shows.
            EXPECT_TRUE(id > 270 || (id > 8 && id <= 240)) << id;
            continue;
        }
        ++real;
        EXPECT_TRUE(read_valid_thumb(r.store.thumb_file_path(key))) << id;
    }
    // Eight from the shared files and thirty from URLs; the URL albums keep a real key although
    // they all show one picture. The 232 repeats from 9 to 240 and the thirty albums without a
    // source make up the 262 placeholders.
    EXPECT_EQ(real, 8 + 30);
    EXPECT_EQ(placeholder, 300 - 38);
    // The URL covers went into the cover cache under their hash, and came first.
    EXPECT_TRUE(r.store.read_cached_cover(hash_of(url_png)));
    EXPECT_EQ(srv.requests().size(), 30u);
    const auto diag = velmora::test::captured_diagnostic_log();
    EXPECT_NE(diag.find("\"from_url\":30"), std::string::npos);
    EXPECT_NE(diag.find("thumb_backfill_progress"), std::string::npos);
    // A finished run leaves no checkpoint behind; the marker file read next is what records the
    // end.
    EXPECT_EQ(r.text("SELECT COUNT(*) FROM library_meta WHERE key = 'thumb_backfill_checkpoint_v1'"), "0");
    std::ifstream marker(r.store.thumbs_dir() / "thumb_corpus_purge.marker");
    std::string fingerprint((std::istreambuf_iterator<char>(marker)), {});
    EXPECT_EQ(fingerprint, "v2:300:0");

    // Unchanged and complete: the next run skips purge and walk.
    const auto requests = srv.requests().size();
    auto second = r.run();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 0u);
    EXPECT_EQ(srv.requests().size(), requests);
    EXPECT_NE(velmora::test::captured_text_log().find(
                  "[thumb_cache] backfill skipped — corpus marker done fingerprint=v2:300:0 album_count=300"),
              std::string::npos);
}

TEST(ThumbBackfillTest, PressurePausesAtACheckpointAndTheNextRunResumes) {
    Rig r;
    const fs::path dir = r.c.env.root() / "art";
    fs::create_directories(dir);
    // 120 distinct pictures: one real picture re-encoded at 120 sizes.
    const Bytes base = read_bytes(make_png(dir, "base", 256, 128, "red"));
    std::string sql;
    for (int id = 1; id <= 120; ++id) {
        const fs::path p = dir / fmt::format("p{}.jpg", id);
        // The size limit runs from 9 for id 1 to 128 for id 120, under the base picture's 256, so
        // each file gets a size of its own and with it a different hash.
        auto jpeg = engine::artwork::reencode_jpeg_within(base, std::uint32_t(8 + id), 85);
        ASSERT_TRUE(jpeg) << jpeg.error();
        // The stream is a temporary and closes at the end of this statement, so read_bytes(p)
        // below hashes the complete file.
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg->data()), std::streamsize(jpeg->size()));
        sql += fmt::format(
            "INSERT INTO artwork(id, source, mime_type, file_path, hash, created_at) VALUES ({0}, "
            "'external', "
            "'image/jpeg', '{1}', '{2}', 'T');"
            "INSERT INTO albums(id, title, sort_title, artwork_id, created_at, updated_at) VALUES ({0}, 'a', "
            "'a', "
            "{0}, 'T', 'T');",
            id, p.string(), hash_of(read_bytes(p)));
    }
    r.c.exec(sql);
    // A scan takes the catalog after 60 thumbnails and keeps it.
    r.scan.allow = 60;
    // Albums 1 to 60 use up the allowed questions, and album 61 is refused each time it asks.
    // After four yields the run stops with the last finished album as its checkpoint and returns
    // success, not an error.
    auto paused = r.run();
    ASSERT_TRUE(paused) << paused.error().message;
    const auto log = velmora::test::captured_text_log();
    EXPECT_NE(log.find("[thumb_cache] backfill paused at checkpoint album_id=60 (pressure bound 4 yields)"),
              std::string::npos);
    EXPECT_NE(log.find("[thumb_cache] backfill yielding to scan pressure album_id=61 consecutive=1"),
              std::string::npos);
    // Albums it never reached are still to do, not placeholders.
    EXPECT_EQ(r.text("SELECT COUNT(*) FROM albums WHERE cover_art_thumb_hash IS NULL"), "60");
    EXPECT_EQ(r.text("SELECT COUNT(*) FROM albums WHERE cover_art_thumb_hash = '0000000000000001'"), "0");

    // The scan is over: the next run makes the rest.
    r.scan.allow = 1'000'000;
    // The fake scan's count goes on from the first run, which is why allow was raised far above
    // it.
    auto resumed = r.run();
    ASSERT_TRUE(resumed) << resumed.error().message;
    EXPECT_EQ(r.text("SELECT COUNT(*) FROM albums WHERE LENGTH(cover_art_thumb_hash) = 16 AND "
                     "cover_art_thumb_hash != '0000000000000001'"),
              "120");
    // The pictures all differ, so 120 albums mean 120 files, with none left over from the pause.
    EXPECT_EQ(r.store.count_thumb_files(), 120u);

    // A second run asked for while one runs is skipped with a line.
    r.backfill.thumb_backfill_task();
    // Follows straight on the first call, which must already count as running although its work is
    // done on the runtime's threads.
    r.backfill.thumb_backfill_task();
    EXPECT_TRUE(eventually([&] { return !r.backfill.running(); }));
    EXPECT_NE(
        velmora::test::captured_text_log().find("[thumb_cache] backfill already running — this run skipped"),
        std::string::npos);
}

TEST(ThumbBackfillTest, ARunStartsOnlyOnceTheWindowHasPainted) {
    Rig r;
    // Boot timing does not belong to the Rig, so it is reset first, lest marks left by an earlier
    // test reach this one.
    core::test_hooks::reset_boot_timing();
    // The paint wait is an hour: only the window's paint lets the run start.
    core::IdlePaintGate gate(r.rt,
                             {.paint_wait = std::chrono::hours(1), .settle = 1ms, .albums_watchdog = 1ms});
    // The Rig's own backfill has no paint gate, so the test builds one that has. It gets the gate
    // as a bare pointer; being declared after gate and r, it is destroyed before them.
    ThumbBackfill backfill{{.runtime = r.rt,
                            .store = r.store,
                            .serving = r.serving,
                            .write_path = r.c.catalog->write_path(),
                            .connector = *r.c.connector,
                            .scan = r.scan,
                            .writer = r.c.catalog->writer().state(),
                            .db_path = r.c.db_path,
                            .fetch = {},
                            .paint_gate = &gate},
                           r.timings};
    const fs::path picture = make_png(r.c.env.root(), "one", 40, 30, "purple");
    r.c.exec(fmt::format(
        "INSERT INTO artwork(id, source, mime_type, file_path, hash, created_at) VALUES (1, 'external', "
        "'image/png', '{}', '{}', 'T');"
        "INSERT INTO albums(id, title, sort_title, artwork_id, created_at, updated_at) VALUES (1, 'a', 'a', "
        "1, "
        "'T', 'T');",
        picture.string(), hash_of(read_bytes(picture))));

    backfill.thumb_backfill_task();
    // Waits until the run has reached the gate. Without this, the checks below could pass merely
    // because the run had not started yet.
    ASSERT_TRUE(eventually([&] { return gate.paint_waiters() == 1; }));
    EXPECT_TRUE(backfill.running());
    EXPECT_EQ(r.store.count_thumb_files(), 0u);
    EXPECT_EQ(r.text("SELECT COUNT(*) FROM albums WHERE cover_art_thumb_hash IS NOT NULL"), "0");

    gate.mark_webview_paint();
    ASSERT_TRUE(eventually([&] { return !backfill.running(); }, 30s));
    EXPECT_EQ(r.store.count_thumb_files(), 1u);
    // The key comes from the bytes of the source picture, not from the thumbnail made of it.
    EXPECT_EQ(r.text("SELECT cover_art_thumb_hash FROM albums WHERE id = 1"),
              thumb_key_from_bytes(read_bytes(picture)));
}

TEST(ThumbBackfillTest, SourceRecoveryTriesCacheFileFolderEmbeddedThenUrl) {
    Rig r;
    const fs::path dir = r.c.env.root() / "m";
    for (const char* sub : {"pics", "withfolder", "lone"}) fs::create_directories(dir / sub);
    // Each picture has its own width and colour, so equal bytes show which source was used.
    const Bytes cached = read_bytes(make_png(dir / "pics", "cached", 20, 20, "green"));
    const Bytes file = read_bytes(make_png(dir / "pics", "file", 22, 20, "blue"));
    const Bytes folder = read_bytes(make_png(dir / "withfolder", "folder", 24, 20, "white"));
    const Bytes embedded = read_bytes(make_png(dir / "pics", "emb", 26, 20, "black"));
    const Bytes url = read_bytes(make_png(dir / "pics", "url", 28, 20, "yellow"));
    ASSERT_TRUE(r.store.store_cover_bytes(cached, "image/png"));
    // Named like a picture but holding 40 letters: recovery has to look at the content and go on
    // to the next source.
    std::ofstream(dir / "pics" / "poison.png") << std::string(40, 'p');
    // Tracks: plain in a folder with folder.png; with a picture beside folder.png; with a picture alone.
    const auto plain = make_audio(dir / "withfolder", "plain", AudioSpec{.seconds = 0.1});
    const auto plain2 = make_audio(dir / "withfolder", "plain2", AudioSpec{.seconds = 0.1});
    const auto pictured =
        make_audio(dir / "withfolder", "pictured", AudioSpec{.seconds = 0.1, .picture = embedded});
    const auto lone = make_audio(dir / "lone", "lone", AudioSpec{.seconds = 0.1, .picture = embedded});
    HttpServer srv;
    srv.route("GET", "/c.png", [&](const HttpServerRequest&) {
        return HttpServerResponse{.body = std::string(url.begin(), url.end())};
    });
    std::string albums = "INSERT INTO folders(id, path) VALUES (1, '/m');";
    for (int id = 1; id <= 9; ++id)
        albums += fmt::format(
            "INSERT INTO albums(id, title, sort_title, created_at, updated_at) VALUES ({0}, 'a', 'a', 'T', "
            "'T');",
            id);
    r.c.exec(albums);
    // The first argument is the album. Albums 3, 4, 6 and 7 have their track beside folder.png,
    // and album 5 has its track in a folder without a picture file. The others have no track, so
    // only the row itself can lead to a picture.
    r.c.add_track(3, plain);
    r.c.add_track(4, plain2);
    r.c.add_track(5, lone);
    r.c.add_track(6, pictured);
    r.c.add_track(
        7, make_audio(dir / "withfolder", "pictured2", AudioSpec{.seconds = 0.1, .picture = embedded}));
    auto db = r.c.read();
    // Row 1 carries the hash in upper case with spaces round it, and the cached cover must be
    // found all the same.
    std::string upper = hash_of(cached);
    for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    const std::string poison = (dir / "pics" / "poison.png").string();
    // Row 1 has both a cached cover and a file, and the cache wins. Row 2's hash has 63
    // characters, one short of a SHA-256 in hex, so its file is used. A blank kind tries the
    // folder before the embedded picture (row 6), while "embedded" passes over folder.png (rows 4
    // and 7) and "folder" leaves the embedded picture alone (row 5).
    struct Case {
        BackfillAlbumRow row;
        // No value means that no source gave a picture. Row 5 has only an ftp URL left and row 9
        // an upper-case "HTTP" scheme, and neither yields one. Row 8 shows that spaces before a
        // URL are ignored.
        std::optional<Bytes> want;
        const char* counter;  // which counter the source raises, or ""
    } cases[] = {
        {{1, (dir / "pics" / "file.png").string(), "  " + upper + " ", "", "", {}}, cached, ""},
        {{2, (dir / "pics" / "file.png").string(), std::string(63, 'a'), "", "", {}}, file, ""},
        {{3, poison, "", "", "", {}}, folder, "from_folder"},
        {{4, poison, "", srv.url("/c.png"), "embedded", {}}, url, "from_url"},
        {{5, "", "", "ftp://127.0.0.1/c.png", "folder", {}}, std::nullopt, ""},
        {{6, "", "", "", " ", {}}, folder, "from_folder"},
        {{7, "", "", "", "embedded", {}}, embedded, "from_embedded"},
        {{8, "", "", "  " + srv.url("/c.png"), "", {}}, url, "from_url"},
        {{9, "", "", "HTTP" + srv.url("/c.png").substr(4), "", {}}, std::nullopt, ""},
    };
    for (const auto& k : cases) {
        // New for each row, so one row's count cannot carry over into the next. Pictures from the
        // cache or the row's own file leave all three counters at 0.
        ThumbBackfillCounters counters;
        auto got = r.backfill.recover_album_thumb_source(db, k.row, counters);
        ASSERT_EQ(got.has_value(), k.want.has_value()) << k.row.id;
        if (got) {
            EXPECT_EQ(*got, *k.want) << k.row.id;
        }
        const std::string c = k.counter;
        EXPECT_EQ(counters.from_folder, c == "from_folder" ? 1u : 0u) << k.row.id;
        EXPECT_EQ(counters.from_embedded, c == "from_embedded" ? 1u : 0u) << k.row.id;
        EXPECT_EQ(counters.from_url, c == "from_url" ? 1u : 0u) << k.row.id;
    }
}

}  // namespace
}  // namespace velmora::library::test
