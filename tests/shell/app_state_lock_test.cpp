#include "shell/app_state_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.hpp"
#include "core/runtime.hpp"

namespace velmora::shell {
namespace {
using namespace std::chrono_literals;

std::shared_ptr<AppStateLock> fresh_state() {
    return std::make_shared<AppStateLock>(AppState{});
}

void poison(AppStateLock& s) {
    try {
        auto g = s.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
}

TEST(AppStateLock, RecordsHolderWhileHeldAndForgetsItAfter) {
    auto s = fresh_state();
    EXPECT_EQ(lock_holder_summary(), "unknown");
    // Held time from a clock the test moves.
    auto saved = core::default_clock().steady;
    std::atomic<std::int64_t> now_ms{1'000'000};
    core::replaceable_default_clock().steady = [&] {
        return core::SteadyTime(std::chrono::milliseconds(now_ms.load()));
    };
    std::promise<void> locked, release;
    std::thread holder([&] {
        auto g = s->lock();
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    now_ms += 300;
    const auto summary = lock_holder_summary();
    EXPECT_NE(summary.find("name=unnamed"), std::string::npos) << summary;
    EXPECT_NE(summary.find("site="), std::string::npos);
    EXPECT_NE(summary.find("app_state_lock_test.cpp:"), std::string::npos)
        << "site names the caller: " << summary;
    auto ms = std::stoll(summary.substr(summary.find("held_for_ms=") + 12));
    EXPECT_EQ(ms, 300);
    EXPECT_TRUE(summary.starts_with("thread=ThreadId(")) << summary;

    auto report = log_lock_contention_backtraces("lock_state_for_transport");
    EXPECT_NE(report.find("[AppState-lock] TIMEOUT reason=lock_state_for_transport"), std::string::npos);
    EXPECT_NE(report.find("[AppState-lock] HOLDER thread="), std::string::npos);

    release.set_value();
    holder.join();
    core::replaceable_default_clock().steady = saved;
    EXPECT_EQ(lock_holder_summary(), "unknown");
}

TEST(AppStateLock, NamedThreadIsReportedByName) {
    auto s = fresh_state();
    std::string seen;
    std::thread t([&] {
        core::set_thread_name("disc-worker");
        auto g = s->lock();
        seen = lock_holder_summary();
    });
    t.join();
    EXPECT_NE(seen.find("name=disc-worker"), std::string::npos) << seen;
}

TEST(AppStateLock, TryLockNeverWaits) {
    auto s = fresh_state();
    {
        auto g = try_lock_app_state(*s);
        ASSERT_TRUE(g);
        EXPECT_NE(lock_holder_summary().find("app_state_lock_test.cpp"), std::string::npos);
        // Same thread again: busy, no deadlock, record untouched.
        const auto before = lock_holder_summary();
        EXPECT_FALSE(try_lock_app_state(*s));
        std::thread other([&] { EXPECT_FALSE(try_lock_app_state(*s)); });
        other.join();
        EXPECT_EQ(lock_holder_summary().substr(0, 40), before.substr(0, 40));
    }
    EXPECT_EQ(lock_holder_summary(), "unknown");
}

TEST(AppStateLock, PoisonBehaviours) {
    auto s = fresh_state();
    poison(*s);
    ASSERT_TRUE(s->poisoned());
    auto refused = s->lock_or_error();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "poisoned lock: another task failed inside");
    EXPECT_THROW(s->lock_or_terminate(), core::BrokenInvariant);
    {
        auto g = try_lock_app_state(*s);
        ASSERT_TRUE(g) << "try-lock hands out a poisoned state like a clean one";
    }
    {
        auto g = s->lock_take_over();
        EXPECT_TRUE(g.was_poisoned());
    }
    EXPECT_TRUE(s->poisoned()) << "the mark is never cleared";
}

// A guard taken while its thread already unwinds does not poison at release.
struct TakesGuardInDestructor {
    AppStateLock* s;
    ~TakesGuardInDestructor() {
        auto g = try_lock_app_state(*s);
        EXPECT_TRUE(g && g->panicking_at_acquire());
    }
};

TEST(AppStateLock, GuardTakenDuringUnwindingDoesNotPoison) {
    auto s = fresh_state();
    try {
        TakesGuardInDestructor t{s.get()};
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(s->poisoned());
    try {
        auto g = try_lock_app_state(*s);
        throw std::runtime_error("y");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(s->poisoned());
}

// Runs lock_state_for_transport on a one-thread runtime next to a task that
// counts how often the runtime let it run while the take was in progress.
struct TransportTake {
    std::optional<core::Result<AppStateGuard>> result;
    int other_task_turns = 0;
};
TransportTake take_for_transport(AppStateLock& s) {
    namespace asio = boost::asio;
    asio::io_context io;
    TransportTake out;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            out.result.emplace(co_await lock_state_for_transport(s));
            done = true;
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (!done) {
                ++out.other_task_turns;
                co_await asio::post(io, asio::use_awaitable);
            }
        },
        asio::detached);
    io.run();
    return out;
}

TEST(TransportStateLock, HeldForTheWholeTakeFailsAfterTheBoundYieldingEvery64thAttempt) {
    auto s = fresh_state();
    {
        auto held = s->lock();
        const auto holder = lock_holder_summary();
        const auto holder_without_age = holder.substr(0, holder.find("held_for_ms="));
        auto take = take_for_transport(*s);
        ASSERT_TRUE(take.result && !*take.result);
        const auto& text = take.result->error().message;
        EXPECT_TRUE(
            text.starts_with("AppState lock timeout — transport path blocked on main-thread state holder (" +
                             holder_without_age + "held_for_ms="))
            << text;
        EXPECT_TRUE(text.ends_with(")"));
        // 20000 attempts, a yield after attempts 64, 128, ... 19968.
        EXPECT_EQ(take.other_task_turns, 312);
    }
    // No holder recorded: the description is "unknown".
    std::promise<void> locked, release;
    std::thread raw([&] {
        auto g = s->lock();
        clear_lock_holder();
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    auto take = take_for_transport(*s);
    release.set_value();
    raw.join();
    ASSERT_TRUE(take.result && !*take.result);
    EXPECT_EQ(take.result->error().message,
              "AppState lock timeout — transport path blocked on main-thread state holder (unknown)");
}

TEST(TransportStateLock, PoisonedLockIsTakenAtOnceAndStaysMarked) {
    auto s = fresh_state();
    poison(*s);
    auto take = take_for_transport(*s);
    ASSERT_TRUE(take.result && *take.result);
    EXPECT_TRUE((*take.result)->was_poisoned());
    EXPECT_EQ(take.other_task_turns, 0) << "taken on the first attempt, without a yield";
    take.result.reset();
    EXPECT_TRUE(s->poisoned());
    EXPECT_FALSE(s->lock_or_error());
}

TEST(AppStateLock, StripFileUrlPrefix) {
    EXPECT_EQ(strip_file_url_prefix("file://"), "");
    EXPECT_EQ(strip_file_url_prefix("file:///C:/x.flac"), "/C:/x.flac");
    EXPECT_EQ(strip_file_url_prefix("FILE://x"), std::nullopt);
    EXPECT_EQ(strip_file_url_prefix("file:/x"), std::nullopt);
}

}  // namespace
}  // namespace velmora::shell
