/*
 * Starts the local server, handing it the shared sessions and tunnel slot, and reports the result
 * by log on success or by an event on refusal.
 */
#include "proxy/boot_start.hpp"

#include "core/event_sink.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "proxy/local_server.hpp"
#include "proxy/proxy_log.hpp"

namespace velmora::proxy {

std::uint16_t start_server_at_boot(LocalServer& server, std::span<const std::uint8_t> secret,
                                   std::shared_ptr<ProxySessions> sessions,
                                   std::shared_ptr<TunnelUrlSlot> tunnel, core::EventSink* events) {
    const std::uint16_t port = server.start(secret, std::move(sessions), std::move(tunnel));
    if (port != 0) {
        VLOG_INFO(kProxyTarget, "[Proxy] stream proxy ready on port {}", port);
        return port;
    }
    // A start can also fail without a notice; then nothing is sent and the returned 0 is the only
    // sign.
    if (auto notice = server.take_split_brain_notice(); notice && events) {
        core::Json payload = core::Json::object();
        payload["message"] = *notice;
        events->emit("velmora://split-brain-refused", payload);
    }
    return 0;
}

}  // namespace velmora::proxy
