// Jobs per second of the parallel drain with 1, 4 and 8 workers over the
// read_tags jobs of 20 000 walked files (a handler that reads each file whole
// stands in for the tag reader), and the longest write-lock hold of the run
// against the catalog's slow-hold warning threshold.
// Tree: VELMORA_SCAN_BENCH_TREE, or 20 000 small files in 2 000 folders.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "engine/db/connection.hpp"
#include "engine/db/local_library.hpp"
#include "engine/jobs/parallel_drain.hpp"
#include "engine/scanner/scan_walk.hpp"

namespace fs = std::filesystem;
using namespace velmora::engine;
using namespace std::chrono_literals;

namespace {

// Builds the tree once, in the static's initialiser, and hands the same root to later calls. A
// path from the environment is used as it stands and nothing is written to it.
fs::path tree() {
    static fs::path root = [] {
        if (const char* t = std::getenv("VELMORA_SCAN_BENCH_TREE")) return fs::path(t);
        auto dir =
            fs::temp_directory_path() / ("velmora-bench-drain-" + std::to_string(::getpid())) / "music";
        for (int d = 0; d < 2000; ++d) {
            // Twenty albums share an artist: albums 0 to 19 go under Artist0 and 1980 to 1999
            // under Artist99, so 2 000 albums spread over 100 artists, with ten files in each
            // album.
            auto sub = dir / ("Artist" + std::to_string(d / 20)) / ("Album" + std::to_string(d));
            fs::create_directories(sub);
            for (int f = 0; f < 10; ++f)
                std::ofstream(sub / ("track" + std::to_string(f) + ".flac")) << "fLaC";
        }
        return dir;
    }();
    return root;
}

// Carries the byte count from work() to persist(), which are called separately by the drain.
struct BytesPayload final : jobs::JobPayload {
    std::size_t bytes = 0;
};

class ReadWholeFile final : public jobs::JobHandler {
  public:
    jobs::HandlerResult work(const jobs::ScanJob& job) override {
        std::ifstream in(job.file_path.value_or(""), std::ios::binary);
        if (!in) return jobs::HandlerFailure{job.file_id, "failed to read tags from file", false};
        auto p = std::make_unique<BytesPayload>();
        // The whole file goes through a string although only its length is kept, so the cost of
        // reading every byte is part of the job. A generated file gives 4.
        p->bytes = std::string(std::istreambuf_iterator<char>(in), {}).size();
        return std::unique_ptr<jobs::JobPayload>(std::move(p));
    }
    // The downcast of the payload is unchecked: it holds because work() produces no other payload
    // type than BytesPayload.
    db::LibStatus persist(db::Database& conn, const jobs::ScanJob& job,
                          const jobs::JobPayload& payload) override {
        // A second result for the same file replaces tags_json in the existing row instead of
        // failing on the duplicate file_id. A generated file stores {"bytes":4}.
        auto r = conn.execute(
            "INSERT INTO staged_tags (file_id, folder_id, tags_json) VALUES (?1, ?2, ?3) ON "
            "CONFLICT(file_id) DO "
            "UPDATE SET tags_json = excluded.tags_json",
            {*job.file_id, *job.folder_id,
             "{\"bytes\":" + std::to_string(static_cast<const BytesPayload&>(payload).bytes) + "}"});
        if (!r) return db::sql_fail(r.error());
        return {};
    }
};

// A library in its own temporary folder, filled by one real walk of the tree, which leaves the
// jobs that the benchmark drains.
struct Catalog {
    scanner::HelperThreads io{scanner::kIoHelperThreadName, scanner::IoHelperTimings{}.stop_wait};
    fs::path support =
        fs::temp_directory_path() / ("velmora-bench-drain-catalog-" + std::to_string(::getpid()));
    std::unique_ptr<db::LocalLibrary> lib;
    std::int64_t folder_id = 0;
    scanner::ScanProgress progress;
    Catalog() {
        fs::remove_all(support);
        auto l = db::LocalLibrary::create(db::LibraryConfig::for_support_dir(support));
        if (!l) throw std::runtime_error(l.error().text());
        lib = std::make_unique<db::LocalLibrary>(std::move(*l));
        folder_id = lib->add_folder(tree(), std::nullopt)->id;
        std::int64_t run = 0;
        {
            // The walk needs the id of an existing scan run. The inner scope gives the write
            // connection back before walk_and_apply starts to work on the same library.
            auto w = lib->write_conn();
            (void)w->execute(
                "INSERT INTO scan_runs (folder_id, started_at, status) VALUES (?1, 'b', 'running')",
                {folder_id});
            run = w->last_insert_rowid();
        }
        auto r = scanner::walk_and_apply(*lib, progress, io,
                                         {folder_id, run, lib->get_folder(folder_id)->path, {}, 0});
        if (!r) throw std::runtime_error(r.error().text());
    }
    ~Catalog() {
        // The library has to be closed before its folder is deleted from under it.
        lib.reset();
        fs::remove_all(support);
    }
    // Puts the jobs back to their state before a drain, so each worker count gets the same work
    // without another walk. Dropping the staged rows also makes persist() insert again rather than
    // update.
    void reset_jobs() const {
        auto w = lib->write_conn();
        (void)w->execute_batch(
            "DELETE FROM staged_tags; UPDATE scan_jobs SET status = 'pending', worker_id = NULL, "
            "attempt_count = 0;");
    }
};

// Built on first use and shared by the runs with 1, 4 and 8 workers, so tree creation and the walk
// are paid for once.
Catalog& catalog() {
    static Catalog c;
    return c;
}

void BM_ParallelDrain(benchmark::State& state) {
    // Fetched before the timing loop, which keeps the first call's long setup out of the result.
    auto& cat = catalog();
    auto handler = std::make_shared<ReadWholeFile>();
    std::int64_t jobs_done = 0;
    for (auto _ : state) {
        state.PauseTiming();
        cat.reset_jobs();
        auto folders = std::make_shared<jobs::FolderSet>();
        jobs::enroll_folder(*folders, cat.folder_id);
        jobs::ParallelDrainConfig config;
        config.workers = static_cast<std::uint32_t>(state.range(0));
        state.ResumeTiming();
        auto totals = jobs::run_parallel_drain(
            *cat.lib, folders, config, jobs::JobHandlers{.io = cat.io, .read_tags = handler}, 3600s, 120s);
        if (!totals) {
            state.SkipWithError(totals.error().text().c_str());
            return;
        }
        jobs_done += static_cast<std::int64_t>(totals->processed);
    }
    // Gives jobs per second: 20 000 jobs drained in 4 s would show as 5 000 per second.
    state.SetItemsProcessed(jobs_done);
    state.counters["max_write_hold_ms"] = static_cast<double>(cat.lib->longest_write_hold().count());
    state.counters["hold_warning_ms"] =
        static_cast<double>(cat.lib->config().timings.connections.slow_hold_warning.count());
}

}  // namespace

// One iteration is already a pass over all the jobs. Real time is used because the work is done on
// worker threads, which the calling thread's CPU time would leave out.
BENCHMARK(BM_ParallelDrain)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK_MAIN();
