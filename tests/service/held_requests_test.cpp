// Half-sent requests held open by another local process, one that needs no
// token: the service as it runs, at a soft limit of 1,024 descriptors and in
// a network namespace of the test's own (its ports are its alone), keeps
// answering a client with the token while a thousand such connections are
// held, as partial heads and as heads that grow one line every 2 s.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "service_rig.hpp"
#include "support/eventually.hpp"
#include "support/netns.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kHolders = 1000;
constexpr auto kAnswerBound = 1s;

// Runs `body` on a thread of its own inside the namespace `ns` and waits for it.
void in_netns(const std::string& ns, const std::function<void()>& body) {
    std::thread t([&] {
        const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
        if (entered) body();
    });
    t.join();
}

struct Answer {
    std::string status;  // the status line; empty when none came
    std::chrono::microseconds took{};
};

// One request of the page's kind on 127.0.0.1:port, read to the server's close.
Answer ask_stats(unsigned port, const std::string& token) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval hang{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &hang, sizeof hang);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        const std::string request = fmt::format(
            "GET /api/catalog/stats HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n", port,
            token);
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return {out.substr(0, out.find("\r\n")),
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)};
}

class IntegrationHeldRequests : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        ::setenv("VELMORA_CLOUD_API_BASE", "http://127.0.0.1:9", 1);
        ::setenv("VELMORA_HOSTED_AUTH_BASE_URL", "http://127.0.0.1:9/auth", 1);
    }
    void TearDown() override {
        ::unsetenv("VELMORA_CLOUD_API_BASE");
        ::unsetenv("VELMORA_HOSTED_AUTH_BASE_URL");
    }
    test::TempEnv env_;
};

TEST_P(IntegrationHeldRequests, ATokenClientIsAnsweredWithinASecondWhileAThousandAreHeld) {
    const std::string mode = GetParam();
    VELMORA_NETNS_OR_SKIP(ns, test::NetnsOptions{});
    const fs::path token_file = env_.root() / "token";
    ::setenv("VELMORA_TEST_TOKEN_FILE", token_file.c_str(), 1);
    test::ServiceProcess svc(test::ServiceLaunch{.netns = ns.name(), .open_files = 1024});
    ::unsetenv("VELMORA_TEST_TOKEN_FILE");
    ASSERT_TRUE(test::eventually([&] { return svc.proxy_port() != 0 && fs::exists(token_file); }))
        << svc.own_log();
    const unsigned port = svc.proxy_port();
    const std::string token = test::read_text(token_file);
    Answer first;
    ASSERT_TRUE(test::eventually([&] {
        in_netns(ns.name(), [&] { first = ask_stats(port, token); });
        return first.status == "HTTP/1.1 200 OK";
    })) << first.status;

    const fs::path status = env_.root() / "holders";
    test::ChildProcess& holders =
        ns.run({"python3", VELMORA_REQUEST_HOLDERS, "127.0.0.1", std::to_string(port),
                std::to_string(kHolders), mode, status.string()});
    ASSERT_TRUE(test::eventually([&] { return fs::exists(status) || !holders.running(); })) << holders.log();
    ASSERT_TRUE(holders.running()) << holders.log();

    // The page's rhythm: a request every half second.
    std::vector<Answer> answers;
    in_netns(ns.name(), [&] {
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_until(next);
            next += 500ms;
            answers.push_back(ask_stats(port, token));
        }
    });
    const std::string held = test::read_text(status);
    holders.stop();

    std::vector<std::chrono::microseconds> took;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i].status, "HTTP/1.1 200 OK") << "request " << i << "; holders " << held;
        EXPECT_LT(answers[i].took, kAnswerBound) << "request " << i << "; holders " << held;
        took.push_back(answers[i].took);
    }
    std::sort(took.begin(), took.end());
    std::cout << mode << ": " << kHolders << " holders (" << held << "), slowest answer "
              << took.back().count() / 1000.0 << " ms\n";
    // They did hold the server's room for requests still arriving, and not one was refused.
    EXPECT_NE(svc.own_log().find("[Proxy] dropped a request still arriving from 127.0.0.1"),
              std::string::npos)
        << held;
    EXPECT_NE(held.find(" refused=0"), std::string::npos) << held;
}

INSTANTIATE_TEST_SUITE_P(HeldHeads, IntegrationHeldRequests, ::testing::Values("partial", "trickle"));

}  // namespace
}  // namespace velmora
