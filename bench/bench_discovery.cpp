// Time from the start of an SSDP pass until the registry holds N renderers
// (N = 1, 5, 20 gmediarender instances in a network namespace), against
// gssdp-discover finding the same devices from the same interface, in one run.
// Needs root (network namespace), gmediarender and gssdp-discover.
//
//   build/bench/bench_discovery
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include <benchmark/benchmark.h>

#include "core/runtime.hpp"
#include "discovery/discovery.hpp"
#include "discovery/discovery_event_sink.hpp"
#include "discovery/discovery_face.hpp"
#include "discovery/network_interfaces.hpp"
#include "discovery/volume_monitor.hpp"
#include "platform/netif/netif.hpp"
#include "renderers/renderer_state.hpp"
#include "support/netns.hpp"
#include "support/temp_env.hpp"

namespace {
using namespace velmora;
using Clock = std::chrono::steady_clock;

// Notes the moment a published list first holds `want` renderers.
class TimingSink final : public discovery::DiscoveryEventSink {
  public:
    explicit TimingSink(std::size_t want) : want_(want) {}
    void renderers_updated(std::span<const renderers::Renderer> list) override {
        std::lock_guard lk(m_);
        // Only the first list that is long enough sets the time; later ones leave it alone. The
        // size is that of one published list, not a sum over several, and a list that jumps past
        // the target counts too.
        if (!reached_ && list.size() >= want_) {
            reached_ = Clock::now();
            cv_.notify_all();
        }
    }
    void discovery_status(const core::Json&) override {}
    void discovery_degraded(const core::Json&) override {}
    // Stays empty if no list was long enough, which the benchmark treats as a failed pass.
    std::optional<Clock::time_point> reached() {
        std::lock_guard lk(m_);
        return reached_;
    }

