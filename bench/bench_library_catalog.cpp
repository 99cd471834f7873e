// Catalog read back ends on a SQL-generated catalog of 50,000 albums and
// 500,000 tracks: the album grid (first and a deep page), one album, and the
// track list (first and a deep page), alone and while a writer inserts
// tracks in batches. Each call
// is a governed read, as the page's commands make it: a reader slot, a read
// connection (kept from the call before when it can be) and the back end.
// Each case reports p50/p95 in milliseconds and p95 over its target (20 ms
// for the grid alone, 100 ms during writes); a ratio above 1 misses the target.
// The last case calls `local_library_get_albums` through the dispatcher from
// 64 concurrent callers while the writer runs: p50/p95 per call and how many
// calls one back-end run served (single flight).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>

#include "commands/app_handle.hpp"
#include "commands/invocation.hpp"
#include "commands/registry.hpp"
#include "core/runtime.hpp"
#include "engine/db/local_library.hpp"
#include "library/assembly/library_catalog.hpp"
#include "library/assembly/read_commands.hpp"
#include "library/catalog/catalog_connection.hpp"
#include "library/read/read_governance.hpp"
#include "shell/dispatcher.hpp"

namespace lib = velmora::library;
namespace db = velmora::engine::db;

namespace {

// Reports no rebuild, no pending wipe and no busy catalog, and drops the ready notices and the
// request to close connections. The catalog gets it as one of its collaborators, so a case
// measures reads and writes without any of these states coming into play.
struct NoGate : lib::LibraryEngineGate {
    bool library_rebuild_active() override { return false; }
    bool wipe_marker_pending() override { return false; }
    std::optional<std::string> boot_catalog_busy() override { return std::nullopt; }
    // Returns a success that holds no value, not an error.
    velmora::core::Result<std::optional<std::string>> ensure_local_core_overlay() override {
        return std::nullopt;
    }
    void emit_catalog_ready() override {}
    void clear_catalog_ready() override {}
    void close_catalog_connections() override {}
};
// Given both to the catalog and to the read governance, so the two agree that no scan is running.
// The batch cap comes back unchanged and the backoff pause returns at once, which keeps scan
// throttling out of the measured times.
struct IdleScan : lib::ScanActivity {
    bool scan_command_in_flight() override { return false; }
    bool scan_blocks_interactive_reads() override { return false; }
    std::uint32_t interactive_batch_cap(std::uint32_t n) override { return n; }
    void scan_backoff_pause() override {}
};
// A fixed id, so that a second run on a kept catalog presents the same machine as the run that
// generated it.
struct Machine : lib::MachineIdSource {
    std::string get_or_create_machine_id() override { return "bench-machine"; }
};
// Counts how often the back end really built an album page. dispatched_grid takes the difference
// of the counter around a round and divides the calls by it. The counter is atomic because
// back-end runs may come from several threads while the benchmark thread reads it.
struct Observer : lib::ReadObserver {
    std::atomic<std::uint64_t> album_pages{0};  // back-end runs of the album grid
    void note_read_during_scan(std::string_view, std::uint64_t) override {}
    void record_get_albums_latency(std::uint64_t, std::size_t, std::int64_t) override {
        album_pages.fetch_add(1);
    }
    void attach_snapshot_meta(velmora::core::Json&, std::int64_t) override {}
};
// Answers with a success and an empty list, so no configured source adds work to a case.
struct NoSources : lib::LibrarySourcesReader {
    velmora::core::Result<std::vector<lib::LibrarySourceEntry>> load_library_sources() override { return {}; }
};
// Says that no cover or thumbnail could be stored, and reports success when asked to remove one,
// so no artwork is written through it.
struct NoCovers : lib::CoverCache {
    std::optional<std::string> store_cover_bytes(std::span<const std::uint8_t>, const std::string&) override {
        return std::nullopt;
    }
    std::filesystem::path cover_cache_path(const std::string&, const std::string&) override { return {}; }
    std::optional<std::string> ensure_thumbnail(std::span<const std::uint8_t>) override {
        return std::nullopt;
    }
    velmora::core::Status remove_unreferenced_thumb(const std::string&) override { return {}; }
};

// Fills the catalog by arithmetic on row numbers, so every generation gives the same rows. Ten
// tracks in a row belong to one album: track 11 gets album (11 - 1) / 10 + 1 = 2 and number (11 -
// 1) % 10 + 1 = 1. Each tenth album repeats the identity key of the one before it, so albums 9 and
// 10 both carry key-9. The track count of 10 written on the albums must change together with the
// divisor in the track and file rows.
constexpr const char* kGenerate = R"SQL(
BEGIN;
INSERT INTO folders(id, path) VALUES (1, '/music');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
INSERT INTO artists(id, name, sort_name, created_at, updated_at)
SELECT i, 'Artist ' || i, printf('artist %05d', i), 'T', 'T' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)
INSERT INTO albums(id, title, sort_title, album_artist_id, year, track_count, identity_key, created_at, updated_at)
SELECT i, 'Album ' || i, printf('album %06d', i), 1 + i % 5000, 1960 + i % 60, 10,
       CASE WHEN i % 10 = 0 THEN 'key-' || (i - 1) ELSE 'key-' || i END, 'T', 'T' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500000)
INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, modified_at)
SELECT i, 1, printf('/music/%06d/%02d.flac', (i - 1) / 10 + 1, (i - 1) % 10), 'r', 'f', 'flac', 1000, 'T' FROM n;
INSERT INTO tracks(id, file_id, title, sort_title, album_id, track_number, disc_number, duration_ms, sample_rate, bit_depth)
SELECT id, id, 'Track ' || id, 'track', (id - 1) / 10 + 1, (id - 1) % 10 + 1, 1, 200000, 44100, 16 FROM files;
COMMIT;
)SQL";

// Gives stable ids to all tracks and to the 45,000 albums whose id is not a multiple of ten; those
// left out are the ones that repeat their neighbour's identity key. The id is the row number as 16
// hex digits, which lets the album_detail case name its album by a constant. It runs after
// library_write_init, on the catalog's own write connection.
constexpr const char* kIdentify = R"SQL(
BEGIN;
INSERT INTO stable_ids(stable_id, entity_type, row_id, fingerprint, created_at)
SELECT 'local:album:' || printf('%016x', id), 'album', id, printf('%016x', id), 0 FROM albums WHERE id % 10 != 0;
INSERT INTO stable_ids(stable_id, entity_type, row_id, fingerprint, created_at)
SELECT 'local:track:' || printf('%016x', id), 'track', id, printf('%016x', id), 0 FROM tracks;
COMMIT;
)SQL";

// Ends the process on a failed batch, so no case is timed on a partly filled catalog.
void must(const velmora::engine::db::SqlStatus& s) {
    if (!s) {
        fmt::print(stderr, "catalog generation failed: {}\n", s.error().message);
        std::exit(1);
    }
}

// Tells the governance where the catalog lies and that the engine is up. The path is empty until
// Bench sets it, which has to happen before the governance is built.
struct Ready : lib::CatalogReadiness {
    std::filesystem::path path;
    std::filesystem::path catalog_db_path() override { return path; }
    bool engine_initialised() override { return true; }
};

// Holds one catalog and all that it is built from, shared by every case. The members are optional
// where they can be built only after the directory and the database path are known; the
// constructor fills them in order of dependence.
struct Bench {
    std::filesystem::path dir;
    std::optional<db::LocalLibrary> engine;
    NoGate gate;
    IdleScan scan;
    Machine machine;
    Observer observer;
    NoSources sources;
    NoCovers covers;
    std::optional<lib::FileCatalogConnector> connector;
    std::optional<lib::RetryingCatalogReads> reads;
    std::optional<lib::LibraryCatalog> catalog;
    Ready ready;
    std::optional<lib::ReadGovernance> governance;

