// Covers in the desktop program, through the dispatcher on a real catalog:
// the album edit's cover by file, by URL and by bytes stored once by content
// hash and served back by the cover commands and the artwork route's lookup,
// also after a restart; the folder scanner's covers; the library scan's
// thumbnails; and the thumbnail backfill giving way to a scan that another
// process holds.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <map>

#include "app/library_sources_file.hpp"
#include "core/hash.hpp"
#include "engine/db/scan_lock.hpp"
#include "library_rig.hpp"
#include "renderers/peer_policy.hpp"
#include "support/audio_fixtures.hpp"
#include "support/captured_log.hpp"
#include "support/http_server.hpp"
#include "support/system_program.hpp"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DesktopLibraryRig;
using velmora::test::HttpServer;
using velmora::test::HttpServerRequest;
using velmora::test::HttpServerResponse;
using velmora::test::read_bytes;
using Bytes = std::vector<std::uint8_t>;

// SHA-256 gives 32 bytes, so the key is 64 hex digits. The tests recompute it from the source
// bytes and cut it themselves: the full text names a cover, the first 16 digits a thumbnail, the
// first 2 the folder inside the cover cache.
std::string hash_of(const Bytes& b) {
    return core::to_hex(core::sha256(b));
}

std::int64_t add_album(engine::db::Database& db, const std::string& title) {
    // The title is bound once and fills both title and sort_title. The failure check is an EXPECT
    // because an ASSERT cannot stand in a function that returns a value; after a failed insert the
    // id returned belongs to some earlier insert on this connection, or is 0.
    auto r = db.execute(
        "INSERT INTO albums (title, sort_title, created_at, updated_at) VALUES (?1, ?1, 't0', 't0')",
        {title});
    EXPECT_TRUE(r) << r.error().message;
    return db.last_insert_rowid();
}

// Cover files under the cover cache, at any depth.
std::vector<fs::path> cached_files(const fs::path& support) {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error code, a cover_cache folder that does not exist yet yields the end iterator
    // instead of an exception. The result is then an empty list, so a caller that checks for empty
    // accepts both "no folder" and "no file in it".
    for (auto it = fs::recursive_directory_iterator(support / "cover_cache", ec);
         it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file()) out.push_back(it->path());
    return out;
}

// The picture servers of these tests listen on loopback, which a page's
// cover URL may only reach with the testing build's switch on.
struct LoopbackPeers {
    // The switch is a process-wide setting, not one of a single library. The destructor turns it
    // off rather than putting the earlier value back, so two overlapping guards would not nest:
    // the first to end closes loopback for both.
    LoopbackPeers() { renderers::allow_loopback_peers_for_tests(true); }
    ~LoopbackPeers() { renderers::allow_loopback_peers_for_tests(false); }
};

