// The children this program starts get the standard streams and nothing
// else: a listening socket opened without close-on-exec (as Asio opens its
// sockets) is never among a child's descriptors, so no child keeps one of
// this program's ports after it exits.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "daemon/service_control.hpp"
#include "daemon/service_files.hpp"
#include "daemon/service_watch.hpp"
#include "diagnostics/log_export.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/group_child.hpp"
#include "platform/process/proc.hpp"
#include "stand_in.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"

namespace velmora::daemon {
namespace {
namespace fs = std::filesystem;

// What each open descriptor of `pid` refers to, by number.
std::map<int, std::string> open_fds(pid_t pid) {
    std::map<int, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
        std::error_code lec;
        out[std::stoi(e.path().filename().string())] = fs::read_symlink(e.path(), lec).string();
    }
    return out;
}

// The descriptor numbers of `pid` at a moment after exec when they are
// `expected`, else the last look: the program itself opens and closes files
// right after exec (its libraries, its locale), so any one look can catch
// one of its own, while an inherited one is there at every look. The look
// that matched is the one returned: a second read could land on the
// program's own next open.
std::set<int> settled_fd_numbers(pid_t pid, const std::set<int>& expected) {
    std::set<int> seen;
    velmora::test::eventually(
        [&] {
            seen.clear();
            for (const auto& [n, _] : open_fds(pid)) seen.insert(n);
            return seen == expected;
        },
        std::chrono::seconds(10));
    return seen;
}

// A child of this process whose command line is `cmdline` (NUL-separated).
std::optional<pid_t> child_running(const std::string& cmdline) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        auto pid = core::parse_int<pid_t>(e.path().filename().string());
        if (!pid) continue;
        const std::string stat = velmora::test::read_text(e.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid() && velmora::test::read_text(e.path() / "cmdline") == cmdline) return *pid;
    }
    return std::nullopt;
}

// A child of this process running `sleep <seconds>`.
std::optional<pid_t> sleeping_child(const std::string& seconds) {
    return child_running(std::string("sleep") + '\0' + seconds + '\0');
}

// A listening socket as Asio opens one: no close-on-exec.
struct InheritableListener {
    InheritableListener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 1);
        target = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(fd)).string();
    }
    ~InheritableListener() { ::close(fd); }
    int fd = -1;
    std::string target;
};

TEST(ChildDescriptors, EveryKindOfChildGetsOnlyTheStandardStreams) {
    velmora::test::TempEnv env;
    InheritableListener listener;
    ASSERT_TRUE(listener.target.starts_with("socket:[")) << listener.target;
    core::Runtime rt{"fd-test", 1, 1};
    const std::set<int> standard{0, 1, 2};

    // A program run for its exit status.
    auto status = boost::asio::co_spawn(rt.io(), platform::run_child_for_status({"sleep", "600.25"}),
                                        boost::asio::use_future);
    std::optional<pid_t> pid;
    ASSERT_TRUE(velmora::test::eventually([&] { return (pid = sleeping_child("600.25")).has_value(); }));
    EXPECT_EQ(settled_fd_numbers(*pid, standard), standard);
    ::kill(*pid, SIGKILL);
    EXPECT_EQ(status.get().value_or(-1), 128 + SIGKILL);

    // A child in a group of its own, as the tunnel client runs.
    auto group = platform::spawn_group_child({"/bin/sleep", "600"});
    ASSERT_TRUE(group);
    ASSERT_TRUE(velmora::test::eventually(
        [&] { return platform::process_exe(group->pid).value_or("").filename() == "sleep"; }));
    EXPECT_EQ(settled_fd_numbers(group->pid, standard), standard);
    platform::kill_group(group->pid);
    ::close(group->stderr_fd);
    ::waitpid(group->pid, nullptr, 0);

    // The file manager the Help menu's "Open Logs Folder" starts, which
    // outlives this program.
    const fs::path opener = env.root() / "opener";
    std::ofstream(opener) << "#!/bin/sh\nexec sleep 600.5\n";
    fs::permissions(opener, fs::perms::owner_all);
    diagnostics::LogExporter exporter(
        rt, {.sources = [&] { return diagnostics::BundleSources{.logs_dir = env.root()}; },
             .opener = opener.string()});
    auto shown = std::async(std::launch::async, [&] { return exporter.reveal_logs_folder(); });
    ASSERT_TRUE(velmora::test::eventually([&] { return (pid = sleeping_child("600.5")).has_value(); }));
    EXPECT_EQ(settled_fd_numbers(*pid, standard), standard);
    ::kill(*pid, SIGKILL);
    EXPECT_TRUE(shown.get());

    // The background service the desktop program starts: whatever files it
    // opens itself, none of this program's descriptors.
    ServiceWatch watch;
    ServiceControl control(rt, watch,
                           {.program_exe = test::ship_program(env.root(), test::stand_in_a()),
                            .timings = test::quick_timings()});
    fs::create_directories(env.support());
    fs::copy_file(test::stand_in_a(), installed_service_binary_path());
    ASSERT_TRUE(test::run_on(rt, control.spawn_daemon_direct()));
    const auto service = watch.read_service_lock_pid();
    ASSERT_TRUE(service);
    const auto fds = open_fds(*service);
    for (int n : {0, 1, 2}) EXPECT_EQ(fds.at(n), "/dev/null") << n;
    for (const auto& [n, target] : fds) EXPECT_NE(target, listener.target) << n;
    test::end_stand_ins(watch, env.root());
}

}  // namespace
}  // namespace velmora::daemon
