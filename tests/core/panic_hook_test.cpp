/*
 * Lets child processes die through the panic hook and checks what they leave on disk. The LogChild
 * tests are the children's bodies: in an ordinary run they skip, and a parent test starts one by
 * name through run_log_child. A parent creates its TempEnv first, so that the child writes its
 * logs below the folders the parent then resolves with logs_dir() and diagnostic_log_path(). Once
 * the child has ended, the parent checks the wait status, read_records sorts the diagnostic log
 * into panic and exit events, and two tests also search the text log. The thread-label test needs
 * no child.
 */
#include "core/panic_hook.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <map>
#include <thread>

#include "core/diagnostic_log.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/text_log.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include "support/temp_env.hpp"

namespace velmora::test {
// Returns the raw wait status, to be taken apart with WIFEXITED, WIFSIGNALED and their relatives.
// The name is that of a LogChild test without its suite.
int run_log_child(const std::string& name, const std::map<std::string, std::string>& env);
bool in_log_child();
}  // namespace velmora::test

namespace velmora::core {
namespace {
namespace fs = std::filesystem;

// Belongs after the in_log_child() check: logging and the hook act on the whole process, so in an
// ordinary run they would take hold of the test binary itself.
void child_setup() {
    init_logging(logs_dir(), kLogBaseName, LogRole::Service, false);
    install_panic_hook();
    // The parent expects exactly one panic record, so a hook that ran once per installation would
    // be noticed there.
    install_panic_hook();  // a second installation changes nothing
}

// ---- children: each ends the process through the hook ----

TEST(LogChild, ExceptionInNamedWorker) {
    if (!test::in_log_child()) GTEST_SKIP();
    child_setup();
    std::thread worker([] {
        pthread_setname_np(pthread_self(), "velmora-worker");
        // Nothing catches this in the thread, so the runtime calls std::terminate and the join
        // below does not return. The line break in the message tests that the text log still keeps
        // the record on one line.
        throw std::runtime_error("worker failed\nsecond line");
    });
    worker.join();
}

TEST(LogChild, PanicInUnnamedWorker) {
    if (!test::in_log_child()) GTEST_SKIP();
    child_setup();
    // Unlike a thrown exception, a panic() call carries its source position, so the parent expects
    // a location naming this source file.
    std::thread worker([] { panic("invariant broken"); });
    worker.join();
}

TEST(LogChild, NonTextPayloadOnMain) {
    if (!test::in_log_child()) GTEST_SKIP();
    child_setup();
    // Not derived from std::exception, so there is no what() to report; the parent expects the
    // fixed payload "Box<Any>" instead.
    struct Opaque {};
    try {
        throw Opaque{};
    } catch (...) {
        // Called inside the handler, while the exception is still the current one and a terminate
        // handler can look at it.
        std::terminate();
    }
}

TEST(LogChild, SegfaultOnMain) {
    if (!test::in_log_child()) GTEST_SKIP();
    child_setup();
    volatile int* volatile p = nullptr;  // the compiler cannot see that it is null
    *p = 1;
}

// Volatile, so the compiler has to read it on each call and cannot conclude that the recursion has
// no end.
volatile bool g_keep_recursing = true;

// Uses up the stack by at least 1 KiB per level. The volatile array keeps the frame from being
// optimised away, and reading frame[0] after the inner call keeps that call from becoming a tail
// call, which would loop in constant stack space.
std::size_t recurse(std::size_t depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (!g_keep_recursing) return depth;
    return recurse(depth + 1) + static_cast<std::size_t>(frame[0]);
}

TEST(LogChild, StackOverflowInNamedWorker) {
    if (!test::in_log_child()) GTEST_SKIP();
    child_setup();
    // A handler cannot run on the stack that has just overflowed, so a record from this child
    // shows that the worker had another stack for signals. The name is longer than the 15 bytes
    // the kernel keeps, and the parent expects it whole.
    auto worker = spawn_named_thread("velmora-overflowing-worker", [](std::stop_token) { recurse(0); });
    worker.join();
}

// Panics that worker bodies catch: records, and the process goes on.
TEST(LogChild, CaughtPanicsInTasks) {
    if (!test::in_log_child()) GTEST_SKIP();
    child_setup();
    {
        // With a single worker the posted handlers run in order, so the second one proves that the
        // same thread outlived the throw. The runtime's scope closes before the named thread
        // starts, which fixes the order of the two panic records the parent reads by index.
        Runtime rt("velmora-runtime-worker", 1, 1);
        struct Opaque {};
        boost::asio::post(rt.io(), [] { throw Opaque{}; });
        std::promise<void> after;
        boost::asio::post(rt.io(), [&] { after.set_value(); });
        after.get_future().wait();
    }
    auto t =
        spawn_named_thread("velmora-named-task-thread", [](std::stop_token) { panic("task invariant"); });
    t.join();
}

TEST(LogChild, TwoThreadsPanicTogether) {
    if (!test::in_log_child()) GTEST_SKIP();
    child_setup();
    std::atomic<int> ready{0};
    auto body = [&] {
        // Each thread spins until both have arrived, so the two throws happen as close together as
        // possible.
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        throw std::runtime_error("together");
    };
    std::thread a(body), b(body);
    a.join();
    b.join();
}

// ---- parent ----

struct Records {
    std::vector<Json> panics;  // diagnostic panic events
    std::vector<Json> exits;   // diagnostic exit events
};

// Reads the diagnostic log line by line. A line that is not JSON fails the test but is skipped, so
// the later records are still collected. A missing file gives two empty lists, which the callers'
// size checks then report.
Records read_records() {
    Records r;
    std::ifstream diag(diagnostic_log_path());
    for (std::string l; std::getline(diag, l);) {
        auto v = parse_json(l);
        EXPECT_TRUE(v.has_value()) << l;
        if (!v) continue;
        // Panics are known by their message, exits by data.event, because the message of an exit
        // record carries its reason and detail and so varies. is_object() comes first since
        // value() throws on anything but an object.
        if ((*v)["msg"] == "panic")
            r.panics.push_back(*v);
        else if ((*v)["data"].is_object() && (*v)["data"].value("event", "") == "process_exit")
            r.exits.push_back(*v);
    }
    return r;
}

struct PanicCase {
    // Serves both as the LogChild test to start and as the suffix of the generated test name, so
    // it must be unique and a valid identifier.
    std::string child;
    // Compared whole for a panic, but only as a prefix for a signal, where more text may follow.
    std::string payload;
    // Only a prefix, because the label of an unnamed thread goes on with an id: "thread-ThreadId("
    // and then the number.
    std::string thread_prefix;
    bool has_location;
    bool signal;  // ends by SIGSEGV rather than status 101
};

class IntegrationPanicHook : public ::testing::TestWithParam<PanicCase> {};

TEST_P(IntegrationPanicHook, LeavesPanicAndExitRecords) {
    const auto& c = GetParam();
    test::TempEnv env;
    int status = test::run_log_child(c.child, {});
    if (c.signal) {
        // The parent must still see death by SIGSEGV; a hook that logged the signal and then
        // exited with a status of its own would fail here.
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    } else {
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), kPanicExitCode);
    }
    auto r = read_records();
    // Has to be an ASSERT, as the next lines index the first record.
    ASSERT_EQ(r.panics.size(), 1u);
    const auto& d = r.panics[0]["data"];
    EXPECT_EQ(r.panics[0]["level"], "error");
    EXPECT_EQ(r.panics[0]["cat"], "system");
    if (c.signal) {
        EXPECT_TRUE(d["payload"].get<std::string>().starts_with(c.payload)) << d;
    } else {
        EXPECT_EQ(d["payload"], c.payload);
    }
    EXPECT_TRUE(d["thread"].get<std::string>().starts_with(c.thread_prefix)) << d["thread"];
    EXPECT_EQ(d["location"].is_string(), c.has_location) << d;
    if (c.has_location) {
        EXPECT_NE(d["location"].get<std::string>().find("panic_hook_test.cpp:"), std::string::npos);
    }
    auto bt = d["backtrace"].get<std::string>();
    EXPECT_NE(bt.find('\n'), std::string::npos);  // one frame per line
    EXPECT_TRUE(bt.starts_with("#0 0x")) << bt;

