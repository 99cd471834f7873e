#include "stand_in.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>

#include "platform/process/proc.hpp"
#include "support/eventually.hpp"

extern char** environ;

namespace velmora::daemon::test {
namespace fs = std::filesystem;

fs::path ship_program(const fs::path& root, const fs::path& service) {
    const fs::path app = root / "app";
    fs::create_directories(app / "binaries");
    std::ofstream(app / "velmora") << "#!/bin/sh\n";
    fs::copy_file(service, app / "binaries" / "velmora-service", fs::copy_options::overwrite_existing);
    return app / "velmora";
}

ServiceControlTimings quick_timings() {
    using namespace std::chrono_literals;
    ServiceControlTimings t;
    t.install_settle = 20ms;
    t.spawn_poll = 50ms;
    t.spawn_polls = 400;
    t.graceful_bound = 1500ms;
    return t;
}

void end_stand_ins(const ServiceWatch& watch, const fs::path& root) {
    for (auto pid : watch.list_service_pids()) {
        auto exe = platform::process_exe(pid);
        // A process whose executable cannot be read is skipped, and so is a service started from
        // outside root.
        if (!exe || !exe->string().starts_with(root.string())) continue;
        watch.force_kill_pid(pid);
        velmora::test::eventually([&] { return !watch.is_pid_alive(pid); });
    }
}

Sleeper::Sleeper() {
    // posix_spawnp takes pointers to non-const char, so the words are kept in writable arrays, not
    // literals.
    char prog[] = "sleep", arg[] = "600";
    char* argv[] = {prog, arg, nullptr};
    ::posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ);
}

Sleeper::~Sleeper() {
    // kill with pid 0 would signal the test's whole process group, so nothing is sent without a
    // child.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

}  // namespace velmora::daemon::test
