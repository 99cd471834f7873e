/*
 * Runs the local HTTP server: it binds a port, accepts connections, spreads them over
 * single-threaded event loops and takes everything down again in order. start() launches an accept
 * loop on the first connection thread, which wraps each accepted socket in a connection with a
 * ticket and spawns a coroutine to serve it. The ticket does the shared bookkeeping under
 * conn_mutex: how to wake the connection, whether its request is still arriving, and the caps on
 * answers. stop() relies on these tickets, since it wakes the registered connections and waits
 * until the open count is zero before it stops the threads. state_mutex guards starting, stopping
 * and the accept loop's end, and a stopped server does not start again.
 */
#include "proxy/local_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <utility>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/diagnostic_log.hpp"
#include "core/panic_hook.hpp"
#include "core/runtime.hpp"
#include "platform/process/spawn_actions.hpp"
#include "proxy/connection.hpp"
#include "proxy/stream_host.hpp"
#include "proxy/tokens.hpp"

namespace velmora::proxy {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace {

std::uint32_t own_pid() {
    return static_cast<std::uint32_t>(::getpid());
}

// Runs a connection to its end on the socket's thread. Failures and exceptions are turned into a
// status and logged here, because the coroutine is spawned detached and nobody else would see
// them.
asio::awaitable<void> serve_proxy_connection(ServerState& server, std::shared_ptr<SocketConnection> conn,
                                             tcp::endpoint remote, std::shared_ptr<ProxySessions> sessions) {
    std::string peer_ip = remote.address().to_string();
    std::string peer_text = remote.address().is_v6() ? fmt::format("[{}]:{}", peer_ip, remote.port())
                                                     : fmt::format("{}:{}", peer_ip, remote.port());
    boost::system::error_code ec;
    core::Status st;
    try {
        st = co_await route_proxy_request(server, *conn, peer_ip, peer_text, std::move(sessions));
    } catch (const std::exception& e) {
        st = core::fail(e.what());
    }
    // The peer's slot is given back before the close, so a client that reconnects as soon as it
    // sees the close is not counted twice against its cap. A released connection is left alone
    // here: its socket is no longer this coroutine's to close.
    if (!conn->released) conn->ticket->end_answer();
    if (!st) VLOG_WARN(kProxyTarget, "[Proxy] connection from {} error: {}", peer_text, st.error().message);
    if (!conn->released) {
        conn->ticket->forget_socket();
        // The close sends the FIN: a shutdown first would only wake the
        // io threads for the socket's own hang-up before it is closed.
        conn->socket().close(ec);
    }
}

// How stop() wakes a connection its coroutine serves: a shutdown on the
// socket's own thread, where Beast may already have closed it.
std::function<void()> wake_on_own_thread(const std::shared_ptr<SocketConnection>& conn) {
    // The reference must be weak: the connection owns its ticket and the ticket keeps this
    // function, so a strong one would form a cycle, the ticket would not be destroyed and stop()
    // would wait forever. asio::post does not run the handler inside the call, which lets stop()
    // call this while it holds conn_mutex.
    return [weak = std::weak_ptr<SocketConnection>(conn), ex = conn->socket().get_executor()] {
        asio::post(ex, [weak] {
            if (auto c = weak.lock()) {
                boost::system::error_code ec;
                c->socket().shutdown(tcp::socket::shutdown_both, ec);
            }
        });
    };
}

// Connections taken at once after the one the accept waited for.
constexpr std::size_t kAcceptedAtOnce = 32;

// Starts serving one accepted connection on its socket's thread (at once
// when that is this thread, until it first waits). Limits apply once its
// request is read (ConnectionTicket::begin_answer).
void admit_connection(ServerState& server, tcp::socket socket, const tcp::endpoint& remote,
                      const std::shared_ptr<ProxySessions>& sessions) {
    boost::system::error_code oec;
    // Answers go out as they are written; reads and writes try the socket
    // first and wait only when it is not ready.
    socket.set_option(tcp::no_delay(true), oec);
    socket.non_blocking(true, oec);
    // Taken before the socket is moved into the connection, and needed at the end to spawn on the
    // socket's own thread.
    auto ex = socket.get_executor();
    auto conn = std::make_shared<SocketConnection>(std::move(socket));
    const bool loopback = remote.address().is_loopback();
    // The local end tells, with the remote one, which socket is the peer's.
    const tcp::endpoint local = loopback ? conn->socket().local_endpoint(oec) : tcp::endpoint();
    conn->ticket = std::make_shared<ConnectionTicket>(server, remote.address().to_string(), loopback,
                                                      wake_on_own_thread(conn), local, remote);
    asio::co_spawn(ex, serve_proxy_connection(server, std::move(conn), remote, sessions), asio::detached);
}

// A socket is tied to the context it was created with, so the serving thread is chosen before the
// accept and travels with the socket.
struct Accepted {
    tcp::socket socket;
    tcp::endpoint remote;
};

// Runs on the first connection thread. The connection the accept waited for
// is served there; any that came meanwhile go to the other threads in turn,
// so a lone request never changes thread and a crowd is spread.
asio::awaitable<void> run_accept_loop(ServerState& server, std::shared_ptr<ProxySessions> sessions) {
    auto& workers = server.workers;
    auto& acceptor = *server.acceptor;
    boost::system::error_code nec;
    // Makes the plain accept() further down return at once when no connection is queued; in
    // blocking mode it would stall this thread and the connections served on it.
    acceptor.non_blocking(true, nec);
    std::size_t turn = 0;
    auto next_thread = [&]() -> asio::io_context& {
        if (workers.size() == 1) return workers.at(0);
        // Goes round the threads from 1 up and leaves out 0, which serves the connection the
        // accept waited for. With four workers the turns are 1, 2, 3, 1 and so on; a single worker
        // takes everything.
        turn = turn % (workers.size() - 1) + 1;
        return workers.at(turn);
    };
    std::vector<Accepted> more;
    for (;;) {
        tcp::socket socket(workers.at(0));
        tcp::endpoint remote;
        auto [ec] = co_await acceptor.async_accept(socket, remote, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // Closing the acceptor aborts a waiting accept; the is_open() test covers a close that
            // came while the loop was in the wait below, when the next accept fails with another
            // error.
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
            // Out of descriptors the pending connection stays queued and the
            // next accept fails at once: the request that has waited longest
            // gives its descriptor up, else wait for some to be freed.
            if (ec == asio::error::no_descriptors ||
                ec == boost::system::errc::too_many_files_open_in_system) {
                if (!ConnectionTicket::drop_oldest_pending(server, true))
                    VLOG_WARN(kProxyTarget, "[Proxy] accept error: {}", ec.message());
                // The wait follows a successful drop too, since the victim's descriptor is closed
                // later, on its own thread. Its ticket then posts a cancel of this timer to this
                // same thread, so the cancel cannot slip in between setting the timer and waiting
                // on it. The backoff is the longest wait if nothing is freed.
                server.descriptor_freed.expires_after(server.config.timings.accept_backoff);
                co_await server.descriptor_freed.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            VLOG_WARN(kProxyTarget, "[Proxy] accept error: {}", ec.message());
            continue;
        }
        // An error here is met by the next accept's wait.
        while (more.size() < kAcceptedAtOnce) {
            Accepted next{tcp::socket(next_thread()), {}};
            boost::system::error_code aec;
            acceptor.accept(next.socket, next.remote, aec);
            if (aec) break;
            more.push_back(std::move(next));
        }
        // The extra connections are handed over before the awaited one is admitted, because that
        // one starts running here at once and would keep them waiting until its first suspension.
        for (auto& a : more) admit_connection(server, std::move(a.socket), a.remote, sessions);
        more.clear();
        admit_connection(server, std::move(socket), remote, sessions);
    }
    // stop() waits for this flag under the same mutex before it destroys the acceptor, so the loop
    // must not touch the acceptor after this point.
    std::lock_guard lk(server.state_mutex);
    server.accepting = false;
    server.accept_done.notify_all();
}

// Compares a fingerprint of the interfaces once per period and refreshes the primary address on a
// change. Nothing notifies the condition variable; it is there so that a stop request ends the
// wait at once instead of after a full period.
void watch_lan(PrimaryLanAddress& primary, std::stop_token stop, std::chrono::milliseconds period) {
    std::string last = lan_interface_fingerprint();
    std::mutex m;
    std::condition_variable_any cv;
    for (;;) {
        {
            std::unique_lock lk(m);
            // The predicate is constantly false, so wait_for returns false for a timeout and a
            // stop alike; stop_requested() tells them apart.
            if (cv.wait_for(lk, stop, period, [] { return false; }) || stop.stop_requested()) return;
        }
        std::string now = lan_interface_fingerprint();
        if (now != last) {
            VLOG_DEBUG(kProxyTarget, "[Proxy] LAN interface fingerprint changed — refreshing primary IP");
            last = now;
            primary.refresh();
        }
    }
}

}  // namespace

namespace {
// Up to four blocking file calls run at the same time; a fifth waits in the context's queue until
// a thread is free.
constexpr int kFileThreads = 4;

// A thread running `context` until it is stopped; a handler that throws is
// reported and the thread goes on.
std::jthread run_on_thread(std::string name, asio::io_context& context) {
    // An exception leaves run() without stopping the context, so run() can simply be entered
    // again. A normal return means the context was stopped or ran out of work, and the thread
    // ends. The context is held by reference and must outlive the thread.
    return core::spawn_named_thread(std::move(name), [&context](std::stop_token) {
        while (true) {
            try {
                context.run();
                return;
            } catch (...) {
                core::record_caught_panic(std::current_exception());
            }
        }
    });
}

}  // namespace

// The work guard keeps run() from returning while the queue is empty; without it the threads would
// end before the first file call arrives.
FilePool::FilePool() : context_(kFileThreads), guard_(asio::make_work_guard(context_)) {
    for (int i = 0; i < kFileThreads; ++i) threads_.push_back(run_on_thread("proxy-file", context_));
}

FilePool::~FilePool() {
    stop();
}

// Handlers still queued are not run. May be called twice, as the destructor does after an explicit
// stop, because joined threads are skipped. It must not be called from one of the pool's own
// threads, which would join itself.
void FilePool::stop() noexcept {
    guard_.reset();
    context_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

// A count of 0 still gives one worker, so workers.at(0), which the acceptor and the descriptor
// timer use, always exists.
ConnectionWorkers::ConnectionWorkers(unsigned count) {
    for (unsigned i = 0; i < std::max(1u, count); ++i) {
        // One thread each: the context may skip the locking and waking a
        // shared one needs.
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        guards_.push_back(asio::make_work_guard(*contexts_.back()));
        // Makes the context's event loop (its own descriptors) now: out of
        // descriptors later, the accept loop could not hand a connection over.
        tcp::socket unopened(*contexts_.back());
    }
    for (auto& c : contexts_) threads_.push_back(run_on_thread("proxy-io", *c));
}

ConnectionWorkers::~ConnectionWorkers() {
    stop();
}

// Call this once the connections are gone: a coroutine still suspended on a stopped context would
// not be resumed to finish its work.
void ConnectionWorkers::stop() noexcept {
    guards_.clear();
    for (auto& c : contexts_) c->stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

// wake_ keeps a copy because the parameter itself is moved into the server's table, where the
// entry may be used up by stop() or replaced by hand_to_thread(). The entry starts with descriptor
// -1, which marks it as woken by function.
ConnectionTicket::ConnectionTicket(ServerState& server, std::string peer, bool loopback,
                                   std::function<void()> wake, tcp::endpoint local, tcp::endpoint remote)
    : server_(server),
      peer_(std::move(peer)),
      loopback_(loopback),
      wake_(wake),
      local_(std::move(local)),
      remote_(std::move(remote)) {
    std::lock_guard lk(server_.conn_mutex);
    id_ = server_.next_conn++;
    server_.wakes.emplace(id_, ServerState::Wake{-1, std::move(wake)});
    ++server_.open;
}

// Takes the connection out of every shared table and count under one lock, then notifies stop(),
// which waits for `open` to reach 0. The answer slot is released here as well, for a connection
// that ended without end_answer().
ConnectionTicket::~ConnectionTicket() {
    bool freed = false;
    {
        std::lock_guard lk(server_.conn_mutex);
        server_.wakes.erase(id_);
        server_.pending.leave(id_);
        --server_.open;
        release_peer_locked();
        freed = frees_descriptor_;
        server_.conn_cv.notify_all();
    }
    // Its descriptor is closed: the accept loop may take the queued connection.
    if (freed) asio::post(server_.workers.at(0), [&s = server_] { s.descriptor_freed.cancel(); });
}

// Clearing the flag by exchange makes a second call do nothing, so end_answer() followed by the
// destructor lowers the counts once. A peer's entry is erased at 0, which keeps the map from
// growing with each address ever seen. Expects conn_mutex to be held.
void ConnectionTicket::release_peer_locked() noexcept {
    if (!std::exchange(answering_, false)) return;
    --server_.answering;
    if (auto it = server_.open_per_peer.find(peer_); it != server_.open_per_peer.end() && --it->second == 0)
        server_.open_per_peer.erase(it);
}

void ConnectionTicket::end_answer() noexcept {
    std::lock_guard lk(server_.conn_mutex);
    release_peer_locked();
}

// Returns a copy of the wake function so that the caller can run it after releasing conn_mutex,
// when the victim's ticket may already be destroyed. For the same reason the callers copy the
// victim's address while still under the lock.
std::function<void()> ConnectionTicket::mark_dropped_locked(ConnectionTicket& victim, bool for_descriptor) {
    victim.dropped_ = true;
    victim.frees_descriptor_ = for_descriptor;
    return victim.wake_;
}

// The key carries a prefix so that these drops and the refusals in begin_answer() are limited in
// the log separately for the same peer.
void ConnectionTicket::record_drop(ServerState& server, const std::string& peer, std::string_view why) {
    if (auto suppressed = server.refusals.admit("pending " + peer))
        VLOG_WARN(kProxyTarget, "[Proxy] dropped a request still arriving from {} ({}){}", peer, why,
                  *suppressed ? fmt::format(", {} more dropped", *suppressed) : std::string());
}

// Tells whose share of the pending requests this connection counts against. Connections from the
// network have one account in common; loopback ones are told apart by the user that owns the
// peer's socket, or go to the unknown account if that cannot be found. The answer is kept, so the
// lookup is made once.
PendingAccount ConnectionTicket::account() {
    if (account_) return *account_;
    account_ = kNetworkAccount;
    if (loopback_) {
        sockaddr_storage local{}, remote{};
        std::memcpy(&local, local_.data(), std::min<std::size_t>(local_.size(), sizeof local));
        std::memcpy(&remote, remote_.data(), std::min<std::size_t>(remote_.size(), sizeof remote));
        // A local port of 0 means the endpoint was not obtained when the connection was admitted,
        // so there is nothing to look up.
        auto uid = local_.port() != 0 ? server_.owners.peer_owner(local, remote) : std::nullopt;
        account_ = uid ? static_cast<PendingAccount>(*uid) : kUnknownAccount;
    }
    return *account_;
}

void ConnectionTicket::wait_for_request() {
    std::function<void()> drop;
    std::string victim_peer;
    // Looked up before conn_mutex is taken, so that other connections do not wait for it.
    const PendingAccount whose = account();
    {
        std::lock_guard lk(server_.conn_mutex);
        if (auto victim = server_.pending.join({id_, this}, whose)) {
            victim_peer = victim->ticket->peer_;
            drop = mark_dropped_locked(*victim->ticket, false);
        }
    }
    if (!drop) return;
    drop();
    record_drop(server_, victim_peer, "too many requests arriving");
}

// Takes a pending request out under the lock and wakes it afterwards. False means nothing was
// pending, so no descriptor will come free this way. `for_descriptor` makes the victim's ticket
// rouse the accept loop once it is destroyed.
bool ConnectionTicket::drop_oldest_pending(ServerState& server, bool for_descriptor) {
    std::function<void()> drop;
    std::string victim_peer;
    {
        std::lock_guard lk(server.conn_mutex);
        auto victim = server.pending.take_victim();
        if (!victim) return false;
        victim_peer = victim->ticket->peer_;
        drop = mark_dropped_locked(*victim->ticket, for_descriptor);
    }
    drop();
    record_drop(server, victim_peer, for_descriptor ? "out of descriptors" : "too many requests arriving");
    return true;
}

// Called when the request has been read: it leaves the pending set and tries to take an answer
// slot. Both caps are tested and counted under one lock, so two connections cannot take the same
// last slot. With a peer cap of 8, the peer's eighth answer is admitted and a ninth refused until
// one ends.
ConnectionTicket::Admission ConnectionTicket::begin_answer() {
    const auto& cfg = server_.config;
    // The page and the tunnel both arrive from loopback: their own, larger allowance.
    const std::size_t peer_cap = loopback_ ? cfg.max_connections_per_loopback : cfg.max_connections_per_peer;
    std::size_t peer_open = 0;
    bool over_peer_cap = false;
    {
        std::lock_guard lk(server_.conn_mutex);
        server_.pending.leave(id_);
        // A drop is marked under the same mutex, so the race has two outcomes: the request left
        // the pending set first and cannot be chosen, or it was chosen and sees that here.
        if (dropped_) return Admission::Dropped;
        if (auto it = server_.open_per_peer.find(peer_); it != server_.open_per_peer.end())
            peer_open = it->second;
        over_peer_cap = peer_open >= peer_cap;
        if (!over_peer_cap && server_.answering < cfg.max_connections) {
            answering_ = true;
            ++server_.answering;
            ++server_.open_per_peer[peer_];
            return Admission::Answer;
        }
    }
    if (over_peer_cap) {
        if (auto suppressed = server_.refusals.admit(peer_))
            VLOG_WARN(kProxyTarget, "[Proxy] connection limit reached for {} ({} open){}", peer_, peer_open,
                      *suppressed ? fmt::format(", {} refusals suppressed", *suppressed) : std::string());
    }
    return Admission::OverCap;
}

// From here on a thread blocks on the descriptor itself, so the wake function is replaced by the
// bare descriptor, which stop() shuts down directly.
void ConnectionTicket::hand_to_thread(int fd) noexcept {
    std::lock_guard lk(server_.conn_mutex);
    server_.wakes.insert_or_assign(id_, ServerState::Wake{fd, {}});
    // stop() already woke the others: this one would otherwise block it.
    if (server_.stopping) ::shutdown(fd, SHUT_RDWR);
}

// Must come before the socket is closed: the system may give the same descriptor number to
// something else, and stop() would then shut that down.
void ConnectionTicket::forget_socket() noexcept {
    std::lock_guard lk(server_.conn_mutex);
    server_.wakes.erase(id_);
}

void ServerState::spawn_thread(std::string name, std::function<void(std::stop_token)> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Declared before the lock so that it is destroyed after it: the joins then happen with
    // threads_mutex already released. Finished threads are collected at each new spawn, so the
    // list does not grow over the server's life.
    std::vector<std::jthread> finished;
    std::lock_guard lk(threads_mutex);
    for (auto it = threads.begin(); it != threads.end();) {
        if (it->done->load()) {
            finished.push_back(std::move(it->thread));
            it = threads.erase(it);
        } else {
            ++it;
        }
    }
    threads.push_back(Worker{core::spawn_named_thread(std::move(name),
                                                      [body = std::move(body), done](std::stop_token st) {
                                                          struct Mark {
                                                              // Sets the flag from a destructor, so it is set
                                                              // however `body` is left.
                                                              std::atomic<bool>& d;
                                                              ~Mark() { d.store(true); }
                                                          } mark{*done};
                                                          body(st);
                                                      }),
                             done});
    // `finished` joins (at once: they have returned) as it goes out of scope.
}

void record_proxy_listener_started(std::uint16_t port) {
    VLOG_INFO(kProxyTarget, "[Proxy] startup: pid={} bound_port={} listening=true", own_pid(), port);
    core::diag_info("Proxy", "proxy listener started",
                    core::Json{{"pid", own_pid()}, {"bound_port", port}, {"listening", true}});
}

void record_proxy_listener_not_started(std::string_view reason) {
    VLOG_ERROR(kProxyTarget, "[Proxy] startup: pid={} did not bind — {}", own_pid(), reason);
    core::diag_error("Proxy", "proxy listener not started",
                     core::Json{{"pid", own_pid()}, {"listening", false}, {"reason", reason}});
}

LocalServer::LocalServer(core::Runtime& runtime, ProxyServerConfig config, LocalServerPeers peers)
    : impl_(std::make_unique<ServerState>(runtime, std::move(config), peers)) {}

LocalServer::~LocalServer() {
    stop();
}

BrowserAiffTranscoder& LocalServer::browser_transcoder() noexcept {
    return impl_->browser_aiff;
}

// 0 until start() has bound a port, and 0 again after stop().
std::uint16_t LocalServer::port() const noexcept {
    return impl_->port.load();
}
// Counts connections from accept to the end of their ticket, including those whose request has not
// been read yet.
std::size_t LocalServer::open_connection_count() const noexcept {
    std::lock_guard lk(impl_->conn_mutex);
    return impl_->open;
}
const ProxyServerConfig& LocalServer::config() const noexcept {
    return impl_->config;
}
ProxyKeys& LocalServer::keys() noexcept {
    return impl_->keys;
}
MultizoneBuffers& LocalServer::multizone_buffers() noexcept {
    return impl_->multizone_buffers;
}
NetworkSessionWatches& LocalServer::network_session_watch() noexcept {
    return impl_->network_session_watch;
}

PrimaryLanAddress& LocalServer::primary_lan() noexcept {
    return impl_->primary_lan;
}

core::Runtime& LocalServer::runtime() const noexcept {
    return impl_->runtime;
}

// Copies the shared pointer under state_mutex and locks the slot after releasing it, so the two
// locks are not held together.
std::optional<std::string> LocalServer::tunnel_address() const {
    std::shared_ptr<TunnelUrlSlot> slot;
    {
        std::lock_guard lk(impl_->state_mutex);
        slot = impl_->tunnel;
    }
    if (!slot) return std::nullopt;
    auto lk = slot->lock_or_error();
    if (!lk) return std::nullopt;
    return **lk;
}

// Clears the notice of an earlier attempt first, so a retry that succeeds leaves no stale message.
// A result means another process kept the port and start() must not bind.
std::optional<std::string> LocalServer::run_port_instance_guard(std::uint32_t pid) {
    if (auto lk = impl_->split_brain.lock_or_error()) (*lk)->reset();
    auto* guard = impl_->peers.port_guard;
    if (!guard) return std::nullopt;
    auto holder = guard->reclaim_canonical_port(pid);
    if (!holder) return std::nullopt;
    std::string notice = fmt::format(
        "previous Velmora instance pid={} still holds port {} after update — quit the old copy from Activity "
        "Monitor or restart Velmora",
        *holder, kCanonicalPort);
    if (auto lk = impl_->split_brain.lock_or_error()) **lk = notice;
    return notice;
}

// Hands the notice out once; a second call finds it empty.
std::optional<std::string> LocalServer::take_split_brain_notice() {
    auto lk = impl_->split_brain.lock_or_error();
    if (!lk) return std::nullopt;
    return std::exchange(**lk, std::nullopt);
}

// Returns the bound port, or 0 if the server was stopped, refused because another instance holds
// the port, or could not bind. A call on a running server returns its port and leaves the keys
// alone. state_mutex is held throughout, so two concurrent callers cannot both bind.
std::uint16_t LocalServer::start(std::span<const std::uint8_t> secret,
                                 std::shared_ptr<ProxySessions> sessions,
                                 std::shared_ptr<TunnelUrlSlot> tunnel) {
    auto& s = *impl_;
    std::unique_lock lk(s.state_mutex);
    if (s.stopped) return 0;
    if (std::uint16_t p = s.port.load(); p != 0) return p;
    if (!s.peers_logged) {
        s.peers_logged = true;
        auto absent = [](const void* p, std::string_view name) {
            if (!p) VLOG_INFO(kProxyTarget, "[Proxy] optional dependency absent: {}", name);
        };
        absent(s.peers.port_guard, "canonical_port_guard");
        absent(s.peers.instance_info, "instance_info");
        absent(s.peers.firewall, "firewall_setup");
        absent(s.peers.daemon_probe, "daemon_liveness_probe");
        absent(s.peers.network_flac, "network_flac_transcoder");
    }
    s.keys.set_proxy_secret(secret);
    s.keys.mint_transport_session_token(secret);
    // Set by the first attempt and kept, so a retry after a failed start goes on using the first
    // slot.
    if (!s.tunnel) s.tunnel = std::move(tunnel);
    if (auto notice = run_port_instance_guard(own_pid())) {
        VLOG_ERROR(kProxyTarget, "[Proxy] SPLIT-BRAIN REFUSED: {}", *notice);
        core::diag_error("Proxy", "split_brain_refused", core::Json{{"detail", *notice}});
        record_proxy_listener_not_started(*notice);
        return 0;
    }
    const auto& cfg = s.config;
    std::uint16_t bound = 0;
    // Tries the ports in turn, both ends included, and moves on after an error in any step. With a
    // range of 8000 to 8002, a failure on 8000 leads to 8001, and a failure on 8002 ends the
    // start.
    for (std::uint32_t port = cfg.first_port;; ++port) {
        boost::system::error_code ec;
        // The acceptor belongs to the first connection thread: stop() closes it there.
        tcp::acceptor a(s.workers.at(0));
        const tcp::endpoint ep(asio::ip::address_v4::any(), static_cast<std::uint16_t>(port));
        a.open(ep.protocol(), ec);
        // Child processes would otherwise inherit the listening socket and keep the port taken
        // after this server has closed it.
        if (!ec) platform::close_on_exec(a.native_handle());
        if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) a.bind(ep, ec);
        if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) {
            // Read back from the socket, so the real number is reported even if the configured
            // port is 0 and the system chose one.
            bound = a.local_endpoint().port();
            s.acceptor.emplace(std::move(a));
            break;
        }
        if (port < cfg.last_port) {
            VLOG_WARN(kProxyTarget, "[Proxy] port {} in use, trying {} ({})", port, port + 1, ec.message());
            continue;
        }
        std::string reason =
            fmt::format("failed to bind any port {}-{}: {}", cfg.first_port, cfg.last_port, ec.message());
        VLOG_ERROR(kProxyTarget, "[Proxy] {}", reason);
        record_proxy_listener_not_started(reason);
        return 0;
    }
    VLOG_INFO(kProxyTarget, "[Proxy] listening on 0.0.0.0:{}", bound);
    s.port.store(bound);
    record_proxy_listener_started(bound);
    s.primary_lan.refresh();
    VLOG_INFO(kProxyTarget, "[Proxy] primary LAN IP at startup: {}", s.primary_lan.read());
    s.lan_watch = core::spawn_named_thread("proxy-lan-watch",
                                           [&primary = s.primary_lan, period = cfg.timings.lan_watch_period](
                                               std::stop_token st) { watch_lan(primary, st, period); });
    if (s.peers.firewall) s.peers.firewall->ensure_rules_at_startup();
    // Set before the loop is spawned: stop() waits for it to become false, and a value set by the
    // loop itself could come too late.
    s.accepting = true;
    asio::co_spawn(s.acceptor->get_executor(), run_accept_loop(s, std::move(sessions)), asio::detached);
    return bound;
}

// Ends things in the order they depend on each other: the acceptor, so no new connections arrive;
// the open connections; the spawned threads; then the file and connection contexts. It must not be
// called from a connection thread, since it waits for handlers there and later joins those
// threads. A second call returns at once.
void LocalServer::stop() {
    auto& s = *impl_;
    std::unique_lock lk(s.state_mutex);
    if (s.stopped) return;
    s.stopped = true;
    if (s.acceptor) {
        // The acceptor belongs to the first connection thread; close it there.
        std::promise<void> closed;
        asio::post(s.acceptor->get_executor(), [&] {
            boost::system::error_code ec;
            s.acceptor->close(ec);
            closed.set_value();
        });
        closed.get_future().wait();
        // The wait releases state_mutex, which the accept loop needs in order to report its end.
        s.accept_done.wait(lk, [&] { return !s.accepting; });
        s.acceptor.reset();
    }
    const std::uint16_t port = s.port.exchange(0);
    lk.unlock();
    {
        // Wakes every connection blocked on its socket (coroutine or thread).
        std::unique_lock ck(s.conn_mutex);
        s.stopping = true;
        auto wake_all = [&] {
            for (auto& [id, w] : s.wakes) {
                if (w.fd >= 0)
                    ::shutdown(w.fd, SHUT_RDWR);
                else if (w.wake)
                    std::exchange(w.wake, nullptr)();
            }
        };
        wake_all();
        // wake_all runs again on every notification, which reaches connections that registered
        // after the first pass.
        s.conn_cv.wait(ck, [&] {
            wake_all();
            return s.open == 0;
        });
    }
    std::vector<ServerState::Worker> threads;
    {
        // The list is swapped out so that the joins happen without threads_mutex; a thread just
        // then calling spawn_thread() would otherwise block forever.
        std::lock_guard tk(s.threads_mutex);
        threads.swap(s.threads);
    }
    threads.clear();  // request stop and join
    s.files.stop();
    s.workers.stop();
    if (s.lan_watch.joinable()) {
        s.lan_watch.request_stop();
        s.lan_watch.join();
    }
    if (port != 0) VLOG_INFO(kProxyTarget, "[Proxy] listener on port {} stopped", port);
}

// Polls the port and reports whether it appeared before the deadline. The deadline is tested
// first, so a timeout of 0 gives false without waiting.
bool LocalServer::wait_for_port(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || impl_->port.load() != 0) return now < deadline;
        std::this_thread::sleep_for(impl_->config.timings.live_port_poll);
    }
}

