#include "proxy/upstream_warmup.hpp"

#include "core/http_client.hpp"
#include "core/http_status.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "proxy/proxy_log.hpp"
#include "proxy/sessions.hpp"

namespace velmora::proxy {
void start_upstream_warmup(core::Runtime& runtime, ProxySessions& registry, std::string session_id,
                           UpstreamSettings settings) {
    runtime.post_blocking([&registry, id = std::move(session_id), s = std::move(settings)] {
        std::string source;
        {
            auto lk = registry.lock_or_error();
            if (!lk) return;
            auto it = (*lk)->find(id);
            if (it == (*lk)->end() || it->second->warmed_url ||
                !it->second->source_url.starts_with("https://"))
                return;
            source = it->second->source_url;
        }
        core::HttpRequest req;
        req.url = source;
        req.headers = {{"Range", "bytes=0-0"}};
        req.timeout = s.timings.warmup_timeout;
        req.connect_timeout = std::min(s.timings.connect_timeout, s.timings.warmup_timeout);
        req.max_redirects = s.timings.max_redirects;
        req.max_body = 64 * 1024;  // a misbehaving upstream may ignore the one-byte range
        req.decode_text = false;
        req.ca_file = s.ca_file;
        auto resp = core::http_request(req);
        if (!resp) {
            VLOG_WARN(kProxyTarget, "[Proxy] gapless session {} upstream warm fetch failed: {}", id,
                      resp.error().message);
            return;
        }
        if (resp->status >= 200 && resp->status <= 299) {
            auto lk = registry.lock_or_error();
            if (!lk) return;
            auto it = (*lk)->find(id);
            if (it == (*lk)->end()) return;
            it->second->warmed_url = resp->effective_url;
            VLOG_INFO(kProxyTarget, "[Proxy] gapless session {} upstream warmed (CDN cached for prefetch)",
                      id);
            return;
        }
        VLOG_WARN(kProxyTarget, "[Proxy] gapless session {} upstream warm HTTP {} {}", id, resp->status,
                  core::http_reason_phrase(resp->status));
    });
}

}  // namespace velmora::proxy
