// The cover cache and thumbnail store on real pictures (made by ffmpeg), and
// the cover serving lookups over them and a real catalog.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "catalog_fixture.hpp"
#include "core/hash.hpp"
#include "engine/artwork/image.hpp"
#include "library/covers/cover_cache.hpp"
#include "library/covers/cover_serving.hpp"
#include "support/audio_fixtures.hpp"

namespace velmora::library::test {
namespace {

namespace fs = std::filesystem;
using velmora::test::make_jpeg;
using velmora::test::make_png;
using velmora::test::read_bytes;

using Bytes = std::vector<std::uint8_t>;

// Replaces a file that is already there, which the tests use to damage stored covers and
// thumbnails in place.
void write_file(const fs::path& p, const Bytes& d) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
}

std::string hash_of(const Bytes& b) {
    return core::to_hex(core::sha256(b));
}

// Files left under a temporary name anywhere below `dir`.
int leftover_tmp(const fs::path& dir) {
    // With an error code, a missing folder gives the end iterator and so a count of 0 instead of
    // an exception.
    int n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
        if (it->path().extension() == ".tmp") ++n;
    return n;
}

// A solid PNG of exactly w x h pixels (ImageMagick keeps odd sizes).
Bytes magick_png(const fs::path& dir, const std::string& name, int w, int h, const std::string& color) {
    const fs::path p = dir / (name + ".png");
    auto r =
        velmora::test::run_tool({"convert", "-size", fmt::format("{}x{}", w, h), "xc:" + color, p.string()});
    // Throws because a gtest ASSERT needs a function returning void, and this one returns the
    // bytes.
    if (!r.ok()) throw std::runtime_error("convert: " + r.err);
    return read_bytes(p);
}

// The order of the members matters: they are initialised from top to bottom, so env must exist
// before made creates its root folder, and that folder before the pictures are written into it.
struct Pictures {
    velmora::test::TempEnv env;
    bool made = fs::create_directories(env.root());
    Bytes wide = read_bytes(make_jpeg(env.root(), "wide", 1000, 500));
    Bytes tiny = magick_png(env.root(), "tiny", 10, 5, "red");
    Bytes tall = magick_png(env.root(), "tall", 1, 1000, "blue");
    Bytes green = read_bytes(make_png(env.root(), "green", 300, 300, "green"));
};

TEST(CoverStoreTest, StoresRealPicturesOnceByHashAndRefusesEverythingElse) {
    TestCatalog c;
    Pictures pics;
    CoverStore store(c.env.support(), *c.connector);
    Bytes fake_jpeg = {0xFF, 0xD8, 0xFF, 0xE0};
    fake_jpeg.resize(4096, 0x41);  // JPEG magic, no picture
    // The media type may have spaces around it and any case, but it must agree with the bytes: the
    // tiny PNG is refused as JPEG and as GIF and stored as PNG. Bytes that merely start like a
    // JPEG are refused, and so is a real one cut to 63 bytes.
    struct Case {
        const char* name;
        Bytes bytes;
        std::string mime;
        const char* ext;  // nullptr: refused
    } cases[] = {
        {"63 bytes", Bytes(pics.wide.begin(), pics.wide.begin() + 63), "image/jpeg", nullptr},
        {"not a picture", fake_jpeg, "image/jpeg", nullptr},
        {"PNG called JPEG", pics.tiny, "image/jpeg", nullptr},
        {"GIF type", pics.tiny, "image/gif", nullptr},
        {"loud JPEG type", pics.wide, " IMAGE/JPEG ", "jpg"},
        {"PNG", pics.tiny, "image/png", "png"},
        {"tall PNG", pics.tall, "image/png", "png"},
    };
    for (const auto& k : cases) {
        auto h = store.store_cover_bytes(k.bytes, k.mime);
        if (!k.ext) {
            EXPECT_FALSE(h) << k.name;
            continue;
        }
        ASSERT_TRUE(h) << k.name;
        // The hash is the SHA-256 of the bytes exactly as given, and its first two digits name the
        // subfolder. The file holds those same bytes, not a re-encoded picture.
        EXPECT_EQ(*h, hash_of(k.bytes)) << k.name;
        const fs::path file = c.env.support() / "cover_cache" / h->substr(0, 2) / (*h + "." + k.ext);
        EXPECT_EQ(read_bytes(file), k.bytes) << k.name;
    }
    EXPECT_FALSE(fs::exists(c.env.support() / "thumbs" / (thumb_key_from_bytes(fake_jpeg) + ".jpg")));

    // Thumbnails fit 200 x 200 with the aspect kept; small pictures grow.
    struct Fit {
        const Bytes& src;
        std::uint32_t w, h;
    } fits[] = {{pics.wide, 200, 100}, {pics.tiny, 200, 100}, {pics.tall, 1, 200}};
    // 1000 x 500 shrinks by 5 to 200 x 100, and 10 x 5 grows by 20 to the same size. 1 x 1000
    // would come out 0.2 wide at a height of 200, so its width is held at 1.
    for (const auto& f : fits) {
        const fs::path thumb = store.thumb_file_path(thumb_key_from_bytes(f.src));
        auto bytes = read_valid_thumb(thumb);
        ASSERT_TRUE(bytes) << thumb;
        auto head = engine::artwork::probe_artwork_image(*bytes);
        ASSERT_TRUE(head) << head.error();
        EXPECT_EQ(std::pair(head->width, head->height), std::pair(f.w, f.h)) << thumb;
        EXPECT_EQ(sniff_thumb_mime(*bytes), "image/jpeg");
        // Read back by another decoder: Y, Cb and Cr each sampled 1 x 1, quality 85.
        auto id = velmora::test::run_tool(
            {"identify", "-format", "%[jpeg:sampling-factor] %[jpeg:colorspace] %Q", thumb.string()});
        ASSERT_TRUE(id.ok()) << id.err;
        EXPECT_EQ(id.out, "1x1,1x1,1x1 2 85") << thumb;
    }
    // One for each distinct picture accepted above; the refused inputs left none.
    EXPECT_EQ(store.count_thumb_files(), 3u);
    EXPECT_EQ(leftover_tmp(c.env.support()), 0);

    // Storing again writes no cover but makes a missing thumbnail again;
    // a stub of 511 bytes is replaced.
    const std::string key = thumb_key_from_bytes(pics.wide);
    fs::remove(store.thumb_file_path(key));
    write_file(store.thumb_file_path(thumb_key_from_bytes(pics.tiny)), Bytes(511, 1));
    EXPECT_EQ(store.store_cover_bytes(pics.wide, "image/jpeg"), hash_of(pics.wide));
    EXPECT_TRUE(read_valid_thumb(store.thumb_file_path(key)));
    EXPECT_EQ(store.ensure_thumbnail(pics.tiny), thumb_key_from_bytes(pics.tiny));
    EXPECT_TRUE(read_valid_thumb(store.thumb_file_path(thumb_key_from_bytes(pics.tiny))));
    // A thumbnail known valid whose file changed since is looked at again.
    write_file(store.thumb_file_path(key), Bytes(fs::file_size(store.thumb_file_path(key)) + 1, 0x42));
    // The bad file is one byte longer than the valid one, so its size gives the change away even
    // if the file times are too coarse to differ.
    EXPECT_EQ(store.store_cover_bytes(pics.wide, "image/jpeg"), hash_of(pics.wide));
    EXPECT_TRUE(read_valid_thumb(store.thumb_file_path(key)));

    // Counting goes by the jpg extension in any case; temporary names are not counted.
    write_file(store.thumbs_dir() / "other.JPG", Bytes(10, 1));
    write_file(store.thumbs_dir() / (key + ".jpg.tmp"), Bytes(10, 1));
    // The three real thumbnails and other.JPG. The count goes by name, so that file's ten
    // meaningless bytes do not matter.
    EXPECT_EQ(store.count_thumb_files(), 4u);
}

TEST(CoverStoreTest, ReadsPurgesAndRemovesUnreferencedThumbnails) {
    TestCatalog c;
    Pictures pics;
    CoverStore store(c.env.support(), *c.connector);
    const std::string h = *store.store_cover_bytes(pics.tiny, "image/png");
    std::string upper = h;
    for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    // The same digits in upper case are no valid hash here, although the cover is in the cache.
    EXPECT_FALSE(store.read_cached_cover(upper));
    // A stub under the first extension tried is deleted and the next is read.
    const fs::path stub = store.cover_cache_path(h, "jpg");
    write_file(stub, Bytes(40, 7));
    auto cached = store.read_cached_cover(h);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->extension, "png");
    EXPECT_EQ(cached->bytes, pics.tiny);
    EXPECT_FALSE(fs::exists(stub));

