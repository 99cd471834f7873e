/*
 * Checks how cover images are taken in from files and from base64 text, and how album covers are
 * stored, shared and found again. The intake test feeds small byte patterns and compares the
 * detected type or the error text. The album test runs against a catalog fixture and its steps
 * build on each other: refused saves come first, then two saves whose hash the later lookups use.
 * Its last part resolves files placed by hand in the artwork directory.
 */
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "catalog_fixture.hpp"
#include "core/hash.hpp"
#include "library/covers/album_covers.hpp"

namespace velmora::library::test {
namespace {

// Gives the eight-byte PNG signature padded with `fill`, with no image data behind it, so
// acceptance rests on the leading bytes. A size below 8 would cut the signature short.
std::vector<std::uint8_t> png_bytes(std::size_t size, std::uint8_t fill = 7) {
    std::vector<std::uint8_t> d = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    d.resize(size, fill);
    return d;
}

void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& d) {
    std::filesystem::create_directories(p.parent_path());
    // The stream is a temporary, closed at the end of the statement, so the bytes are written out
    // before a test reads the file.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(d.data()), static_cast<long>(d.size()));
}

TEST(CoverInputTest, OnlyRealImagesUpToTheCapAreTaken) {
    velmora::test::TempEnv env;
    const auto dir = env.root();
    std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3};
    std::vector<std::uint8_t> webp = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 1};
    write_file(dir / "cover.jpg", png_bytes(100));  // a PNG under a JPEG name
    write_file(dir / "photo.PNG", jpeg);
    write_file(dir / "a.webp", webp);
    write_file(dir / "secret.png", {'p', 'a', 's', 's', 'w', 'o', 'r', 'd'});
    write_file(dir / "empty.png", {});
    std::filesystem::create_directories(dir / "folder.png");
    // Opening a FIFO for reading normally blocks until a writer appears, so the reader has to turn
    // it down by file type or the test would hang.
    ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
    {
        std::ofstream big(dir / "big.png", std::ios::binary);
        auto head = png_bytes(8);
        big.write(reinterpret_cast<const char*>(head.data()), 8);
        // Seeking to the cap and writing one byte makes the file exactly one byte too long. The
        // PNG signature in front leaves size as the only ground for refusal.
        big.seekp(static_cast<long>(kMaxCoverBytes));
        big.put('x');
    }
    struct Case {
        std::string file;
        const char* mime;  // nullptr: refused
        const char* error;
    } cases[] = {
        {"cover.jpg", "image/png", nullptr},
        {"photo.PNG", "image/jpeg", nullptr},
        {"a.webp", "image/webp", nullptr},
        {"secret.png", nullptr, "cover is not a JPEG, PNG or WebP image"},
        {"empty.png", nullptr, "cover file is empty"},
        {"big.png", nullptr, "cover image is larger than 20 MiB"},
    };
    for (const auto& k : cases) {
        auto r = read_cover_file("  " + (dir / k.file).string() + " ");
        if (k.mime) {
            ASSERT_TRUE(r) << k.file << ": " << r.error().message;
            EXPECT_EQ(r->mime, k.mime) << k.file;
        } else {
            ASSERT_FALSE(r) << k.file;
            EXPECT_EQ(r.error().message, k.error) << k.file;
        }
    }
    for (const char* not_regular : {"folder.png", "pipe.png", "missing.png"}) {
        auto path = (dir / not_regular).string();
        EXPECT_EQ(read_cover_file(path).error().message, "cover file not found: " + path);
    }

    // The bytes win over the declared type: PNG data announced as JPEG comes back as `image/png`.
    // Surrounding white space is tolerated.
    auto decoded =
        decode_cover_base64("  " + core::base64_encode(png_bytes(70)) + "\n", std::string("image/jpeg"));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->mime, "image/png");
    EXPECT_EQ(decode_cover_base64("", std::nullopt).error().message, "cover bytes are empty");
    EXPECT_EQ(decode_cover_base64(core::base64_encode(std::vector<std::uint8_t>{'h', 'i'}), std::nullopt)
                  .error()
                  .message,
              "cover is not a JPEG, PNG or WebP image");
    EXPECT_TRUE(
        decode_cover_base64("%%%", std::nullopt).error().message.starts_with("cover base64 decode: "));
    // The cap holds for decoded bytes as it does for files.
    auto oversized = png_bytes(8);
    oversized.resize(kMaxCoverBytes + 1);
    auto refused = decode_cover_base64(core::base64_encode(oversized), std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "cover image is larger than 20 MiB");
}

TEST(AlbumCoverTest, SaveShareLookupAndRead) {
    TestCatalog c;
    c.exec(
        "INSERT INTO albums(id, title, sort_title, cover_art_thumb_hash, created_at, updated_at) VALUES "
        "(1, 'a', 'a', '00000000000000ff', 'T', 'T'), (2, 'b', 'b', NULL, 'T', 'T');"
        "INSERT INTO stable_ids VALUES ('local:album:bbbb', 'album', 2, 'f', 0);");
    auto image = png_bytes(100);
    auto w = c.write();
    auto& covers = c.catalog->covers();
    EXPECT_EQ(covers.save_album_cover(w, 1, std::vector<std::uint8_t>(63, 1), "image/png").error().message,
              "unsupported or failed cover save");
    auto h1 = covers.save_album_cover(w, 1, image, " IMAGE/PNG ");
    EXPECT_EQ(h1.error().message,
              "unsupported or failed cover save");  // the cache refuses the untrimmed type
    h1 = covers.save_album_cover(w, 1, image, "image/png");
    ASSERT_TRUE(h1) << h1.error().message;
    // The same bytes saved for a second album must reuse the artwork row, since the hash is the
    // SHA-256 of the image.
    auto h2 = covers.save_album_cover(w, 2, image, "image/png");
    ASSERT_TRUE(h2);
    EXPECT_EQ(*h1, core::to_hex(core::sha256(image)));
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM artwork"), 1);
    EXPECT_EQ(c.count("SELECT COUNT(DISTINCT artwork_id) FROM albums"), 1);
    // Album 1 had an old thumbnail hash, reported once as removed; album 2 had NULL and adds
    // nothing.
    EXPECT_EQ(c.cover_cache.removed_thumbs, std::vector<std::string>{"00000000000000ff"});
    EXPECT_EQ(*count_distinct_album_artwork(w), 1);

    const std::string thumb = h1->substr(0, 16);
    // One lookup takes the full hash, its first 16 digits, a decimal album id or a stable id, here
    // one that points at album 2.
    for (const std::string& key :
         {*h1, thumb, std::string("1"), std::string("2"), std::string("local:album:bbbb")})
        EXPECT_EQ(covers.album_cover_hash(key), *h1) << key;
    // A leading zero keeps the text from being read as album 2.
    EXPECT_EQ(covers.album_cover_hash("02"), std::nullopt);
    EXPECT_EQ(covers.album_cover_hash("  "), std::nullopt);

    const std::string hash(64, 'd');
    write_file(c.folders().artwork_dir / (hash + ".jpg"), {});
    write_file(c.folders().artwork_dir / (hash + ".png"), image);
    // The hash is trimmed and lower-cased before the file is sought.
    auto file = covers.resolve_artwork_file(" " + std::string(64, 'D'));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->mime, "image/png");  // the empty jpg is passed over
    EXPECT_FALSE(covers.resolve_artwork_file("../../etc/passwd"));
}

}  // namespace
}  // namespace velmora::library::test
