// A local-file stream of the proxy while 8 play_uri calls wait on renderers
// that never answer (a multizone start on renderers that are off): time to
// the stream's first byte and its throughput, idle and with the plays in
// flight, printed side by side. The plays go through the dispatcher to the
// real play path on the runtime the proxy serves from.
//
//   build/bench/bench_streams_under_plays
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "commands/app_handle.hpp"
#include "commands/invocation.hpp"
#include "commands/registry.hpp"
#include "core/hash.hpp"
#include "core/runtime.hpp"
#include "play_path_fakes.hpp"
#include "playback/playback_engine.hpp"
#include "playback/playback_resolve.hpp"
#include "playback/uri_playback.hpp"
#include "proxy/local_server.hpp"
#include "proxy/sessions.hpp"
#include "renderers/peer_policy.hpp"
#include "shell/dispatcher.hpp"
#include "support/checked_url.hpp"
#include "support/silent_peer.hpp"
#include "support/temp_env.hpp"

namespace {
using namespace velmora;
using Clock = std::chrono::steady_clock;

// 256 shifted left by 20 is 268,435,456 bytes; shifting right by 20 in the final print gives the
// 256 MiB back.
constexpr std::size_t kFileBytes = 256u << 20;
constexpr int kPlays = 8;

using bench::NoPage;
using bench::NoProxy;
using bench::NoStore;

// The dispatcher needs an application handle; this one drops all events, so no page or window is
// required.
class BenchApp final : public commands::AppHandle {
  public:
    void emit(std::string_view, const core::Json&) override {}
    void emit_to(std::string_view, std::string_view, const core::Json&) override {}
};

// Linux lists one entry per live thread in this directory, so the count includes the calling
// thread as well as those of the proxy and the runtime.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Both fields stay 0 when the connection fails or no byte arrives.
struct Fetch {
    double first_byte_ms = 0;
    double mib_per_s = 0;
};

// One GET of the whole stream over a plain socket.
Fetch fetch(std::uint16_t port, const std::string& target) {
    Fetch out;
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The clock starts before connect, so the first-byte time covers the connection setup, the
    // request and the server's work up to its first output.
    const auto t0 = Clock::now();
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return out;
    }
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(s, req.data(), req.size(), MSG_NOSIGNAL);
    // Static because 1 MiB is large for a stack. The buffer is shared by all calls, so fetch must
    // not run on two threads at once.
    static std::array<char, 1 << 20> buf;
    std::size_t total = 0;
    Clock::time_point first{};
    // Reads until the peer closes the connection or an error ends it; the content is discarded and
    // only the byte count is kept.
    for (;;) {
        const ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        // A total of 0 marks the first chunk, so the time is taken once, before the total is
        // raised.
        if (total == 0) first = Clock::now();
        total += static_cast<std::size_t>(n);
    }
    const auto t1 = Clock::now();
    ::close(s);
    // Without any byte, the first-byte time was never set and must not enter the arithmetic below.
    if (total == 0) return out;
    out.first_byte_ms = std::chrono::duration<double, std::milli>(first - t0).count();
    // The rate covers the span from the first byte to the end, leaving the initial wait out. The
    // total includes the response headers, which hardly matter at this size: 256 MiB in 0.5 s
    // gives 512 MiB/s.
    out.mib_per_s =
        static_cast<double>(total) / (1 << 20) / std::chrono::duration<double>(t1 - first).count();
    return out;
}

