#pragma once
// Private to the discovery subsystem: the UPnP and OpenHome keep-alive. Each
// round probes every such renderer's LOCATION, else looks for a description
// at its address; after kKeepaliveFailureLimit failed rounds the renderer is
// taken out (not while it plays, not inside the maker's grace), and one taken
// out that answers again is put back.
//
// Runs on the discovery strand; `failure_counts_` and `removed_by_id_` are
// strand only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "discovery/discovery_shared.hpp"
#include "renderers/device_url.hpp"

namespace velmora::discovery {

class ManualProbe;
class UnicastRescue;

class UpnpKeepalive {
  public:
    UpnpKeepalive(const DiscoveryShared& ctx, ManualProbe& manual, UnicastRescue& rescue)
        : ctx_(ctx), manual_(manual), rescue_(rescue) {}

    asio::awaitable<void> round();
    asio::awaitable<bool> round_done();
    // A round every keep-alive recovery period, until cancelled.
    asio::awaitable<void> run();

  private:
    asio::awaitable<bool> probe_location_url(const std::optional<renderers::DeviceUrl>& location);
    asio::awaitable<bool> unicast_msearch_rediscovery(const std::string& ip);
    // The location answers, or else a description is read at `ip`.
    asio::awaitable<bool> answers(const std::optional<renderers::DeviceUrl>& location, const std::string& ip);
    void on_alive(const Renderer& t);
    void on_dead(const Renderer& t, std::string_view kind);
    asio::awaitable<void> bring_back_removed();

    DiscoveryShared ctx_;
    ManualProbe& manual_;
    UnicastRescue& rescue_;
    std::unordered_map<std::string, std::uint8_t> failure_counts_;  // strand only
    std::unordered_map<std::string, Renderer> removed_by_id_;       // strand only
};

}  // namespace velmora::discovery