    // VELMORA_BENCH_CATALOG_DIR keeps the generated catalog there for the
    // next run (and for looking at query plans).
    bool keep = false;
    // Builds in a fixed order: engine, generated rows, connector, retrying reads, catalog,
    // governance, write init and last the stable ids. The two generating steps are skipped when a
    // kept catalog is found, the rest runs each time.
    Bench() {
        const char* kept = std::getenv("VELMORA_BENCH_CATALOG_DIR");
        keep = kept != nullptr;
        dir = keep ? std::filesystem::path(kept)
                   : std::filesystem::temp_directory_path() /
                         fmt::format("velmora-bench-library-{}", ::getpid());
        auto config = db::LibraryConfig::for_support_dir(dir);
        // A catalog is generated when no directory was named or when the named one has no database
        // file yet. In both cases the directory is removed first, with all that is in it, so the
        // rows go into a new database and their fixed ids meet no older ones.
        const bool fresh = !keep || !std::filesystem::exists(config.db_path);
        if (fresh) std::filesystem::remove_all(dir);
        engine.emplace(*db::LocalLibrary::create(config));
        // The block gives the engine's write connection back before the catalog opens its own
        // further down.
        if (fresh) {
            auto w = engine->write_conn();
            must(w->execute_batch(kGenerate));
        }
        connector.emplace(config.db_path);
        reads.emplace(*connector);
        catalog.emplace(lib::CatalogCollaborators{*connector, gate, scan, machine, observer, sources, *reads,
                                                  covers, lib::ArtworkFolders::for_support_dir(dir)});
        ready.path = config.db_path;
        governance.emplace(scan, ready);
        (void)catalog->write_path().library_write_init();
        if (fresh) {
            auto w = catalog->write_path().open_catalog_write_connection();
            must(w->execute_batch(kIdentify));
        }
    }
    // Lets go of the governance before the catalog and of the catalog before the engine, the
    // reverse of how they were built, and removes the directory last. A kept directory also keeps
    // the rows that the writers added.
    ~Bench() {
        governance.reset();
        catalog.reset();
        engine.reset();
        if (!keep) std::filesystem::remove_all(dir);
    }
};

