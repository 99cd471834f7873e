// The start spread of a staggered group start: the time between the first
// and the last Play that reaches a member, against the spread the schedule
// planned (the largest delay). Members are scripted AVTransport renderers on
// 127.0.0.1, prepared at once and then commanded in schedule order, as a
// group start with stored offsets does. Prints, per group size, the planned
// spread, the measured one and the excess (what the commands themselves
// add on top of the plan).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/elastic_pool.hpp"
#include "core/http_multi.hpp"
#include "core/runtime.hpp"
#include "devices/bluesound_client.hpp"
#include "multizone/group_io.hpp"
#include "multizone/zone_setup.hpp"
#include "renderers/peer_policy.hpp"
#include "support/checked_url.hpp"
#include "support/fake_avtransport.hpp"

namespace {

using namespace velmora;

void BM_StaggeredStartSpread(benchmark::State& state) {
    renderers::allow_loopback_peers_for_tests(true);
    const auto members = static_cast<std::size_t>(state.range(0));
    multizone::MultizoneTimings t;
    t.short_settle = core::Millis{0};
    core::Runtime runtime{"mz-bench-rt", 2, 2};
    renderers::RendererState registry;
    devices::BluesoundClient bluos;
    core::ElasticPool calls{"mz-bench-soap", 2, 16};
    core::HttpMulti http{"mz-bench-http"};
    upnp::AwaitedAvTransportIo avt{http};
    multizone::GroupIo io{registry, bluos, calls, t, avt};
    std::vector<std::unique_ptr<test::FakeAvTransport>> devs;
    multizone::SyncOffsets offsets;
    std::vector<multizone::SyncTarget> targets;
    for (std::size_t i = 0; i < members; ++i) {
        devs.push_back(std::make_unique<test::FakeAvTransport>());
        renderers::Renderer r;
        r.id = "m" + std::to_string(i);
        r.name = "Member " + std::to_string(i);
        r.ip = "127.0.0.1";
        r.control_url = velmora::test::record_url(devs.back()->control_url());
        registry.lock_or_terminate()->renderers[r.id] = r;
        targets.push_back({r.id, r.name, renderers::Family::Upnp, r.control_url, r.ip});
        offsets[r.id] = (i * 137) % 400;  // spread over 0..399 ms, some equal steps
    }
    const auto schedule = multizone::build_stagger_schedule(offsets, targets);
    const auto planned = std::ranges::max(schedule, {}, &multizone::StaggerEntry::delay_ms).delay_ms;
    double spread_sum = 0;
    for (auto _ : state) {
        for (auto& d : devs) d->clear();
        auto done = boost::asio::co_spawn(
            runtime.io(),
            multizone::staggered_play(io, schedule, multizone::GroupTrack{"http://127.0.0.1:9/s.flac"}),
            boost::asio::use_future);
        done.get();
        std::vector<std::chrono::steady_clock::time_point> plays;
        for (auto& d : devs) plays.push_back(d->arrivals("Play").at(0));
        const auto [first, last] = std::ranges::minmax(plays);
        spread_sum += std::chrono::duration<double, std::milli>(last - first).count();
    }
    const double spread = spread_sum / static_cast<double>(state.iterations());
    state.counters["planned_spread_ms"] = static_cast<double>(planned);
    state.counters["start_spread_ms"] = spread;
    state.counters["excess_ms"] = spread - static_cast<double>(planned);
    std::printf("members=%zu planned spread %llu ms, measured start spread %.1f ms (excess %.1f ms)\n",
                members, static_cast<unsigned long long>(planned), spread,
                spread - static_cast<double>(planned));
    calls.stop();
    runtime.stop();
    renderers::allow_loopback_peers_for_tests(false);
}
BENCHMARK(BM_StaggeredStartSpread)->Arg(2)->Arg(4)->Arg(8)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
