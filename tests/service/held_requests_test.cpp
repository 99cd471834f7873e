// Half-sent requests held open by another local process, one that needs no
// token: the service as it runs, at a soft limit of 1,024 descriptors and in
// a network namespace of the test's own (its ports are its alone), keeps
// answering a client with the token while a thousand such connections are
// held, as partial heads and as heads that grow one line every 2 s.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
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

// One request on 127.0.0.1:port, its bytes sent in `parts` (`before` after
// the connect, then `gap` apart), read to the server's close.
Answer ask(unsigned port, const std::vector<std::string>& parts, std::chrono::milliseconds before = {},
           std::chrono::milliseconds gap = {}) {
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
        std::this_thread::sleep_for(before);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i) std::this_thread::sleep_for(gap);
            (void)::send(fd, parts[i].data(), parts[i].size(), MSG_NOSIGNAL);
        }
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return {out.substr(0, out.find("\r\n")),
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)};
}

std::string stats_request(unsigned port, const std::string& token) {
    return fmt::format(
        "GET /api/catalog/stats HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n", port,
        token);
}

// One request of the page's kind, sent whole at once.
Answer ask_stats(unsigned port, const std::string& token) {
    return ask(port, {stats_request(port, token)});
}

// The service as the held-requests tests run it, in `ns` at a soft limit of
// 1,024 descriptors, answering the token it wrote.
class HeldRequestsRig {
  public:
    explicit HeldRequestsRig(test::TempEnv& env) : env_(env) {
        ::setenv("VELMORA_CLOUD_API_BASE", "http://127.0.0.1:9", 1);
        ::setenv("VELMORA_HOSTED_AUTH_BASE_URL", "http://127.0.0.1:9/auth", 1);
    }
    ~HeldRequestsRig() {
        ::unsetenv("VELMORA_CLOUD_API_BASE");
        ::unsetenv("VELMORA_HOSTED_AUTH_BASE_URL");
    }
    // Starts it and waits for its first answer; false (with the failure
    // recorded) when none came.
    bool start(const std::string& ns) {
        const fs::path token_file = env_.root() / "token";
        ::setenv("VELMORA_TEST_TOKEN_FILE", token_file.c_str(), 1);
        svc.emplace(test::ServiceLaunch{.netns = ns, .open_files = 1024});
        ::unsetenv("VELMORA_TEST_TOKEN_FILE");
        if (!test::eventually([&] { return svc->proxy_port() != 0 && fs::exists(token_file); })) {
            ADD_FAILURE() << svc->own_log();
            return false;
        }
        port = svc->proxy_port();
        token = test::read_text(token_file);
        Answer first;
        if (!test::eventually([&] {
                in_netns(ns, [&] { first = ask_stats(port, token); });
                return first.status == "HTTP/1.1 200 OK";
            })) {
            ADD_FAILURE() << first.status;
            return false;
        }
        return true;
    }
    std::optional<test::ServiceProcess> svc;
    unsigned port = 0;
    std::string token;

  private:
    test::TempEnv& env_;
};

class IntegrationHeldRequests : public ::testing::TestWithParam<const char*> {
  protected:
    test::TempEnv env_;
    HeldRequestsRig rig_{env_};
};

