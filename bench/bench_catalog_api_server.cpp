// Starts the local server with the catalog API over the desktop program's
// library, on a generated catalog of VELMORA_BENCH_TRACKS tracks (20,000
// unless set; ten to an album, five albums to an artist), and prints its
// port, its bearer token and this process's id; serves until stdin closes.
// Used by catalog_api_vs_nginx.sh.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/desktop_library.hpp"
#include "app/library_engine_services.hpp"
#include "app/local_api.hpp"
#include "commands/app_handle.hpp"
#include "core/runtime.hpp"
#include "engine/tags/warn_session.hpp"
#include "enrichment_elsewhere.hpp"
#include "proxy/catalog_api.hpp"
#include "proxy/local_server.hpp"
#include "proxy/sessions.hpp"
#include "shell/setup_tasks.hpp"

namespace {
using namespace velmora;

// Boots the desktop library without a window, fills an empty catalog by SQL and serves it over the
// local server until standard input ends. The page handle drops every event, while the host turns
// one boot phase into a promise that main waits on before touching the catalog. Generation comes
// next, then the server start, and only then are the process id, port and token printed, so a
// script that has read them can send requests at once.
class NoPage final : public commands::AppHandle {
  public:
    void emit(std::string_view, const core::Json&) override {}
    void emit_to(std::string_view, std::string_view, const core::Json&) override {}
};
struct Host final : shell::SetupHost {
    shell::SubsystemTable table;
    shell::SubsystemTable& subsystems() override { return table; }
    // A promise accepts one value, so each Host can serve a single boot; a second
    // "loading_sources" would throw std::future_error.
    std::promise<void> open;
    bool emit_boot_status(commands::AppHandle&, std::string_view phase, std::string_view) override {
        if (phase == "loading_sources") open.set_value();
        return true;
    }
    // The thread arrives by value and is not stored, so its destructor requests a stop and joins
    // it: the hand-over lasts until that thread has ended.
    void keep_thread(std::jthread) override {}
};

// {0}: artists, {1}: albums, {2}: tracks.
constexpr const char* kGenerate = R"SQL(
BEGIN;
INSERT INTO folders(id, path) VALUES (1, '/music');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
INSERT INTO artists(id, name, sort_name, created_at, updated_at)
SELECT i, 'Artist ' || i, printf('artist %05d', i), 'T', 'T' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {1})
INSERT INTO albums(id, title, sort_title, album_artist_id, year, track_count, created_at, updated_at)
SELECT i, 'Album ' || i, printf('album %06d', i), 1 + i % {0}, 1960 + i % 60, 10, 'T', 'T' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {2})
INSERT INTO files(id, folder_id, absolute_path, path_key, relative_path, file_name, extension, size_bytes, modified_at)
SELECT i, 1, printf('/music/%06d/%02d.flac', (i - 1) / 10 + 1, (i - 1) % 10),
       printf('/music/%06d/%02d.flac', (i - 1) / 10 + 1, (i - 1) % 10), 'r', 'f', '.flac', 1000, 'T' FROM n;
INSERT INTO tracks(id, file_id, title, sort_title, album_id, track_number, disc_number, duration_ms, status,
                   created_at, updated_at)
SELECT id, id, 'Track ' || id, 'track', (id - 1) / 10 + 1, (id - 1) % 10 + 1, 1, 200000, 'present', 'T', 'T'
FROM files;
COMMIT;
)SQL";

}  // namespace

int main() {
    // Declared first so that it is destroyed last, after the library, the API and the server that
    // are built on it.
    core::Runtime runtime("velmora-rt", 4, 8);
    engine::scanner::HelperThreads io(engine::scanner::kIoHelperThreadName,
                                      engine::scanner::IoHelperTimings{}.stop_wait);
    engine::artwork::ArtworkServices artwork{std::make_shared<engine::tags::TagWarningSession>(), io};
    const char* support = std::getenv("VELMORA_SUPPORT_DIR");
    if (!support) {
        std::fprintf(stderr, "VELMORA_SUPPORT_DIR must name an empty folder\n");
        return 2;
    }
    velmora::bench::EnrichmentElsewhere enrichment_owner;
    app::DesktopLibrary library(runtime, support, io, app::library_engine_services(artwork), artwork,
                                enrichment_owner);
    NoPage page;
    Host host;
    auto opened = host.open.get_future();
    library.start_boot_library_machinery(host, page, nullptr);
    // Boot reports its phase through the host, so a boot that never gets that far ends here with
    // status 1 after two minutes instead of hanging the script.
    if (opened.wait_for(std::chrono::minutes(2)) != std::future_status::ready) return 1;
    {
        auto conn = library.catalog().write_path().open_catalog_write_connection();
        const char* wanted = std::getenv("VELMORA_BENCH_TRACKS");
        // Raises the count to at least 50, then rounds down to a multiple of 50 so that every
        // album and artist is full. For example, 1234 becomes 1200 tracks, 120 albums and 24
        // artists. Text that is not a number reads as 0 and gives 50.
        const long tracks = std::max(50L, wanted ? std::atol(wanted) : 20'000L) / 50 * 50;
        // Only the numbered braces are replaced; the percent formats belong to SQLite's printf and
        // pass through unchanged.
        const std::string sql = fmt::format(kGenerate, tracks / 50, tracks / 10, tracks);
        if (!conn) {
            std::fprintf(stderr, "catalog generation failed: no write connection\n");
            return 1;
        }
        // A catalog made by an earlier run is served as it stands (a restart).
        auto held = conn->query_int("SELECT COUNT(*) FROM tracks");
        // A failed count is treated like an empty catalog, so generation is tried and reports its
        // own failure.
        if (!held || *held == 0) {
            if (!conn->execute_batch(sql)) {
                std::fprintf(stderr, "catalog generation failed\n");
                return 1;
            }
            // The SQL above sets no stable ids, so they are filled in afterwards, on the same
            // connection and before anything is served.
            if (!library.catalog().stable_ids().backfill_stable_ids(*conn)) return 1;
        }
    }
    app::LibraryLocalApi api(runtime, library);
    proxy::ProxyServerConfig cfg;
    // No fixed port is requested, so the caller has to read the actual one from the PORT line.
    cfg.first_port = 0;
    cfg.last_port = 0;
    proxy::CatalogRoutes catalog(api);
    proxy::LocalServer server(runtime, cfg, proxy::LocalServerPeers{.routes = {.catalog = &catalog}});
    std::vector<std::uint8_t> secret(32, 7);
    const auto port = server.start(secret, std::make_shared<proxy::ProxySessions>(),
                                   std::make_shared<proxy::TunnelUrlSlot>());
    if (port == 0) return 1;
    std::printf("PID %d\nPORT %u\nTOKEN %s\n", static_cast<int>(::getpid()), port,
                server.keys().transport_session_token().c_str());
    // Output to a pipe is held in a buffer; without the flush the script would wait for these
    // lines while this process waits on its input.
    std::fflush(stdout);
    std::string line;
    // Lines are read and dropped; only the end of input leaves the loop.
    while (std::getline(std::cin, line)) {
    }
    // The server runs on the runtime, so it stops first.
    server.stop();
    runtime.stop();
    return 0;
}
