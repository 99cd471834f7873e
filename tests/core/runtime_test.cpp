/*
 * Tests the worker runtime, the elastic pool for blocking calls and named threads, mostly by
 * handing over work and waiting for a promise, latch or atomic that the work sets. The
 * single-thread set-ups are deliberate: when one thread must take the next job, that job proves
 * the thread survived the one before. Waits on futures are mostly bounded at 120 seconds, so a
 * lost task shows as a failure rather than a hang. States without an event to wait for, such as a
 * thread count going down, are polled with eventually().
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <set>
#include <stdexcept>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking_call.hpp"
#include "core/diagnostic_log.hpp"
#include "core/elastic_pool.hpp"
#include "core/runtime.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"
#include "support/threads.hpp"

namespace velmora::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Asks the kernel rather than the program's own record of the name. Linux keeps 15 bytes and a
// terminator, so the buffer has room to spare.
std::string kernel_thread_name() {
    char buf[32] = {};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    return buf;
}

TEST(Runtime, WorkersAreNamedAndShareTheIoContext) {
    Runtime rt("unit-rt", 2, 1);
    std::mutex m;
    // A set, so the eight entries collapse to one if the workers share a name; which worker ran
    // which task does not matter.
    std::set<std::string> names;
    std::latch done(8);
    for (int i = 0; i < 8; ++i) {
        asio::post(rt.io(), [&] {
            {
                std::lock_guard lk(m);
                names.insert(current_thread_name());
            }
            // Counted down only after the insert, so once wait() returns no handler still touches
            // the set, and it can be read without the lock.
            done.count_down();
        });
    }
    done.wait();
    EXPECT_EQ(names, std::set<std::string>{"unit-rt"});
}

TEST(Runtime, RunsCoroutinesWithTimers) {
    Runtime rt("coro-rt", 1, 1);
    std::promise<int> result;
    asio::co_spawn(
        rt.io(),
        [&]() -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
            co_await t.async_wait(asio::use_awaitable);
            result.set_value(42);
        },
        asio::detached);
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(120s), std::future_status::ready);
    EXPECT_EQ(f.get(), 42);
}

TEST(Runtime, BlockingPoolRunsOffTheWorkers) {
    Runtime rt("io-rt", 1, 2);
    std::promise<std::string> where;
    rt.post_blocking([&] { where.set_value(current_thread_name()); });
    auto f = where.get_future();
    ASSERT_EQ(f.wait_for(120s), std::future_status::ready);
    // current_thread_name() on a worker gives the runtime's name, so any other name means the job
    // ran elsewhere.
    EXPECT_NE(f.get(), "io-rt");
}

TEST(Runtime, AThrowingHandlerDoesNotStopTheWorker) {
    Runtime rt("survive-rt", 1, 1);
    // One worker and one blocking thread: the jobs posted after these two can only finish if the
    // same threads are still taking work.
    asio::post(rt.io(), [] { throw std::runtime_error("handler failed"); });
    rt.post_blocking([] { throw std::runtime_error("blocking job failed"); });
    std::promise<void> after;
    asio::post(rt.io(), [&] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(120s), std::future_status::ready);
    std::promise<void> after_blocking;
    rt.post_blocking([&] { after_blocking.set_value(); });
    EXPECT_EQ(after_blocking.get_future().wait_for(120s), std::future_status::ready);
}

TEST(Runtime, StopFromInsideAWorkerReturns) {
    auto rt = std::make_unique<Runtime>("stop-rt", 2, 1);
    std::promise<void> stopped;
    asio::post(rt->io(), [&] {
        // A thread cannot join itself, so the call has to return with this worker still running
        // and leave its join for the destruction below.
        rt->stop();
        stopped.set_value();
    });
    ASSERT_EQ(stopped.get_future().wait_for(120s), std::future_status::ready);
    rt.reset();  // joins the rest, the stopping worker too; must not hang or throw
    // A joined thread can stay listed for a moment: the kernel wakes the
    // joiner before it takes the thread's entry away.
    EXPECT_TRUE(velmora::test::eventually([] { return velmora::test::threads_named_from("stop-rt") == 0; }))
        << "every worker joined";
}

// Calls that block get a thread each up to the cap, the next one queues
// until a thread is free, extra threads end once idle, and an awaiting
// coroutine gets the value or the exception back on its own executor.
TEST(ElasticPool, GrowsPerBlockedCallUpToTheCapAndShrinksWhenIdle) {
    // At least 1 thread, at most 4, and an extra thread ends after 20 ms without work.
    ElasticPool pool("elastic-test", 1, 4, Millis{20});
    std::promise<void> release;
    // Shared, because all five jobs wait for the same release; each captures its own copy of the
    // future.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0}, done{0};
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(pool.submit([&, released] {
            ++started;
            released.wait();
            ++done;
        }));
    // All four threads are now held inside released.wait(), so the counts below cannot change
    // before release.set_value().
    ASSERT_TRUE(velmora::test::eventually([&] { return started.load() == 4; }));
    EXPECT_EQ(pool.thread_count(), 4u);
    EXPECT_EQ(pool.busy_count(), 4u);
    EXPECT_EQ(started.load(), 4) << "the fifth call waits for a free thread";
    release.set_value();
    ASSERT_TRUE(velmora::test::eventually([&] { return done.load() == 5; }));
    EXPECT_TRUE(velmora::test::eventually([&] { return pool.thread_count() == 1; }));
    EXPECT_EQ(pool.peak_thread_count(), 4u);
    EXPECT_EQ(pool.busy_count(), 0u);

    // Has no thread of its own: io.run() below resumes the coroutine on the test's thread, so
    // value and failure need no lock. run() returns when no work is left, so a pending pool call
    // must keep the context busy, or it would return with value still unset.
    asio::io_context io;
    std::optional<int> value;
    std::string failure;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            value = co_await on_elastic_pool(pool, [] { return 42; });
            try {
                (void)co_await on_elastic_pool(pool, []() -> int { throw std::runtime_error("boom"); });
            } catch (const std::exception& e) {
                failure = e.what();
            }
        },
        asio::detached);
    io.run();
    EXPECT_EQ(value, 42);
    EXPECT_EQ(failure, "boom");
    pool.stop();
    // After stop() a job is refused with false instead of being queued with nobody to run it.
    EXPECT_FALSE(pool.submit([] {}));
}

// A caller cancelled from its own strand while its call runs on the
// blocking pool (a poll replaced during its read): the call runs to its end
// and the caller then ends with operation_aborted, its cancellation slot
// left alone. An awaited co_spawn re-posted the emission to the pool, where
// it could run after the finished call had cleared the slot.
TEST(Runtime, ACallerCancelledDuringItsBlockingCallEndsOnceTheCallReturns) {
    Runtime runtime("cancel-rt", 2, 2);
    // Held by shared_ptr in the coroutine, its completion handler and the posted emission, so the
    // signal and the promises last until the last of them is gone.
    struct Round {
        std::promise<void> entered;
        std::promise<void> cancelled;
        asio::cancellation_signal cancel;
        std::atomic<bool> call_done{false}, went_on{false}, aborted{false}, ended{false};
    };
    // The order being tested is a race between threads, so one round proves little; many rounds
    // give a bad interleaving the chance to show.
    for (int i = 0; i < 300; ++i) {
        auto round = std::make_shared<Round>();
        auto strand = asio::make_strand(runtime.io());
        auto cancelled = round->cancelled.get_future().share();
        asio::co_spawn(
            strand,
            [&runtime, round, cancelled]() -> asio::awaitable<void> {
                (void)co_await on_blocking_pool(runtime, [&] {
                    // Tells the test that the call is running, so the cancellation cannot arrive
                    // before it has begun.
                    round->entered.set_value();
                    cancelled.wait();
                    round->call_done = true;
                    return 0;
                });
                // Must not be reached: the cancellation surfaces as an exception from the co_await
                // above, although the call itself returned 0.
                round->went_on = true;
            },
            asio::bind_cancellation_slot(round->cancel.slot(), [round](std::exception_ptr e) {
                try {
                    if (e) std::rethrow_exception(e);
                } catch (const boost::system::system_error& err) {
                    round->aborted = err.code() == asio::error::operation_aborted;
                }
                // Set last, so that a test thread which sees it also sees the final values of the
                // other flags.
                round->ended = true;
            }));
        round->entered.get_future().wait();
        // A cancellation signal is not thread-safe, so it is emitted on the strand its coroutine
        // runs on. Emitting before cancelled is set means that the blocking call is still waiting
        // when the cancellation arrives.
        asio::post(strand, [round] {
            round->cancel.emit(asio::cancellation_type::all);
            round->cancelled.set_value();
        });
        ASSERT_TRUE(velmora::test::eventually([&] { return round->ended.load(); })) << "round " << i;
        EXPECT_TRUE(round->call_done) << "round " << i;
        EXPECT_TRUE(round->aborted) << "round " << i;
        EXPECT_FALSE(round->went_on) << "round " << i;
    }
}

TEST(NamedThread, SetsTheKernelNameTruncatedTo15Bytes) {
    std::promise<std::pair<std::string, std::string>> names;
    auto t = spawn_named_thread("velmora-baton-bridge", [&](std::stop_token) {
        names.set_value({current_thread_name(), kernel_thread_name()});
    });
    auto [full, kernel] = names.get_future().get();
    EXPECT_EQ(full, "velmora-baton-bridge");
    // The first 15 of 20 characters: "velmora-baton-" is 14, and one letter more fits.
    EXPECT_EQ(kernel, "velmora-baton-b");
}

TEST(NamedThread, StopTokenEndsTheBody) {
    std::atomic<bool> saw_stop{false};
    {
        auto t = spawn_named_thread("stopper", [&](std::stop_token st) {
            while (!st.stop_requested()) std::this_thread::yield();
            saw_stop = true;
        });
    }  // jthread requests stop and joins
    // Checked after the scope has closed, when the join has made sure that the body ran to its
    // end.
    EXPECT_TRUE(saw_stop);
}

// Runs in a fresh child process so the diagnostic log follows this test's
// environment.
TEST(NamedThread, EscapingExceptionIsReportedAsAPanicAndDoesNotTerminate) {
    // This style starts the test binary anew for the child instead of only forking, so no threads
    // or open logs are carried over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The inner scope joins the worker before the log is opened, so its record is already written.
    // The exit code carries the verdict: 0 if the log holds the panic, its message and the
    // thread's name, otherwise 1.
    EXPECT_EXIT(
        {
            test::TempEnv env;
            {
                auto t = spawn_named_thread(
                    "doomed-worker", [](std::stop_token) { throw std::runtime_error("boom in worker"); });
            }
            std::ifstream in(diagnostic_log_path());
            std::string text((std::istreambuf_iterator<char>(in)), {});
            bool ok = text.find("\"panic\"") != std::string::npos &&
                      text.find("boom in worker") != std::string::npos &&
                      text.find("doomed-worker") != std::string::npos;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmora::core
