// Time from play_uri to confirmed PLAYING on gmediarender (a real renderer in
// a network namespace), median of 10 plays, printed next to the fixed waits
// the play path prescribes when the renderer plays at once (the first
// URI-load poll and the first confirmation sample, which confirms and ends
// the sampling: 200 + 300 ms).
// Needs root (network namespace) and gmediarender.
//
//   build/bench/bench_play_uri
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "play_path_fakes.hpp"
#include "playback/playback_engine.hpp"
#include "playback/playback_resolve.hpp"
#include "playback/uri_playback.hpp"
#include "support/audio_fixtures.hpp"
#include "support/checked_url.hpp"
#include "support/http_server.hpp"
#include "support/netns.hpp"
#include "support/netns_renderer/described_renderer.hpp"
#include "support/temp_env.hpp"
#include "upnp/avtransport.hpp"
#include "upnp/description_fetch.hpp"

namespace {
using namespace velmora;
using Clock = std::chrono::steady_clock;

constexpr double kFixedWaitsMs = 200 + 300;

using bench::NoPage;
using bench::NoProxy;
using bench::NoStore;

// Filled by the benchmark and read by main after the run, because the median is taken there and
// not by the library.
std::vector<double> g_ms;

// Sets up the renderer, a media server and the playback objects once, then times play_uri alone in
// each pass. If the namespace or the renderer cannot be started, the case is skipped and g_ms
// stays empty.
void BM_PlayUriToPlaying(benchmark::State& state) {
    test::TempEnv env;
    auto created = test::NetnsHarness::create();
    if (!created) {
        state.SkipWithError(("network namespace: " + created.error().reason).c_str());
        return;
    }
    auto& ns = **created;
    const auto r = test::start_described_renderer(
        ns,
        {.friendly_name = "Bench Zone", .uuid = "6f1c2a9e-0b7d-4c55-9e2a-velmora0bench", .realtime = true});
    if (!r) {
        state.SkipWithError(("gmediarender did not answer: " + r.error().message).c_str());
        return;
    }
    // One minute of sound, far longer than the waits before confirmation, so the tone does not run
    // out while a play is being confirmed.
    auto file = test::make_audio(env.root(), "tone",
                                 test::AudioSpec{.format = test::AudioFormat::Flac, .seconds = 60});
    const auto bytes = test::read_bytes(file);
    test::HttpServer media(test::HttpServer::Options{ns.host_address(), 0});
    // The prefix answers /t0.flac, /t1.flac and so on with the same bytes. The handler refers to
    // `bytes`, which is declared before the server and so outlives it.
    media.route_prefix("GET", "/t", [&](const test::HttpServerRequest&) {
        return test::HttpServerResponse::text(200, std::string(bytes.begin(), bytes.end()), "audio/flac");
    });

    renderers::RendererState registry;
    // The renderer is registered before any play, since the request names it by its id alone.
    registry.lock_or_terminate()->renderers[r->id] = *r;
    NoPage page;
    NoProxy proxy;
    NoStore store;
    playback::UpnpRendererControl control;
    playback::RealSteadyClock clock;
    playback::PlaybackEngine engine{{.registry = registry,
                                     .page = page,
                                     .proxy = proxy,
                                     .control = control,
                                     .store = store,
                                     .clock = clock}};
    playback::NetworkEndpointProbes probes;
    playback::UriPlayback uri{registry, engine, control, probes, proxy, clock, {}, nullptr};
    const auto control_url = test::checked_url(r->control_url);
    int n = 0;
    for (auto _ : state) {
        // Stopping the renderer and building the request are preparation. The reported time is the
        // manual one from t0, so neither is in it.
        state.PauseTiming();
        (void)upnp::soap_stop(control_url);
        // A new URL each time, so the advance guard never skips the load.
        const playback::PlayUriRequest req{r->id,       media.url("/t" + std::to_string(n++) + ".flac"),
                                           "Tone",      "Velmora",
                                           "Bench",     6,
                                           60,          std::nullopt,
                                           std::nullopt};
        state.ResumeTiming();
        const auto t0 = Clock::now();
        auto played = uri.play_uri(req);
        const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        // A failed play ends the case and its time is not stored; the plays before it still count
        // in main's median.
        if (!played) {
            state.SkipWithError(played.error().message.c_str());
            break;
        }
        // The library takes seconds, while g_ms keeps milliseconds.
        state.SetIterationTime(ms / 1000.0);
        g_ms.push_back(ms);
    }
    (void)upnp::soap_stop(control_url);
}
BENCHMARK(BM_PlayUriToPlaying)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // No play succeeded, so the exit code says so, and the median below is not taken from an empty
    // vector.
    if (g_ms.empty()) return 1;
    std::sort(g_ms.begin(), g_ms.end());
    // Ten plays give the mean of the sorted values at index 4 and 5; an odd count such as 7 takes
    // index 3. A median of 750 ms against the 500 ms of fixed waits prints a ratio of 1.50.
    const double median =
        g_ms.size() % 2 ? g_ms[g_ms.size() / 2] : (g_ms[g_ms.size() / 2 - 1] + g_ms[g_ms.size() / 2]) / 2;
    std::printf(
        "play_uri -> confirmed PLAYING on gmediarender: median %.0f ms of %zu plays; prescribed fixed waits "
        "%.0f ms; ratio %.2f\n",
        median, g_ms.size(), kFixedWaitsMs, median / kFixedWaitsMs);
    return 0;
}