    const std::string empty(kEmptyInputDigest);
    write_file(store.cover_cache_path(empty, "jpg"), pics.wide);
    write_file(store.cover_cache_path(std::string(64, 'a'), "png"), Bytes(63, 1));
    // Two files go for different reasons: a real picture because it is filed under
    // kEmptyInputDigest, and a 63-byte file although its name is an ordinary hash. The real PNG
    // stays, as the read below shows.
    EXPECT_EQ(store.purge_poison_covers(), 2u);
    EXPECT_FALSE(fs::exists(store.cover_cache_path(empty, "jpg")));
    EXPECT_TRUE(store.read_cached_cover(h));

    // A thumbnail key is 16 hex digits in lower case; upper case or 15 digits fail.
    for (auto [text, is_key] :
         std::initializer_list<std::pair<const char*, bool>>{{"0000000000000001", true},
                                                             {"0123456789abcdef", true},
                                                             {"0123456789ABCDEF", false},
                                                             {"0123456789abcde", false}}) {
        EXPECT_EQ(is_thumb_key(text), is_key) << text;
    }

    const std::string key = *store.ensure_thumbnail(pics.green);
    c.exec(
        "INSERT INTO albums(id, title, sort_title, cover_art_thumb_hash, created_at, updated_at) VALUES (1, "
        "'a', 'a', '" +
        key + "', 'T', 'T')");
    // True is returned both when an album still uses the thumbnail and it is kept, and when it is
    // deleted below. The result therefore says nothing about the file, which is checked
    // separately.
    EXPECT_TRUE(store.remove_unreferenced_thumb(key));
    EXPECT_TRUE(fs::exists(store.thumb_file_path(key)));
    c.exec("UPDATE albums SET cover_art_thumb_hash = NULL");
    EXPECT_TRUE(store.remove_unreferenced_thumb(key));
    EXPECT_FALSE(fs::exists(store.thumb_file_path(key)));
}

