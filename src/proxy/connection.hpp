#pragma once
// Internal: the socket-backed connection and the route entry points. Only
// the proxy's own .cpp files include this (it pulls in Asio).
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "core/clock.hpp"
#include "platform/netif/socket_owner.hpp"
#include "proxy/browser_transcode.hpp"
#include "proxy/local_server.hpp"
#include "proxy/pending_requests.hpp"
#include "proxy/refusal_throttle.hpp"
#include "proxy/routes.hpp"
#include "proxy/sessions.hpp"
#include "proxy/tokens.hpp"

namespace velmora::proxy {

struct ServerState;

// Counts one connection as open while held, and tells stop() how to wake it:
// while its coroutine serves it, by `wake` (a shutdown posted to the
// socket's own thread: Beast closes the descriptor there when the request's
// deadline passes, so its number is never used from another thread); once a
// thread took the socket over, by shutting that thread's descriptor down.
// The same wake drops it while its request is still arriving.
class ConnectionTicket {
  public:
    // `peer`: the client's address, counted against the per-peer limit
    // while the answer is being written; `local`, `remote`: the socket's
    // ends, which tell a loopback peer's account.
    ConnectionTicket(ServerState& server, std::string peer, bool loopback, std::function<void()> wake,
                     boost::asio::ip::tcp::endpoint local = {}, boost::asio::ip::tcp::endpoint remote = {});
    ~ConnectionTicket();
    ConnectionTicket(const ConnectionTicket&) = delete;
    ConnectionTicket& operator=(const ConnectionTicket&) = delete;
    // The rest of the request (or, after a refusal, what the client still
    // sends) has to be waited for: the connection joins the server's
    // pending requests under its peer's account, dropping one of the
    // account holding the most when they are full. On the connection's
    // thread, while it is not among them.
    void wait_for_request();
    enum class Admission { Answer, OverCap, Dropped };
    // The request is read: the connection leaves the pending ones and
    // counts against the limits of those being answered, unless it is over
    // one (answered with the plain 503) or was dropped meanwhile (closed
    // unanswered). Once, on the connection's thread.
    Admission begin_answer();
    // A thread blocks on `fd` from now on; whoever closes it calls
    // forget_socket() first.
    void hand_to_thread(int fd) noexcept;
    // stop() no longer touches the socket.
    void forget_socket() noexcept;
    // The answer is written: the connection no longer counts against its
    // peer's limit (it still counts against the server's until closed).
    // Idempotent; called on the connection's thread.
    void end_answer() noexcept;
    ServerState& server() const noexcept { return server_; }
    // Drops the connection that has waited longest for its request of the
    // account holding the most, if any; `for_descriptor`: the accept loop
    // waits for its descriptor.
    // Returns whether one was dropped. Any thread.
    static bool drop_oldest_pending(ServerState& server, bool for_descriptor);

  private:
    void release_peer_locked() noexcept;
    // Marks the one `pending` gave up as dropped (under the lock) and
    // returns its wake, for the caller to run outside the lock.
    static std::function<void()> mark_dropped_locked(ConnectionTicket& victim, bool for_descriptor);
    static void record_drop(ServerState& server, const std::string& peer, std::string_view why);
    // Whose connection it is (found once, on the connection's thread).
    PendingAccount account();
    ServerState& server_;
    std::uint64_t id_;
    std::string peer_;
    bool loopback_;
    std::function<void()> wake_;
    boost::asio::ip::tcp::endpoint local_, remote_;
    std::optional<PendingAccount> account_;
    // All under the server's conn_mutex.
    bool answering_ = false;
    bool dropped_ = false;
    bool frees_descriptor_ = false;
};

// Network FLAC transcodes by session id: a renderer's range requests are
// served from one conversion.
using FlacTranscodeCache =
    core::Guarded<std::map<std::string, std::shared_ptr<const std::vector<std::uint8_t>>>>;

// The proxy's own file threads: opens and sendfile calls of local-file
// streams. A hung share blocks one of these, never a network thread, and a
// stream never waits behind command bodies or catalog reads on the blocking
// pool. Started with the server state; stop() (idempotent) joins them.
class FilePool {
  public:
    FilePool();
    ~FilePool();
    FilePool(const FilePool&) = delete;
    FilePool& operator=(const FilePool&) = delete;
    boost::asio::io_context& context() noexcept { return context_; }
    void stop() noexcept;

  private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::jthread> threads_;
};

// The threads that serve the server's listener and connections, each
// running an io_context of its own alone: a request is read, answered and
// closed on one thread without waking another, where the threads of one
// shared context hand its event loop to each other on every event. The
// first also serves the listener. Started with the server state; stop()
// (idempotent) joins them.
class ConnectionWorkers {
  public:
    explicit ConnectionWorkers(unsigned count);
    ~ConnectionWorkers();
    ConnectionWorkers(const ConnectionWorkers&) = delete;
    ConnectionWorkers& operator=(const ConnectionWorkers&) = delete;
    boost::asio::io_context& at(std::size_t i) noexcept { return *contexts_[i]; }
    std::size_t size() const noexcept { return contexts_.size(); }
    void stop() noexcept;

  private:
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
    std::vector<std::jthread> threads_;
};

struct ServerState {
    ServerState(core::Runtime& rt, ProxyServerConfig c, LocalServerPeers p)
        : runtime(rt), config(std::move(c)), peers(p) {}