TEST(IntegrationDesktopCovers, AlbumEditCoversAreStoredOnceServedAndKeptAcrossARestart) {
    // Declared first, so it is destroyed last: the switch stays on until both rigs and the picture
    // server below are gone.
    const LoopbackPeers loopback;
    velmora::test::TempEnv env;
    const fs::path pics = env.root() / "pics";
    fs::create_directories(pics);
    // The three pictures differ in size, colour or format, so their hashes differ and the cache
    // must end with three files. The bytes are kept in memory because later answers are compared
    // with them byte for byte.
    const Bytes file_jpeg = read_bytes(velmora::test::make_jpeg(pics, "file", 640, 480));
    const Bytes url_jpeg = read_bytes(velmora::test::make_jpeg(pics, "url", 300, 600, "green"));
    const Bytes b64_png = read_bytes(velmora::test::make_png(pics, "b64", 50, 50, "yellow"));
    std::ofstream(pics / "credentials.json") << R"({"refresh_token":"secret"})";
    HttpServer srv;
    srv.route("GET", "/cover.jpg", [&](const HttpServerRequest&) {
        return HttpServerResponse{.headers = {{"Content-Type", "image/jpeg"}},
                                  .body = std::string(url_jpeg.begin(), url_jpeg.end())};
    });
    srv.route("GET", "/empty", [](const HttpServerRequest&) { return HttpServerResponse{}; });
    srv.route("GET", "/huge", [](const HttpServerRequest&) {
        // The server announces 40 << 20 = 41,943,040 bytes but holds a body of one byte. The
        // refusal expected below must therefore come from the announced length, without 40 MiB
        // being sent.
        return HttpServerResponse{.body = "x", .declared_length = std::size_t{40} << 20};
    });
    // Declared outside the block because album a is asked for again by the second rig, after the
    // first one is destroyed. The ids stay valid across the restart as they are row ids in the
    // catalog file.
    std::int64_t a = 0, b = 0, c = 0;
    std::string file_hash;
    {
        DesktopLibraryRig rig(env);
        rig.boot();
        {
            // The connection lives in its own block and is closed before the first edit goes
            // through the dispatcher.
            auto db = rig.library.catalog().write_path().open_catalog_write_connection();
            ASSERT_TRUE(db);
            a = add_album(*db, "A");
            b = add_album(*db, "B");
            c = add_album(*db, "C");
        }
        auto edit = [&](core::Json args, std::string window = "main") {
            return rig.call("local_library_update_album", std::move(args), std::move(window));
        };
        // Downloads that fail leave the edit without a cover, each with its text in the log.
        struct Failed {
            std::string url;
            std::string text;
        } failed[] = {{srv.url("/missing"), "cover HTTP 404 Not Found"},
                      {srv.url("/empty"), "empty cover response"},
                      {srv.url("/huge"), "request or response body error: body too large"}};
        for (const auto& f : failed) {
            // The cover is the only thing this edit asks for. When its download fails the command
            // still succeeds, with an empty list of updated fields and no cover_hash key, so a
            // caller learns of the failure from the missing key and the log, not from an error.
            auto r = edit({{"id", std::to_string(a)}, {"coverUrl", f.url}});
            ASSERT_TRUE(r.ok) << r.text();
            EXPECT_EQ(r.value["fields_updated"], core::OrderedJson::array()) << f.url;
            EXPECT_FALSE(r.value.contains("cover_hash")) << f.url;
            EXPECT_NE(
                velmora::test::captured_text_log().find("[local_library] cover download failed: " + f.text),
                std::string::npos)
                << f.text;
        }
        // A file that is not a picture is never read into the cache.
        auto secret = edit({{"id", std::to_string(a)}, {"coverPath", (pics / "credentials.json").string()}});
        ASSERT_TRUE(secret.ok);
        EXPECT_FALSE(secret.value.contains("cover_hash"));
        // This also covers the three failed downloads above: neither the 404, the empty body nor
        // the oversized one has left a file behind.
        EXPECT_TRUE(cached_files(env.support()).empty());
        // Another window cannot edit at all.
        auto other = edit({{"id", std::to_string(a)}, {"coverPath", (pics / "file.jpg").string()}}, "mini");
        EXPECT_FALSE(other.ok);
        // The refusal reads as if the command did not exist, and it comes as a plain string value
        // rather than an object with a code.
        EXPECT_EQ(other.value, "Command local_library_update_album not found");

        struct Stored {
            std::int64_t album;
            core::Json args;
            // A reference to one of the byte vectors declared at the top of the test, which
            // outlive this table; the pictures are not copied into the rows.
            const Bytes& bytes;
        } stored[] = {
            {a, {{"coverPath", (pics / "file.jpg").string()}}, file_jpeg},
            // A failed download falls back to the file.
            {a, {{"coverUrl", srv.url("/missing")}, {"coverPath", (pics / "file.jpg").string()}}, file_jpeg},
            {b, {{"coverUrl", "  " + srv.url("/cover.jpg")}}, url_jpeg},
            {c, {{"coverBytesB64", core::base64_encode(b64_png)}, {"coverMime", "image/png"}}, b64_png},
        };
        // The loop takes the rows by non-const reference since it adds the album id to the
        // arguments. The order counts for album a: it is edited twice and ends with the file
        // picture both times, which is what the restart check expects. The row for album b has two
        // blanks before its URL, which must not stop the download.
        for (auto& s : stored) {
            s.args["id"] = std::to_string(s.album);
            auto r = edit(s.args);
            ASSERT_TRUE(r.ok) << r.text();
            EXPECT_EQ(r.value["fields_updated"], core::OrderedJson::array({"cover_art"})) << s.args.dump();
            // The answer's hash is that of the source bytes, so the picture is stored as it came
            // and not encoded again. Four edits give three hashes, as the first two rows carry the
            // same file.
            EXPECT_EQ(r.value["cover_hash"], hash_of(s.bytes)) << s.args.dump();
        }
        file_hash = hash_of(file_jpeg);
        // One file per picture, stored once whatever the number of edits.
        EXPECT_EQ(cached_files(env.support()).size(), 3u);

        // The cover commands and the artwork route's lookup answer it.
        auto by_hash = rig.call("read_cover_art", {{"hash", file_hash}});
        ASSERT_TRUE(by_hash.ok) << by_hash.text();
        EXPECT_EQ(by_hash.value["data"], core::base64_encode(file_jpeg));
        EXPECT_EQ(by_hash.value["mime_type"], "image/jpeg");
        // Here the picture is found by album id, not by hash, and the reduced form is asked for.
        // The source is 300 wide and 600 high, so its height is the side that comes down to 200.
        auto album_thumb =
            rig.call("read_cover_art_for_album", {{"albumId", std::to_string(b)}, {"preferThumb", true}});
        ASSERT_TRUE(album_thumb.ok) << album_thumb.text();
        EXPECT_EQ(album_thumb.value["mime_type"], "image/jpeg");
        auto thumb = core::base64_decode(album_thumb.value["data"].get<std::string>());
        ASSERT_TRUE(thumb);
        EXPECT_EQ(engine::artwork::probe_artwork_image(*thumb)->height, 200u);
        // A batch entry may be an album id or a content hash, and the answer keeps the order of
        // the request. Entry 0 is album c with its PNG, entry 1 is unknown and gives null without
        // failing the others, entry 2 equals the single answer by hash.
        auto batch = rig.call("read_cover_art_batch", {{"hashes", {std::to_string(c), "nope", file_hash}}});
        ASSERT_TRUE(batch.ok) << batch.text();
        ASSERT_EQ(batch.value.size(), 3u);
        EXPECT_EQ(batch.value[0]["mime_type"], "image/png");
        EXPECT_TRUE(batch.value[1].is_null());
        EXPECT_EQ(batch.value[2]["data"], by_hash.value["data"]);
        // This calls the lookup directly, without a command. With false as its second argument it
        // returns the original bytes, and it names the format "png" where the commands answer
        // "image/png".
        auto route = rig.library.covers().serve_cover_for_proxy(std::to_string(c), false);
        ASSERT_TRUE(route);
        EXPECT_EQ(route->bytes, b64_png);
        EXPECT_EQ(route->format, "png");

        // The cover of a folder on disk.
        fs::create_directories(env.root() / "album");
        // The picture is copied under a new name into a folder that no album in the catalog refers
        // to, so the answer has to come from reading that folder.
        fs::copy_file(pics / "b64.png", env.root() / "album" / "folder.png");
        auto folder = rig.call("read_cover_art_from_path", {{"albumPath", (env.root() / "album").string()}});
        ASSERT_TRUE(folder.ok) << folder.text();
        EXPECT_EQ(folder.value["data"], core::base64_encode(b64_png));
        // A folder that does not exist is an answer of null, not an error.
        auto none = rig.call("read_cover_art_from_path", {{"albumPath", (env.root() / "nothing").string()}});
        ASSERT_TRUE(none.ok);
        EXPECT_TRUE(none.value.is_null());
    }
    // After a restart the album still shows its cover.
    DesktopLibraryRig again(env);
    again.boot();
    // The new rig shares nothing with the first but the folders of env, so the link from album to
    // hash and the picture itself must both have been written to disk.
    auto after = again.call("read_cover_art_for_album", {{"albumId", std::to_string(a)}});
    ASSERT_TRUE(after.ok) << after.text();
    EXPECT_EQ(after.value["data"], core::base64_encode(file_jpeg));
}

