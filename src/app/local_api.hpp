#pragma once
// The desktop program's local API: the library's reads, covers and
// maintenance actions and the local transport handler, adapted to what the
// local server's routes call, and the registration of those routes on the
// server. Owned by the application object, built before the server and kept
// until after it stops.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/elastic_pool.hpp"
#include "library/catalog/catalog_generation_watch.hpp"
#include "library/read/album_page_cache.hpp"
#include "proxy/artwork_routes.hpp"
#include "proxy/catalog_api.hpp"
#include "proxy/local_api_handlers.hpp"
#include "proxy/transport_beacons.hpp"
#include "proxy/transport_scheme.hpp"

namespace velmora::core {
class LibraryFileGate;
class Runtime;
}  // namespace velmora::core
namespace velmora::renderers {
class RendererState;
}
namespace velmora::commands {
class CommandBindings;
}
namespace velmora::proxy {
class LocalServer;
}
namespace velmora::relay {
class RelayToken;
}
namespace velmora::shell {
class SetupRecord;
}

namespace velmora::app {

class DesktopLibrary;
class DesktopPlayback;

class LibraryLocalApi final : public proxy::CatalogApiReads,
                              public proxy::ArtworkSource,
                              public proxy::ScanSkipRetry,
                              public proxy::EnrichmentCoverEviction,
                              public proxy::ScanSkipBulkRetry {
  public:
    LibraryLocalApi(core::Runtime& runtime, DesktopLibrary& library);

    // CatalogApiReads
    boost::asio::awaitable<core::Result<core::Json>> get_albums(std::uint32_t limit,
                                                                std::uint32_t offset) override;
    boost::asio::awaitable<core::Result<std::optional<proxy::AlbumPageText>>> get_albums_text(
        std::uint32_t limit, std::uint32_t offset, std::string machine_id,
        std::optional<std::string> cover_base) override;
    boost::asio::awaitable<core::Result<core::Json>> get_album(std::string album_id) override;
    boost::asio::awaitable<core::Result<core::Json>> get_stats() override;
    boost::asio::awaitable<core::Result<core::Json>> get_labels() override;
    boost::asio::awaitable<core::Result<core::Json>> get_composers() override;
    boost::asio::awaitable<core::Result<core::Json>> list_scan_skips(std::uint32_t limit,
                                                                     std::uint32_t offset) override;
    std::filesystem::path catalog_db_path() override;
    boost::asio::awaitable<proxy::CatalogView> catalog_view() override;
    std::string machine_id() override;
    // ArtworkSource
    std::optional<proxy::CoverBytes> serve_cover_for_proxy(const std::string& key, bool thumbnail) override;
    std::optional<std::vector<std::uint8_t>> lookup_thumbnail_for_proxy(const std::string& hash,
                                                                        std::string_view source) override;
    std::optional<std::string> album_cover_hash(const std::string& key) override;
    // ScanSkipRetry
    boost::asio::awaitable<core::Result<core::Json>> retry_scan_skip(std::int64_t skip_id) override;
    // EnrichmentCoverEviction
    boost::asio::awaitable<core::Result<core::OrderedJson>> evict_enrichment_covers(bool dry_run) override;
    // ScanSkipBulkRetry: the same body as the page's retry-all command.
    boost::asio::awaitable<core::Result<core::Json>> retry_all_scan_skips() override;

  private:
    // Runs a blocking read on the blocking pool; an escaping exception
    // becomes "<what> task panicked: <text>".
    boost::asio::awaitable<core::Result<core::Json>> blocking(std::string_view what,
                                                              std::function<core::Result<core::Json>()> fn);
    core::Runtime& runtime_;
    DesktopLibrary& library_;
    // Shared with the background looks it starts on the blocking pool.
    std::shared_ptr<library::CatalogGenerationWatch> generation_;
    // What album pages read of each album, for the generation `generation_` gives;
    // shared with the reads that use them.
    std::shared_ptr<library::AlbumPageCache> album_pages_ = std::make_shared<library::AlbumPageCache>();
    std::mutex machine_id_mutex_;
    std::string machine_id_;  // this machine's identifier once read
};

// The local transport command handler as tiers 1 and 2 reach it; before
// the setup step built playback every command fails with
// "local transport not initialized". A command may wait seconds on a
// renderer: plays and transport commands wait as coroutines, and the
// handler runs the blocking rest on the playback loop's call threads.
class PlaybackTransportDispatch final : public proxy::LocalTransportDispatch {
  public:
    explicit PlaybackTransportDispatch(std::function<std::shared_ptr<DesktopPlayback>()> current)
        : current_(std::move(current)) {}
    boost::asio::awaitable<proxy::LocalTransportReply> dispatch_local_transport_command(
        std::string command, core::Json args) override;

  private:
    std::function<std::shared_ptr<DesktopPlayback>()> current_;
};

// The bridge's pacing over the renderer registry's in-flight table; no
// pacing before discovery made the registry.
class RegistryCommandPacing final : public proxy::CommandPacing {
  public:
    explicit RegistryCommandPacing(std::function<std::shared_ptr<renderers::RendererState>()> current)
        : current_(std::move(current)) {}
    std::chrono::milliseconds record_command_in_flight(const std::string& renderer_id,
                                                       const std::string& command) override;
    void clear_command_in_flight(const std::string& renderer_id, const std::string& command) override;

  private:
    std::function<std::shared_ptr<renderers::RendererState>()> current_;
};

// Binds `local_transport_bridge` (tier 3).
void bind_transport_bridge_command(commands::CommandBindings& bindings, proxy::TransportBridge& bridge);
// Binds `get_ipc_transport_config`: the local server's live port and
// session token, this machine's id, the relay token and the program's boot
// time, as the page's transport tiers read them.
void bind_ipc_transport_config_command(commands::CommandBindings& bindings, proxy::LocalServer& server,
                                       relay::RelayToken& relay_token, const shell::SetupRecord& setup);

// The program's local API routes over the library and the transport
// handler, lent to the server at its construction (routes()).
class LocalApiRoutes {
  public:
    LocalApiRoutes(core::Runtime& runtime, core::LibraryFileGate& files, LibraryLocalApi& library,
                   proxy::LocalTransportDispatch& transport, proxy::TransportBeacons& beacons)
        : register_file_(files, library, runtime),
          transport_invoke_(transport, beacons),
          maintenance_(library, library, library),
          catalog_(library),
          artwork_(library, runtime) {}
    proxy::LocalRoutes routes() noexcept {
        return {.register_file = &register_file_,
                .transport_invoke = &transport_invoke_,
                .maintenance = &maintenance_,
                .catalog = &catalog_,
                .artwork = &artwork_};
    }

  private:
    proxy::RegisterFileRoute register_file_;
    proxy::TransportInvokeRoute transport_invoke_;
    proxy::LibraryMaintenanceRoutes maintenance_;
    proxy::CatalogRoutes catalog_;
    proxy::ArtworkRoutes artwork_;
};

}  // namespace velmora::app
