#include "daemon/pipe_client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/process/spawn_actions.hpp"

namespace velmora::daemon {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr const char* kUnavailable = "ipc_channel_unavailable: ";

// The channel itself failed (no service, a busy or dead pipe, no answer in time).
std::unexpected<core::Error> unavailable(std::string text) {
    return core::fail(std::move(text), std::string(kIpcChannelUnavailable));
}

struct ReadOutcome {
    std::string line;
    std::optional<core::Error> error;
};

// Reads up to the first line feed, or to the close; bounded in size.
asio::awaitable<ReadOutcome> read_reply_line(stream_protocol::socket& s, std::size_t cap) {
    ReadOutcome out;
    char buf[8192];
    for (;;) {
        boost::system::error_code ec;
        std::size_t n =
            co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        std::string_view chunk(buf, n);
        if (auto lf = chunk.find('\n'); lf != std::string_view::npos) {
            out.line.append(chunk.substr(0, lf));
            break;
        }
        out.line.append(chunk);
        if (out.line.size() > cap) {
            out.error = core::Error(fmt::format("daemon response is longer than {} bytes", cap));
            co_return out;
        }
        if (ec == asio::error::eof) {
            if (out.line.empty()) out.error = unavailable("no response from daemon").error();
            break;
        }
        if (ec) {
            out.error =
                ec == asio::error::timed_out ? unavailable(ec.message()).error() : core::Error(ec.message());
            co_return out;
        }
    }
    if (out.line.size() > cap)
        out.error = core::Error(fmt::format("daemon response is longer than {} bytes", cap));
    co_return out;
}
}  // namespace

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
        if (!resolved)
            co_return unavailable(std::string(kUnavailable) +
                                  "connect to daemon pipe: " + resolved.error().text());
        endpoint = *resolved;
    }
    // sun_path holds 107 bytes and a terminator.
    if (endpoint.native().size() >= sizeof(sockaddr_un::sun_path))
        co_return unavailable(std::string(kUnavailable) + "connect to daemon pipe: socket path too long");

    stream_protocol::socket socket(ex);
    boost::system::error_code ec;
    bool busy = false;
    for (unsigned attempt = 1; attempt <= timings_.open_attempts; ++attempt) {
        socket = stream_protocol::socket(ex);
        socket.open(stream_protocol(), ec);
        if (ec) break;
        platform::close_on_exec(socket.native_handle());
        co_await socket.async_connect(stream_protocol::endpoint(endpoint.string()),
                                      asio::redirect_error(asio::use_awaitable, ec));
        // A full backlog (or a listener between accepts) is the busy pipe: try again shortly.
        busy = ec == asio::error::try_again || ec == asio::error::connection_refused;
        if (!busy) break;
        asio::steady_timer pause(ex, timings_.busy_retry);
        co_await pause.async_wait(asio::use_awaitable);
    }
    if (busy) co_return unavailable(std::string(kUnavailable) + "connect to daemon pipe: busy");
    if (ec) co_return unavailable(std::string(kUnavailable) + "connect to daemon pipe: " + ec.message());

    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        cred.uid != ::getuid())
        co_return unavailable(std::string(kUnavailable) +
                              "connect to daemon pipe: peer is not a process of this user");

    const std::string request = line;
    line.push_back('\n');
    co_await asio::async_write(socket, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unavailable("write to daemon: " + ec.message());

    asio::steady_timer deadline(ex, timings_.reply_wait);
    auto outcome = co_await (read_reply_line(socket, timings_.max_reply_bytes) ||
                             deadline.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) co_return unavailable("daemon response timed out");
    auto read = std::move(std::get<0>(outcome));
    if (read.error) co_return std::unexpected(std::move(*read.error));
    std::string_view text = read.line;
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (core::utf8_lossy(text) != text) co_return core::fail("daemon response is not valid UTF-8");
    auto json = core::parse_json(core::trim(text));
    if (!json) co_return core::fail("parse daemon response: " + json.error().text());
    if (observer_ && request != "version") observer_->on_daemon_reply(request);
    co_return std::move(*json);
}

asio::awaitable<void> DaemonClient::relay_transport_event_to_daemon(std::string event,
                                                                    core::Json payload) const {
    core::OrderedJson body;
    body["event"] = event;
    body["payload"] = core::OrderedJson::parse(payload.dump());
    auto reply = co_await send_daemon_request("relay_event " + body.dump());
    if (!reply)
        VLOG_WARN("velmora_connector_core::transport_events",
                  "[TransportEvent] daemon IPC relay failed for {}: {}", event, reply.error().text());
}

core::Error ipc_reply_error(std::string name) {
    std::string lower(name);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view needle : {"ipc_channel_unavailable", "timed out", "connect to daemon", "named pipe",
                                    "no response from daemon", "write to daemon"})
        if (lower.find(needle) != std::string::npos)
            return core::Error(std::move(name), std::string(kIpcChannelUnavailable));
    return core::Error(std::move(name));
}

bool is_ipc_unavailable(const core::Error& error) {
    return error.code == kIpcChannelUnavailable;
}

}  // namespace velmora::daemon
