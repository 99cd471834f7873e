#pragma once
// DSF and DSDIFF containers held in memory: where the 1-bit sound data lies,
// its rate and channel count, and the walk that hands out its bits in time
// order per channel (DSF: blocks per channel, least-significant bit first;
// DFF: bytes interleaved by channel, most-significant bit first). Pure
// functions over a byte span; the caller keeps the bytes alive.
#include <algorithm>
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
    // DSF: the fmt chunk's sample count per channel (0 when the file leaves
    // it unset). The last block is zero-padded past it, and zero DSD bits are
    // a constant -1, so the walk must stop there.
    std::uint64_t samples_per_channel = 0;
};

core::Result<DsdStreamInfo> parse_dsd_container(std::span<const std::uint8_t> bytes);

// Sound bytes each channel really carries: the data size split over the
// channels, cut at the DSF sample count.
std::uint64_t sound_bytes_per_channel(const DsdStreamInfo& info) noexcept;

inline constexpr std::array<std::uint8_t, 256> kReversedBits = [] {
    std::array<std::uint8_t, 256> r{};
    for (unsigned v = 0; v < 256; ++v) {
        unsigned out = 0;
        for (unsigned i = 0; i < 8; ++i) out |= ((v >> i) & 1u) << (7 - i);
        r[v] = static_cast<std::uint8_t>(out);
    }
    return r;
}();

// One read unit at a time: a DSF block group or 8192 DFF bytes.
class DsdWalk {
  public:
    DsdWalk(std::span<const std::uint8_t> bytes, const DsdStreamInfo& info);

    // Hands the next unit's bytes to byte(channel, bits) in time order per
    // channel, each byte's earliest bit in its most significant place (DSF
    // bytes are reversed on the way); false once the data (or the buffer) is
    // exhausted.
    template <class ByteFn>
    bool next_unit(ByteFn&& byte) {
        const std::size_t u = take_unit();
        if (u == 0) return false;
        if (info_.format == DsdFormat::Dsf) {
            const std::size_t block = info_.block_size_per_channel, ch = info_.channels;
            const std::size_t per_channel =
                static_cast<std::size_t>(std::min<std::uint64_t>(u / ch, dsf_left_));
            dsf_left_ -= per_channel;
            for (std::size_t i = 0; i < per_channel; ++i)
                for (std::size_t c = 0; c < ch; ++c) {
                    const std::size_t at = c * block + i;
                    if (at >= u) continue;
                    byte(c, kReversedBits[unit_[at]]);
                }
        } else {
            for (std::size_t i = 0; i < u; ++i, ++dff_byte_)
                byte(static_cast<std::size_t>(dff_byte_ % info_.channels), unit_[i]);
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
    std::uint64_t dsf_left_;  // bytes per channel still to hand out
    std::span<const std::uint8_t> unit_;
};

// The 64-tap low-pass filter that turns one channel's DSD bits into PCM at
// one eighth of the rate. One output falls due every eight bits, so it is
// fed a byte at a time: the last 64 bits are the last eight bytes, and each
// byte's share of the sum (+1.0 for a 1 bit, -1.0 for a 0 bit, times its
// eight taps) comes from a table built once per byte position.
class FirDecimator {
  public:
    FirDecimator() noexcept : t_(&tables()) {}
    // Eight bits, the earliest in the most significant place; answers the
    // output due after them. Before eight bytes have come, the bits not yet
    // seen count as 0.0.
    double feed_byte(std::uint8_t bits) noexcept {
        history_ = (history_ << 8) | bits;
        const auto& t = *t_;
        if (seen_ < 8) return startup_sum(++seen_);
        return t[0][history_ & 0xFF] + t[1][(history_ >> 8) & 0xFF] + t[2][(history_ >> 16) & 0xFF] +
               t[3][(history_ >> 24) & 0xFF] + t[4][(history_ >> 32) & 0xFF] + t[5][(history_ >> 40) & 0xFF] +
               t[6][(history_ >> 48) & 0xFF] + t[7][history_ >> 56];
    }
    // taps()[0] weighs the newest bit.
    static const std::array<double, 64>& taps() noexcept;

  private:
    using Tables = std::array<std::array<double, 256>, 8>;
    static const Tables& tables() noexcept;
    double startup_sum(unsigned bytes) const noexcept;

    const Tables* t_;
    std::uint64_t history_ = 0;
    unsigned seen_ = 0;
};

}  // namespace velmora::exclusive_audio
