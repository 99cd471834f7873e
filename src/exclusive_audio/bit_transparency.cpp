/*
 * Converts float samples one by one into the device's integer format: requantize_samples takes the
 * sample width from bytes_per_sample, has quantize scale, round and clamp each value, and writes
 * the low bytes with store_le.
 */
#include "exclusive_audio/bit_transparency.hpp"

#include <cmath>
#include <cstring>

namespace velmora::exclusive_audio {

std::size_t bytes_per_sample(OutputSampleKind kind) noexcept {
    switch (kind) {
        case OutputSampleKind::Int16:
            return 2;
        case OutputSampleKind::Int24Packed:
            return 3;
        case OutputSampleKind::Int24In32:
        case OutputSampleKind::Int32:
        case OutputSampleKind::Float32:
            return 4;
    }
    return 4;
}

namespace {

std::int32_t quantize(float x, OutputSampleKind kind) noexcept {
    // NaN passes both comparisons untouched.
    if (x > 1.0f) x = 1.0f;
    if (x < -1.0f) x = -1.0f;
    // A kind outside the enum keeps these zeros and comes out as silence.
    float scale = 0.0f;
    std::int64_t lo = 0, hi = 0;
    switch (kind) {
        case OutputSampleKind::Int16:
            scale = 32768.0f;
            lo = -32768;
            hi = 32767;
            break;
        case OutputSampleKind::Int24Packed:
        case OutputSampleKind::Int24In32:
            scale = 8388608.0f;
            lo = -8388608;
            hi = 8388607;
            break;
        case OutputSampleKind::Int32:
        case OutputSampleKind::Float32:
            scale = 2147483648.0f;
            lo = -2147483648LL;
            hi = 2147483647;
            break;
    }
    float r = std::round(x * scale);
    // NaN becomes silence here, because converting it to an integer is undefined.
    if (std::isnan(r)) return 0;
    // Full scale is 2^(n-1), the decoder's own scale, so integer sources
    // come back bit for bit; +1.0 saturates to the largest code.
    std::int64_t v;
    // 2147483520 is the largest float below 2^31, so only full scale itself lies above it. For
    // Int16, 0.5 gives 16384, and 1.0 gives 32768, which the limits below cut to 32767.
    if (kind == OutputSampleKind::Int32 && r > 2147483520.0f)
        v = 2147483647;
    else
        v = static_cast<std::int64_t>(r);
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    return static_cast<std::int32_t>(v);
}

void store_le(std::uint8_t* out, std::uint32_t v, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

void requantize_samples(std::span<std::uint8_t> device, std::span<const float> samples,
                        OutputSampleKind kind) noexcept {
    const std::size_t w = bytes_per_sample(kind);
    std::size_t off = 0;
    for (float x : samples) {
        // Stops after the last whole sample that fits: 10 bytes of Int24Packed take three samples
        // and one zero byte. Surplus samples are ignored.
        if (off + w > device.size()) break;
        std::int32_t v = quantize(x, kind);
        // Moves the value into the upper three bytes: 1 is stored as 00 01 00 00.
        if (kind == OutputSampleKind::Int24In32)
            v = static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << 8);
        store_le(device.data() + off, static_cast<std::uint32_t>(v), w);
        off += w;
    }
    if (off < device.size()) std::memset(device.data() + off, 0, device.size() - off);
}

}  // namespace velmora::exclusive_audio
