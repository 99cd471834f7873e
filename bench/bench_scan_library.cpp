// A full library scan of a folder through the desktop program's library
// object (walk, tag-read drain, materialization, post-scan passes, artwork
// drain) into a fresh catalog under a temporary support folder, then a
// no-change rescan; and, as the peer, a bare single-threaded TagLib read loop
// over the same files. bench/scan_library.sh runs both and prints them side
// by side.
//
//   bench_scan_library scan DIR     full scan (with its post-walk tail and
//                                   its commits by writer thread), two
//                                   no-change rescans, forced rescan,
//                                   rescan after a new folder at DIR's root
//                                   (added for the run, then removed), and
//                                   with VELMORA_BENCH_RETAG a rescan after
//                                   "$VELMORA_BENCH_RETAG retag" (then
//                                   "... restore"); last line "catalog: PATH"
//   bench_scan_library full DIR     the full scan only
//   bench_scan_library taglib DIR   TagLib::FileRef over every audio file
//   bench_scan_library into SUPPORT DIR   one scan (every pass) with the
//                                   catalog in SUPPORT, fresh or left by an
//                                   earlier run (killed, or on a full disk)
//   bench_scan_library browse DIR   the engine warm-started as the program
//                                   does, then a full scan while the first
//                                   album page is read every 100 ms through
//                                   the reader pool: p50/p95 of those reads
//   bench_scan_library reread DIR   a full scan, a forced rescan, then the
//                                   re-read of one album (three times, the
//                                   median), as a percentage of each
#include <fmt/format.h>
#include <sys/resource.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/desktop_library.hpp"
#include "app/library_engine_services.hpp"
#include "core/runtime.hpp"
#include "engine/artwork/artwork_services.hpp"
#include "engine/db/local_library.hpp"
#include "engine/db/wal_checkpointer.hpp"
#include "engine/scanner/progress.hpp"
#include "engine/tags/warn_session.hpp"
#include "enrichment_elsewhere.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// User and system time of every thread of the process so far.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

// A new folder at the library's root holding copies of `files` (the files
// of its first folder with audio in it), settled an hour back (as the
// library's files are): "I added an album". Removed by the caller.
fs::path add_root_folder(const fs::path& dir, const std::vector<fs::path>& files) {
    const fs::path added = dir / fmt::format("velmora-bench-added-{}", ::getpid());
    fs::create_directories(added);
    const auto settled = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& f : files) {
        fs::copy_file(f, added / f.filename(), fs::copy_options::overwrite_existing);
        fs::last_write_time(added / f.filename(), settled);
    }
    return added;
}

template <class Fn>
void for_each_audio_file(const fs::path& dir, Fn&& fn) {
    for (const auto& e :
         fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied)) {
        if (!e.is_regular_file()) continue;
        auto ext = e.path().extension().string();
        if (!ext.empty() && velmora::engine::scanner::is_supported_audio_extension(ext.substr(1)))
            fn(e.path());
    }
}

std::vector<fs::path> audio_files(const fs::path& dir) {
    std::vector<fs::path> out;
    for_each_audio_file(dir, [&](const fs::path& p) { out.push_back(p); });
    return out;
}

// How many audio files DIR holds, and the files of its first folder with
// audio in it. The scan's side keeps no list of every file: the program does
// not, and its peak RSS is what is measured.
struct AudioFileCount {
    std::size_t files = 0;
    std::vector<fs::path> first_folder;
};

AudioFileCount count_audio_files(const fs::path& dir) {
    AudioFileCount c;
    fs::path first;
    for_each_audio_file(dir, [&](const fs::path& p) {
        if (c.files++ == 0) first = p.parent_path();
        if (p.parent_path() == first) c.first_folder.push_back(p);
    });
    return c;
}

