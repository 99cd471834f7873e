#include "daemon/pipe_client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/paths.hpp"
#include "core/text.hpp"

namespace velmora::daemon {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;

core::Result<std::filesystem::path> ipc_socket_endpoint() {
    auto dir = core::runtime_dir();
    if (!dir) return std::unexpected(dir.error());
    std::string user;
    if (const char* u = std::getenv("USER"))
        for (const char* p = u; *p; ++p) {
            char c = *p;
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                c == '-')
                user.push_back(c);
        }
    if (user.empty()) user = "default";
    return *dir / ("velmora-connector-" + user);
}

asio::awaitable<core::Result<core::Json>> DaemonClient::send_daemon_request(std::string line) const {
    auto ex = co_await asio::this_coro::executor;
    std::filesystem::path endpoint = endpoint_;
    if (endpoint.empty()) {
        auto resolved = ipc_socket_endpoint();
        if (!resolved) co_return core::fail("connect to daemon: " + resolved.error().text());
        endpoint = *resolved;
    }

    stream_protocol::socket socket(ex);
    boost::system::error_code ec;
    for (unsigned attempt = 1;; ++attempt) {
        socket = stream_protocol::socket(ex);
        co_await socket.async_connect(stream_protocol::endpoint(endpoint.string()),
                                      asio::redirect_error(asio::use_awaitable, ec));
        // A full backlog is the busy pipe: try again shortly.
        if (ec != asio::error::try_again || attempt >= timings_.open_attempts) break;
        asio::steady_timer pause(ex, timings_.busy_retry);
        co_await pause.async_wait(asio::use_awaitable);
    }
    if (ec) co_return core::fail("connect to daemon: " + ec.message());

    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        cred.uid != ::getuid())
        co_return core::fail("connect to daemon: peer is not a process of this user");

    line.push_back('\n');
    co_await asio::async_write(socket, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return core::fail("write to daemon: " + ec.message());

    std::string reply;
    asio::steady_timer deadline(ex, timings_.reply_wait);
    auto read = asio::async_read_until(socket, asio::dynamic_buffer(reply), '\n',
                                       asio::redirect_error(asio::use_awaitable, ec));
    auto outcome = co_await (std::move(read) || deadline.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) co_return core::fail("no response from daemon");
    std::size_t n = std::get<0>(outcome);
    if (ec && n == 0) co_return core::fail("no response from daemon");
    auto text = core::trim(std::string_view(reply).substr(0, n ? n : reply.size()), core::kLineSpace);
    auto json = core::parse_json(text);
    if (!json) co_return core::fail("parse daemon reply: " + json.error().text());
    co_return std::move(*json);
}

bool is_ipc_unavailable_error(std::string_view text) {
    std::string lower(text);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view needle : {"ipc_channel_unavailable", "timed out", "connect to daemon", "named pipe",
                                    "no response from daemon", "write to daemon"})
        if (lower.find(needle) != std::string::npos) return true;
    return false;
}

}  // namespace velmora::daemon
