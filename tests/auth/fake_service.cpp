/*
 * Imitates the background service in two independent halves. One half copies sleep under the
 * service's executable name, runs it and records its pid in service.lock, then kills and reaps it
 * on destruction. The other listens on a Unix socket with one thread that takes a connection at a
 * time, reads a line, records it and writes back the handler's answer. The mutex guards the
 * recorded lines, which the test reads while that thread appends.
 */
#include "fake_service.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "core/paths.hpp"

extern char** environ;

namespace velmora::auth::test {
namespace fs = std::filesystem;

FakeServiceProcess::FakeServiceProcess(const fs::path& dir) {
    fs::create_directories(dir);
    const fs::path exe = dir / "velmora-service";
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    fs::permissions(exe, fs::perms::owner_all);
    std::string path = exe.string();
    std::string secs = "600";
    std::vector<char*> argv{path.data(), secs.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start the service stand-in");
    std::ofstream(core::support_dir() / "service.lock") << pid_;
}

FakeServiceProcess::~FakeServiceProcess() {
    // A pid of -1 passed to kill would signal every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Reaping matters as well as killing: an unreaped child keeps its pid, and an existence check
    // would still find it.
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

FakeServiceSocket::FakeServiceSocket(fs::path path, Handler handler)
    : path_(std::move(path)), handler_(std::move(handler)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
        throw std::runtime_error("cannot listen on the service socket");
    thread_ = std::thread([this] {
        while (!stopping_.load()) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms timeout bounds how long stop waits for the thread to notice the flag.
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string line;
            char ch;
            while (::read(c, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
            {
                // The line is recorded before the reply goes out, so a client that has its answer
                // also finds its request in requests().
                std::lock_guard lk(mutex_);
                requests_.push_back(line);
            }
            std::string reply = handler_(line);
            if (!reply.empty()) {
                reply.push_back('\n');
                (void)!::write(c, reply.data(), reply.size());
            }
            ::close(c);
        }
    });
}

FakeServiceSocket::~FakeServiceSocket() {
    stop();
}

void FakeServiceSocket::stop() {
    // The destructor calls stop again after an explicit stop, and joining the thread twice would
    // throw.
    if (stopping_.exchange(true)) return;
    // The join comes before the close so that the thread cannot poll a descriptor number that has
    // been closed and reused.
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
}

std::vector<std::string> FakeServiceSocket::requests() const {
    std::lock_guard lk(mutex_);
    return requests_;
}

}  // namespace velmora::auth::test
