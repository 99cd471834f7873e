#include "proxy/multizone_buffer.hpp"

#include <fmt/core.h>

#include "core/http_client.hpp"
#include "core/http_status.hpp"
#include "core/log.hpp"
#include "proxy/proxy_log.hpp"
#include "proxy/upstream_headers.hpp"
#include "proxy/upstream_warmup.hpp"

namespace velmora::proxy {
namespace {}  // namespace

MultizoneBuffer::MultizoneBuffer(std::string url) : upstream_url(std::move(url)) {
    data_.reserve(kMultizoneReserve);
}

MultizoneBuffer::Progress MultizoneBuffer::progress() const {
    std::lock_guard lk(progress_mutex_);
    return progress_;
}

MultizoneBuffer::Progress MultizoneBuffer::wait_change(std::uint64_t seen) const {
    std::unique_lock lk(progress_mutex_);
    progress_cv_.wait(lk, [&] { return progress_.version != seen; });
    return progress_;
}

void MultizoneBuffer::publish(std::uint64_t bytes, bool finished) {
    {
        std::lock_guard lk(progress_mutex_);
        progress_.bytes = bytes;
        progress_.finished = finished;
        ++progress_.version;
    }
    progress_cv_.notify_all();
}

std::optional<MultizoneUpstreamHead> MultizoneBuffer::head() const {
    std::lock_guard lk(progress_mutex_);
    return head_;
}

void MultizoneBuffer::set_head(MultizoneUpstreamHead h) {
    std::lock_guard lk(progress_mutex_);
    if (!head_) head_ = std::move(h);
}

void MultizoneBuffer::append(const char* p, std::size_t n, std::uint64_t* total) {
    std::unique_lock lk(data_mutex_);
    data_.insert(data_.end(), p, p + n);
    *total = data_.size();
}

std::string MultizoneBuffer::copy(std::uint64_t from, std::uint64_t to) const {
    std::shared_lock lk(data_mutex_);
    to = std::min<std::uint64_t>(to, data_.size());
    if (from >= to) return {};
    return std::string(data_.data() + from, data_.data() + to);
}

void fetch_multizone_upstream(std::shared_ptr<MultizoneBuffer> buf, const UpstreamSettings& settings) {
    VLOG_INFO(kProxyTarget, "[Proxy] multizone: starting upstream fetch → {}",
              core::redact_url(buf->upstream_url));
    core::HttpRequest req;
    req.url = buf->upstream_url;
    req.timeout = std::chrono::milliseconds(0);
    req.connect_timeout = settings.timings.connect_timeout;
    req.low_speed_bytes = settings.timings.low_speed_bytes;
    req.low_speed_time = settings.timings.low_speed_time;
    req.max_redirects = settings.timings.max_redirects;
    req.decode_text = false;
    req.ca_file = settings.ca_file;
    std::uint64_t total = 0;
    bool capped = false;
    core::HttpStreamHandlers h;
    h.on_head = [&](int st, const core::HttpHeaders& hs) {
        MultizoneUpstreamHead head;
        head.status_line =
            st >= 200 && st <= 299 ? std::string("HTTP/1.1 200 OK") : fmt::format("HTTP/1.1 {}", st);
        auto ct = first_header(hs, "content-type");
        head.content_type = ct && visible_ascii(*ct) ? *ct : "application/octet-stream";
        auto cl = first_header(hs, "content-length");
        head.content_length = cl && visible_ascii(*cl) ? *cl : std::string();
        auto ar = first_header(hs, "accept-ranges");
        head.accept_ranges = ar && visible_ascii(*ar) ? *ar : "bytes";
        VLOG_INFO(kProxyTarget, "[Proxy] multizone upstream: {} {} Content-Type={} Content-Length={}", st,
                  core::http_reason_phrase(st), head.content_type, head.content_length);
        buf->set_head(std::move(head));
        buf->publish(0, false);
        return true;
    };
    h.on_data = [&](std::span<const char> chunk) {
        if (total + chunk.size() > kMultizoneMaxBytes) {
            capped = true;
            return false;
        }
        buf->append(chunk.data(), chunk.size(), &total);
        buf->publish(total, false);
        if (total % 5'242'880 < chunk.size())
            VLOG_DEBUG(kProxyTarget, "[Proxy] multizone upstream buffered {} bytes", total);
        return true;
    };
    auto r = core::http_stream(req, h);
    if (!r && !buf->head()) {
        VLOG_ERROR(kProxyTarget, "[Proxy] multizone upstream fetch failed: {}", r.error().message);
        buf->publish(0, true);
        return;
    }
    if (!r)
        VLOG_WARN(kProxyTarget, "[Proxy] multizone upstream read error at {} bytes: {}", total,
                  r.error().message);
    if (capped)
        VLOG_WARN(kProxyTarget, "[Proxy] multizone upstream read error at {} bytes: {}", total,
                  "buffer limit reached");
    buf->publish(total, true);
    VLOG_INFO(kProxyTarget, "[Proxy] multizone upstream fetch complete: {} bytes", total);
}

}  // namespace velmora::proxy
