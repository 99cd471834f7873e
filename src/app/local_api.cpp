#include "app/local_api.hpp"

#include <fmt/core.h>

#include "app/desktop_library.hpp"
#include "app/desktop_playback.hpp"
#include "commands/registry.hpp"
#include "core/blocking_call.hpp"
#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/machine_id.hpp"
#include "library/maintenance/scan_skip_page.hpp"
#include "proxy/local_server.hpp"
#include "relay/relay_token.hpp"
#include "renderers/renderer_registry.hpp"
#include "shell/ipc_transport.hpp"
#include "shell/setup.hpp"
#include "transport/local_transport.hpp"

namespace velmora::app {
namespace asio = boost::asio;
// Named before the await: g++ 12 destroys a converted temporary argument of a
// coroutine twice.
using Job = std::function<core::Result<core::Json>()>;

LibraryLocalApi::LibraryLocalApi(core::Runtime& runtime, DesktopLibrary& library)
    : runtime_(runtime),
      library_(library),
      generation_(std::make_shared<library::CatalogGenerationWatch>(library.reads().catalog_db_path(),
                                                                    library.catalog_changes())) {}

asio::awaitable<proxy::CatalogView> LibraryLocalApi::catalog_view() {
    auto now = generation_->now();
    if (now.look_needed) {
        // Named before the await (g++ 12, see above); the awaited look keeps this object.
        std::function<bool()> look = [watch = generation_.get()] {
            watch->look();
            return true;
        };
        co_await core::on_blocking_pool(runtime_, std::move(look));
        now = generation_->now();
    } else if (now.look_due && generation_->claim_background_look()) {
        runtime_.post_blocking([watch = generation_] { watch->background_look(); });
    }
    proxy::CatalogView view{now.ready, now.generation};
    // A catalog the engine serves read-only, or whose upgrade is pending,
    // says so; otherwise it is not open yet.
    if (!view.ready)
        if (auto overlay = library_.catalog().write_path().library_write_path()) view.reason = *overlay;
    co_return view;
}

asio::awaitable<core::Result<core::Json>> LibraryLocalApi::blocking(
    std::string_view what, std::function<core::Result<core::Json>()> fn) {
    std::string name(what);
    co_return co_await core::on_blocking_pool(runtime_, [&]() -> core::Result<core::Json> {
        try {
            return fn();
        } catch (const std::exception& e) {
            return core::fail(fmt::format("{} task panicked: {}", name, e.what()));
        }
    });
}

asio::awaitable<core::Result<core::Json>> LibraryLocalApi::get_albums(std::uint32_t limit,
                                                                      std::uint32_t offset) {
    std::optional<library::ListParams> p(std::in_place);
    p->limit = limit;
    p->offset = offset;
    co_return co_await library_.reads().get_albums(std::move(p));
}

asio::awaitable<core::Result<std::optional<proxy::AlbumPageText>>> LibraryLocalApi::get_albums_text(
    std::uint32_t limit, std::uint32_t offset, std::string machine_id,
    std::optional<std::string> cover_base) {
    std::optional<library::ListParams> p(std::in_place);
    p->limit = limit;
    p->offset = offset;
    library::AlbumPageStamp stamp{std::move(machine_id), std::move(cover_base)};
    // The generation the catalog view just looked at, when it can be trusted.
    if (const auto now = generation_->now(); now.ready && !now.look_needed && now.generation) {
        stamp.kept = album_pages_;
        stamp.generation = now.generation;
    }
    auto r = co_await library_.reads().get_albums_text(std::move(p), std::move(stamp));
    if (!r) co_return std::unexpected(r.error());
    if (!*r) co_return std::optional<proxy::AlbumPageText>();
    library::AlbumPageText& written = **r;
    co_return std::optional<proxy::AlbumPageText>(
        proxy::AlbumPageText{std::move(written.text), std::move(written.top)});
}

asio::awaitable<core::Result<core::Json>> LibraryLocalApi::get_album(std::string album_id) {
    Job job = [this, id = std::move(album_id)] { return library_.reads().get_album(id); };
    co_return co_await blocking("album detail", std::move(job));
}

asio::awaitable<core::Result<core::Json>> LibraryLocalApi::get_stats() {
    co_return co_await library_.reads().get_stats();
}

asio::awaitable<core::Result<core::Json>> LibraryLocalApi::get_labels() {
    Job job = [this] { return library_.reads().get_labels(library::ListParams{}); };
    co_return co_await blocking("labels", std::move(job));
}

asio::awaitable<core::Result<core::Json>> LibraryLocalApi::get_composers() {
    Job job = [this] { return library_.reads().get_composers(library::ListParams{}); };
    co_return co_await blocking("composers", std::move(job));
}

asio::awaitable<core::Result<core::Json>> LibraryLocalApi::list_scan_skips(std::uint32_t limit,
                                                                           std::uint32_t offset) {
    Job job = [this, limit, offset] {
        return library::list_scan_skip_page(library_.engine().local_core(), limit, offset);
    };
    co_return co_await blocking("scan skip list", std::move(job));
}

std::filesystem::path LibraryLocalApi::catalog_db_path() {
    return library_.reads().catalog_db_path();
}

std::string LibraryLocalApi::machine_id() {
    // Asked by every catalog request on an io thread: the file is read once.
    std::lock_guard lk(machine_id_mutex_);
    if (machine_id_.empty()) machine_id_ = core::get_or_create_machine_id();
    return machine_id_;
}

std::optional<proxy::CoverBytes> LibraryLocalApi::serve_cover_for_proxy(const std::string& key,
                                                                        bool thumbnail) {
    auto c = library_.covers().serve_cover_for_proxy(key, thumbnail);
    if (!c) return std::nullopt;
    return proxy::CoverBytes{std::move(c->bytes), std::move(c->format)};
}

std::optional<std::vector<std::uint8_t>> LibraryLocalApi::lookup_thumbnail_for_proxy(
    const std::string& hash, std::string_view source) {
    return library_.covers().lookup_thumbnail_for_proxy(hash, source);
}

std::optional<std::string> LibraryLocalApi::album_cover_hash(const std::string& key) {
    return library_.covers().album_cover_hash(key);
}

asio::awaitable<core::Result<core::Json>> LibraryLocalApi::retry_scan_skip(std::int64_t skip_id) {
    Job job = [this, skip_id] { return library::retry_scan_skip(library_.engine().local_core(), skip_id); };
    co_return co_await blocking("scan skip retry", std::move(job));
}

asio::awaitable<core::Result<core::OrderedJson>> LibraryLocalApi::evict_enrichment_covers(bool dry_run) {
    auto evict = [this, dry_run]() -> core::Result<core::OrderedJson> {
        try {
            auto r = library_.evict_enrichment_covers(dry_run);
            if (!r) return std::unexpected(r.error());
            return r->to_json();
        } catch (const std::exception& e) {
            return core::fail(fmt::format("enrichment cover eviction task panicked: {}", e.what()));
        }
    };
    co_return co_await core::on_blocking_pool(runtime_, std::move(evict));
}

asio::awaitable<core::Result<core::Json>> LibraryLocalApi::retry_all_scan_skips() {
    Job job = [this] { return library_.retry_all_scan_skips(); };
    co_return co_await blocking("scan skip retry-all", std::move(job));
}

asio::awaitable<proxy::LocalTransportReply> PlaybackTransportDispatch::dispatch_local_transport_command(
    std::string command, core::Json args) {
    auto playback = current_();  // kept alive until the command ends
    if (!transport::is_allowed_local_transport_command(command))
        co_return proxy::LocalTransportReply{
            500, core::Json{{"error", fmt::format("unsupported local transport command: {}", command)},
                            {"ok", false}}};
    if (!playback)
        co_return proxy::LocalTransportReply{
            500, core::Json{{"error", "local transport not initialized"}, {"ok", false}}};
    // Plays and transport commands wait on their renderers as coroutines;
    // the handler sends the other commands to its call threads.
    auto op = playback->local_transport().awaited_dispatch(std::move(command), std::move(args));
    auto answer = co_await std::move(op);
    co_return proxy::LocalTransportReply{static_cast<std::uint16_t>(answer.status), std::move(answer.body),
                                         std::move(answer.code)};
}

std::chrono::milliseconds RegistryCommandPacing::record_command_in_flight(const std::string& renderer_id,
                                                                          const std::string& command) {
    auto state = current_();
    if (!state) return std::chrono::milliseconds(0);
    auto attempt = renderers::record_command_in_flight(*state, renderer_id, command);
    return std::chrono::milliseconds(attempt.repeated ? attempt.wait_ms : 0);
}

void RegistryCommandPacing::clear_command_in_flight(const std::string& renderer_id,
                                                    const std::string& command) {
    if (auto state = current_()) renderers::clear_command_in_flight(*state, renderer_id, command);
}

void bind_transport_bridge_command(commands::CommandBindings& bindings, proxy::TransportBridge& bridge) {
    auto st = bindings.bind("local_transport_bridge",
                            [&bridge](const commands::CallArgs& a,
                                      commands::CallContext&) -> asio::awaitable<commands::CommandResult> {
                                std::string command = a.get<std::string>("command");
                                core::Json args = a.opt<core::Json>("args").value_or(core::Json(nullptr));
                                auto r = co_await bridge.local_transport_bridge(std::move(command),
                                                                                std::move(args));
                                if (!r) co_return std::unexpected(r.error());
                                co_return core::OrderedJson(*r);
                            });
    if (!st) VLOG_WARN("velmora::app", "[Setup] {}", st.error().message);
}

void bind_ipc_transport_config_command(commands::CommandBindings& bindings, proxy::LocalServer& server,
                                       relay::RelayToken& relay_token, const shell::SetupRecord& setup) {
    auto st = bindings.bind(
        "get_ipc_transport_config",
        [&server, &relay_token, &setup](const commands::CallArgs&,
                                        commands::CallContext&) -> commands::CommandResult {
            return shell::ipc_transport_config(server.port(), server.keys().transport_session_token(),
                                               core::get_or_create_machine_id(),
                                               relay_token.current_relay_token(), setup.app_boot_unix_ms())
                .to_json();
        });
    if (!st) VLOG_WARN("velmora::app", "[Setup] {}", st.error().message);
}

}  // namespace velmora::app
