#pragma once
// Private to the discovery subsystem: the RAAT and Bluesound keep-alive.
// Each round asks every such renderer's port 80, else a unicast SOOD query;
// a renderer dead past its rescue and the maker's grace is taken out, and one
// taken out that answers again is put back.
//
// Runs on the discovery strand; `removed_by_ip_` is strand only.
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "discovery/discovery_shared.hpp"

namespace velmora::discovery {

class UnicastRescue;

class RaatKeepalive {
  public:
    RaatKeepalive(const DiscoveryShared& ctx, UnicastRescue& rescue) : ctx_(ctx), rescue_(rescue) {}

    asio::awaitable<void> round();
    asio::awaitable<bool> round_done();
    // A round every keep-alive period, until cancelled.
    asio::awaitable<void> run();

  private:
    asio::awaitable<bool> probe_port80(const std::string& ip);
    asio::awaitable<bool> probe_sood_unicast(const std::string& ip);
    asio::awaitable<bool> raat_alive(const std::string& ip);
    void on_dead(const Renderer& t, const std::string& key, std::string_view kind);
    asio::awaitable<void> bring_back_removed();

    DiscoveryShared ctx_;
    UnicastRescue& rescue_;
    std::unordered_map<std::string, Renderer> removed_by_ip_;  // strand only
};

}  // namespace velmora::discovery
