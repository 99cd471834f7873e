// Liveness against a real second instance: the background service program
// on a port of its own, asked through /instance, asked to yield, found by
// the liveness probe, and told of a hand-off through the record on disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "daemon/instance_liveness.hpp"
#include "daemon/pipe_client.hpp"
#include "daemon/service_files.hpp"
#include "daemon/service_watch.hpp"
#include "support/audio_fixtures.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/foreign_copy.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"

// Runs the service binary as a child process in a temporary environment and questions it over
// HTTP, over its request socket and through files on disk that both processes read. ServiceProgram
// starts and stops the child; the tests build a Runtime, a ServiceWatch and an InstanceLiveness on
// top of them. Coroutines are spawned on the runtime's io context and awaited through a future, so
// the test thread blocks until the answer is in. The TempEnv has to come first in a test, since
// log, lock and hand-off paths are resolved under it. The last two tests start no service: one
// writes hand-off records itself, the other probes an empty environment.
extern char** environ;

namespace velmora::daemon {
namespace {
using namespace std::chrono_literals;

// Whether the service's request socket takes a connection now.
bool ipc_socket_accepts() {
    auto path = ipc_socket_endpoint();
    if (!path) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = path->string();
    // sun_path is a fixed array and the copy below includes the terminating null, so a path
    // exactly as long as the array is refused too: with the 108 bytes Linux gives it, 107
    // characters fit and 108 do not.
    if (p.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A socket file can exist with nobody behind it, so the check is a real connect. The result is
    // kept in a variable so that the descriptor is closed on either outcome.
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

// Owns one service process for the length of a scope. A failed spawn leaves the pid at 0 and a
// start that logs no port leaves the port at 0, so a test has to assert on both before using them.
// Declare it after the TempEnv: the child then inherits that environment and has ended before the
// environment is torn down.
class ServiceProgram {
  public:
    ServiceProgram() {
        char* argv[] = {const_cast<char*>(VELMORA_SERVICE_BIN), nullptr};
        if (posix_spawn(&pid_, VELMORA_SERVICE_BIN, nullptr, nullptr, argv, environ) != 0) {
            // After a failed posix_spawn the pid variable is unspecified. Zero is the value the
            // destructor takes as nothing to stop; passed to kill, it would signal the test's own
            // process group.
            pid_ = 0;
            return;
        }
        const auto log = core::logs_dir() / "VelmoraConnector_rCURRENT.log";
        const std::string key = "[Service] proxy ready on port ";
        // The result of the wait is dropped on purpose of the zero port: when the time runs out,
        // port_ is still 0 and the test's own assertion reports it.
        velmora::test::eventually([&] {
            auto text = velmora::test::read_text(log);
            auto at = text.find(key);
            if (at == std::string::npos) return false;
            // stoul stops at the first character that is not a digit, so the substring may run on
            // into later log lines: "8890" followed by a line break and more text gives 8890.
            port_ = static_cast<std::uint16_t>(std::stoul(text.substr(at + key.size())));
            return true;
        });
        // The port is announced before the request socket listens.
        velmora::test::eventually([] { return ipc_socket_accepts(); });
    }
    ~ServiceProgram() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return port_; }

  private:
    pid_t pid_ = 0;
    std::uint16_t port_ = 0;
};

// The order of the steps matters. The first probe needs the lock file, which the loop then
// deletes, and the hand-off comes last because once it has begun the handshake no longer asks the
// peer.
TEST(IntegrationInstanceLiveness, HandshakeYieldAndProbeAgainstTheServiceProgram) {
    velmora::test::TempEnv env;
    ServiceProgram svc;
    ASSERT_GT(svc.pid(), 0);
    ASSERT_NE(svc.port(), 0);
    core::Runtime rt{"liveness-rt", 1, 1};
    ServiceWatch watch;
    LivenessTimings quick;
    // With 20 ms between polls, the 300 ms yield request further down has room for about 15 looks
    // at the port.
    quick.yield_poll = 20ms;
    InstanceLiveness live(rt, watch, "gui", svc.port(), quick);

    auto info = live.fetch_instance_info(svc.port());
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->is_service);
    EXPECT_EQ(info->pid, static_cast<std::uint32_t>(svc.pid()));
    EXPECT_EQ(info->version, "11.0.280");
    EXPECT_FALSE(info->handoff);

    // The socket client speaks the service's protocol.
    daemon::DaemonClient client;
    // get() holds up the test thread while the coroutine runs on rt.io(), so it must not be called
    // from a thread that serves that context. An error result comes back as a value; an exception
    // that escapes the coroutine is rethrown here.
    auto status =
        boost::asio::co_spawn(rt.io(), client.send_daemon_request("status"), boost::asio::use_future).get();
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_TRUE(status->is_object()) << status->dump();

    auto shake = live.liveness_handshake(svc.port());
    EXPECT_EQ(shake.kind, HandshakeOutcome::Kind::Peer);
    EXPECT_EQ(shake.peer.pid, static_cast<std::uint32_t>(svc.pid()));

    // The peer keeps its listener: the yield request gives up, nothing is ended.
    auto yielded = boost::asio::co_spawn(rt.io(), live.request_yield_canonical(svc.port(), 300ms),
                                         boost::asio::use_future)
                       .get();
    EXPECT_FALSE(yielded);
    EXPECT_TRUE(watch.is_pid_alive(svc.pid()));
    EXPECT_NE(
        velmora::test::captured_text_log().find(fmt::format(
            "[InstanceGuard] peer kept port {}: after yield request — binding fallback, not terminating",
            svc.port())),
        std::string::npos);

    // The service's lock file names it; without the file the port holder does.
    for (auto source : {LivenessSource::Lockfile, LivenessSource::PortHolder}) {
        auto found =
            boost::asio::co_spawn(rt.io(), live.probe_daemon_liveness(), boost::asio::use_future).get();
        EXPECT_TRUE(found.running);
        EXPECT_EQ(found.pid, static_cast<std::uint32_t>(svc.pid()));
        ASSERT_TRUE(found.source);
        EXPECT_EQ(*found.source, source);
        // Deleting the lock file at the end of the first pass is what sends the second pass to the
        // port holder. If the file is already gone, remove returns false and does not throw.
        std::filesystem::remove(service_lock_path());
    }
    EXPECT_NE(velmora::test::captured_text_log().find(fmt::format(
                  "[DaemonLiveness] false-negative avoided: lockfile empty but service pid={} holds {}",
                  svc.pid(), svc.port())),
              std::string::npos);

    // This process's own hand-off: the handshake stands down without asking.
    live.begin_instance_handoff(HandoffPhase::Drain, "windows_daemon_replace");
    EXPECT_EQ(live.liveness_handshake(svc.port()).kind, HandshakeOutcome::Kind::HandoffInFlight);
    EXPECT_EQ(live.instance_info_json()["handoff"], true);
    // The service reads the same record: its answer says hand-off.
    EXPECT_TRUE(live.fetch_instance_info(svc.port())->handoff);
    // A phase change rewrites the record but keeps its reason: the read below finds "respawn"
    // together with the reason given at the start.
    live.set_handoff_phase(HandoffPhase::Respawn);
    auto rec = InstanceLiveness::read_handoff_record();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->phase, "respawn");
    EXPECT_EQ(rec->reason, "windows_daemon_replace");
    live.end_instance_handoff();
    // Ending the hand-off deletes the record. The service consults that file for its answer, so
    // its next reply drops the flag without a restart.
    EXPECT_FALSE(std::filesystem::exists(instance_handoff_path()));
    EXPECT_FALSE(live.fetch_instance_info(svc.port())->handoff);
}

// Every account's service answers /instance alike: one running as another
// user is not this user's, whatever port it holds.
TEST(IntegrationInstanceLiveness, AnotherUsersServiceDoesNotCountAsRunning) {
    // Giving folders to another account and switching to its uid both take root.
    if (::geteuid() != 0 || !velmora::test::tool_available("setpriv"))
        GTEST_SKIP() << "needs root and setpriv";
    velmora::test::TempEnv env;
    const auto theirs = env.root() / "theirs";
    // The empty suffix puts the parent folder first, so all three folders exist and belong to uid
    // 65534 before the service starts. Mode 0700 keeps them private to that account; the root
    // above them gets 0755 so that the account can pass through it.
    for (auto sub : {"", "/data", "/run"}) {
        std::filesystem::create_directories(theirs.string() + sub);
        ASSERT_EQ(::chown((theirs.string() + sub).c_str(), 65534, 65534), 0);
        ::chmod((theirs.string() + sub).c_str(), 0700);
    }
    ::chmod(env.root().c_str(), 0755);
    // That account cannot enter a build folder in a private clone: it runs a copy.
    auto copy = velmora::test::ForeignRunnableCopy::make(VELMORA_SERVICE_BIN);
    ASSERT_TRUE(copy) << copy.error();
    const std::string program = copy->program().string();
    const std::string home = "HOME=" + theirs.string(), data = "XDG_DATA_HOME=" + theirs.string() + "/data",
                      run = "XDG_RUNTIME_DIR=" + theirs.string() + "/run";
    // setpriv executes env, which in turn executes the program, so the pid from the spawn stays
    // the service's own, as the comparison with its answer needs. The -i clears the test's
    // variables, leaving the child just the four listed here. The strings behind the c_str()
    // pointers must live until the spawn returns.
    const char* argv[] = {
        "setpriv",    "--reuid=65534", "--regid=65534", "--clear-groups", "env",           "-i",
        home.c_str(), data.c_str(),    run.c_str(),     "USER=nobody",    program.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawnp(&pid, "setpriv", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // Set up right after the spawn, so an assertion that leaves the test early still ends and
    // reaps the child. SIGKILL cannot be caught, so the wait does not depend on an orderly
    // shutdown.
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{pid};
    // The child logs under its own XDG_DATA_HOME; core::logs_dir() would give this process's
    // folder instead. Root can read the file in spite of the 0700 folders.
    const auto log = theirs / "data" / "Velmora" / "logs" / "VelmoraConnector_rCURRENT.log";
    const std::string key = "[Service] proxy ready on port ";
    std::uint16_t port = 0;
    ASSERT_TRUE(velmora::test::eventually([&] {
        auto text = velmora::test::read_text(log);
        auto at = text.find(key);
        if (at != std::string::npos)
            port = static_cast<std::uint16_t>(std::stoul(text.substr(at + key.size())));
        return port != 0;
    })) << velmora::test::read_text(log);

    core::Runtime rt{"liveness-rt", 1, 1};
    ServiceWatch watch;
    InstanceLiveness live(rt, watch, "gui", port);
    // It answers as a service, with its own pid...
    auto info = live.fetch_instance_info(port);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->is_service);
    EXPECT_EQ(info->pid, static_cast<std::uint32_t>(pid));
    // ...but this user has no service running.
    const auto found = live.daemon_liveness_once();
    // The service is up and has just answered, so a negative result has to come from its owner;
    // the log line checked next confirms that reason.
    EXPECT_FALSE(found.running) << (found.source ? liveness_source_name(*found.source) : "none");
    EXPECT_NE(velmora::test::captured_text_log().find(
                  fmt::format("[DaemonLiveness] service pid={} on {} runs as another user", pid, port)),
              std::string::npos);
}

TEST(InstanceLiveness, HandoffRecordAgesOutAndUnknownPhasesDoNotCount) {
    velmora::test::TempEnv env;
    // An ofstream creates no folders and a failed open raises no exception, so without this the
    // records would silently not be written.
    std::filesystem::create_directories(env.support());
    core::Runtime rt{"liveness-rt", 1, 1};
    ServiceWatch watch;
    InstanceLiveness live(rt, watch, "gui", 1);
    const auto now = static_cast<std::uint64_t>(core::now_unix_millis());
    // The temporary stream closes at the end of the statement, so the record is on disk before the
    // next line reads it. Opening the file again replaces the record before it.
    auto put = [](const HandoffRecord& r) { std::ofstream(instance_handoff_path()) << r.to_json_text(); };
    // The age limit lies between the two values tried: a record 44,000 ms old still counts, one
    // 46,000 ms old does not and is deleted by the read. The record keeps ageing while the test
    // runs, so the first check must follow soon after now is taken.
    put({"handoff", now - 44'000, 7, "update"});
    EXPECT_EQ(live.current_handoff_phase(), HandoffPhase::Handoff);
    put({"handoff", now - 46'000, 7, "update"});
    EXPECT_EQ(live.current_handoff_phase(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(instance_handoff_path()));
    // This record is fresh, so it is the phase alone that disqualifies it. Unlike an expired
    // record it stays on disk, and the test removes it by hand to get to the case without one.
    put({"sideways", now, 7, "update"});
    EXPECT_EQ(live.current_handoff_phase(), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(instance_handoff_path()));
    std::filesystem::remove(instance_handoff_path());
    // No record: one is made with reason "update"; an old one keeps its start.
    live.set_handoff_phase(HandoffPhase::Drain);
    EXPECT_EQ(InstanceLiveness::read_handoff_record()->reason, "update");
    // At 40,000 ms the record is still within the limit, so the phase change finds it and carries
    // its start time over. Changing phase therefore does not lengthen a hand-off's life.
    put({"drain", now - 40'000, 7, "windows_daemon_replace"});
    live.set_handoff_phase(HandoffPhase::Handoff);
    EXPECT_EQ(InstanceLiveness::read_handoff_record()->started_ms, now - 40'000);
    live.end_instance_handoff();
}

// The first delay is 0 ms and the next is 60 s, so a single retry would already cost a minute. The
// early end is recognised by its diagnostic entry, not by measuring time.
TEST(InstanceLiveness, NothingLeftBehindEndsTheProbeAfterOneAttempt) {
    velmora::test::TempEnv env;
    core::Runtime rt{"liveness-rt", 1, 1};
    ServiceWatch watch;
    LivenessTimings slow;
    // A probe that waited would take a minute: it must not.
    slow.probe_delays = {0ms, 60s, 60s, 60s};
    // A port nothing listens on (our own listener closed again).
    InstanceLiveness live(rt, watch, "gui", 1, slow);
    auto found = boost::asio::co_spawn(rt.io(), live.probe_daemon_liveness(), boost::asio::use_future).get();
    EXPECT_FALSE(found.running);
    EXPECT_NE(velmora::test::captured_diagnostic_log().find("probe_surrender_not_running"),
              std::string::npos);
}

}  // namespace
}  // namespace velmora::daemon
