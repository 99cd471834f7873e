#include "support/https_stub.hpp"

#include "support/loopback_listener.hpp"
#include "support/self_signed.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace velmora::test {
namespace fs = std::filesystem;

struct HttpsStub::Impl {
    Handler handler;
    SSL_CTX* ctx = nullptr;
    int listen_fd = -1;
    std::uint16_t port = 0;
    fs::path dir;
    fs::path ca;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> requests{0};
    std::mutex mutex;
    std::condition_variable stopped_cv;
    std::vector<std::thread> connections;
    std::thread acceptor;

    void serve(int fd) {
        // A client that gives up closes its end while the handshake or the
        // answer is still being written: that write fails, and must not end
        // the test process with SIGPIPE. Blocked on this thread only, so the
        // programs the tests start do not inherit it.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::string in;
            char buf[4096];
            std::size_t head_end = std::string::npos;
            std::size_t need = 0;
            for (;;) {
                if (head_end == std::string::npos) {
                    head_end = in.find("\r\n\r\n");
                    if (head_end != std::string::npos) {
                        auto pos = in.find("Content-Length:");
                        if (pos == std::string::npos) pos = in.find("content-length:");
                        need = head_end + 4 +
                               (pos != std::string::npos && pos < head_end ? std::stoul(in.substr(pos + 15))
                                                                           : 0);
                    }
                }
                if (head_end != std::string::npos && in.size() >= need) break;
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                in.append(buf, static_cast<std::size_t>(n));
            }
            if (head_end != std::string::npos) {
                Request req;
                auto line_end = in.find("\r\n");
                auto line = in.substr(0, line_end);
                auto sp1 = line.find(' ');
                auto sp2 = line.find(' ', sp1 + 1);
                req.method = line.substr(0, sp1);
                req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
                req.headers = in.substr(line_end + 2, head_end - line_end - 2);
                req.body = in.substr(head_end + 4);
                requests.fetch_add(1);
                Response resp = handler(req);
                if (resp.stall) {
                    std::unique_lock lk(mutex);
                    stopped_cv.wait(lk, [this] { return stopping.load(); });
                } else {
                    std::string out = fmt::format(
                        "HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: "
                        "{}\r\nConnection: "
                        "close\r\n\r\n{}",
                        resp.status, resp.content_type, resp.body.size(), resp.body);
                    SSL_write(ssl, out.data(), static_cast<int>(out.size()));
                    SSL_shutdown(ssl);
                }
            }
        }
        SSL_free(ssl);
        ::close(fd);
    }

    void accept_loop() {
        while (!stopping.load()) {
            pollfd p{listen_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept(listen_fd, nullptr, nullptr);
            if (fd < 0) continue;
            std::lock_guard lk(mutex);
            connections.emplace_back([this, fd] { serve(fd); });
        }
    }
};

HttpsStub::HttpsStub(Handler handler) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    std::random_device rd;
    impl_->dir = fs::temp_directory_path() / fmt::format("velmora-https-{}{}", rd(), rd());
    fs::create_directories(impl_->dir);
    impl_->ca = impl_->dir / "ca.pem";
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    make_self_signed_certificate(impl_->ctx, impl_->ca);

    impl_->listen_fd = listen_on_loopback(impl_->port, "https stub");
    impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

HttpsStub::~HttpsStub() {
    stop();
    std::error_code ec;
    fs::remove_all(impl_->dir, ec);
    SSL_CTX_free(impl_->ctx);
}

void HttpsStub::stop() {
    if (impl_->stopping.exchange(true)) return;
    {
        std::lock_guard lk(impl_->mutex);
        impl_->stopped_cv.notify_all();
    }
    if (impl_->acceptor.joinable()) impl_->acceptor.join();
    ::close(impl_->listen_fd);
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(impl_->mutex);
        threads.swap(impl_->connections);
    }
    for (auto& t : threads) t.join();
}

std::string HttpsStub::base_url() const {
    return fmt::format("https://127.0.0.1:{}", impl_->port);
}

std::uint16_t HttpsStub::port() const {
    return impl_->port;
}

const fs::path& HttpsStub::ca_file() const {
    return impl_->ca;
}

std::size_t HttpsStub::request_count() const {
    return impl_->requests.load();
}

}  // namespace velmora::test
