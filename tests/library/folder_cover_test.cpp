// Covers found on disk: the album-folder lookup, the cover download against
// a real HTTP server on loopback, and the local-art test of one album.
#include <gtest/gtest.h>

#include <fstream>

#include "catalog_fixture.hpp"
#include "library/covers/cover_fetch.hpp"
#include "library/covers/folder_cover.hpp"
#include "library/covers/local_art_exists.hpp"
#include "support/audio_fixtures.hpp"
#include "support/http_server.hpp"

namespace velmora::library::test {
namespace {

namespace fs = std::filesystem;
using velmora::test::AudioFormat;
using velmora::test::AudioSpec;
using velmora::test::HttpServer;
using velmora::test::HttpServerRequest;
using velmora::test::HttpServerResponse;
using velmora::test::make_audio;
using velmora::test::make_jpeg;
using velmora::test::make_png;
using velmora::test::read_bytes;
using velmora::test::run_tool;
using Bytes = std::vector<std::uint8_t>;

// Missing parent folders are created, so a test can name a nested album path in one call. These
// filesystem calls throw on failure, so a broken setup ends the test and is not mistaken for a
// folder without a cover.
void copy_to(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Builds one folder per situation under root, then asks for each cover in turn. The two source
// pictures differ in format, so the answered bytes show which file was chosen.
TEST(FolderCoverTest, SidecarsThenArtworkFoldersThenEmbeddedPictures) {
    velmora::test::TempEnv env;
    const fs::path pics = env.root() / "pics";
    fs::create_directories(pics);
    const auto jpg = make_jpeg(pics, "j", 40, 40);
    const auto png = make_png(pics, "p", 40, 40);
    const fs::path root = env.root() / "albums";
    // Name order wins over extension order.
    copy_to(jpg, root / "both" / "cover.jpg");
    // The expected answer is this PNG, so the name folder ranks ahead of cover even though
    // cover.jpg is a usable picture too.
    copy_to(png, root / "both" / "folder.png");
    // An empty first name is passed over.
    fs::create_directories(root / "empty_first");
    // The temporary stream creates a file of zero bytes. Without the check for empty files,
    // folder.jpg would be taken as the cover and cover.png never reached.
    std::ofstream(root / "empty_first" / "folder.jpg").flush();
    copy_to(png, root / "empty_first" / "cover.png");
    // Nothing lies directly in sub, so the picture can only come from the subfolder. Its
    // capitalised name is part of the case.
    copy_to(png, root / "sub" / "Artwork" / "front.png");
    // Embedded: the first file without a picture, the second with one.
    fs::create_directories(root / "tagged");
    make_audio(root / "tagged", "a", AudioSpec{.seconds = 0.1});
    // File a carries no picture, so the lookup has to go on to b and may not stop at the first
    // audio file.
    make_audio(root / "tagged", "b", AudioSpec{.seconds = 0.1, .picture = read_bytes(png)});
    // A picture marked as GIF is answered as JPEG.
    fs::create_directories(root / "gif");
    const auto gif_marked = make_audio(root / "gif", "g", AudioSpec{.seconds = 0.1});
    // The import specification gives picture type 3, the declared MIME type, an empty description,
    // the dimensions and the file. The data stays PNG while the tag says image/gif; the table
    // expects those PNG bytes unaltered, with only the type replaced.
    ASSERT_TRUE(run_tool({"metaflac", "--import-picture-from=3|image/gif||40x40x24|" + png.string(),
                          gif_marked.string()})
                    .ok());
    fs::create_directories(root / "opus_only");
    // Text under an audio extension: a file that cannot be parsed has to give no cover rather than
    // an error or a crash.
    std::ofstream(root / "opus_only" / "x.opus") << "not really";

    struct Case {
        fs::path path;
        // No value means that no cover is expected, and mime is then not compared. This covers the
        // unreadable audio file, a path that names a picture instead of a folder, and a folder
        // that does not exist.
        std::optional<Bytes> bytes;
        std::string mime;
    } cases[] = {
        {root / "both", read_bytes(png), "image/png"},   {root / "empty_first", read_bytes(png), "image/png"},
        {root / "sub", read_bytes(png), "image/png"},    {root / "tagged", read_bytes(png), "image/png"},
        {root / "gif", read_bytes(png), "image/jpeg"},   {root / "opus_only", std::nullopt, ""},
        {root / "both" / "cover.jpg", std::nullopt, ""}, {root / "nowhere", std::nullopt, ""},
    };
    for (const auto& k : cases) {
        auto got = read_cover_from_album_folder(k.path);
        // Presence is compared before anything is dereferenced. Past this line got and k.bytes are
        // both set or both empty, so the skip below guards the two of them.
        ASSERT_EQ(got.has_value(), k.bytes.has_value()) << k.path;
        if (!got) continue;
        EXPECT_EQ(got->bytes, *k.bytes) << k.path;
        EXPECT_EQ(got->mime_type, k.mime) << k.path;
    }
}

TEST(CoverFetchTest, DownloadsWithinLimitsAndNamesEachFailure) {
    velmora::test::TempEnv env;
    fs::create_directories(env.root());
    const auto png_bytes = read_bytes(make_png(env.root(), "p", 20, 20));
    // The routes hold this string by reference. It is declared before srv, so it is destroyed
    // after the server that uses it.
    const std::string png(png_bytes.begin(), png_bytes.end());
    HttpServer srv;
    srv.route("GET", "/typed", [&](const HttpServerRequest&) {
        // The parameter after the semicolon must not reach the caller: the expected type is plain
        // image/png.
        return HttpServerResponse{
            .status = 200, .headers = {{"Content-Type", "image/png; q=1"}}, .body = png};
    });
    // No content type is set here, and the expected answer is image/jpeg although the body is PNG.
    // The type is thus a default and is not worked out from the bytes.
    srv.route("GET", "/untyped", [&](const HttpServerRequest&) { return HttpServerResponse{.body = png}; });
    srv.route("GET", "/empty", [](const HttpServerRequest&) { return HttpServerResponse{.status = 200}; });
    srv.route("GET", "/big",
              [](const HttpServerRequest&) { return HttpServerResponse{.body = std::string(5000, 'x')}; });
    // The body arrives in ten pieces of 500 bytes, so the limit has to be applied while reading.
    // Eight pieces make 4000 bytes and still fit; the ninth makes 4500 and passes 4096.
    srv.route("GET", "/big-chunked", [](const HttpServerRequest&) {
        return HttpServerResponse{.body = std::string(5000, 'x'), .chunked = true, .chunk_size = 500};
    });
    CoverFetchSettings s;
    s.max_bytes = 4096;
    struct Case {
        std::string url;
        std::optional<std::string> mime;  // none: fails with `error`
        // Compared as a whole, so each failure keeps its exact wording. The path /missing has no
        // route and gives the 404, while the ftp address is refused for its scheme.
        std::string error;
    } cases[] = {
        {srv.url("/typed"), "image/png", ""},
        {srv.url("/untyped"), "image/jpeg", ""},
        {srv.url("/missing"), std::nullopt, "cover HTTP 404 Not Found"},
        {srv.url("/empty"), std::nullopt, "empty cover response"},
        {srv.url("/big"), std::nullopt, "request or response body error: body too large"},
        {srv.url("/big-chunked"), std::nullopt, "request or response body error: body too large"},
        {"ftp://127.0.0.1/x", std::nullopt, "cover fetch: builder error: URL scheme is not allowed"},
    };
    for (const auto& k : cases) {
        auto got = fetch_cover_bytes(k.url, s);
        if (k.mime) {
            ASSERT_TRUE(got) << k.url << ": " << got.error().message;
            EXPECT_EQ(got->mime, *k.mime);
            EXPECT_EQ(std::string(got->bytes.begin(), got->bytes.end()), png);
        } else {
            ASSERT_FALSE(got) << k.url;
            EXPECT_EQ(got.error().message, k.error) << k.url;
        }
    }
    // The first recorded request is the one for /typed, since the cases run in table order.
    EXPECT_EQ(srv.requests().at(0).header("user-agent"), "VelmoraConnector/1.0 (+https://velmora.example)");
    auto refused = fetch_cover_bytes("http://127.0.0.1:1/x", s);
    ASSERT_FALSE(refused);
    // Only the prefix is fixed, because the rest of a connection failure's text is not this test's
    // concern.
    EXPECT_TRUE(refused.error().message.starts_with("cover fetch: ")) << refused.error().message;
}

TEST(LocalArtExistsTest, ArtworkRowThenSidecarBesideTheFirstPresentTrack) {
    TestCatalog c;
    const fs::path dir = c.env.root() / "music";
    fs::create_directories(dir / "b");
    // Folder b gets a sidecar picture and folder a stays empty. The answers for albums 2 to 4 turn
    // on which folder their track lies in.
    make_png(dir / "b", "front", 10, 10);
    fs::create_directories(dir / "a");
    // Album 1 has a 'folder' artwork row and gets no track, so its positive answer must come from
    // the row alone, even with an empty file_path. Album 2 has an 'external' row; albums 3 and 4
    // have none.
    c.exec(
        "INSERT INTO folders(id, path) VALUES (1, '/m');"
        "INSERT INTO artwork(id, source, mime_type, file_path, hash, created_at) VALUES (1, 'folder', "
        "'image/png', "
        "'', 'h1', 'T'), (2, 'external', 'image/png', '', 'h2', 'T');"
        "INSERT INTO albums(id, title, sort_title, artwork_id, created_at, updated_at) VALUES (1, 'a', 'a', "
        "1, 'T', "
        "'T'), (2, 'b', 'b', 2, 'T', 'T'), (3, 'c', 'c', NULL, 'T', 'T'), (4, 'd', 'd', NULL, 'T', 'T');");
    c.add_track(2, dir / "b" / "x.flac");
    c.add_track(3, dir / "a" / "x.flac");
    // This track lies beside the same front.png as album 2's, but it is marked missing, so the
    // picture next to it does not count and album 4 is answered false.
    c.add_track(4, dir / "b" / "y.flac", "missing");
    auto db = c.read();
    for (auto [album, has] :
         std::initializer_list<std::pair<int, bool>>{{1, true}, {2, true}, {3, false}, {4, false}}) {
        auto r = local_art_exists_for_album(db, album);
        // A failed read is told apart from the answer false, which albums 3 and 4 expect.
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, has) << album;
    }
}

}  // namespace
}  // namespace velmora::library::test
