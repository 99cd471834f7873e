/*
 * These tests run blocking calls on a set of helper threads while the caller waits with a time
 * limit, and check what comes back: the answer, the call's own error, or the runner's failure with
 * its code. A time-out frees the caller but not the thread, so much of the code is about what
 * happens to the call left running. Calls are blocked either by opening a FIFO that has no writer
 * or by waiting on a promise that the test fulfils later. The last tests use the same helpers to
 * hash files and to read metadata and directory identities.
 */
#include "engine/scanner/io_helpers.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/hash.hpp"
#include "core/runtime.hpp"
#include "scanner_test_support.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"
#include "support/threads.hpp"

namespace velmora::engine::scanner {
namespace {

using namespace std::chrono_literals;
using test::make_fifo;
using test::release_fifo;
using test::run_command;

using velmora::test::b3sum;

// VmHWM is the process's peak resident memory in KiB. A peak does not fall when memory is freed,
// so the difference of two readings shows only growth beyond the earlier peak. Without such a line
// the result is 0.
long peak_rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// The library owner's long-lived set, as the programs make it.
HelperThreads io_set() {
    // The returned temporary is built directly in the caller's variable, so no set is moved or
    // copied.
    return HelperThreads(kIoHelperThreadName, IoHelperTimings{}.stop_wait, IoHelperTimings{}.idle_exit);
}

using velmora::test::threads_named;

TEST(HelperThread, AnswerArrivesUnchanged) {
    HelperThreads io(kIoHelperThreadName, 5s);
    auto r = run_on_helpers<int>(
        io, []() -> IoResult<int> { return 42; }, 5s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 42);
    auto f = run_on_helpers<int>(
        io, []() -> IoResult<int> { return std::unexpected("boom"); }, 5s);
    EXPECT_EQ(f.error(), "boom");
}

TEST(HelperThread, PanicIsDisconnectedAtOnceNotAfterTimeout) {
    HelperThreads io(kIoHelperThreadName, 5s);
    auto start = std::chrono::steady_clock::now();
    // The limit is 30 s and the answer must come within 20 s, so waiting out the time-out cannot
    // pass the test.
    auto r = run_on_helpers<int>(
        io, []() -> IoResult<int> { throw std::runtime_error("x"); }, 30s);
    EXPECT_EQ(r.error(), "io worker disconnected");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(HelperThread, TimeoutTextShowsWholeSeconds) {
    // Part seconds are cut off, not rounded: 500 ms shows as 0s and 120.999 s as 120s.
    EXPECT_EQ(timed_out_text(500ms), "timed out after 0s");
    EXPECT_EQ(timed_out_text(60s), "timed out after 60s");
    EXPECT_EQ(timed_out_text(120s + 999ms), "timed out after 120s");
}

// The runner's own failures answer a code beside their text; a call's own
// failure has none, whatever its text says.
TEST(HelperThread, RunnerFailuresCarryTheirCode) {
    HelperThreads io(kIoHelperThreadName, 5s);
    // Declared after the set, so it is destroyed first. If an assertion ends the test early, the
    // abandoned promise makes its future ready and the held calls return before the set has to
    // join them.
    std::promise<void> gate;
    auto held = gate.get_future().share();
    HelperThreads stopped("io-stopped", 5s);
    stopped.stop();
    // One row per outcome: a held call, a call that throws, a stopped set, and a call whose own
    // error only reads like a time-out and so must carry no code.
    struct Row {
        const HelperThreads* set;
        std::function<IoResult<int>()> op;
        IoTimeout timeout;
        core::Error want;
    };
    const std::vector<Row> rows{
        {&io,
         [held] {
             held.wait();
             return IoResult<int>(1);
         },
         1s, core::Error("timed out after 1s", kIoTimedOutCode)},
        {&io, []() -> IoResult<int> { throw std::runtime_error("x"); }, 30s,
         core::Error("io worker disconnected", kIoWorkerGoneCode)},
        {&stopped, [] { return IoResult<int>(1); }, 30s,
         core::Error("failed to spawn thread", kIoSpawnFailedCode)},
        {&io, [] { return IoResult<int>(std::unexpected("timed out after 9s")); }, 30s,
         core::Error("timed out after 9s")},
    };
    // Each operation runs twice, once for the coded and once for the plain answer. The held row
    // therefore leaves two calls blocked until the gate opens.
    for (const auto& row : rows) {
        auto r = run_on_helpers_coded<int>(*row.set, row.op, row.timeout);
        ASSERT_FALSE(r) << row.want.message;
        EXPECT_EQ(r.error(), row.want);
        // The plain answer keeps the text alone.
        auto plain = run_on_helpers<int>(*row.set, row.op, row.timeout);
        EXPECT_EQ(plain, IoResult<int>(std::unexpected(row.want.message)));
    }
    // Opened before the set goes, so that its end need not wait for the hang limit.
    gate.set_value();
}

// A FIFO without writer blocks open(2) forever: a real hung blocking call.
TEST(HelperThread, HungOpenOfFifoTimesOutAndTheLateAnswerIsDropped) {
    // The directory is declared before the set and so outlives it: the helpers are dealt with
    // before the files are removed.
    velmora::test::TempEnv env;
    auto io = io_set();
    auto fifo = make_fifo(env.root() / "hung.flac");
    auto r = hash_io_file(io, fifo, 300ms);
    EXPECT_EQ(r.error().message, "timed out after 0s");
    EXPECT_EQ(r.error().code, kIoTimedOutCode);
    // The first call has already timed out and its thread may still sit in open, yet this second
    // call gets its own time-out rather than an endless wait.
    auto bytes = read_file_bytes(io, fifo, 300ms);
    EXPECT_EQ(bytes.error(), "timed out after 0s");
    release_fifo(fifo);
    // The helpers finish on their own once the writer came and went; a new
    // call is served normally.
    auto ok = run_on_helpers<int>(
        io, []() -> IoResult<int> { return 1; }, 5s);
    EXPECT_TRUE(ok);
}

// The long-lived set: its threads carry its name, an idle one ends by
// itself, and a stop joins every thread; calls after the stop fail at once.
TEST(HelperThreads, IdleThreadsEndAndAStopJoinsTheRest) {
    const std::string name = "io-helper-t1";
    HelperThreads io(name, 5s, 50ms);
    auto r = run_on_helpers<std::string>(
        io, []() -> IoResult<std::string> { return core::current_thread_name(); }, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, name);
    EXPECT_TRUE(velmora::test::eventually([&] { return threads_named(name) == 0; }))
        << "an idle helper did not end";
    // Two calls at once: two threads.
    std::promise<void> gate;
    // Neither call can return before the gate opens, so one thread cannot serve both in turn and
    // the set has to show two.
    auto opened = gate.get_future().share();
    auto call = [&](int answer) {
        // run_on_helpers blocks its caller, so each call needs a thread of its own to overlap with
        // the other.
        return std::async(std::launch::async, [&io, opened, answer] {
            return run_on_helpers<int>(
                io,
                [opened, answer]() -> IoResult<int> {
                    opened.wait();
                    return answer;
                },
                30s);
        });
    };
    auto first = call(1);
    auto second = call(2);
    EXPECT_TRUE(velmora::test::eventually([&] { return threads_named(name) == 2; }));
    gate.set_value();
    EXPECT_EQ(*first.get(), 1);
    EXPECT_EQ(*second.get(), 2);
    io.stop();
    // Joined; a joined thread can stay listed for a moment.
    EXPECT_TRUE(velmora::test::eventually([&] { return threads_named(name) == 0; }));
    const auto start = std::chrono::steady_clock::now();
    auto after = run_on_helpers<int>(
        io, []() -> IoResult<int> { return 3; }, 30s);
    // The error comes from the refused start; the time check below shows that the 30 s limit was
    // not waited out.
    EXPECT_EQ(after.error(), kFailedToSpawnThread);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// A walk's helpers: its tasks run on threads named for it, and the set
// waits for a task still running when it goes.
TEST(HelperThreads, NamedAndJoinedWhenTheSetGoes) {
    // The task holds its own share of the counter, so its write stays valid however long the task
    // runs.
    auto state = std::make_shared<std::atomic<int>>(0);
    auto name = std::make_shared<std::string>();
    std::promise<void> running;
    auto started = running.get_future();
    {
        HelperThreads helpers("walk-io", 30s);
        auto r = run_on_helpers<std::string>(
            helpers, []() -> IoResult<std::string> { return core::current_thread_name(); }, 5s);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, "walk-io");
        ASSERT_TRUE(helpers.submit([state, &running] {
            running.set_value();
            std::this_thread::sleep_for(200ms);
            state->store(1);
        }));
        // Submitting does not wait for the task. Without this wait the set could go while the task
        // was still queued, and the test would not show that a running task is joined.
        ASSERT_EQ(started.wait_for(30s), std::future_status::ready);
    }
    // The task stores 1 only after sleeping 200 ms, so the value proves that the destructor waited
    // for it.
    EXPECT_EQ(state->load(), 1);
}

// Only a task blocked in one call past the set's hang limit (a FIFO
// without writer: open(2) waits for ever) is left behind; it ends on its
// own when the call returns.
TEST(HelperThreads, OnlyACallHungPastTheLimitIsLeftBehind) {
    velmora::test::TempEnv env;
    auto fifo = make_fifo(env.root() / "hung.flac");
    // The thread left behind writes this flag after the set is gone, so the flag is shared and not
    // a plain local taken by reference.
    auto done = std::make_shared<std::atomic<bool>>(false);
    const auto start = std::chrono::steady_clock::now();
    {
        HelperThreads helpers("walk-io", 300ms);
        auto r = run_on_helpers<int>(
            helpers,
            [fifo, done]() -> IoResult<int> {
                int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
                done->store(true);
                return 0;
            },
            300ms);
        EXPECT_EQ(r.error(), "timed out after 0s");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    // Still false after the set has gone: the thread was left in its call, not waited for.
    EXPECT_FALSE(done->load());
    release_fifo(fifo);
    EXPECT_TRUE(velmora::test::eventually([&] {
        // The release is repeated on each try, so the test does not depend on a single one
        // reaching the blocked open.
        release_fifo(fifo);
        return done->load();
    }));
}

// A set as the tag reads keep it: joined however long a call takes, at most
// `per_source` calls of one source not yet returned.
HelperLimits probe_limits(std::size_t per_source) {
    // With no hang limit, the end of the set waits for every call, so a test must open its gate
    // before the set goes.
    return HelperLimits{
        .hung_after = std::nullopt, .idle_exit = 10s, .max_outstanding_per_source = per_source};
}

// A call that answers 1 once `gate` opens.
IoResult<int> call_held_by(const IoHelpers& io, std::shared_future<void> gate, IoTimeout timeout,
                           const HelperCall& call) {
    // The gate is copied into the call, which may run on after this function has timed out and
    // returned.
    return run_on_helpers<int>(
        io,
        [gate] {
            gate.wait();
            return IoResult<int>(1);
        },
        timeout, call);
}

// One call after another runs on one thread; a thread stuck in a call is
// not handed the next one.
TEST(HelperThreads, CallsThatReturnedLeaveTheirThreadForTheNext) {
    HelperThreads runner("io-probe-t1", probe_limits(8));
    const HelperCall s{.source = "s"};
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(run_on_helpers<int>(
                      runner, [i] { return IoResult<int>(i); }, 30s, s),
                  IoResult<int>(i));
    // threads_started counts starts, not living threads, so 1 means that all hundred calls shared
    // one thread.
    EXPECT_EQ(runner.threads_started(), 1u);

    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    // After 1 ms the caller gives up, but the call still occupies the only thread. The next call
    // therefore needs a second one, and the count goes to 2.
    auto stuck = call_held_by(runner, gate, 1ms, s);
    EXPECT_FALSE(stuck);
    EXPECT_EQ(run_on_helpers<int>(
                  runner, [] { return IoResult<int>(5); }, 30s, s),
              IoResult<int>(5));
    EXPECT_EQ(runner.threads_started(), 2u);
    release.set_value();
}

TEST(HelperThreads, AnswersTimesOutDisconnectsAndBoundsStuckCallsPerSource) {
    // The limit is one outstanding call per source, so a single stuck call is enough to have the
    // next one refused.
    HelperThreads runner("io-probe-t2", probe_limits(1));
    const HelperCall s{.source = "s"};
    using R = IoResult<int>;
    EXPECT_EQ(run_on_helpers<int>(
                  runner, [] { return R(7); }, 5s, s),
              R(7));
    EXPECT_EQ(run_on_helpers<int>(
                  runner, [] { return R(std::unexpected("own")); }, 5s, s),
              R(std::unexpected("own")));
    // A call that throws gives its place back too; otherwise the held call below would be refused
    // and not time out.
    EXPECT_EQ(run_on_helpers<int>(
                  runner, []() -> R { throw std::runtime_error("x"); }, 5s, s),
              R(std::unexpected(kIoWorkerDisconnected)));

    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    auto stuck = call_held_by(runner, gate, 1s, s);
    EXPECT_EQ(stuck, R(std::unexpected("timed out after 1s")));
    // The time-out has answered the caller, but the call has not returned and still takes up the
    // source's only place.
    EXPECT_EQ(runner.outstanding("s"), 1u);
    auto refused = run_on_helpers<int>(
        runner, [] { return R(2); }, 5s, s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "1 probes of this source are still blocked; not starting another");
    // Another source is not held up, nor is a call of none.
    EXPECT_EQ(run_on_helpers<int>(runner, [] { return R(3); }, 5s, {.source = "other"}), R(3));
    EXPECT_EQ(run_on_helpers<int>(
                  runner, [] { return R(6); }, 5s),
              R(6));
    release.set_value();
    // The place is freed when the call returns, a moment after the gate opens, so the count is
    // polled.
    EXPECT_TRUE(velmora::test::eventually([&] { return runner.outstanding("s") == 0; }));
    EXPECT_EQ(run_on_helpers<int>(
                  runner, [] { return R(4); }, 5s, s),
              R(4));
}

// A caller that goes away stops waiting at once and hears "io worker
// disconnected"; the call still counts against its source until it returns.
TEST(HelperThreads, AnAbandonedWaitEndsBeforeItsTimeOut) {
    HelperThreads runner("io-probe-t3", probe_limits(8));
    std::atomic<bool> abandon{false};
    std::promise<void> release, entered;
    std::shared_future<void> gate = release.get_future().share();
    // The wait runs on another thread so that the test can set the flag while it is in progress.
    auto waiting = std::async(std::launch::async, [&] {
        return run_on_helpers<int>(runner,
                                   [gate, &entered] {
                                       entered.set_value();
                                       gate.wait();
                                       return IoResult<int>(1);
                                   },
                                   600s, {.source = "s", .abandon = &abandon});
    });
    // The flag must be set only once the call is running; otherwise the test would not show that a
    // running call stays counted after its caller has left.
    entered.get_future().wait();
    const auto start = std::chrono::steady_clock::now();
    abandon = true;
    EXPECT_EQ(waiting.get(), IoResult<int>(std::unexpected(kIoWorkerDisconnected)));
    // The call's own limit is 600 s, so an end within 60 s can only come from the flag.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_EQ(runner.outstanding("s"), 1u);
    release.set_value();
    EXPECT_TRUE(velmora::test::eventually([&] { return runner.outstanding("s") == 0; }));
}

TEST(ContentHash, EqualsB3sum) {
    auto io = io_set();
    velmora::test::TempEnv env;
    std::mt19937 rng(7);
    // The sizes cover the empty file and both sides of BLAKE3's 1024-byte chunk: 1024 bytes fill
    // one chunk and 1025 need a second. 65536 * 3 + 17 gives 196625 bytes, no multiple of a chunk.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1024}, std::size_t{1025},
                             std::size_t{65536 * 3 + 17}, std::size_t{1 << 20}}) {
        std::string data(size, '\0');
        for (auto& c : data) c = static_cast<char>(rng());
        auto p = env.root() / ("f" + std::to_string(size));
        test::write_file(p, data);
        auto h = hash_io_file(io, p, 30s);
        ASSERT_TRUE(h) << h.error().message;
        EXPECT_EQ(core::to_hex(*h), b3sum(p)) << size;
    }
    auto missing = hash_io_file(io, env.root() / "nope", 5s);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("No such file"), std::string::npos);
}

TEST(IntegrationContentHash, TwoGibSparseFileHashesWithFlatMemory) {
    auto io = io_set();
    velmora::test::TempEnv env;
    auto p = env.root() / "big.wav";
    test::write_file(p, "RIFF");
    // 2 << 30 is 2147483648, one more than a 32-bit int holds, hence the wide type.
    std::filesystem::resize_file(p, std::uintmax_t{2} << 30);  // sparse
    long before = peak_rss_kib();
    auto h = hash_io_file(io, p, 600s);
    ASSERT_TRUE(h) << h.error().message;
    // Read before b3sum is called, so its memory use cannot count against the hash.
    long after = peak_rss_kib();
    // The allowance is 64 MiB. Reading the 2 GiB file into memory as a whole would exceed it about
    // 32 times.
    EXPECT_LT(after - before, 64 * 1024) << "peak RSS grew by " << (after - before) << " KiB";
    EXPECT_EQ(core::to_hex(*h), b3sum(p));
}

TEST(EntryMetadata, LinksAreNotFollowedAndTimesAreRfc3339) {
    auto io = io_set();
    velmora::test::TempEnv env;
    auto f = env.root() / "a.flac";
    test::write_file(f, "12345");
    // 1'700'000'000 s after the epoch is 22:13:20 UTC on 14 November 2023, and the half second
    // must come out as .500.
    test::set_mtime(f, 1'700'000'000, 500'000'000);
    std::filesystem::create_symlink(f, env.root() / "link.flac");
    auto m = walk_io_entry_metadata(io, f, "a.flac", 5s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->size, 5u);
    EXPECT_FALSE(m->is_symlink);
    EXPECT_EQ(file_time_text(m->mtime_sec, m->mtime_nsec), "2023-11-14T22:13:20.500+00:00");
    auto l = walk_io_entry_metadata(io, env.root() / "link.flac", "link.flac", 5s);
    // The read of a link succeeds and describes the link itself; the file it points to would give
    // false here.
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->is_symlink);
    auto gone = walk_io_entry_metadata(io, env.root() / "gone", "gone", 5s);
    // The message names the label passed in, not the full path.
    EXPECT_EQ(gone.error(), "metadata failed for gone: No such file or directory");
}

TEST(FileTimeText, FractionDigitsAsNeeded) {
    // The fraction has 0, 3, 6 or 9 digits, as few as keep the value. Nanoseconds count forward
    // even before the epoch: -1 s plus 500'000'000 ns is half a second before 1970, written
    // 23:59:59.500.
    struct Case {
        std::int64_t sec;
        std::int64_t nsec;
        const char* text;
    } cases[] = {
        {0, 0, "1970-01-01T00:00:00+00:00"},
        {1, 120'000'000, "1970-01-01T00:00:01.120+00:00"},
        {1, 123'456'000, "1970-01-01T00:00:01.123456+00:00"},
        {1, 123'456'789, "1970-01-01T00:00:01.123456789+00:00"},
        {-1, 500'000'000, "1969-12-31T23:59:59.500+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(file_time_text(c.sec, c.nsec), c.text);
}

TEST(DirIdentityRead, SameDirectorySameInodeAndPathFallback) {
    auto io = io_set();
    velmora::test::TempEnv env;
    auto d = env.root() / "d";
    std::filesystem::create_directories(d);
    auto a = read_dir_identity(io, d, 5s);
    // The extra dot makes another spelling of the same directory. The identities are equal because
    // they come from the inode and not from the path text.
    auto b = read_dir_identity(io, env.root() / "." / "d", 5s);
    EXPECT_TRUE(std::holds_alternative<DirIdentity::Inode>(a.value));
    EXPECT_EQ(a, b);
    // The function returns an identity and no error: a directory that cannot be read is identified
    // by its path.
    auto missing = read_dir_identity(io, env.root() / "missing", 5s);
    ASSERT_TRUE(std::holds_alternative<DirIdentity::Path>(missing.value));
    EXPECT_EQ(missing.debug(), "Path(\"" + (env.root() / "missing").string() + "\")");
}

}  // namespace
}  // namespace velmora::engine::scanner
