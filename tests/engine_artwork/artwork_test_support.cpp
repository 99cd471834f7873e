/*
 * Makes test covers in memory with libvips, decodes images back to plain samples for comparison,
 * and fills a catalog with the rows that artwork tests need. The image helpers first make an empty
 * probe call, which starts the library before any direct libvips call. Most failures are thrown as
 * std::runtime_error, so a broken fixture stops the test instead of passing as a wrong result.
 * GLib buffers are copied into vectors and freed here, so callers own ordinary C++ data.
 */
#include "artwork_test_support.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include "engine/artwork/image.hpp"

namespace velmora::engine::artwork::test {

namespace {
// Shared by noise_png and noise_jpeg. The quality counts for JPEG only, which is why the PNG
// caller passes 0.
std::vector<std::uint8_t> noise(int w, int h, bool png, int quality) {
    // Any decode starts the image library.
    (void)probe_artwork_image({});
    // Independent noise per band, so that the PNG stays near its raw size.
    VipsImage* bands[3] = {};
    for (auto& b : bands) {
        VipsImage* n = nullptr;
        if (vips_gaussnoise(&n, w, h, "mean", 128.0, "sigma", 80.0, nullptr) != 0)
            throw std::runtime_error("noise");
        // The cast clips to 0..255. With a sigma of 80 around 128, values more than 1.6 sigma out
        // end up at the limits.
        vips_cast_uchar(n, &b, nullptr);
        g_object_unref(n);
    }
    VipsImage* rgb = nullptr;
    vips_bandjoin(bands, &rgb, 3, nullptr);
    // The joined image keeps its own references to the bands, so these can be dropped before
    // anything is saved.
    for (auto* b : bands) g_object_unref(b);
    vips_image_set_int(rgb, "interpretation", VIPS_INTERPRETATION_sRGB);
    void* buf = nullptr;
    size_t len = 0;
    int rc = png ? vips_pngsave_buffer(rgb, &buf, &len, "compression", 1, nullptr)
                 : vips_jpegsave_buffer(rgb, &buf, &len, "Q", quality, nullptr);
    g_object_unref(rgb);
    if (rc != 0) throw std::runtime_error(vips_error_buffer());
    std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
    g_free(buf);
    return out;
}
}  // namespace

std::vector<std::uint8_t> noise_png(int w, int h) {
    return noise(w, h, true, 0);
}
std::vector<std::uint8_t> smooth_jpeg(int w, int h, CoverKind kind) {
    (void)probe_artwork_image({});
    // The width is widened to size_t first, so that a large picture does not overflow int. Three
    // bytes per pixel, row by row.
    std::vector<std::uint8_t> px(std::size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            auto* p = &px[(std::size_t(y) * w + x) * 3];
            // Red runs from 0 at the left edge to 255 at the right: with w = 101, x = 50 gives
            // 127. The max keeps a picture one pixel wide from dividing by zero.
            p[0] = std::uint8_t(255 * x / std::max(1, w - 1));
            p[1] = std::uint8_t(255 * y / std::max(1, h - 1));
            p[2] = std::uint8_t(128 + 100 * std::sin(6.0 * x / w + 4.0 * y / h));
            if (kind == CoverKind::Patterned) {
                if ((x / 37 + y / 37) % 2 == 0) p[0] = std::uint8_t(255 - p[0]);
                // Halved green is 0..127, so adding 64 and a wave of up to 60 either way stays
                // within 4..251 and never wraps in the byte.
                p[1] = std::uint8_t(p[1] / 2 + 64 + 60 * std::sin(x / 5.0) * std::sin(y / 7.0));
            }
        }
    VipsImage* im = vips_image_new_from_memory_copy(px.data(), px.size(), w, h, 3, VIPS_FORMAT_UCHAR);
    if (!im) throw std::runtime_error(vips_error_buffer());
    vips_image_set_int(im, "interpretation", VIPS_INTERPRETATION_sRGB);
    // Swaps im for its converted form and drops the old reference, so the code after it has one
    // image to save and release whatever the kind.
    auto convert = [&](VipsInterpretation to) {
        VipsImage* out = nullptr;
        if (vips_colourspace(im, &out, to, nullptr) != 0) throw std::runtime_error(vips_error_buffer());
        g_object_unref(im);
        im = out;
    };
    if (kind == CoverKind::Grey) convert(VIPS_INTERPRETATION_B_W);
    if (kind == CoverKind::Cmyk) convert(VIPS_INTERPRETATION_CMYK);
    // Only the tag is set and the pixels stay as they are: 6 asks a viewer to turn the picture a
    // quarter clockwise, 1 means upright.
    if (kind == CoverKind::TurnedRight) vips_image_set_int(im, "orientation", 6);
    if (kind == CoverKind::ExifUpright) vips_image_set_int(im, "orientation", 1);
    const bool exif = kind == CoverKind::TurnedRight || kind == CoverKind::ExifUpright;
    void* buf = nullptr;
    size_t len = 0;
    // Stripping the metadata would remove the orientation tag as well, so it is left on only for
    // the two kinds that carry one.
    int rc = vips_jpegsave_buffer(im, &buf, &len, "Q", 95, "strip", exif ? FALSE : TRUE, nullptr);
    g_object_unref(im);
    if (rc != 0) throw std::runtime_error(vips_error_buffer());
    std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
    g_free(buf);
    return out;
}

Rgb rgb_of(const std::vector<std::uint8_t>& bytes) {
    (void)probe_artwork_image({});
    // libvips reads from the caller's bytes without copying them, so they must stay alive until
    // the samples are written out below. The orientation tag is not applied: width and height are
    // those stored.
    VipsImage* im = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    if (!im) throw std::runtime_error(vips_error_buffer());
    VipsImage* rgb = nullptr;
    int rc = vips_colourspace(im, &rgb, VIPS_INTERPRETATION_sRGB, nullptr);
    g_object_unref(im);
    if (rc != 0) throw std::runtime_error(vips_error_buffer());
    Rgb out{vips_image_get_width(rgb), vips_image_get_height(rgb), {}};
    size_t len = 0;
    // Decoding is lazy, so damaged pixel data may show only here, as a null result.
    void* mem = vips_image_write_to_memory(rgb, &len);
    g_object_unref(rgb);
    if (!mem) throw std::runtime_error(vips_error_buffer());
    out.samples.assign(static_cast<std::uint8_t*>(mem), static_cast<std::uint8_t*>(mem) + len);
    g_free(mem);
    return out;
}

std::vector<std::uint8_t> noise_jpeg(int w, int h, int quality) {
    return noise(w, h, false, quality);
}

void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Goes through the engine's own decoder instead of libvips, so the size is the one the engine
// sees.
std::pair<int, int> image_size(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), {});
    auto d = decode_artwork_image(data);
    if (!d) throw std::runtime_error(d.error());
    return {int(d->width), int(d->height)};
}

std::int64_t add_album_with_track(const Catalog& c, std::int64_t file_id, const std::string& title) {
    auto w = c.lib->write_conn();
    auto a = w->execute(
        "INSERT INTO albums (title, sort_title, created_at, updated_at) VALUES (?1, ?1, "
        "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')",
        {title});
    if (!a) throw std::runtime_error(a.error().text());
    // Read before the track is inserted, as that insert would replace it with the track's row id.
    std::int64_t album = w->last_insert_rowid();
    auto t = w->execute(
        "INSERT INTO tracks (file_id, album_id, title, sort_title, created_at, updated_at) VALUES (?1, ?2, "
        "'t', 't', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')",
        {file_id, album});
    if (!t) throw std::runtime_error(t.error().text());
    return album;
}

// For queries that must give exactly one row. None or several throw with the SQL and the count, so
// a test can't go on with an arbitrary first row.
std::string one(const Catalog& c, const std::string& sql) {
    auto v = c.strings(sql);
    if (v.size() != 1) throw std::runtime_error(sql + ": " + std::to_string(v.size()) + " rows");
    return v.front();
}

}  // namespace velmora::engine::artwork::test