// Looks for a running server, waits for one that may be starting elsewhere, and starts it itself
// as a last resort.
core::Result<std::uint16_t> LocalServer::ensure_running(ProxyAppState& state,
                                                        std::chrono::milliseconds timeout) {
    auto app_port = state.proxy_port();
    if (!app_port) return std::unexpected(app_port.error());
    const std::uint16_t live = impl_->port.load();
    if (live != 0 && *app_port != 0 && live != *app_port)
        VLOG_WARN(kProxyTarget, "[Proxy] AppState proxy_port {} stale — using live bound port {}", *app_port,
                  live);
    // The port bound here wins over the stored one: with 8091 live and 8090 stored, the caller
    // gets 8091 and the log a warning.
    if (std::uint16_t p = live != 0 ? live : *app_port; p != 0) return p;
    if (wait_for_port(timeout)) return impl_->port.load();
    auto inputs = state.start_inputs();
    if (!inputs) return std::unexpected(inputs.error());
    if (impl_->peers.daemon_probe) impl_->peers.daemon_probe->probe_daemon_liveness();
    VLOG_INFO(kProxyTarget, "[Proxy] playback requested HTTPS proxy — starting stream proxy");
    const std::uint16_t port = start(inputs->secret, inputs->sessions, inputs->tunnel);
    if (port != 0) {
        state.store_proxy_port(port);
        return port;
    }
    // start() returned 0, but another caller may still bring the listener up, so the port gets a
    // last, separately configured wait before the failure is reported.
    if (wait_for_port(impl_->config.timings.after_refusal_wait)) return impl_->port.load();
    return core::fail("Proxy not started — timed out waiting for HTTPS stream proxy after boot",
                      kProxyStartTimedOut);
}

}  // namespace velmora::proxy
