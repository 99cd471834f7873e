// The serial path and its outcome policy: forced failures, parked parse
// failures, terminal hash failures, artwork conflicts, a handler that hangs
// (its late answer writes nothing) and a read-only catalog.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "engine/jobs/job_outcome.hpp"
#include "engine/jobs/parallel_drain.hpp"
#include "engine/jobs/tag_read_codes.hpp"
#include "jobs_test_support.hpp"
#include "support/eventually.hpp"

namespace velmora::engine::jobs {
namespace {

using namespace std::chrono_literals;
using test::Catalog;
using test::SizeHandler;

std::string job_state(const Catalog& c) {
    return c.strings(
        "SELECT status || '|' || attempt_count || '|' || IFNULL(last_error, '-') FROM scan_jobs")[0];
}

void insert(const Catalog& c, const std::string& type, const std::string& path) {
    c.exec("INSERT INTO scan_jobs (folder_id, file_path, job_type) VALUES (" + std::to_string(c.folder_id) +
           ", '" + path + "', '" + type + "')");
}

void run_all(const Catalog& c, const JobHandlers& h, const JobsTimings& t = {}) {
    for (int i = 0; i < 10; ++i) {
        auto tags = drain_jobs_serially(*c.lib, h, {c.folder_id}, t);
        auto aux = claim_auxiliary_job(*c.lib, h, t);
        ASSERT_TRUE(tags && aux);
        if (!*tags && !*aux) return;
    }
}

// The marker path is no audio file, so the ledger keeps no skip row for it.
TEST(JobOutcome, ForcedFailureOfTagReadsIsRetriedThenSkippedAndOfHashJobsSkippedAtOnce) {
    struct Case {
        const char* type;
        const char* state;
    } cases[] = {
        {"read_tags", "skipped|2|forced job failure"},
        {"hash_file", "skipped|0|forced job failure"},
    };
    for (const auto& k : cases) {
        Catalog c;
        insert(c, k.type, kForceFailPath);
        run_all(c, JobHandlers{.io = c.io});
        EXPECT_EQ(job_state(c), k.state) << k.type;
        EXPECT_EQ(c.count("SELECT COUNT(*) FROM scan_skips"), 0);
    }
}

// The failure's code decides: parse failures are parked at the third run,
// artwork time-outs and constraint failures are skipped at once, a busy
// database is retried. A text whose words match but whose code does not is
// decided by its code; the stored texts are the failures' own.
TEST(JobOutcome, PolicyByFailureCode) {
    const std::string malformed = "failed to read tags from x: malformed frame";
    struct Case {
        const char* type;
        std::string failure;
        std::string_view code;
        std::vector<std::string> states;  // after each run
        std::vector<std::string> skips;
    } cases[] = {
        {"read_tags",
         malformed,
         db::kTagParseCode,
         {"pending|1|" + malformed, "pending|2|" + malformed, "skipped|2|" + malformed},
         {"tag_parse_parked|tag_error"}},
        // Spent like any other failure: not parked.
        {"read_tags",
         malformed,
         db::kTagReadFailedCode,
         {"pending|1|" + malformed, "pending|2|" + malformed, "skipped|2|" + malformed},
         {"tag_read|tag_error"}},
        {"extract_artwork",
         "timed out after 195s",
         scanner::kIoTimedOutCode,
         {"skipped|0|timed out after 195s"},
         {"timeout|timeout"}},
        {"extract_artwork",
         "timed out after 195s",
         "io_error",
         {"skipped|0|timed out after 195s"},
         {"tag_parse|tag_error"}},
        {"extract_artwork",
         "UNIQUE constraint failed: artwork.hash",
         db::kArtworkHashConflictCode,
         {"skipped|0|UNIQUE constraint failed: artwork.hash"},
         {"artwork_dedup|tag_error"}},
        {"hash_file",
         "FOREIGN KEY constraint failed",
         db::kSqliteConstraintCode,
         {"skipped|0|FOREIGN KEY constraint failed"},
         {"constraint|tag_error"}},
        {"hash_file",
         "FOREIGN KEY constraint failed",
         "io_error",
         {"skipped|0|FOREIGN KEY constraint failed"},
         {"hash_error|tag_error"}},
        {"hash_file", "database is locked", db::kSqliteBusyCode, {"pending|1|database is locked"}, {}},
        {"read_tags",
         "UNIQUE constraint failed: tracks.file_id",
         db::kSqliteConstraintCode,
         {"skipped|0|UNIQUE constraint failed: tracks.file_id"},
         {"constraint|tag_error"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.type + (": " + k.failure) + " / " + std::string(k.code));
        Catalog c;
        insert(c, k.type, "/m/x.flac");
        for (const auto& expected : k.states) {
            auto job = c.strings("SELECT id FROM scan_jobs");
            ScanJob j{std::stoll(job[0]),
                      k.type,
                      c.folder_id,
                      std::nullopt,
                      "/m/x.flac",
                      c.count("SELECT attempt_count FROM scan_jobs"),
                      3};
            c.exec("UPDATE scan_jobs SET status = 'running'");
            ASSERT_TRUE(record_job_outcome(*c.lib, j, {k.failure, k.code}));
            EXPECT_EQ(job_state(c), expected);
        }
        EXPECT_EQ(c.strings("SELECT reason_code || '|' || category FROM scan_skips"), k.skips);
    }
    Catalog c;
    insert(c, "scan_file", "/m/x.flac");
    c.exec("UPDATE scan_jobs SET status = 'running'");
    run_claimed_job(*c.lib, JobHandlers{.io = c.io},
                    ScanJob{1, "scan_file", c.folder_id, std::nullopt, "/m/x.flac", 0, 3});
    EXPECT_EQ(job_state(c), "skipped|0|scan_file is handled by start_scan");
}

// A re-read of a file with a track that failed: where the file's content is
// no audio the reader takes, the track's old facts stop being current (its
// album counts it no more); a time-out or an I/O error keeps them, and the
// job is retried.
TEST(JobOutcome, AFailedReReadWithdrawsTheTrackOnlyWhenItsContentIsUnreadable) {
    struct Case {
        std::string_view code;
        const char* track;  // its status, then its album's count
    } cases[] = {
        {kUnreadableContentCode, "error|0"},     {kNoAudioFramesCode, "error|0"},
        {scanner::kIoTimedOutCode, "present|1"}, {"io_error", "present|1"},
        {db::kTagReadFailedCode, "present|1"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.code);
        Catalog c;
        c.add_files(1);
        const auto file = c.strings("SELECT id FROM files")[0];
        c.exec(
            "INSERT INTO albums (id, title, sort_title, track_count, created_at, updated_at) VALUES (1, 'A', "
            "'a', 1, 't', 't')");
        c.exec(
            "INSERT INTO tracks (file_id, title, sort_title, album_id, duration_ms, created_at, updated_at) "
            "VALUES (" +
            file + ", 't', 't', 1, 1000, 't', 't')");
        c.exec("INSERT INTO scan_jobs (folder_id, file_id, job_type, status) VALUES (" +
               std::to_string(c.folder_id) + ", " + file + ", 'read_tags', 'running')");
        DrainJobOutcome o;
        o.kind = DrainJobOutcome::Kind::TagReadFailed;
        o.job = ScanJob{std::stoll(c.strings("SELECT id FROM scan_jobs")[0]),
                        "read_tags",
                        c.folder_id,
                        std::stoll(file),
                        std::nullopt,
                        0,
                        3};
        o.file_id = std::stoll(file);
        o.mark_file = true;
        o.text = "failed to read tags";
        o.code = std::string(k.code);
        {
            auto w = c.lib->write_conn();
            ASSERT_TRUE(persist_job_result(w.conn(), o));
        }
        EXPECT_EQ(c.strings("SELECT status FROM files"), std::vector<std::string>{"error"});
        EXPECT_EQ(c.strings("SELECT t.status || '|' || a.track_count FROM tracks t JOIN albums a ON a.id = "
                            "t.album_id"),
                  std::vector<std::string>{k.track});
        EXPECT_EQ(job_state(c), "pending|1|failed to read tags");
    }
}

// A drain worker's job released without its writer's answer: its own lost
// answers, a busy database and time-outs of tag reads are retried; the rest
// is skipped as a time-out. The code decides, not the words.
TEST(JobOutcome, AbandonedWorkerJobByFailureCode) {
    const std::string closed = "parallel scan writer channel closed before ack";
    const std::string refused = "invalid job type: stale scan generation — persist refused";
    struct Case {
        const char* type;
        std::string failure;
        std::string_view code;
        bool retried;
    } cases[] = {
        {"hash_file", closed, kWriterChannelClosedCode, true},
        {"hash_file", closed, "invalid_job_type", false},
        {"read_tags", refused, kPersistRefusedCode, true},
        {"read_tags", refused, "invalid_job_type", false},
        {"read_tags", "database is locked", db::kSqliteBusyCode, true},
        {"read_tags", "timed out after 5s", scanner::kIoTimedOutCode, true},
        {"read_tags", "parallel scan writer ack timed out", kAckTimedOutCode, false},
        {"extract_artwork", "timed out after 5s", scanner::kIoTimedOutCode, false},
        {"hash_file", "FOREIGN KEY constraint failed", db::kSqliteConstraintCode, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.type + (": " + k.failure) + " / " + std::string(k.code));
        Catalog c;
        insert(c, k.type, "/m/x.flac");
        c.exec("UPDATE scan_jobs SET status = 'running'");
        ScanJob j{std::stoll(c.strings("SELECT id FROM scan_jobs")[0]),
                  k.type,
                  c.folder_id,
                  std::nullopt,
                  "/m/x.flac",
                  0,
                  3};
        ASSERT_TRUE(abandon_worker_job(*c.lib, j, {k.failure, k.code}));
        EXPECT_EQ(job_state(c), (k.retried ? "pending|1|" : "skipped|0|") + k.failure);
        EXPECT_EQ(c.strings("SELECT reason_code || '|' || category FROM scan_skips"),
                  k.retried ? std::vector<std::string>{} : std::vector<std::string>{"timeout|timeout"});
    }
}

// A handler that hangs past its time-out: the job is retried, and when the
// late answer finally comes it writes nothing.
TEST(JobOutcome, TimedOutHandlerCannotWriteAfterTheRetry) {
    Catalog c;
    c.add_files(1);
    auto handler = std::make_shared<SizeHandler>();
    std::atomic<bool> release{false};
    std::atomic<bool> returned{false};
    handler->on_work = [&](const ScanJob&) { velmora::test::eventually([&] { return release.load(); }); };
    JobsTimings t;
    t.read_tags_timeout = 100ms;
    auto ran = drain_jobs_serially(*c.lib, JobHandlers{.io = c.io, .read_tags = handler}, {c.folder_id}, t);
    ASSERT_TRUE(ran && *ran);
    EXPECT_EQ(job_state(c).rfind("pending|1|failed to read tags from ", 0), 0u) << job_state(c);
    EXPECT_NE(job_state(c).find("timed out after 0s"), std::string::npos);
    handler->on_work = [&](const ScanJob&) { returned = true; };
    release = true;
    while (!returned) {
        // The second run completes the job; the first one's answer is dropped.
        auto again =
            drain_jobs_serially(*c.lib, JobHandlers{.io = c.io, .read_tags = handler}, {c.folder_id}, t);
        ASSERT_TRUE(again);
        if (!*again) break;
    }
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM staged_tags"), 1);
    EXPECT_EQ(job_state(c).rfind("complete|1|", 0), 0u);
}

// A tag read spent on time-outs is skipped as "timeout"; one spent on
// another failure is "tag_read", though its file's name says "timed out".
TEST(JobOutcome, SpentTagReadIsSkippedForWhatItsFailureWas) {
    Catalog c;
    insert(c, "read_tags", "/m/hangs.flac");
    insert(c, "read_tags", "/m/timed out.flac");  // no such file
    auto handler = std::make_shared<SizeHandler>();
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto late = std::make_shared<std::atomic<int>>(0);
    handler->on_work = [release, late](const ScanJob& job) {
        if (job.file_path != "/m/hangs.flac") return;
        velmora::test::eventually([&] { return release->load(); });
        ++*late;
    };
    JobsTimings t;
    t.read_tags_timeout = 100ms;
    run_all(c, JobHandlers{.io = c.io, .read_tags = handler}, t);
    *release = true;
    EXPECT_TRUE(velmora::test::eventually([&] { return late->load() == 3; }));
    EXPECT_EQ(
        c.strings("SELECT file_path || '|' || reason_code || '|' || category FROM scan_skips ORDER BY "
                  "file_path"),
        (std::vector<std::string>{"/m/hangs.flac|timeout|timeout", "/m/timed out.flac|tag_read|tag_error"}));
}

// Blocks in open(2) of a FIFO without writer (a share that stopped
// answering), then writes to its own member: the tail of a late answer.
class HungHandler final : public JobHandler {
  public:
    HungHandler(std::filesystem::path fifo, std::shared_ptr<std::atomic<bool>> finished)
        : fifo_(std::move(fifo)), finished_(std::move(finished)) {}
    HandlerResult work(const ScanJob&) override {
        int fd = ::open(fifo_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        returned_ = true;
        finished_->store(returned_);
        return NothingToDo{};
    }
    db::LibStatus persist(db::Database&, const ScanJob&, const JobPayload&) override { return {}; }

  private:
    std::filesystem::path fifo_;
    std::shared_ptr<std::atomic<bool>> finished_;
    bool returned_ = false;
};

// The caller gives up on a hung handler and goes, with the handlers it was
// given: the late task still holds the handler it runs, so its tail touches
// nothing freed, and its answer writes nothing.
TEST(JobOutcome, ALateHandlerOutlivesItsCallerOnItsOwnShare) {
    Catalog c;
    c.add_files(1);
    const auto fifo = c.env.root() / "hung.flac";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto handler = std::make_shared<HungHandler>(fifo, finished);
    std::weak_ptr<HungHandler> held = handler;
    JobsTimings t;
    t.read_tags_timeout = 100ms;
    {
        JobHandlers handlers{.io = c.io, .read_tags = std::move(handler)};
        auto ran = drain_jobs_serially(*c.lib, handlers, {c.folder_id}, t);
        ASSERT_TRUE(ran && *ran);
    }
    EXPECT_NE(job_state(c).find("timed out after 0s"), std::string::npos) << job_state(c);
    EXPECT_FALSE(held.expired()) << "the late task does not own its handler";
    EXPECT_FALSE(finished->load());
    // A writer lets the blocked open return; the task ends and lets go.
    EXPECT_TRUE(velmora::test::eventually(
        [&] {
            int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            return held.expired();
        },
        std::chrono::seconds(60), 5ms));
    EXPECT_TRUE(finished->load());
    EXPECT_EQ(job_state(c).rfind("pending|1|", 0), 0u) << job_state(c);
}

TEST(JobOutcome, ReadOnlyCatalogEndsTheClaimLoopWithAnError) {
    Catalog c;
    c.add_files(1);
    auto ro = db::LocalLibrary::open_read_only(c.lib->config());
    ASSERT_TRUE(ro);
    auto r = drain_jobs_serially(*ro, JobHandlers{.io = c.io}, {c.folder_id});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid job type: catalog is read-only — jobs cannot be claimed");
}

}  // namespace
}  // namespace velmora::engine::jobs
