// The connect supervisor around sessions of a scripted relay: the
// credentials gate, the delay table, the token removal after a refusal and
// the hold after supersession that only a signal releases.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <regex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/runtime.hpp"
#include "relay/async_wake.hpp"
#include "relay/relay_supervisor.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"

namespace velmora::relay {
namespace {
using namespace std::chrono_literals;
namespace asio = boost::asio;

// The "consecutive_failures=N" values of the delay lines, in order.
std::vector<int> delay_lines(const std::string& log) {
    std::vector<int> out;
    static const std::regex line(R"(\[BATON\] next connect attempt in \d+s \(consecutive_failures=(\d+)\))");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        out.push_back(std::stoi((*it)[1]));
    return out;
}

TEST(RelaySupervisor, WaitsForCredentialsFollowsTheDelayTableAndHoldsAfterSupersession) {
    core::Runtime runtime{"relay-sup-test", 2, 1};
    auto strand = asio::make_strand(runtime.io());
    auto [sender, receiver] = make_wake_channel();
    AsyncWake wake(std::move(receiver), strand);

    std::mutex mutex;
    std::vector<std::string> events;  // in order: sessions, gate refusals, removals, signals
    // The supervisor acts on the ends' codes: texts that name an outcome
    // without its code are plain failures, reworded texts with a code act.
    const std::vector<core::Error> ends{
        core::Error("websocket connect failed: bad relay address wss://r/?token=***&userId=u401"),
        {"the relay refused the access token", "401_unauthorized"},
        core::Error("BATON init ack timeout"),
        core::Error("websocket read: reset"),
        core::Error("websocket closed: code=1000 reason=bridge superseded"),
        {"reconnecting with new credentials", "auth_lifecycle_reconnect"},
        {"a newer connection took over", "bridge_superseded"},
        core::Error("websocket stream ended")};
    int gate_refusals = 2;
    RelaySupervisorPeers peers;
    peers.credentials_ready = [&]() -> core::Status {
        std::lock_guard lk(mutex);
        if (gate_refusals > 0) {
            --gate_refusals;
            events.push_back("gate refused");
            return core::fail("auth.json missing user_id");
        }
        return {};
    };
    peers.machine_id = [] { return std::string("m1"); };
    peers.remove_auth_token = [&] {
        std::lock_guard lk(mutex);
        events.push_back("token removed");
    };
    std::size_t sessions = 0;
    peers.run_session = [&](AsyncWake&) -> asio::awaitable<core::Error> {
        std::lock_guard lk(mutex);
        const auto& end = ends[std::min(sessions, ends.size() - 1)];
        ++sessions;
        events.push_back("session: " + end.text());
        co_return end;
    };
    RelaySupervisor supervisor(std::move(peers),
                               RelaySupervisorTimings{.delays = {1ms, 2ms, 3ms, 4ms}, .gate_recheck = 5ms});
    auto deferred_lines = [] {
        const auto log = test::captured_text_log();
        std::size_t n = 0;
        for (auto at = log.find("[BATON] connect deferred"); at != std::string::npos;
             at = log.find("[BATON] connect deferred", at + 1))
            ++n;
        return n;
    };
    const std::size_t deferred_before = deferred_lines();
    asio::cancellation_signal cancel;
    std::promise<void> ended;
    asio::co_spawn(
        strand, supervisor.run(wake),
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended.set_value(); }));

    auto count = [&] {
        std::lock_guard lk(mutex);
        return sessions;
    };
    ASSERT_TRUE(test::eventually([&] { return count() == 7; }));
    ASSERT_TRUE(test::eventually([&] {
        return test::captured_text_log().find("holding reconnect until auth lifecycle signal") !=
               std::string::npos;
    }));
    {
        std::lock_guard lk(mutex);
        events.push_back("signal");
    }
    sender.bump();
    // Sessions past the script repeat its last end; only the first eight are checked.
    EXPECT_TRUE(test::eventually([&] { return count() >= 8; }));
    asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(ended.get_future().wait_for(60s), std::future_status::ready);

    std::lock_guard lk(mutex);
    if (events.size() > 12) events.resize(12);
    EXPECT_EQ(events,
              (std::vector<std::string>{
                  "gate refused", "gate refused", "session: " + ends[0].text(), "session: " + ends[1].text(),
                  "token removed", "session: " + ends[2].text(), "session: " + ends[3].text(),
                  "session: " + ends[4].text(), "session: " + ends[5].text(), "session: " + ends[6].text(),
                  "signal", "session: " + ends[7].text()}));
    const auto log = test::captured_text_log();
    // 1, 2, 5, 15 s by failures in a row; the lifecycle reconnect resets the count.
    auto delays = delay_lines(log);
    ASSERT_GE(delays.size(), 6u);
    delays.resize(6);
    EXPECT_EQ(delays, (std::vector<int>{1, 2, 3, 4, 5, 1}));
    EXPECT_NE(log.find("[BATON] connect deferred — auth.json missing user_id"), std::string::npos);
    // Two refusals for one reason: one line.
    EXPECT_EQ(deferred_lines() - deferred_before, 1u);
    EXPECT_NE(log.find("[BATON] connect attempt #1 outcome=error detail=websocket connect failed: bad relay"),
              std::string::npos);
    EXPECT_NE(
        log.find(
            "[BATON] connect attempt #2 outcome=401_unauthorized detail=the relay refused the access token"),
        std::string::npos);
    EXPECT_NE(log.find("[BATON] auth lifecycle signal after superseded — reconnect permitted"),
              std::string::npos);
}

TEST(RelaySupervisor, TheOutcomeIsTheEndsCodeWhateverItsText) {
    const std::pair<core::Error, const char*> cases[] = {
        {{"websocket closed: code=4401 reason=x", "401_unauthorized"}, "401_unauthorized"},
        {{"refused", "401_unauthorized"}, "401_unauthorized"},
        {{"auth lifecycle reconnect requested", "auth_lifecycle_reconnect"}, "auth_lifecycle_reconnect"},
        {{"bridge superseded", "bridge_superseded"}, "bridge_superseded"},
        {core::Error("401 and bridge superseded"), "error"},
        {core::Error("auth lifecycle reconnect requested"), "error"},
        {{"ensure_fresh_access_token: session_expired", "session_expired"}, "error"},
    };
    for (const auto& [end, outcome] : cases) EXPECT_EQ(session_outcome(end), outcome) << end.text();
}

}  // namespace
}  // namespace velmora::relay