// Inserts a new album of 500 tracks per transaction until stopped. Only
// committed batches count; each one's time goes into `batch_ms`.
class BatchWriter {
  public:
    // Starts the thread in the constructor body, when all members exist. Destroying the writer
    // asks it to stop and joins it; the request is looked at between batches, so a batch under way
    // is finished first.
    explicit BatchWriter(Bench& b) {
        thread_ = std::jthread([&b, this](std::stop_token stop) {
            pthread_setname_np(pthread_self(), "bench-writer");
            auto w = b.catalog->write_path().open_catalog_write_connection();
            // Ids go on from the highest one in the catalog, so that a
            // later case's writer does not collide with an earlier one's rows.
            auto top = w->query_int(
                "SELECT MAX(MAX(COALESCE((SELECT MAX(id) FROM albums), 0), "
                "COALESCE((SELECT MAX(id) FROM files), 0)), 9999999)");
            // Without a start id there is nothing to insert. The failure count makes wait_for
            // return false at once instead of using up its time limit.
            if (!top) {
                failed.fetch_add(1);
                return;
            }
            // The floor of 9,999,999 puts the first writer on a new catalog at 10,000,000, well
            // above the generated rows. If it commits one batch, its highest file id is 10,000,499
            // and the next writer goes on from 10,000,500.
            std::int64_t next = *top + 1;
            while (!stop.stop_requested()) {
                const auto t0 = std::chrono::steady_clock::now();
                // Takes SQLite's write lock at the start of the transaction and not at the first
                // insert, so waiting for another writer happens here, inside the batch's time.
                // From here on `ok` short-circuits: after the first failure no further statement
                // of the batch runs.
                bool ok = w->execute_batch("BEGIN IMMEDIATE;").has_value();
                ok = ok && w->execute(
                                "INSERT INTO albums(id, title, sort_title, created_at, updated_at) "
                                "VALUES (?1, 'New', 'new', 'T', 'T')",
                                {next})
                               .has_value();
                // The 500 files take the ids from `next` on, and their tracks point to the album
                // inserted above, whose id is `next` itself.
                for (int i = 0; ok && i < 500; ++i) {
                    std::int64_t id = next + i;
                    ok = w->execute(
                              "INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, "
                              "extension, size_bytes, modified_at) VALUES (?1, 1, '/new/' || ?1, 'r', 'f', "
                              "'flac', 1, 'T')",
                              {id})
                             .has_value() &&
                         w->execute(
                              "INSERT INTO tracks(file_id, title, sort_title, album_id) VALUES (?1, 't', "
                              "'t', ?2)",
                              {id, next})
                             .has_value();
                }
                ok = ok && w->execute_batch("COMMIT;").has_value();
                // A failed batch is rolled back as a whole, and `next` stays as it is because its
                // ids are free again. The result of the rollback is ignored, since there may be no
                // open transaction if BEGIN was what failed.
                if (!ok) {
                    (void)w->execute_batch("ROLLBACK;");
                    failed.fetch_add(1);
                    continue;
                }
                {
                    // batch_ms() copies the vector from another thread while this one appends,
                    // hence the lock.
                    std::lock_guard lock(mu_);
                    batch_ms_.push_back(
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                            .count());
                }
                // Raised after the time is stored, so whoever sees n batches finds at least n
                // times in batch_ms().
                batches.fetch_add(1);
                // Leaves a gap after the 500 ids used: the batch at 10,000,000 is followed by one
                // at 10,001,000.
                next += 1000;
            }
        });
    }
    // Waits (bounded) until the writer has committed `n` batches in all.
    bool wait_for(int n) {
        // The count runs from the writer's start, not from this call. A single failed batch is
        // enough to give up while waiting, but a count already reached wins over earlier failures.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (batches.load() < n) {
            if (failed.load() > 0 || std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Returns a copy, so the caller can sort it while the writer goes on.
    std::vector<double> batch_ms() {
        std::lock_guard lock(mu_);
        return batch_ms_;
    }
    std::atomic<int> batches{0};
    std::atomic<int> failed{0};

  private:
    std::mutex mu_;
    std::vector<double> batch_ms_;
    // Declared last so that it is destroyed first: the join must be over before the mutex and the
    // vector that the thread uses go away.
    std::jthread thread_;
};

// Takes the value at index p * n of the sorted samples, without interpolation and capped at the
// last one. With 40 calls p50 is index 20 and p95 is index 38, the second slowest. The vector
// comes by value because it is sorted here. No samples give 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

// Calls measured while writing must all fall between committed batches: the
// case starts once the writer's first batch is in and keeps calling (past its
// 40 calls) until at least three more batches were committed meanwhile.
constexpr std::size_t kCalls = 40;
constexpr int kBatchesPerCase = 3;

// Times one query again and again through the governance, with or without a writer beside it, and
// turns the samples into counters. The writer lives until the function returns, so it is still
// inserting while the last call is timed and is gone before the next case.
template <class Query>
void run_case(Bench& b, benchmark::State& state, double target_ms, bool with_writer, Query query) {
    std::optional<BatchWriter> writer;
    int batches_before = 0;
    if (with_writer) {
        writer.emplace(b);
        if (!writer->wait_for(1)) {
            // The benchmark library allows a return before the state loop once the case is marked
            // as skipped.
            state.SkipWithError("the writer committed no batch");
            return;
        }
        batches_before = writer->batches.load();
    }
    // Not cleared between passes of the loop below; the cases are registered with one iteration,
    // so that pass collects all samples.
    std::vector<double> ms;
    for (auto _ : state) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // The first 40 calls are made whatever the time. The deadline bounds only the extra calls
        // that wait for the writer's three batches, so a stalled writer cannot hold the case for
        // ever.
        while (ms.size() < kCalls || (writer && writer->batches.load() - batches_before < kBatchesPerCase &&
                                      std::chrono::steady_clock::now() < deadline)) {
            const auto t0 = std::chrono::steady_clock::now();
            velmora::core::Json answer;
            auto r = b.governance->run_catalog_read(true, lib::make_cancel_token(),
                                                    [&](db::Database& conn) -> velmora::core::Status {
                                                        auto v = query(*b.catalog, conn);
                                                        if (!v) return std::unexpected(v.error());
                                                        // The answer is moved out of the callback, so
                                                        // freeing it falls after t1 and is not part of the
                                                        // measured time.
                                                        answer = std::move(*v);
                                                        return {};
                                                    });
            const auto t1 = std::chrono::steady_clock::now();
            if (!r) state.SkipWithError(r.error().message.c_str());
            benchmark::DoNotOptimize(answer);
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
        double sum = 0;
        for (double v : ms) sum += v;
        // The reported time is the mean per call, in seconds as the library expects: 40 calls that
        // took 400 ms together give 0.010, shown as 10 ms.
        state.SetIterationTime(sum / 1000.0 / static_cast<double>(ms.size()));
    }
    if (ms.empty()) return;
    state.counters["calls"] = static_cast<double>(ms.size());
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p95_ms"] = percentile(ms, 0.95);
    state.counters["target_ms"] = target_ms;
    // A p95 of 30 ms against a target of 20 gives 1.5.
    state.counters["p95_over_target"] = percentile(ms, 0.95) / target_ms;
    if (writer) {
        // Read once, so the counter and the stall check below agree although the writer is still
        // running. The batch times, by contrast, cover every batch since the writer started,
        // including those before the first measured call.
        const int during = writer->batches.load() - batches_before;
        state.counters["writer_batches"] = during;
        state.counters["writer_failed"] = writer->failed.load();
        const auto batch = writer->batch_ms();
        state.counters["batch_p50_ms"] = percentile(batch, 0.50);
        state.counters["batch_p95_ms"] = percentile(batch, 0.95);
        if (during < kBatchesPerCase) state.SkipWithError("the writer stalled during the case");
    }
}

// Registers each query twice, alone and with the writer. The cases work on one catalog, so rows
// inserted by a while_writing case are still there for the cases that run after it.
void register_cases(Bench& bench) {
    struct Case {
        const char* name;
        double alone_target, writing_target;
        std::function<velmora::core::Result<velmora::core::Json>(lib::LibraryCatalog&, db::Database&)> query;
    };
    const std::vector<Case> cases = {
        {"get_albums/first_page", 20, 100,
         [](lib::LibraryCatalog& c, db::Database& d) { return c.queries().get_albums(d, std::nullopt); }},
        {"get_albums/deep_page", 20, 100,
         [](lib::LibraryCatalog& c, db::Database& d) {
             // Skips 40,000 of the 50,000 generated albums, so the page starts far into the sort
             // order.
             return c.queries().get_albums(d, lib::ListParams{.offset = 40'000});
         }},
        {"album_detail", 20, 100,
         [](lib::LibraryCatalog& c, db::Database& d) {
             // Hex 6f3b is album 28,475. It must not be a multiple of ten, because those albums
             // get no stable id.
             return c.queries().load_album_detail(d, "local:album:0000000000006f3b");
         }},
        {"track_list/first_page", 20, 100,
         [](lib::LibraryCatalog& c, db::Database& d) {
             return c.queries().list_catalog_tracks(d, std::nullopt);
         }},
        {"track_list/deep_page", 20, 100,
         [](lib::LibraryCatalog& c, db::Database& d) {
             return c.queries().list_catalog_tracks(d, lib::ListParams{.offset = 400'000});
         }},
    };
    for (const auto& c : cases) {
        benchmark::RegisterBenchmark(
            fmt::format("{}/alone", c.name).c_str(),
            [&bench, c](benchmark::State& s) { run_case(bench, s, c.alone_target, false, c.query); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
        benchmark::RegisterBenchmark(
            fmt::format("{}/while_writing", c.name).c_str(),
            [&bench, c](benchmark::State& s) { run_case(bench, s, c.writing_target, true, c.query); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    }
}

// Drops the events, because the callers take their results from the answer channel.
class PageApp : public velmora::commands::AppHandle {
  public:
    void emit(std::string_view, const velmora::core::Json&) override {}
    void emit_to(std::string_view, std::string_view, const velmora::core::Json&) override {}
};

// 64 callers, each calling the album grid through the dispatcher and waiting
// for its answer before the next call, while the writer inserts batches.
void dispatched_grid(Bench& b, benchmark::State& state) {
    namespace asio = boost::asio;
    namespace cmd = velmora::commands;
    constexpr int kCallers = 64;
    constexpr int kCallsPerCaller = 10;
    velmora::core::Runtime rt("bench-grid-rt", 4, 8);
    lib::LibraryReadCommands reads(rt, *b.catalog, *b.governance, b.ready);
    // The name bound here must be the one the callers put into their invocation. All callers ask
    // for the same default page, which is what lets one back-end run answer several of them.
    cmd::CommandBindings bindings;
    (void)bindings.bind(
        "local_library_get_albums",
        cmd::CoroutineBody(
            [&reads](const cmd::CallArgs&, cmd::CallContext&) -> asio::awaitable<cmd::CommandResult> {
                auto r = co_await reads.get_albums(std::nullopt);
                if (!r) co_return std::unexpected(r.error());
                co_return velmora::core::OrderedJson(*r);
            }));
    const velmora::shell::Dispatcher dispatcher(rt, bindings);
    PageApp app;
    std::vector<double> ms;
    std::uint64_t calls = 0, runs = 0, failures = 0;
    int batches = 0;
    for (auto _ : state) {
        // A new writer for every round, started and waited for before t0, so its start is not part
        // of the round's time.
        BatchWriter writer(b);
        if (!writer.wait_for(1)) {
            state.SkipWithError("the writer committed no batch");
            return;
        }
        const int batches_before = writer.batches.load();
        const auto runs_before = b.observer.album_pages.load();
        // One vector per caller, so the threads can append without a lock. They are merged after
        // the threads are joined.
        std::vector<std::vector<double>> per(kCallers);
        std::atomic<std::uint64_t> failed{0};
        const auto t0 = std::chrono::steady_clock::now();
        {
            // The block ends by joining the callers, so the elapsed time taken after it covers the
            // last answer and `per` is complete.
            std::vector<std::jthread> callers;
            for (int c = 0; c < kCallers; ++c)
                callers.emplace_back([&, c] {
                    for (int i = 0; i < kCallsPerCaller; ++i) {
                        // The caller waits on this promise before its next call, so it has one
                        // call in flight at a time and up to 64 are open together.
                        std::promise<bool> done;
                        cmd::CommandInvocation inv;
                        inv.name = "local_library_get_albums";
                        inv.payload = velmora::core::Json::object();
                        inv.answer = cmd::AnswerChannel([&done](cmd::Answer a) { done.set_value(a.ok); });
                        const auto s = std::chrono::steady_clock::now();
                        dispatcher.dispatch(app, std::move(inv));
                        if (!done.get_future().get()) failed.fetch_add(1);
                        per[c].push_back(
                            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s)
                                .count());
                    }
                });
        }
        // The time of a whole round of 640 calls, unlike run_case, which reports the mean of one
        // call.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        for (auto& v : per) ms.insert(ms.end(), v.begin(), v.end());
        calls += kCallers * kCallsPerCaller;
        // The difference leaves out album pages built for earlier cases, which use the same
        // observer.
        runs += b.observer.album_pages.load() - runs_before;
        failures += failed.load();
        batches += writer.batches.load() - batches_before;
    }
    std::sort(ms.begin(), ms.end());
    // Needs at least one sample; each finished round adds 640, and a round that cannot start
    // returns earlier. After three rounds p95 is index 1824 of 1920.
    auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))]; };
    state.counters["p50_ms"] = pct(0.50);
    state.counters["p95_ms"] = pct(0.95);
    state.counters["calls"] = static_cast<double>(calls);
    state.counters["backend_runs"] = static_cast<double>(runs);
    // 1920 calls served by 96 runs would give 20. With no run counted the ratio is set to 0 to
    // avoid dividing by zero.
    state.counters["calls_per_backend_run"] =
        runs ? static_cast<double>(calls) / static_cast<double>(runs) : 0;
    state.counters["failed_calls"] = static_cast<double>(failures);
    state.counters["writer_batches"] = batches;
}

}  // namespace

int main(int argc, char** argv) {
    // Built before the flags are parsed, so a catalog is opened or generated even if a filter
    // selects no case. It outlives the run, as the registered lambdas need.
    Bench bench;
    register_cases(bench);
    benchmark::RegisterBenchmark("get_albums/dispatcher_64_callers/while_writing",
                                 [&bench](benchmark::State& s) { dispatched_grid(bench, s); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