// A cover URL naming this machine, however it is spelled, is refused where
// the connection would be made: the service behind it never sees a request.
TEST(IntegrationDesktopCovers, ACoverUrlNamingThisMachineIsNeverFetched) {
    // Set explicitly, so the result does not depend on which tests ran before this one in the same
    // process.
    renderers::allow_loopback_peers_for_tests(false);
    velmora::test::TempEnv env;
    // A real picture, so that a fetch that did get through would be stored and would show in the
    // cache. With a broken one the empty cache below would prove nothing.
    const Bytes jpeg = read_bytes(velmora::test::make_jpeg(env.root(), "private", 64, 64));
    HttpServer srv;
    srv.route("GET", "/private", [&](const HttpServerRequest&) {
        return HttpServerResponse{.headers = {{"Content-Type", "image/jpeg"}},
                                  .body = std::string(jpeg.begin(), jpeg.end())};
    });
    const std::string port = std::to_string(srv.port());
    DesktopLibraryRig rig(env);
    rig.boot();
    std::int64_t album = 0;
    {
        auto db = rig.library.catalog().write_path().open_catalog_write_connection();
        ASSERT_TRUE(db);
        album = add_album(*db, "A");
    }
    // All five reach 127.0.0.1. The short form 127.1 fills the middle with zeros; 2130706433 is
    // the address as one number, 127 * 16777216 + 1; the last is the IPv4 address mapped into
    // IPv6. A check on the text of the URL would miss some of them, so the address actually
    // connected to has to decide.
    for (const std::string host : {"127.0.0.1", "localhost", "127.1", "2130706433", "[::ffff:127.0.0.1]"}) {
        const std::string url = "http://" + host + ":" + port + "/private";
        auto r = rig.call("local_library_update_album", {{"id", std::to_string(album)}, {"coverUrl", url}});
        ASSERT_TRUE(r.ok) << r.text();
        EXPECT_FALSE(r.value.contains("cover_hash")) << url;
    }
    EXPECT_TRUE(srv.requests().empty()) << srv.requests().size() << " requests reached the service";
    EXPECT_TRUE(cached_files(env.support()).empty());
    EXPECT_NE(velmora::test::captured_text_log().find(
                  "[local_library] cover download failed: cover fetch: request refused: peer address not "
                  "allowed (127.0.0.1)"),
              std::string::npos)
        << velmora::test::captured_text_log();
}

