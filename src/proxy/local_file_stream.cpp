/*
 * Answers one request for a registered audio file by writing an HTTP head and a body to the
 * client's socket. A request passes the extension check first, then goes one of three ways: a FLAC
 * converted in memory for a network renderer, the supplied AIFF transcoder for a browser, or the
 * file itself through sendfile. The first and last share the range parser and the head builder, so
 * both answer HEAD and byte ranges alike. File calls that may block run on the file context or the
 * blocking pool, while the coroutine waits without holding its connection thread. Results of the
 * FLAC conversion are kept per session in a cache guarded by its own lock.
 */
#include "proxy/local_file_stream.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <type_traits>
#include <utility>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/ascii.hpp"
#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "proxy/blocking_pool.hpp"
#include "proxy/browser_transcode.hpp"
#include "proxy/connection.hpp"
#include "proxy/proxy_log.hpp"
#include "proxy/registered_file.hpp"
#include "proxy/sessions.hpp"
#include "proxy/tokens.hpp"

namespace velmora::proxy {
namespace asio = boost::asio;
namespace {

// Upper bound of one sendfile call, 1 MiB, so a long file gives its pool thread back between
// chunks. A range of 2.5 MiB takes at least three calls.
constexpr std::size_t kSendChunk = 1 << 20;

using FlacBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// Cuts the directory off first, so a dot in a folder name does not count: "/a.b/Track.FLAC" gives
// "flac", "/a.b/track" gives nothing. A leading dot is not an extension either, so ".flac" gives
// nothing, while "track." gives an empty one.
std::optional<std::string> extension_of(std::string_view path) {
    auto slash = path.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return core::ascii_lower(name.substr(dot + 1));
}

bool is_aiff_path(std::string_view path) {
    auto ext = extension_of(path);
    return ext && (*ext == "aif" || *ext == "aiff" || *ext == "aifc");
}

std::string file_head(const RangeReply& r, std::string_view content_type) {
    std::string h = r.status_line + "\r\n";
    h += fmt::format("Content-Type: {}\r\n", content_type);
    h += fmt::format("Content-Length: {}\r\n", r.length);
    if (r.content_range) h += fmt::format("Content-Range: {}\r\n", *r.content_range);
    h += "Accept-Ranges: bytes\r\n";
    h += "Access-Control-Allow-Origin: *\r\n";
    // Without this header a script on another origin could not read the range headers of the
    // answer.
    h += "Access-Control-Expose-Headers: Content-Range, Accept-Ranges, Content-Length\r\n";
    h += "Connection: close\r\n\r\n";
    return h;
}

// Converts the whole file before the head is written, for HEAD as well, because Content-Length and
// the ranges refer to the FLAC's size and not the AIFF's. Later requests of the session, such as
// seeks, are cut from the cached bytes.
asio::awaitable<core::Status> serve_network_flac(SocketConnection& conn, const LocalFileRequest& req) {
    FlacBytes bytes;
    // A session's entry without bytes is a conversion that failed: a
    // renderer's retries of the same stream are answered without another.
    bool failed_before = false;
    if (req.flac_cache) {
        // The lock ends with this block, before the first co_await, so it is not held across a
        // suspension. The copied shared_ptr keeps the bytes alive for this answer whatever happens
        // to the cache entry.
        auto lk = lock_recovering("TRANSCODE_CACHE", *req.flac_cache);
        if (auto it = lk->find(req.session_id); it != lk->end()) {
            bytes = it->second;
            failed_before = !bytes;
        }
    }
    if (failed_before) {
        VLOG_DEBUG(kProxyTarget, "[Proxy] AIFF→FLAC transcode of session {} failed before; not repeated",
                   req.session_id);
        co_return co_await conn.write_all("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    }
    if (!bytes) {
        // Stands as the result when no transcoder was supplied, so that case takes the same
        // failure path below.
        core::Result<std::vector<std::uint8_t>> out = core::fail("AIFF transcoder unavailable");
        if (auto* fn = req.network_flac) {
            try {
                out =
                    co_await on_blocking_pool(req.runtime, [&]() -> core::Result<std::vector<std::uint8_t>> {
                        // The transcoder reads the verified file through its
                        // descriptor, never the registered path again.
                        auto opened = open_registered_file(req.path);
                        if (!opened) return std::unexpected(opened.error());
                        // `opened` has to live until the conversion returns: the path passed here
                        // refers to its descriptor and means nothing once that is closed.
                        return fn->transcode_aiff_to_flac(opened->file.proc_path());
                    });
            } catch (const std::exception& e) {
                // Out of memory included: answered and remembered like any failure.
                out = core::fail(fmt::format("join: {}", e.what()));
            }
        }
        if (!out) {
            VLOG_ERROR(kProxyTarget, "[Proxy] AIFF→FLAC transcode failed for {}: {}", req.path,
                       out.error().message);
            core::diag_error("playback", "proxy network transcode",
                             core::Json{{"format_in", "aiff"},
                                        {"format_out", "flac"},
                                        {"renderer_kind", "network"},
                                        {"outcome", "failed"},
                                        {"error", out.error().message}});
            if (req.flac_cache)
                (*lock_recovering("TRANSCODE_CACHE", *req.flac_cache))[req.session_id] = nullptr;
            co_return co_await conn.write_all(
                "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
        }
        // The cache and this answer share one immutable buffer; the converted bytes are not
        // copied.
        bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*out));
        VLOG_INFO(kProxyTarget,
                  "[Proxy] network transcode: format_in=aiff format_out=flac size={} session={} outcome=ok",
                  bytes->size(), req.session_id);
        core::diag_info("playback", "proxy network transcode",
                        core::Json{{"format_in", "aiff"},
                                   {"format_out", "flac"},
                                   {"renderer_kind", "network"},
                                   {"outcome", "ok"},
                                   {"size_bytes", bytes->size()}});
        if (req.flac_cache) (*lock_recovering("TRANSCODE_CACHE", *req.flac_cache))[req.session_id] = bytes;
    }
    auto reply = parse_range_header(req.range, bytes->size());
    if (auto st = co_await conn.write_all(file_head(reply, "audio/flac")); !st) co_return st;
    std::size_t body = 0;
    if (!req.head_only && reply.length > 0) {
        body = static_cast<std::size_t>(reply.length);
        auto st = co_await conn.write_all(
            std::string_view(reinterpret_cast<const char*>(bytes->data()) + reply.start, body));
        if (!st) co_return st;
    }
    VLOG_DEBUG("velmora_connector_core::aiff_browser",
               "[Proxy] network FLAC transcode session {} served {} bytes ({}-{}/{})", req.session_id, body,
               reply.start, reply.end, bytes->size());
    co_return core::Status{};
}

}  // namespace

// Judges by the name alone and does not open the file. A path without an extension is refused.
bool is_audio_extension(std::string_view path) {
    auto ext = extension_of(path);
    if (!ext) return false;
    static constexpr std::string_view kAllowed[] = {"wv",   "mp3",  "aac",  "m4a",  "wav", "aif",
                                                    "dsf",  "dff",  "mqa",  "ogg",  "wma", "ape",
                                                    "flac", "alac", "aiff", "aifc", "opus"};
    return std::find(std::begin(kAllowed), std::end(kAllowed), *ext) != std::end(kAllowed);
}

// Reads a single range; for a file of 1000 bytes, "bytes=200-499" gives 200 to 499 with length
// 300, "bytes=900-" gives 900 to 999 with length 100, and "bytes=-100" gives the same last 100
// bytes. `end` is inclusive, as in Content-Range.
RangeReply parse_range_header(const std::optional<std::string>& range, std::uint64_t size) {
    RangeReply r;
    // Has to come first: `size - 1` below would wrap to the largest 64-bit value for an empty
    // file.
    if (size == 0) {
        r.status_line = "HTTP/1.1 200 OK";
        return r;
    }
    std::string_view v;
    if (range) {
        v = *range;
        while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
        while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    }
    // A missing header or another unit is no error: the whole file goes out with status 200 and
    // without Content-Range.
    if (!range || v.size() < 6 || !v.starts_with("bytes=")) {
        r.status_line = "HTTP/1.1 200 OK";
        r.end = size - 1;
        r.length = size;
        return r;
    }
    std::string_view spec = v.substr(6);
    auto dash = spec.find('-');
    std::string_view first = spec.substr(0, dash);
    std::optional<std::string_view> second;
    if (dash != std::string_view::npos) second = spec.substr(dash + 1);
    std::uint64_t start, end;
    std::optional<std::uint64_t> suffix;
    // Stays empty when the part after the dash is missing or no plain number; the end then falls
    // back to the last byte.
    if (second) suffix = parse_u64_decimal(*second);
    if (first.empty() && suffix) {
        // "bytes=-N" asks for the last N bytes.
        const std::uint64_t n = std::min(*suffix, size);
        start = n == 0 ? size - 1 : size - n;
        end = size - 1;
    } else {
        start = parse_u64_decimal(first).value_or(0);
        end = suffix.value_or(size - 1);
    }
    // The end is clamped before the start, since the start is then clamped to it. That keeps start
    // <= end < size, so the length is at least 1 and the subtraction cannot wrap: "bytes=900-5000"
    // of 1000 bytes becomes 900 to 999, length 100.
    end = std::min(end, size - 1);
    start = std::min(start, end);
    r.status_line = "HTTP/1.1 206 Partial Content";
    r.start = start;
    r.end = end;
    r.length = end - start + 1;
    r.content_range = fmt::format("bytes {}-{}/{}", start, end, size);
    return r;
}

asio::awaitable<core::Status> serve_local_file_stream(SocketConnection& conn, const LocalFileRequest& req) {
    if (!is_audio_extension(req.path)) {
        VLOG_WARN(kProxyTarget, "[Proxy] REJECTED — non-audio file extension: {}", req.path);
        co_return co_await conn.write_all("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    }
    if (req.consumer == StreamConsumer::Network && req.transcode == TranscodeKind::AiffToFlac)
        co_return co_await serve_network_flac(conn, req);
    // The level is tested first so that the stat, which may block on a slow mount, is made just
    // when the line will be printed. The size is for the log; a failed stat shows as 0.
    if (is_dsd_path(req.path) && core::log_enabled(core::LogLevel::Info, kProxyTarget)) {
        const std::uint64_t size = co_await on_context(req.files, [&] {
            struct stat st {};
            return ::stat(req.path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        });
        VLOG_INFO(
            kProxyTarget,
            "[Proxy] DSD fetch session={} consumer={} transcode={} content_type={} file_size={} range={}",
            req.session_id, consumer_name(req.consumer), req.transcode ? "Some(AiffToFlac)" : "None",
            req.content_type ? *req.content_type : std::string("(derived)"), size,
            req.range ? fmt::format("Some(\"{}\")", *req.range) : std::string("None"));
    }
    // Without a supplied transcoder an AIFF falls through and is sent to the browser unconverted.
    if (req.consumer == StreamConsumer::Browser && is_aiff_path(req.path) && req.browser_aiff) {
        // Named, not a temporary: g++ 12 destroys temporaries of a co_await operand twice.
        const BrowserTranscodeRequest browser{req.path, req.session_id, req.range};
        co_return co_await req.browser_aiff->serve(conn, browser, req.runtime, req.sessions);
    }

    // Size and body come from this one open handle, so a file replaced under the same path during
    // the answer does not mix with it. Whatever the reason an open fails, the client gets a 404
    // and the log the cause.
    auto opened = co_await on_context(req.files, [&] { return open_registered_file(req.path); });
    if (!opened) {
        VLOG_ERROR(kProxyTarget, "[Proxy] local file not found: {} — {}", req.path, opened.error().text());
        co_return co_await conn.write_all("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    }
    const FileHandle file = std::move(opened->file);
    const auto size = opened->size;
    std::string ctype;
    if (req.content_type && !req.content_type->empty()) {
        ctype = *req.content_type;
    } else {
        VLOG_WARN(kProxyTarget,
                  "[Proxy] session {} missing registered content_type for {} — deriving from extension",
                  req.session_id, req.path);
        ctype = content_type_for_path(req.path);
    }
    const auto reply = parse_range_header(req.range, size);
    if (auto w = co_await conn.write_all(file_head(reply, ctype)); !w) co_return w;
    if (req.head_only) co_return core::Status{};

    auto& sock = conn.socket();
    boost::system::error_code ec;
    // sendfile is called on the descriptor directly, outside Asio, and must return EAGAIN when the
    // send buffer is full. In blocking mode a slow client would hold a pool thread instead.
    sock.native_non_blocking(true, ec);
    const int out = sock.native_handle();
    // sendfile advances this offset by what it sent and leaves the handle's own position alone, so
    // a retry after EINTR or EAGAIN goes on at the right byte.
    off_t offset = static_cast<off_t>(reply.start);
    std::uint64_t remaining = reply.length, served = 0;
    while (remaining > 0) {
        const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kSendChunk));
        // The file read inside sendfile may block (a hung share): pool thread.
        const auto [n, err] = co_await on_context(req.files, [&] {
            const ssize_t r = ::sendfile(out, file.get(), &offset, chunk);
            return std::pair<ssize_t, int>(r, r < 0 ? errno : 0);
        });
        // errno belongs to the thread that made the call, so its value travels back with the
        // result and is set again here for the checks below.
        errno = err;
        if (n > 0) {
            served += static_cast<std::uint64_t>(n);
            remaining -= static_cast<std::uint64_t>(n);
            continue;
        }
        // At the end of the file sendfile keeps returning 0, so without this the loop would not
        // end.
        if (n == 0) break;  // file shorter than announced
        if (errno == EINTR) continue;
        // The client reads more slowly than the file is sent. The wait is done by the coroutine
        // and occupies no pool thread.
        if (errno == EAGAIN) {
            auto [wec] = co_await sock.async_wait(asio::ip::tcp::socket::wait_write,
                                                  asio::as_tuple(asio::use_awaitable));
            if (!wec) continue;
            VLOG_DEBUG(kProxyTarget, "[Proxy] local file client disconnected after {} bytes: {}", served,
                       wec.message());
            break;
        }
        // A player that stops or seeks hangs up in the middle of a file, so this counts as a
        // normal end and returns success.
        if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) {
            VLOG_DEBUG(kProxyTarget, "[Proxy] local file client disconnected after {} bytes: {}", served,
                       std::strerror(errno));
            break;
        }
        // The head is already out, so no error status can follow; the failure goes to the caller
        // instead.
        co_return core::fail(std::strerror(errno), "io");
    }
    VLOG_DEBUG(kProxyTarget, "[Proxy] local file session {} served {} bytes ({}-{}/{}) consumer={}",
               req.session_id, served, reply.start, reply.end, size, consumer_name(req.consumer));
    co_return core::Status{};
}

}  // namespace velmora::proxy