  private:
    std::size_t want_;
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<Clock::time_point> reached_;
};

struct NoVolumes final : discovery::VolumeMonitors {
    void start_raat_monitor(std::string, std::string, std::uint16_t) override {}
    void start_getvolume_monitor(std::string, renderers::DeviceUrl) override {}
};
// With no pinned addresses to start from, the pass has to find each renderer on the network.
struct NoPins final : discovery::PinnedAddresses {
    std::vector<std::string> load_pinned_ips() override { return {}; }
    void pin_device_ip(const std::string&) override {}  // the bench runs no manual probe
};
struct NoReclaim final : discovery::StaleInstanceReclaim {
    void reclaim_stale_instance() override {}
};
struct NoStores final : discovery::DeviceStoreWriter {
    void save_device_names(const std::unordered_map<std::string, std::string>&) override {}
    void save_device_settings(const std::unordered_map<std::string, renderers::DeviceSettings>&) override {}
};

// Seconds until gssdp-discover has reported `want` distinct MediaRenderer USNs.
std::optional<double> gssdp_time(const std::string& iface, std::size_t want) {
    int fds[2];
    // Close-on-exec shuts both original pipe ends in the started program. The copy made by dup2
    // does not inherit the flag, so standard output stays open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    // Taken before the fork, so the peer's figure includes starting its process.
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    // Line buffering through stdbuf matters here: into a pipe the tool's output could otherwise
    // sit in its buffer and arrive later than the find it reports. If exec fails, the child exits,
    // the parent reads end of file and the function returns nothing.
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::execlp("stdbuf", "stdbuf", "-oL", "gssdp-discover", "-i", iface.c_str(), "-n", "20", "-m",
                 "available", "-t", "urn:schemas-upnp-org:device:MediaRenderer:1",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // A set, because a device may be reported more than once and must count once.
    std::set<std::string> usns;
    std::string buf;
    std::optional<double> out;
    char chunk[4096];
    while (!out) {
        pollfd p{fds[0], POLLIN, 0};
        // The 25 s limit applies to each wait, not to the whole search; running out ends the loop
        // without a result.
        if (::poll(&p, 1, 25000) <= 0) break;
        const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        // End of file can be seen only because the parent closed its own write end above.
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        // A read may end in the middle of a line. The unfinished tail stays in the buffer until a
        // later read brings its newline.
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            if (auto k = line.find("USN:"); k != std::string::npos) usns.insert(line.substr(k + 4));
        }
        if (usns.size() >= want) out = std::chrono::duration<double>(Clock::now() - start).count();
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(fds[0]);
    return out;
}

// Starts N renderers in the harness, then runs our pass and the peer tool one after the other on
// the same interface, so neither competes with the other. Any renderer missed by either side fails
// the benchmark instead of giving a figure for fewer devices.
void BM_DiscoveryPassVsGssdp(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    velmora::test::TempEnv env;
    // The aggressive pass sweeps the /24: claim all of it, in the benchmarking range no test uses.
    auto harness = velmora::test::NetnsHarness::create({"198.18.8.0", 24});
    if (!harness) {
        state.SkipWithError(harness.error().reason.c_str());
        return;
    }
    auto& ns = **harness;
    for (std::size_t i = 0; i < n; ++i) {
        velmora::test::RendererOptions o;
        o.friendly_name = "Bench Room " + std::to_string(i);
        // Each instance needs its own port: N = 20 uses 49500 to 49519.
        o.port = 49500 + static_cast<int>(i);
        if (auto r = ns.start_gmediarender(o); !r) {
            state.SkipWithError(r.error().c_str());
            return;
        }
    }
    // The pass is handed the harness's host interface alone, the same one the peer tool is told to
    // use.
    discovery::FixedLanInterfaces lan(
        {{ns.host_interface(),
          {platform::netif::parse_ipv4(ns.host_address()).value(), static_cast<std::uint8_t>(ns.prefix())}}});
    core::Runtime runtime("bench-disc", 2, 8);
    core::Clock clock;
    NoVolumes volumes;
    NoStores stores;
    NoPins pins;
    NoReclaim reclaim;
    double ours = 0, peer = 0;
    for (auto _ : state) {
        // Registry and sink are new in each iteration, so earlier finds cannot count, and they are
        // declared before the Discovery object so that they outlive it.
        renderers::RendererState registry;
        TimingSink sink(n);
        discovery::Discovery d({registry, sink, &volumes, stores, lan, pins, reclaim, runtime, clock});
        const auto start = Clock::now();
        auto r = d.run_pass(true);
        // Read after the pass returns, but the time was noted inside the sink, so the figure ends
        // when the list was full and not when the pass finished.
        const auto reached = sink.reached();
        if (!r || !reached) {
            state.SkipWithError("the pass did not register every renderer");
            return;
        }
        ours = std::chrono::duration<double>(*reached - start).count();
        // Reports our time alone; the loop's wall time would also include the peer's run.
        state.SetIterationTime(ours);
        auto g = gssdp_time(ns.host_interface(), n);
        if (!g) {
            state.SkipWithError("gssdp-discover did not find every renderer");
            return;
        }
        peer = *g;
    }
    state.counters["ours_s"] = ours;
    state.counters["gssdp_s"] = peer;
    // Below 1 means we were faster: 3 s against 6 s gives 0.5.
    state.counters["ratio"] = ours / peer;
    // The printed difference from this window is negative when the registry fills early: 2.5 s
    // with a 3 s window would show -0.5.
    const double window = std::chrono::duration<double>(discovery::DiscoveryTimings{}.listen_window).count();
    std::printf(
        "discovery N=%zu: registry holds all after %.3f s (listen window %.1f s, beyond it %.3f s); "
        "gssdp-discover finds all after %.3f s; ratio %.2f\n",
        n, ours, window, ours - window, peer, ours / peer);
}
// Manual timing is what makes the benchmark use the time set in the loop.
BENCHMARK(BM_DiscoveryPassVsGssdp)
    ->Arg(1)
    ->Arg(3)
    ->Arg(5)
    ->Arg(20)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
