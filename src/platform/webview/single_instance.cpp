#include "platform/webview/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace velmora::platform::webview {
namespace {

constexpr const char* kTarget = "velmora_connector_core::single_instance";
constexpr std::size_t kMaxRequest = 256 * 1024;

std::string os_error(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

bool fill_address(sockaddr_un& addr, const std::filesystem::path& path) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::string p = path.string();
    if (p.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return true;
}

void set_timeouts(int fd, core::Millis t) {
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads up to the first line feed.
std::optional<std::string> read_line(int fd) {
    std::string out;
    char buf[4096];
    while (out.size() < kMaxRequest) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        out.append(buf, static_cast<std::size_t>(n));
        if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
    }
    return std::nullopt;
}

}  // namespace

struct SingleInstance::Impl {
    int lock_fd = -1;
    int listen_fd = -1;
    std::filesystem::path socket_path;
    std::atomic<bool> stopping{false};
    std::thread listener;
    SecondLaunchCallback callback;
    SingleInstanceTimings timings;

    void serve() {
        while (!stopping.load()) {
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                if (stopping.load()) return;
                std::this_thread::sleep_for(timings.connect_retry);
                continue;
            }
            handle(fd);
            ::close(fd);
        }
    }

    void handle(int fd) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
            VLOG_WARN(kTarget, "[SingleInstance] refused hand-over from another user");
            return;
        }
        set_timeouts(fd, timings.io_timeout);
        auto line = read_line(fd);
        if (!line) return;
        auto msg = core::parse_json(*line);
        if (!msg || !msg->is_object()) return;
        std::vector<std::string> args;
        std::string cwd;
        if (auto a = msg->find("args"); a != msg->end() && a->is_array())
            for (const auto& v : *a)
                if (v.is_string()) args.push_back(v.get<std::string>());
        if (auto c = msg->find("cwd"); c != msg->end() && c->is_string()) cwd = c->get<std::string>();
        write_all(fd, "ok\n");
        if (callback) {
            try {
                callback(std::move(args), std::move(cwd));
            } catch (const std::exception& e) {
                VLOG_ERROR(kTarget, "[SingleInstance] hand-over callback failed: {}", e.what());
            }
        }
    }
};

SingleInstance::~SingleInstance() {
    if (!impl_) return;
    impl_->stopping.store(true);
    if (impl_->listen_fd >= 0) ::shutdown(impl_->listen_fd, SHUT_RDWR);
    if (impl_->listener.joinable()) impl_->listener.join();
    if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
    std::error_code ec;
    std::filesystem::remove(impl_->socket_path, ec);
    if (impl_->lock_fd >= 0) ::close(impl_->lock_fd);
}

core::Result<SingleInstance::Claim> SingleInstance::claim(
    const std::filesystem::path& dir, const std::string& name, const std::vector<std::string>& args,
    const std::string& cwd, SecondLaunchCallback on_second_launch, SingleInstanceTimings timings) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::filesystem::path lock_path = dir / (name + ".lock");
    std::filesystem::path sock_path = dir / (name + ".sock");
    sockaddr_un addr{};
    if (!fill_address(addr, sock_path)) return core::fail("socket path too long: " + sock_path.string());

    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) return core::fail(os_error("open lock file"));
    bool locked = ::flock(lock_fd, LOCK_EX | LOCK_NB) == 0;
    for (auto until = std::chrono::steady_clock::now() + timings.lock_wait;
         !locked && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(timings.connect_retry);
        locked = ::flock(lock_fd, LOCK_EX | LOCK_NB) == 0;
    }
    if (locked) {
        // First process: a socket left by a crashed predecessor is ours to replace.
        ::unlink(sock_path.c_str());
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            ::close(lock_fd);
            return core::fail(os_error("socket"));
        }
        mode_t old = ::umask(0077);
        int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::umask(old);
        if (rc != 0 || ::listen(fd, 8) != 0) {
            auto err = core::fail(os_error("bind"));
            ::close(fd);
            ::close(lock_fd);
            return err;
        }
        std::unique_ptr<SingleInstance> si(new SingleInstance());
        si->impl_ = std::make_unique<Impl>();
        si->impl_->lock_fd = lock_fd;
        si->impl_->listen_fd = fd;
        si->impl_->socket_path = sock_path;
        si->impl_->callback = std::move(on_second_launch);
        si->impl_->timings = timings;
        Impl* impl = si->impl_.get();
        si->impl_->listener = std::thread([impl] {
            core::set_thread_name("single-instance");
            impl->serve();
        });
        Claim c;
        c.primary = std::move(si);
        return c;
    }
    ::close(lock_fd);

    // Another process holds the lock: hand the launch over.
    core::OrderedJson msg = core::OrderedJson::object();
    msg["args"] = args;
    msg["cwd"] = cwd;
    std::string line = core::dump_compact(msg) + "\n";
    auto deadline = std::chrono::steady_clock::now() + timings.connect_budget;
    std::string last_error = "no answer";
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return core::fail(os_error("socket"));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            // Arguments and working directory go to our own user's process only.
            ucred cred{};
            socklen_t len = sizeof cred;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
                ::close(fd);
                return core::fail(fmt::format("instance socket belongs to another user (uid {})", cred.uid));
            }
            set_timeouts(fd, timings.io_timeout);
            bool ok = write_all(fd, line);
            auto reply = ok ? read_line(fd) : std::nullopt;
            ::close(fd);
            if (reply && *reply == "ok") {
                Claim c;
                c.handed_over = true;
                return c;
            }
            last_error = "no acknowledgement";
        } else {
            last_error = std::strerror(errno);
            ::close(fd);
        }
        std::this_thread::sleep_for(timings.connect_retry);
    }
    return core::fail("hand-over failed: " + last_error, std::string(kHandOverFailedCode));
}

}  // namespace velmora::platform::webview
