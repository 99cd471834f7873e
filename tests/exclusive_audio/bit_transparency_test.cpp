/*
 * Puts float samples through requantize_samples and compares the whole output buffer with
 * little-endian bytes written out by hand. One test converts a single sample at a time into the
 * integer layouts, at full scale, past it and for NaN. The other gives the buffer a length that
 * does not match the samples and looks at what fills the rest. Both go through convert, which
 * makes the buffer.
 */
#include "exclusive_audio/bit_transparency.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace velmora::exclusive_audio {
namespace {

std::vector<std::uint8_t> convert(std::vector<float> samples, OutputSampleKind kind, std::size_t len) {
    // Each byte starts as 0xAA, so one that requantize_samples leaves unwritten fails the
    // comparison; a buffer filled with zeros would hide a missing zero.
    std::vector<std::uint8_t> buf(len, 0xAA);
    requantize_samples(buf, samples, kind);
    return buf;
}

struct Case {
    OutputSampleKind kind;
    float x;
    std::vector<std::uint8_t> bytes;
};

TEST(BitTransparency, SingleSamplesMatchByteTables) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Positive full scale stops at the largest code: 1.0 would be 32768 in 16 bits and becomes
    // 32767. In the -12345 row the value is 0xCFC7, stored as C7 then CF. Int24In32 keeps its 24
    // bits in the upper three bytes, so its lowest byte is 0.
    const std::vector<Case> cases = {
        {OutputSampleKind::Int16, 0.5f, {0x00, 0x40}},   // 16384
        {OutputSampleKind::Int16, -0.5f, {0x00, 0xC0}},  // -16384
        {OutputSampleKind::Int16, 1.0f, {0xFF, 0x7F}},   // 32767
        {OutputSampleKind::Int16, -1.0f, {0x00, 0x80}},  // -32768
        {OutputSampleKind::Int16, 1.5f, {0xFF, 0x7F}},
        {OutputSampleKind::Int16, nan, {0x00, 0x00}},
        {OutputSampleKind::Int24Packed, 1.0f, {0xFF, 0xFF, 0x7F}},
        {OutputSampleKind::Int24Packed, -1.0f, {0x00, 0x00, 0x80}},
        {OutputSampleKind::Int24Packed, 8388607.0f / 8388608.0f, {0xFF, 0xFF, 0x7F}},
        {OutputSampleKind::Int16, -12345.0f / 32768.0f, {0xC7, 0xCF}},
        {OutputSampleKind::Int24In32, 1.0f, {0x00, 0xFF, 0xFF, 0x7F}},
        {OutputSampleKind::Int24In32, -1.0f, {0x00, 0x00, 0x00, 0x80}},
        {OutputSampleKind::Int32, 1.0f, {0xFF, 0xFF, 0xFF, 0x7F}},
        {OutputSampleKind::Int32, -1.0f, {0x00, 0x00, 0x00, 0x80}},
        {OutputSampleKind::Int32, 0.0f, {0x00, 0x00, 0x00, 0x00}},
        {OutputSampleKind::Int32, nan, {0x00, 0x00, 0x00, 0x00}},
        {OutputSampleKind::Int32, -3.0f, {0x00, 0x00, 0x00, 0x80}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(convert({c.x}, c.kind, c.bytes.size()), c.bytes) << "kind=" << int(c.kind) << " x=" << c.x;
    }
}

TEST(BitTransparency, PartialSampleAndTailAreZeroed) {
    // 10-byte packed-24 buffer, 4 samples: three fit, byte 9 is zero.
    auto b = convert({1.0f, 1.0f, 1.0f, 1.0f}, OutputSampleKind::Int24Packed, 10);
    EXPECT_EQ(b, (std::vector<std::uint8_t>{0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0x7F, 0x00}));
    // 3 samples into 16 bytes of 16-bit: bytes 6..15 are zero.
    auto c = convert({1.0f, -1.0f, 0.5f}, OutputSampleKind::Int16, 16);
    EXPECT_EQ(c,
              (std::vector<std::uint8_t>{0xFF, 0x7F, 0x00, 0x80, 0x00, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // No samples: all silence.
    EXPECT_EQ(convert({}, OutputSampleKind::Int32, 8), std::vector<std::uint8_t>(8, 0));
}

}  // namespace
}  // namespace velmora::exclusive_audio