// What the library object borrows, as the desktop program owns it.
struct LibraryParts {
    velmora::core::Runtime rt{"bench-scan-rt", 2, 4};
    velmora::engine::scanner::HelperThreads io{velmora::engine::scanner::kIoHelperThreadName,
                                               velmora::engine::scanner::IoHelperTimings{}.stop_wait};
    velmora::engine::artwork::ArtworkServices artwork{
        std::make_shared<velmora::engine::tags::TagWarningSession>(), io};
};

// The passes a scan leaves running: the artwork drains (joined) and the
// local-art pass, which starts once the scan is over.
void join_background(velmora::app::DesktopLibrary& library) {
    library.scan().join_background_passes();
    while (library.local_art().busy()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// The program's warm start, before any scan: the engine opened with the
// catalog's own triggers and tables (the change feed, the kept orders), then
// the read gate. A scan of a catalog without them writes less.
void warm_start(velmora::app::DesktopLibrary& library) {
    library.engine().local_core().warm_local_core_init();
    library.governance().set_boot_machinery_phase(velmora::library::BootMachineryPhase::GateOpen);
}

using WriterCommits = std::vector<velmora::engine::db::WalCheckpointer::WriterCommits>;

// One scan command, timed from the call: until it answers, until the passes
// it leaves running are done, and until the thumbnails are, with the CPU
// seconds of the whole, how long its writers held the write connection, when
// its walk ended and the commits each writer thread made meanwhile.
struct TimedScan {
    velmora::core::Result<velmora::core::Json> result;
    double command_s = 0, secs = 0, done_s = 0, cpu = 0, write_held_s = 0, walk_done_s = 0;
    WriterCommits commits;
};

// The commits of the catalog's writers so far (none without a catalog).
WriterCommits writer_commits(velmora::app::DesktopLibrary& library) {
    auto engine = library.engine().local_core().ensure_local_core();
    if (!engine) return {};
    const auto* checkpointer = (*engine)->library().log_checkpointer();
    return checkpointer ? checkpointer->commits_by_writer() : WriterCommits{};
}

// What each writer committed between two readings.
WriterCommits commits_since(const WriterCommits& before, WriterCommits after) {
    for (auto& a : after)
        for (const auto& b : before)
            if (b.writer == a.writer) {
                a.commits -= b.commits;
                a.log_frames -= b.log_frames;
            }
    std::erase_if(after, [](const auto& w) { return w.commits == 0; });
    std::sort(after.begin(), after.end(), [](const auto& x, const auto& y) { return x.commits > y.commits; });
    return after;
}

// "commits=N log_frames=F frames_per_track=R by_writer=name:commits/frames,..."
std::string commits_text(const WriterCommits& commits, std::uint64_t tracks) {
    std::uint64_t n = 0, frames = 0;
    std::string by;
    for (const auto& w : commits) {
        n += w.commits;
        frames += w.log_frames;
        if (!by.empty()) by += ',';
        by += fmt::format("{}:{}/{}", w.writer, w.commits, w.log_frames);
    }
    return fmt::format("commits={} log_frames={} frames_per_track={:.2f} by_writer={}", n, frames,
                       tracks ? static_cast<double>(frames) / static_cast<double>(tracks) : 0.0,
                       by.empty() ? "none" : by);
}

// The log's checkpoints so far and its longest length (in frames and MB of
// the catalog's 4096-byte pages).
void print_log_checkpoints(velmora::app::DesktopLibrary& library) {
    auto engine = library.engine().local_core().ensure_local_core();
    const auto* c = engine ? (*engine)->library().log_checkpointer() : nullptr;
    if (!c) return;
    const int peak = c->peak_log_frames();
    fmt::print("log: checkpoints={} restarts={} copied_frames={} peak_frames={} peak_mb={:.1f}\n",
               c->checkpoints(), c->restarts(), c->copied_frames(), peak,
               (32.0 + peak * (4096.0 + 24.0)) / (1 << 20));
}

// Seconds from `t0` until the walk of the scan under way first reads done
// (0 when it never did before the scan answered).
class WalkEndWatch {
  public:
    WalkEndWatch(velmora::engine::scanner::ScanProgress& progress, Clock::time_point t0)
        : thread_([this, &progress, t0] {
              bool walked = false;
              while (!stop_.load()) {
                  const auto phase = progress.phase();
                  walked = walked || phase == "walk" || phase == "reconcile" || phase == "commit";
                  if (walked && phase == "done") {
                      done_s_ = std::chrono::duration<double>(Clock::now() - t0).count();
                      return;
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    double stop() {
        stop_ = true;
        thread_.join();
        return done_s_;
    }

  private:
    std::atomic<bool> stop_{false};
    double done_s_ = 0;
    std::thread thread_;
};

// How long the catalog's write connection has been held (0 without a catalog).
double write_held_s(velmora::app::DesktopLibrary& library) {
    auto engine = library.engine().local_core().ensure_local_core();
    return engine ? std::chrono::duration<double>((*engine)->library().write_held()).count() : 0.0;
}

TimedScan timed_scan(velmora::app::DesktopLibrary& library,
                     velmora::engine::artwork::ArtworkServices& artwork,
                     const std::vector<velmora::library::ScanSource>& sources, bool force) {
    const double cpu0 = cpu_seconds();
    const double held0 = write_held_s(library);
    const auto commits0 = writer_commits(library);
    const auto t0 = Clock::now();
    WalkEndWatch walk_end(library.engine().local_core().scan_progress(), t0);
    auto r = library.scan().scan_sources(sources, force);
    const double command_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const double walk_done_s = walk_end.stop();
    join_background(library);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    artwork.wait_thumbnails();
    return {std::move(r),
            command_s,
            secs,
            std::chrono::duration<double>(Clock::now() - t0).count(),
            cpu_seconds() - cpu0,
            write_held_s(library) - held0,
            walk_done_s,
            commits_since(commits0, writer_commits(library))};
}

// A fresh support folder (or the given one) and the library on it, as the
// desktop program makes them, for one bench mode.
template <class Fn>
int with_library(const fs::path& given_support, Fn&& fn) {
    fs::path support = given_support;
    if (support.empty()) {
        char tmpl[] = "/tmp/velmora-bench-support-XXXXXX";
        support = ::mkdtemp(tmpl);
    }
    fs::create_directories(support);
    ::setenv("VELMORA_SUPPORT_DIR", support.c_str(), 1);
    LibraryParts parts;
    velmora::bench::EnrichmentElsewhere enrichment_owner;
    velmora::app::DesktopLibrary library(parts.rt, support, parts.io,
                                         velmora::app::library_engine_services(parts.artwork), parts.artwork,
                                         enrichment_owner);
    warm_start(library);
    const int code = fn(library, parts);
    // As the desktop program does: the library's detached runtime tasks
    // (health check, local-art pass) end before the library goes.
    parts.rt.stop();
    return code;
}

int taglib_loop(const fs::path& dir) {
    const auto files = audio_files(dir);
    const double cpu_before = cpu_seconds();
    const auto start = Clock::now();
    std::size_t tagged = 0;
    for (const auto& f : files) {
        TagLib::FileRef ref(f.c_str(), true, TagLib::AudioProperties::Average);
        if (ref.isNull() || !ref.tag()) continue;
        const auto* t = ref.tag();
        if (!t->title().isEmpty() || !t->album().isEmpty() || !t->artist().isEmpty()) ++tagged;
        if (ref.audioProperties()) (void)ref.audioProperties()->lengthInMilliseconds();
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    fmt::print(
        "taglib: files={} tagged={} seconds={:.3f} files_per_second={:.0f} peak_rss_mb={:.1f} "
        "cpu_seconds={:.3f}\n",
        files.size(), tagged, secs, files.size() / secs, peak_rss_mb(), cpu_seconds() - cpu_before);
    return 0;
}

// Runs `command word` through the shell: its first output line ("" when it
// failed).
std::string run_line(const std::string& command, const char* word) {
    const std::string cmd = command + " " + word;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {};
    char buf[256] = {};
    const bool read = std::fgets(buf, sizeof buf, p) != nullptr;
    const int status = ::pclose(p);
    if (!read || status != 0) return {};
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// The files a scan found new or changed (-1 when it did not say).
std::int64_t new_or_changed(const TimedScan& t) {
    const auto& r = *t.result;
    return r.contains("files_new_or_changed") ? r["files_new_or_changed"].get<std::int64_t>() : -1;
}

// A rescan after `retag retag` rewrote a tag of some files (it prints how
// many), printed as a share of the full scan, then `retag restore`: the scan
// must find those files, and no others but the ones a no-change rescan
// (`unchanged`) finds too (files whose tags could not be read are read again).
template <class Phases, class Outcome>
int retag_rescan(velmora::app::DesktopLibrary& library, velmora::engine::artwork::ArtworkServices& artwork,
                 const std::vector<velmora::library::ScanSource>& sources, const TimedScan& full,
                 const TimedScan& unchanged, const std::string& retag, Phases&& phases, Outcome&& outcome) {
    const std::string retagged = run_line(retag, "retag");
    if (retagged.empty() || retagged.find_first_not_of("0123456789") != std::string::npos) {
        std::cerr << "retag failed: " << retag << " retag printed \"" << retagged << "\"\n";
        (void)run_line(retag, "restore");
        return 1;
    }
    const auto t = timed_scan(library, artwork, sources, false);
    const bool restored = run_line(retag, "restore") == "restored";
    if (!t.result) {
        std::cerr << "retag_rescan failed: " << t.result.error().message << "\n";
        return 1;
    }
    const std::int64_t changed = new_or_changed(t);
    fmt::print(
        "retag_rescan: seconds={:.3f} percent_of_full={:.2f} cpu_seconds={:.3f} cpu_percent_of_full={:.2f} "
        "files_retagged={} files_new_or_changed={} walk_outcome={}\n",
        t.done_s, 100.0 * t.done_s / full.secs, t.cpu, 100.0 * t.cpu / full.cpu, retagged, changed,
        outcome(t));
    phases("retag_rescan_phases", t, t.done_s);
    if (!restored) {
        std::cerr << "retag restore failed: " << retag << " restore\n";
        return 1;
    }
    const std::int64_t expected = std::stoll(retagged),
                       again = std::max<std::int64_t>(0, new_or_changed(unchanged));
    if (changed < expected || changed > expected + again) {
        std::cerr << "retag_rescan found " << changed << " new or changed files, " << retagged
                  << " were retagged and a no-change rescan finds " << again << "\n";
        return 1;
    }
    return 0;
}

int scan(const fs::path& dir, bool full_only) {
    const auto listed = count_audio_files(dir);
    const std::size_t files = listed.files;
    std::string catalog;
    const int code = with_library({}, [&](velmora::app::DesktopLibrary& library, LibraryParts& parts) {
        auto& artwork = parts.artwork;
        const std::vector<velmora::library::ScanSource> sources{
            {"bench", fs::canonical(dir).string(), std::nullopt}};
        // The album thumbnails are made after the tracks are listed; the
        // scan's CPU seconds include them.
        const auto full = timed_scan(library, artwork, sources, false);
        if (!full.result) {
            std::cerr << "full scan failed: " << full.result.error().message << "\n";
            return 1;
        }
        const auto again = timed_scan(library, artwork, sources, false);
        // A second no-change rescan: the first must skip as much as it does.
        const auto second = again.result ? timed_scan(library, artwork, sources, false) : again;
        for (const auto* r : {&again, &second})
            if (!r->result) {
                std::cerr << "rescan failed: " << r->result.error().message << "\n";
                return 1;
            }
        const auto& totals = *full.result;
        fmt::print(
            "scan: files={} tracks={} albums={} seconds={:.3f} files_per_second={:.0f} cpu_seconds={:.3f} "
            "thumbnails_done_s={:.3f} thumbnails_encoded={} thumbnails_cpu_seconds={:.3f} "
            "write_held_s={:.3f}\n",
            files, totals["total_tracks"].get<std::uint64_t>(), totals["total_albums"].get<std::uint64_t>(),
            full.secs, files / full.secs, full.cpu, full.done_s, artwork.thumbnails_encoded(),
            artwork.thumbnails_cpu_seconds(), full.write_held_s);
        // After the walk: the last tag reads, the materialization, the
        // repairs, the snapshot and the passes left running.
        const double tail_s = full.walk_done_s > 0 ? full.secs - full.walk_done_s : 0.0;
        fmt::print("tail: walk_done_s={:.3f} post_walk_s={:.3f} post_walk_percent={:.2f}\n", full.walk_done_s,
                   tail_s, 100.0 * tail_s / full.secs);
        fmt::print("commits: {}\n", commits_text(full.commits, totals["total_tracks"].get<std::uint64_t>()));
        print_log_checkpoints(library);
        catalog = library.engine().catalog_db_path().string();
        if (full_only) return 0;
        // Where a scan went: the command itself (walk, drain,
        // materialization, post-scan repairs) and the passes it leaves
        // running (artwork drain, local-art pass), then the run's own phase
        // totals (summed over the threads that add to them). The post-scan
        // passes' total holds the ten repair passes, and after a full scan
        // the stable-id backfill too.
        auto phases = [](const std::string& label, const TimedScan& t, double total_s) {
            const auto& r = *t.result;
            auto ms = [&](const char* k) { return r.contains(k) ? r[k].get<std::uint64_t>() : 0; };
            fmt::print(
                "{}: command_s={:.3f} background_s={:.3f} walk_ms={} metadata_parse_ms={} db_write_ms={} "
                "materialize_ms={} post_scan_passes_ms={} mutex_wait_ms={} quiescence_ms={} "
                "retry_pass_ms={}\n",
                label, t.command_s, total_s - t.command_s, ms("walk_ms"), ms("metadata_parse_ms"),
                ms("db_write_ms"), ms("materialize_ms"), ms("enrich_ms"), ms("mutex_wait_ms"),
                ms("quiescence_ms"), ms("retry_pass_ms"));
        };
        auto outcome = [](const TimedScan& t) {
            const auto& r = *t.result;
            return r["walk_outcome"].is_string() ? r["walk_outcome"].get<std::string>() : std::string("none");
        };
        phases("phases", full, full.secs);
        phases("rescan_phases", again, again.done_s);
        for (const auto& [label, t] : {std::pair{"rescan", &again}, std::pair{"second_rescan", &second}})
            fmt::print(
                "{}: seconds={:.3f} percent_of_full={:.2f} cpu_seconds={:.3f} cpu_percent_of_full={:.2f} "
                "files_new_or_changed={} walk_outcome={}\n",
                label, t->done_s, 100.0 * t->done_s / full.secs, t->cpu, 100.0 * t->cpu / full.cpu,
                new_or_changed(*t), outcome(*t));
        // A rescan that walks the whole existing catalog: forced, then after
        // a new folder at the root (which changes the root's time).
        auto walked_rescan = [&](const char* label, bool force) {
            const auto t = timed_scan(library, artwork, sources, force);
            if (!t.result) {
                std::cerr << label << " failed: " << t.result.error().message << "\n";
                return false;
            }
            const auto& r = *t.result;
            auto count = [&](const char* k) { return r.contains(k) ? r[k].get<std::int64_t>() : -1; };
            fmt::print(
                "{}: seconds={:.3f} ratio_to_full={:.3f} cpu_seconds={:.3f} cpu_ratio_to_full={:.3f} "
                "files_new_or_changed={} walk_outcome={}\n",
                label, t.done_s, t.done_s / full.secs, t.cpu, t.cpu / full.cpu, count("files_new_or_changed"),
                outcome(t));
            phases(std::string(label) + "_phases", t, t.done_s);
            return true;
        };
        if (!walked_rescan("forced_rescan", true)) return 1;
        const fs::path added = add_root_folder(fs::canonical(dir), listed.first_folder);
        const bool added_ok = walked_rescan("new_folder_rescan", false);
        std::error_code ec;
        fs::remove_all(added, ec);
        if (!added_ok) return 1;
        const char* retag = std::getenv("VELMORA_BENCH_RETAG");
        if (!retag || !*retag) return 0;
        // The removal taken in first, so that the timed rescan sees the retag
        // only. Forced, so that nothing of the removal is left for it.
        if (const auto settle = timed_scan(library, artwork, sources, true); !settle.result) {
            std::cerr << "rescan after the added folder's removal failed: " << settle.result.error().message
                      << "\n";
            return 1;
        }
        return retag_rescan(library, artwork, sources, full, second, retag, phases, outcome);
    });
    if (code != 0) return code;
    if (!full_only) fmt::print("peak_rss_mb={:.1f}\n", peak_rss_mb());
    fmt::print("catalog: {}\n", catalog);
    return 0;
}

}  // namespace

// One scan into a given support folder: what bench/scan_recovery.sh times
// after a crash and after a full disk, next to a fresh one.
int scan_into(const fs::path& support, const fs::path& dir) {
    return with_library(support, [&](velmora::app::DesktopLibrary& library, LibraryParts& parts) {
        const auto t =
            timed_scan(library, parts.artwork, {{"bench", fs::canonical(dir).string(), std::nullopt}}, false);
        if (t.result)
            fmt::print("into: seconds={:.3f} tracks={}\n", t.done_s,
                       (*t.result)["total_tracks"].get<std::uint64_t>());
        else
            fmt::print("into: seconds={:.3f} error={}\n", t.done_s, t.result.error().message);
        return t.result ? 0 : 1;
    });
}

// The page browsing while a full scan runs: the first album page every
// 100 ms through the reader pool (each read counts as a page read in flight,
// so the scan's pacing sees it), timed from call to answer.
int browse(const fs::path& dir) {
    const int code = with_library({}, [&](velmora::app::DesktopLibrary& library, LibraryParts& parts) {
        auto& rt = parts.rt;
        std::atomic<bool> scanning{true};
        std::vector<double> ms;
        std::size_t failed = 0;
        std::thread reader([&] {
            while (scanning.load()) {
                const auto next = Clock::now() + std::chrono::milliseconds(100);
                std::promise<bool> done;
                const auto t0 = Clock::now();
                boost::asio::co_spawn(
                    rt.io(),
                    [&]() -> boost::asio::awaitable<void> {
                        auto r = co_await library.reads().get_albums(std::nullopt);
                        done.set_value(r.has_value());
                    },
                    boost::asio::detached);
                if (!done.get_future().get()) ++failed;
                ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                std::this_thread::sleep_until(next);
            }
        });
        const auto t =
            timed_scan(library, parts.artwork, {{"bench", fs::canonical(dir).string(), std::nullopt}}, false);
        scanning = false;
        reader.join();
        std::sort(ms.begin(), ms.end());
        auto pct = [&](double p) {
            return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))];
        };
        fmt::print(
            "browse: files={} scan_seconds={:.3f} reads={} failed_reads={} p50_ms={:.1f} p95_ms={:.1f} "
            "max_ms={:.1f} pauses={} (target p95 <= 100 ms)\n",
            count_audio_files(dir).files, t.done_s, ms.size(), failed, pct(0.50), pct(0.95),
            ms.empty() ? 0.0 : ms.back(), library.pacing().pauses_taken());
        if (!t.result) {
            std::cerr << "scan failed: " << t.result.error().message << "\n";
            return 1;
        }
        return 0;
    });
    fmt::print("load average: {}\n", [] {
        std::ifstream f("/proc/loadavg");
        std::string a, b, c;
        f >> a >> b >> c;
        return a + " " + b + " " + c;
    }());
    return code;
}

// The re-read of one album of the scanned source, next to a full scan and a
// forced rescan of it: the re-read reads the album's own directories only.
int reread(const fs::path& dir) {
    return with_library({}, [&](velmora::app::DesktopLibrary& library, LibraryParts& parts) {
        auto& artwork = parts.artwork;
        int code = 0;
        const std::vector<velmora::library::ScanSource> sources{
            {"bench", fs::canonical(dir).string(), std::nullopt}};
        // Wall and CPU seconds of one step, its background passes included.
        auto timed = [&](auto&& step) {
            const double cpu0 = cpu_seconds();
            const auto t0 = Clock::now();
            const bool ok = step();
            join_background(library);
            artwork.wait_thumbnails();
            return std::tuple{ok, std::chrono::duration<double>(Clock::now() - t0).count(),
                              cpu_seconds() - cpu0};
        };
        std::uint64_t tracks = 0;
        auto [full_ok, full_s, full_cpu] = timed([&] {
            auto r = library.scan().scan_sources(sources, false);
            if (r) tracks = (*r)["total_tracks"].get<std::uint64_t>();
            return r.has_value();
        });
        auto [forced_ok, forced_s, forced_cpu] =
            timed([&] { return library.scan().scan_sources(sources, true).has_value(); });
        if (!full_ok || !forced_ok) {
            std::cerr << "scan failed\n";
            return 1;
        }
        std::int64_t album = 0, album_tracks = 0;
        {
            auto engine = library.engine().local_core().ensure_local_core();
            if (engine) {
                auto conn = (*engine)->library().read_conn();
                if (auto id = conn->query_int("SELECT id FROM albums ORDER BY id LIMIT 1 OFFSET (SELECT "
                                              "COUNT(*) / 2 FROM albums)"))
                    album = *id;
                auto n = conn->query_int(
                    "SELECT COUNT(*) FROM tracks WHERE album_id = ?1 AND status = 'present'", {album});
                album_tracks = n ? *n : 0;
            }
            if (album == 0) {
                std::cerr << "no album to re-read\n";
                code = 1;
            }
        }
        std::vector<std::pair<double, double>> runs;
        std::uint64_t updated = 0;
        for (int i = 0; i < 3 && code == 0; ++i) {
            auto [ok, secs, cpu] = timed([&] {
                auto r = library.scan().reread_album(album);
                if (!r) std::cerr << "reread failed: " << r.error().message << "\n";
                if (r) updated = r->files_updated;
                return r.has_value();
            });
            if (!ok) code = 1;
            runs.emplace_back(secs, cpu);
        }
        if (code == 0) {
            std::sort(runs.begin(), runs.end());
            const auto [secs, cpu] = runs[runs.size() / 2];
            fmt::print("full_scan: files={} seconds={:.3f} cpu_seconds={:.3f}\n", tracks, full_s, full_cpu);
            fmt::print("forced_rescan: seconds={:.3f} cpu_seconds={:.3f}\n", forced_s, forced_cpu);
            fmt::print(
                "reread: album_tracks={} files_updated={} seconds={:.4f} cpu_seconds={:.4f} "
                "percent_of_full_scan={:.3f} percent_of_forced_rescan={:.3f} cpu_percent_of_full_scan={:.3f} "
                "(target <= 1 %)\n",
                album_tracks, updated, secs, cpu, 100.0 * secs / full_s, 100.0 * secs / forced_s,
                100.0 * cpu / full_cpu);
        }
        return code;
    });
}

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "into") return scan_into(argv[2], argv[3]);
    if (argc == 3 && std::string(argv[1]) == "browse") return browse(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "reread") return reread(argv[2]);
    const std::string mode = argc == 3 ? argv[1] : "";
    if (mode != "scan" && mode != "full" && mode != "taglib") {
        std::cerr << "usage: bench_scan_library scan|full|taglib|browse|reread DIR | into SUPPORT DIR\n";
        return 2;
    }
    const fs::path dir = argv[2];
    if (!fs::is_directory(dir)) {
        std::cerr << dir << " is not a folder\n";
        return 2;
    }
    return mode == "taglib" ? taglib_loop(dir) : scan(dir, mode == "full");
}
