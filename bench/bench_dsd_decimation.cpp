// DSD128 to PCM decimation on one core, as the exclusive output's producer
// runs it (one 64-tap filter per channel, one bit at a time): seconds of
// stereo DSD128 decimated per second of CPU time, against real time.
//
//   bench_dsd_decimation [SECONDS]   (default 10 s of audio)
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "exclusive_audio/dsd_demuxer.hpp"

namespace {

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    constexpr std::uint64_t kDsd128BitsPerSecond = 5'644'800;
    constexpr int kChannels = 2;
    // One second of bits per channel, pseudo-random (a fixed sequence), so
    // the filter's work does not depend on a pattern the compiler can see.
    std::vector<std::uint8_t> block(kDsd128BitsPerSecond / 8 * kChannels);
    std::uint32_t x = 2463534242u;
    for (auto& b : block) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    std::vector<velmora::exclusive_audio::FirDecimator> filters(kChannels);
    double sink = 0;
    std::uint64_t outputs = 0;
    const auto whole_seconds = static_cast<int>(seconds);
    const double start = cpu_seconds();
    for (int s = 0; s < whole_seconds; ++s) {
        // Interleaved bytes, channel by channel, bits most significant first.
        for (std::size_t i = 0; i < block.size(); ++i) {
            auto& filter = filters[i % kChannels];
            for (int bit = 7; bit >= 0; --bit) {
                double y;
                if (filter.feed(((block[i] >> bit) & 1) ? 1.0 : -1.0, y)) {
                    sink += y;
                    ++outputs;
                }
            }
        }
    }
    const double cpu = cpu_seconds() - start;
    fmt::print(
        "dsd128 stereo: audio_s={} cpu_s={:.3f} outputs={} times_real_time={:.1f} (goal >= 20) "
        "checksum={:.3f}\n",
        whole_seconds, cpu, outputs, whole_seconds / cpu, sink);
    return 0;
}
