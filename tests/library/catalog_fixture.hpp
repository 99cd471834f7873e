#pragma once
// A real catalog file (engine migrations plus the program's additions) in a
// temporary support folder, the library's catalog object over it, and small
// fakes for the collaborators the application would pass.
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "engine/db/local_library.hpp"
#include "library/assembly/library_catalog.hpp"
#include "library/catalog/catalog_connection.hpp"
#include "support/temp_env.hpp"

namespace velmora::library::test {

struct FakeGate : LibraryEngineGate {
    std::atomic<bool> rebuild{false};
    std::atomic<bool> marker{false};
    std::optional<std::string> busy;
    std::optional<std::string> overlay;
    std::optional<std::string> engine_error;
    std::atomic<int> ready_emits{0};
    std::atomic<int> closes{0};
    bool library_rebuild_active() override { return rebuild; }
    bool wipe_marker_pending() override { return marker; }
    std::optional<std::string> boot_catalog_busy() override { return busy; }
    core::Result<std::optional<std::string>> ensure_local_core_overlay() override {
        if (engine_error) return core::fail(*engine_error);
        return overlay;
    }
    void emit_catalog_ready() override { ++ready_emits; }
    void clear_catalog_ready() override {}
    void close_catalog_connections() override { ++closes; }
};

struct FakeScan : ScanActivity {
    std::atomic<bool> in_flight{false};
    std::atomic<bool> blocks{false};
    std::uint32_t cap = 100;
    std::atomic<int> pauses{0};
    // Raised after this many pauses (a scan admitted mid-backfill).
    int start_scan_after_pauses = -1;
    bool scan_command_in_flight() override { return in_flight; }
    bool scan_blocks_interactive_reads() override { return blocks; }
    std::uint32_t interactive_batch_cap(std::uint32_t n) override { return std::min(n, cap); }
    void scan_backoff_pause() override {
        if (++pauses == start_scan_after_pauses) in_flight = true;
    }
};

struct FakeMachine : MachineIdSource {
    std::string id = "test-machine";
    std::atomic<int> calls{0};
    std::string get_or_create_machine_id() override {
        ++calls;
        return id;
    }
};

struct FakeObserver : ReadObserver {
    std::vector<std::string> notes;
    void note_read_during_scan(std::string_view q, std::uint64_t) override { notes.emplace_back(q); }
    std::atomic<int> album_pages{0};
    // The threads the album back end ran on.
    std::mutex threads_m;
    std::vector<std::string> album_threads;
    void record_get_albums_latency(std::uint64_t, std::size_t, std::int64_t) override {
        ++album_pages;
        std::lock_guard lk(threads_m);
        album_threads.push_back(core::current_thread_name());
    }
    void attach_snapshot_meta(core::Json& answer, std::int64_t) override {
        answer["catalog_live"] = true;
        answer["provisional"] = false;
        answer["snapshot_stale"] = false;
        answer["updating"] = false;
    }
};

struct FakeSources : LibrarySourcesReader {
    std::vector<LibrarySourceEntry> list;
    core::Result<std::vector<LibrarySourceEntry>> load_library_sources() override { return list; }
};

// Stores covers under <dir>/<hash>.<ext>; thumbnail key = first 16 digits.
struct FakeCoverCache : CoverCache {
    std::filesystem::path dir;
    std::vector<std::string> removed_thumbs;
    std::optional<std::string> store_cover_bytes(std::span<const std::uint8_t> data,
                                                 const std::string& mime) override;
    std::filesystem::path cover_cache_path(const std::string& hash, const std::string& ext) override {
        return dir / hash.substr(0, 2) / (hash + "." + ext);
    }
    std::optional<std::string> ensure_thumbnail(std::span<const std::uint8_t> data) override;
    core::Status remove_unreferenced_thumb(const std::string& key) override {
        removed_thumbs.push_back(key);
        return {};
    }
};

struct TestCatalog {
    velmora::test::TempEnv env;
    std::filesystem::path db_path;
    std::optional<engine::db::LocalLibrary> engine;
    FakeGate gate;
    FakeScan scan;
    FakeMachine machine;
    FakeObserver observer;
    FakeSources sources;
    FakeCoverCache cover_cache;
    std::optional<FileCatalogConnector> connector;
    std::optional<RetryingCatalogReads> reads;
    std::optional<LibraryCatalog> catalog;

    TestCatalog();
    ArtworkFolders folders() const { return ArtworkFolders::for_support_dir(env.support()); }
    // Runs SQL on a write connection of the write path.
    void exec(const std::string& sql);
    Database read();
    Database write();
    std::int64_t count(const std::string& sql);
    // A file row in folder 1 at `path` and a track of `album` on it.
    void add_track(std::int64_t album, const std::filesystem::path& path,
                   const std::string& status = "present");
};

// The small catalog of the golden answers (fixed texts and times).
extern const char* const kGoldenCatalogSql;

}  // namespace velmora::library::test
