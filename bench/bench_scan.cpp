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
        auto r =
            scanner::walk_and_apply(*lib, progress, io, {folder_id, run(), lib->get_folder(folder_id)->path, {}, 0}, t);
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
BENCHMARK(BM_WalkApplyWarm)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_MAIN();
