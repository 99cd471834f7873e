#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "core/runtime.hpp"
#include "proxy/proxy_fixture.hpp"
#include "proxy/routes.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

namespace velmora::proxy {
namespace {

// Whether a listener could take the port now (closed connections may still
// linger in TIME_WAIT, as for any server that restarts).
bool port_free(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Thread ids of this process.
std::set<std::string> task_ids() {
    std::set<std::string> out;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (auto* e = ::readdir(d))
            if (e->d_name[0] != '.') out.insert(e->d_name);
        ::closedir(d);
    }
    return out;
}

std::string thread_name(const std::string& tid) {
    std::ifstream in("/proc/self/task/" + tid + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

ProxyServerConfig in_range() {
    ProxyServerConfig cfg = test::test_config();
    cfg.first_port = kCanonicalPort;
    cfg.last_port = kLastFallbackPort;
    return cfg;
}

// Two servers in one process: the first takes 8888 when it is free (8888 may
// be held by anything on this machine, so both outcomes are checked), the
// second falls back further; both answer; stopped, both ports are free and
// no thread of theirs is left.
TEST(IntegrationLocalServerObject, TwoServersServeStopAndLeaveNothingBehind) {
    velmora::test::TempEnv env;
    const auto before = task_ids();
    std::uint16_t first = 0, second = 0;
    {
        core::Runtime runtime("two-srv-rt", 2, 2);
        LocalServer a(runtime, in_range());
        LocalServer b(runtime, in_range());
        std::array<std::uint8_t, 32> secret{};
        first = a.start(secret, std::make_shared<ProxySessions>(), std::make_shared<TunnelUrlSlot>());
        ASSERT_NE(first, 0);
        ASSERT_GE(first, kCanonicalPort);
        ASSERT_LE(first, kLastFallbackPort);
        EXPECT_EQ(a.port(), first);
        if (first != kCanonicalPort) {
            EXPECT_FALSE(port_free(kCanonicalPort)) << "8888 was free but not taken";
        }
        second = b.start(secret, std::make_shared<ProxySessions>(), std::make_shared<TunnelUrlSlot>());
        ASSERT_NE(second, 0);
        EXPECT_GT(second, first);
        EXPECT_EQ(test::raw_request(first, "GET /health HTTP/1.1\r\n\r\n"), kHealthAnswer);
        EXPECT_EQ(test::raw_request(second, "GET /health HTTP/1.1\r\n\r\n"), kHealthAnswer);
        // A client that connected and sent nothing is cancelled by stop().
        int idle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(first);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        velmora::test::eventually([&] { return a.open_connection_count() != 0; });
        ASSERT_EQ(a.open_connection_count(), 1u);
        a.stop();
        b.stop();
        EXPECT_EQ(a.port(), 0);
        EXPECT_EQ(a.open_connection_count(), 0u);
        char c;
        EXPECT_EQ(::recv(idle, &c, 1, 0), 0);  // closed by the server
        ::close(idle);
    }
    EXPECT_TRUE(port_free(first));
    EXPECT_TRUE(port_free(second));
    // A joined thread can stay listed for a moment while the kernel reaps it.
    velmora::test::eventually(
        [&] {
            for (const auto& tid : task_ids())
                if (!before.contains(tid)) return false;
            return true;
        },
        std::chrono::seconds(5));
    for (const auto& tid : task_ids())
        EXPECT_TRUE(before.contains(tid)) << "thread left behind: " << thread_name(tid);
}

}  // namespace
}  // namespace velmora::proxy
