// Catalog hot paths: the skip ledger's upsert (scan threads record skips in
// bursts) and the first page of the open-skip listing on a large ledger.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "engine/db/local_library.hpp"
#include "engine/db/path_key.hpp"
#include "engine/db/scan_skips.hpp"

namespace db = velmora::engine::db;

namespace {

// Gives each catalog benchmark a new library in a temporary folder named after the process id, and
// deletes the folder when the benchmark returns. Skips are written through the library's write
// connection and listed through the library itself. The path key benchmark needs no catalog.
struct BenchCatalog {
    std::filesystem::path dir;
    std::optional<db::LocalLibrary> lib;
    BenchCatalog() {
        dir = std::filesystem::temp_directory_path() / fmt::format("velmora-bench-catalog-{}", ::getpid());
        // Clears what an earlier process with the same id may have left, so the ledger starts
        // without old rows.
        std::filesystem::remove_all(dir);
        lib.emplace(*db::LocalLibrary::create(db::LibraryConfig::for_support_dir(dir)));
    }
    ~BenchCatalog() {
        // Closes the library before its files are deleted; as a plain member it would outlive the
        // removal.
        lib.reset();
        std::filesystem::remove_all(dir);
    }
};

void BM_UpsertScanSkip(benchmark::State& state) {
    BenchCatalog c;
    std::int64_t i = 0;
    for (auto _ : state) {
        auto w = c.lib->write_conn();
        // Paths repeat after 5,000 calls: call 5,000 writes 0.flac again, so longer runs measure
        // repeated paths as well as new ones.
        auto r = db::upsert_scan_skip(*w, 1, fmt::format("/music/album/{}.flac", i++ % 5000), "tag_read",
                                      "failed to read tags", db::ScanSkipCategory::TagError);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_UpsertScanSkip);

void BM_ListScanSkipsFirstPage(benchmark::State& state) {
    BenchCatalog c;
    {
        auto w = c.lib->write_conn();
        (void)w->execute_batch("BEGIN;");
        // One transaction spares a commit per row, and the enclosing scope gives the connection
        // back before the listing is timed.
        for (int i = 0; i < state.range(0); ++i)
            (void)db::upsert_scan_skip(*w, 1, fmt::format("/music/{}.flac", i), "io_error", "detail",
                                       db::ScanSkipCategory::Unreadable);
        (void)w->execute_batch("COMMIT;");
    }
    for (auto _ : state) benchmark::DoNotOptimize(db::list_scan_skips(*c.lib, 100, 0));
}
BENCHMARK(BM_ListScanSkipsFirstPage)->Arg(10'000);

void BM_PathKey(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(db::path_key_for("/home/listener/Music/Artist/Album/01 Track.flac/"));
}
BENCHMARK(BM_PathKey);

}  // namespace

BENCHMARK_MAIN();
