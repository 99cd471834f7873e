// Diagnostic event log under contention: two processes (this one and a
// forked twin) each append from four threads into the same file family, as
// the desktop program and the service do when both proxy streams. Reports
// events per second and the p99 latency of one write_diagnostic_event call
// in this process, and the twin's rate alongside.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/diagnostic_log.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kThreadsPerProcess = 4;

const velmora::core::Json& request_data() {
    static const velmora::core::Json data{
        {"route", "/stream/3f2a"}, {"status", 206}, {"bytes", 1048576}, {"renderer", "uuid:5f1c-aa"}};
    return data;
}

std::atomic<bool> g_twin_stop{false};
void stop_twin(int) {
    g_twin_stop.store(true);
}

// The second process: appends from four threads until SIGTERM, then writes
// its event count and elapsed seconds to `fd`.
[[noreturn]] void run_twin(int fd) {
    signal(SIGTERM, stop_twin);
    std::atomic<long> events{0};
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreadsPerProcess; ++t)
        threads.emplace_back([&] {
            while (!g_twin_stop.load(std::memory_order_relaxed)) {
                velmora::core::write_diagnostic_event("info", "Proxy", "proxy request", request_data());
                events.fetch_add(1, std::memory_order_relaxed);
            }
        });
    for (auto& th : threads) th.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%ld %f\n", events.load(), secs);
    (void)!write(fd, buf, static_cast<std::size_t>(n));
    _exit(0);
}

void BM_DiagnosticEvent(benchmark::State& state) {
    std::vector<double> latencies;
    latencies.reserve(1 << 20);
    for (auto _ : state) {
        auto t0 = Clock::now();
        velmora::core::write_diagnostic_event("info", "Proxy", "proxy request", request_data());
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(latencies.begin(), latencies.end());
    double p99 = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
    state.counters["p99_us"] = benchmark::Counter(p99, benchmark::Counter::kAvgThreads);
    state.counters["events_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DiagnosticEvent)->Threads(kThreadsPerProcess)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/velmora-bench-diag-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir) return 1;
    setenv("XDG_DATA_HOME", dir, 1);

    int pipefd[2];
    if (pipe(pipefd) != 0) return 1;
    pid_t twin = fork();  // before any thread exists
    if (twin == 0) {
        close(pipefd[0]);
        run_twin(pipefd[1]);
    }
    close(pipefd[1]);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    kill(twin, SIGTERM);
    char buf[64] = {};
    ssize_t n = read(pipefd[0], buf, sizeof buf - 1);
    waitpid(twin, nullptr, 0);
    long events = 0;
    double secs = 0;
    if (n > 0 && std::sscanf(buf, "%ld %lf", &events, &secs) == 2 && secs > 0)
        std::printf("twin process (%d threads): %.0f events/s over %.1f s\n", kThreadsPerProcess,
                    events / secs, secs);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
