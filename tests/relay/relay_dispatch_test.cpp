// Remote transport commands answered through the local transport runner.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "relay/relay_dispatch.hpp"

namespace velmora::relay {
namespace {
using namespace std::chrono_literals;

struct Harness {
    explicit Harness(RelayDispatchTimings timings = {})
        : dispatch(runtime,
                   RelayDispatchPeers{
                       [this](std::string command,
                              core::Json args) -> boost::asio::awaitable<core::Result<core::Json>> {
                           {
                               std::lock_guard lk(mutex);
                               seen.emplace_back(command, args);
                           }
                           if (command == "hang") {
                               // Waits until the test ends (the runtime's stop drops it).
                               boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                                               std::chrono::hours(1));
                               co_await never.async_wait(boost::asio::use_awaitable);
                           }
                           if (command == "fail") co_return core::fail("Renderer r9 not found");
                           co_return core::Json{{"state", "PLAYING"}};
                       },
                       [this](std::string_view reason, std::string_view command) {
                           std::lock_guard lk(mutex);
                           beacons.push_back(std::string(reason) + " " + std::string(command));
                       }},
                   timings) {}

    std::string handle(std::string text) {
        auto reply = boost::asio::co_spawn(runtime.io(), dispatch.handle_transport_command(text),
                                           boost::asio::use_future)
                         .get();
        return reply ? core::dump_compact(*reply) : "none";
    }

    core::Runtime runtime{"relay-test", 2, 2};
    std::mutex mutex;
    std::vector<std::pair<std::string, core::Json>> seen;
    std::vector<std::string> beacons;
    RelayDispatch dispatch;
};

TEST(RelayDispatch, AnswersWellFormedCommandsOnly) {
    Harness h;
    const struct {
        const char* frame;
        const char* reply;
    } cases[] = {
        {R"({"type":"transport_command","command":"pause","correlation_id":"c1"})",
         R"({"correlation_id":"c1","ok":true,"result":{"state":"PLAYING"},"type":"transport_result"})"},
        {R"({"type":"transport_command","command":"fail","correlation_id":"c2","args":{"rendererId":"r9"}})",
         R"({"correlation_id":"c2","error":"Renderer r9 not found","ok":false,"type":"transport_result"})"},
        {R"({"type":"transport_command","command":"pause"})", "none"},
        {R"({"type":"transport_command","command":"pause","correlation_id":7})", "none"},
        {R"({"type":"other","command":"pause","correlation_id":"c3"})", "none"},
        {"not json", "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(h.handle(c.frame), c.reply) << c.frame;
    std::lock_guard lk(h.mutex);
    ASSERT_EQ(h.seen.size(), 2u);
    EXPECT_EQ(h.seen[0].second, core::Json::object());
    EXPECT_EQ(h.seen[1].second, core::Json({{"rendererId", "r9"}}));
    EXPECT_EQ(h.beacons, (std::vector<std::string>{"baton_ws_transport_command pause",
                                                   "baton_ws_transport_command fail"}));
}

TEST(RelayDispatch, ResumeRunsPlayAndAStuckCommandTimesOut) {
    Harness h(RelayDispatchTimings{.reply_wait = 1000ms});
    h.handle(R"({"type":"transport_command","command":"resume","correlation_id":"c1"})");
    EXPECT_EQ(
        h.handle(R"({"type":"transport_command","command":"hang","correlation_id":"c2"})"),
        R"({"correlation_id":"c2","error":"relay dispatch timed out after 1s","ok":false,"type":"transport_result"})");
    std::lock_guard lk(h.mutex);
    std::vector<std::string> names;
    for (const auto& [name, args] : h.seen) names.push_back(name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"hang", "play"}));
}

}  // namespace
}  // namespace velmora::relay