void BM_StreamWhilePlaysWait(benchmark::State& state) {
    // The silent renderers are all on the loopback address, so the peer policy has to admit it
    // before their URLs are made.
    renderers::allow_loopback_peers_for_tests(true);
    test::TempEnv env;
    const auto file = env.root() / "big.flac";
    {
        // The enclosing block closes and flushes the stream before the proxy is given the file.
        std::ofstream out(file, std::ios::binary);
        // A fixed seed gives the same file content on every run.
        std::mt19937_64 rng(7);
        // 131,072 words of 8 bytes make a 1 MiB block, so the loop writes 256 of them and lands
        // exactly on kFileBytes.
        std::vector<std::uint64_t> block(1 << 17);
        for (std::size_t done = 0; done < kFileBytes; done += block.size() * 8) {
            for (auto& v : block) v = rng();
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size() * 8));
        }
    }
    // The proxy server and the dispatcher share this one runtime. That sharing is what the
    // benchmark tests: plays that blocked its threads would slow the stream.
    core::Runtime runtime("velmora-rt", 4, 8);
    proxy::ProxyServerConfig cfg;
    cfg.first_port = 0;
    cfg.last_port = 0;
    proxy::LocalServer server(runtime, cfg);
    auto sessions = std::make_shared<proxy::ProxySessions>();
    std::array<std::uint8_t, 32> secret{};
    core::random_bytes(secret);
    // The server has to start first, because registering the stream needs the port it returns; a
    // port of 0 is treated as a failed start below.
    const auto port = server.start(secret, sessions, std::make_shared<proxy::TunnelUrlSlot>());
    auto url = proxy::register_local_file_stream(*sessions, server.keys(), server.primary_lan(),
                                                 server.network_session_watch(), file.string(), "", port,
                                                 proxy::StreamConsumer::Browser, std::nullopt);
    if (port == 0 || !url) {
        state.SkipWithError("the proxy did not start");
        return;
    }
    const std::string target = url->substr(url->find('/', url->find("//") + 2));

    test::SilentPeer silent;
    renderers::RendererState registry;
    // All the renderers point at the same silent peer but have their own ids, so each play
    // addresses a different entry of the registry.
    for (int i = 0; i < kPlays; ++i) {
        renderers::Renderer r;
        r.id = "uuid:silent-" + std::to_string(i);
        r.name = "Silent " + std::to_string(i);
        r.ip = "127.0.0.1";
        r.can_play = true;
        r.location = renderers::DeviceUrl::location(silent.url("/description.xml"));
        r.control_url = velmora::test::record_url(silent.url("/ctl/AVTransport"));
        // The lock is a temporary that lasts for this statement, so it is free again before the
        // next renderer is built.
        registry.lock_or_terminate()->renderers[r.id] = r;
    }
    NoPage page;
    NoProxy proxy;
    NoStore store;
    playback::UpnpRendererControl control;
    playback::RealSteadyClock clock;
    // The engine and the play path below are wired to the locals above. Reverse destruction order
    // takes these two down first, so keep the declarations in this order.
    playback::PlaybackEngine engine{{.registry = registry,
                                     .page = page,
                                     .proxy = proxy,
                                     .control = control,
                                     .store = store,
                                     .clock = clock}};
    playback::NetworkEndpointProbes probes;
    playback::UriPlayback uri{registry, engine, control, probes, proxy, clock, {}, nullptr};
    // Counts plays that have entered the bound body and not yet come back. It is atomic because
    // the coroutine changes it while the benchmark thread polls it.
    std::atomic<int> in_flight{0};
    commands::CommandBindings bindings;
    // Bound as the program binds it: a coroutine on the playback loop.
    (void)bindings.bind("play_uri",
                        commands::CoroutineBody([&](const commands::CallArgs& a, commands::CallContext&)
                                                    -> boost::asio::awaitable<commands::CommandResult> {
                            ++in_flight;
                            playback::PlayUriRequest req{a.get<std::string>("rendererId"),
                                                         a.get<std::string>("uri"),
                                                         "Tone",
                                                         "Bench",
                                                         "Bench",
                                                         6,
                                                         60,
                                                         std::nullopt,
                                                         std::nullopt};
                            // The coroutine suspends here while its renderer stays silent, so a
                            // waiting play need not hold a thread.
                            auto r = co_await uri.play_uri_on_loop(req);
                            // Counted down before the result is examined, so a failed play leaves
                            // the count just as a successful one does.
                            --in_flight;
                            if (!r) co_return std::unexpected(r.error());
                            co_return nullptr;
                        }));
    const shell::Dispatcher dispatcher(runtime, bindings);
    BenchApp app;
    // A plain int fills the application state slot; the command body bound above never reads it.
    app.manage(std::string(commands::kAppStateName), std::make_shared<int>(1));

    Fetch idle, busy;
    int during = 0;
    std::size_t threads_idle = 0, threads_busy = 0;
    for (auto _ : state) {
        // The baseline is taken before any play is dispatched, over the same server and file as
        // the busy measurement.
        idle = fetch(port, target);
        threads_idle = thread_count();
        // Each answer callback holds its own share of this counter, so it lives as long as the
        // last callback that may raise it.
        auto answered = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < kPlays; ++i) {
            commands::CommandInvocation inv;
            // The name has to match the one bound above, and the renderer ids in the payload have
            // to match those put in the registry.
            inv.name = "play_uri";
            inv.payload = core::Json{{"rendererId", "uuid:silent-" + std::to_string(i)},
                                     {"uri", "http://192.0.2.77/track" + std::to_string(i) + ".flac"},
                                     {"title", "Tone"},
                                     {"artist", "Bench"},
                                     {"album", "Bench"},
                                     {"formatId", 6},
                                     {"durationSecs", 60}};
            inv.answer = commands::AnswerChannel([answered](commands::Answer) { ++*answered; });
            dispatcher.dispatch(app, std::move(inv));
        }
        while (in_flight.load() < kPlays && answered->load() == 0) std::this_thread::yield();
        // By now all 8 plays are in flight or at least one has been answered. The second way out
        // keeps the wait from spinning forever when a call is refused before it reaches the body.
        threads_busy = thread_count();
        busy = fetch(port, target);
        // Read directly after the transfer: 8 means that the load lasted for the whole
        // measurement, a smaller number that some plays ended during it.
        during = in_flight.load();
        while (answered->load() < kPlays) std::this_thread::yield();
    }
    // These are the values of the last pass through the loop, which is the only one because the
    // benchmark is registered with one iteration.
    state.counters["idle_first_byte_ms"] = idle.first_byte_ms;
    state.counters["busy_first_byte_ms"] = busy.first_byte_ms;
    state.counters["idle_MiBps"] = idle.mib_per_s;
    state.counters["busy_MiBps"] = busy.mib_per_s;
    std::printf(
        "local-file stream (%zu MiB): idle first byte %.2f ms, %.0f MiB/s; with %d play_uri calls waiting on "
        "silent renderers (%d still waiting when it ended): first byte %.2f ms, %.0f MiB/s; process threads "
        "%zu idle, %zu with the plays waiting\n",
        kFileBytes >> 20, idle.first_byte_ms, idle.mib_per_s, kPlays, during, busy.first_byte_ms,
        busy.mib_per_s, threads_idle, threads_busy);
    // All plays have been answered by this point, so none still uses the locals above. The server
    // stops before the runtime it serves from.
    server.stop();
    runtime.stop();
}
BENCHMARK(BM_StreamWhilePlaysWait)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
