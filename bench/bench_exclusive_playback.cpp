// CPU cost of exclusive playback of a 24-bit/192 kHz FLAC: fetch, decode,
// ring and device writes, against the audio's own duration. The device takes
// frames at the audio's pace as a sound card does (a period every 10 ms),
// so the render thread waits between periods as it would on hardware.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/runtime.hpp"
#include "exclusive_audio/exclusive_engine.hpp"
#include "exclusive_audio/verified_knowledge.hpp"
#include "support/audio_fixtures.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora;

// These two set the generated audio as well as the device's pace and the final figures: 192 000
// frames a second for 10 s is 1 920 000 frames.
constexpr int kRate = 192000;
constexpr int kSeconds = 10;

// Consumes one 10 ms period per wait, in real time; keeps the last buffer.
class PacedDevice final : public exclusive_audio::OutputDevice {
  public:
    bool supports(exclusive_audio::OutputSampleKind, std::uint32_t, std::uint32_t) override { return true; }
    int configure(exclusive_audio::OutputSampleKind, std::uint32_t, std::uint32_t) override { return 0; }
    // Room for two periods, 3 840 frames or 20 ms.
    std::uint32_t buffer_frames() override { return 2 * kPeriod; }
    int start() override {
        // The first deadline is counted from here, so start() has to come before the first wait().
        next_ = std::chrono::steady_clock::now();
        return 0;
    }
    int wait(int) override {
        // Steps from the previous deadline, not from the current time, so late wake-ups do not add
        // up to a slower device. One step is 1 920 * 1 000 000 / 192 000 = 10 000 µs; if the
        // caller is late, the sleep returns at once until it has caught up.
        next_ += std::chrono::microseconds(kPeriod * 1'000'000LL / kRate);
        std::this_thread::sleep_until(next_);  // the card's clock, not a wait of ours
        return 1;
    }
    void interrupt() noexcept override {}
    // Always exactly one period, so a wait followed by a write of that size consumes 10 ms of
    // audio.
    long avail() override { return kPeriod; }
    long write(std::span<const std::uint8_t> bytes, std::uint32_t frames) override {
        // The copy gives each write a real memory cost. The vector's capacity is reused, so
        // buffers of equal size allocate only once.
        sink_.assign(bytes.begin(), bytes.end());
        return frames;
    }
    void stop() noexcept override {}

  private:
    static constexpr std::uint32_t kPeriod = kRate / 100;
    std::chrono::steady_clock::time_point next_;
    std::vector<std::uint8_t> sink_;
};

class PacedDevices final : public exclusive_audio::OutputDevices {
  public:
    std::vector<exclusive_audio::OutputEndpoint> endpoints() override { return {{"paced", "Paced DAC"}}; }
    std::unique_ptr<exclusive_audio::OutputDevice> open(const std::string&, int& error) override {
        error = 0;
        return std::make_unique<PacedDevice>();
    }
};

// Counts CPU time of all threads in the process, so fetching, decoding and rendering are included
// wherever they run.
double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Writes noise from a fixed seed, the same in every run, and encodes it. Noise hardly compresses,
// so the decoder gets a stream close to the full bit rate.
fs::path make_flac(const fs::path& dir) {
    const auto raw = dir / "noise.raw", flac = dir / "noise.flac";
    // Two channels of three bytes make 6 bytes a frame: 192 000 * 10 * 6 = 11 520 000 bytes.
    std::string bytes(static_cast<std::size_t>(kRate) * kSeconds * 2 * 3, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (auto& b : bytes) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        b = static_cast<char>(x);
    }
    // The temporary stream is closed at the end of this statement, so the data is on file before
    // the encoder opens it.
    std::ofstream(raw, std::ios::binary) << bytes;
    // Raw input has no header, so these options must agree with the byte layout above; another
    // channel count or sample size would change the duration.
    test::run_tool({"flac", "-s", "-f", "--force-raw-format", "--endian=little", "--sign=signed",
                    "--channels=2", "--bps=24", "--sample-rate=" + std::to_string(kRate), "-o", flac.string(),
                    raw.string()});
    return flac;
}

void BM_Exclusive24_192(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("velmora-bench-excl-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const auto flac = make_flac(dir);
    const auto bytes = test::read_bytes(flac);
    test::HttpServer web;
    web.route("GET", "/a.flac", [&](const test::HttpServerRequest& r) {
        return test::HttpServerResponse::file(
            r, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "audio/flac");
    });
    core::Runtime runtime("bench-excl", 2, 2);
    PacedDevices devices;
    exclusive_audio::VerifiedFormatStore store;
    exclusive_audio::VerifiedDeviceKnowledge knowledge(store);
    exclusive_audio::RealEngineClock clock;
    // Declared last and so destroyed first, while the runtime, devices, knowledge and clock passed
    // to it still exist.
    exclusive_audio::ExclusiveEngine engine(runtime, devices, knowledge, clock);
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double c0 = process_cpu_seconds();
        const auto w0 = std::chrono::steady_clock::now();
        // The device name must match the one PacedDevices lists, and rate and depth those of the
        // generated file.
        exclusive_audio::ExclusiveStartRequest req{web.url("/a.flac"), "Paced DAC", kRate, 24, false, {}};
        auto started =
            boost::asio::co_spawn(runtime.io(), engine.start(std::move(req)), boost::asio::use_future);
        if (!started.get()) state.SkipWithError("start failed");
        // The start only begins playback; this waits for the end of the track, about 10 s at the
        // device's pace.
        test::eventually([&] { return engine.snapshot().ended; }, std::chrono::minutes(5));
        // Both clocks are read before stop(), which keeps the teardown out of the figures.
        cpu += process_cpu_seconds() - c0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        engine.stop();
    }
    const double audio = static_cast<double>(kSeconds) * static_cast<double>(state.iterations());
    state.counters["cpu_s_per_audio_s"] = cpu / audio;
    // Stays near 1 at best because the device sets the pace; the CPU figure shows the cost. For
    // example, 0.2 CPU s over 10 s of audio is 0.02, or 2% of one core.
    state.counters["x_realtime"] = audio / wall;
    std::printf(
        "24/192 exclusive playback: %.4f CPU s per second of audio (%.1f%% of one core), %.1fx real time\n",
        cpu / audio, 100.0 * cpu / audio, audio / wall);
    fs::remove_all(dir);
}
BENCHMARK(BM_Exclusive24_192)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
