// Throughput of our BLAKE3. `bench_blake3 --hash-file PATH` hashes one file
// with blake3_file and prints the digest (used by blake3_vs_b3sum.sh); any
// other arguments go to Google Benchmark.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "core/hash.hpp"

namespace {

// Measures BLAKE3 over in-memory buffers in three ways: one call on a whole message, the same with
// the lane count capped, and a hasher fed piece by piece. Each benchmark fills its buffer before
// the timed loop, from a generator with a fixed seed, so filling costs no measured time and every
// run hashes the same bytes. The command line can instead select a single timed file hash, which
// never reaches Google Benchmark.
std::vector<std::uint8_t> input(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    std::mt19937 gen(42);
    for (auto& b : v) b = static_cast<std::uint8_t>(gen());
    return v;
}

void BM_Blake3OneShot(benchmark::State& state) {
    const auto data = input(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(velmora::core::blake3(data));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake3OneShot)->Arg(64)->Arg(1024)->Arg(4096)->Arg(65536)->Arg(1 << 20)->Arg(16 << 20);

// 1 MiB one-shot on each vector width (1 = scalar only).
void BM_Blake3Lanes(benchmark::State& state) {
    const auto data = input(1 << 20);
    velmora::core::blake3_limit_lanes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(velmora::core::blake3(data));
    // The cap is set by a free function and outlives this benchmark, so it goes back to 16, the
    // largest value registered below, before the next one runs.
    velmora::core::blake3_limit_lanes(16);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_Blake3Lanes)->Arg(1)->Arg(4)->Arg(8)->Arg(16);

// 64 KiB updates, the pattern blake3_file uses.
void BM_Blake3Streaming(benchmark::State& state) {
    const auto data = input(16 << 20);
    const std::size_t piece = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        velmora::core::Blake3 h;
        // The last piece may be short: 16 MiB in pieces of 1000 gives 16,777 full updates and one
        // of 216 bytes.
        for (std::size_t off = 0; off < data.size(); off += piece)
            h.update({data.data() + off, std::min(piece, data.size() - off)});
        benchmark::DoNotOptimize(h.finalize());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Blake3Streaming)->Arg(1000)->Arg(65536);

int hash_file(const char* path) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = velmora::core::blake3_file(path);
    // Taken before the result is examined, so hex conversion and printing stay outside the figure.
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().message.c_str());
        return 1;
    }
    std::printf("%s %.6f\n", velmora::core::to_hex(*r).c_str(), s);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before Initialize: the flag is unknown to Google Benchmark and would be reported
    // as unrecognized, ending with status 1.
    if (argc == 3 && std::strcmp(argv[1], "--hash-file") == 0) return hash_file(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
