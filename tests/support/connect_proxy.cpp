/*
 * Accepts loopback connections on one thread and gives each its own tunnel thread, which reads the
 * request head, notes the authority asked for, dials the fixed port and copies bytes both ways.
 * The threads share a stop flag, checked between polls of 50 ms, and a mutex that guards the noted
 * targets and the list of tunnel threads. stop() ends the acceptor before it collects the tunnels,
 * so that none can be added while they are joined.
 */
#include "support/connect_proxy.hpp"

#include "support/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace velmora::test {

struct ConnectProxy::Impl {
    std::uint16_t target = 0;
    int listen_fd = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::vector<std::string> targets;
    std::vector<std::thread> tunnels;
    std::thread acceptor;

    static int connect_target(std::uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        if (fd >= 0) ::close(fd);
        return -1;
    }

    static bool send_all(int fd, const char* data, std::size_t n) {
        while (n > 0) {
            auto w = ::send(fd, data, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            data += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }

    void tunnel(int client) {
        std::string head;
        char buf[16384];
        // The size is checked before a read, so one large read can take the head past 8192 bytes;
        // the search below still looks at all of it.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && !stopping.load()) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            auto n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        const auto end = head.find("\r\n\r\n");
        int server = -1;
        if (end != std::string::npos && head.starts_with("CONNECT ")) {
            // For "CONNECT app.velmora.example:443 HTTP/1.1" the authority starts at 8 and `sp` is
            // 31, so the 23 characters between them are kept.
            const auto sp = head.find(' ', 8);
            {
                std::lock_guard lk(mutex);
                targets.push_back(head.substr(8, sp - 8));
            }
            server = connect_target(target);
        }
        const std::string reply =
            server >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n" : "HTTP/1.1 502 Bad Gateway\r\n\r\n";
        // `server` is valid only if the end of the head was found, so `end + 4` below never works
        // on npos.
        if (send_all(client, reply.data(), reply.size()) && server >= 0) {
            // Bytes the client sent after its request head go on first.
            const std::string rest = head.substr(end + 4);
            bool open = send_all(server, rest.data(), rest.size());
            while (open && !stopping.load()) {
                pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
                if (::poll(p, 2, 50) <= 0) continue;
                for (int i = 0; i < 2 && open; ++i) {
                    // A hangup or an error is read too: recv then returns 0 or less, which ends
                    // the tunnel for both sides.
                    if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    auto n = ::recv(p[i].fd, buf, sizeof buf, 0);
                    open = n > 0 && send_all(i == 0 ? server : client, buf, static_cast<std::size_t>(n));
                }
            }
        }
        if (server >= 0) ::close(server);
        ::close(client);
    }

    void accept_loop() {
        while (!stopping.load()) {
            pollfd p{listen_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lk(mutex);
            tunnels.emplace_back([this, fd] { tunnel(fd); });
        }
    }
};

ConnectProxy::ConnectProxy(std::uint16_t target_port) : impl_(std::make_unique<Impl>()) {
    impl_->target = target_port;
    // The socket must exist before the acceptor starts, since accept_loop() reads `listen_fd`
    // without a lock.
    impl_->listen_fd = listen_on_loopback(impl_->port, "connect proxy");
    impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
    stop();
}

void ConnectProxy::stop() {
    // A later call, such as the destructor's after an explicit stop(), returns here and joins
    // nothing twice.
    if (impl_->stopping.exchange(true)) return;
    if (impl_->acceptor.joinable()) impl_->acceptor.join();
    ::close(impl_->listen_fd);
    // The threads are joined outside the lock: a tunnel may still need the mutex to note its
    // target, and joining it with the mutex held would deadlock.
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(impl_->mutex);
        threads.swap(impl_->tunnels);
    }
    for (auto& t : threads) t.join();
}

std::string ConnectProxy::url() const {
    return fmt::format("http://127.0.0.1:{}", impl_->port);
}

std::vector<std::string> ConnectProxy::targets() const {
    std::lock_guard lk(impl_->mutex);
    return impl_->targets;
}

}  // namespace velmora::test
