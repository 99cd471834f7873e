// The refresh signals and the token watch are sent to from threads other than
// the one whose coroutine waits (the reload runs on the blocking pool, the
// runtime has several workers). A sender that races the waiter must still end
// its wait: one send per round, the next only after the waiter woke, so a
// lost wake-up leaves the waiter to its bound.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "auth/refresh_signals.hpp"
#include "auth/token_watch.hpp"

namespace velmora::auth {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int kRounds = 20000;
// Only a lost wake-up reaches it.
constexpr auto kBound = 30s;

struct Case {
    const char* name;
    // Sends once; false when the send was refused.
    std::function<bool()> send;
    // Waits once: true when woken by a send.
    std::function<asio::awaitable<bool>()> wait;
};

void ping_pong(asio::io_context& io, const Case& c) {
    std::atomic<int> woken{0};
    std::atomic<bool> missed{false};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kRounds; ++i) {
                if (!co_await c.wait()) {
                    missed = true;
                    co_return;
                }
                woken = i + 1;
            }
        },
        asio::detached);
    std::thread waiter([&] { io.run(); });
    int refused = 0;
    for (int i = 0; i < kRounds && !missed; ++i) {
        if (!c.send()) ++refused;
        // Sends as soon as the waiter woke, while it goes back to its wait:
        // the moment a racing send used to be lost. The waiter reports a miss
        // at its own bound; this one covers a waiter that stopped.
        const auto deadline = std::chrono::steady_clock::now() + 2 * kBound;
        while (woken.load() <= i && !missed) {
            if (std::chrono::steady_clock::now() > deadline) missed = true;
            std::this_thread::yield();
        }
    }
    io.stop();
    waiter.join();
    EXPECT_FALSE(missed.load()) << c.name << ": a send did not end the wait";
    EXPECT_EQ(refused, 0) << c.name;
    EXPECT_EQ(woken.load(), kRounds) << c.name;
}

TEST(WakeAcrossThreads, EverySendFromAnotherThreadEndsTheWait) {
    {
        asio::io_context io;
        RefreshSignals signals(io.get_executor());
        ping_pong(io, {"refresh signals", [&] { return signals.try_signal(); },
                       [&] { return signals.wait_for(kBound); }});
    }
    {
        asio::io_context io;
        TokenWatch watch(io.get_executor());
        int n = 0;
        ping_pong(io, {"token watch",
                       [&] {
                           watch.send("token-" + std::to_string(++n));
                           return true;
                       },
                       [&]() -> asio::awaitable<bool> {
                           co_return co_await watch.wait_changed(kBound) == TokenWatch::Wake::Changed;
                       }});
    }
}

}  // namespace
}  // namespace velmora::auth
