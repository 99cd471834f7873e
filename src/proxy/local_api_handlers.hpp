#pragma once
// The local server's POST routes that act: transport invocation (tier 1 of
// the page's transport ladder, for loopback callers with the session token)
// and the library maintenance actions (retry one or all scan skips, clear
// enrichment-only covers). Each is made by the owner of what it calls and
// lent to the server (LocalRoutes); what it refers to must outlive the
// server's stop().
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "proxy/routes.hpp"

namespace velmora::core {
class LibraryFileGate;
class Runtime;
}  // namespace velmora::core

namespace velmora::proxy {

class MachineIdentity;
class TransportBeacons;

struct LocalTransportReply {
    std::uint16_t status = 500;
    core::Json body;        // {"ok":true,"result":…} or {"error":…,"ok":false}
    std::string code = {};  // the failure's Error::code; not sent to the page
};

// The local transport command handler behind tiers 1 and 2: refuses a name
// outside the local transport command set, runs the rest.
class LocalTransportDispatch {
  public:
    virtual ~LocalTransportDispatch() = default;
    virtual boost::asio::awaitable<LocalTransportReply> dispatch_local_transport_command(std::string command,
                                                                                         core::Json args) = 0;
};

class ScanSkipRetry {
  public:
    virtual ~ScanSkipRetry() = default;
    virtual boost::asio::awaitable<core::Result<core::Json>> retry_scan_skip(std::int64_t skip_id) = 0;
};
class ScanSkipBulkRetry {
  public:
    virtual ~ScanSkipBulkRetry() = default;
    virtual boost::asio::awaitable<core::Result<core::Json>> retry_all_scan_skips() = 0;
};
class EnrichmentCoverEviction {
  public:
    virtual ~EnrichmentCoverEviction() = default;
    // {"success","dry_run","cleared","message"}, in that order.
    virtual boost::asio::awaitable<core::Result<core::OrderedJson>> evict_enrichment_covers(bool dry_run) = 0;
};

// POST /api/register-file: a signed tunnel stream URL for a library file of
// this machine. The file must lie inside a library source (`gate`).
class RegisterFileRoute {
  public:
    RegisterFileRoute(core::LibraryFileGate& gate, MachineIdentity& machine, core::Runtime& runtime)
        : gate_(gate), machine_(machine), runtime_(runtime) {}
    RouteAnswer serve(ProxyConnection& conn, const ProxyRequest& req);

  private:
    core::LibraryFileGate& gate_;
    MachineIdentity& machine_;
    core::Runtime& runtime_;
};

// POST /api/transport/invoke: a loopback caller with the session token runs
// one local transport command.
class TransportInvokeRoute {
  public:
    TransportInvokeRoute(LocalTransportDispatch& dispatch, TransportBeacons& beacons)
        : dispatch_(dispatch), beacons_(beacons) {}
    RouteAnswer serve(ProxyConnection& conn, const ProxyRequest& req);

  private:
    LocalTransportDispatch& dispatch_;
    TransportBeacons& beacons_;
};

// The library maintenance actions.
class LibraryMaintenanceRoutes {
  public:
    LibraryMaintenanceRoutes(ScanSkipRetry& one, ScanSkipBulkRetry& all, EnrichmentCoverEviction& covers)
        : one_(one), all_(all), covers_(covers) {}
    // POST /api/catalog/scan-skips/retry?skip_id=<n>
    RouteAnswer retry_scan_skip(ProxyConnection& conn, const ProxyRequest& req);
    // POST /api/catalog/scan-skips/retry-all
    RouteAnswer retry_all_scan_skips(ProxyConnection& conn, const ProxyRequest& req);
    // POST /api/local-library/evict-enrichment-covers {"dry_run": bool}
    RouteAnswer evict_enrichment_covers(ProxyConnection& conn, const ProxyRequest& req);

  private:
    ScanSkipRetry& one_;
    ScanSkipBulkRetry& all_;
    EnrichmentCoverEviction& covers_;
};

// A signed 64-bit decimal with an optional sign, digits only, no overflow.
std::optional<std::int64_t> parse_i64_decimal(std::string_view text) noexcept;

}  // namespace velmora::proxy
