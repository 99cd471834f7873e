/*
 * Checks a mutex-protected value that remembers when a holder failed, and the record that tells
 * who holds a lock. A guard released by an exception poisons its value for good, and each way of
 * locking answers that differently: take-over reports it through a flag, lock_or_error returns an
 * error, and lock_or_terminate throws. The holder tests set and clear the record by hand or by
 * scope and read it from the same or another thread, with latches or joins fixing the order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/lock_holder.hpp"
#include "core/runtime.hpp"

namespace velmora::core {
namespace {

// Poisons `g` the way a failing holder does: an exception unwinds through a
// live guard.
template <class T>
void poison(Guarded<T>& g) {
    // The guard is destroyed while the exception leaves the block, before the handler runs. The
    // value is left at T{}, so a Guarded<int> that held 7 then holds 0.
    try {
        auto lk = g.lock_take_over();
        *lk = T{};
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
}

TEST(Guarded, ExceptionWhileHeldPoisonsButNormalReleaseDoesNot) {
    Guarded<int> g(1);
    {
        auto lk = g.lock_take_over();
        *lk = 2;
    }
    EXPECT_FALSE(g.poisoned());
    poison(g);
    EXPECT_TRUE(g.poisoned());
}

TEST(Guarded, GuardCreatedDuringUnwindingDoesNotPoison) {
    Guarded<int> g(1);
    struct Cleanup {
        Guarded<int>* g;
        // Runs while "unrelated" is already unwinding, so the guard is both created and released
        // with an exception in flight. Asking at release only whether one is active would poison
        // the value wrongly; what matters is whether it began while the guard was held.
        ~Cleanup() {
            auto lk = g->lock_take_over();
            *lk = 5;
        }
    };
    try {
        Cleanup c{&g};
        throw std::runtime_error("unrelated");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(g.poisoned());
    EXPECT_EQ(*g.lock_take_over(), 5);
}

TEST(Guarded, LockOrErrorRefusesAPoisonedValueWithTheText) {
    Guarded<int> g(1);
    // The guard is a temporary that ends with this statement, which leaves the lock free for
    // poison().
    ASSERT_TRUE(g.lock_or_error());
    poison(g);
    auto r = g.lock_or_error();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "poisoned lock: another task failed inside");
    EXPECT_TRUE(g.poisoned());  // refusing does not clear it
}

TEST(Guarded, TakeOverReportsThePoisonAndKeepsIt) {
    Guarded<int> g(7);
    poison(g);
    bool was = false;
    {
        auto lk = g.lock_take_over(&was);
        EXPECT_TRUE(was);
        EXPECT_EQ(*lk, 0);  // the failed holder's write is visible
    }
    // A take-over does not make the value trustworthy again: later holders
    // of every kind still learn of the failure.
    EXPECT_TRUE(g.poisoned());
    // Cleared before each call, so a true afterwards must come from that call.
    was = false;
    g.lock_take_over(&was);
    EXPECT_TRUE(was);
    was = false;
    ASSERT_TRUE(g.try_lock_take_over(&was).has_value());
    EXPECT_TRUE(was);
    EXPECT_FALSE(g.lock_or_error());
    EXPECT_THROW(g.lock_or_terminate(), BrokenInvariant);
}

TEST(Guarded, TerminateBehaviourEndsTheTaskAsABrokenInvariant) {
    Guarded<int> g(1);
    EXPECT_NO_THROW(g.lock_or_terminate());
    poison(g);
    EXPECT_THROW(g.lock_or_terminate(), BrokenInvariant);
    // The mutex was released by the throwing call.
    EXPECT_TRUE(g.try_lock_take_over().has_value());
}

TEST(Guarded, TryLockFailsWhileAnotherThreadHolds) {
    Guarded<int> g(1);
    // held proves that the thread owns the lock before the try, and release keeps it owned until
    // the try has failed.
    std::latch held(1), release(1);
    std::jthread holder([&] {
        auto lk = g.lock_take_over();
        held.count_down();
        release.wait();
    });
    held.wait();
    EXPECT_FALSE(g.try_lock_take_over().has_value());
    release.count_down();
    holder.join();
    // Starts as true, so the check below shows that the call writes false for a value that isn't
    // poisoned.
    bool was = true;
    auto lk = g.try_lock_take_over(&was);
    ASSERT_TRUE(lk.has_value());
    EXPECT_FALSE(was);
}

TEST(LockHolder, RecordsWhoHoldsAndForgetsOnRelease) {
    LockHolderRecord record;
    Guarded<int> g(0);
    EXPECT_FALSE(record.snapshot());
    EXPECT_EQ(record.describe(), "");
    std::latch held(1), release(1);
    std::jthread holder = spawn_named_thread("state-writer", [&](std::stop_token) {
        auto lk = g.lock_take_over();
        // Declared after the guard and so destroyed before it: the record is cleared while the
        // lock is still held, and can't wipe the entry of the next holder.
        LockHolderScope scope(record, "app_state");
        held.count_down();
        release.wait();
    });
    held.wait();
    auto snap = record.snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->thread_name, "state-writer");
    EXPECT_EQ(snap->lock_name, "app_state");
    // The recorded location is the caller's, in this test, not a line inside the lock_holder
    // header.
    EXPECT_NE(std::string(snap->location.file_name()).find("guarded_test.cpp"), std::string::npos);
    EXPECT_GT(snap->frame_count, 0u);
    EXPECT_LE(std::chrono::system_clock::now() - snap->acquired_at, std::chrono::minutes(1));
    std::string text = record.describe();
    EXPECT_NE(text.find("lock 'app_state' held by thread 'state-writer' (ThreadId("), std::string::npos)
        << text;
    EXPECT_NE(text.find("guarded_test.cpp:"), std::string::npos) << text;
    EXPECT_NE(text.find("#0 "), std::string::npos) << text;
    release.count_down();
    holder.join();
    EXPECT_FALSE(record.snapshot());
}

TEST(LockHolder, SummaryNamesThreadSiteAndHeldTime) {
    LockHolderRecord record;
    EXPECT_EQ(record.summary(), "unknown");
    auto saved = default_clock().steady;
    SteadyTime t0{};
    SteadyTime now = t0;
    replaceable_default_clock().steady = [&] { return now; };
    std::string summary;
    std::string other_summary;
    // A plain jthread gets no name and is reported as unnamed, in contrast to the main thread
    // further down.
    std::jthread unnamed([&] {
        record.record("app_state");
        now = t0 + std::chrono::milliseconds(1500);
        other_summary = record.summary();
        record.clear();
    });
    // The join comes before now and record are used again, so the two threads don't touch them at
    // the same time.
    unnamed.join();
    now = t0;
    // The statement below works out this line's number as __LINE__ - 1, so nothing may be put
    // between the two.
    record.record("app_state");
    const int line = __LINE__ - 1;
    // The extra 999 microseconds are cut off, not rounded up: the summary still says 1500.
    now = t0 + std::chrono::milliseconds(1500) + std::chrono::microseconds(999);
    summary = record.summary();
    record.clear();
    // The replacement clock refers to the local now, so it must not outlive this test.
    replaceable_default_clock().steady = saved;

    EXPECT_TRUE(other_summary.starts_with("thread=ThreadId(")) << other_summary;
    EXPECT_NE(other_summary.find(") name=unnamed site="), std::string::npos) << other_summary;
    EXPECT_TRUE(other_summary.ends_with(" held_for_ms=1500")) << other_summary;
    EXPECT_NE(summary.find(" name=main site="), std::string::npos) << summary;
    EXPECT_NE(summary.find("guarded_test.cpp:" + std::to_string(line) + " held_for_ms=1500"),
              std::string::npos)
        << summary;
    // The first word is thread=ThreadId(...), which has to differ between the two threads.
    EXPECT_NE(summary.substr(0, summary.find(' ')), other_summary.substr(0, other_summary.find(' ')));
    EXPECT_EQ(record.summary(), "unknown");
}

TEST(LockHolder, BacktraceCanBeLeftOut) {
    // With false the holder is still recorded, but without stack frames.
    LockHolderRecord record(false);
    record.record("quiet");
    auto snap = record.snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->frame_count, 0u);
    record.clear();
    EXPECT_FALSE(record.snapshot());
}

}  // namespace
}  // namespace velmora::core
