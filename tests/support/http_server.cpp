/*
 * Serves HTTP to tests over a real socket, with routes the test sets and answers it can delay, cut
 * short or stall. One thread accepts connections and gives each its own thread, which reads a
 * request, picks a handler, records the request, runs the handler and writes the answer, until the
 * connection ends. One mutex guards routes, records, connections and the stopping flag; its
 * condition variable wakes both tests waiting for requests and connections sitting out a delay.
 * Handlers run without the mutex, so they may call route() or requests() themselves.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velmora::test {

namespace {

// ASCII only, so the result does not depend on the locale.
char lower_c(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
    // The sizes must be compared first: std::equal() takes its length from a and would read past a
    // shorter b.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_c(x) == lower_c(y); });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The first match wins when a header is repeated.
std::optional<std::string> find_header(const HttpServerHeaders& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

// A status outside the table gets the word "Status"; clients go by the number.
std::string reason_phrase(int status) {
    static const std::map<int, std::string> kPhrases = {
        {100, "Continue"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {206, "Partial Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {409, "Conflict"},
        {413, "Payload Too Large"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
    };
    auto it = kPhrases.find(status);
    return it == kPhrases.end() ? std::string("Status") : it->second;
}

// send() may take just part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
// write to a client that has gone into an error return; otherwise SIGPIPE could end the test
// process.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

struct Route {
    std::string method;
    std::string path;
    HttpServer::Handler handler;
};

}  // namespace

std::optional<std::string> HttpServerRequest::header(std::string_view name) const {
    return find_header(headers, name);
}

HttpServerResponse HttpServerResponse::text(int status, std::string body, std::string content_type) {
    HttpServerResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", std::move(content_type));
    return r;
}

// Answers one byte range, and sends the whole file with 200 for a missing header, another unit or
// a list of ranges. For 1000 bytes, "bytes=0-99" gives the first 100, "bytes=900-" gives 900 to
// 999 and "bytes=-200" gives 800 to 999.
HttpServerResponse HttpServerResponse::file(const HttpServerRequest& request, std::string_view bytes,
                                            std::string content_type) {
    const std::size_t size = bytes.size();
    auto whole = text(200, std::string(bytes), content_type);
    whole.headers.emplace_back("Accept-Ranges", "bytes");
    auto range = request.header("range");
    if (!range || !range->starts_with("bytes=") || range->find(',') != std::string::npos) return whole;
    std::string_view spec = std::string_view(*range).substr(6);
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return whole;
    auto number = [](std::string_view t) -> std::optional<std::size_t> {
        // An empty side must differ from 0: "-200" means the last 200 bytes, "0-200" the first
        // 201.
        if (t.empty()) return std::nullopt;
        std::size_t v = 0;
        for (char c : t) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<std::size_t>(c - '0');
        }
        return v;
    };
    auto first = number(spec.substr(0, dash));
    auto last = number(spec.substr(dash + 1));
    std::size_t from = 0, to = 0;  // inclusive
    if (first) {
        from = *first;
        // An end past the file is cut to its last byte: 990-2000 of 1000 bytes becomes 990-999.
        // The tests on size keep size - 1 from wrapping around for an empty file.
        to = last ? std::min(*last, size ? size - 1 : 0) : (size ? size - 1 : 0);
    } else if (last && *last > 0) {
        // A suffix longer than the file means all of it: the last 500 of 100 bytes start at 0.
        from = size > *last ? size - *last : 0;
        to = size ? size - 1 : 0;
    } else {
        return whole;
    }
    if (from >= size || (last && first && *last < *first)) {
        auto refused = text(416, "", content_type);
        refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return refused;
    }
    auto part = text(206, std::string(bytes.substr(from, to - from + 1)), std::move(content_type));
    part.headers.emplace_back("Accept-Ranges", "bytes");
    part.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) +
                                                   "/" + std::to_string(size));
    return part;
}

HttpServerResponse HttpServerResponse::json(int status, std::string body) {
    return text(status, std::move(body), "application/json");
}

HttpServerResponse HttpServerResponse::redirect(int status, std::string location) {
    HttpServerResponse r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

// Holds what the threads share. The port and the descriptors of the listener and the pipe are set
// before the acceptor starts, and stop() resets the descriptors after the joins, so the acceptor
// reads them without the mutex.
struct HttpServer::Impl {
    Options options;
    std::uint16_t port = 0;
    int listen_fd = -1;
    int wake_pipe[2] = {-1, -1};
    std::thread acceptor;

    mutable std::mutex mutex;  // routes, requests, connections, stopping
    mutable std::condition_variable cv;
    bool stopping = false;
    std::vector<Route> exact;
    std::vector<Route> prefix;
    Handler fallback_handler;
    std::vector<HttpServerRequest> recorded;

    // Each connection's thread keeps a reference to its Conn, so the Conns live in a list, where
    // erasing one leaves the others in place.
    struct Conn {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::list<Conn> conns;

    explicit Impl(Options o) : options(std::move(o)) {}

    // The socket listens before this returns, so a client may connect at once; the kernel queues
    // it until the acceptor polls.
    void start() {
        addrinfo hints{};
        // The address must be numeric; a host name is refused without a lookup.
        hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        std::string port_text = std::to_string(options.port);
        if (::getaddrinfo(options.address.c_str(), port_text.c_str(), &hints, &res) != 0 || !res)
            throw std::runtime_error("http_server: bad address " + options.address);
        listen_fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fd < 0) {
            ::freeaddrinfo(res);
            throw std::runtime_error("http_server: socket failed");
        }
        int one = 1;
        ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(listen_fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(listen_fd, 64) != 0) {
            // Saved at once, because the cleanup calls may change errno.
            int err = errno;
            ::freeaddrinfo(res);
            ::close(listen_fd);
            throw std::runtime_error(std::string("http_server: bind failed: ") + std::strerror(err));
        }
        ::freeaddrinfo(res);
        // With port 0 the kernel picks a free port, and this is how it becomes known.
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len);
        port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        if (::pipe2(wake_pipe, O_CLOEXEC) != 0) throw std::runtime_error("http_server: pipe failed");
        acceptor = std::thread([this] { accept_loop(); });
    }

    void accept_loop() {
        while (true) {
            pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Looked at before the listener, so a stop wins over a client that arrives at the same
            // moment.
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
            if (fd < 0) continue;
            char host[INET6_ADDRSTRLEN] = {};
            std::uint16_t peer_port = 0;
            if (ss.ss_family == AF_INET6) {
                auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
                ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
                peer_port = ntohs(a->sin6_port);
            } else {
                auto* a = reinterpret_cast<sockaddr_in*>(&ss);
                ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
                peer_port = ntohs(a->sin_port);
            }
            // The check of stopping and the adding of the connection share one lock. Either stop()
            // finds the connection in the list and shuts it down, or it is turned away here;
            // otherwise a thread could sit in recv() while stop() waits to join it.
            std::lock_guard lk(mutex);
            if (stopping) {
                ::close(fd);
                return;
            }
            // Reap connections that have finished.
            for (auto it = conns.begin(); it != conns.end();) {
                if (it->done.load()) {
                    // Joining under the mutex cannot deadlock: the thread sets done after it has
                    // let go of the mutex for the last time.
                    it->thread.join();
                    it = conns.erase(it);
                } else {
                    ++it;
                }
            }
            auto& c = conns.emplace_back();
            c.fd = fd;
            // The Conn goes in by reference, as it stays in the list until joined; host and port
            // are locals of this loop and go in by value.
            c.thread = std::thread([this, &c, peer = std::string(host), peer_port] {
                try {
                    serve(c.fd, peer, peer_port);
                } catch (const std::exception&) {
                    // A malformed request ends its connection, not the test.
                }
                {
                    // Closed and marked under the mutex, so stop() does not shut down a descriptor
                    // number the process has since used for something else.
                    std::lock_guard lk2(mutex);
                    ::close(c.fd);
                    c.fd = -1;
                }
                c.done.store(true);
            });
        }
    }

    // Waits up to d (forever when stall) or until the server stops; true when stopping.
    bool wait_or_stop(std::chrono::milliseconds d, bool forever = false) {
        // New requests signal the same condition variable, so the predicate keeps them from
        // cutting a delay short. A server already stopping returns true at once.
        std::unique_lock lk(mutex);
        if (forever) {
            cv.wait(lk, [&] { return stopping; });
            return true;
        }
        return cv.wait_for(lk, d, [&] { return stopping; });
    }

    // An exact path comes first, then the longest matching prefix, then the fallback, then 404.
    // With prefixes "/a" and "/a/b", a request for "/a/b/c" goes to "/a/b". Among equals the one
    // registered first wins, so a "*" route set before a "GET" route on the same path takes the
    // GET. The handler is returned as a copy, to be run after the lock is gone.
    Handler pick(const HttpServerRequest& req) {
        std::lock_guard lk(mutex);
        auto method_ok = [&](const Route& r) { return r.method == "*" || r.method == req.method; };
        for (const auto& r : exact)
            if (method_ok(r) && r.path == req.path) return r.handler;
        const Route* best = nullptr;
        for (const auto& r : prefix)
            if (method_ok(r) && req.path.starts_with(r.path) && (!best || r.path.size() > best->path.size()))
                best = &r;
        if (best) return best->handler;
        if (fallback_handler) return fallback_handler;
        return [](const HttpServerRequest&) { return HttpServerResponse::text(404, "not found"); };
    }

    // Reads until `buf` holds at least `want` bytes; false on EOF/error.
    static bool fill(int fd, std::string& buf, std::size_t want) {
        // A read may bring more than asked for; the surplus stays in buf for the next read.
        char tmp[16384];
        while (buf.size() < want) {
            ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buf.append(tmp, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Takes one line without its CRLF and leaves the rest in buf: from "A: 1\r\n\r\nxy" two calls
    // give "A: 1" and an empty line, and "xy" remains as the start of the body.
    static bool read_line(int fd, std::string& buf, std::string& line) {
        char tmp[4096];
        while (true) {
            auto pos = buf.find("\r\n");
            if (pos != std::string::npos) {
                line = buf.substr(0, pos);
                buf.erase(0, pos + 2);
                return true;
            }
            ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buf.append(tmp, static_cast<std::size_t>(n));
        }
    }

    void serve(int fd, const std::string& peer, std::uint16_t peer_port) {
        // Declared outside the loop, because it may already hold the start of the client's next
        // request.
        std::string buf;
        while (true) {
            HttpServerRequest req;
            req.peer_address = peer;
            req.peer_port = peer_port;
            std::string line;
            if (!read_line(fd, buf, line)) return;
            if (line.empty()) continue;  // stray CRLF between requests
            // In "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6
            // characters from 4, the path "/a" and the query "x=1". A line with fewer than two
            // spaces ends the connection.
            auto sp1 = line.find(' ');
            auto sp2 = line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
            if (sp1 == std::string::npos || sp2 == std::string::npos) return;
            req.method = line.substr(0, sp1);
            req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            std::string version = line.substr(sp2 + 1);
            auto q = req.target.find('?');
            req.path = req.target.substr(0, q);
            if (q != std::string::npos) req.query = req.target.substr(q + 1);
            while (true) {
                if (!read_line(fd, buf, line)) return;
                if (line.empty()) break;
                auto colon = line.find(':');
                if (colon == std::string::npos) continue;
                // The first colon splits the line, so a value such as "host:80" keeps its own.
                req.headers.emplace_back(std::string(trim(std::string_view(line).substr(0, colon))),
                                         std::string(trim(std::string_view(line).substr(colon + 1))));
            }
            auto te = req.header("transfer-encoding");
            // Chunked wins over a Content-Length when a request carries both.
            if (te && iequals(trim(*te), "chunked")) {
                while (true) {
                    if (!read_line(fd, buf, line)) return;
                    // The size is in hex, so "1a" is 26, and stoul() stops at a ";", which skips
                    // chunk extensions. A line that is no number throws, and the connection's
                    // thread ends the connection.
                    std::size_t size = std::stoul(line, nullptr, 16);
                    if (size == 0) {
                        // Trailer lines are read and dropped, so the next request starts at a
                        // clean place in buf.
                        while (read_line(fd, buf, line) && !line.empty()) {
                        }
                        break;
                    }
                    // The 2 is the CRLF after the data: a chunk of 5 waits for 7 bytes, keeps 5
                    // and erases 7.
                    if (!fill(fd, buf, size + 2)) return;
                    req.body.append(buf, 0, size);
                    buf.erase(0, size + 2);
                }
            } else if (auto cl = req.header("content-length")) {
                std::size_t size = std::stoul(*cl);
                if (!fill(fd, buf, size)) return;
                req.body = buf.substr(0, size);
                buf.erase(0, size);
            }
            bool client_close = false;
            if (auto conn = req.header("connection")) client_close = iequals(trim(*conn), "close");
            if (version == "HTTP/1.0") client_close = true;

            // Picked before the request is recorded, so a test that waits for this request and
            // then changes the route affects later requests, not this one.
            Handler handler = pick(req);
            {
                std::lock_guard lk(mutex);
                // Recorded before the handler runs, so a request whose answer is delayed, dropped
                // or stalled still counts. Seeing it in the records does not mean it has been
                // answered.
                recorded.push_back(req);
            }
            cv.notify_all();

            HttpServerResponse resp;
            try {
                resp = handler(req);
            } catch (const std::exception& e) {
                // A handler that throws becomes a 500 with its message as the body, and the
                // connection goes on.
                resp = HttpServerResponse::text(500, e.what());
            }
            // True means the server stopped during the delay; the connection then ends without an
            // answer.
            if (resp.delay.count() > 0 && wait_or_stop(resp.delay)) return;
            if (resp.drop) return;
            if (!respond(fd, req, resp)) return;
            // A declared length may differ from what was sent, so the connection cannot be used
            // again: the client would take the next answer for missing body, or leftover body for
            // the next answer.
            if (resp.close || client_close || resp.declared_length) return;
        }
    }

    bool respond(int fd, const HttpServerRequest& req, const HttpServerResponse& resp) {
        std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                           (resp.reason.empty() ? reason_phrase(resp.status) : resp.reason) + "\r\n";
        // A Content-Length the handler set itself is kept, not sent twice.
        bool has_length = find_header(resp.headers, "content-length").has_value();
        for (const auto& [k, v] : resp.headers) head += k + ": " + v + "\r\n";
        if (resp.chunked) {
            head += "Transfer-Encoding: chunked\r\n";
        } else if (!has_length) {
            std::size_t len = resp.declared_length.value_or(resp.body.size());
            head += "Content-Length: " + std::to_string(len) + "\r\n";
        }
        if (resp.close || resp.declared_length) head += "Connection: close\r\n";
        head += "\r\n";
        // A small answer goes out in one write: head and body apart meet the
        // client's delayed acknowledgement and take 40 ms.
        if (!resp.chunked && !resp.stall && req.method != "HEAD" && resp.body.size() <= 64 * 1024)
            return send_all(fd, head + resp.body);
        if (!send_all(fd, head)) return false;
        if (resp.stall) {
            // The client has the head and gets no body; the connection stays open until the server
            // stops.
            wait_or_stop({}, true);
            return false;
        }
        // The head keeps the length the body would have, but no body follows.
        if (req.method == "HEAD") return true;
        if (!resp.chunked) return send_all(fd, resp.body);
        // A chunk_size of 0 sends the body as one chunk. With 4, a body of 10 bytes goes out as 4,
        // 4 and 2. The 1 keeps the step above zero for an empty body.
        std::size_t step =
            resp.chunk_size == 0 ? std::max<std::size_t>(resp.body.size(), 1) : resp.chunk_size;
        for (std::size_t off = 0; off < resp.body.size(); off += step) {
            // The delay falls between chunks, not before the first. A stop during it leaves out
            // the closing chunk, so the client can tell the body was cut.
            if (off > 0 && resp.chunk_delay.count() > 0 && wait_or_stop(resp.chunk_delay)) return false;
            std::string_view piece = std::string_view(resp.body).substr(off, step);
            char size_line[32];
            std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
            if (!send_all(fd, size_line) || !send_all(fd, piece) || !send_all(fd, "\r\n")) return false;
        }
        // A chunk of size zero and an empty line end the body; an empty body is just this.
        return send_all(fd, "0\r\n\r\n");
    }

    // The order matters: set the flag and shut down the sockets, wake the sleeping connections,
    // wake the acceptor through the pipe, join it so that the list no longer changes, join the
    // connections, then close the descriptors. A later call finds the flag set and returns.
    void stop() {
        {
            std::lock_guard lk(mutex);
            if (stopping) return;
            stopping = true;
            for (auto& c : conns)
                if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
        }
        cv.notify_all();
        if (wake_pipe[1] >= 0) {
            char x = 1;
            [[maybe_unused]] auto n = ::write(wake_pipe[1], &x, 1);
        }
        if (acceptor.joinable()) acceptor.join();
        // Walked without the mutex, because each connection's thread needs it to close its socket;
        // holding it here would block the join for good.
        for (auto& c : conns)
            if (c.thread.joinable()) c.thread.join();
        conns.clear();
        if (listen_fd >= 0) ::close(listen_fd);
        listen_fd = -1;
        for (int& p : wake_pipe) {
            if (p >= 0) ::close(p);
            p = -1;
        }
    }
};

HttpServer::HttpServer() : HttpServer(Options{}) {}

HttpServer::HttpServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
    // A bad address or a port in use throws out of the constructor, before a thread has been
    // started.
    impl_->start();
}

HttpServer::~HttpServer() {
    impl_->stop();
}

void HttpServer::route(std::string method, std::string path, Handler handler) {
    std::lock_guard lk(impl_->mutex);
    // Setting the same method and path again replaces the route, so a test can change an answer
    // midway.
    std::erase_if(impl_->exact, [&](const Route& r) { return r.method == method && r.path == path; });
    impl_->exact.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

void HttpServer::route_prefix(std::string method, std::string prefix, Handler handler) {
    std::lock_guard lk(impl_->mutex);
    // Exact and prefix routes are kept apart, so one path can have both; pick() tries the exact
    // one first.
    std::erase_if(impl_->prefix, [&](const Route& r) { return r.method == method && r.path == prefix; });
    impl_->prefix.push_back(Route{std::move(method), std::move(prefix), std::move(handler)});
}

void HttpServer::fallback(Handler handler) {
    std::lock_guard lk(impl_->mutex);
    impl_->fallback_handler = std::move(handler);
}

std::uint16_t HttpServer::port() const noexcept {
    // Fixed once the constructor is done, so it is read without the mutex, and it stays readable
    // after stop().
    return impl_->port;
}
const std::string& HttpServer::address() const noexcept {
    return impl_->options.address;
}

std::string HttpServer::base_url() const {
    const auto& a = impl_->options.address;
    // A colon marks an IPv6 address, which needs brackets so that its colons are not mixed up with
    // the one before the port.
    bool v6 = a.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + a + "]" : a) + ":" + std::to_string(impl_->port);
}

std::string HttpServer::url(std::string_view path_and_query) const {
    // Appended as it stands: the caller brings the leading slash and any escaping.
    return base_url() + std::string(path_and_query);
}

std::vector<HttpServerRequest> HttpServer::requests() const {
    std::lock_guard lk(impl_->mutex);
    // Returned as a copy, so the caller can go through it while more requests arrive.
    return impl_->recorded;
}

std::size_t HttpServer::request_count() const {
    std::lock_guard lk(impl_->mutex);
    return impl_->recorded.size();
}

void HttpServer::clear_requests() {
    std::lock_guard lk(impl_->mutex);
    // Later counts start from zero, those of wait_for_requests() too.
    impl_->recorded.clear();
}

bool HttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mutex);
    // Counts what is already recorded, so a request that came before the call is not missed: with
    // 1 recorded, n = 2 waits for one more. False means the time ran out first.
    return impl_->cv.wait_for(lk, timeout, [&] { return impl_->recorded.size() >= n; });
}

void HttpServer::stop() {
    // The records stay, so requests() can still be read afterwards, and the destructor's own call
    // then does nothing more.
    impl_->stop();
}

}  // namespace velmora::test
