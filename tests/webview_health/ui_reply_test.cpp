// A reply whose wait ended, by its value or by its bound: the UI step that
// still holds it (and sends late) finds it alive, and it goes when its last
// holder lets it go.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/json.hpp"
#include "support/eventually.hpp"
#include "webview_health/ui_reply.hpp"

namespace velmora::webview_health::test {
namespace {

namespace asio = boost::asio;
using velmora::test::eventually;

TEST(UiReply, EveryHolderFindsTheReplyAliveWhateverEndedTheWait) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

    // Round kinds: sent before the wait, sent while it runs, sent after it timed out.
    constexpr int kRounds = 300;
    std::atomic<int> answered{0};
    std::atomic<int> freed_under_holder{0};
    std::vector<std::weak_ptr<UiReply<core::Json>>> replies(kRounds);
    std::vector<std::shared_ptr<std::atomic<bool>>> waited(kRounds);
    std::vector<std::thread> senders;
    for (int round = 0; round < kRounds; ++round) {
        auto reply = UiReply<core::Json>::make(io.get_executor());
        replies[round] = reply;
        waited[round] = std::make_shared<std::atomic<bool>>(false);
        const int kind = round % 3;
        if (kind == 0) reply->send(core::Json{{"round", round}});
        if (kind != 0)
            senders.emplace_back(
                [reply, kind, &freed_under_holder, weak = replies[round], done = waited[round]] {
                    if (kind == 2) eventually([&] { return done->load(); });
                    // The test's weak pointer keeps the count readable: a reply
                    // released one time too many is gone while this step holds it.
                    if (weak.expired()) {
                        ++freed_under_holder;
                        return;
                    }
                    reply->send(core::Json{{"late", kind == 2}});
                });
        asio::co_spawn(
            io,
            [reply, done = waited[round], &answered]() -> asio::awaitable<void> {
                if (co_await reply->wait(core::Millis(1))) ++answered;
                done->store(true);
            },
            asio::detached);
    }
    for (auto& s : senders) s.join();
    EXPECT_TRUE(eventually([&] {
        for (const auto& w : waited)
            if (!w->load()) return false;
        return true;
    }));
    guard.reset();
    for (auto& t : threads) t.join();
    EXPECT_EQ(freed_under_holder.load(), 0);
    EXPECT_GE(answered.load(), kRounds / 3);      // every value sent before its wait
    EXPECT_LE(answered.load(), 2 * kRounds / 3);  // none sent after its wait
    for (const auto& r : replies) EXPECT_TRUE(r.expired());
}

}  // namespace
}  // namespace velmora::webview_health::test
