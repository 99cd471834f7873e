/*
 * Accepts TLS WebSocket clients on a loopback port and hands each upgraded connection to the
 * test's handler as a blocking Conn. An accept thread starts one thread per socket, and serve()
 * takes that socket through the TLS handshake, the HTTP upgrade request and the WebSocket accept,
 * unless an option or an error ends it sooner. Those threads use Impl through a raw pointer, so
 * stop() has to join them before Impl is destroyed. It gets them out of blocking socket calls by
 * shutting down the sockets that serve() has listed.
 */
#include "support/wss_stub.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/self_signed.hpp"

namespace velmora::test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {
using Ws = websocket::stream<asio::ssl::stream<tcp::socket>>;

// The mutex covers close_ and pongs_, so client_close() and pongs() can be called from a thread
// other than the handler's. Calls on the stream itself are not locked.
class Connection final : public WssStub::Conn {
  public:
    Connection(Ws& ws, std::string target) : ws_(ws), target_(std::move(target)) {
        // Beast runs this callback from inside a read on the stream, so a pong is recorded only
        // while read() is being called.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind != websocket::frame_type::pong) return;
            std::lock_guard lk(mutex_);
            pongs_.emplace_back(payload);
        });
    }
    const std::string& target() const override { return target_; }
    std::optional<std::string> read() override {
        for (;;) {
            beast::flat_buffer buffer;
            beast::error_code ec;
            ws_.read(buffer, ec);
            if (ec) {
                // The client's close frame counts even when our reply to it
                // fails: the client may stop waiting and drop the socket first.
                if (ec == websocket::error::closed || ws_.reason().code != websocket::close_code::none) {
                    std::lock_guard lk(mutex_);
                    close_ = {static_cast<std::uint16_t>(ws_.reason().code),
                              std::string(ws_.reason().reason.data(), ws_.reason().reason.size())};
                }
                return std::nullopt;
            }
            // A binary message is dropped with its buffer and the loop waits for the next message.
            if (ws_.got_text()) return beast::buffers_to_string(buffer.data());
        }
    }
    void send(const std::string& text) override {
        // The error is dropped: sending to a client that has gone does nothing visible here, and
        // the handler learns of the end from read().
        beast::error_code ec;
        ws_.text(true);
        ws_.write(asio::buffer(text), ec);
    }
    void ping(const std::string& payload) override {
        beast::error_code ec;
        // WebSocket control frames carry at most 125 bytes of payload.
        ws_.ping(websocket::ping_data(payload), ec);
    }
    void close(std::uint16_t code, const std::string& reason) override {
        beast::error_code ec;
        ws_.close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), ec);
        // The client's answering Close frame.
        std::lock_guard lk(mutex_);
        // On failure close_ keeps what it had, such as the client's close frame that read()
        // recorded earlier.
        if (!ec)
            close_ = {static_cast<std::uint16_t>(ws_.reason().code),
                      std::string(ws_.reason().reason.data(), ws_.reason().reason.size())};
    }
    std::optional<std::pair<std::uint16_t, std::string>> client_close() const override {
        std::lock_guard lk(mutex_);
        return close_;
    }
    std::vector<std::string> pongs() const override {
        std::lock_guard lk(mutex_);
        return pongs_;
    }

  private:
    Ws& ws_;
    std::string target_;
    mutable std::mutex mutex_;
    std::optional<std::pair<std::uint16_t, std::string>> close_;
    std::vector<std::string> pongs_;
};
}  // namespace

// The mutex guards sockets and threads, which the accept, connection and stopping threads share.
// io stands before acceptor because the acceptor is built on it and must be destroyed first.
struct WssStub::Impl {
    Handler handler;
    Options options;
    fs::path dir;
    fs::path ca;
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> count{0};
    std::mutex mutex;
    std::vector<tcp::socket*> sockets;  // of the connections being served
    std::vector<std::thread> threads;
    std::thread accept_thread;

