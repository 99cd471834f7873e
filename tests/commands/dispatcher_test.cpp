// The dispatcher driven with JSON invocations the way the web view delivers
// them: name matching, kinds, one answer per call, and the argument texts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/app_handle.hpp"
#include "commands/builtin_commands.hpp"
#include "commands/invocation.hpp"
#include "commands/registry.hpp"
#include "core/diagnostic_log.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/text_log.hpp"
#include "exclusive_audio/verified_device_formats.hpp"
#include "shell/dispatcher.hpp"
#include "shell/power.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

namespace velmora::commands {
namespace {

using namespace std::chrono_literals;

// The runtime async calls run on, shared by the tests of this process.
core::Runtime& runtime() {
    // Built on the first call and kept until the process ends, so it outlives each Harness that
    // hands it to a dispatcher. The initialisation of a function static is thread-safe.
    static core::Runtime rt("cmd-test-rt", 2, 2);
    return rt;
}

// Events are dropped, because these tests judge a call by its answer alone.
class TestApp : public AppHandle {
  public:
    void emit(std::string_view, const core::Json&) override {}
    void emit_to(std::string_view, std::string_view, const core::Json&) override {}
};

// Records the arguments a body saw, as JSON, and answers null.
struct Seen {
    // Bodies of async commands run on other threads, so the recording is done under this lock.
    // Tests read calls without it, after the answer has arrived, when the body has already
    // finished its update.
    std::mutex mutex;
    // Maps each key to the result of has(), a boolean, not to the argument's value. Every call
    // starts a new object, so only the last call's keys remain.
    core::Json args;
    int calls = 0;
};

// The body shares ownership of seen, so the record stays valid however long the bindings keep the
// body. Returning nullptr produces a JSON null, which the tests see as the text "null".
CommandBody recording_body(std::shared_ptr<Seen> seen, std::vector<std::string> keys) {
    return [seen, keys](const CallArgs& a, CallContext&) -> core::Result<core::OrderedJson> {
        std::lock_guard lk(seen->mutex);
        ++seen->calls;
        seen->args = core::Json::object();
        for (const auto& k : keys) seen->args[k] = a.has(k);
        return nullptr;
    };
}

// Holds a vector rather than a single answer so that a missing or repeated answer shows up as a
// size other than one.
struct Outcome {
    std::vector<Answer> answers;
    bool answered_before_return = false;
};

// Each test binds its bodies in its own table.
struct Harness {
    TestApp app;
    CommandBindings bindings;
    // Must stay declared after bindings: members are initialised in declaration order, and the
    // dispatcher is constructed from that table. Destruction runs in reverse, so the dispatcher
    // goes first.
    shell::Dispatcher dispatcher{runtime(), bindings};
    // Registers both states, because a command that needs one is refused before its body runs when
    // the app does not manage it. The integers are mere fillers: the bodies written in these tests
    // ignore their context.
    Harness() {
        app.manage(std::string(kAppStateName), std::make_shared<int>(1));
        app.manage(std::string(kSourceHealthName), std::make_shared<int>(2));
    }

    // Dispatches and waits for the answer; collects every delivery so that a
    // second answer would be seen.
    Outcome call(std::string name, std::variant<core::Json, std::vector<unsigned char>> payload,
                 const char* text = nullptr) {
        // The list, mutex and promise live on the heap and are shared with the callback, which may
        // run on another thread and must not depend on this stack frame.
        auto answers = std::make_shared<std::vector<Answer>>();
        auto mutex = std::make_shared<std::mutex>();
        auto first = std::make_shared<std::promise<void>>();
        auto fut = first->get_future();
        CommandInvocation inv;
        inv.name = std::move(name);
        inv.payload = std::move(payload);
        inv.answer = AnswerChannel([answers, mutex, first](Answer a) {
            std::lock_guard lk(*mutex);
            answers->push_back(std::move(a));
            // Only the first answer fulfils the promise. A second set_value would throw from
            // inside the callback, whereas this way the extra answer is just stored and counted.
            if (answers->size() == 1) first->set_value();
        });
        // Copied before inv is moved away, so that the answered state can still be queried after
        // dispatch.
        auto channel = inv.answer;
        // With text, the raw JSON goes through dispatch_text. That path is needed for input such
        // as repeated keys, which a parsed Json object can no longer represent.
        if (text)
            dispatcher.dispatch_text(app, std::move(inv), text);
        else
            dispatcher.dispatch(app, std::move(inv));
        Outcome out;
        // Read straight after dispatch returns. True is guaranteed only for sync commands; for an
        // async one the value depends on timing unless the test holds the body back.
        out.answered_before_return = channel.answered();
        // Lets go of this function's own copy of the channel. It keeps the callback alive, and
        // with it a reference to answers, so the use count below could not drop to 1 while it
        // exists.
        channel = AnswerChannel();
        // The long limit matters only on failure, since the wait ends as soon as the answer comes.
        // EXPECT is required here because ASSERT needs a function that returns void.
        EXPECT_EQ(fut.wait_for(120s), std::future_status::ready);
        // Once the dispatcher has let go of the call's channel no other
        // answer can come: only then are the answers counted.
        EXPECT_TRUE(velmora::test::eventually([&] { return answers.use_count() == 1; }))
            << "the dispatcher still holds the answer channel of the call";
        // Copies the list under the lock the callback uses, so the snapshot is complete whichever
        // thread delivered the answer.
        std::lock_guard lk(*mutex);
        out.answers = *answers;
        return out;
    }

