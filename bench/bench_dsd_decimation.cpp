// DSD128 to PCM decimation on one core, as the exclusive output's producer
// runs it (the walk over DSF blocks, one 64-tap filter per channel fed a
// byte at a time): seconds of stereo DSD128 decimated per second of CPU
// time, against real time.
//
//   bench_dsd_decimation [SECONDS]   (default 10 s of audio)
#include <fmt/format.h>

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
    using namespace velmora::exclusive_audio;
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    constexpr std::uint32_t kDsd128Rate = 5'644'800;
    constexpr std::uint16_t kChannels = 2;
    constexpr std::uint32_t kBlock = 4096;
    // One second of sound data laid out as DSF blocks, pseudo-random (a
    // fixed sequence), so the filter's work does not depend on a pattern the
    // compiler can see.
    const std::size_t per_channel = (kDsd128Rate / 8 + kBlock - 1) / kBlock * kBlock;
    std::vector<std::uint8_t> data(per_channel * kChannels);
    std::uint32_t x = 2463534242u;
    for (auto& b : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    DsdStreamInfo info;
    info.format = DsdFormat::Dsf;
    info.data_size = data.size();
    info.sample_rate = kDsd128Rate;
    info.block_size_per_channel = kBlock;
    info.channels = kChannels;
    std::vector<FirDecimator> filters(kChannels);
    std::vector<float> out;
    out.reserve(per_channel * kChannels);
    double sink = 0;
    std::uint64_t outputs = 0;
    const auto whole_seconds = static_cast<int>(seconds);
    const double start = cpu_seconds();
    for (int s = 0; s < whole_seconds; ++s) {
        DsdWalk walk(data, info);
        while (walk.next_unit([&](std::size_t c, std::uint8_t bits) {
            out.push_back(static_cast<float>(filters[c].feed_byte(bits)));
        })) {
            for (float v : out) sink += v;
            outputs += out.size();
            out.clear();
        }
    }
    const double cpu = cpu_seconds() - start;
    const double audio =
        static_cast<double>(whole_seconds) * static_cast<double>(per_channel) * 8 / kDsd128Rate;
    fmt::print(
        "dsd128 stereo: audio_s={:.3f} cpu_s={:.3f} outputs={} times_real_time={:.1f} (goal >= 20) "
        "checksum={:.3f}\n",
        audio, cpu, outputs, audio / cpu, sink);
    return 0;
}
