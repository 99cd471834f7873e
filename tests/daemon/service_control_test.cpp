#include "daemon/service_control.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "daemon/service_files.hpp"
#include "daemon/service_watch.hpp"
#include "platform/autostart/autostart.hpp"
#include "platform/process/proc.hpp"
#include "stand_in.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

extern char** environ;

namespace velmora::daemon {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::run_on;

struct Rig {
    velmora::test::TempEnv env;
    core::Runtime rt{"svc-test", 1, 1};
    ServiceWatch watch;
    ServiceControl control;
    explicit Rig(const fs::path& service)
        : control(
              rt, watch,
              {.program_exe = test::ship_program(env.root(), service), .timings = test::quick_timings()}) {
        // Some tests write the lock file directly, and opening an output stream does not create
        // missing folders.
        fs::create_directories(env.support());
    }
    // The body runs before the members are destroyed, so the watch and the folder still exist
    // while leftover processes are ended.
    ~Rig() { test::end_stand_ins(watch, env.root()); }
};

TEST(IntegrationServiceControl, InstallWritesAutostartAndStartsAndStatusReportsIt) {
    Rig r(test::stand_in_a());
    ASSERT_TRUE(run_on(r.rt, r.control.install_background_service()));
    EXPECT_EQ(*platform::read_autostart_exec("velmora-service"), installed_service_binary_path());
    std::ifstream marker(daemon_installed_marker_path());
    std::string text((std::istreambuf_iterator<char>(marker)), {});
    EXPECT_EQ(text, "installed");

    auto st = r.control.daemon_status();
    EXPECT_TRUE(st.installed);
    ASSERT_TRUE(st.running);
    ASSERT_TRUE(st.pid);
    EXPECT_TRUE(r.watch.is_service_pid(static_cast<pid_t>(*st.pid)));
    // The process must run from the installed copy, not from the shipped file it was copied from.
    EXPECT_EQ(*platform::process_exe(static_cast<pid_t>(*st.pid)), installed_service_binary_path());

    // Alive: start skips the spawn and the same process stays.
    ASSERT_TRUE(run_on(r.rt, r.control.start_daemon()));
    EXPECT_EQ(r.control.daemon_status().pid, st.pid);
    EXPECT_NE(velmora::test::captured_text_log().find("[Daemon] start_daemon: already running — skip spawn"),
              std::string::npos);
    // Counts processes as well as comparing pids: a second service started by mistake would not
    // change the pid in the status.
    EXPECT_EQ(r.watch.list_service_pids().size(), 1u);

    // A stand-in that honours SIGTERM goes within the graceful bound.
    auto out = run_on(r.rt, r.control.graceful_stop_daemon());
    EXPECT_TRUE(out.exited);
    EXPECT_FALSE(out.forced);
    EXPECT_FALSE(r.control.daemon_status().running);
    EXPECT_FALSE(fs::exists(service_lock_path()));
    // The stop must also have released the handoff latch; one left active would show here.
    EXPECT_FALSE(r.watch.handoff_latch().active());

    // Start brings it back; uninstall ends it and removes what install made.
    ASSERT_TRUE(run_on(r.rt, r.control.start_daemon()));
    // Taken again because the restarted service is a new process; the pid from the first run says
    // nothing about it.
    auto pid = r.control.daemon_status().pid;
    ASSERT_TRUE(pid);
    ASSERT_TRUE(run_on(r.rt, r.control.uninstall_background_service()));
    EXPECT_FALSE(r.watch.is_pid_alive(static_cast<pid_t>(*pid)));
    EXPECT_FALSE(fs::exists(platform::autostart_entry_path("velmora-service")));
    EXPECT_FALSE(fs::exists(installed_service_binary_path()));
    EXPECT_FALSE(r.control.daemon_status().installed);
}

TEST(IntegrationServiceControl, AServiceIgnoringSigtermIsForcedAfterTheBound) {
    Rig r(test::stand_in_b());
    ASSERT_TRUE(run_on(r.rt, r.control.install_background_service()));
    auto pid = r.control.daemon_status().pid;
    ASSERT_TRUE(pid);
    auto out = run_on(r.rt, r.control.graceful_stop_daemon());
    EXPECT_TRUE(out.forced);
    EXPECT_TRUE(out.exited);
    // Shows that the service was really given its time: forcing it right away would also report
    // forced and exited, but with a much smaller held time.
    EXPECT_GE(out.held_ms, 1500u);
    EXPECT_FALSE(r.watch.is_pid_alive(static_cast<pid_t>(*pid)));
    EXPECT_NE(velmora::test::captured_text_log().find("graceful_stop bound_hit"), std::string::npos);

    // Force stop and force kill of a verified service end it at once.
    ASSERT_TRUE(run_on(r.rt, r.control.start_daemon()));
    ASSERT_TRUE(r.control.daemon_status().running);
    ASSERT_TRUE(run_on(r.rt, r.control.force_stop_daemon()));
    EXPECT_FALSE(r.control.daemon_status().running);
    ASSERT_TRUE(run_on(r.rt, r.control.start_daemon()));
    ASSERT_TRUE(run_on(r.rt, r.control.force_kill_verified_service()));
    // Killing the process is not enough, since SIGKILL leaves it no chance to remove its own file;
    // the lock file has to be gone afterwards as well.
    EXPECT_FALSE(fs::exists(service_lock_path()));
}

TEST(IntegrationServiceControl, APidReusedByAnotherProcessIsNeverSignalled) {
    Rig r(test::stand_in_a());
    // A live process that has nothing to do with the service. Its pid in the lock file imitates a
    // number the system has handed out again after the service ended.
    test::Sleeper other;
    ASSERT_GT(other.pid(), 0);
    // The space, plus sign and line ending are accepted by the parser, so the pid really is read
    // from the file. The file is written again before most steps so that they meet the same stale
    // entry, whatever the step before did with it.
    auto write_lock = [&] { std::ofstream(service_lock_path()) << " +" << other.pid() << "\r\n"; };

    write_lock();
    EXPECT_FALSE(r.watch.force_kill_pid(other.pid()));
    EXPECT_FALSE(r.watch.graceful_kill_pid(other.pid()));
    // Stopping succeeds although nothing was killed: with no real service running, the wanted
    // state is already reached.
    ASSERT_TRUE(run_on(r.rt, r.control.force_stop_daemon()));
    write_lock();
    auto out = run_on(r.rt, r.control.graceful_stop_daemon());
    EXPECT_FALSE(out.forced);
    write_lock();
    // Unlike the two stops above, the verified kill reports the mismatch as an error, because it
    // was asked to end one particular process.
    EXPECT_EQ(run_on(r.rt, r.control.force_kill_verified_service()).error().text(),
              fmt::format("lockfile pid={} is not velmora-service", other.pid()));
    write_lock();
    run_on(r.rt, r.watch.teardown_escape_hatch());
    EXPECT_TRUE(r.watch.is_pid_alive(other.pid()));

    // A stale file names no running service: install spawns a real one, and
    // start clears the file before it spawns.
    write_lock();
    EXPECT_FALSE(r.control.daemon_status().running);
    ASSERT_TRUE(run_on(r.rt, r.control.install_background_service()));
    auto pid = r.control.daemon_status().pid;
    ASSERT_TRUE(pid);
    // A pid equal to the sleeper's would mean that the stale entry had been taken for the service.
    EXPECT_NE(*pid, static_cast<std::uint32_t>(other.pid()));
    ASSERT_TRUE(run_on(r.rt, r.control.force_stop_daemon()));
    write_lock();
    ASSERT_TRUE(run_on(r.rt, r.control.start_daemon()));
    EXPECT_TRUE(r.watch.is_pid_alive(other.pid()));
    EXPECT_TRUE(r.control.daemon_status().running);
    // The log line shows why the entry was dropped: the pid is alive, so a test for life alone
    // would have kept it, but the process is not the service.
    EXPECT_NE(velmora::test::captured_text_log().find(fmt::format(
                  "[Daemon] clearing lockfile pid={} alive=true velmora_service=false", other.pid())),
              std::string::npos);
}

TEST(IntegrationServiceControl, AServiceWithoutItsLockFileIsFoundThroughTheInstanceLock) {
    Rig r(test::stand_in_a());
    ASSERT_TRUE(run_on(r.rt, r.control.install_background_service()));
    auto pid = r.watch.read_service_lock_pid();
    ASSERT_TRUE(pid);
    // The process keeps running without its file. From here on only the instance lock can tell
    // that a service exists.
    fs::remove(service_lock_path());
    EXPECT_EQ(r.watch.instance_lock_names_live_service(), pid);
    EXPECT_EQ(r.watch.service_instance_lock_held(), pid);
    ASSERT_TRUE(run_on(r.rt, r.control.start_daemon()));
    // Start must find the running process through that lock. Otherwise a second service would
    // appear in this list.
    EXPECT_EQ(r.watch.list_service_pids(), std::vector<pid_t>{*pid});
    std::ofstream(service_lock_path()) << *pid;
}

// A stale desktop program is ended politely, forced when it ignores
// SIGTERM, and a process that is not the desktop program is left alone.
TEST(IntegrationServiceWatch, AStaleDesktopProgramIsEndedAndAnyOtherProcessLeftAlone) {
    velmora::test::TempEnv env;
    fs::create_directories(env.support());
    core::Runtime rt{"stale-test", 1, 1};
    ServiceWatchTimings t;
    t.polite_poll = 20ms;
    // Ten polls of 20 ms give a process about 200 ms to leave after SIGTERM before it is forced.
    t.polite_polls = 10;
    ServiceWatch watch("velmora-service", "velmora", t);
    // Programs that name themselves "velmora": one that stops on SIGTERM, one that ignores it.
    const fs::path polite = env.root() / "polite" / "velmora";
    const fs::path stubborn = env.root() / "stubborn" / "velmora";
    fs::create_directories(polite.parent_path());
    fs::create_directories(stubborn.parent_path());
    // A copy named "velmora" makes a plain sleep look like the desktop program, which is
    // recognised here by the name of its executable. It has no SIGTERM handling of its own, so the
    // signal ends it.
    fs::copy_file("/bin/sleep", polite);
    fs::copy_file(test::stand_in_b(), stubborn);
    // The argument strings are locals, which is enough because they only have to live until
    // posix_spawn returns. If the spawn fails the pid stays 0, and the loop's check on the pid
    // stops the test before it can signal process group 0.
    auto spawn = [](const fs::path& exe) {
        std::string path = exe.string(), arg = "600";
        char* argv[] = {path.data(), arg.data(), nullptr};
        pid_t pid = 0;
        EXPECT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
        return pid;
    };
    // The polite program goes without force, the stubborn one needs it, and the plain sleep must
    // survive untouched.
    const struct {
        fs::path exe;  // empty: a plain `sleep`, not the desktop program
        bool alive_after;
        bool forced;
    } cases[] = {{polite, false, false}, {stubborn, false, true}, {{}, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exe.empty() ? std::string("sleep") : c.exe.string());
        // Lives for one round of the loop, so the plain sleep is still there for the checks and is
        // given up afterwards.
        std::optional<test::Sleeper> other;
        pid_t pid = 0;
        if (c.exe.empty()) {
            other.emplace();
            pid = other->pid();
        } else {
            pid = spawn(c.exe);
        }
        ASSERT_GT(pid, 0);
        // The stand-in has set its SIGTERM handling once it holds its lock file.
        if (c.forced) {
            ASSERT_TRUE(velmora::test::eventually([&] { return watch.read_service_lock_pid() == pid; }));
        } else {
            // Waits until the process shows the expected executable. Checked any earlier, it could
            // still be seen as the program that started it and be judged by the wrong name.
            ASSERT_TRUE(velmora::test::eventually([&] {
                auto exe = platform::process_exe(pid);
                return exe && exe->filename() == (c.exe.empty() ? "sleep" : "velmora");
            }));
        }
        // Carrying the pid ties the line to this round, so the forced kill of one case is not
        // counted for another.
        const auto forced_line = fmt::format("[Daemon] force-killing connector pid={}", pid);
        // The result says whether the process is still alive afterwards: true for the one left
        // alone, false for those that were ended.
        EXPECT_EQ(run_on(rt, watch.kill_stale_connector_pid(pid)), c.alive_after);
        EXPECT_EQ(watch.is_pid_alive(pid), c.alive_after);
        EXPECT_EQ(velmora::test::captured_text_log().find(forced_line) != std::string::npos, c.forced);
        // The spawned programs are children of the test, so it has to collect their exit status or
        // they would remain as zombies.
        if (!c.exe.empty()) ::waitpid(pid, nullptr, 0);
    }
}

TEST(ServiceFiles, LockPidParsing) {
    struct Case {
        std::string text;
        std::optional<pid_t> pid;
    };
    // Surrounding white space and a leading plus are accepted; a sign of minus or a stray letter
    // spoils the whole text. 4294967296 is 2 to the power 32 and would wrap to 0 in 32 bits. Zero
    // is refused because kill(0) signals the caller's own process group.
    for (const auto& c : std::vector<Case>{{" 1234\r\n", 1234},
                                           {"+4242\n", 4242},
                                           {"-12", std::nullopt},
                                           {"12a4", std::nullopt},
                                           {"4294967296", std::nullopt},
                                           {"4294967295", std::nullopt},  // would be kill(-1)
                                           {"0", std::nullopt},
                                           {"", std::nullopt}})
        EXPECT_EQ(parse_lock_pid(c.text), c.pid) << c.text;
}

TEST(ServiceWatch, HandoffLatchReleasesOnlyForItsHolder) {
    ServiceWatch w;
    auto& latch = w.handoff_latch();
    // The result of begin is the caller's proof of holding the latch and is handed back to end.
    // The second caller gets false, so its end changes nothing and the first holder keeps the
    // latch.
    bool first = latch.begin();
    bool second = latch.begin();
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    latch.end(second);
    EXPECT_TRUE(latch.active());
    latch.end(first);
    EXPECT_FALSE(latch.active());
    latch.end(true);  // never below zero
    EXPECT_FALSE(latch.active());
    // Begin still works after the surplus end. A count that had dropped below zero would have
    // swallowed this call.
    EXPECT_TRUE(latch.begin());
}

TEST(ServiceControl, InstalledNeedsTheMarkerAndAnExecutableAboveTheSizeRule) {
    velmora::test::TempEnv env;
    core::Runtime rt{"svc-test", 1, 1};
    ServiceWatch watch;
    ServiceControl control(rt, watch, {.program_exe = env.root() / "app" / "velmora"});
    fs::create_directories(env.support());
    // Opening the stream empties an existing file, so each call sets the size to exactly n bytes
    // rather than adding to it.
    auto exe_of = [](std::size_t n) {
        std::ofstream(installed_service_binary_path()) << std::string(n, 'x');
    };
    // With the marker present, the size alone decides: 99,999 bytes count as corrupt and 100,000
    // as installed. Start applies the same rule and reports the problem instead of running the
    // file.
    exe_of(99'999);
    std::ofstream(daemon_installed_marker_path()) << "installed";
    EXPECT_FALSE(control.daemon_status().installed);
    EXPECT_EQ(
        run_on(rt, control.start_daemon()).error().text(),
        "Background service binary is missing or corrupt — toggle remote access off and on to reinstall");
    exe_of(100'000);
    EXPECT_TRUE(control.daemon_status().installed);
    // The reverse case: the executable is large enough, but without the marker it does not count
    // as installed.
    fs::remove(daemon_installed_marker_path());
    EXPECT_FALSE(control.daemon_status().installed);

    // The shipped binary: symbol files, dependency files and small files are passed over.
    const fs::path bin = env.root() / "app" / "binaries";
    fs::create_directories(bin);
    for (auto [name, size] : {std::pair{"velmora-service.pdb", 200'000},
                              {"velmora-service.d", 200'000},
                              {"velmora-service-x", 99'999}})
        std::ofstream(bin / name) << std::string(size, 'x');
    // None of the three shipped files qualifies, two by their extension and one by its size, so
    // the search falls back to the installed copy.
    EXPECT_EQ(*control.find_service_binary(), installed_service_binary_path());
    std::ofstream(bin / "velmora-service-x86_64") << std::string(100'000, 'x');
    // Once a shipped file qualifies, it is preferred over the installed copy, which still exists
    // and is large enough.
    EXPECT_EQ(*control.find_service_binary(), bin / "velmora-service-x86_64");
}

TEST(ServiceControl, FullUninstallRemovesOnlyTheProgramsOwnEntriesOfAMarkedSupportFolder) {
    velmora::test::TempEnv env;
    core::Runtime rt{"svc-test", 1, 1};
    ServiceWatch watch;
    ServiceControl control(rt, watch, {.program_exe = env.root() / "app" / "velmora"});
    // The home folder as support folder: refused, nothing deleted.
    fs::create_directories(env.home());
    std::ofstream(env.home() / "keep.txt") << "mine";
    // The variable is set before the marker path is asked for, so the marker lands in the home
    // folder. The refusal below can then not be explained by a missing marker.
    setenv("VELMORA_SUPPORT_DIR", env.home().c_str(), 1);
    std::ofstream(daemon_installed_marker_path()) << "installed";
    EXPECT_FALSE(run_on(rt, control.full_uninstall_background_service()));
    EXPECT_TRUE(fs::exists(env.home() / "keep.txt"));
    // Folders without the marker, even one named like the program's: refused.
    for (const fs::path& other : {env.root() / "other", env.root() / "notes" / "Velmora"}) {
        // The backups folder checks that a refusal comes before the first deletion, not halfway
        // through the work.
        fs::create_directories(other / "backups");
        std::ofstream(other / "keep.txt") << "mine";
        setenv("VELMORA_SUPPORT_DIR", other.c_str(), 1);
        EXPECT_FALSE(run_on(rt, control.full_uninstall_background_service())) << other;
        EXPECT_TRUE(fs::exists(other / "keep.txt")) << other;
        EXPECT_TRUE(fs::exists(other / "backups")) << other;
    }
    // The marked support folder: the program's entries go, the user's stay.
    setenv("VELMORA_SUPPORT_DIR", env.support().c_str(), 1);
    fs::create_directories(env.support() / "local-core");
    fs::create_directories(env.support() / "logs");
    std::ofstream(env.support() / "auth.json") << "{}";
    std::ofstream(daemon_installed_marker_path()) << "installed";
    std::ofstream(env.support() / "my-notes.txt") << "mine";
    ASSERT_TRUE(run_on(rt, control.full_uninstall_background_service()));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(env.support())) left.push_back(e.path().filename().string());
    // The two folders, auth.json and the marker are gone. The support folder itself stays because
    // the user's file is still in it.
    EXPECT_EQ(left, std::vector<std::string>{"my-notes.txt"});
    // Only the program's own: the folder itself goes too.
    fs::remove(env.support() / "my-notes.txt");
    fs::create_directories(env.support() / "thumbs");
    // The uninstall before removed the marker, so it has to be written again or this call would be
    // refused.
    std::ofstream(daemon_installed_marker_path()) << "installed";
    ASSERT_TRUE(run_on(rt, control.full_uninstall_background_service()));
    EXPECT_FALSE(fs::exists(env.support()));
}

// Another program of this user may be named velmora-service: with its pid
// in service.lock, no stop signals it, only the installed copy counts.
TEST(ServiceControl, AProcessMerelyNamedLikeTheServiceIsNeverSignalled) {
    velmora::test::TempEnv env;
    core::Runtime rt{"svc-test", 1, 1};
    ServiceWatch watch;
    auto timings = test::quick_timings();
    // The other program never counts as the service, so the bound is kept short in case a stop
    // waits for it in full.
    timings.graceful_bound = 200ms;
    ServiceControl control(rt, watch, {.program_exe = env.root() / "app" / "velmora", .timings = timings});
    const fs::path other = env.root() / "elsewhere" / "velmora-service";
    fs::create_directories(other.parent_path());
    // A plain sleep under the service's name, outside the place where the service is installed.
    fs::copy_file("/bin/sleep", other);
    char arg[] = "600";
    char* argv[] = {const_cast<char*>(other.c_str()), arg, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, other.c_str(), nullptr, nullptr, argv, environ), 0);
    // The two checks differ on purpose: the name alone satisfies the first, while the second also
    // requires the installed copy. The stops must rely on the stricter one.
    ASSERT_TRUE(velmora::test::eventually([&] { return watch.is_service_pid(pid); }));
    EXPECT_FALSE(watch.is_installed_service_pid(pid));
    // The results are dropped because some of these calls may rightly report an error here. What
    // counts is that the process outlives all four.
    const std::pair<const char*, std::function<void()>> stops[] = {
        {"force stop", [&] { (void)run_on(rt, control.force_stop_daemon()); }},
        {"graceful stop", [&] { (void)run_on(rt, control.graceful_stop_daemon()); }},
        {"verified kill", [&] { (void)run_on(rt, control.force_kill_verified_service()); }},
        {"uninstall", [&] { (void)run_on(rt, control.uninstall_background_service()); }},
    };
    for (const auto& [name, stop] : stops) {
        // Folder and lock file are set up anew for each stop, since an earlier one may have
        // removed them. Without the pid in the file, a later stop would pass without being tested.
        fs::create_directories(env.support());
        std::ofstream(service_lock_path()) << pid;
        stop();
        EXPECT_TRUE(watch.is_pid_alive(pid)) << name;
    }
    // The process is still running at this point, so the empty list shows that listing also
    // ignores a program that only shares the name.
    EXPECT_TRUE(watch.list_service_pids().empty());
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST(ServiceWatch, TempRootsTellATestHarnessSupportFolder) {
    velmora::test::TempEnv env;
    // The decision can be made from the path text: nothing in this test creates the folder. An
    // empty path does not count as lying under a temp root.
    EXPECT_TRUE(temp_dir_candidates("/tmp/x/support"));
    EXPECT_FALSE(temp_dir_candidates(""));
    EXPECT_FALSE(temp_dir_candidates("/home/someone/.local/share/Velmora"));
    // The message names both the operation that was refused and the folder, so a log line is
    // enough to find the caller.
    EXPECT_EQ(support_dir_candidates("/home/someone/Velmora", "restart_test_harness_service").error().text(),
              "[test-isolation] restart_test_harness_service: refused support dir that is not under a temp "
              "root: /home/someone/Velmora");
}

}  // namespace
}  // namespace velmora::daemon
