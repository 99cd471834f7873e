#pragma once
// DSF and DSDIFF containers held in memory: where the 1-bit sound data lies,
// its rate and channel count, and the walk that hands out its bits in time
// order per channel (DSF: blocks per channel, least-significant bit first;
// DFF: bytes interleaved by channel, most-significant bit first). Pure
// functions over a byte span; the caller keeps the bytes alive.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace velmora::exclusive_audio {

enum class DsdFormat : std::uint8_t { Dsf, Dff };

struct DsdStreamInfo {
    DsdFormat format = DsdFormat::Dsf;
    std::uint64_t data_offset = 0;
    std::uint64_t data_size = 0;
    std::uint32_t sample_rate = 0;
    std::uint32_t block_size_per_channel = 0;
    std::uint16_t channels = 0;
};

core::Result<DsdStreamInfo> parse_dsd_container(std::span<const std::uint8_t> bytes);

// One read unit at a time: a DSF block group or 8192 DFF bytes.
class DsdWalk {
  public:
    DsdWalk(std::span<const std::uint8_t> bytes, const DsdStreamInfo& info);

    // Hands the next unit's bits to bit(channel, value) in time order per
    // channel; false once the data (or the buffer) is exhausted.
    template <class BitFn>
    bool next_unit(BitFn&& bit) {
        const std::size_t u = take_unit();
        if (u == 0) return false;
        if (info_.format == DsdFormat::Dsf) {
            const std::size_t block = info_.block_size_per_channel, ch = info_.channels;
            const std::size_t positions = (u / ch) * 8;
            for (std::size_t p = 0; p < positions; ++p)
                for (std::size_t c = 0; c < ch; ++c) {
                    const std::size_t at = c * block + p / 8;
                    if (at >= u) continue;
                    bit(c, (unit_[at] >> (p % 8)) & 1);
                }
        } else {
            for (std::size_t i = 0; i < u; ++i, ++dff_byte_) {
                const std::size_t c = static_cast<std::size_t>(dff_byte_ % info_.channels);
                for (int b = 7; b >= 0; --b) bit(c, (unit_[i] >> b) & 1);
            }
        }
        return true;
    }

  private:
    std::size_t take_unit();

    std::span<const std::uint8_t> bytes_;
    DsdStreamInfo info_;
    std::uint64_t pos_;
    std::uint64_t remaining_;
    std::uint64_t dff_byte_ = 0;
    std::span<const std::uint8_t> unit_;
};

// The 64-tap low-pass filter that turns one channel's DSD bits into PCM at
// one eighth of the rate.
class FirDecimator {
  public:
    FirDecimator();
    // One input (+1.0 or -1.0); true with `out` set on every eighth.
    bool feed(double x, double& out) noexcept {
        history_[write_index_] = x;
        const std::size_t n = write_index_;
        write_index_ = (write_index_ + 1) % 64;
        if (++phase_ < 8) return false;
        phase_ = 0;
        double acc = 0;
        for (std::size_t k = 0; k < 64; ++k) acc += taps()[k] * history_[(n + 64 - k) % 64];
        out = acc;
        return true;
    }
    static const std::array<double, 64>& taps() noexcept;

  private:
    std::array<double, 64> history_{};
    std::size_t write_index_ = 0;
    std::size_t phase_ = 0;
};

}  // namespace velmora::exclusive_audio
