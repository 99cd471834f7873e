// How far apart three identical renderers (gmediarender in a test network
// namespace) start one track: staggered by the offsets of one calibration
// measurement, started as group play now starts them (the measurement is
// taken twice and used only when it repeats), and started by one Play sent
// to all at once. The start of each renderer's playback is read from its
// own position clock, polled every 10 ms while the start is sent: the step
// to 1 s, less that second; and by its stream request: every member has its
// own URL for the track and for the calibration audio, so the media server
// tells when each asked. Prints the three spreads side by side by both
// measures for every run, then the widest of each. Needs network namespaces
// (root) and gmediarender.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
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
#include "support/netns_renderer/position_clock.hpp"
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

// When the media server answered each path, oldest first.
class RequestLog {
  public:
    void note(const std::string& path) {
        std::lock_guard lk(m_);
        at_[path].push_back(Steady::now());
    }
    std::vector<Steady::time_point> of(const std::string& path) const {
        std::lock_guard lk(m_);
        auto it = at_.find(path);
        return it == at_.end() ? std::vector<Steady::time_point>{} : it->second;
    }

  private:
    mutable std::mutex m_;
    std::map<std::string, std::vector<Steady::time_point>> at_;
};

double spread_of(const std::vector<Steady::time_point>& starts) {
    const auto [first, last] = std::ranges::minmax(starts);
    return std::chrono::duration<double, std::milli>(last - first).count();
}

struct Spreads {
    double clock = -1, request = -1;  // -1: a member was not seen to start
};

// Runs `start` while every member's position clock is watched: the spread
// of their playback starts by the clocks and by each member's first request
// of its own track path (`paths`, in target order) since the start.
template <class Start>
Spreads start_spreads(const std::vector<multizone::SyncTarget>& targets,
                      const std::vector<std::string>& paths, const RequestLog& requests, Start start) {
    std::vector<std::future<std::optional<test::ClockStart>>> watches;
    for (const auto& t : targets)
        watches.push_back(std::async(std::launch::async, [url = velmora::renderers::url_text(t.control_url)] {
            return test::playback_start_by_clock(url, Ms(15000));
        }));
    const auto sent = Steady::now();
    start();
    std::vector<Steady::time_point> starts, asked;
    for (auto& w : watches)
        if (auto at = w.get()) starts.push_back(at->at);
    for (const auto& p : paths)
        for (const auto at : requests.of(p))
            if (at >= sent) {
                asked.push_back(at);
                break;
            }
    Spreads out;
    if (starts.size() == targets.size()) out.clock = spread_of(starts);
    if (asked.size() == targets.size()) out.request = spread_of(asked);
    return out;
}

struct Widest {
    double staggered = 0, group = 0, simultaneous = 0;
    void add(double a, double b, double c) {
        staggered = std::max(staggered, a);
        group = std::max(group, b);
        simultaneous = std::max(simultaneous, c);
    }
};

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
        targets.push_back({r->id, r->name, renderers::Family::Upnp, r->control_url, r->ip});
    }
    const auto bytes = test::read_bytes(test::make_audio(
        env.root(), "song", test::AudioSpec{.seconds = 30, .sample_rate = 8000, .channels = 1}));
    const std::string song(bytes.begin(), bytes.end());
    RequestLog requests;
    test::HttpServer media(test::HttpServer::Options{ns.host_address(), 0});
    for (const char* prefix : {"/song/", "/calibration/"})
        media.route_prefix("GET", prefix, [&](const test::HttpServerRequest& r) {
            requests.note(r.path);
            return test::HttpServerResponse::file(r, song, "audio/flac");
        });
    multizone::GroupTrack track{"", "Song", "", "", std::nullopt, 6, 30};
    multizone::GroupTrack calibration{"", "Velmora Calibration", "", "", std::nullopt, 6, 10};
    multizone::CalibrationStreams streams;
    std::vector<std::string> song_paths;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const auto& id = targets[i].renderer_id;
        song_paths.push_back("/song/" + std::to_string(i) + ".flac");
        track.member_uri[id] = media.url(song_paths.back());
        calibration.member_uri[id] = media.url("/calibration/" + std::to_string(i) + ".flac");
        streams.uri_of[id] = calibration.member_uri[id];
    }
    track.uri = track.member_uri.begin()->second;
    calibration.uri = calibration.member_uri.begin()->second;
    const std::string base = media.url("");
    streams.requests = [&](const std::string& url) { return requests.of(url.substr(base.size())); };
    Widest clock, request;
    int run = 0, staggered_runs = 0;
    for (auto _ : state) {
        auto& io = rig.io;
        const auto spreads = [&](auto start) { return start_spreads(targets, song_paths, requests, start); };
        // Staggered by one measurement.
        (void)rig.run(multizone::simultaneous_play(io, targets, calibration, true));
        std::this_thread::sleep_for(rig.t.pipeline_spin_up);
        const auto ticks = rig.run(multizone::measure_tick_transitions(io, targets));
        rig.run(multizone::stop_sync_targets(io, targets));
        const auto once = multizone::build_stagger_schedule(multizone::offsets_from_ticks(ticks), targets);
        const auto staggered = spreads([&] { (void)rig.run(multizone::staggered_play(io, once, track)); });
        rig.run(multizone::stop_sync_targets(io, targets));
        // As group play starts them now.
        const auto offsets = rig.run(multizone::measure_group_offsets(io, targets, calibration, streams));
        const auto group = spreads([&] {
            if (offsets)
                (void)rig.run(multizone::staggered_play(
                    io, multizone::build_stagger_schedule(*offsets, targets), track));
            else
                (void)rig.run(multizone::simultaneous_play(io, targets, track, false));
        });
        rig.run(multizone::stop_sync_targets(io, targets));
        // One Play to all at once.
        const auto simultaneous =
            spreads([&] { (void)rig.run(multizone::simultaneous_play(io, targets, track, false)); });
        rig.run(multizone::stop_sync_targets(io, targets));
        staggered_runs += offsets ? 1 : 0;
        std::printf(
            "run %d start spread by position clock: staggered by one measurement %.1f ms | group start %.1f "
            "ms | "
            "simultaneous Play %.1f ms; by stream request: %.1f | %.1f | %.1f ms (group: %s)\n",
            ++run, staggered.clock, group.clock, simultaneous.clock, staggered.request, group.request,
            simultaneous.request, offsets ? "staggered" : offsets.error().c_str());
        std::fflush(stdout);
        clock.add(staggered.clock, group.clock, simultaneous.clock);
        request.add(staggered.request, group.request, simultaneous.request);
        state.SetIterationTime(1);
    }
    std::printf(
        "widest of %d runs by position clock: staggered by one measurement %.1f ms | group start %.1f ms | "
        "simultaneous Play %.1f ms; by stream request: %.1f | %.1f | %.1f ms; group staggered in %d runs\n",
        run, clock.staggered, clock.group, clock.simultaneous, request.staggered, request.group,
        request.simultaneous, staggered_runs);
    state.counters["group_worst_ms"] = clock.group;
    state.counters["simultaneous_worst_ms"] = clock.simultaneous;
    state.counters["group_request_worst_ms"] = request.group;
    state.counters["simultaneous_request_worst_ms"] = request.simultaneous;
}

}  // namespace

BENCHMARK(BM_GroupStartSpread)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
