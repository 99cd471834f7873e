// What one hostile local or LAN client can do to the local server: forged
// stream requests by the hundred, half-sent requests held open, and a
// process out of descriptors.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "proxy/local_api_handlers.hpp"
#include "proxy/local_server.hpp"
#include "proxy/proxy_fixture.hpp"
#include "proxy/routes.hpp"
#include "proxy/transport_beacons.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

namespace velmora::proxy {
namespace {

using namespace std::chrono_literals;
std::size_t count_in(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (auto p = text.find(needle); p != std::string_view::npos; p = text.find(needle, p + needle.size()))
        ++n;
    return n;
}

// A client socket connected to 127.0.0.1:port; -1 when the connect failed.
int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return fd;
    ::close(fd);
    return -1;
}

// Whether the server closed `fd` (end of stream, nothing to read before it).
bool closed_one(int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

template <std::size_t N>
std::size_t closed(const std::array<int, N>& fds) {
    return static_cast<std::size_t>(std::count_if(fds.begin(), fds.end(), closed_one));
}

// How many of `fds` got the plain 503.
template <std::size_t N>
std::size_t refused(const std::array<int, N>& fds) {
    std::size_t n = 0;
    for (int fd : fds) {
        char head[13] = {};
        if (::recv(fd, head, 12, MSG_DONTWAIT | MSG_PEEK) == 12 && std::string_view(head) == "HTTP/1.1 503")
            ++n;
    }
    return n;
}

// Connects each of `fds` to 127.0.0.1:port and sends it the first lines of
// a request head, never the rest.
template <std::size_t N>
void send_half_heads(std::array<int, N>& fds, std::uint16_t port) {
    const std::string half = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int& fd : fds) {
        fd = connect_to(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
    }
}

// A command that answers only once released: each one running holds its
// connection's answer open.
struct HeldCommand final : LocalTransportDispatch {
    std::atomic<int> running{0};
    std::atomic<bool> released{false};
    boost::asio::awaitable<LocalTransportReply> dispatch_local_transport_command(std::string,
                                                                                 core::Json) override {
        ++running;
        boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
        while (!released) {
            tick.expires_after(5ms);
            co_await tick.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
        --running;
        co_return LocalTransportReply{200, core::Json{{"ok", true}}};
    }
};

class IntegrationServerFloods : public ::testing::Test {
  protected:
    std::uint16_t start(ProxyServerConfig cfg, LocalServerPeers peers = {}) {
        local_ = std::make_unique<LocalServer>(runtime_, std::move(cfg), peers);
        std::array<std::uint8_t, 32> secret{};
        secret.fill(7);
        return local_->start(secret, std::make_shared<ProxySessions>(), std::make_shared<TunnelUrlSlot>());
    }
    void TearDown() override {
        held_.released = true;
        if (local_) local_->stop();
    }
    velmora::test::TempEnv env_;
    core::Runtime runtime_{"flood-test-rt", 2, 2};
    HeldCommand held_;
    core::Clock clock_;
    TransportBeacons beacons_{clock_};
    TransportInvokeRoute invoke_{held_, beacons_};
    std::unique_ptr<LocalServer> local_;
};

TEST_F(IntegrationServerFloods, ForgedStreamRequestsLeaveOneShortEscapedRecord) {
    auto cfg = test::test_config();
    cfg.timings.refusal_record_interval = std::chrono::hours(1);
    const auto port = start(cfg);
    ASSERT_NE(port, 0);
    // An 8 KB id with bytes that are not UTF-8: refused, recorded once, cut short
    // (each such byte a replacement character).
    const std::string id = std::string("\xff\xfe[31m") + std::string(8000, 'A');
    const auto before = velmora::test::captured_text_log().size();
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(test::raw_request(port, "GET /stream/" + id + "/f00d/1 HTTP/1.1\r\nHost: x\r\n\r\n"),
                  kPlain403);
    // NUL, an escape sequence and BEL never reach the route: the head is malformed.
    const std::string controls = std::string("\0\x1b[31m\x07", 7) + std::string(8000, 'A');
    EXPECT_EQ(test::raw_request(port, "GET /stream/" + controls + "/f00d/1 HTTP/1.1\r\nHost: x\r\n\r\n"),
              kPlain400);
    const auto log = velmora::test::captured_text_log().substr(before);
    EXPECT_EQ(count_in(log, "[Proxy] stream rejected ("), 1u) << log.substr(0, 2000);
    EXPECT_NE(log.find("session_id_prefix=\xEF\xBF\xBD\xEF\xBF\xBD[3 "), std::string::npos)
        << log.substr(0, 2000);
    EXPECT_EQ(log.find('\0'), std::string::npos);
    EXPECT_EQ(log.find('\r'), std::string::npos);
    EXPECT_EQ(log.find(std::string(300, 'A')), std::string::npos);
}

// Lowest descriptor number not in use: with the limit there, none can be made.
int lowest_free_fd() {
    for (int fd = 0;; ++fd)
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) return fd;
}

TEST_F(IntegrationServerFloods, OutOfDescriptorsTheAcceptLoopWaitsBeforeTryingAgain) {
    auto cfg = test::test_config();
    cfg.timings.accept_backoff = 200ms;
    const auto port = start(cfg);
    ASSERT_NE(port, 0);
    // Everything the test needs while no descriptor can be made is opened first.
    const int log_fd = ::open(velmora::test::captured_text_log_path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(log_fd, 0);
    const off_t from = ::lseek(log_fd, 0, SEEK_END);
    std::array<int, 3> clients{};
    for (auto& c : clients) c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto accept_errors = [&] {
        std::string text(1 << 16, '\0');
        const ssize_t n = ::pread(log_fd, text.data(), text.size(), from);
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return count_in(text, "[Proxy] accept error: ");
    };
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowest_free_fd());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const auto started = std::chrono::steady_clock::now();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int c : clients) ::connect(c, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    std::size_t errors = 0;
    velmora::test::eventually([&] { return (errors = accept_errors()) >= 4; }, 20s, 10ms);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ::setrlimit(RLIMIT_NOFILE, &saved);
    for (int c : clients) ::close(c);
    ::close(log_fd);
    ASSERT_GE(errors, 4u) << "the server never ran out of descriptors";
    // Four failed accepts are at least three pauses apart; a spinning loop
    // logs thousands in that time.
    EXPECT_GE(elapsed, 3 * cfg.timings.accept_backoff);
}

// Ten commands from loopback (the page and the tunnel share that address)
// whose answers are held: as many are answered at once as loopback's own
// allowance, which may be above the per-peer limit of LAN hosts, and never
// above the server-wide cap; the others get the plain 503.
TEST_F(IntegrationServerFloods, LoopbackCallersHaveTheirOwnAllowanceUnderTheServerCap) {
    struct Case {
        std::size_t per_peer, loopback, server_cap;
        std::size_t held;
    } cases[] = {{4, 16, 64, 10}, {4, 6, 64, 6}, {4, 16, 8, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "loopback " << c.loopback << " cap " << c.server_cap);
        held_.released = false;
        auto cfg = test::test_config();
        cfg.max_connections_per_peer = c.per_peer;
        cfg.max_connections_per_loopback = c.loopback;
        cfg.max_connections = c.server_cap;
        const auto port = start(cfg, LocalServerPeers{.routes = {.transport_invoke = &invoke_}});
        ASSERT_NE(port, 0);
        const std::string body = R"({"command":"hold"})";
        const std::string request = fmt::format(
            "POST /api/transport/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
            "Content-Length: {}\r\n\r\n{}",
            local_->keys().transport_session_token(), body.size(), body);
        std::array<int, 10> clients{};
        for (int& fd : clients) {
            fd = connect_to(port);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(request.size()));
        }
        EXPECT_TRUE(velmora::test::eventually([&] {
            return refused(clients) == clients.size() - c.held &&
                   static_cast<std::size_t>(held_.running.load()) == c.held;
        })) << "refused "
            << refused(clients) << ", held " << held_.running.load();
        held_.released = true;
        for (int fd : clients) ::close(fd);
        local_->stop();
        local_.reset();
    }
}

// Requests still arriving are kept apart from those being answered: a
// hundred half-sent heads from loopback (past loopback's allowance and the
// server's cap) push each other out of the set they share, and a request
// sent at once is still answered while they are held.
TEST_F(IntegrationServerFloods, HalfSentRequestsNeverRefuseOneSentAtOnce) {
    auto cfg = test::test_config();
    cfg.max_connections_per_loopback = 4;
    cfg.max_connections = 8;
    cfg.max_pending_requests = 16;
    cfg.timings.read_deadline = std::chrono::seconds(120);  // held for the whole test
    const auto port = start(cfg);
    ASSERT_NE(port, 0);
    std::array<int, 100> holders{};
    ASSERT_NO_FATAL_FAILURE(send_half_heads(holders, port));
    // The server keeps the newest sixteen; the others are closed unanswered.
    EXPECT_TRUE(velmora::test::eventually([&] { return closed(holders) == holders.size() - 16; }))
        << closed(holders) << " closed";
    EXPECT_EQ(refused(holders), 0u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(test::raw_request(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), kHealthAnswer);
    EXPECT_TRUE(velmora::test::eventually([&] { return local_->open_connection_count() <= 16; }))
        << local_->open_connection_count();
    for (int fd : holders) ::close(fd);
}

// Out of descriptors with half-sent requests held, the oldest of them gives
// its descriptor up to a connection waiting in the queue, which is answered.
TEST_F(IntegrationServerFloods, OutOfDescriptorsTheOldestHalfSentRequestMakesRoom) {
    auto cfg = test::test_config();
    cfg.timings.read_deadline = std::chrono::seconds(120);
    cfg.timings.accept_backoff = 200ms;
    const auto port = start(cfg);
    ASSERT_NE(port, 0);
    std::array<int, 8> holders{};
    ASSERT_NO_FATAL_FAILURE(send_half_heads(holders, port));
    ASSERT_TRUE(velmora::test::eventually([&] { return local_->open_connection_count() == holders.size(); }));
    // The clients' sockets are made first: with the limit lowered none can be.
    std::array<int, 3> clients{};
    for (auto& c : clients) c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowest_free_fd());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string whole = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<std::string> answers;
    for (int c : clients) {
        ::connect(c, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        (void)::send(c, whole.data(), whole.size(), MSG_NOSIGNAL);
        timeval tv{20, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string out;
        char buf[512];
        for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;)
            out.append(buf, static_cast<std::size_t>(n));
        answers.push_back(out);
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    for (int c : clients) ::close(c);
    for (const auto& a : answers) EXPECT_EQ(a, kHealthAnswer);
    // Half-sent requests made the room, one for each client at the most (a
    // descriptor an answered client gave back may serve the next).
    EXPECT_GE(closed(holders), 1u);
    EXPECT_LE(closed(holders), clients.size());
    for (int fd : holders) ::close(fd);
}

}  // namespace
}  // namespace velmora::proxy