    ASSERT_EQ(r.exits.size(), 1u);
    EXPECT_EQ(r.exits[0]["data"]["reason"], c.signal ? "fatal_signal" : "panic");

    std::ifstream log(logs_dir() / "VelmoraConnector_rCURRENT.log");
    std::string all((std::istreambuf_iterator<char>(log)), {});
    // The payload as the text log writes it: control bytes escaped, one line.
    std::string logged_payload;
    // Escaped with the log's own function, so the payload with a line break can be found in the
    // single line the log holds. The JSON comparison above uses the unescaped text, since parsing
    // has already undone the escapes there.
    append_escaped_record(logged_payload, c.payload);
    auto at = all.find(" PANIC payload=" + logged_payload);
    ASSERT_NE(at, std::string::npos) << all;
    // Searching from the backtrace field makes the slice cover all the fields up to the end of the
    // record.
    auto line_end = all.find('\n', all.find(" backtrace=", at));
    auto panic_line = all.substr(at, line_end - at);
    EXPECT_NE(panic_line.find(c.has_location ? " location=" : " location=unknown "), std::string::npos);
    EXPECT_NE(panic_line.find(" | #1 0x"), std::string::npos) << panic_line;  // flattened backtrace
    // If the panic is the first line of the log, rfind gives npos and adding 1 wraps to 0, the
    // start of the text.
    auto line_start = all.rfind('\n', at) + 1;
    EXPECT_TRUE(all.substr(line_start, at - line_start).starts_with("[service:"));
    // Starts right behind the panic line, so the prefix check also proves that the exit record
    // follows it directly.
    auto exit_line = all.substr(line_end + 1);
    EXPECT_TRUE(exit_line.starts_with("[service:")) << exit_line;
    EXPECT_NE(exit_line.find(c.signal ? " [exit] reason=fatal_signal detail=SIGSEGV"
                                      : " [exit] reason=panic detail=exit_code=101"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntegrationPanicHook,
    ::testing::Values(PanicCase{"ExceptionInNamedWorker", "worker failed\nsecond line", "velmora-worker",
                                false, false},
                      PanicCase{"PanicInUnnamedWorker", "invariant broken", "thread-ThreadId(", true, false},
                      PanicCase{"NonTextPayloadOnMain", "Box<Any>", "main", false, false},
                      PanicCase{"StackOverflowInNamedWorker", "fatal signal SIGSEGV",
                                "velmora-overflowing-worker", false, true},
                      PanicCase{"SegfaultOnMain", "fatal signal SIGSEGV", "main", false, true}),
    [](const auto& info) { return info.param.child; });

TEST(IntegrationPanicHook, CaughtPanicsLeaveTheHookRecordsAndNoExit) {
    test::TempEnv env;
    int status = test::run_log_child("CaughtPanicsInTasks", {});
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto r = read_records();
    EXPECT_TRUE(r.exits.empty());
    ASSERT_EQ(r.panics.size(), 2u);
    const auto& first = r.panics[0]["data"];
    EXPECT_EQ(first["payload"], "Box<Any>");
    EXPECT_EQ(first["thread"], "velmora-runtime-worker");
    // The key is present with a null value when no position is known; the text log writes
    // "unknown" for the same case.
    EXPECT_TRUE(first["location"].is_null());
    const auto& second = r.panics[1]["data"];
    EXPECT_EQ(second["payload"], "task invariant");
    EXPECT_EQ(second["thread"], "velmora-named-task-thread");
    EXPECT_NE(second["location"].get<std::string>().find("panic_hook_test.cpp:"), std::string::npos);
    for (const auto& p : r.panics) {
        auto bt = p["data"]["backtrace"].get<std::string>();
        EXPECT_TRUE(bt.starts_with("#0 0x")) << bt;
        EXPECT_NE(bt.find("\n#1 0x"), std::string::npos) << bt;
    }
    std::ifstream log(logs_dir() / "VelmoraConnector_rCURRENT.log");
    std::string all((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(
        all.find(" PANIC payload=Box<Any> location=unknown thread=velmora-runtime-worker backtrace=#0 0x"),
        std::string::npos)
        << all;
    EXPECT_NE(all.find(" PANIC payload=task invariant location="), std::string::npos) << all;
    EXPECT_NE(all.find(" thread=velmora-named-task-thread backtrace=#0 0x"), std::string::npos) << all;
    EXPECT_EQ(all.find("[exit]"), std::string::npos) << all;
}

TEST(IntegrationPanicHook, ConcurrentPanicsLeaveOneRecord) {
    test::TempEnv env;
    int status = test::run_log_child("TwoThreadsPanicTogether", {});
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kPanicExitCode);
    auto r = read_records();
    // Whichever thread comes first writes the records and ends the process; the other must add
    // neither a panic nor an exit.
    EXPECT_EQ(r.panics.size(), 1u);
    EXPECT_EQ(r.exits.size(), 1u);
}

TEST(PanicHook, ThreadLabels) {
    EXPECT_EQ(current_thread_label(), "main");
    // Written in the threads and read only after join(), which orders the accesses without a lock.
    std::string named, unnamed;
    std::thread([&] {
        // Sets just the kernel's name, which the label must pick up although set_thread_name was
        // not called.
        pthread_setname_np(pthread_self(), "velmora-disc");
        named = current_thread_label();
    }).join();
    std::thread([&] { unnamed = current_thread_label(); }).join();
    EXPECT_EQ(named, "velmora-disc");
    std::string full;
    std::thread([&] {
        // At 27 characters this exceeds the kernel's limit of 15, so the full label has to come
        // from somewhere other than the kernel.
        set_thread_name("velmora-library-scan-walker");
        full = current_thread_label();
    }).join();
    EXPECT_EQ(full, "velmora-library-scan-walker");
    EXPECT_TRUE(unnamed.starts_with("thread-ThreadId(") && unnamed.ends_with(")")) << unnamed;
}

}  // namespace
}  // namespace velmora::core