    void serve(std::shared_ptr<tcp::socket> sock) {
        Ws ws(std::move(*sock), tls);
        // Listed for stop(): shutting it down ends any blocking call.
        tcp::socket* raw = &beast::get_lowest_layer(ws);
        {
            // The flag is tested and the socket listed under one lock. stop() sets the flag before
            // taking this lock, so either this thread sees the flag or stop() finds the socket in
            // the list.
            std::lock_guard lk(mutex);
            if (stopping) return;
            sockets.push_back(raw);
        }
        // Declared after ws, so it is destroyed first on every return path: the pointer leaves the
        // list before the socket it points to is gone.
        struct Unlist {
            Impl* impl;
            tcp::socket* raw;
            ~Unlist() {
                std::lock_guard lk(impl->mutex);
                std::erase(impl->sockets, raw);
            }
        } unlist{this, raw};
        beast::error_code ec;
        // Reads and discards the client's handshake bytes until the client disconnects or stop()
        // shuts the socket down.
        if (options.stall_tls) {
            char bytes[4096];
            while (!ec) beast::get_lowest_layer(ws).read_some(asio::buffer(bytes), ec);
            return;
        }
        ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
        if (ec) return;
        beast::flat_buffer buffer;
        // The upgrade request is read here rather than by the WebSocket layer, so that it can be
        // refused with a plain HTTP answer and its target can be passed to the handler.
        http::request<http::string_body> req;
        http::read(ws.next_layer(), buffer, req, ec);
        if (ec) return;
        if (options.refuse_status) {
            http::response<http::string_body> res{static_cast<http::status>(options.refuse_status), 11};
            res.body() = options.refuse_body;
            res.prepare_payload();
            http::write(ws.next_layer(), res, ec);
            ws.next_layer().shutdown(ec);
            return;
        }
        ws.accept(req, ec);
        if (ec) return;
        Connection conn(ws, std::string(req.target()));
        // The Conn lives only for this call. When the handler returns the socket is closed,
        // without a Close frame unless the handler called close().
        handler(conn);
    }
};

WssStub::WssStub(Handler handler) : WssStub(std::move(handler), Options{}) {}

WssStub::WssStub(Handler handler, Options options) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->options = std::move(options);
    std::random_device rd;
    impl_->dir = fs::temp_directory_path() / fmt::format("velmora-wss-{}{}", rd(), rd());
    fs::create_directories(impl_->dir);
    impl_->ca = impl_->dir / "ca.pem";
    make_self_signed_certificate(impl_->tls.native_handle(), impl_->ca);
    // Port 0 lets the system pick a free port, which is read back after the bind. Listening starts
    // before the accept thread does, so a client can connect as soon as the constructor returns.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->accept_thread = std::thread([impl = impl_.get()] {
        for (;;) {
            auto sock = std::make_shared<tcp::socket>(impl->io);
            beast::error_code ec;
            impl->acceptor.accept(*sock, ec);
            if (ec || impl->stopping) return;
            // Counts accepted TCP connections, including those that are later stalled, refused or
            // fail the handshake.
            ++impl->count;
            std::lock_guard lk(impl->mutex);
            impl->threads.emplace_back([impl, sock] { impl->serve(sock); });
        }
    });
}

WssStub::~WssStub() {
    stop();
    std::error_code ec;
    fs::remove_all(impl_->dir, ec);
}

void WssStub::stop() {
    // Only the first call does the work, so a test may call stop() itself before the destructor
    // does.
    if (impl_->stopping.exchange(true)) return;
    beast::error_code ec;
    // cancel() ends asynchronous operations only; the shutdown after it is what wakes the blocking
    // accept on Linux.
    impl_->acceptor.cancel(ec);
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    // Joined before the list is taken, so no connection thread can be added afterwards.
    if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(impl_->mutex);
        for (auto& s : impl_->sockets) ::shutdown(s->native_handle(), SHUT_RDWR);
        // Moved out so that the joins happen without the lock: each ending connection needs it to
        // unlist its socket, and joining while holding it would deadlock.
        threads = std::move(impl_->threads);
    }
    for (auto& t : threads) t.join();
    (void)ec;
}

std::string WssStub::base_url() const {
    return fmt::format("wss://127.0.0.1:{}", impl_->port);
}
const fs::path& WssStub::ca_file() const {
    return impl_->ca;
}
std::size_t WssStub::connections() const {
    return impl_->count.load();
}

}  // namespace velmora::test
