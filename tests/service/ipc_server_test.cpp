// The request socket's own safety: a peer of another user is refused before
// anything is read, a request line over the cap and a client that never
// sends its line are closed without a reply, and connections beyond the cap
// are closed at once while the others are served.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "core/runtime.hpp"
#include "service/ipc_protocol.hpp"
#include "service/ipc_server.hpp"
#include "service_rig.hpp"
#include "support/audio_fixtures.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Every command answers a marker; status counts its calls.
struct CountingRequests final : service::IpcRequests {
    std::atomic<int> calls{0};
    asio::awaitable<core::Result<core::Json>> status() override {
        ++calls;
        co_return core::Json{{"running", true}};
    }
    core::Json version() override { return core::Json{{"v", 1}}; }
    core::Json instance() override { return core::Json{{"i", 1}}; }
    core::Result<core::Json> renderers() override {
        return core::fail("poisoned lock: another task failed inside");
    }
    core::Result<core::Json> tunnel_url() override { return core::Json{{"tunnel_url", nullptr}}; }
    asio::awaitable<core::Json> auth_reload() override { co_return core::Json{{"ok", true}}; }
    asio::awaitable<core::Json> prepare_shutdown() override { co_return core::Json{{"ok", true}}; }
    asio::awaitable<core::Json> clear_credentials() override { co_return core::Json{{"ok", true}}; }
    asio::awaitable<core::Json> ensure_fresh_token() override { co_return core::Json{{"error", "x"}}; }
};

int connect_to(const fs::path& endpoint) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, endpoint.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What the server sends before it closes.
std::string drain(int fd) {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

struct Served {
    test::TempEnv env;
    core::Runtime runtime{"ipc-test", 2, 1};
    CountingRequests requests;
    fs::path endpoint = env.root() / "sock" / "velmora-test";
    service::IpcServer server;
    explicit Served(service::IpcServerLimits limits)
        : server(runtime, requests, (fs::create_directories(env.root() / "sock"), endpoint), limits) {
        EXPECT_TRUE(server.start());
    }
};

TEST(IpcServer, ALineOverTheCapAndASilentClientAreClosedWithoutAReply) {
    Served s({.max_line = 16, .read_deadline = std::chrono::milliseconds(300), .max_connections = 8});
    EXPECT_EQ(test::ask_socket(s.endpoint, "ping\n"), std::string("{\"pong\":true}\n"));
    EXPECT_EQ(test::ask_socket(s.endpoint, std::string(17, 'x') + "\n"), std::nullopt);
    EXPECT_EQ(test::ask_socket(s.endpoint, std::string(17, 'x')), std::nullopt);
    // Exactly at the cap is still a request.
    EXPECT_EQ(test::ask_socket(s.endpoint, "status" + std::string(10, ' ') + "\n"),
              std::string("{\"running\":true}\n"));
    // A line that is not UTF-8, and a command whose lock is poisoned: closed unanswered.
    EXPECT_EQ(test::ask_socket(s.endpoint, "pi\xffng\n"), std::nullopt);
    EXPECT_EQ(test::ask_socket(s.endpoint, "renderers\n"), std::nullopt);
    // Bytes then the client's end: taken as the line.
    EXPECT_EQ(test::ask_socket(s.endpoint, "ping"), std::string("{\"pong\":true}\n"));
    const int silent = connect_to(s.endpoint);
    ASSERT_GE(silent, 0);
    EXPECT_EQ(drain(silent), "");  // returns once the deadline closed it
}

TEST(IpcServer, ConnectionsBeyondTheCapAreClosedAtOnceAndTheRestServed) {
    Served s({.max_line = 1 << 20, .read_deadline = std::chrono::seconds(60), .max_connections = 1});
    const int holding = connect_to(s.endpoint);
    ASSERT_GE(holding, 0);
    // The held connection takes the only place; this one is closed unread.
    ASSERT_TRUE(test::eventually([&] { return !test::ask_socket(s.endpoint, "status\n").has_value(); }));
    EXPECT_EQ(s.requests.calls.load(), 0);
    ASSERT_EQ(::send(holding, "status\n", 7, MSG_NOSIGNAL), 7);
    EXPECT_EQ(drain(holding), "{\"running\":true}\n");
    ASSERT_TRUE(test::eventually([&] { return test::ask_socket(s.endpoint, "ping\n").has_value(); }));
}

TEST(IpcServer, ASecondServerOnALiveEndpointIsRefusedAndAStaleFileIsReplaced) {
    Served s({});
    service::IpcServer second(s.runtime, s.requests, s.endpoint);
    EXPECT_FALSE(second.start());
    EXPECT_EQ(test::ask_socket(s.endpoint, "ping\n"), std::string("{\"pong\":true}\n"));
    s.server.stop();
    EXPECT_FALSE(fs::exists(s.endpoint));
    // A socket file nobody answers on (a service that died) is replaced.
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, s.endpoint.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    service::IpcServer third(s.runtime, s.requests, s.endpoint);
    EXPECT_TRUE(third.start());
    EXPECT_EQ(test::ask_socket(s.endpoint, "ping\n"), std::string("{\"pong\":true}\n"));
}

// As root the test reaches the socket as another user (nobody) through
// setpriv; the folder and socket are opened up so that only the peer check
// stands between that user and the server.
TEST(IntegrationIpcServer, APeerOfAnotherUserIsRefusedBeforeItIsRead) {
    if (::geteuid() != 0 || !test::tool_available("setpriv") || !fs::exists("/usr/bin/python3"))
        GTEST_SKIP() << "needs root, setpriv and python3";
    Served s({});
    fs::permissions(s.env.root(), fs::perms::all);
    fs::permissions(s.env.root() / "sock", fs::perms::all);
    fs::permissions(s.endpoint, fs::perms::all);
    const std::string client =
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX)\n"
        "s.connect(sys.argv[1])\n"
        "try:\n"
        "  s.sendall(b'status\\n')\n"
        "  d=s.recv(100)\n"
        "except ConnectionError:\n"
        "  d=b''\n"
        "print('reply' if d else 'closed')\n";
    auto r = test::run_tool({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                             "/usr/bin/python3", "-c", client, s.endpoint.string()});
    EXPECT_EQ(r.out, "closed\n") << r.err;
    EXPECT_EQ(s.requests.calls.load(), 0);
    EXPECT_TRUE(test::eventually([&] {
        return test::captured_text_log().find("[IPC] refused a peer of another user (uid=65534)") !=
               std::string::npos;
    }));
    // The same request from this user is answered.
    EXPECT_EQ(test::ask_socket(s.endpoint, "status\n"), std::string("{\"running\":true}\n"));
}

}  // namespace
}  // namespace velmora
