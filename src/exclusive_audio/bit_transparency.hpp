#pragma once
// Float-to-integer requantisation for exclusive-mode device buffers (full
// scale 2^(n-1), so decoded integer audio is restored exactly). Runs on
// the real-time render thread: no allocation, no lock, touches only the two
// buffers.
#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora::exclusive_audio {

enum class OutputSampleKind : std::uint8_t {
    Float32 = 0,      // copied by the caller, never converted here
    Int16 = 1,        // 2 bytes LE, scale 32768
    Int24Packed = 2,  // 3 bytes LE, scale 8388608
    Int24In32 = 3,    // 24-bit value << 8 as 4 bytes LE, scale 8388608
    Int32 = 4,        // 4 bytes LE, scale 2^31, saturating
};

std::size_t bytes_per_sample(OutputSampleKind kind) noexcept;

// Fills `device` completely: whole samples first, then zero bytes to the end.
void requantize_samples(std::span<std::uint8_t> device, std::span<const float> samples,
                        OutputSampleKind kind) noexcept;

}  // namespace velmora::exclusive_audio