    core::Runtime& runtime;
    FilePool files;
    const ProxyServerConfig config;
    ConnectionWorkers workers{config.connection_threads};
    const LocalServerPeers peers;
    BrowserAiffTranscoder browser_aiff{peers.aiff};
    FlacTranscodeCache flac_cache;
    ProxyKeys keys;                      // PROXY_SECRET and the transport session token
    MultizoneBuffers multizone_buffers;  // MULTIZONE_BUFFERS
    // NETWORK_SESSION_WATCH and GAPLESS_PREFETCH_DELIVERY; outlives the
    // fetch-watch threads (joined by stop()).
    NetworkSessionWatches network_session_watch;
    PrimaryLanAddress primary_lan;  // PRIMARY_LAN_IP

    std::shared_ptr<TunnelUrlSlot> tunnel;  // set by the first start
    core::Guarded<std::optional<std::string>> split_brain;

    std::mutex state_mutex;  // start/stop, acceptor, threads
    std::optional<boost::asio::ip::tcp::acceptor> acceptor;
    bool accepting = false;
    std::condition_variable accept_done;
    std::atomic<std::uint16_t> port{0};
    bool stopped = false;
    bool peers_logged = false;

    // Open connections and how stop() wakes each (see ConnectionTicket).
    struct Wake {
        int fd = -1;                 // a thread's descriptor; -1 while the coroutine serves it
        std::function<void()> wake;  // posts the shutdown to the socket's thread; run once
    };
    std::mutex conn_mutex;
    std::condition_variable conn_cv;
    std::map<std::uint64_t, Wake> wakes;
    bool stopping = false;  // set by stop(): a connection handed over later is shut down at once
    std::uint64_t next_conn = 1;
    std::size_t open = 0;                              // every connection, for stop() and the count
    std::size_t answering = 0;                         // against max_connections
    std::map<std::string, std::size_t> open_per_peer;  // connections being answered
    // Finds a loopback peer's account for the pending requests' count.
    platform::SocketOwnerLookup owners;
    PendingRequests pending{
        config.max_pending_requests ? config.max_pending_requests : pending_bound_for_descriptors(),
        static_cast<PendingAccount>(::geteuid())};
    // Out of descriptors, the accept loop waits on this for a dropped
    // connection's end (it cancels the wait) or accept_backoff.
    boost::asio::steady_timer descriptor_freed{workers.at(0)};
    // Refusals of the local server are recorded at most once per peer per
    // interval (connection limit here, forged stream requests in the route).
    RefusalThrottle refusals{core::default_clock(), {config.timings.refusal_record_interval}};

    // Threads serving taken-over sockets; finished ones are joined on the
    // next spawn and all on stop.
    struct Worker {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex threads_mutex;
    std::vector<Worker> threads;
    void spawn_thread(std::string name, std::function<void(std::stop_token)> body);
    std::jthread lan_watch;
};

// One accepted connection, served by its coroutine on the socket's thread.
// The request is read under Beast's own deadline (the stream closes the
// socket when it passes); answers are written without one, so a long stream
// is never cut by it.
class SocketConnection final : public ProxyConnection {
  public:
    explicit SocketConnection(boost::asio::ip::tcp::socket s) : stream_(std::move(s)) {}
    // Both write what the socket takes at once from the calling thread and
    // wait for room only for the rest (head and body in one gather write).
    boost::asio::awaitable<core::Status> write_all(std::string_view bytes) override;
    boost::asio::awaitable<core::Status> write_parts(std::string_view head, std::string_view body) override;
    // The head goes out held back for the body (MSG_MORE), the body by
    // sendfile from the file's pages.
    boost::asio::awaitable<core::Status> write_parts_from(std::string_view head, std::string_view body,
                                                          int body_file) override;
    boost::beast::tcp_stream& stream() noexcept { return stream_; }
    boost::asio::ip::tcp::socket& socket() noexcept { return stream_.socket(); }
    // Set when a route took the socket over (the relay thread).
    bool released = false;
    // Counts this connection as open while held (moved to a relay thread).
    std::shared_ptr<ConnectionTicket> ticket;

  private:
    boost::beast::tcp_stream stream_;
};

core::Error io_error(const boost::system::error_code& ec);

boost::asio::awaitable<core::Status> route_proxy_request(ServerState& server, SocketConnection& conn,
                                                         std::string peer_ip, std::string peer_text,
                                                         std::shared_ptr<ProxySessions> sessions);
boost::asio::awaitable<core::Status> serve_stream_route(SocketConnection& conn, const ProxyRequest& req);

struct LocalFileRequest {
    std::string session_id;
    std::string path;
    std::optional<std::string> range;
    std::optional<std::string> content_type;
    StreamConsumer consumer = StreamConsumer::Network;
    std::optional<TranscodeKind> transcode;
    bool head_only = false;
    core::Runtime* runtime = nullptr;               // its blocking pool transcodes
    boost::asio::io_context* files = nullptr;       // opens and sends the file; null: in place
    BrowserAiffTranscoder* browser_aiff = nullptr;  // the page's AIFF as WAV; null: served as it is
    ProxySessions* sessions = nullptr;
    NetworkFlacTranscoder* network_flac = nullptr;  // null: the transcode answers its error path
    FlacTranscodeCache* flac_cache = nullptr;       // TRANSCODE_CACHE of the server
};
boost::asio::awaitable<core::Status> serve_local_file_stream(SocketConnection& conn,
                                                             const LocalFileRequest& req);

class MultizoneBuffer;
// Hands the socket to a thread that serves it from the shared group buffer.
void start_multizone_client(SocketConnection& conn, const ProxyRequest& req, std::string session_id,
                            std::shared_ptr<MultizoneBuffer> buffer);

// Hands the socket to a relay thread; the connection task ends at once.
void start_relay(SocketConnection& conn, const ProxyRequest& req, std::string session_id,
                 ProxySession session, std::optional<std::string> range, bool head_only);

}  // namespace velmora::proxy
