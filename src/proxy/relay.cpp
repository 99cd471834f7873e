// Remote streams relayed to the renderer. libcurl is blocking, so each relay
// runs on its own thread that owns the client socket (blocking writes with a
// send time-out); memory per relay is one upstream chunk.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/core.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/diagnostic_log.hpp"
#include "core/http_client.hpp"
#include "core/http_status.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/sanitizer.hpp"
#include "core/text.hpp"
#include "proxy/connection.hpp"
#include "proxy/multizone_buffer.hpp"
#include "proxy/proxy_log.hpp"
#include "proxy/tokens.hpp"
#include "proxy/upstream_headers.hpp"
#include "proxy/upstream_warmup.hpp"

namespace velmora::proxy {
namespace {

// Content length derived from "bytes a-b/total".
std::string length_from_content_range(std::string_view cr) {
    cr = core::trim(cr, core::kHttpSpace);
    if (!cr.starts_with("bytes ")) return {};
    cr.remove_prefix(6);
    auto slash = cr.find('/');
    if (slash == std::string_view::npos) return {};
    if (!parse_u64_decimal(core::trim(cr.substr(slash + 1), core::kHttpSpace))) return {};
    std::string_view span = cr.substr(0, slash);
    auto dash = span.find('-');
    if (dash == std::string_view::npos) return {};
    auto a = parse_u64_decimal(core::trim(span.substr(0, dash), core::kHttpSpace));
    auto b = parse_u64_decimal(core::trim(span.substr(dash + 1), core::kHttpSpace));
    if (!a || !b) return {};
    std::uint64_t diff = *b > *a ? *b - *a : 0;
    std::uint64_t len = diff == UINT64_MAX ? UINT64_MAX : diff + 1;
    return std::to_string(len);
}

// Last `n` bytes / first `n` bytes without splitting a UTF-8 sequence.
std::string head_bytes(std::string_view s, std::size_t n) {
    if (s.size() <= n) return std::string(s);
    if ((static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) return std::string(s);
    return std::string(s.substr(0, n));
}
std::string tail_bytes(std::string_view s, std::size_t n) {
    if (s.size() <= n) return std::string(s);
    std::size_t at = s.size() - n;
    if ((static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) return std::string(s);
    return std::string(s.substr(at));
}

class ClientFd {
  public:
    // Blocking writes: a paused renderer (zero window, still acknowledging)
    // may hold the stream indefinitely; a vanished one is dropped by the TCP
    // user time-out and keep-alive instead.
    ClientFd(int fd, std::chrono::milliseconds dead_peer_timeout, std::shared_ptr<ConnectionTicket> ticket)
        : fd_(fd), ticket_(std::move(ticket)) {
        int flags = ::fcntl(fd_, F_GETFL);
        if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
        unsigned int user_timeout = static_cast<unsigned int>(dead_peer_timeout.count());
        ::setsockopt(fd_, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
        int on = 1, idle = 60, intvl = 10, cnt = 6;
        ::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
        ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
    }
    ~ClientFd() {
        if (ticket_) ticket_->forget_socket();
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
    }
    // Empty on success, else the error text.
    std::string write_all(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n > 0) {
                data.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) return "failed to write whole buffer";
            return std::strerror(errno);
        }
        return {};
    }

  private:
    int fd_;
    std::shared_ptr<ConnectionTicket> ticket_;
};

struct RelayJob {
    std::string session_id;
    ProxySession session;
    std::optional<std::string> range;
    bool head_only = false;
    std::string client_ip;
    std::string peer_text;
    std::shared_ptr<ProxySessions> sessions;
    std::shared_ptr<ConnectionTicket> ticket;
};

// A 2xx answer's URL is kept on the session, so Range follow-ups skip the
// redirects.
void remember_final_url(const RelayJob& job, const std::string& url, const std::string& requested) {
    if (!job.sessions) return;
    const std::string& id = job.session_id;
    auto lk = lock_recovering("proxy_sessions", *job.sessions);
    auto it = lk->find(id);
    if (it == lk->end()) return;
    auto& warmed = it->second->warmed_url;
    if (!(warmed && *warmed == url)) {
        if (url == requested) {
            VLOG_INFO(kProxyTarget, "[Proxy] session {} caching upstream URL for Range follow-ups", id);
        } else {
            VLOG_INFO(kProxyTarget, "[Proxy] session {} redirect detected: caching final CDN URL ({}→…{})",
                      id, head_bytes(core::redact_url(requested), 40), tail_bytes(core::redact_url(url), 40));
        }
    }
    warmed = url;
}

// Where a redirect from `url` leads; none when the Location does not parse
// or resolve.
std::optional<std::string> redirect_target(const std::string& url, const std::string& location) {
    auto base = boost::urls::parse_absolute_uri(url);
    auto loc = boost::urls::parse_uri_reference(location);
    if (!base || !loc) return std::nullopt;
    boost::urls::url next;
    if (auto rr = boost::urls::resolve(*base, *loc, next); !rr) return std::nullopt;
    return std::string(next.buffer());
}

// What was streamed against what the head announced.
void note_length_mismatch(const std::string& id, const std::string& effective_length, std::uint64_t n) {
    auto announced = parse_u64_decimal(effective_length);
    if (!effective_length.empty() && announced && *announced != 0 && *announced != n)
        VLOG_DEBUG(kProxyTarget,
                   "[Proxy] session {} byte mismatch: Content-Length={} but streamed {} bytes (likely "
                   "seek or zone "
                   "switch)",
                   id, effective_length, n);
    if (effective_length.empty() && n > 0)
        VLOG_WARN(
            kProxyTarget,
            "[Proxy] session {} upstream omitted Content-Length — streamed {} bytes; renderer may treat "
            "stream as short",
            id, n);
}

void run_relay(RelayJob job, int fd) {
    const auto& settings = job.ticket->server().config.upstream;
    ClientFd client(fd, job.ticket->server().config.timings.dead_peer_timeout, job.ticket);
    const std::string& id = job.session_id;
    const std::string requested = job.session.warmed_url ? *job.session.warmed_url : job.session.source_url;

    // Redirects are followed here (not in libcurl) so that the final URL is
    // known and every hop stays on http(s); the hop count is capped.
    std::string url = requested;
    int status = 0;
    core::HttpHeaders headers;
    bool head_written = false;
    bool head_failed = false;
    std::string client_error;
    std::uint64_t n = 0;
    std::string effective_length, upstream_length;
    bool redirect = false;
    std::optional<core::Error> failure;
    for (int hop = 0;; ++hop) {
        if (auto ok = validate_upstream_url(url); !ok) {
            failure = core::Error("error following redirect: URL scheme is not allowed", "redirect");
            break;
        }
        core::HttpRequest req;
        req.url = url;
        if (job.range) req.headers.emplace_back("Range", *job.range);
        req.timeout = std::chrono::milliseconds(0);
        req.connect_timeout = settings.timings.connect_timeout;
        req.low_speed_bytes = settings.timings.low_speed_bytes;
        req.low_speed_time = settings.timings.low_speed_time;
        req.max_redirects = 0;
        req.decode_text = false;
        req.ca_file = settings.ca_file;
        redirect = false;
        core::HttpStreamHandlers h;
        h.on_head = [&](int st, const core::HttpHeaders& hs) {
            status = st;
            headers = hs;
            if (st >= 300 && st < 400 && first_header(hs, "location")) {
                redirect = true;
                return false;
            }
            // Final answer: cache the URL, build and write our head.
            if (st >= 200 && st <= 299) remember_final_url(job, url, requested);
            std::string status_line = st == 206                  ? "HTTP/1.1 206 Partial Content"
                                      : (st >= 200 && st <= 299) ? "HTTP/1.1 200 OK"
                                                                 : "HTTP/1.1 502 Bad Gateway";
            if (st == 200 && job.range)
                VLOG_WARN(kProxyTarget,
                          "[Proxy] session {} CDN returned 200 for Range request — renderer will restart "
                          "from byte 0. "
                          "Range={}",
                          id, core::log_field(*job.range));
            auto ctype = first_header(hs, "content-type");
            std::string content_type = ctype && visible_ascii(*ctype) ? *ctype : "application/octet-stream";
            auto clen = first_header(hs, "content-length");
            upstream_length = clen && visible_ascii(*clen) ? *clen : std::string();
            auto crange = first_header(hs, "content-range");
            effective_length = !upstream_length.empty() ? upstream_length
                               : crange                 ? length_from_content_range(*crange)
                                                        : std::string();
            auto ar = first_header(hs, "accept-ranges");
            bool cached = false;
            if (job.sessions) {
                auto lk = lock_recovering("proxy_sessions", *job.sessions);
                if (auto it = lk->find(id); it != lk->end()) cached = it->second->warmed_url.has_value();
            }
            VLOG_INFO(
                kProxyTarget,
                "[Proxy] session {} upstream status={} {} Range={} Content-Length={} (upstream_header={}) "
                "resolved_cdn_cached={}",
                id, st, core::http_reason_phrase(st),
                job.range ? core::log_field(*job.range) : std::string("(none)"), effective_length,
                upstream_length, cached);
            core::diag_info("protocol", fmt::format("Proxy stream request from {}", job.client_ip),
                            core::Json{{"content_length", effective_length},
                                       {"content_type", content_type},
                                       {"range", job.range ? core::Json(core::log_field(*job.range))
                                                           : core::Json(nullptr)},
                                       {"renderer_ip", job.client_ip}});
            std::string head = status_line + "\r\n";
            head += fmt::format("Content-Type: {}\r\n", content_type);
            if (!effective_length.empty()) head += fmt::format("Content-Length: {}\r\n", effective_length);
            if (crange && visible_ascii(*crange)) head += fmt::format("Content-Range: {}\r\n", *crange);
            head +=
                fmt::format("Accept-Ranges: {}\r\n", ar && visible_ascii(*ar) ? *ar : std::string("bytes"));
            head += "Connection: close\r\n\r\n";
            head_written = true;
            client_error = client.write_all(head);
            head_failed = !client_error.empty();
            return client_error.empty() && !job.head_only;
        };
        h.on_data = [&](std::span<const char> chunk) {
            n += chunk.size();
            client_error = client.write_all(std::string_view(chunk.data(), chunk.size()));
            if (!client_error.empty()) {
                VLOG_DEBUG(kProxyTarget, "[Proxy] client disconnected after {} bytes: {}", n, client_error);
                return false;
            }
            return true;
        };
        auto r = core::http_stream(req, h);
        if (!r) {
            failure = r.error();
            break;
        }
        if (!redirect) break;
        if (hop + 1 >= settings.timings.max_redirects) {
            failure = core::Error("error following redirect: too many redirects", "redirect");
            break;
        }
        auto next = redirect_target(url, first_header(headers, "location").value_or(""));
        if (!next) {
            failure = core::Error("error following redirect: invalid Location", "redirect");
            break;
        }
        url = std::move(*next);
        VLOG_DEBUG(kProxyTarget, "[Proxy] session {} upstream redirect to {}", id, core::redact_url(url));
    }
    if (!head_written) {
        const std::string err = failure ? failure->message : std::string("no answer");
        VLOG_ERROR(kProxyTarget, "[Proxy] upstream fetch failed: {}", err);
        core::diag_error("protocol", fmt::format("Proxy upstream fetch failed for {}", job.client_ip),
                         core::Json{{"error", err}, {"renderer_ip", job.client_ip}});
        client.write_all(kPlain502);
        return;
    }
    if (head_failed) {
        // A failed head write ends the request as a connection error.
        VLOG_WARN(kProxyTarget, "[Proxy] connection from {} error: {}", job.peer_text, client_error);
        return;
    }
    if (failure && client_error.empty())
        VLOG_WARN(kProxyTarget, "[Proxy] upstream read error after {} bytes: {}", n, failure->message);
    if (!job.head_only) note_length_mismatch(id, effective_length, n);
    VLOG_DEBUG(kProxyTarget, "[Proxy] session {} streamed {} bytes", id, n);
    core::diag_info("protocol", fmt::format("Proxy stream complete → {} ({} bytes)", job.client_ip, n),
                    core::Json{{"bytes_served", n}, {"renderer_ip", job.client_ip}});
}

void run_multizone_client(std::string session_id, std::string peer_text, std::shared_ptr<MultizoneBuffer> buf,
                          int fd, std::shared_ptr<ConnectionTicket> ticket) {
    ServerState& server = ticket->server();
    ClientFd client(fd, server.config.timings.dead_peer_timeout, ticket);
    VLOG_INFO(kProxyTarget, "[Proxy] multizone session {} — serving from shared buffer", session_id);
    if (!buf->fetch_started.exchange(true)) {
        server.spawn_thread("proxy-mz-fetch", [buf, settings = server.config.upstream](std::stop_token) {
            try {
                fetch_multizone_upstream(buf, settings);
            } catch (const std::exception& e) {
                buf->publish(buf->progress().bytes, true);
                core::report_panic("proxy-mz-fetch", e.what());
            }
        });
    }
    auto prog = buf->progress();
    while (!buf->head()) {
        if (prog.finished) {
            client.write_all(kPlain502);
            return;
        }
        prog = buf->wait_change(prog.version);
    }
    const auto head = *buf->head();
    std::string text = head.status_line + "\r\n";
    text += fmt::format("Content-Type: {}\r\n", head.content_type);
    if (!head.content_length.empty()) text += fmt::format("Content-Length: {}\r\n", head.content_length);
    text += fmt::format("Accept-Ranges: {}\r\n", head.accept_ranges);
    text += "Connection: close\r\n\r\n";
    if (auto err = client.write_all(text); !err.empty()) {
        VLOG_WARN(kProxyTarget, "[Proxy] connection from {} error: {}", peer_text, err);
        return;
    }
    std::uint64_t p = 0;
    prog = buf->progress();
    bool gone = false;
    for (;;) {
        // One bounded chunk at a time keeps a late client's memory flat.
        while (p < prog.bytes && !gone) {
            const std::uint64_t end = std::min<std::uint64_t>(prog.bytes, p + (1 << 20));
            if (auto err = client.write_all(buf->copy(p, end)); !err.empty()) {
                VLOG_DEBUG(kProxyTarget, "[Proxy] multizone client disconnected at {} bytes: {}", p, err);
                gone = true;
                break;
            }
            p = end;
        }
        if (gone || (prog.finished && p >= prog.bytes)) break;
        prog = buf->wait_change(prog.version);
    }
    VLOG_DEBUG(kProxyTarget, "[Proxy] multizone session {} served {} bytes to client", session_id, p);
}

}  // namespace

void start_multizone_client(SocketConnection& conn, const ProxyRequest& req, std::string session_id,
                            std::shared_ptr<MultizoneBuffer> buffer) {
    boost::system::error_code ec;
    int fd = conn.socket().release(ec);
    if (ec) return;
    conn.released = true;
    conn.ticket->hand_to_thread(fd);
    req.server->spawn_thread("proxy-mz-client", [id = std::move(session_id), peer = req.peer_text,
                                                 buffer = std::move(buffer), fd,
                                                 ticket = conn.ticket](std::stop_token) mutable {
        try {
            run_multizone_client(std::move(id), std::move(peer), std::move(buffer), fd, std::move(ticket));
        } catch (const std::exception& e) {
            core::report_panic("proxy-mz-client", e.what());
        }
    });
}

void start_relay(SocketConnection& conn, const ProxyRequest& req, std::string session_id,
                 ProxySession session, std::optional<std::string> range, bool head_only) {
    boost::system::error_code ec;
    int fd = conn.socket().release(ec);
    if (ec) return;
    conn.released = true;
    conn.ticket->hand_to_thread(fd);
    RelayJob job{std::move(session_id), std::move(session), std::move(range), head_only,
                 req.peer_ip,           req.peer_text,      req.sessions,     conn.ticket};
    req.server->spawn_thread("proxy-relay", [job = std::move(job), fd](std::stop_token) mutable {
        try {
            run_relay(std::move(job), fd);
        } catch (const std::exception& e) {
            core::report_panic("proxy-relay", e.what());
        }
    });
}

}  // namespace velmora::proxy
