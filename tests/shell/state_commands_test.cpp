/*
 * Sends shell commands by name with JSON arguments through the real dispatcher and checks the
 * answers and the events that follow. call() turns the asynchronous answer into a return value,
 * and all its calls share one binding table, runtime and thread pool that live until the process
 * exits. The duplicate-binding test builds a table of its own, so the refused entries do not
 * affect the shared one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "commands/app_handle.hpp"
#include "commands/builtin_commands.hpp"
#include "commands/registry.hpp"
#include "commands/wrapper.hpp"
#include "core/elastic_pool.hpp"
#include "core/runtime.hpp"
#include "exclusive_audio/verified_device_formats.hpp"
#include "shell/dispatcher.hpp"
#include "shell/power.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"

namespace velmora::shell {
namespace {
using namespace std::chrono_literals;

// Events can still arrive after a command has answered, while the test polls count(), so writing
// and counting take the same mutex.
struct EventApp : commands::AppHandle {
    std::mutex m;
    std::vector<std::string> events;
    void emit(std::string_view e, const core::Json&) override {
        std::lock_guard lk(m);
        events.emplace_back(e);
    }
    void emit_to(std::string_view, std::string_view e, const core::Json& p) override { emit(e, p); }
    std::size_t count() {
        std::lock_guard lk(m);
        return events.size();
    }
};

// The shell's commands, bound in a table of the test's own.
const commands::CommandBindings& shell_bindings() {
    // Built on first use and deliberately never freed. The bound commands refer to this KeepAwake
    // and this format store, so both must outlast any command still running at exit.
    static commands::CommandBindings* b = [] {
        auto* t = new commands::CommandBindings();
        bind_shell_commands(*t, *new KeepAwake(make_logind_backend()),
                            *new exclusive_audio::VerifiedFormatStore());
        return t;
    }();
    return *b;
}

// A binding the table refuses (here: bound twice) is a set-up fault that the
// log names, for the built-in and the shell's own commands alike.
TEST(ShellCommands, RefusedBindingsAreLogged) {
    KeepAwake keep_awake(make_logind_backend());
    exclusive_audio::VerifiedFormatStore verified_formats;
    commands::CommandBindings table;
    std::atomic<bool> flag{false};
    commands::bind_builtin_commands(table, flag);
    bind_shell_commands(table, keep_awake, verified_formats);
    // Repeating the whole call makes each shell command a duplicate, and the refusal has to be
    // logged for every name, not once for the table.
    bind_shell_commands(table, keep_awake, verified_formats);
    const auto log = test::captured_text_log();
    for (const std::string name :
         {"set_device_sample_rate", "set_audio_output_device", "frontend_freshness_note_auto_reload_flag",
          "ipc_transport_probe", "hold_awake", "release_awake", "set_playback_active",
          "set_radio_session_waiting_cmd", "check_for_updates_manual", "save_device_verified_format"})
        EXPECT_NE(log.find("[Setup] command `" + name + "` is already bound"), std::string::npos) << name;
}

commands::Answer call(commands::AppHandle& app, std::string name, core::Json payload) {
    // Shared ownership lets the answer callback keep the promise alive on its own, even if it runs
    // after this function has stopped waiting.
    auto answer = std::make_shared<std::promise<commands::Answer>>();
    commands::CommandInvocation inv;
    inv.name = std::move(name);
    inv.payload = std::move(payload);
    inv.answer = commands::AnswerChannel([answer](commands::Answer a) { answer->set_value(std::move(a)); });
    // Static, so that work a command leaves running after its answer, such as the update check,
    // can continue when call() returns.
    static core::Runtime rt("state-cmd-rt", 1, 1);
    static core::ElasticPool calls("state-cmd-call", 1, 4);
    // The result tells whether the name was found in the table; what the command itself reports
    // comes through the answer channel.
    EXPECT_TRUE(commands::dispatch_invocation(shell_bindings(), rt, calls, app, inv)) << "bound";
    auto f = answer->get_future();
    EXPECT_EQ(f.wait_for(120s), std::future_status::ready);
    return f.get();
}

TEST(StateCommands, VerifiedFormatAndKeepAwakeThroughTheWrapper) {
    test::TempEnv env;
    EventApp app;
    auto ok = call(app, "save_device_verified_format",
                   {{"deviceKey", "name:dac"},
                    {"sampleRate", 96000},
                    {"bitDepth", 24},
                    {"formatType", "pcm"},
                    {"layout", nullptr}});
    EXPECT_TRUE(ok.ok) << ok.value.dump();
    EXPECT_TRUE(ok.value.is_null());
    // Read back from the file by a store of its own.
    EXPECT_EQ(exclusive_audio::VerifiedFormatStore().get("name:dac")->sample_rate, 96000u);

    // The text "yes" is not a boolean, so the call is refused while its arguments are read, and
    // the message names both the argument and the command.
    auto refused = call(app, "set_playback_active", {{"active", "yes"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.value.get<std::string>().starts_with(
        "invalid args `active` for command `set_playback_active`"))
        << refused.value.dump();
    EXPECT_TRUE(call(app, "release_awake", core::Json::object()).ok);
}

TEST(StateCommands, ManualUpdateCheckAnswersAtOnceAndReportsByEvents) {
    test::TempEnv env;
    test::HttpServer srv;
    srv.route("GET", "/api/config/connector-latest-tag", [](const test::HttpServerRequest&) {
        // The tag equals the program's own version, 11.0.280, so the check ends as up to date.
        auto r = test::HttpServerResponse::json(200, R"({"tag":"11.0.280"})");
        // Keeps the check busy for 200 ms, so a command that answers at once does so before the
        // result is known.
        r.delay = 200ms;
        return r;
    });
    ::setenv("VELMORA_CLOUD_API_BASE", srv.base_url().c_str(), 1);
    EventApp app;
    // The variable pointing to the local server is removed right after this call, so the check has
    // to pick up its address before the command answers.
    auto answer = call(app, "check_for_updates_manual", core::Json::object());
    ::unsetenv("VELMORA_CLOUD_API_BASE");
    EXPECT_TRUE(answer.ok);
    // The result of the wait is not tested here; if an event fails to arrive, the comparison of
    // the lists shows it.
    velmora::test::eventually([&] { return app.count() >= 2; });
    // Taken only after the polling, because count() locks the same mutex and would block forever
    // if this thread already held it.
    std::lock_guard lk(app.m);
    EXPECT_EQ(app.events,
              (std::vector<std::string>{"velmora://update-checking", "velmora://update-up-to-date"}));
}

}  // namespace
}  // namespace velmora::shell