TEST(IntegrationDesktopCovers, FolderScanStoresEmbeddedCovers) {
    velmora::test::TempEnv env;
    fs::create_directories(env.root() / "pics");
    fs::create_directories(env.root() / "music");
    const Bytes picture = read_bytes(velmora::test::make_png(env.root() / "pics", "p", 64, 64, "blue"));
    const fs::path music = env.root() / "music";
    // The picture travels inside the audio file. Its hash can be foretold from the PNG bytes
    // because the scan is expected to store them unchanged.
    velmora::test::make_audio(music, "t1", velmora::test::AudioSpec{.seconds = 0.2, .picture = picture});
    DesktopLibraryRig rig(env);
    rig.boot();
    auto scanned = rig.call("scan_library", {{"paths", {music.string()}}});
    ASSERT_TRUE(scanned.ok) << scanned.text();
    const std::string hash = hash_of(picture);
    // The cache spreads covers over subfolders named after the first two hex digits. A hash that
    // starts with "ab" is stored as cover_cache/ab/ab....png, with the extension taken from the
    // picture's type.
    EXPECT_TRUE(fs::exists(env.support() / "cover_cache" / hash.substr(0, 2) / (hash + ".png")));
    EXPECT_TRUE(rig.library.cover_store().read_cached_cover(hash));
}

