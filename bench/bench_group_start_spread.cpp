// How far apart three identical renderers (gmediarender in a test network
// namespace) start one track: staggered by the offsets of one calibration
// measurement, started as group play now starts them (the measurement is
// taken twice and used only when it repeats), and started by one Play sent
// to all at once. The start of each renderer is the PLAYING its own log
// records after it was given the track. Prints the three spreads side by
// side for every run. Needs network namespaces (root) and gmediarender.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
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
#include "support/netns_renderer/renderer_log.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"

namespace {

using namespace velmora;
using Ms = std::chrono::milliseconds;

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

// How many transport changes each member's log holds now.
std::vector<std::size_t> event_counts(const std::vector<std::filesystem::path>& logs) {
    std::vector<std::size_t> out;
    for (const auto& log : logs) out.push_back(test::transport_events(test::read_text(log)).size());
    return out;
}

// The spread of the members' starts since `before` (each was stopped
// then): each one's first PLAYING since; -1 when one never started.
double start_spread_ms(const std::vector<std::filesystem::path>& logs,
                       const std::vector<std::size_t>& before) {
    std::vector<std::chrono::system_clock::time_point> starts;
    for (int wait = 0; wait < 400 && starts.size() < logs.size(); ++wait) {
        starts.clear();
        for (std::size_t i = 0; i < logs.size(); ++i) {
            const auto events = test::transport_events(test::read_text(logs[i]));
            for (std::size_t k = before[i]; k < events.size(); ++k) {
                if (events[k].what == "PLAYING") {
                    starts.push_back(events[k].at);
                    break;
                }
            }
        }
        if (starts.size() < logs.size()) std::this_thread::sleep_for(Ms(50));
    }
    if (starts.size() < logs.size()) return -1;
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
    std::vector<std::filesystem::path> logs;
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
        logs.push_back(started->log_path);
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
    for (auto _ : state) {
        auto& io = rig.io;
        // Staggered by one measurement.
        (void)rig.run(multizone::simultaneous_play(io, targets, calibration, true));
        std::this_thread::sleep_for(rig.t.pipeline_spin_up);
        const auto ticks = rig.run(multizone::measure_tick_transitions(io, targets));
        rig.run(multizone::stop_sync_targets(io, targets));
        auto before = event_counts(logs);
        (void)rig.run(multizone::staggered_play(
            io, multizone::build_stagger_schedule(multizone::offsets_from_ticks(ticks), targets), track));
        const double staggered = start_spread_ms(logs, before);
        rig.run(multizone::stop_sync_targets(io, targets));
        // As group play starts them now.
        const auto offsets = rig.run(multizone::measure_group_offsets(io, targets, calibration));
        before = event_counts(logs);
        if (offsets)
            (void)rig.run(
                multizone::staggered_play(io, multizone::build_stagger_schedule(*offsets, targets), track));
        else
            (void)rig.run(multizone::simultaneous_play(io, targets, track, false));
        const double group = start_spread_ms(logs, before);
        rig.run(multizone::stop_sync_targets(io, targets));
        // One Play to all at once.
        before = event_counts(logs);
        (void)rig.run(multizone::simultaneous_play(io, targets, track, false));
        const double simultaneous = start_spread_ms(logs, before);
        rig.run(multizone::stop_sync_targets(io, targets));
        std::printf(
            "start spread: staggered by one measurement %.1f ms | group start %.1f ms (%s) | simultaneous "
            "Play %.1f ms\n",
            staggered, group, offsets ? "staggered" : "at once", simultaneous);
        staggered_sum += staggered;
        group_sum += group;
        simultaneous_sum += simultaneous;
        state.SetIterationTime(1);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["staggered_once_ms"] = staggered_sum / n;
    state.counters["group_start_ms"] = group_sum / n;
    state.counters["simultaneous_ms"] = simultaneous_sum / n;
}

}  // namespace

BENCHMARK(BM_GroupStartSpread)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
