// The job queue and the parallel drain with the real read-tags handler: a
// scan of tagged FLAC files queues one job per file, and the drain with 1, 4
// and 8 workers stages the same tags as the serial path.
#include <gtest/gtest.h>

#include "engine/db/local_library.hpp"
#include "engine/jobs/folder_scan.hpp"
#include "engine/jobs/job_outcome.hpp"
#include "engine/jobs/parallel_drain.hpp"
#include "engine/scanner/progress.hpp"
#include "engine/scanner/walk_prep.hpp"
#include "engine/tags/read_tags_handler.hpp"
#include "engine/tags/tag_reading.hpp"
#include "support/audio_fixtures.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

namespace velmora::engine::tags {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> staged_after_drain(const fs::path& music, int workers) {
    scanner::HelperThreads io(scanner::kIoHelperThreadName, scanner::IoHelperTimings{}.stop_wait);
    velmora::test::TempEnv env;
    auto lib = db::LocalLibrary::create(db::LibraryConfig::for_support_dir(env.support()));
    EXPECT_TRUE(lib);
    auto folder = lib->add_folder(music, std::nullopt);
    EXPECT_TRUE(folder);
    scanner::ScanProgress progress;
    auto run = jobs::start_scan(*lib, progress, io, folder->id, true);
    EXPECT_TRUE(run) << run.error().text();
    EXPECT_EQ(*lib->read_conn()->query_int("SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'read_tags'"),
              12);
    TagReading reading(*lib, progress);
    jobs::JobHandlers handlers{.io = io, .read_tags = std::make_shared<ReadTagsJobHandler>(reading.jobs())};
    jobs::JobsTimings t;
    t.writer_flush = 20ms;
    if (workers == 0) {
        while (true) {
            auto r = jobs::drain_jobs_serially(*lib, handlers, {folder->id}, t);
            EXPECT_TRUE(r);
            if (!r || !*r) break;
        }
    } else {
        auto set = std::make_shared<jobs::FolderSet>();
        jobs::enroll_folder(*set, folder->id);
        jobs::ParallelDrainConfig config;
        config.workers = static_cast<std::uint32_t>(workers);
        auto totals = jobs::run_parallel_drain(*lib, set, config, handlers, 120s, 10s, t);
        EXPECT_TRUE(totals) << totals.error().text();
    }
    EXPECT_EQ(*lib->read_conn()->query_int("SELECT COUNT(*) FROM scan_jobs WHERE status <> 'complete'"), 0);
    auto conn = lib->read_conn();
    auto st = conn->prepare(
        "SELECT f.relative_path || '|' || s.tags_json FROM staged_tags s JOIN files f ON f.id = s.file_id "
        "ORDER BY "
        "f.relative_path");
    std::vector<std::string> out;
    while (*st->step()) out.push_back(st->text(0));
    return out;
}

TEST(IntegrationReadTagsDrain, WorkersStageTheTagsOfTheSerialPath) {
    velmora::test::TempEnv env;
    auto music = env.root() / "music";
    for (int i = 0; i < 12; ++i) {
        velmora::test::AudioSpec spec;
        spec.seconds = 0.2;
        spec.tags = {{"title", "Song " + std::to_string(i)},
                     {"artist", "Band"},
                     {"album", "Record " + std::to_string(i / 6)},
                     {"track", std::to_string(i % 6 + 1)}};
        velmora::test::make_audio(music / ("Album" + std::to_string(i / 6)), "t" + std::to_string(i), spec);
    }
    auto serial = staged_after_drain(music, 0);
    ASSERT_EQ(serial.size(), 12u);
    EXPECT_NE(serial[0].find("Song 0"), std::string::npos) << serial[0];
    for (int workers : {1, 4, 8})
        EXPECT_EQ(staged_after_drain(music, workers), serial) << workers << " workers";
}

// Albums of one tagged file each, scanned, every file handed to the tag
// read for its artwork probe; `drain` runs one worker over them.
struct HandedAlbums {
    explicit HandedAlbums(int albums) {
        for (int i = 0; i < albums; ++i) {
            velmora::test::AudioSpec spec;
            spec.seconds = 0.2;
            spec.tags = {{"title", "Song"}, {"artist", "Band"}, {"album", "Record " + std::to_string(i)}};
            velmora::test::make_audio(music / ("Album" + std::to_string(i)), "t", spec);
        }
        folder_id = lib.add_folder(music, std::nullopt)->id;
        if (!jobs::start_scan(lib, progress, io, folder_id, true)) throw std::runtime_error("scan failed");
        auto conn = lib.read_conn();
        auto st = conn->prepare("SELECT absolute_path FROM files");
        while (*st->step()) cache->hand_to_tag_read(st->text(0));
    }
    // The album folder's last character: the picture's one byte.
    static std::uint8_t album_of(const fs::path& file) {
        return std::uint8_t(file.parent_path().string().back());
    }
    static std::optional<scanner::WalkArtworkProbe> probe_of(const scanner::Picture& p) {
        scanner::WalkArtworkProbe w;
        w.source = p.source;
        w.mime_type = p.mime_type;
        w.hash = "hash-" + std::to_string(p.data.front());
        w.artwork_file_path = "/covers/" + w.hash;
        return w;
    }
    db::LibResult<jobs::DrainTotals> drain(std::size_t claim_batch) {
        TagReading reading(lib, progress);
        jobs::JobHandlers handlers{.io = io,
                                   .read_tags = std::make_shared<ReadTagsJobHandler>(
                                       reading.jobs(), HandedArtworkProbes{hooks, cache})};
        auto set = std::make_shared<jobs::FolderSet>();
        jobs::enroll_folder(*set, folder_id);
        jobs::JobsTimings t;
        t.writer_flush = 20ms;
        t.claim_batch = claim_batch;
        return jobs::run_parallel_drain(lib, set, {.workers = 1}, handlers, 120s, 10s, t);
    }
    std::int64_t count(const std::string& sql) { return *lib.read_conn()->query_int(sql); }
    std::int64_t parked_folder_art() {
        return count(
            "SELECT COUNT(DISTINCT w.hash) FROM walk_file_artwork w JOIN staged_tags s ON s.file_id = "
            "w.file_id "
            "WHERE w.source = 'folder'");
    }