// A scan records each album's thumbnail key with its tracks and makes the
// thumbnails after them, one per picture however many tracks carry it; in
// the end the page is served every album's thumbnail.
TEST(IntegrationDesktopCovers, AScanOfEmbeddedCoversEndsWithEveryAlbumsThumbnailServed) {
    velmora::test::TempEnv env;
    // fs::canonical throws for a path that does not exist, so the home folder is resolved first
    // and "Music", which make_audio fills later, is appended afterwards.
    const fs::path music = fs::canonical(env.home()) / "Music";
    fs::create_directories(env.root() / "pics");
    const std::vector<Bytes> pictures = {
        read_bytes(velmora::test::make_jpeg(env.root() / "pics", "red", 600, 600, "red")),
        read_bytes(velmora::test::make_jpeg(env.root() / "pics", "green", 500, 300, "green"))};
    // Three albums of three tracks each make nine files. Records 0 and 1 carry a picture in every
    // track and record 2 has none, so six tracks share two pictures and one album must end without
    // a thumbnail key.
    for (int a = 0; a < 3; ++a)
        for (int t = 1; t <= 3; ++t) {
            velmora::test::AudioSpec spec{.seconds = 0.2};
            spec.tags = {{"title", fmt::format("Song {}", t)},
                         {"artist", "Band"},
                         {"album", fmt::format("Record {}", a)},
                         {"track", std::to_string(t)}};
            if (a < 2) spec.picture = pictures[a];
            velmora::test::make_audio(music / fmt::format("Record {}", a), fmt::format("{:02}", t), spec);
        }
    DesktopLibraryRig rig(env);
    rig.boot();
    library::LibrarySourceEntry source;
    // The id and path are the same here and in the scan request below, so the scan runs on a
    // source the program has configured.
    source.id = "s1";
    source.path = music.string();
    source.label = "Music";
    ASSERT_TRUE(LibrarySourcesFile(env.support()).write_sources_json({source}, false));
    auto scanned = rig.call("local_library_scan_sources",
                            core::Json{{"sources", {{{"id", "s1"}, {"path", music.string()}}}}});
    ASSERT_TRUE(scanned.ok) << scanned.text();

    auto listed = rig.call("local_library_get_albums", core::Json{{"params", {{"limit", 10}}}});
    ASSERT_TRUE(listed.ok) << listed.text();
    ASSERT_EQ(listed.value["albums"].size(), 3u) << listed.value.dump();
    std::map<std::string, std::string> keys;  // album title -> thumbnail key
    // An album without a picture has no string in this field and is left out, so the map ends with
    // two entries for three albums.
    for (const auto& album : listed.value["albums"])
        if (album["cover_art_thumb_hash"].is_string())
            keys[album["title"].get<std::string>()] = album["cover_art_thumb_hash"].get<std::string>();
    ASSERT_EQ(keys.size(), 2u) << listed.value.dump();
    // The thumbnail key is the first 16 hex digits of the cover's hash, so it can be recorded with
    // the tracks before any thumbnail has been made.
    EXPECT_EQ(keys["Record 0"], hash_of(pictures[0]).substr(0, 16));
    EXPECT_EQ(keys["Record 1"], hash_of(pictures[1]).substr(0, 16));
    for (const auto& album : listed.value["albums"]) {
        const auto title = album["title"].get<std::string>();
        // contains() comes before the lookups with [] further down, because [] on a std::map would
        // insert an empty key for record 2.
        if (!keys.contains(title)) continue;
        const auto id = album["id"].get<std::string>();
        // The page asks again until the thumbnail is there.
        std::optional<Bytes> thumb;
        // An answer that failed, is not an object or has no data string means "not yet" and is
        // asked again. The type is tested before the field is read, as the answer may be null.
        // Moving the bytes out empties the vector but not its holder, so has_value() on the last
        // line still reports success.
        ASSERT_TRUE(velmora::test::eventually([&] {
            auto r = rig.call("read_cover_art_for_album", {{"albumId", id}, {"preferThumb", true}});
            if (!r.ok || !r.value.is_object() || !r.value["data"].is_string()) return false;
            auto bytes = core::base64_decode(r.value["data"].get<std::string>());
            if (bytes) thumb = std::move(*bytes);
            return bytes.has_value();
        })) << title;
        auto size = engine::artwork::probe_artwork_image(*thumb);
        ASSERT_TRUE(size) << title;
        // The longer side is what gets bounded: 600 x 600 becomes 200 high and wide, and 500 x 300
        // becomes 200 wide.
        EXPECT_EQ(std::max(size->width, size->height), 200u) << title;
        EXPECT_TRUE(fs::exists(env.support() / "thumbs" / (keys[title] + ".jpg"))) << title;
    }
    // Made by the scan's thumbnail worker, once per picture.
    EXPECT_EQ(rig.artwork.thumbnails_encoded(), 2u);
}

