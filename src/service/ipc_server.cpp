#include "service/ipc_server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "daemon/pipe_client.hpp"
#include "platform/process/spawn_actions.hpp"
#include "service/ipc_protocol.hpp"

namespace velmora::service {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;

struct IpcServer::State : std::enable_shared_from_this<IpcServer::State> {
    State(core::Runtime& rt, IpcRequests& r, std::filesystem::path e, IpcServerLimits l)
        : runtime(rt), requests(r), endpoint(std::move(e)), limits(l), acceptor(rt.io()) {}

    core::Runtime& runtime;
    IpcRequests& requests;
    std::filesystem::path endpoint;
    IpcServerLimits limits;
    stream_protocol::acceptor acceptor;
    std::atomic<std::size_t> serving{0};
    std::atomic<bool> stopped{false};
    std::mutex m;
    std::set<std::shared_ptr<stream_protocol::socket>> open;

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(std::shared_ptr<stream_protocol::socket> socket);
    asio::awaitable<core::Status> handle(stream_protocol::socket& socket);
};

namespace {

bool same_uid_peer(int fd, uid_t& uid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    uid = cred.uid;
    return cred.uid == ::getuid();
}

// A socket file some live server answers on.
bool endpoint_answers(const std::filesystem::path& path) {
    asio::io_context io;
    stream_protocol::socket probe(io);
    boost::system::error_code ec;
    probe.connect(stream_protocol::endpoint(path.string()), ec);
    return !ec;
}

}  // namespace

asio::awaitable<void> IpcServer::State::accept_loop() {
    auto self = shared_from_this();
    for (;;) {
        auto socket = std::make_shared<stream_protocol::socket>(runtime.io());
        boost::system::error_code ec;
        co_await acceptor.async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
        if (stopped.load()) co_return;
        if (ec) {
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
            VLOG_WARN(kIpcTarget, "[IPC] named pipe wait failed: {}", ec.message());
            continue;
        }
        platform::close_on_exec(socket->native_handle());
        uid_t uid = 0;
        if (!same_uid_peer(socket->native_handle(), uid)) {
            VLOG_WARN(kIpcTarget, "[IPC] refused a peer of another user (uid={})", uid);
            continue;  // closed unread
        }
        if (serving.load() >= limits.max_connections) {
            VLOG_DEBUG(kIpcTarget, "[IPC] client error: too many connections ({})", limits.max_connections);
            continue;
        }
        serving.fetch_add(1);
        asio::co_spawn(runtime.io(), serve(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> IpcServer::State::serve(std::shared_ptr<stream_protocol::socket> socket) {
    auto self = shared_from_this();
    {
        std::lock_guard lk(m);
        open.insert(socket);
    }
    struct Done {
        State& s;
        std::shared_ptr<stream_protocol::socket> socket;
        ~Done() {
            std::lock_guard lk(s.m);
            s.open.erase(socket);
            s.serving.fetch_sub(1);
        }
    } done{*this, socket};
    core::Status st = core::fail("connection task ended");
    try {
        st = co_await handle(*socket);
    } catch (const std::exception& e) {
        st = core::fail(e.what());
    }
    if (!st) VLOG_DEBUG(kIpcTarget, "[IPC] client error: {}", st.error().message);
    boost::system::error_code ignored;
    socket->shutdown(stream_protocol::socket::shutdown_both, ignored);
    socket->close(ignored);
}

asio::awaitable<core::Status> IpcServer::State::handle(stream_protocol::socket& socket) {
    std::string line;
    std::array<char, 8192> chunk{};
    asio::steady_timer deadline(socket.get_executor(), limits.read_deadline);
    bool closed = false;
    while (line.find('\n') == std::string::npos) {
        boost::system::error_code ec;
        auto read =
            socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        auto outcome = co_await (std::move(read) || deadline.async_wait(asio::use_awaitable));
        if (outcome.index() == 1) co_return core::fail("no request line within the read deadline");
        const auto n = std::get<0>(outcome);
        if (ec == asio::error::eof) {
            closed = true;
            break;
        }
        if (ec) co_return core::fail(ec.message());
        line.append(chunk.data(), n);
        // Only the first line counts; its end may already be in this chunk.
        const auto nl = line.find('\n');
        if ((nl == std::string::npos ? line.size() : nl) > limits.max_line)
            co_return core::fail("request line longer than the limit");
    }
    if (closed && line.empty()) co_return core::Status{};  // closed before a byte: no reply
    auto text = request_text(line);
    if (!text) co_return std::unexpected(text.error());
    auto reply = co_await dispatch_ipc_request(*text, requests);
    if (!reply) co_return std::unexpected(reply.error());
    const auto bytes = encode_ipc_reply(*reply);
    boost::system::error_code ec;
    co_await asio::async_write(socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return core::fail(ec.message());
    co_return core::Status{};
}

IpcServer::IpcServer(core::Runtime& runtime, IpcRequests& requests, std::filesystem::path endpoint,
                     IpcServerLimits limits)
    : state_(std::make_shared<State>(runtime, requests, std::move(endpoint), limits)) {}

IpcServer::~IpcServer() {
    stop();
}

const std::filesystem::path& IpcServer::endpoint() const noexcept {
    return state_->endpoint;
}

bool IpcServer::start() {
    auto& s = *state_;
    if (s.endpoint.empty()) {
        auto resolved = daemon::ipc_socket_endpoint();
        if (!resolved) {
            VLOG_ERROR(kIpcTarget, "[IPC] failed to create named pipe {}: {}", "velmora-connector",
                       resolved.error().message);
            return false;
        }
        s.endpoint = *resolved;
    }
    const auto name = s.endpoint.string();
    std::error_code fec;
    if (std::filesystem::exists(std::filesystem::symlink_status(s.endpoint, fec))) {
        if (endpoint_answers(s.endpoint)) {
            VLOG_ERROR(kIpcTarget, "[IPC] failed to create named pipe {}: {}", name,
                       "another server answers on it");
            return false;
        }
        // Left by a service that died: nobody answers on it.
        std::filesystem::remove(s.endpoint, fec);
    }
    boost::system::error_code ec;
    s.acceptor.open(stream_protocol(), ec);
    if (!ec) platform::close_on_exec(s.acceptor.native_handle());
    if (!ec) s.acceptor.bind(stream_protocol::endpoint(name), ec);
    if (!ec && ::chmod(name.c_str(), 0600) != 0) ec.assign(errno, boost::system::system_category());
    if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        VLOG_ERROR(kIpcTarget, "[IPC] failed to create named pipe {}: {}", name, ec.message());
        boost::system::error_code ignored;
        s.acceptor.close(ignored);
        return false;
    }
    VLOG_INFO(kIpcTarget, "[IPC] listening on named pipe {}", name);
    asio::co_spawn(s.runtime.io(), s.accept_loop(), asio::detached);
    return true;
}

void IpcServer::stop() {
    auto& s = *state_;
    if (s.stopped.exchange(true)) return;
    if (!s.acceptor.is_open()) return;
    // The acceptor and sockets are closed on the io threads they run on.
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(s.acceptor.get_executor(), [state = state_, closed] {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
        std::lock_guard lk(state->m);
        for (auto& socket : state->open) socket->close(ignored);
        closed->set_value();
    });
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // The runtime is not running: nothing races the close here.
        boost::system::error_code ignored;
        s.acceptor.close(ignored);
    }
    std::error_code fec;
    std::filesystem::remove(s.endpoint, fec);
}

}  // namespace velmora::service
