// Walk-and-apply of a library folder into a real catalog: a cold first scan
// (empty catalog) and a no-change rescan after the drain, in files per second.
// The tree comes from VELMORA_SCAN_BENCH_TREE, or 20 000 small files in
// 2 000 folders are made in a temporary directory. scan_vs_find.sh runs
// this next to `find` over the same tree.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "engine/db/local_library.hpp"
#include "engine/db/path_key.hpp"
#include "engine/scanner/progress.hpp"
#include "engine/scanner/scan_walk.hpp"

namespace fs = std::filesystem;
using namespace velmora::engine;

namespace {

fs::path bench_root() {
    static fs::path root = [] {
        if (const char* t = std::getenv("VELMORA_SCAN_BENCH_TREE")) return fs::path(t);
        auto dir = fs::temp_directory_path() / ("velmora-bench-scan-" + std::to_string(::getpid()));
        for (int d = 0; d < 2000; ++d) {
            auto sub = dir / "music" / ("Artist" + std::to_string(d / 20)) / ("Album" + std::to_string(d));
            fs::create_directories(sub);
            for (int f = 0; f < 10; ++f)
                std::ofstream(sub / ("track" + std::to_string(f) + ".flac")) << "fLaC";
        }
        return dir / "music";
    }();
    return root;
}

struct Catalog {
    scanner::HelperThreads io{scanner::kIoHelperThreadName, scanner::IoHelperTimings{}.stop_wait};
    fs::path support;
    std::unique_ptr<db::LocalLibrary> lib;
    scanner::ScanProgress progress;
    std::int64_t folder_id = 0;
    explicit Catalog(const fs::path& dir) : support(dir) {
        fs::remove_all(dir);
        auto l = db::LocalLibrary::create(db::LibraryConfig::for_support_dir(dir));
        if (!l) throw std::runtime_error(l.error().text());
        lib = std::make_unique<db::LocalLibrary>(std::move(*l));
        folder_id = lib->add_folder(bench_root(), std::nullopt)->id;
    }
    ~Catalog() {
        lib.reset();
        fs::remove_all(support);
    }
    std::int64_t run() const {
        auto w = lib->write_conn();
        (void)w->execute("INSERT INTO scan_runs (folder_id, started_at, status) VALUES (?1, 'b', 'running')",
                         {folder_id});
        return w->last_insert_rowid();
    }
    std::int64_t walk() {
        scanner::ScannerTimings t;
        auto r = scanner::walk_and_apply(*lib, progress, io,
                                         {folder_id, run(), lib->get_folder(folder_id)->path, {}, 0}, t);
        if (!r) throw std::runtime_error(r.error().text());
        return r->counts.files_found;
    }
};

fs::path catalog_dir(const char* name) {
    return fs::temp_directory_path() /
           (std::string("velmora-bench-catalog-") + name + "-" + std::to_string(::getpid()));
}

void BM_WalkApplyCold(benchmark::State& state) {
    std::int64_t files = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto cat = std::make_unique<Catalog>(catalog_dir("cold"));
        state.ResumeTiming();
        files += cat->walk();
        state.PauseTiming();
        cat.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(files);
}

// SQLite's own cost of a cold walk+apply, without the walk: the statements a
// new file needs (savepoint, the two lookups, the files insert, the
// deduplicated job insert, release) prepared once on the write connection, in
// immediate transactions of 100 files with a passive checkpoint after every
// fifth. The walk+apply figure cannot get below this.
void BM_WalkApplyFloor(benchmark::State& state) {
    std::vector<std::string> paths;
    for (int d = 0; d < 2000; ++d)
        for (int f = 0; f < 10; ++f)
            paths.push_back((bench_root() / ("Artist" + std::to_string(d / 20)) /
                             ("Album" + std::to_string(d)) / ("track" + std::to_string(f) + ".flac"))
                                .native());
    const std::string root = bench_root().native();
    std::int64_t files = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto cat = std::make_unique<Catalog>(catalog_dir("floor"));
        state.ResumeTiming();
        std::optional<db::WriteConnGuard> w(cat->lib->write_conn());
        db::Database& c = **w;
        auto must = [](auto r) {
            if (!r) throw std::runtime_error(r.error().message);
        };
        const std::string now = db::now_timestamp_text();
        for (std::size_t at = 0; at < paths.size();) {
            must(c.execute_batch("BEGIN IMMEDIATE"));
            for (std::size_t end = std::min(at + 100, paths.size()); at < end; ++at) {
                const std::string& abs = paths[at];
                const std::string key = db::path_key_for(abs);
                must(c.execute("SAVEPOINT scan_file"));
                must(
                    c.query_value("SELECT id, size_bytes, modified_at, status FROM files WHERE path_key = ?1 "
                                  "ORDER BY id LIMIT 1",
                                  {key}));
                must(c.query_value(
                    "SELECT id, size_bytes, modified_at, status FROM files WHERE absolute_path = ?1 LIMIT 1",
                    {abs}));
                const auto slash = abs.rfind('/');
                must(c.execute(
                    "INSERT INTO files (folder_id, absolute_path, path_key, relative_path, file_name, "
                    "extension, size_bytes, modified_at, status, last_scanned_at, created_at, "
                    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'flac', 4, ?6, 'present', ?6, ?6, ?6)",
                    {cat->folder_id, abs, key, abs.substr(root.size() + 1), abs.substr(slash + 1), now}));
                const std::int64_t id = c.last_insert_rowid();
                must(
                    c.execute("INSERT INTO scan_jobs (folder_id, file_id, file_path, job_type, status, "
                              "created_at, updated_at) SELECT ?1, ?2, ?3, 'read_tags', 'pending', ?4, ?4 "
                              "WHERE NOT EXISTS (SELECT 1 FROM scan_jobs WHERE file_id = ?2 AND job_type = "
                              "'read_tags' AND status IN ('pending', 'running'))",
                              {cat->folder_id, id, abs, now}));
                must(c.execute("RELEASE SAVEPOINT scan_file"));
            }
            must(c.execute_batch("COMMIT"));
            if ((at / 100) % 5 == 0) must(c.execute_batch("PRAGMA wal_checkpoint(PASSIVE);"));
        }
        files += static_cast<std::int64_t>(paths.size());
        state.PauseTiming();
        w.reset();
        cat.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(files);
}

// A rescan after the drain: every file is in the catalog with its tags
// staged and no job open, so nothing is written.
void BM_WalkApplyWarm(benchmark::State& state) {
    Catalog cat(catalog_dir("warm"));
    cat.walk();
    {
        auto w = cat.lib->write_conn();
        (void)w->execute_batch(
            "UPDATE scan_jobs SET status = 'complete';"
            "INSERT OR IGNORE INTO staged_tags (file_id, folder_id, tags_json) "
            "SELECT id, folder_id, '{}' FROM files WHERE status = 'present';");
    }
    std::int64_t files = 0;
    for (auto _ : state) files += cat.walk();
    state.SetItemsProcessed(files);
}

// The walk alone (listing, metadata and identity calls on helper threads).
void BM_FsWalkOnly(benchmark::State& state) {
    std::int64_t files = 0;
    scanner::ScanProgress progress;
    for (auto _ : state) {
        auto w = scanner::FsWalk::for_root(progress, bench_root());
        while (auto e = w.next())
            if (e->kind == scanner::WalkEntry::Kind::File) ++files;
    }
    state.SetItemsProcessed(files);
}

}  // namespace

BENCHMARK(BM_FsWalkOnly)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_WalkApplyCold)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_WalkApplyFloor)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_WalkApplyWarm)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_MAIN();
