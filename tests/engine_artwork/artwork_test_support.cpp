#include "artwork_test_support.hpp"

#include <vips/vips.h>

#include <fstream>
#include <stdexcept>

#include "engine/artwork/image.hpp"

namespace velmora::engine::artwork::test {

namespace {
std::vector<std::uint8_t> noise(int w, int h, bool png, int quality) {
    // Any decode starts the image library.
    (void)probe_artwork_image({});
    // Independent noise per band, so that the PNG stays near its raw size.
    VipsImage* bands[3] = {};
    for (auto& b : bands) {
        VipsImage* n = nullptr;
        if (vips_gaussnoise(&n, w, h, "mean", 128.0, "sigma", 80.0, nullptr) != 0)
            throw std::runtime_error("noise");
        vips_cast_uchar(n, &b, nullptr);
        g_object_unref(n);
    }
    VipsImage* rgb = nullptr;
    vips_bandjoin(bands, &rgb, 3, nullptr);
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
std::vector<std::uint8_t> noise_jpeg(int w, int h, int quality) {
    return noise(w, h, false, quality);
}

void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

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
    std::int64_t album = w->last_insert_rowid();
    auto t = w->execute(
        "INSERT INTO tracks (file_id, album_id, title, sort_title, created_at, updated_at) VALUES (?1, ?2, "
        "'t', 't', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')",
        {file_id, album});
    if (!t) throw std::runtime_error(t.error().text());
    return album;
}

std::string one(const Catalog& c, const std::string& sql) {
    auto v = c.strings(sql);
    if (v.size() != 1) throw std::runtime_error(sql + ": " + std::to_string(v.size()) + " rows");
    return v.front();
}

}  // namespace velmora::engine::artwork::test
