#pragma once
// The resample's inner loops on sixteen-float registers, for processors that
// have them. Lane by lane they do the same products and sums in the same
// order as the narrower loops in jpeg_direct.cpp (a multiply, then an add;
// no fused multiply-add), so the samples are the same; what they save is the
// instructions that move samples in and out of place.
//
// Stateless; any thread may call. Call the others only when available().
#include <cstddef>
#include <cstdint>

namespace velmora::engine::artwork::resample_wide {

inline constexpr std::size_t kRows = 16;

bool available() noexcept;

// Samples 0 .. n_samples-1 of sixteen rows as floats, laid out sample by
// sample: block[i * 16 + r] is sample i of row r.
void spread_rows(const std::uint8_t* const* src, std::size_t n_samples, float* block);

// One block's RGB rows at the output width into `rows` (rows r < n, each
// `out_stride` floats apart). `cols` holds width * 3 * 16 floats.
void across_rgb(const float* block, const float* weight, const std::uint32_t* index, std::size_t per,
                std::uint32_t width, float* cols, float* rows, std::size_t out_stride, std::size_t n);

// One output row of the column pass (`stride` samples), rounded into dst;
// returns how many samples it made.
std::size_t down_row(const float* rows, const float* wt, const std::uint32_t* at, std::size_t per,
                     std::size_t stride, std::uint8_t* dst);

}  // namespace velmora::engine::artwork::resample_wide
