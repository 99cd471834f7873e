#include "relay/relay_session.hpp"

#include <openssl/ssl.h>

#include <deque>
#include <memory>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "core/http_status.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "relay/async_wake.hpp"
#include "relay/relay_dispatch.hpp"
#include "relay/relay_protocol.hpp"

namespace velmora::relay {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {
using Socket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Frame {
    enum class Kind { Text, Pong, Close } kind = Kind::Text;
    std::string text;
    std::uint16_t code = 1000;
};

// A queue between tasks of the session's strand; unbounded. Waiting for it
// takes nothing out, so a wait that loses a race loses no item.
template <class T>
class Queue {
  public:
    explicit Queue(asio::any_io_executor ex) : ready_(std::move(ex), 1) {}
    bool push(T item) {
        if (closed_) return false;
        items_.push_back(std::move(item));
        (void)ready_.try_send(error_code{});
        return true;
    }
    void close() {
        closed_ = true;
        (void)ready_.try_send(error_code{});
    }
    // Completes once an item waits or the queue is closed.
    asio::awaitable<void> ready() {
        while (items_.empty() && !closed_) co_await ready_.async_receive(asio::use_awaitable);
    }
    std::optional<T> pop() {
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

  private:
    std::deque<T> items_;
    bool closed_ = false;
    asio::experimental::channel<void(error_code)> ready_;
};
// The session's outbound queue: both ends owned by the session. A frame
// still queued when the session ends is dropped.
using Outbound = Queue<Frame>;

core::Status send_json_frame(Outbound& out, const core::Json& value) {
    if (!out.push({Frame::Kind::Text, core::dump_compact(value)}))
        return core::fail("outbound queue closed: channel closed");
    return {};
}

bool send_relay_token_register(Outbound& out, const std::string& machine_id, const std::string& token,
                               std::string_view reason) {
    if (!out.push({Frame::Kind::Text, core::dump_compact(relay_token_register_message(machine_id, token))})) {
        VLOG_WARN(kBridgeLogTarget, "[BATON] relay_token register send failed ({}) machine_id={}", reason,
                  machine_id);
        return false;
    }
    VLOG_INFO(kBridgeLogTarget, "[BATON] relay_token registered ({}) machine_id={} token_len={}", reason,
              machine_id, token.size());
    return true;
}

struct Inbound {
    enum class Kind { Text, Binary, Ended, Error, Close } kind = Kind::Ended;
    std::string text;  // frame text, or the read error
    std::optional<std::uint16_t> code;
};
using InboundQueue = Queue<Inbound>;

// Reads frames until the connection ends and hands each to the session.
// Pings are answered with the same payload by the WebSocket layer itself.
asio::awaitable<void> read_frames(std::shared_ptr<Socket> ws, std::shared_ptr<InboundQueue> queue) {
    for (;;) {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws->async_read(buffer, kTuple);
        Inbound in;
        if (!ec) {
            in.kind = ws->got_text() ? Inbound::Kind::Text : Inbound::Kind::Binary;
            in.text = beast::buffers_to_string(buffer.data());
        } else if (ec == websocket::error::closed) {
            in.kind = Inbound::Kind::Close;
            const auto& r = ws->reason();
            if (r.code != websocket::close_code::none) in.code = static_cast<std::uint16_t>(r.code);
            in.text = std::string(r.reason.data(), r.reason.size());
        } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
                   ec == asio::error::connection_reset) {
            in.kind = Inbound::Kind::Ended;
        } else {
            in.kind = Inbound::Kind::Error;
            in.text = ec.message();
        }
        const bool last = in.kind != Inbound::Kind::Text && in.kind != Inbound::Kind::Binary;
        if (!queue->push(std::move(in)) || last) co_return;
    }
}

std::string describe_close(const Inbound& in) {
    if (!in.code) return "None";
    return fmt::format("code={} reason={}", *in.code, in.text);
}

asio::awaitable<void> close_socket(std::shared_ptr<Socket> ws, std::uint16_t code, std::string reason) {
    websocket::close_reason r(static_cast<websocket::close_code>(code), reason);
    (void)co_await ws->async_close(r, kTuple);
}

// Queues the Close frame (the writer never sends it: the session ends),
// sends it on the socket, and gives the relay a moment to read it.
asio::awaitable<void> bridge_teardown(Outbound& out, std::shared_ptr<Socket> ws, std::uint16_t code,
                                      const std::string& reason, std::chrono::milliseconds wait) {
    VLOG_INFO(kBridgeLogTarget, "[BATON] bridge teardown code={} reason={}", code, reason);
    out.push({Frame::Kind::Close, reason, code});
    auto ex = co_await asio::this_coro::executor;
    // Detached: a relay that never completes the close is cut off when the
    // session closes the socket.
    asio::co_spawn(ex, close_socket(ws, code, reason), asio::detached);
    asio::steady_timer t(ex, wait);
    (void)co_await t.async_wait(kTuple);
}

enum class Event { Wake, Out, In, Tick, Deadline };

asio::awaitable<Event> on_wake(AsyncWake& wake) {
    co_await wake.changed();
    co_return Event::Wake;
}
template <class T>
asio::awaitable<Event> on_queue(Queue<T>& q, Event kind) {
    co_await q.ready();
    co_return kind;
}
asio::awaitable<Event> on_timer(asio::steady_timer& t, Event kind) {
    (void)co_await t.async_wait(kTuple);
    co_return kind;
}

struct Next {
    Event event;
    std::optional<Frame> frame;
    Inbound in;
};

template <class V>
Event take(const V& v) {
    return std::visit([](const auto& e) { return e; }, v);
}

asio::awaitable<error_code> write_frame(Socket& ws, const Frame& f) {
    error_code ec;
    // Arguments are named: g++ 12 destroys temporaries of a co_await operand twice.
    if (f.kind == Frame::Kind::Text) {
        ws.text(true);
        auto buffer = asio::buffer(f.text);
        std::tie(ec, std::ignore) = co_await ws.async_write(buffer, kTuple);
    } else if (f.kind == Frame::Kind::Pong) {
        websocket::ping_data payload(f.text.substr(0, 125));
        std::tie(ec) = co_await ws.async_pong(payload, kTuple);
    } else {
        websocket::close_reason reason(static_cast<websocket::close_code>(f.code), f.text);
        std::tie(ec) = co_await ws.async_close(reason, kTuple);
    }
    co_return ec;
}

struct Target {
    std::string host;
    std::string port;
    std::string path_and_query;
};

std::optional<Target> split_url(const std::string& url) {
    auto u = boost::urls::parse_uri(url);
    if (!u || u->scheme() != "wss" || u->host().empty()) return std::nullopt;
    Target t;
    t.host = std::string(u->host());
    t.port = u->has_port() ? std::string(u->port()) : "443";
    t.path_and_query = std::string(u->encoded_target());
    if (t.path_and_query.empty()) t.path_and_query = "/";
    return t;
}

// Closes the socket when the session ends, however it ends, so the reader
// task finishes too.
struct SocketCloser {
    std::shared_ptr<Socket> ws;
    ~SocketCloser() {
        error_code ec;
        beast::get_lowest_layer(*ws).socket().close(ec);
    }
};

asio::awaitable<std::optional<core::Error>> connect(const std::shared_ptr<Socket>& ws, const Target& target,
                                                    std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(ex);
    // The limit covers resolving, TCP, TLS and the upgrade: on expiry the
    // socket is closed under whatever step is running.
    auto timed_out = std::make_shared<bool>(false);
    auto done = std::make_shared<bool>(false);
    auto watchdog = std::make_shared<asio::steady_timer>(ex, limit);
    watchdog->async_wait([ws, timed_out, done, &resolver](error_code ec) {
        if (ec || *done) return;
        *timed_out = true;
        resolver.cancel();
        error_code ignore;
        beast::get_lowest_layer(*ws).socket().close(ignore);
    });
    struct Finish {
        std::shared_ptr<bool> done;
        std::shared_ptr<asio::steady_timer> t;
        ~Finish() {
            *done = true;
            t->cancel();
        }
    } finish{done, watchdog};
    auto failed = [&](std::string what) -> std::optional<core::Error> {
        if (*timed_out)
            return core::Error(fmt::format("websocket connect timed out after {}s",
                                           std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
        return core::Error(fmt::format("websocket connect failed: {}", what));
    };

    auto [rec, endpoints] = co_await resolver.async_resolve(target.host, target.port, kTuple);
    if (rec) co_return failed(rec.message());
    auto [cec, ep] = co_await beast::get_lowest_layer(*ws).async_connect(endpoints, kTuple);
    if (cec) co_return failed(cec.message());
    if (!SSL_set_tlsext_host_name(ws->next_layer().native_handle(), target.host.c_str()))
        co_return failed("server name not set");
    auto [hec] = co_await ws->next_layer().async_handshake(ssl::stream_base::client, kTuple);
    if (hec) co_return failed(hec.message());
    websocket::response_type res;
    const std::string host = target.host + ":" + target.port;
    auto [wec] = co_await ws->async_handshake(res, host, target.path_and_query, kTuple);
    if (wec == websocket::error::upgrade_declined && !*timed_out) {
        const auto phrase = core::http_reason_phrase(res.result_int());
        co_return core::Error(fmt::format("websocket HTTP {} {} body={}", res.result_int(),
                                          phrase.empty() ? std::string_view("<unknown status code>") : phrase,
                                          res.body().empty() ? std::string("None") : res.body()),
                              res.result_int() == 401 ? std::string(kEndUnauthorized) : std::string());
    }
    if (wec) co_return failed(wec.message());
    co_return std::nullopt;
}

const std::string kAuthReconnect = "auth_lifecycle_reconnect";
const std::string kInitTimeout = "init_ack_timeout";
const std::string kOutboundClosed = "outbound_closed";
const std::string kRegisterFailed = "relay_register_send_failed";
const std::string kStreamEnded = "stream_ended";

// The TLS context lives as long as the socket (tasks that outlive the
// session hold it).
struct Connection {
    Connection(std::shared_ptr<ssl::context> t, const asio::any_io_executor& e)
        : tls(std::move(t)), ws(e, *tls) {}
    std::shared_ptr<ssl::context> tls;
    Socket ws;
};

// One life of the connection, taken step by step: open, start, handshake,
// register, serve. Each step ends with an error text or lets the next run.
// Lives in the frame of run_relay_session, which awaits every step.
class Session {
  public:
    Session(const RelaySettings& settings, const RelaySessionPeers& peers, AsyncWake& wake,
            RelaySessionTimings timings, asio::any_io_executor ex)
        : settings_(settings),
          peers_(peers),
          wake_(wake),
          timings_(timings),
          ex_(std::move(ex)),
          wake_at_start_(wake.borrow_and_update()),
          outbound_(ex_),
          inbound_(std::make_shared<InboundQueue>(ex_)) {}

    // The access token, the address, TLS and the WebSocket upgrade.
    asio::awaitable<std::optional<core::Error>> open() {
        auto token = co_await peers_.resolve_access_token();
        // The ladder's own codes say nothing about how the session ended.
        if (!token) co_return core::Error(token.error().text());
        const std::string url =
            build_relay_url(settings_.endpoint, *token, peers_.user_id(), peers_.machine_id());
        auto target = split_url(url);
        if (!target)
            co_return core::Error(
                fmt::format("websocket connect failed: bad relay address {}", redact_relay_url(url)));
        auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
        tls->set_default_verify_paths();
        if (!settings_.ca_file.empty()) {
            error_code ec;
            tls->load_verify_file(settings_.ca_file, ec);
            if (ec) co_return core::Error(fmt::format("websocket connect failed: CA file: {}", ec.message()));
        }
        tls->set_verify_mode(ssl::verify_peer);
        tls->set_verify_callback(ssl::host_name_verification(target->host));
        auto conn = std::make_shared<Connection>(tls, ex_);
        ws_ = std::shared_ptr<Socket>(conn, &conn->ws);
        closer_.emplace(ws_);
        auto connecting = connect(ws_, *target, timings_.connect_limit);
        co_return co_await std::move(connecting);
    }

    // The open connection starts its reader; the relay token must be known.
    std::optional<core::Error> start() {
        machine_id_ = peers_.machine_id();
        VLOG_INFO(kBridgeLogTarget, "[BATON] connect attempt outcome=ws_open machine_id={}", machine_id_);
        asio::co_spawn(ex_, read_frames(ws_, inbound_), asio::detached);
        relay_token_ = peers_.relay_token();
        if (!relay_token_)
            return core::Error(
                "relay_token missing at BATON connect — init_relay_token_at_process_start not called");
        return std::nullopt;
    }

    // `init` until its acknowledgement; transport commands are answered meanwhile.
    asio::awaitable<std::optional<core::Error>> handshake() {
        const std::string init_id = new_init_id();
        const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        if (auto st = send_json_frame(outbound_, build_init_message(init_id, machine_id_, now_ms)); !st)
            co_return core::Error(st.error().text());
        const auto init_deadline = Clock::now() + timings_.init_limit;
        std::uint64_t init_polls = 0;
        for (;;) {
            if (wake_.current() != wake_at_start_) {
                co_await teardown(1000, kAuthReconnect);
                co_return core::Error("auth lifecycle reconnect requested", std::string(kEndAuthReconnect));
            }
            if (Clock::now() >= init_deadline) {
                co_await teardown(1000, kInitTimeout);
                co_return core::Error("BATON init ack timeout");
            }
            ++init_polls;
            VLOG_INFO(kBridgeLogTarget, "[BATON] session read poll phase=init n={} machine_id={}", init_polls,
                      machine_id_);
            asio::steady_timer deadline(ex_, init_deadline);
            auto waiting = next(deadline, Event::Deadline);
            auto [ev, frame, in] = co_await std::move(waiting);
            switch (ev) {
                case Event::Wake:
                case Event::Tick:
                    break;
                case Event::Deadline:
                    co_return core::Error("BATON init ack timeout");
                case Event::Out:
                    if (!frame) {
                        co_await teardown(1000, kOutboundClosed);
                        co_return core::Error("outbound channel closed during init");
                    }
                    if (co_await write_frame(*ws_, *frame))
                        co_return core::Error("websocket write failed during init");
                    break;
                case Event::In: {
                    auto reading = on_init_inbound(in, init_id);
                    auto [acked, err] = co_await std::move(reading);
                    if (err) co_return err;
                    if (acked) co_return std::nullopt;
                    break;
                }
            }
        }
    }

    // The relay token's first registration.
    asio::awaitable<std::optional<core::Error>> register_token() {
        if (!send_relay_token_register(outbound_, machine_id_, *relay_token_, "connect")) {
            co_await teardown(1011, kRegisterFailed);
            co_return core::Error("relay_token register send failed");
        }
        co_return std::nullopt;
    }

    // The persistent loop: transport commands answered, the registration
    // repeated as the keepalive, until something ends the session.
    asio::awaitable<core::Error> serve() {
        // The first tick is due at once; a late tick is not made up.
        const auto keepalive_start = Clock::now();
        auto next_tick = keepalive_start + timings_.keepalive;
        VLOG_INFO(kBridgeLogTarget, "[BATON] session persistent loop entered machine_id={} keepalive_s={}",
                  machine_id_, std::chrono::duration_cast<std::chrono::seconds>(timings_.keepalive).count());
        std::uint64_t persistent_reads = 0;
        for (;;) {
            if (wake_.current() != wake_at_start_) {
                co_await teardown(1000, kAuthReconnect);
                co_return core::Error("auth lifecycle reconnect requested", std::string(kEndAuthReconnect));
            }
            asio::steady_timer tick(ex_, next_tick);
            auto waiting = next(tick, Event::Tick);
            auto [ev, frame, in] = co_await std::move(waiting);
            switch (ev) {
                case Event::Wake:
                case Event::Deadline:
                    break;
                case Event::Tick: {
                    const auto now = Clock::now();
                    while (next_tick <= now) next_tick += timings_.keepalive;
                    VLOG_INFO(kBridgeLogTarget, "[BATON] relay keepalive tick machine_id={}", machine_id_);
                    if (!send_relay_token_register(outbound_, machine_id_, *relay_token_, "keepalive"))
                        co_return core::Error("relay keepalive register send failed");
                    break;
                }
                case Event::Out:
                    if (!frame) {
                        co_await teardown(1000, kOutboundClosed);
                        co_return core::Error("outbound channel closed");
                    }
                    if (co_await write_frame(*ws_, *frame)) {
                        VLOG_WARN(kBridgeLogTarget, "[BATON] bridge write failed — outbound half closed");
                        co_return core::Error("websocket write failed");
                    }
                    break;
                case Event::In: {
                    ++persistent_reads;
                    VLOG_INFO(kBridgeLogTarget,
                              "[BATON] session read poll phase=persistent n={} machine_id={}",
                              persistent_reads, machine_id_);
                    auto reading = on_persistent_inbound(in);
                    if (auto err = co_await std::move(reading)) co_return *err;
                    break;
                }
            }
        }
    }

  private:
    struct InitRead {
        bool acked = false;
        std::optional<core::Error> error;
    };

    // An inbound item while `init` waits for its acknowledgement.
    asio::awaitable<InitRead> on_init_inbound(const Inbound& in, const std::string& init_id) {
        switch (in.kind) {
            case Inbound::Kind::Ended:
                co_return InitRead{false, core::Error("websocket closed during init handshake")};
            case Inbound::Kind::Error:
                co_return InitRead{false,
                                   core::Error(fmt::format("websocket read during init: {}", in.text))};
            case Inbound::Kind::Binary:
                break;
            case Inbound::Kind::Close: {
                auto echoing = closed_by_relay(in, "websocket closed during init");
                auto reason = co_await std::move(echoing);
                co_return InitRead{false, std::move(reason)};
            }
            case Inbound::Kind::Text:
                if (is_init_ack(in.text, init_id)) {
                    VLOG_INFO(kBridgeLogTarget, "[BATON] init ack received machine_id={}", machine_id_);
                    co_return InitRead{true, std::nullopt};
                }
                if (auto err = co_await answer(in.text)) co_return InitRead{false, std::move(err)};
                break;
        }
        co_return InitRead{};
    }

    // An inbound item in the persistent loop; the text that ends the session, if it does.
    asio::awaitable<std::optional<core::Error>> on_persistent_inbound(const Inbound& in) {
        switch (in.kind) {
            case Inbound::Kind::Ended:
                co_await teardown(1000, kStreamEnded);
                co_return core::Error("websocket stream ended");
            case Inbound::Kind::Error:
                co_return core::Error(fmt::format("websocket read: {}", in.text));
            case Inbound::Kind::Binary:
                break;
            case Inbound::Kind::Close: {
                auto echoing = closed_by_relay(in, "websocket closed");
                co_return co_await std::move(echoing);
            }
            case Inbound::Kind::Text:
                if (auto err = co_await answer(in.text)) co_return err;
                break;
        }
        co_return std::nullopt;
    }

    asio::awaitable<void> teardown(std::uint16_t code, const std::string& reason) {
        return bridge_teardown(outbound_, ws_, code, reason, timings_.teardown_wait);
    }

    // A reply to a transport command, queued; an error text when it could not be.
    asio::awaitable<std::optional<core::Error>> answer(const std::string& text) {
        if (!peers_.dispatch) co_return std::nullopt;
        auto handling = peers_.dispatch->handle_transport_command(text);
        auto reply = co_await std::move(handling);
        if (!reply) co_return std::nullopt;
        if (auto st = send_json_frame(outbound_, *reply); !st) co_return core::Error(st.error().text());
        co_return std::nullopt;
    }

    // The relay's Close frame is echoed; 4410 means a newer connection took over.
    asio::awaitable<core::Error> closed_by_relay(const Inbound& in, std::string_view what) {
        auto c = close_code_and_reason(in.code, in.text);
        co_await teardown(c.code, c.reason);
        std::string code = close_end_code(in.code, in.text);
        if (code == kEndSuperseded) co_return core::Error("bridge superseded", std::move(code));
        co_return core::Error(fmt::format("{}: {}", what, describe_close(in)), std::move(code));
    }

    // The first of: a wake, an outbound frame, an inbound item, the timer.
    // What the event found is taken out only after the race is decided.
    asio::awaitable<Next> next(asio::steady_timer& timer, Event timer_event) {
        // Built outside the co_await: g++ 12 destroys temporaries of a
        // co_await operand twice.
        auto first = on_wake(wake_) || on_queue(outbound_, Event::Out) || on_queue(*inbound_, Event::In) ||
                     on_timer(timer, timer_event);
        auto got = co_await std::move(first);
        Next n{take(got), std::nullopt, Inbound{}};
        if (n.event == Event::Out) n.frame = outbound_.pop();
        if (n.event == Event::In) n.in = inbound_->pop().value_or(Inbound{});
        co_return n;
    }

    const RelaySettings& settings_;
    const RelaySessionPeers& peers_;
    AsyncWake& wake_;
    RelaySessionTimings timings_;
    asio::any_io_executor ex_;
    std::uint64_t wake_at_start_;
    std::string machine_id_;
    std::optional<std::string> relay_token_;
    std::shared_ptr<Socket> ws_;
    std::optional<SocketCloser> closer_;
    Outbound outbound_;
    std::shared_ptr<InboundQueue> inbound_;
};
}  // namespace

asio::awaitable<core::Error> run_relay_session(const RelaySettings& settings, const RelaySessionPeers& peers,
                                               AsyncWake& wake, RelaySessionTimings timings) {
    auto ex = co_await asio::this_coro::executor;
    Session session(settings, peers, wake, timings, ex);
    auto opening = session.open();
    if (auto err = co_await std::move(opening)) co_return *err;
    if (auto err = session.start()) co_return *err;
    auto handshaking = session.handshake();
    if (auto err = co_await std::move(handshaking)) co_return *err;
    auto registering = session.register_token();
    if (auto err = co_await std::move(registering)) co_return *err;
    auto serving = session.serve();
    co_return co_await std::move(serving);
}

}  // namespace velmora::relay
