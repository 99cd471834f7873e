/*
 * Runs reclaim_canonical_port against real processes that listen on a loopback port, then checks
 * the outcome, what became of the holder and what was logged. The holder is usually this same test
 * binary, started again with kFixtureEnv set, so the guard recognises it as one of ours. Holder
 * owns that child from spawn to reaping, and test_config shortens the waits while keeping the
 * default identity checks. Each case varies one thing about the holder or the config: whether it
 * answers, which program or account runs it, or whether the guard works inside the service.
 */
#include "shell/instance_guard.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "support/audio_fixtures.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/foreign_copy.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"

// POSIX leaves this declaration to the program. Holder copies the list so that its children
// inherit the parent's environment.
extern char** environ;

namespace velmora::shell {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Placed only in the environment that Holder builds for a child. If it were set for the parent,
// the test run itself would turn into a server.
constexpr const char* kFixtureEnv = "VELMORA_TEST_GUARD_FIXTURE";

// Re-executed copies of this test binary serve a fixture on a port and never
// return: "<mode>:<port>", mode healthy (answers /instance as a live desktop
// program) or stale (listens, never gives a usable answer).
const bool g_fixture_mode = [] {
    // This runs during static initialisation, so a child with the variable set starts serving
    // before any test can run. Without the variable the lambda returns false and the tests proceed
    // normally.
    const char* spec = std::getenv(kFixtureEnv);
    if (!spec) return false;
    std::string s(spec);
    auto colon = s.find(':');
    std::string mode = s.substr(0, colon);
    test::HttpServer::Options opt;
    // For "stale:40123" the colon is at index 5, so mode becomes "stale" and the text from index 6
    // on gives port 40123.
    opt.port = static_cast<std::uint16_t>(std::stoi(s.substr(colon + 1)));
    test::HttpServer srv(opt);
    if (mode == "healthy") {
        srv.route("GET", "/instance", [](const test::HttpServerRequest&) {
            return test::HttpServerResponse::json(200, R"({"handoff":false,"ok":true,"pid":)" +
                                                           std::to_string(::getpid()) +
                                                           R"(,"role":"gui","version":"11.0.280"})");
        });
    } else {
        // The holder accepts connections and replies, but every path gets a 503. It is therefore
        // stale because of what it answers, not because the socket is dead.
        srv.fallback(
            [](const test::HttpServerRequest&) { return test::HttpServerResponse::text(503, "busy"); });
    }
    while (true) ::pause();
}();

// Binds to loopback with port 0, for which the kernel picks an unused port, and reads that choice
// back with getsockname. The socket is closed before returning so that the caller or its child can
// bind the port itself.
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // In and out value: getsockname reads the buffer size from it and writes back the length of
    // the address.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A child process listening on `port`; killed and reaped at the end.
class Holder {
  public:
    // Starts argv[0], found through PATH, and returns once some process listens on the port or the
    // wait gives up. The result of that wait is not kept, so a test has to check pid() or the
    // listener before relying on the child.
    Holder(std::vector<std::string> argv, std::vector<std::string> extra_env, std::uint16_t port) {
        std::vector<std::string> env_store;
        for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
        for (auto& e : extra_env) env_store.push_back(e);
        // These arrays point into the strings of env_store and argv. They are filled only after
        // env_store has its last entry, because growing the vector later could move the strings
        // and leave the pointers dangling.
        std::vector<char*> envp, args;
        for (auto& e : env_store) envp.push_back(e.data());
        // The spawned program finds the end of each array by its null pointer, so both lists need
        // one.
        envp.push_back(nullptr);
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Descriptors 1 and 2 are the child's stdout and stderr; sending them to /dev/null keeps
        // server chatter out of the test output.
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // posix_spawnp returns an error number rather than setting errno. On failure pid_ goes
        // back to -1, which tests can check and the destructor skips.
        if (::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        velmora::test::eventually([&] { return !platform::find_port_listener_pids(port).empty(); });
    }
    ~Holder() {
        // The check matters because kill with -1 addresses every process the caller may signal,
        // not one child. After SIGKILL, waitpid collects the child so that no zombie is left
        // behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// Starts this executable again with, for example, VELMORA_TEST_GUARD_FIXTURE=stale:40123. The
// returned Holder is constructed directly in the caller's variable, so just one destructor runs
// and the child lives as long as that variable.
Holder fixture(const std::string& mode, std::uint16_t port) {
    return Holder({core::current_exe().string()},
                  {std::string(kFixtureEnv) + "=" + mode + ":" + std::to_string(port)}, port);
}

// Begins with the default config, so identity checks and probing stay real, and replaces the port
// and the waits. Ten polite polls of 50 ms come to half a second.
InstanceGuardConfig test_config(std::uint16_t port) {
    auto c = default_instance_guard_config();
    c.canonical_port = port;
    c.timings.port_poll = 50ms;
    c.timings.free_wait = 1000ms;
    c.timings.yield_wait = 300ms;
    c.timings.terminate.polite_poll = 50ms;
    c.timings.terminate.polite_polls = 10;
    c.timings.terminate.forced_wait = 1000ms;
    auto t = c.timings;
    // The timings are captured by value after they were shortened. The callback then uses the
    // test's waits and holds no reference to the local config.
    c.peers.kill_stale_gui = [t](pid_t pid) { return default_kill_stale_gui(pid, t.terminate); };
    return c;
}

using velmora::test::read_text;

TEST(IntegrationInstanceGuard, FreePortAndOwnHolderBind) {
    test::TempEnv env;
    const auto port = free_port();
    // The captured log may already contain lines from earlier tests, so its length is noted and
    // only the text added afterwards is searched.
    const auto before = test::captured_text_log().size();
    EXPECT_EQ(reclaim_canonical_port(::getpid(), test_config(port)).outcome, GuardOutcome::Bind);
    test::HttpServer::Options opt;
    opt.port = port;
    // The server runs inside the test process, so the listener's pid is now the pid handed to the
    // guard. That must give Bind again, without a single guard line in the log.
    test::HttpServer own(opt);
    EXPECT_EQ(find_port_listener_pid(port), ::getpid());
    EXPECT_EQ(reclaim_canonical_port(::getpid(), test_config(port)).outcome, GuardOutcome::Bind);
    EXPECT_EQ(test::captured_text_log().substr(before).find("[InstanceGuard]"), std::string::npos);
}

TEST(IntegrationInstanceGuard, LiveOwnInstanceIsLeftAlone) {
    test::TempEnv env;
    const auto port = free_port();
    auto holder = fixture("healthy", port);
    // A failed spawn leaves -1 here. The test stops in that case, since the kill call below would
    // no longer refer to one child.
    ASSERT_GT(holder.pid(), 0);
    auto r = reclaim_canonical_port(::getpid(), test_config(port));
    EXPECT_EQ(r.outcome, GuardOutcome::LivePeer);
    EXPECT_EQ(r.holder, holder.pid());
    // Signal 0 delivers nothing; the call only reports whether the process exists and may be
    // signalled.
    EXPECT_EQ(::kill(holder.pid(), 0), 0) << "a live peer is never terminated";
    const auto log = test::captured_text_log();
    // The decision name is fixed text: it says 8888 even though this test uses another port. The
    // next expectation checks the real port number.
    EXPECT_NE(log.find(fmt::format("decision=gui_bind_fallback_live_gui_holds_8888")), std::string::npos);
    EXPECT_NE(
        log.find(fmt::format("[InstanceGuard] port {} held by live peer pid={} reason=live_gui_handshake",
                             port, holder.pid())),
        std::string::npos);
}

TEST(IntegrationInstanceGuard, StaleCopyOfOursIsTerminatedWithMarker) {
    test::TempEnv env;
    const auto port = free_port();
    auto holder = fixture("stale", port);
    ASSERT_GT(holder.pid(), 0);
    // The child runs our executable, so it counts as ours, and its 503 makes it stale. Together
    // these two facts allow the guard to end it and take the port back on the first attempt.
    auto r = reclaim_canonical_port(::getpid(), test_config(port));
    EXPECT_EQ(r.outcome, GuardOutcome::Reclaimed);
    EXPECT_EQ(r.holder, holder.pid());
    EXPECT_FALSE(platform::is_pid_alive(holder.pid()));
    // The marker file is named after the ended process and contains the pid of the one that ended
    // it, so the victim's pid is the key for finding it later.
    EXPECT_EQ(read_text(instance_guard_kill_dir() / std::to_string(holder.pid())),
              "killer_pid=" + std::to_string(::getpid()) + "\n");
    const auto log = test::captured_text_log();
    EXPECT_NE(log.find(fmt::format(
                  "[InstanceGuard] STALE INSTANCE: port {} held by unresponsive Velmora GUI pid={}", port,
                  holder.pid())),
              std::string::npos);
    EXPECT_NE(log.find(fmt::format("[InstanceGuard] reclaimed port {} from stale pid={} (attempt 1)", port,
                                   holder.pid())),
              std::string::npos);
    EXPECT_NE(log.find(fmt::format("holder_pid={} identity=known", holder.pid())), std::string::npos);
}

TEST(IntegrationInstanceGuard, StaleHolderThatSurvivesIsRefusedAfterThreePasses) {
    test::TempEnv env;
    const auto port = free_port();
    auto holder = fixture("stale", port);
    auto c = test_config(port);
    int passes = 0;
    // Reports success without ending anything, so the port stays occupied and the guard has to try
    // again. The counter shows that it stops after the third pass.
    c.peers.kill_stale_gui = [&](pid_t) {
        ++passes;
        return true;
    };
    c.timings.free_wait = 100ms;
    auto r = reclaim_canonical_port(::getpid(), c);
    EXPECT_EQ(r.outcome, GuardOutcome::StaleStillAlive);
    EXPECT_EQ(passes, 3);
    EXPECT_NE(test::captured_text_log().find(fmt::format("still holds port {} after attempt 3", port)),
              std::string::npos);
}

TEST(IntegrationInstanceGuard, InsideTheServiceAStaleDesktopIsAskedToYieldNeverKilled) {
    test::TempEnv env;
    const auto port = free_port();
    auto holder = fixture("stale", port);
    auto config = test_config(port);
    // This is the only difference from the test that expects Reclaimed: with the same stale
    // holder, the service flag changes the outcome to LivePeer and the child survives.
    config.in_service = true;
    auto r = reclaim_canonical_port(::getpid(), config);
    EXPECT_EQ(r.outcome, GuardOutcome::LivePeer);
    EXPECT_TRUE(platform::is_pid_alive(holder.pid()));
    EXPECT_NE(test::captured_text_log().find(fmt::format(
                  "held by live Velmora GUI pid={} — requesting yield, never terminating", holder.pid())),
              std::string::npos);
}

// Another account's desktop program answers like ours; inside our service it
// is neither taken for a peer nor asked to yield its port.
TEST(IntegrationInstanceGuard, AnotherUsersDesktopIsAForeignHolderAskedNothing) {
    // Switching to another account needs root, so an ordinary test run skips this case instead of
    // failing it.
    if (::geteuid() != 0 || !test::tool_available("setpriv")) GTEST_SKIP() << "needs root and setpriv";
    test::TempEnv env;
    const auto port = free_port();
    // That account cannot enter a build folder in a private clone: it runs a copy.
    auto self = test::ForeignRunnableCopy::make(core::current_exe());
    ASSERT_TRUE(self) << self.error();
    // setpriv changes the ids and then execs the program in the same process, keeping the
    // environment. The spawned pid therefore remains the listener's pid, which the following
    // assertion confirms, and the copy still sees its fixture mode.
    Holder holder({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self->program().string()},
                  {std::string(kFixtureEnv) + "=healthy:" + std::to_string(port)}, port);
    ASSERT_EQ(find_port_listener_pid(port), holder.pid());
    auto config = test_config(port);
    config.in_service = true;
    const auto before = test::captured_text_log().size();
    auto r = reclaim_canonical_port(::getpid(), config);
    // The copy gives the same healthy answer that made a holder a live peer in the earlier test,
    // so a good answer alone does not make a process ours.
    EXPECT_EQ(r.outcome, GuardOutcome::Foreign);
    const auto log = test::captured_text_log().substr(before);
    EXPECT_EQ(log.find("requesting yield"), std::string::npos) << log;
    EXPECT_NE(log.find(fmt::format("held by non-Velmora pid={}", holder.pid())), std::string::npos) << log;
}

TEST(IntegrationInstanceGuard, ForeignHolderIsLeftAlone) {
    test::TempEnv env;
    const auto port = free_port();
    Holder holder({"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1"}, {}, port);
    // The pid is read from the port and not from the Holder, so a Python that is absent or fails
    // to start ends the test with a clear message.
    auto listener = find_port_listener_pid(port);
    ASSERT_TRUE(listener) << "python3 http.server did not start";
    auto r = reclaim_canonical_port(::getpid(), test_config(port));
    EXPECT_EQ(r.outcome, GuardOutcome::Foreign);
    EXPECT_TRUE(platform::is_pid_alive(*listener));
    // A kill marker may exist only for a process the guard ended, so none may appear for a holder
    // it left alone.
    EXPECT_FALSE(fs::exists(instance_guard_kill_dir() / std::to_string(*listener)));
    EXPECT_NE(test::captured_text_log().find(fmt::format(
                  "[InstanceGuard] port {} held by non-Velmora pid={} — GUI will bind fallback port (8889+)",
                  port, *listener)),
              std::string::npos);
}

TEST(InstanceGuard, IdentityAndKillMarker) {
    test::TempEnv env;
    auto cfg = default_instance_guard_config();
    // Pid 0 names no ordinary process and pid 1 runs another program, so both are refused; the
    // test's own pid is accepted because its executable is ours.
    EXPECT_FALSE(is_velmora_gui_process(0, cfg));
    EXPECT_TRUE(is_velmora_gui_process(::getpid(), cfg)) << "this process runs our executable";
    EXPECT_FALSE(is_velmora_gui_process(1, cfg));
    auto id = process_identity(::getpid());
    ASSERT_TRUE(id);
    EXPECT_EQ(id->image_path, core::current_exe().string());
    EXPECT_EQ(process_identity(0).error().text(), "pid=0");

    EXPECT_FALSE(consume_instance_guard_kill_marker());
    fs::create_directories(instance_guard_kill_dir());
    // Plays the part of another instance that ended this one: the file name is our own pid, the
    // content names the killer. Consuming the marker uses it up, so the first call returns true
    // and the second false.
    std::ofstream(instance_guard_kill_dir() / std::to_string(::getpid())) << "killer_pid=1\n";
    EXPECT_TRUE(consume_instance_guard_kill_marker());
    EXPECT_FALSE(consume_instance_guard_kill_marker());

    InstanceGuardNotice notice;
    notice.set("notice");
    // Taking the notice also clears it, so the same text cannot be handed out twice.
    EXPECT_EQ(notice.take(), "notice");
    EXPECT_EQ(notice.take(), std::nullopt);
}

}  // namespace
}  // namespace velmora::shell
