#include "engine/db/wal_checkpointer.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "core/engine_event.hpp"
#include "core/runtime.hpp"

namespace velmora::engine::db {

namespace {
constexpr const char* kTarget = "velmora_local::db";
// The longest a commit waits for the thread's restart: a checkpoint already
// under way on the thread is finished first.
constexpr std::chrono::seconds kRestartAwaitLimit{1};
}  // namespace

WalCheckpointer::WalCheckpointer(std::filesystem::path db_path, ConnectionTimings timings,
                                 int threshold_frames, int restart_frames)
    : db_path_(std::move(db_path)),
      timings_(timings),
      threshold_frames_(threshold_frames),
      restart_frames_(restart_frames) {
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

WalCheckpointer::~WalCheckpointer() = default;

void WalCheckpointer::attach(Database& writer) {
    if (writer.is_open()) sqlite3_wal_hook(writer.raw(), &WalCheckpointer::on_commit, this);
}

void WalCheckpointer::detach(Database& writer) {
    if (writer.is_open()) sqlite3_wal_autocheckpoint(writer.raw(), kSqliteThresholdFrames);
}

std::uint64_t WalCheckpointer::checkpoints() const {
    std::lock_guard lk(m_);
    return checkpoints_;
}

std::uint64_t WalCheckpointer::restarts() const {
    std::lock_guard lk(m_);
    return restarts_;
}

std::uint64_t WalCheckpointer::restart_tries() const {
    std::lock_guard lk(m_);
    return restarts_tried_;
}

bool WalCheckpointer::restart_waiting() const {
    std::lock_guard lk(m_);
    return restarts_asked_ > restarts_tried_;
}

bool WalCheckpointer::inline_fallback() const {
    std::lock_guard lk(m_);
    return fallback_;
}

std::vector<WalCheckpointer::WriterCommits> WalCheckpointer::commits_by_writer() const {
    std::lock_guard lk(m_);
    return commits_;
}

std::uint64_t WalCheckpointer::copied_frames() const {
    std::lock_guard lk(m_);
    return copied_frames_;
}

void WalCheckpointer::count_copied(int log_frames, int backfilled) {
    // SQLite answers how much of the log is backfilled so far: a shorter log
    // than at the last checkpoint was started again meanwhile.
    if (log_frames < backfilled_log_ || backfilled < backfilled_) backfilled_ = 0;
    if (backfilled > backfilled_) copied_frames_ += static_cast<std::uint64_t>(backfilled - backfilled_);
    backfilled_ = std::max(backfilled, 0);
    backfilled_log_ = log_frames;
}

int WalCheckpointer::peak_log_frames() const {
    std::lock_guard lk(m_);
    return peak_log_frames_;
}

void WalCheckpointer::count_commit(int frames) {
    peak_log_frames_ = std::max(peak_log_frames_, frames);
    // A log shorter than at the last commit was started again by this one.
    const int written = frames > last_commit_frames_ ? frames - last_commit_frames_ : frames;
    last_commit_frames_ = frames;
    const std::string writer = core::current_thread_name();
    auto it =
        std::find_if(commits_.begin(), commits_.end(), [&](const auto& w) { return w.writer == writer; });
    if (it == commits_.end()) it = commits_.insert(commits_.end(), WriterCommits{writer});
    ++it->commits;
    it->log_frames += static_cast<std::uint64_t>(written);
}

// Runs on the committing thread, inside its commit: it only hands the work on.
int WalCheckpointer::on_commit(void* self, sqlite3* db, const char* schema, int frames) {
    auto* c = static_cast<WalCheckpointer*>(self);
    bool inline_now = false;
    {
        std::unique_lock lk(c->m_);
        c->count_commit(frames);
        // A log that readers keep from starting again stays past the
        // threshold: asked at every commit, the checkpoints copied the same
        // hot pages and synced the catalog over and over for a few frames
        // each. Asked again only once the log has grown by the threshold
        // (or has started again), each copies a threshold's worth. Every
        // commit appends a frame: a log no longer than at the last ask has
        // started again, even one that has reached the same length.
        if (frames <= c->asked_at_frames_) c->asked_at_frames_ = 0;
        if (c->restart_due(frames)) {
            c->await_restart(lk, frames);
            return SQLITE_OK;
        }
        if (frames < c->asked_at_frames_ + c->threshold_frames_) return SQLITE_OK;
        c->asked_at_frames_ = frames;
        inline_now = c->fallback_;
        c->due_ = !inline_now;
    }
    if (inline_now) {
        // As SQLite's own hook does; a busy checkpoint is tried at the next commit.
        (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return SQLITE_OK;
    }
    c->cv_.notify_one();
    return SQLITE_OK;
}

bool WalCheckpointer::restart_due(int frames) {
    if (frames < restart_frames_) next_restart_at_ = 0;
    if (fallback_ || !running_ || restart_frames_ <= 0) return false;
    return frames >= restart_frames_ && frames >= next_restart_at_;
}

// The committing thread holds the write lock of the library: while it waits
// here no write of this process can append to the log.
void WalCheckpointer::await_restart(std::unique_lock<std::mutex>& lk, int frames) {
    const std::uint64_t ticket = ++restarts_asked_;
    // The restart copies the whole log: no passive one is due before the
    // log has grown by another threshold.
    asked_at_frames_ = restart_asked_at_frames_ = frames;
    restart_due_ = true;
    cv_.notify_one();
    // Bounded all the same: a commit after the wait meets a restart still
    // under way as any busy lock, through its busy handler.
    restarted_cv_.wait_for(lk, kRestartAwaitLimit,
                           [&] { return restarts_tried_ >= ticket || !running_ || fallback_; });
}

void WalCheckpointer::restart(Database& conn) {
    int log_frames = 0;
    int copied = 0;
    const int rc =
        sqlite3_wal_checkpoint_v2(conn.raw(), "main", SQLITE_CHECKPOINT_RESTART, &log_frames, &copied);
    std::lock_guard lk(m_);
    count_copied(log_frames, copied);
    // A log started again is backfilled from its beginning.
    if (rc == SQLITE_OK) backfilled_ = 0;
    const int frames = std::max(log_frames, restart_asked_at_frames_);
    ++restarts_tried_;
    if (rc == SQLITE_OK) {
        ++restarts_;
        // Should a reader slip in before the next commit, the log goes on
        // growing: tried again a threshold later.
        next_restart_at_ = frames + threshold_frames_;
    } else {
        next_restart_at_ = frames + std::max(threshold_frames_, frames / 2);
        VEVENT_DEBUG(kTarget, "wal restart checkpoint busy",
                     {{"frames", std::to_string(frames)}, {"copied", std::to_string(copied)}});
    }
    restarted_cv_.notify_all();
}

void WalCheckpointer::run(std::stop_token stop) {
    core::set_thread_name("wal-checkpoint");
    std::optional<Database> conn;
    // A committer waiting for a restart is let go however the thread ends.
    struct Ended {
        WalCheckpointer& c;
        ~Ended() {
            std::lock_guard lk(c.m_);
            c.running_ = false;
            c.restarted_cv_.notify_all();
        }
    } ended{*this};
    for (;;) {
        bool restart_now = false;
        {
            std::unique_lock lk(m_);
            if (!cv_.wait(lk, stop, [&] { return due_ || restart_due_; })) return;
            restart_now = restart_due_;
            due_ = restart_due_ = false;
        }
        if (!conn) {
            auto opened = open_write_connection(db_path_, timings_);
            if (!opened) {
                VEVENT_WARN(kTarget, "wal checkpoint connection failed to open; commits checkpoint inline",
                            {{"error", opened.error().text()}});
                std::lock_guard lk(m_);
                fallback_ = true;
                return;
            }
            conn.emplace(std::move(*opened));
            // Passive checkpoints wait for nobody; only a restart waits.
            (void)conn->set_busy_timeout(kRestartWaitMs);
        }
        if (restart_now) {
            restart(*conn);
            continue;
        }
        // Passive: it never waits for readers or the writer; what it cannot
        // copy now waits for a later commit's wake-up.
        int log_frames = 0;
        int backfilled = 0;
        if (sqlite3_wal_checkpoint_v2(conn->raw(), "main", SQLITE_CHECKPOINT_PASSIVE, &log_frames,
                                      &backfilled) != SQLITE_OK) {
            VEVENT_DEBUG(kTarget, "wal checkpoint failed", {{"error", sqlite3_errmsg(conn->raw())}});
            continue;
        }
        std::lock_guard lk(m_);
        ++checkpoints_;
        count_copied(log_frames, backfilled);
    }
}

}  // namespace velmora::engine::db