    velmora::test::TempEnv env;
    fs::path music = env.root() / "music";
    scanner::HelperThreads io{scanner::kIoHelperThreadName, scanner::IoHelperTimings{}.stop_wait};
    db::LocalLibrary lib = *db::LocalLibrary::create(db::LibraryConfig::for_support_dir(env.support()));
    std::int64_t folder_id = 0;
    scanner::ScanProgress progress;
    std::shared_ptr<scanner::WalkArtProbeCache> cache = std::make_shared<scanner::WalkArtProbeCache>();
    std::shared_ptr<scanner::WalkArtworkHooks> hooks = std::make_shared<scanner::WalkArtworkHooks>();
};

// A handed file's artwork probe (hashing, thumbnail and cover files, each
// synced) runs beside the reads: one worker reads the next file of its run
// meanwhile, and each probe is parked with its file's tags.
TEST(IntegrationReadTagsDrain, AWorkerReadsOnWhileAHandedFilesArtworkProbeRuns) {
    HandedAlbums h(2);
    auto picked = std::make_shared<std::atomic<int>>(0);
    auto probes_waited_in_vain = std::make_shared<std::atomic<int>>(0);
    h.hooks->harvest_sidecar_covers = [picked](const fs::path& file) {
        ++*picked;
        return db::LibResult<std::optional<scanner::Picture>>(
            scanner::Picture{"folder", "image/jpeg", {HandedAlbums::album_of(file)}});
    };
    h.hooks->probe_artwork_picture = [picked, probes_waited_in_vain](const db::LocalLibrary&,
                                                                     const scanner::Picture& p) {
        // The first probe ends only once the worker has read the other file.
        if (!velmora::test::eventually([&] { return picked->load() == 2; }, 30s)) ++*probes_waited_in_vain;
        return HandedAlbums::probe_of(p);
    };
    auto totals = h.drain(jobs::JobsTimings{}.claim_batch);
    ASSERT_TRUE(totals) << totals.error().text();
    EXPECT_EQ(totals->processed, 2u);
    EXPECT_EQ(probes_waited_in_vain->load(), 0);
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM scan_jobs WHERE status <> 'complete'"), 0);
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM staged_tags"), 2);
    EXPECT_EQ(h.parked_folder_art(), 2);
}

// A run whose handed file's artwork probe still runs when the run's reads
// are done does not hold its worker: the worker claims and reads its next
// runs, and the late result is committed with a later one, its artwork parked.
TEST(IntegrationReadTagsDrain, ALateArtworkProbeGoesWithALaterRunOfItsWorker) {
    HandedAlbums h(6);
    // Only the first claimed file's folder has a cover: one file of an album is handed.
    const auto first = HandedAlbums::album_of(std::get<std::string>(**h.lib.read_conn()->query_value(
        "SELECT f.absolute_path FROM scan_jobs j JOIN files f ON f.id = j.file_id ORDER BY j.id LIMIT 1")));
    h.hooks->harvest_sidecar_covers =
        [first](const fs::path& file) -> db::LibResult<std::optional<scanner::Picture>> {
        if (HandedAlbums::album_of(file) != first) return std::nullopt;
        return scanner::Picture{"folder", "image/jpeg", {first}};
    };
    auto waited_in_vain = std::make_shared<std::atomic<int>>(0);
    h.hooks->probe_artwork_picture = [waited_in_vain](const db::LocalLibrary& l, const scanner::Picture& p) {
        // The probe ends only once its worker has claimed the last of three runs.
        auto pending = [&] {
            return *l.read_conn()->query_int(
                "SELECT COUNT(*) FROM scan_jobs WHERE status = 'pending' AND job_type = 'read_tags'");
        };
        if (!velmora::test::eventually([&] { return pending() == 0; }, 30s)) ++*waited_in_vain;
        return HandedAlbums::probe_of(p);
    };
    auto totals = h.drain(2);
    ASSERT_TRUE(totals) << totals.error().text();
    EXPECT_EQ(totals->processed, 6u);
    EXPECT_EQ(waited_in_vain->load(), 0);
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM scan_jobs WHERE status <> 'complete'"), 0);
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM staged_tags"), 6);
    EXPECT_EQ(h.parked_folder_art(), 1);
}

}  // namespace
}  // namespace velmora::engine::tags
