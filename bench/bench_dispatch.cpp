// One front-end call through the dispatcher: name lookup, argument decoding,
// body, answer encoding to the page's text. Small: a sync command with one
// optional string. Large: a record argument of many sources, decoded and
// answered inline and through an async task.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "commands/app_handle.hpp"
#include "commands/invocation.hpp"
#include "commands/registry.hpp"
#include "commands/wrapper.hpp"
#include "core/runtime.hpp"
#include "exclusive_audio/verified_device_formats.hpp"
#include "shell/dispatcher.hpp"
#include "shell/power.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace {

using namespace velmora;

core::Runtime& runtime() {
    static core::Runtime rt("bench-rt", 4, 8);
    return rt;
}

class BenchApp : public commands::AppHandle {
  public:
    void emit(std::string_view, const core::Json&) override {}
    void emit_to(std::string_view, std::string_view, const core::Json&) override {}
};

core::Json large_payload(int sources) {
    core::Json list = core::Json::array();
    for (int i = 0; i < sources; ++i)
        list.push_back({{"id", "src-" + std::to_string(i)},
                        {"path", "/srv/music/collection/" + std::to_string(i)},
                        {"label", "Collection " + std::to_string(i)},
                        {"machineId", "machine-0001"}});
    return core::Json{{"input", core::Json{{"sources", std::move(list)}}}};
}

// The bench's binding table: the shell's commands and the bodies measured here.
commands::CommandBindings& bindings() {
    namespace asio = boost::asio;
    static commands::CommandBindings* b = [] {
        auto* t = new commands::CommandBindings();
        shell::bind_shell_commands(*t, *new shell::KeepAwake(shell::make_logind_backend()),
                                   *new exclusive_audio::VerifiedFormatStore());
        (void)t->bind(
            "local_library_add_sources",
            [](const commands::CallArgs& a, commands::CallContext&) -> core::Result<core::OrderedJson> {
                auto input = a.get<commands::LocalLibraryAddSourcesInput>("input");
                return input.to_json();
            });
        (void)t->bind(
            "multizone_pause",
            commands::CoroutineBody([](const commands::CallArgs&,
                                       commands::CallContext& c) -> asio::awaitable<commands::CommandResult> {
                asio::steady_timer timer(c.runtime().io(), std::chrono::seconds(2));
                co_await timer.async_wait(asio::use_awaitable);
                co_return nullptr;
            }));
        // Blocks its thread like a plain transport body waiting on a silent renderer.
        (void)t->bind("get_transport_info",
                      [](const commands::CallArgs&, commands::CallContext&) -> commands::CommandResult {
                          std::this_thread::sleep_for(std::chrono::seconds(2));
                          return nullptr;
                      });
        // A read of the program's own state, bound as the program binds it:
        // answered on the io thread, never queued for a call thread.
        (void)t->bind(
            "get_proxy_port",
            commands::CoroutineBody([](const commands::CallArgs&,
                                       commands::CallContext&) -> asio::awaitable<commands::CommandResult> {
                co_return core::OrderedJson(8888);
            }));
        return t;
    }();
    return *b;
}

const shell::Dispatcher& dispatcher() {
    static const shell::Dispatcher d(runtime(), bindings());
    return d;
}

void BM_DispatchSmallSync(benchmark::State& state) {
    BenchApp app;
    const core::Json payload{{"probeId", "probe-1234"}};
    std::string text;
    for (auto _ : state) {
        commands::CommandInvocation inv;
        inv.name = "ipc_transport_probe";
        inv.payload = payload;
        inv.answer = commands::AnswerChannel([&text](commands::Answer a) { text = a.text(); });
        dispatcher().dispatch(app, std::move(inv));
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_DispatchSmallSync)->Unit(benchmark::kMicrosecond);

void BM_DecodeAndAnswerLargeRecord(benchmark::State& state) {
    BenchApp app;
    const core::Json payload = large_payload(static_cast<int>(state.range(0)));
    const auto* spec = commands::find_command("local_library_add_sources");
    auto body = bindings().body("local_library_add_sources");
    for (auto _ : state) {
        commands::CommandInvocation inv;
        inv.name = "local_library_add_sources";
        inv.payload = payload;
        auto args = commands::decode_args(*spec, inv);
        commands::CallContext ctx(app, runtime(), spec->name, "main", "");
        auto result = body->plain(*args, ctx);
        auto text = commands::Answer::result(std::move(*result)).text();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_DecodeAndAnswerLargeRecord)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_DispatchLargeRecordAsync(benchmark::State& state) {
    BenchApp app;
    const core::Json payload = large_payload(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::promise<std::string> done;
        commands::CommandInvocation inv;
        inv.name = "local_library_add_sources";
        inv.payload = payload;
        inv.answer = commands::AnswerChannel([&done](commands::Answer a) { done.set_value(a.text()); });
        dispatcher().dispatch(app, std::move(inv));
        auto text = done.get_future().get();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_DispatchLargeRecordAsync)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

// A quick async call answered while 16 slow calls of `slow_name` are in
// flight; each iteration's slow calls end before the next starts. The first
// iteration also makes the call threads the slow plain bodies take; its
// figure is printed apart (cold_ms), with the median of the others.
void quick_call_behind_sixteen(benchmark::State& state, const char* slow_name,
                               const core::Json& slow_payload) {
    using Clock = std::chrono::steady_clock;
    BenchApp app;
    app.manage(std::string(commands::kAppStateName), std::make_shared<int>(1));
    std::vector<double> ms;
    for (auto _ : state) {
        auto finished = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < 16; ++i) {
            commands::CommandInvocation inv;
            inv.name = slow_name;
            inv.payload = slow_payload;
            inv.answer = commands::AnswerChannel([finished](commands::Answer) { ++*finished; });
            dispatcher().dispatch(app, std::move(inv));
        }
        const auto start = Clock::now();
        std::promise<std::string> done;
        commands::CommandInvocation inv;
        inv.name = "get_proxy_port";
        inv.answer = commands::AnswerChannel([&done](commands::Answer a) { done.set_value(a.text()); });
        dispatcher().dispatch(app, std::move(inv));
        auto text = done.get_future().get();
        const std::chrono::duration<double> took = Clock::now() - start;
        state.SetIterationTime(took.count());
        ms.push_back(took.count() * 1000);
        benchmark::DoNotOptimize(text);
        while (finished->load() < 16) std::this_thread::yield();
    }
    state.counters["cold_ms"] = ms.front();
    std::vector<double> warm(ms.begin() + 1, ms.end());
    std::sort(warm.begin(), warm.end());
    if (!warm.empty()) state.counters["warm_median_ms"] = warm[warm.size() / 2];
}

// Sixteen coroutine bodies that each wait 2 s on a timer (target: under 50 ms).
void BM_QuickCallBehindSixteenSlow(benchmark::State& state) {
    quick_call_behind_sixteen(state, "multizone_pause", core::Json::object());
}
BENCHMARK(BM_QuickCallBehindSixteenSlow)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Sixteen plain bodies that block their thread for 2 s, the way a transport
// call to a renderer that never answers does (target: under 1 ms).
void BM_QuickCallBehindSixteenBlocking(benchmark::State& state) {
    quick_call_behind_sixteen(state, "get_transport_info", core::Json{{"rendererId", "r"}});
}
BENCHMARK(BM_QuickCallBehindSixteenBlocking)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
