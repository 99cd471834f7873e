// A stand-in for the background service: keeps its lock files the way the
// service does (flock on service.instance.lock holding its pid, its pid in
// service.lock, removed on a clean stop) and answers --version. Nothing else.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/version.hpp"

namespace {

// Keeps the executable above the service size rule.
[[gnu::used]] const char kPadding[128 * 1024] = {1};

std::string g_lock;

#ifndef STAND_IN_IGNORE_TERM
void on_term(int) {
    ::unlink(g_lock.c_str());
    ::_exit(0);
}
#endif

std::string support_dir() {
    if (const char* d = std::getenv("VELMORA_SUPPORT_DIR"); d && *d) return d;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : ".") + "/.local/share/Velmora";
}

}  // namespace

int main(int argc, char** argv) {
#ifdef STAND_IN_OLD_VERSION
    const std::string version = "11.0.279";
#else
    const std::string version(velmora::core::kVelmoraVersion);
#endif
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("velmora-service %s\n", version.c_str());
        return 0;
    }
    const std::string dir = support_dir();
    int fd = ::open((dir + "/service.instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    // A predecessor that is being replaced may hold the lock a little longer.
    int tries = 0;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (++tries > 300) return 0;
        ::usleep(50'000);
    }
    const std::string pid = std::to_string(::getpid());
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) return 1;
    g_lock = dir + "/service.lock";
#ifdef STAND_IN_IGNORE_TERM
    std::signal(SIGTERM, SIG_IGN);
#else
    std::signal(SIGTERM, on_term);
#endif
    std::string tmp = g_lock + ".tmp";
    int lf = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (lf < 0 || ::write(lf, pid.data(), pid.size()) < 0) return 1;
    ::close(lf);
    ::rename(tmp.c_str(), g_lock.c_str());
    for (;;) ::pause();
}