TEST_P(IntegrationHeldRequests, ATokenClientIsAnsweredWithinASecondWhileAThousandAreHeld) {
    const std::string mode = GetParam();
    VELMORA_NETNS_OR_SKIP(ns, test::NetnsOptions{});
    ASSERT_TRUE(rig_.start(ns.name()));
    auto& svc = *rig_.svc;
    const unsigned port = rig_.port;
    const std::string token = rig_.token;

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

// A throw-away local account (made with useradd, removed with userdel when
// the test ends, however it ends) and a folder it may write.
class SecondAccount {
  public:
    SecondAccount() : name_(fmt::format("vmheld{}", ::getpid())) {
        int code = -1;
        test::run_command(
            fmt::format("useradd --system --no-create-home --user-group --shell /usr/sbin/nologin {} 2>&1",
                        name_),
            &code);
        made_ = code == 0;
        if (!made_) return;
        const passwd* pw = ::getpwnam(name_.c_str());
        if (!pw) return;
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
        char dir[] = "/tmp/velmora-second-account.XXXXXX";
        if (::mkdtemp(dir) && ::chown(dir, uid_, gid_) == 0) folder_ = dir;
    }
    ~SecondAccount() {
        std::error_code ec;
        if (!folder_.empty()) fs::remove_all(folder_, ec);
        if (made_) test::run_command(fmt::format("userdel {} 2>&1", name_));
    }
    SecondAccount(const SecondAccount&) = delete;
    SecondAccount& operator=(const SecondAccount&) = delete;
    bool ready() const { return !folder_.empty(); }
    const fs::path& folder() const { return folder_; }
    // `argv` run as this account.
    std::vector<std::string> as_account(std::vector<std::string> argv) const {
        std::vector<std::string> out = {"setpriv", fmt::format("--reuid={}", uid_),
                                        fmt::format("--regid={}", gid_), "--clear-groups", "--"};
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }

  private:
    std::string name_;
    bool made_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    fs::path folder_;
};

class IntegrationHeldRequestsOfAnotherAccount : public ::testing::Test {
  protected:
    test::TempEnv env_;
    HeldRequestsRig rig_{env_};
};

// Another account's thousand half-sent requests take no room from the
// owner's own: a request whose body follows its head 100 ms later, and one
// written 50 ms after its connection was opened (a preconnect), are all
// answered within 5 s.
TEST_F(IntegrationHeldRequestsOfAnotherAccount, OwnersSplitAndPreconnectedRequestsAreAllAnswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a second account (useradd) needs root";
    VELMORA_NETNS_OR_SKIP(ns, test::NetnsOptions{});
    SecondAccount other;
    ASSERT_TRUE(other.ready()) << "useradd or its folder failed";
    ASSERT_TRUE(rig_.start(ns.name()));
    const unsigned port = rig_.port;
    const std::string body = R"({"path":"/nowhere"})";
    const std::string head = fmt::format(
        "POST /api/catalog/scan-skips/retry HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
        port, rig_.token, body.size());
    auto split = [&] { return ask(port, {head, body}, {}, 100ms); };
    auto preconnected = [&] { return ask(port, {stats_request(port, rig_.token)}, 50ms); };
    // Without holders, what each is answered.
    Answer split_alone, preconnected_alone;
    in_netns(ns.name(), [&] {
        split_alone = split();
        preconnected_alone = preconnected();
    });
    ASSERT_TRUE(split_alone.status.starts_with("HTTP/1.1 ")) << split_alone.status;
    ASSERT_NE(split_alone.status, "HTTP/1.1 503 Service Unavailable");
    ASSERT_EQ(preconnected_alone.status, "HTTP/1.1 200 OK");

    const fs::path status = other.folder() / "holders";
    // A copy in the account's own folder: the clone may sit in a folder
    // only its owner can enter (CI's 0700 one).
    const fs::path script = other.folder() / "request_holders.py";
    fs::copy_file(VELMORA_REQUEST_HOLDERS, script);
    fs::permissions(script, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // The system's own Python: one under root's home is not the other account's to run.
    test::ChildProcess& holders =
        ns.run(other.as_account({"/usr/bin/python3", script.string(), "127.0.0.1", std::to_string(port),
                                 std::to_string(kHolders), "partial", status.string()}));
    ASSERT_TRUE(test::eventually([&] { return fs::exists(status) || !holders.running(); })) << holders.log();
    ASSERT_TRUE(holders.running()) << holders.log();

    struct Kind {
        const char* name;
        std::function<Answer()> ask;
        std::string expected;
    } kinds[] = {{"split", split, split_alone.status},
                 {"preconnected", preconnected, preconnected_alone.status}};
    for (const auto& kind : kinds) {
        std::vector<Answer> answers;
        in_netns(ns.name(), [&] {
            for (int i = 0; i < 20; ++i) answers.push_back(kind.ask());
        });
        const std::string held = test::read_text(status);
        for (std::size_t i = 0; i < answers.size(); ++i) {
            EXPECT_EQ(answers[i].status, kind.expected) << kind.name << " " << i << "; holders " << held;
            EXPECT_LT(answers[i].took, 5s) << kind.name << " " << i << "; holders " << held;
        }
    }
    const std::string held = test::read_text(status);
    holders.stop();
    // The holders did fill their room and were dropped from it.
    EXPECT_NE(rig_.svc->own_log().find("[Proxy] dropped a request still arriving from 127.0.0.1"),
              std::string::npos)
        << held;
}

}  // namespace
}  // namespace velmora