TEST(IntegrationDesktopCovers, BackfillGivesWayToAScanLockHeldByAnotherProcess) {
    velmora::test::TempEnv env;
    DesktopLibraryTimings t;
    // The waits are cut to milliseconds so the pass soon notices that the lock is free. They are
    // filled in before the rig is built, as it takes them in its constructor.
    t.thumb_backfill.pressure_wait = 5ms;
    t.thumb_backfill.pressure_bound = 1'000'000;
    t.thumb_backfill.pass_backoff[0] = t.thumb_backfill.pass_backoff[1] = 1ms;
    DesktopLibraryRig rig(env, t);
    rig.boot();
    const fs::path pics = env.root() / "pics";
    fs::create_directories(pics);
    {
        auto db = rig.library.catalog().write_path().open_catalog_write_connection();
        ASSERT_TRUE(db);
        // The widths run 22, 24, 26, 28, 30, so the five files differ in content and give five
        // hashes. With equal pictures the thumbnails would share one key and the count of five at
        // the end could not be reached.
        for (int i = 1; i <= 5; ++i) {
            const auto p = velmora::test::make_png(pics, "p" + std::to_string(i), 20 + 2 * i, 20);
            ASSERT_TRUE(
                db->execute("INSERT INTO artwork(source, mime_type, file_path, hash, created_at) VALUES "
                            "('external', 'image/png', ?1, ?2, 'T')",
                            {p.string(), hash_of(read_bytes(p))}));
            // The row id is read right after the artwork insert on the same connection, so it is
            // the artwork row that this album points to.
            ASSERT_TRUE(
                db->execute("INSERT INTO albums (title, sort_title, artwork_id, created_at, updated_at) "
                            "VALUES ('a', 'a', ?1, 't0', 't0')",
                            {db->last_insert_rowid()}));
        }
    }
    // Another process holds the scan lock until the test writes to its pipe.
    const fs::path lock = engine::db::scan_lock_path(rig.library.engine().catalog_db_path());
    const fs::path fifo = env.root() / "release";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The program is looked up before the fork. The child of a process with several threads should
    // do little more than exec, so the path has to be ready by then.
    const std::string flock = velmora::test::find_program("flock").string();
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    // flock takes the lock and runs the shell, where $0 is the lock file and $1 the pipe. The
    // shell writes its process id into the lock file and then blocks on the pipe; when it exits,
    // flock ends and the lock is free. If exec fails, _exit leaves without running the parent's
    // exit handlers in the child.
    if (holder == 0) {
        ::execl(flock.c_str(), "flock", lock.c_str(), "sh", "-c", "echo $$ > \"$0\"; read x < \"$1\"",
                lock.c_str(), fifo.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    auto& scan = rig.library.scan().state();
    // The backfill may start only after the library has seen the foreign lock. Started earlier, it
    // could make thumbnails before the holder had the lock, and the count of zero below would
    // fail.
    ASSERT_TRUE(velmora::test::eventually([&] { return scan.scan_blocks_interactive_reads(); }));
    auto& backfill = rig.library.thumb_backfill();
    backfill.thumb_backfill_task();
    ASSERT_TRUE(velmora::test::eventually([&] {
        return velmora::test::captured_text_log().find("[thumb_cache] backfill yielding to scan pressure") !=
               std::string::npos;
    }));
    // Checked after the log line about yielding: the pass has begun, has made nothing and is still
    // there. A pass that simply gave up would also leave zero files, which is why running() is
    // checked too.
    EXPECT_EQ(rig.library.cover_store().count_thumb_files(), 0u);
    EXPECT_TRUE(backfill.running());
    // Opening a named pipe for writing waits until the reader has opened it, and the newline is
    // what completes the shell's read. The temporary stream closes at the end of this statement.
    std::ofstream(fifo) << "go\n";
    int status = 0;
    // The holder is reaped first, so its lock is known to be gone when the wait for the backfill's
    // end begins.
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(velmora::test::eventually([&] { return !backfill.running(); }));
    EXPECT_EQ(rig.library.cover_store().count_thumb_files(), 5u);
    auto db = rig.library.catalog().write_path().open_catalog_write_connection();
    // Besides the files, all five albums must have the 16-digit key in their own row.
    EXPECT_EQ(*db->query_int("SELECT COUNT(*) FROM albums WHERE LENGTH(cover_art_thumb_hash) = 16"), 5);
}

}  // namespace
}  // namespace velmora::app