TEST(CoverServingTest, KeysResolveToCoversThumbnailsAndTheirMediaTypes) {
    TestCatalog c;
    Pictures pics;
    CoverStore store(c.env.support(), *c.connector);
    CoverServing serving(c.catalog->covers(), store);
    const std::string png_hash = *store.store_cover_bytes(pics.tiny, "image/png");
    const std::string png_key = thumb_key_from_bytes(pics.tiny);
    // A cover known only by its thumbnail, and one whose thumbnail file is gone.
    const std::string thumb_only_hash = hash_of(pics.green);
    const std::string thumb_only_key = *store.ensure_thumbnail(pics.green);
    const std::string wide_hash = *store.store_cover_bytes(pics.wide, "image/jpeg");
    const std::string wide_key = thumb_key_from_bytes(pics.wide);
    // Storing the cover made this thumbnail too, so it is deleted here while the album row below
    // keeps naming its key.
    fs::remove(store.thumb_file_path(wide_key));
    // Artwork and album rows have matching ids 1 to 3, so the keys "1" to "3" below mean the same
    // cover in either table.
    c.exec(fmt::format(
        "INSERT INTO artwork(id, source, mime_type, file_path, hash, created_at) VALUES (1, 'external', "
        "'image/png', '', '{0}', 'T'), (2, 'external', 'image/png', '', '{1}', 'T'), (3, 'external', "
        "'image/jpeg', '', '{2}', 'T');"
        "INSERT INTO albums(id, title, sort_title, artwork_id, cover_art_thumb_hash, created_at, updated_at) "
        "VALUES (1, 'a', 'a', 1, '{3}', 'T', 'T'), (2, 'b', 'b', 2, '{4}', 'T', 'T'), (3, 'c', 'c', 3, "
        "'{5}', "
        "'T', 'T');",
        png_hash, thumb_only_hash, wide_hash, png_key, thumb_only_key, wide_key));
    // A key may be a cover hash, a thumbnail key or a row id, with spaces around it. The fall-back
    // works one way: a full-size request whose cover is not cached gets the thumbnail, but a
    // thumbnail request never gets the full-size picture. Blank, placeholder and unknown keys give
    // nothing.
    struct Case {
        std::string key;
        bool thumb;
        std::optional<std::string> format;  // none: no cover
        const Bytes* bytes;                 // nullptr: a thumbnail
    } cases[] = {
        {png_hash, false, "png", &pics.tiny},
        {"  " + png_hash + " ", false, "png", &pics.tiny},
        {"1", false, "png", &pics.tiny},
        {png_hash, true, "jpg", nullptr},
        {png_key, true, "jpg", nullptr},
        {"2", false, "jpg", nullptr},  // full-size miss: the thumbnail
        {thumb_only_hash, true, "jpg", nullptr},
        {wide_key, true, std::nullopt, nullptr},  // no file: no fall-back to the full size
        {"3", false, "jpg", &pics.wide},
        {"   ", false, std::nullopt, nullptr},
        {std::string(kPlaceholderThumbKey), true, std::nullopt, nullptr},
        {"99", false, std::nullopt, nullptr},
    };
    for (const auto& k : cases) {
        auto got = serving.serve_cover_for_proxy(k.key, k.thumb);
        ASSERT_EQ(got.has_value(), k.format.has_value()) << k.key << " thumb=" << k.thumb;
        if (!got) continue;
        EXPECT_EQ(got->format, *k.format) << k.key;
        if (k.bytes) {
            EXPECT_EQ(got->bytes, *k.bytes) << k.key;
        } else {
            // Both pictures served this way come out 200 wide, the 10 x 5 one enlarged and the 300
            // x 300 one reduced, so this width can't be that of an original.
            EXPECT_EQ(engine::artwork::probe_artwork_image(got->bytes)->width, 200u) << k.key;
        }
    }
    EXPECT_EQ(serving.image_mime_for_path(png_hash, false)->mime_type, "image/png");
    // The same hash has another type as a thumbnail, since thumbnails are JPEG whatever the cover
    // was.
    EXPECT_EQ(serving.image_mime_for_path(png_hash, true)->mime_type, "image/jpeg");
    auto batch = serving.read_cover_art_batch({png_hash, "missing", "3"}, false);
    // The answer has one slot for each key, in the order asked. A key that is not found leaves its
    // slot empty and does not shift or fail the others.
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_TRUE(batch[0] && batch[0]->bytes == pics.tiny);
    EXPECT_FALSE(batch[1]);
    EXPECT_TRUE(batch[2] && batch[2]->mime_type == "image/jpeg");
    EXPECT_TRUE(serving.read_cover_art_batch({}, true).empty());
}

