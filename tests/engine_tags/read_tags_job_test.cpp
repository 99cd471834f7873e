// The read-tags job against a real catalog and real files.
#include "engine/tags/read_tags_job.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "engine/scanner/progress.hpp"
#include "engine/tags/extract.hpp"
#include "engine/tags/probe_runner.hpp"
#include "engine/tags/tag_reading.hpp"
#include "engine/tags/tag_scan_state.hpp"
#include "support/eventually.hpp"
#include "support/tag_fixtures.hpp"
#include "tags_test_support.hpp"

namespace velmora::engine::tags {
namespace {

namespace fs = std::filesystem;

struct Fixture {
    explicit Fixture(TagExtractor extractor = {}) : jobs(*cat.lib, state, probes, {}, std::move(extractor)) {}
    test::Catalog cat;
    TagScanState state;
    ProbeRunner probes;
    ReadTagsJobs jobs;

    StagedTrackTags staged(std::int64_t file_id) const {
        auto rows =
            cat.strings("SELECT tags_json FROM staged_tags WHERE file_id = " + std::to_string(file_id));
        if (rows.size() != 1) throw std::runtime_error("no staged row");
        return *decode_staged_track_tags(rows[0]);
    }
};

TEST(IntegrationReadTagsJob, StagesTheRecordWithPathFallbacksAndASnapshot) {
    Fixture f;
    fs::path album = f.cat.music / "Some Album";
    auto tagged = velmora::test::make_plain_audio(album, "01 Tagged", "flac");
    velmora::test::write_tags(tagged, velmora::test::TagStyle::Vorbis, {{"title", "Real"}, {"artist", "X"}});
    auto bare = velmora::test::make_plain_audio(album, "02 Bare", "flac");
    auto id1 = f.cat.add_file(tagged), id2 = f.cat.add_file(bare);
    ASSERT_TRUE(f.jobs.run_read_tags_job(id1, std::nullopt));
    ASSERT_TRUE(f.jobs.run_read_tags_job(std::nullopt, bare.string()));  // found by its path key
    auto a = f.staged(id1), b = f.staged(id2);
    EXPECT_EQ(a.title, std::optional<std::string>("Real"));
    EXPECT_EQ(a.album, std::optional<std::string>("Some Album"));
    EXPECT_EQ(a.album_artist, std::optional<std::string>("X"));
    EXPECT_TRUE(a.album_artist_is_synthetic);
    EXPECT_EQ(b.title, std::optional<std::string>("02 Bare"));
    EXPECT_EQ(b.artists, std::vector<std::string>{"Unknown Artist"});
    EXPECT_EQ(b.sample_rate, 44100);
    auto snaps = f.state.snapshot_copy();
    ASSERT_TRUE(snaps.contains(tagged.string()));
    EXPECT_EQ(snaps[tagged.string()].album_title, "Some Album");
    EXPECT_EQ(snaps[tagged.string()].artists, std::vector<std::string>{"X"});
    EXPECT_FALSE(snaps[tagged.string()].album_artist.has_value());
    // A second read replaces the row.
    velmora::test::write_tags(tagged, velmora::test::TagStyle::Vorbis, {{"title", "Renamed"}});
    ASSERT_TRUE(f.jobs.run_read_tags_job(id1, std::nullopt));
    EXPECT_EQ(f.staged(id1).title, std::optional<std::string>("Renamed"));
    EXPECT_EQ(f.cat.count("SELECT COUNT(*) FROM staged_tags"), 2);
    EXPECT_GT(f.state.tag_read_time_ns.load(), 0u);
}

TEST(IntegrationReadTagsJob, FailuresRescueAiffAndWavAndMarkTheRest) {
    // TagLib accepts even empty RIFF files; every read here fails the way a
    // damaged file does, or panics.
    Fixture f([](const fs::path& p, TagWarningSession*) -> db::LibResult<StagedTrackTags> {
        if (p.extension() == ".m4a") throw std::runtime_error("reader fault");
        return std::unexpected(tag_read_error(p, "invalid file"));
    });
    fs::path d = f.cat.music / "Broken";
    fs::create_directories(d);
    velmora::test::write_bytes(d / "a.aif", {'F', 'O', 'R', 'M', 0, 0});
    velmora::test::write_bytes(d / "b.wav", {'R', 'I', 'F', 'F', 0, 0});
    velmora::test::write_bytes(d / "c.m4a", {});
    fs::create_directories(d / "dir.flac");
    auto aif = f.cat.add_file(d / "a.aif"), wav = f.cat.add_file(d / "b.wav"),
         m4a = f.cat.add_file(d / "c.m4a"), dir = f.cat.add_file(d / "dir.flac");
    ASSERT_TRUE(f.jobs.run_read_tags_job(aif, std::nullopt));
    ASSERT_TRUE(f.jobs.run_read_tags_job(wav, std::nullopt));
    auto a = f.staged(aif), w = f.staged(wav);
    EXPECT_EQ(a.title, std::optional<std::string>("a"));
    EXPECT_EQ(a.album, std::optional<std::string>("Broken"));
    EXPECT_FALSE(a.container.has_value());
    EXPECT_EQ(w.container, std::optional<std::string>("wav"));

    auto r = f.jobs.run_read_tags_job(m4a, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("failed to read tags from " + (d / "c.m4a").string()));
    EXPECT_NE(r.error().text().find("tag read panicked: reader fault"), std::string::npos);
    EXPECT_EQ(f.cat.strings("SELECT status || ':' || error_message FROM files WHERE id = " +
                            std::to_string(m4a))[0],
              "error:" + r.error().text());
    EXPECT_EQ(test::Events::matching("tag read panicked — file skipped").size(), 1u);

    auto rd = f.jobs.run_read_tags_job(dir, std::nullopt);
    ASSERT_FALSE(rd);
    EXPECT_EQ(rd.error().text(),
              "failed to read tags from " + (d / "dir.flac").string() + ": path is not a regular file");
    EXPECT_EQ(f.cat.strings("SELECT status FROM files WHERE id = " + std::to_string(dir))[0], "present");

    auto none = f.jobs.run_read_tags_job(std::nullopt, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "invalid path: <missing job file>");
}

TEST(IntegrationReadTagsJob, DrainWriterStagesCompletesAndLogsTheGateOnce) {
    Fixture f;
    auto p1 = velmora::test::make_plain_audio(f.cat.music, "one", "flac");
    auto p2 = velmora::test::make_plain_audio(f.cat.music, "two", "flac");
    auto id1 = f.cat.add_file(p1), id2 = f.cat.add_file(p2);
    f.cat.exec("INSERT INTO scan_jobs (folder_id, file_id, file_path, job_type, status) VALUES (" +
               std::to_string(f.cat.folder_id) + ", " + std::to_string(id1) + ", '" + p1.string() +
               "', 'read_tags', 'running'), (" + std::to_string(f.cat.folder_id) + ", " +
               std::to_string(id2) + ", '" + p2.string() + "', 'read_tags', 'running')");
    auto o1 = f.jobs.run_read_tags_job_parallel(id1, std::nullopt);
    auto o2 = f.jobs.run_read_tags_job_parallel(id2, std::nullopt);
    ASSERT_TRUE(o1 && o2);
    test::Events::clear();
    for (auto [job, o] : {std::pair{1, &*o1}, std::pair{2, &*o2}}) {
        auto w = f.cat.lib->write_conn();
        auto tx = db::Transaction::begin(w.conn());
        ASSERT_TRUE(f.jobs.finish_read_tags_job(w.conn(), job, f.cat.folder_id, *o));
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(f.cat.count("SELECT COUNT(*) FROM staged_tags"), 2);
    EXPECT_EQ(f.cat.count("SELECT COUNT(*) FROM scan_jobs WHERE status = 'complete'"), 2);
    EXPECT_EQ(test::Events::matching("folder materialize gate").size(), 1u);
}

TEST(IntegrationReadTagsJob, StuckReadsTimeOutAndTheFolderStopsStartingThreads) {
    test::Catalog cat;
    TagScanState state;
    ProbeRunner probes(ProbeTimings{.max_outstanding_per_source = 1});
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    ReadTagsJobs jobs(*cat.lib, state, probes, ReadTagsTimings{.read_timeout = std::chrono::seconds(1)},
                      [gate](const fs::path& p, TagWarningSession*) -> db::LibResult<StagedTrackTags> {
                          gate.wait();
                          return std::unexpected(tag_read_error(p, "late"));
                      });
    velmora::test::write_bytes(cat.music / "a.flac", {1});
    velmora::test::write_bytes(cat.music / "b.flac", {1});
    auto a = cat.add_file(cat.music / "a.flac"), b = cat.add_file(cat.music / "b.flac");
    test::Events::clear();
    auto stuck = jobs.run_read_tags_job(a, std::nullopt);
    ASSERT_FALSE(stuck);
    EXPECT_TRUE(stuck.error().text().ends_with(": tag read timed out after 1s")) << stuck.error().text();
    auto warn = test::Events::matching("tag read timed out — file skipped");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].fields["network"], "false");
    EXPECT_EQ(cat.strings("SELECT status FROM files WHERE id = " + std::to_string(a))[0], "error");
    auto refused = jobs.run_read_tags_job(b, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("still blocked"), std::string::npos) << refused.error().text();
    EXPECT_EQ(cat.strings("SELECT status FROM files WHERE id = " + std::to_string(b))[0], "present");
    release.set_value();
}

// One call after another runs on one thread; a thread stuck in a call is
// not handed the next one.
TEST(ProbeRunner, CallsThatReturnedLeaveTheirThreadForTheNext) {
    ProbeRunner runner;
    using R = std::expected<int, std::string>;
    auto err = [](std::string t) { return t; };
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ((runner.run<int, std::string>)(
                      "s", std::chrono::seconds(30), [i] { return R(i); }, err),
                  R(i));
    EXPECT_EQ(runner.threads_started(), 1u);

    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    auto stuck = (runner.run<int, std::string>)(
        "s", std::chrono::milliseconds(1),
        [gate] {
            gate.wait();
            return R(1);
        },
        err);
    EXPECT_FALSE(stuck);
    EXPECT_EQ((runner.run<int, std::string>)(
                  "s", std::chrono::seconds(30), [] { return R(5); }, err),
              R(5));
    EXPECT_EQ(runner.threads_started(), 2u);
    release.set_value();
}

TEST(ProbeRunner, AnswersTimesOutDisconnectsAndBoundsStuckProbes) {
    ProbeRunner runner(ProbeTimings{.max_outstanding_per_source = 1});
    using R = std::expected<int, std::string>;
    auto err = [](std::string t) { return t; };
    EXPECT_EQ((runner.run<int, std::string>)(
                  "s", std::chrono::seconds(5), [] { return R(7); }, err),
              R(7));
    EXPECT_EQ((runner.run<int, std::string>)(
                  "s", std::chrono::seconds(5), [] { return R(std::unexpected("own")); }, err),
              R(std::unexpected("own")));
    EXPECT_EQ((runner.run<int, std::string>)(
                  "s", std::chrono::seconds(5), []() -> R { throw std::runtime_error("x"); }, err),
              R(std::unexpected(kIoWorkerDisconnected)));

    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    auto stuck = (runner.run<int, std::string>)(
        "s", std::chrono::seconds(1),
        [gate] {
            gate.wait();
            return R(1);
        },
        err);
    EXPECT_EQ(stuck, R(std::unexpected("timed out after 1s")));
    EXPECT_EQ(runner.outstanding("s"), 1u);
    auto refused = (runner.run<int, std::string>)(
        "s", std::chrono::seconds(5), [] { return R(2); }, err);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("still blocked"), std::string::npos);
    // Another source is not held up.
    EXPECT_EQ((runner.run<int, std::string>)(
                  "other", std::chrono::seconds(5), [] { return R(3); }, err),
              R(3));
    release.set_value();
    velmora::test::eventually([&] { return runner.outstanding("s") == 0; });
    EXPECT_EQ((runner.run<int, std::string>)(
                  "s", std::chrono::seconds(5), [] { return R(4); }, err),
              R(4));
}

}  // namespace
}  // namespace velmora::engine::tags

namespace velmora::engine::tags {
namespace {

TEST(IntegrationTagReading, ScanHooksResetTheSessionAndTheFolderView) {
    test::Catalog cat;
    scanner::ScanProgress progress;
    TagReading reading(*cat.lib, progress);
    auto p = velmora::test::make_plain_audio(cat.music / "A", "one", "flac");
    auto id = cat.add_file(p);
    reading.on_scan_start();
    ASSERT_TRUE(reading.jobs().run_read_tags_job(id, std::nullopt));
    EXPECT_TRUE(reading.state().has_snapshot(p.string()));
    reading.state().warnings().record_tag_warning("c", std::nullopt, "d");
    test::Events::clear();
    reading.on_scan_end();
    EXPECT_EQ(test::Events::matching("tag_warn_summary class=c count=1").size(), 1u);
    reading.on_folder_scan_start();
    EXPECT_FALSE(reading.state().has_snapshot(p.string()));
    auto stats = reading.materializer().materialize_staged_on_startup();
    ASSERT_TRUE(stats) << stats.error().text();
    EXPECT_EQ(stats->staged_rows, 1u);
    EXPECT_EQ(cat.strings("SELECT title FROM albums")[0], "A");
}

}  // namespace
}  // namespace velmora::engine::tags