    void use_body(std::string_view name, CommandBody body) {
        // A failed ASSERT leaves only this helper, not the calling test. The test would then go on
        // and meet a "not found" answer.
        ASSERT_TRUE(bindings.bind(name, std::move(body)));
    }

    // For calls that must be answered exactly once. If no answer came, the failure is already
    // recorded and an error answer stands in, so that front() is never called on an empty vector.
    Answer answer(std::string name, core::Json payload) {
        auto o = call(std::move(name), std::move(payload));
        EXPECT_EQ(o.answers.size(), 1u);
        return o.answers.empty() ? Answer::error("no answer") : o.answers.front();
    }
};

// Expects a refusal and returns its message. A string value is returned without JSON quotes, so
// tests can compare plain text; any other value falls back to its serialised form.
std::string err(const Answer& a) {
    EXPECT_FALSE(a.ok) << a.text();
    return a.value.is_string() ? a.value.get<std::string>() : a.text();
}

TEST(Dispatcher, MatchesNamesExactly) {
    Harness h;
    auto seen = std::make_shared<Seen>();
    // Both bodies share one Seen, so calls counts the two commands together.
    h.use_body("play", recording_body(seen, {"rendererId"}));
    h.use_body("local_library_retry_all_enrichment_failures", recording_body(seen, {}));

    auto ok = h.answer("play", core::Json{{"rendererId", "r1"}});
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.text(), "null");
    EXPECT_TRUE(h.answer("local_library_retry_all_enrichment_failures", core::Json::object()).ok);

