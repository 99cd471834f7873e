#pragma once
// The local server's POST routes that act: transport invocation (tier 1 of
// the page's transport ladder, for loopback callers with the session token)
// and the library maintenance actions (retry one or all scan skips, clear
// enrichment-only covers). Each is registered on the server by the owner of
// what it calls; the referenced objects must outlive the server's stop().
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
    core::Json body;  // {"ok":true,"result":…} or {"error":…,"ok":false}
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
RouteHandler register_file_route(core::LibraryFileGate& gate, MachineIdentity& machine,
                                 core::Runtime& runtime);
RouteHandler transport_invoke_route(LocalTransportDispatch& dispatch, TransportBeacons& beacons);
RouteHandler scan_skip_retry_route(ScanSkipRetry& library);
RouteHandler scan_skip_retry_all_route(ScanSkipBulkRetry& library);
RouteHandler evict_enrichment_covers_route(EnrichmentCoverEviction& library);

// A signed 64-bit decimal with an optional sign, digits only, no overflow.
std::optional<std::int64_t> parse_i64_decimal(std::string_view text) noexcept;

}  // namespace velmora::proxy
