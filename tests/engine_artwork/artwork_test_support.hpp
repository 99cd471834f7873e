#pragma once
// Pictures made with the image library for artwork tests, and catalog rows
// (album, track) around file rows of the tag tests' catalog fixture.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "../engine_tags/tags_test_support.hpp"
#include "support/temp_env.hpp"

namespace velmora::engine::artwork::test {

using tags::test::Catalog;

// A w x h picture of random noise (barely compressible) as PNG or JPEG bytes.
std::vector<std::uint8_t> noise_png(int w, int h);
std::vector<std::uint8_t> noise_jpeg(int w, int h, int quality = 90);
// A smooth w x h picture (gradients and a slow wave) as JPEG bytes at
// quality 95, without metadata unless asked: the kinds of cover a decoder
// meets. Patterned adds sharp-edged squares and fine stripes, the detail a
// misplaced or over-shrunk thumbnail loses.
enum class CoverKind { Rgb, Grey, Cmyk, TurnedRight, ExifUpright, Patterned };
std::vector<std::uint8_t> smooth_jpeg(int w, int h, CoverKind kind = CoverKind::Rgb);
// A picture's pixels as 8-bit sRGB, decoded by the image library.
struct Rgb {
    int width = 0, height = 0;
    std::vector<std::uint8_t> samples;
};
Rgb rgb_of(const std::vector<std::uint8_t>& bytes);
// A thumbnail folder and a cover cache in a temporary folder.
struct ThumbDirs {
    velmora::test::TempEnv env;
    std::filesystem::path thumbs = env.root() / "thumbs";
    std::filesystem::path covers = env.root() / "covers";
};
void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes);
std::pair<int, int> image_size(const std::filesystem::path& p);

// An album with one present track for the file row; returns the album id.
std::int64_t add_album_with_track(const Catalog& c, std::int64_t file_id, const std::string& title);
std::string one(const Catalog& c, const std::string& sql);

}  // namespace velmora::engine::artwork::test