    // Covers a change of case, a trailing space, a prefix, a longer word and the empty name. The
    // 44 letters are one more than the 43 of the long name bound above, and start_scan is well
    // formed but has no body here.
    for (const std::string& name :
         std::vector<std::string>{"Play", "play ", "pla", "plays", "", std::string(44, 'a'), "start_scan"}) {
        EXPECT_EQ(err(h.answer(name, core::Json{{"rendererId", "r1"}})), "Command " + name + " not found");
    }
    // One call for each of the two accepted names; none of the refused names reached a body.
    EXPECT_EQ(seen->calls, 2);
}

// Two application objects in one process: each dispatcher serves the
// bodies of its own table, and a name bound only in one is not found in the other.
TEST(Dispatcher, TwoDispatchersServeTheirOwnBindings) {
    Harness first;
    Harness second;
    // Builds a body that returns a fixed text. The text is captured by value because the body
    // outlives this call.
    auto answering = [](std::string text) {
        return [text](const CallArgs&, CallContext&) -> core::Result<core::OrderedJson> { return text; };
    };
    first.use_body("get_network_id", answering("first"));
    second.use_body("get_network_id", answering("second"));
    first.use_body("get_machine_id", answering("only-first"));

    EXPECT_EQ(first.answer("get_network_id", core::Json::object()).text(), R"("first")");
    EXPECT_EQ(second.answer("get_network_id", core::Json::object()).text(), R"("second")");
    EXPECT_EQ(first.answer("get_machine_id", core::Json::object()).text(), R"("only-first")");
    EXPECT_EQ(err(second.answer("get_machine_id", core::Json::object())), "Command get_machine_id not found");
    // The same lookup through the raw text path: an unbound name must give the same message there.
    // Indexing with at(0) throws if there was no answer, rather than reading past the end.
    EXPECT_EQ(err(second.call("get_machine_id", core::Json::object(), "{}").answers.at(0)),
              "Command get_machine_id not found");

    // The page's auto-reload flag belongs to the table it was set through.
    EXPECT_TRUE(first.answer("frontend_freshness_note_auto_reload_flag", {{"enabled", true}}).ok);
    // No body was bound for this command by the test, so the table's own one has set the flag. The
    // second harness lives in the same process and must remain unaffected.
    EXPECT_TRUE(first.bindings.frontend_auto_reload_flag());
    EXPECT_FALSE(second.bindings.frontend_auto_reload_flag());
}

TEST(Dispatcher, ATableNameWithoutABoundBodyIsNotFound) {
    Harness h;
    EXPECT_EQ(err(h.answer("get_environment", core::Json::object())), "Command get_environment not found");
}

TEST(Dispatcher, SyncAnswersInsideTheCallAsyncRunsAsItsOwnTask) {
    Harness h;
    h.use_body("hold_awake",
               [](const CallArgs&, CallContext&) -> core::Result<core::OrderedJson> { return true; });
    // The body returns at once, but that alone would not prove a sync call; the check on
    // answered_before_return does.
    auto sync = h.call("hold_awake", core::Json::object());
    EXPECT_TRUE(sync.answered_before_return);
    ASSERT_EQ(sync.answers.size(), 1u);
    EXPECT_EQ(sync.answers[0].text(), "true");

    // The async body cannot finish before dispatch has returned.
    auto gate = std::make_shared<std::latch>(1);
    // Holds the body at the latch until the test counts it down after dispatch. If dispatch ran
    // this body on the calling thread, the test would hang here instead of returning.
    h.use_body("get_pinned_ips", [gate](const CallArgs&, CallContext&) -> core::Result<core::OrderedJson> {
        gate->wait();
        return core::OrderedJson::array({"192.0.2.1"});
    });
    // The invocation is built by hand because Harness::call waits for the answer, and here the
    // answer cannot come until the gate is opened.
    auto answers = std::make_shared<std::promise<Answer>>();
    CommandInvocation inv;
    inv.name = "get_pinned_ips";
    inv.answer = AnswerChannel([answers](Answer a) { answers->set_value(std::move(a)); });
    auto channel = inv.answer;
    h.dispatcher.dispatch(h.app, std::move(inv));
    // Not a matter of timing: the gate is still closed, so the body cannot have produced an
    // answer.
    EXPECT_FALSE(channel.answered());
    gate->count_down();
    // Taking the future this late loses nothing, because the promise's shared state keeps an
    // answer that has already been set.
    auto fut = answers->get_future();
    ASSERT_EQ(fut.wait_for(120s), std::future_status::ready);
    EXPECT_EQ(fut.get().text(), R"(["192.0.2.1"])");
}

TEST(Dispatcher, TwoAsyncCallsOfOneCommandEachGetTheirOwnAnswer) {
    Harness h;
    h.use_body("probe_device_ip", [](const CallArgs& a, CallContext&) -> core::Result<core::OrderedJson> {
        return "seen " + a.get<std::string>("ip");
    });
    // launch::async forces a separate thread for each call, so both can be in flight in the same
    // dispatcher. Every answer echoes its own ip, which would expose swapped arguments or
    // channels.
    auto f1 = std::async(std::launch::async, [&] {
        return h.answer("probe_device_ip", {{"ip", "192.0.2.1"}});
    });
    auto f2 = std::async(std::launch::async, [&] {
        return h.answer("probe_device_ip", {{"ip", "192.0.2.2"}});
    });
    EXPECT_EQ(f1.get().text(), R"("seen 192.0.2.1")");
    EXPECT_EQ(f2.get().text(), R"("seen 192.0.2.2")");
}

TEST(Dispatcher, BodyErrorsAndPanicsAreOneErrorAnswer) {
    test::TempEnv env;
    // Created before any call, so the directory exists when the panic is logged and the files are
    // read back below.
    std::filesystem::create_directories(core::logs_dir());
    Harness h;
    h.use_body("get_transport_info", [](const CallArgs&, CallContext&) -> core::Result<core::OrderedJson> {
        return core::fail_code("renderer_not_found");
    });
    // An error returned by the body reaches the page as its bare code, with no command name or
    // prefix added.
    EXPECT_EQ(err(h.answer("get_transport_info", {{"rendererId", "x"}})), "renderer_not_found");
    h.use_body("pause", [](const CallArgs&, CallContext&) -> core::Result<core::OrderedJson> {
        // An exception must not escape the dispatcher. It is turned into an error answer made of
        // the command name and what().
        throw std::runtime_error("boom");
    });
    EXPECT_EQ(err(h.answer("pause", {{"rendererId", "x"}})), "command pause panicked: boom");
    // The panic leaves the hook's records, not only the page's answer.
    std::ifstream diag(core::diagnostic_log_path());
    std::string events((std::istreambuf_iterator<char>(diag)), {});
    // Takes the first line only, as one JSON record. If there is no newline, find gives npos and
    // substr keeps the whole text.
    auto event = core::parse_json(events.substr(0, events.find('\n')));
    // Stops the test on an unreadable record, because the checks below dereference the parse
    // result.
    ASSERT_TRUE(event) << events;
    EXPECT_EQ((*event)["msg"], "panic");
    EXPECT_EQ((*event)["data"]["payload"], "boom");
    // Only the start of the trace is fixed: frame 0 followed by a hexadecimal address. The address
    // itself differs between runs.
    EXPECT_TRUE((*event)["data"]["backtrace"].get<std::string>().starts_with("#0 0x")) << events;
    std::ifstream log(core::current_text_log_path());
    std::string text((std::istreambuf_iterator<char>(log)), {});
    // The expected piece ends at "thread=", leaving the thread's name open.
    EXPECT_NE(text.find(" PANIC payload=boom location=unknown thread="), std::string::npos) << text;
}

// One row of the argument table: the JSON payload is sent to the command, and the last member
// decides which outcome is required.
struct ArgCase {
    const char* command;
    const char* payload;
    const char* expected;  // error text, or nullptr when the body runs
};

class DispatcherArgs : public ::testing::TestWithParam<ArgCase> {};

TEST_P(DispatcherArgs, DecodesOrRefusesWithTheExactText) {
    Harness h;
    const auto& c = GetParam();
    auto seen = std::make_shared<Seen>();
    // The row must name a command of the real table, since the argument keys are taken from its
    // spec. A misspelt name stops here instead of looking like a refusal.
    const CommandSpec* spec = find_command(c.command);
    ASSERT_NE(spec, nullptr);
    std::vector<std::string> keys;
    for (const auto& a : spec->args) keys.emplace_back(a.key);
    // The bridge's own commands are bound already; their rows are refusals.
    if (!h.bindings.is_bound(c.command)) h.use_body(c.command, recording_body(seen, keys));
    // The payload is dereferenced without a check, so each row must hold valid JSON.
    auto a = h.answer(c.command, *core::parse_json(c.payload));
    // A refusal must come before the body: the exact text is compared and the count must still be
    // 0. Without an expected text the body has to run exactly once.
    if (c.expected) {
        EXPECT_EQ(err(a), c.expected);
        EXPECT_EQ(seen->calls, 0);
    } else {
        EXPECT_TRUE(a.ok) << a.text();
        EXPECT_EQ(seen->calls, 1);
    }
}

// Rows lie close to the limits they test. A u8 accepts 0 and 255 but refuses 256 and 300, and
// skipId 9223372036854775808 is one above the largest i64. Null is refused for rendererId but
// accepted for startSeconds. The params of local_library_get_albums may be absent, null or a
// five-element array, while an empty array is a length error. An unused key such as "other" is
// ignored. Messages name the argument first, then the command, then the reason.
INSTANTIATE_TEST_SUITE_P(
    Table, DispatcherArgs,
    ::testing::Values(
        ArgCase{"seek", R"({"rendererId":"r"})",
                "invalid args `seconds` for command `seek`: command seek missing required key seconds"},
        ArgCase{
            "seek", R"({"rendererId":"r","seconds":12.5})",
            "invalid args `seconds` for command `seek`: invalid type: floating point `12.5`, expected u32"},
        ArgCase{"seek", R"({"rendererId":"r","seconds":-1})",
                "invalid args `seconds` for command `seek`: invalid value: integer `-1`, expected u32"},
        ArgCase{"seek", R"({"rendererId":"r","seconds":"10"})",
                R"(invalid args `seconds` for command `seek`: invalid type: string "10", expected u32)"},
        ArgCase{"set_volume", R"({"rendererId":"r","volume":300})",
                "invalid args `volume` for command `set_volume`: invalid value: integer `300`, expected u8"},
        ArgCase{"set_volume", R"({"rendererId":"r","volume":0})", nullptr},
        ArgCase{"set_volume", R"({"rendererId":"r","volume":255})", nullptr},
        ArgCase{"stop", R"({"rendererId":null})",
                "invalid args `rendererId` for command `stop`: invalid type: null, expected a string"},
        ArgCase{"stop", R"({"rendererId":"r","other":[1,{"x":2}]})", nullptr},
        ArgCase{
            "play_uri",
            R"({"rendererId":"r","uri":"u","title":"t","artist":"a","album":"b","formatId":1,"durationSecs":2,"startSeconds":null})",
            nullptr},
        ArgCase{
            "play_local_file",
            R"({"filePath":"/m/a.flac","rendererId":"r","title":"t","artist":"a","album":"b","durationSecs":2,"bitDepth":256})",
            "invalid args `bitDepth` for command `play_local_file`: invalid value: integer `256`, expected "
            "u8"},
        ArgCase{"local_library_retry_scan_skip", R"({"skipId":9223372036854775808})",
                "invalid args `skipId` for command `local_library_retry_scan_skip`: invalid value: integer "
                "`9223372036854775808`, expected i64"},
        ArgCase{"local_library_retry_scan_skip", R"({"skipId":-7})", nullptr},
        ArgCase{
            "read_support_log_snippet", R"({"maxBytes":1.5})",
            "invalid args `maxBytes` for command `read_support_log_snippet`: invalid type: floating point "
            "`1.5`, expected u64"},
        ArgCase{
            "set_playback_active", R"({"active":"true"})",
            R"(invalid args `active` for command `set_playback_active`: invalid type: string "true", expected a boolean)"},
        ArgCase{
            "set_device_sample_rate", R"({"deviceId":"d","sampleRate":"44100"})",
            R"(invalid args `sampleRate` for command `set_device_sample_rate`: invalid type: string "44100", expected f64)"},
        ArgCase{"diagnostic_log_js", R"({"level":"info","category":"c","message":"m","data":[1]})", nullptr},
        ArgCase{"diagnostic_log_js", R"({"level":"info","category":"c","message":"m","data":null})", nullptr},
        ArgCase{
            "diagnostic_log_js", R"({"level":"info","category":"c","message":5})",
            "invalid args `message` for command `diagnostic_log_js`: invalid type: integer `5`, expected a "
            "string"},
        ArgCase{"local_transport_bridge", R"({"command":"play","args":null})", nullptr},
        ArgCase{"local_transport_bridge", R"({"command":"play"})",
                "invalid args `args` for command `local_transport_bridge`: command local_transport_bridge "
                "missing "
                "required key args"},
        ArgCase{
            "multizone_play",
            R"({"renderers":{},"uri":"u","title":"t","artist":"a","album":"b","formatId":1,"durationSecs":2})",
            "invalid args `renderers` for command `multizone_play`: invalid type: map, expected a sequence"},
        ArgCase{
            "multizone_play",
            R"({"renderers":[{"renderer_id":"a"},{"rendererId":"b"}],"uri":"u","title":"t","artist":"a","album":"b","formatId":1,"durationSecs":2})",
            "invalid args `renderers` for command `multizone_play`: missing field `renderer_id`"},
        ArgCase{"local_library_get_albums", R"({})", nullptr},
        ArgCase{"local_library_get_albums", R"({"params":null})", nullptr},
        ArgCase{"local_library_get_albums", R"({"params":[0,50,"title",null,"s1"]})", nullptr},
        ArgCase{
            "local_library_get_albums", R"({"params":"x"})",
            R"(invalid args `params` for command `local_library_get_albums`: invalid type: string "x", expected struct LocalLibraryListParams)"},
        ArgCase{
            "local_library_get_albums", R"({"params":[]})",
            "invalid args `params` for command `local_library_get_albums`: invalid length 0, expected struct "
            "LocalLibraryListParams with 5 elements"},
        ArgCase{
            "local_library_search", R"({})",
            "invalid args `params` for command `local_library_search`: command local_library_search missing "
            "required key params"},
        ArgCase{"local_library_update_track", R"({"id":"t1","trackNumber":3.5})",
                "invalid args `trackNumber` for command `local_library_update_track`: invalid type: floating "
                "point "
                "`3.5`, expected i32"},
        ArgCase{
            "local_library_get_diff", R"({"sinceVersion":"5"})",
            R"(invalid args `sinceVersion` for command `local_library_get_diff`: invalid type: string "5", expected i64)"},
        ArgCase{"local_library_list_scan_skips", R"({})", nullptr},
        ArgCase{"local_library_scan_sources", R"({"sources":[]})", nullptr},
        ArgCase{"local_library_add_sources", R"({"input":{"sources":[{"path":"/a"},{"label":"x"}]}})",
                "invalid args `input` for command `local_library_add_sources`: missing field `path`"},
        ArgCase{"scan_library", R"({})", nullptr}, ArgCase{"set_pinned_ips", R"({"ips":[]})", nullptr},
        ArgCase{
            "read_cover_art_batch", R"({"hashes":["a",1]})",
            "invalid args `hashes` for command `read_cover_art_batch`: invalid type: integer `1`, expected a "
            "string"},
        ArgCase{"seed_credentials", R"({"refreshToken":"t","userId":"u","email":"e"})",
                "invalid args `nonce` for command `seed_credentials`: command seed_credentials missing "
                "required key "
                "nonce"},
        ArgCase{"webview_report_bundle_sha", R"({"url":"u","sha":"s"})", nullptr}));

TEST(Dispatcher, DuplicateMembersAreRefusedUnderTheirArgument) {
    Harness h;
    auto seen = std::make_shared<Seen>();
    h.use_body("play", recording_body(seen, {"rendererId"}));
    h.use_body("local_library_add_source", recording_body(seen, {"input"}));
    // The column points at the closing quote of the repeated key: the first member ends at 17, the
    // comma is 18, and the second "rendererId" fills 19 to 30.
    auto top = h.call("play", core::Json::object(), R"({"rendererId":"a","rendererId":"b"})");
    ASSERT_EQ(top.answers.size(), 1u);
    EXPECT_EQ(
        err(top.answers[0]),
        "invalid args `rendererId` for command `play`: duplicate field `rendererId` at line 1 column 30");
    auto nested =
        h.call("local_library_add_source", core::Json::object(), R"({"input":{"path":"/a","path":"/b"}})");
    ASSERT_EQ(nested.answers.size(), 1u);
    // Here the repeat is inside the argument's object, yet the error names the outer argument,
    // input. The second "path" fills columns 23 to 28 of the whole text, so the position counts
    // from the start of the payload.
    EXPECT_EQ(err(nested.answers[0]),
              "invalid args `input` for command `local_library_add_source`: duplicate field `path` at line 1 "
              "column "
              "28");
    auto fine = h.call("play", core::Json::object(), R"({"rendererId":"a"})");
    ASSERT_EQ(fine.answers.size(), 1u);
    EXPECT_TRUE(fine.answers[0].ok);
    // Keys no argument uses may repeat, inside arguments too.
    auto extra = h.call("play", core::Json::object(), R"({"x":1,"rendererId":"a","x":2})");
    ASSERT_EQ(extra.answers.size(), 1u);
    EXPECT_TRUE(extra.answers[0].ok) << extra.answers[0].text();
    auto inner = h.call("local_library_add_source", core::Json::object(),
                        R"({"input":{"path":"/a","note":1,"note":2}})");
    ASSERT_EQ(inner.answers.size(), 1u);
    EXPECT_TRUE(inner.answers[0].ok) << inner.answers[0].text();
    // The three accepted calls are fine, extra and inner; the two with repeated fields in use
    // never reached a body.
    EXPECT_EQ(seen->calls, 3);
}

TEST(Dispatcher, BytesPayloadIsRefusedOnlyWhereAnArgumentIsExpected) {
    Harness h;
    auto seen = std::make_shared<Seen>();
    h.use_body("play", recording_body(seen, {"rendererId"}));
    h.use_body("get_renderers", recording_body(seen, {}));
    std::vector<unsigned char> bytes{1, 2, 3};
    // A bytes payload has no keys to look up, so the first declared argument already fails. The
    // message differs from the one for a missing key.
    auto refused = h.call("play", bytes);
    ASSERT_EQ(refused.answers.size(), 1u);
    EXPECT_EQ(
        err(refused.answers[0]),
        "invalid args `rendererId` for command `play`: command play expected a value for key rendererId but "
        "the IPC call used a bytes payload");
    // This command declares no arguments, so nothing is looked up in the payload and its form does
    // not matter.
    auto accepted = h.call("get_renderers", bytes);
    ASSERT_EQ(accepted.answers.size(), 1u);
    EXPECT_TRUE(accepted.answers[0].ok);
}

TEST(Dispatcher, AStateThatIsNotManagedFailsTheCall) {
    Harness h;
    // Unlike the harness's own app, this one manages no state at all, while the bodies are still
    // bound in the harness's table.
    TestApp bare;
    auto seen = std::make_shared<Seen>();
    h.use_body("stop", recording_body(seen, {"rendererId"}));
    h.use_body("check_source_health", recording_body(seen, {}));
    // Each command is paired with the field its error must name, as the two commands depend on
    // different states.
    for (auto [name, field] :
         {std::pair{"stop", "state"}, std::pair{"check_source_health", "source_health"}}) {
        std::promise<Answer> p;
        CommandInvocation inv;
        inv.name = name;
        // Carries a valid rendererId, so that a refusal of stop can only come from the state and
        // not from its argument.
        inv.payload = core::Json{{"rendererId", "r"}};
        inv.answer = AnswerChannel([&p](Answer a) { p.set_value(std::move(a)); });
        h.dispatcher.dispatch(bare, std::move(inv));
        auto fut = p.get_future();
        ASSERT_EQ(fut.wait_for(120s), std::future_status::ready);
        EXPECT_EQ(err(fut.get()),
                  fmt::format("state not managed for field `{}` on command `{}`. You must call "
                              "`.manage()` before using this command",
                              field, name));
    }
    // The missing state is found before the body is entered, so neither command ran.
    EXPECT_EQ(seen->calls, 0);
}

TEST(Dispatcher, WrapperOwnCommandsAnswerTheirFixedTexts) {
    Harness h;
    // No body is bound by this test: the answer comes from the one the table already has. The
    // arguments are valid, so the fixed text is the outcome of the command itself.
    EXPECT_EQ(err(h.answer("set_device_sample_rate", {{"deviceId", "hw:1"}, {"sampleRate", 44100}})),
              kSampleRateUnsupportedText);
    // Decoding comes first. Without sampleRate the caller gets the missing-key text, even though a
    // complete call would be refused too.
    EXPECT_EQ(
        err(h.answer("set_device_sample_rate", {{"deviceId", "hw:1"}})),
        "invalid args `sampleRate` for command `set_device_sample_rate`: command set_device_sample_rate "
        "missing required key sampleRate");
    EXPECT_EQ(
        err(h.answer("set_audio_output_device", {{"deviceId", "hw:1"}})),
        "set_audio_output_device is only implemented for macOS CoreAudio. On Linux the output device is "
        "chosen with Web Audio setSinkId in the web UI (MultiZoneDevicePicker).");
}

TEST(Dispatcher, AutoReloadFlagIsSetOnlyByAValidCall) {
    Harness h;
    ASSERT_FALSE(h.bindings.frontend_auto_reload_flag());
    EXPECT_EQ(err(h.answer("frontend_freshness_note_auto_reload_flag", core::Json::object())),
              "invalid args `enabled` for command `frontend_freshness_note_auto_reload_flag`: command "
              "frontend_freshness_note_auto_reload_flag missing required key enabled");
    // The refused call must leave the flag as it was, not merely report an error.
    EXPECT_FALSE(h.bindings.frontend_auto_reload_flag());
    auto set = h.call("frontend_freshness_note_auto_reload_flag", core::Json{{"enabled", true}});
    // Being sync, the command has already changed the flag when dispatch returns, so the page
    // cannot overtake its own setting.
    EXPECT_TRUE(set.answered_before_return);
    EXPECT_EQ(set.answers.at(0).text(), "null");
    EXPECT_TRUE(h.bindings.frontend_auto_reload_flag());
    // The string "false" is not a boolean and is refused. The flag staying true afterwards shows
    // that the text was not converted.
    EXPECT_FALSE(h.answer("frontend_freshness_note_auto_reload_flag", {{"enabled", "false"}}).ok);
    EXPECT_TRUE(h.bindings.frontend_auto_reload_flag());
}

TEST(Dispatcher, IpcTransportProbeAnswersThroughTheDispatcher) {
    // This and the store below are declared before the harness, so they are destroyed after it.
    // Any reference to them held by a bound body therefore stays valid.
    shell::KeepAwake keep_awake(shell::make_logind_backend());
    exclusive_audio::VerifiedFormatStore verified_formats;
    Harness h;
    shell::bind_shell_commands(h.bindings, keep_awake, verified_formats);
    // Leaving out probeId is allowed and still gives a successful answer, whereas a value of the
    // wrong type is refused further down.
    auto without = h.call("ipc_transport_probe", core::Json::object());
    EXPECT_TRUE(without.answered_before_return);
    EXPECT_EQ(without.answers.at(0).text(), R"({"force_post_message":false,"ok":true,"probe_id":""})");
    EXPECT_EQ(h.answer("ipc_transport_probe", {{"probeId", "p-1"}}).text(),
              R"({"force_post_message":false,"ok":true,"probe_id":"p-1"})");
    EXPECT_EQ(
        err(h.answer("ipc_transport_probe", {{"probeId", 7}})),
        "invalid args `probeId` for command `ipc_transport_probe`: invalid type: integer `7`, expected a "
        "string");
}

TEST(Dispatcher, ResultsKeepDeclaredKeyOrder) {
    Harness h;
    h.use_body("get_proxy_info", [](const CallArgs&, CallContext&) -> core::Result<core::OrderedJson> {
        core::OrderedJson j = core::OrderedJson::object();
        j["host_ip"] = "192.0.2.5";
        j["port"] = 8888;
        return j;
    });
    // Comparing the serialised text rather than parsed values makes the order of the keys part of
    // the check.
    EXPECT_EQ(h.answer("get_proxy_info", core::Json::object()).text(),
              R"({"host_ip":"192.0.2.5","port":8888})");
}

// Sixteen async calls that wait until the test lets them go answer after a
// quick call made while all sixteen are in flight, on two io threads and two
// blocking threads: coroutine bodies hold no thread, and plain bodies that
// block their thread (the way a body waiting on a silent renderer does) each
// get a call thread of their own.
TEST(Dispatcher, SlowAsyncCallsDoNotDelayAQuickOne) {
    namespace asio = boost::asio;
    // Both kinds of body must meet the same demand, so the whole scenario runs twice, with a new
    // harness, gate and counters each time.
    for (const bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain blocking bodies" : "coroutine bodies");
        Harness h;
        // Serves as a gate, not a clock: the hour never runs out during the test, and cancelling
        // the timer resumes all coroutines waiting on it.
        auto gate = std::make_shared<asio::steady_timer>(runtime().io(), std::chrono::hours(1));
        auto release = std::make_shared<std::promise<void>>();
        // A shared_future is needed because sixteen bodies wait on the same signal; a plain future
        // can be consumed only once.
        std::shared_future<void> released = release->get_future().share();
        auto started = std::make_shared<std::atomic<int>>(0);
        if (plain) {
            // This body blocks its thread in wait(). If such bodies shared the two blocking
            // threads, started would stop at 2 and never reach 16.
            ASSERT_TRUE(h.bindings.bind("multizone_pause",
                                        [released, started](const CallArgs&, CallContext&) -> CommandResult {
                                            ++*started;
                                            released.wait();
                                            return core::OrderedJson("slow");
                                        }));
        } else {
            ASSERT_TRUE(h.bindings.bind(
                "multizone_pause",
                CoroutineBody(
                    [gate, started](const CallArgs&, CallContext&) -> asio::awaitable<CommandResult> {
                        // Counted before the coroutine suspends, so started tells how many bodies
                        // have been entered, not how many have finished.
                        ++*started;
                        boost::system::error_code ec;
                        // Cancelling ends the wait with an error. redirect_error stores it in ec
                        // instead of throwing, so the coroutine goes on to its normal answer.
                        co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
                        co_return core::OrderedJson("slow");
                    })));
        }
        ASSERT_TRUE(h.bindings.bind("get_proxy_port", [](const CallArgs&, CallContext&) -> CommandResult {
            return core::OrderedJson(8888);
        }));
        auto slow_answers = std::make_shared<std::atomic<int>>(0);
        auto all_slow = std::make_shared<std::promise<void>>();
        for (int i = 0; i < 16; ++i) {
            CommandInvocation inv;
            inv.name = "multizone_pause";
            inv.answer = AnswerChannel([slow_answers, all_slow](Answer a) {
                EXPECT_EQ(a.text(), R"("slow")");
                // The atomic increment yields 16 to exactly one callback, so the promise is set
                // once even when answers arrive on several threads.
                if (++*slow_answers == 16) all_slow->set_value();
            });
            h.dispatcher.dispatch(h.app, std::move(inv));
        }
        // The result is not used, because the next line repeats the check and prints the number
        // reached. Going on with fewer than sixteen in flight would make the quick call prove
        // nothing.
        velmora::test::eventually([&] { return started->load() == 16; });
        ASSERT_EQ(started->load(), 16);

        auto quick = h.call("get_proxy_port", core::Json::object());
        ASSERT_EQ(quick.answers.size(), 1u);
        EXPECT_EQ(quick.answers[0].text(), "8888");
        // No gate has been opened yet, so any slow answer at this point would mean that a body had
        // not waited.
        EXPECT_EQ(slow_answers->load(), 0) << "the quick call answered while every slow one was in flight";

        // Both gates are opened in each round. The one that the current kind of body does not use
        // has no waiters, so opening it has no effect.
        asio::post(runtime().io(), [gate] { gate->cancel(); });
        release->set_value();
        // Waits for all sixteen answers before the harness of this round is destroyed.
        EXPECT_EQ(all_slow->get_future().wait_for(10s), std::future_status::ready);
    }
}

// A plain body of an async command (a blocking catalog read, a renderer
// call) runs on the call pool, never on the runtime's network threads.
TEST(Dispatcher, PlainBodiesOfAsyncCommandsRunOnTheCallPool) {
    Harness h;
    // Written on the body's thread and read here after the answer has come. The shared pointer
    // keeps the string alive for as long as the body exists.
    auto seen = std::make_shared<std::string>();
    ASSERT_TRUE(h.bindings.bind("get_proxy_port", [seen](const CallArgs&, CallContext&) -> CommandResult {
        *seen = core::current_thread_name();
        return core::OrderedJson(8888);
    }));
    auto out = h.call("get_proxy_port", core::Json::object());
    ASSERT_EQ(out.answers.size(), 1u);
    // The runtime of these tests is named "cmd-test-rt", so this exact name tells the call pool's
    // threads apart from the runtime's.
    EXPECT_EQ(*seen, "command-call");
}

}  // namespace
}  // namespace velmora::commands
