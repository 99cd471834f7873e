// How far apart three identical renderers (gmediarender in a test network
// namespace) start one track: staggered by the offsets of one calibration
// measurement, started as group play now starts them (the measurement is
// taken twice and used only when it repeats), and started by one Play sent
// to all at once. The start of each renderer's playback is read from its
// own position clock, polled every 10 ms while the start is sent: the step
// to 1 s, less that second. Prints the three spreads side by side for every
// run, then the widest of each. Needs network namespaces (root) and
// gmediarender.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/elastic_pool.hpp"
#include "core/http_multi.hpp"
#include "core/runtime.hpp"
#include "devices/bluesound_client.hpp"
#include "multizone/calibration_measure.hpp"
#include "multizone/group_io.hpp"
#include "multizone/group_play.hpp"
#include "multizone/tick_measure.hpp"
#include "multizone/zone_setup.hpp"
#include "support/audio_fixtures.hpp"
#include "support/http_server.hpp"
#include "support/netns.hpp"
#include "support/netns_renderer/described_renderer.hpp"
#include "support/temp_env.hpp"
#include "upnp/avtransport.hpp"

namespace {

using namespace velmora;
using Ms = std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

struct Rig {
    multizone::MultizoneTimings t;
    core::Runtime runtime{"mz-spread-rt", 2, 2};
    renderers::RendererState registry;
    devices::BluesoundClient bluos;
    core::ElasticPool calls{"mz-spread-soap", 2, 16};
    core::HttpMulti http{"mz-spread-http"};
    upnp::AwaitedAvTransportIo avt{http};
    multizone::GroupIo io{registry, bluos, calls, t, avt};
    template <class T>
    T run(boost::asio::awaitable<T> op) {
        return boost::asio::co_spawn(runtime.io(), std::move(op), boost::asio::use_future).get();
    }
    ~Rig() {
        calls.stop();
        runtime.stop();
    }
};

// When one member's playback started: its position's step to 1 s lies
// between the last read sent before it and the first read answered after
// it; the start is that many milliseconds before the middle. A stopped
// renderer may still report where it stopped until the next track loads:
// only a step from below 1 s counts. Nothing when none came within `bound`.
std::optional<Steady::time_point> playback_start(const std::string& control_url, Ms bound) {
    std::optional<Steady::time_point> before;
    const auto give_up = Steady::now() + bound;
    while (Steady::now() < give_up) {
        const auto sent = Steady::now();
        auto p = upnp::get_position_info(control_url);
        const auto answered = Steady::now();
        if (p && p->rel_time_ms < 1000) before = sent;
        if (p && p->rel_time_ms >= 1000 && before)
            return *before + (answered - *before) / 2 - Ms(p->rel_time_ms);
        std::this_thread::sleep_for(Ms(10));
    }
    return std::nullopt;
}

// Runs `start` while every member's position clock is watched: the spread
// of their playback starts, -1 when one was not seen to start.
template <class Start>
double start_spread_ms(const std::vector<multizone::SyncTarget>& targets, Start start) {
    std::vector<std::future<std::optional<Steady::time_point>>> watches;
    for (const auto& t : targets)
        watches.push_back(
            std::async(std::launch::async, [url = t.control_url] { return playback_start(url, Ms(15000)); }));
    start();
    std::vector<Steady::time_point> starts;
    for (auto& w : watches)
        if (auto at = w.get()) starts.push_back(*at);
    if (starts.size() < targets.size()) return -1;
    const auto [first, last] = std::ranges::minmax(starts);
    return std::chrono::duration<double, std::milli>(last - first).count();
}

void BM_GroupStartSpread(benchmark::State& state) {
    test::TempEnv env;
    auto created = test::NetnsHarness::create();
    if (!created) {
        state.SkipWithError(("network namespace: " + created.error().reason).c_str());
        return;
    }
    auto& ns = **created;
    Rig rig;
    std::vector<multizone::SyncTarget> targets;
    for (int port : {49551, 49552, 49553}) {
        auto started =
            ns.start_gmediarender({.friendly_name = "Member " + std::to_string(port),
                                   .uuid = "6f1c2a9e-0b7d-4c55-9e2a-velmo55" + std::to_string(port),
                                   .port = port,
                                   .realtime = true});
        if (!started) {
            state.SkipWithError(started.error().c_str());
            return;
        }
        auto r = test::describe(*started);
        if (!r) {
            state.SkipWithError(r.error().message.c_str());
            return;
        }
        rig.registry.lock_or_terminate()->renderers[r->id] = *r;
        targets.push_back({r->id, r->name, "upnp", r->control_url, r->ip});
    }
    const auto bytes = test::read_bytes(test::make_audio(
        env.root(), "song", test::AudioSpec{.seconds = 30, .sample_rate = 8000, .channels = 1}));
    const std::string song(bytes.begin(), bytes.end());
    test::HttpServer media(test::HttpServer::Options{ns.host_address(), 0});
    media.route("GET", "/song.flac", [&](const test::HttpServerRequest& r) {
        return test::HttpServerResponse::file(r, song, "audio/flac");
    });
    const multizone::GroupTrack track{media.url("/song.flac"), "Song", "", "", std::nullopt, 6, 30};
    const multizone::GroupTrack calibration{
        media.url("/song.flac"), "Velmora Calibration", "", "", std::nullopt, 6, 10};
    double staggered_sum = 0, group_sum = 0, simultaneous_sum = 0;
    double staggered_worst = 0, group_worst = 0, simultaneous_worst = 0;
    int run = 0;
    for (auto _ : state) {
        auto& io = rig.io;
        // Staggered by one measurement.
        (void)rig.run(multizone::simultaneous_play(io, targets, calibration, true));
        std::this_thread::sleep_for(rig.t.pipeline_spin_up);
        const auto ticks = rig.run(multizone::measure_tick_transitions(io, targets));
        rig.run(multizone::stop_sync_targets(io, targets));
        const auto once = multizone::build_stagger_schedule(multizone::offsets_from_ticks(ticks), targets);
        const double staggered =
            start_spread_ms(targets, [&] { (void)rig.run(multizone::staggered_play(io, once, track)); });
        rig.run(multizone::stop_sync_targets(io, targets));
        // As group play starts them now.
        const auto offsets = rig.run(multizone::measure_group_offsets(io, targets, calibration));
        const double group = start_spread_ms(targets, [&] {
            if (offsets)
                (void)rig.run(multizone::staggered_play(
                    io, multizone::build_stagger_schedule(*offsets, targets), track));
            else
                (void)rig.run(multizone::simultaneous_play(io, targets, track, false));
        });
        rig.run(multizone::stop_sync_targets(io, targets));
        // One Play to all at once.
        const double simultaneous = start_spread_ms(
            targets, [&] { (void)rig.run(multizone::simultaneous_play(io, targets, track, false)); });
        rig.run(multizone::stop_sync_targets(io, targets));
        std::printf(
            "run %d playback start spread: staggered by one measurement %.1f ms | group start %.1f ms (%s) | "
            "simultaneous Play %.1f ms\n",
            ++run, staggered, group, offsets ? "staggered" : offsets.error().c_str(), simultaneous);
        std::fflush(stdout);
        staggered_sum += staggered;
        group_sum += group;
        simultaneous_sum += simultaneous;
        staggered_worst = std::max(staggered_worst, staggered);
        group_worst = std::max(group_worst, group);
        simultaneous_worst = std::max(simultaneous_worst, simultaneous);
        state.SetIterationTime(1);
    }
    std::printf(
        "widest of %d runs: staggered by one measurement %.1f ms | group start %.1f ms | simultaneous Play "
        "%.1f ms (group / simultaneous %.2f)\n",
        run, staggered_worst, group_worst, simultaneous_worst,
        simultaneous_worst > 0 ? group_worst / simultaneous_worst : 0.0);
    const auto n = static_cast<double>(state.iterations());
    state.counters["staggered_once_ms"] = staggered_sum / n;
    state.counters["group_start_ms"] = group_sum / n;
    state.counters["simultaneous_ms"] = simultaneous_sum / n;
    state.counters["group_worst_ms"] = group_worst;
    state.counters["simultaneous_worst_ms"] = simultaneous_worst;
}

}  // namespace

BENCHMARK(BM_GroupStartSpread)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
