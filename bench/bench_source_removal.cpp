// A library source's removal on a catalog that kept its job history: 20,000
// files after five re-reads (five finished tag-read jobs per file, which the
// file deletes set to null), against the same removal with no job history.
// Prints both times and their ratio.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "engine/db/local_library.hpp"
#include "library/maintenance/cleanup.hpp"

namespace db = velmora::engine::db;
namespace fs = std::filesystem;

namespace {

// Every row count follows from these two constants: 20,000 files with 5 jobs each give 100,000 job
// rows in the catalog with history and none in the other.
constexpr int kFiles = 20'000;
constexpr int kRereads = 5;
const char* kRoot = "/music/source";

// Index 0 holds the run with job history and index 1 the run without. The benchmarks fill them for
// main to print after both have finished; a benchmark that was filtered out leaves its 0.
double g_seconds[2] = {0, 0};

// Builds a throwaway catalog on disk with one folder row, its files and their finished jobs, and
// deletes the directory again when it goes out of scope.
struct SourceCatalog {
    fs::path dir;
    std::optional<db::LocalLibrary> lib;
    explicit SourceCatalog(int rereads) {
        // The process id and the re-read count keep catalogs of parallel runs and of the two
        // benchmarks in separate directories.
        dir = fs::temp_directory_path() / fmt::format("velmora-bench-removal-{}-{}", ::getpid(), rereads);
        fs::remove_all(dir);
        lib.emplace(*db::LocalLibrary::create(db::LibraryConfig::for_support_dir(dir)));
        // The connection is local to the constructor, so it is given up before the benchmark asks
        // for its own. One transaction around all inserts spares a commit per row.
        auto w = lib->write_conn();
        (void)w->execute_batch("BEGIN;");
        (void)w->execute("INSERT INTO folders (id, path) VALUES (1, ?1)", {std::string(kRoot)});
        // Ten files share a subfolder through the integer division: file 25 becomes a2/t25.flac
        // under the source root.
        for (int i = 1; i <= kFiles; ++i) {
            const auto name = fmt::format("t{}.flac", i);
            (void)w->execute(
                "INSERT INTO files (id, folder_id, absolute_path, relative_path, file_name, extension, "
                "size_bytes, modified_at) VALUES (?1, 1, ?2, ?3, ?4, 'flac', 1000, '2026-01-01')",
                {std::int64_t{i}, fmt::format("{}/a{}/{}", kRoot, i / 10, name),
                 fmt::format("a{}/{}", i / 10, name), name});
            for (int r = 0; r < rereads; ++r)
                (void)w->execute(
                    "INSERT INTO scan_jobs (folder_id, file_id, job_type, status) VALUES (1, ?1, "
                    "'read_tags', "
                    "'complete')",
                    {std::int64_t{i}});
        }
        (void)w->execute_batch("COMMIT;");
    }
    ~SourceCatalog() {
        // Members are destroyed only after this body has run, so the library is reset by hand to
        // close its database before the directory is deleted.
        lib.reset();
        fs::remove_all(dir);
    }
};

void remove_source(benchmark::State& state, int rereads, double& seconds) {
    for (auto _ : state) {
        // Building the catalog takes far longer to set up than to describe, so it happens before
        // the clock starts and its destruction falls after the clock is read.
        SourceCatalog c(rereads);
        const auto started = std::chrono::steady_clock::now();
        auto w = c.lib->write_conn();
        auto cleared = velmora::library::clear_source_rows(
            *w, kRoot, velmora::library::ArtworkFolders::for_support_dir(c.dir));
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // UseManualTime makes the library report this value instead of its own loop time, which
        // would include building and deleting the catalog.
        state.SetIterationTime(seconds);
        // The file count is checked as well, since a call that succeeded but matched fewer rows
        // would give a meaninglessly short time.
        if (!cleared || cleared->files != kFiles) state.SkipWithError("source rows not cleared");
    }
}

void BM_RemoveSourceAfterFiveRereads(benchmark::State& state) {
    remove_source(state, kRereads, g_seconds[0]);
}
BENCHMARK(BM_RemoveSourceAfterFiveRereads)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RemoveSourceWithoutJobHistory(benchmark::State& state) {
    remove_source(state, 0, g_seconds[1]);
}
BENCHMARK(BM_RemoveSourceWithoutJobHistory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Guards the division: the baseline stays 0 when a filter leaves that benchmark out, and then
    // no ratio is printed.
    if (g_seconds[1] > 0)
        std::printf(
            "source removal at %d files: %.3f s after %d re-reads, %.3f s without job history, "
            "ratio %.2f (target <= 2)\n",
            kFiles, g_seconds[0], kRereads, g_seconds[1], g_seconds[0] / g_seconds[1]);
    return 0;
}