// Thumbnails are not flushed to disk: one a crash left zero-filled, or whole
// with zeros past its end, is not served on any road.
TEST(CoverServingTest, AThumbnailACrashLeftTornIsNotServed) {
    TestCatalog c;
    Pictures pics;
    CoverStore store(c.env.support(), *c.connector);
    CoverServing serving(c.catalog->covers(), store);
    const std::string hash = hash_of(pics.green);
    const std::string key = *store.ensure_thumbnail(pics.green);
    c.exec(fmt::format(
        "INSERT INTO artwork(id, source, mime_type, file_path, hash, created_at) VALUES (1, 'external', "
        "'image/png', '', '{0}', 'T');"
        "INSERT INTO albums(id, title, sort_title, artwork_id, cover_art_thumb_hash, created_at, updated_at) "
        "VALUES (1, 'a', 'a', 1, '{1}', 'T', 'T');",
        hash, key));
    const fs::path path = store.thumb_file_path(key);
    const Bytes whole = read_bytes(path);
    // The whole JPEG is still at the front, so a look at its header alone would accept it.
    const Bytes with_zeros = [&] {
        Bytes b = whole;
        b.resize(whole.size() + 4096, 0);
        return b;
    }();
    // As long as the valid file, so the size can't tell them apart.
    const Bytes zeros(whole.size(), 0);
    // The valid file is written again between the two torn ones. A refusal must not stick once the
    // file is good, and a thumbnail just served must not go on being served after its file turns
    // to zeros of the same length.
    for (const Bytes* file : {&whole, &with_zeros, &whole, &zeros}) {
        write_file(path, *file);
        // Compares addresses, not contents: just the two entries pointing at whole are expected to
        // be served.
        const bool served = file == &whole;
        // Four ways to the same file: by thumbnail key, by artwork hash through the catalog,
        // through the general cover request, and by reading the path directly.
        EXPECT_EQ(serving.lookup_thumbnail_for_proxy(key, "test").has_value(), served) << file->size();
        EXPECT_EQ(serving.serve_thumb_by_artwork_hash(hash, "test").has_value(), served) << file->size();
        EXPECT_EQ(serving.serve_cover_for_proxy(key, true).has_value(), served) << file->size();
        EXPECT_EQ(read_valid_thumb(path).has_value(), served) << file->size();
    }
}

}  // namespace
}  // namespace velmora::library::test
