// What one hostile local or LAN client can do to the local server: forged
// stream requests by the hundred, and a process out of descriptors.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

#include "core/runtime.hpp"
#include "proxy/local_server.hpp"
#include "proxy/proxy_fixture.hpp"
#include "proxy/routes.hpp"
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

class IntegrationServerFloods : public ::testing::Test {
  protected:
    std::uint16_t start(ProxyServerConfig cfg) {
        local_ = std::make_unique<LocalServer>(runtime_, std::move(cfg));
        std::array<std::uint8_t, 32> secret{};
        secret.fill(7);
        return local_->start(secret, std::make_shared<ProxySessions>(), std::make_shared<TunnelUrlSlot>());
    }
    void TearDown() override {
        if (local_) local_->stop();
    }
    velmora::test::TempEnv env_;
    core::Runtime runtime_{"flood-test-rt", 2, 2};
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

// Ten idle connections from loopback (the page and the tunnel share that
// address): held up to loopback's own allowance, which may be above the
// per-peer limit of LAN hosts, and never above the server-wide cap.
TEST_F(IntegrationServerFloods, LoopbackCallersHaveTheirOwnAllowanceUnderTheServerCap) {
    struct Case {
        std::size_t per_peer, loopback, server_cap;
        std::size_t held;
    } cases[] = {{4, 16, 64, 10}, {4, 6, 64, 6}, {4, 16, 8, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "loopback " << c.loopback << " cap " << c.server_cap);
        auto cfg = test::test_config();
        cfg.max_connections_per_peer = c.per_peer;
        cfg.max_connections_per_loopback = c.loopback;
        cfg.max_connections = c.server_cap;
        cfg.timings.read_deadline = std::chrono::seconds(120);  // the idle ones stay
        const auto port = start(cfg);
        ASSERT_NE(port, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::array<int, 10> clients{};
        for (int& fd : clients) {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        }
        auto refused = [&] {
            std::size_t n = 0;
            for (int fd : clients) {
                char head[13] = {};
                if (::recv(fd, head, 12, MSG_DONTWAIT | MSG_PEEK) == 12 &&
                    std::string_view(head) == "HTTP/1.1 503")
                    ++n;
            }
            return n;
        };
        EXPECT_TRUE(velmora::test::eventually([&] {
            return refused() == clients.size() - c.held && local_->open_connection_count() == c.held;
        })) << "refused "
            << refused() << ", open " << local_->open_connection_count();
        for (int fd : clients) ::close(fd);
        local_->stop();
        local_.reset();
    }
}

}  // namespace
}  // namespace velmora::proxy
