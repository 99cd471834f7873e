// Registering a stream session as the registry fills: the cost per
// registration at 1,000 to 10,000 live sessions (expired ones dropped and
// the cap kept on each insert) should not grow with the count.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "proxy/sessions.hpp"

namespace {

using namespace velmora;

void BM_RegisterAtLiveSessions(benchmark::State& state) {
    const auto live = static_cast<std::size_t>(state.range(0));
    // The cap sits at the live count: every registration past it drops the oldest.
    proxy::ProxySessions registry({.max_sessions = live, .lifetime = std::chrono::hours(8)});
    for (std::size_t i = 0; i < live; ++i)
        proxy::insert_session(registry,
                              proxy::local_file_session("/m/a.flac", proxy::StreamConsumer::Network));
    for (auto _ : state) {
        auto id = proxy::insert_session(
            registry, proxy::local_file_session("/m/a.flac", proxy::StreamConsumer::Network));
        benchmark::DoNotOptimize(id);
    }
    state.counters["live"] = static_cast<double>(live);
}
BENCHMARK(BM_RegisterAtLiveSessions)->Arg(1'000)->Arg(4'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
