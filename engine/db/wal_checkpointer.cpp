#include "engine/db/wal_checkpointer.hpp"

#include <sqlite3.h>

#include <optional>
#include <utility>

#include "core/engine_event.hpp"
#include "core/runtime.hpp"

namespace velmora::engine::db {

namespace {
constexpr const char* kTarget = "velmora_local::db";
}  // namespace

WalCheckpointer::WalCheckpointer(std::filesystem::path db_path, ConnectionTimings timings,
                                 int threshold_frames)
    : db_path_(std::move(db_path)), timings_(timings), threshold_frames_(threshold_frames) {
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

WalCheckpointer::~WalCheckpointer() = default;

void WalCheckpointer::attach(Database& writer) {
    if (writer.is_open()) sqlite3_wal_hook(writer.raw(), &WalCheckpointer::on_commit, this);
}

void WalCheckpointer::detach(Database& writer) {
    if (writer.is_open()) sqlite3_wal_autocheckpoint(writer.raw(), kDefaultThresholdFrames);
}

std::uint64_t WalCheckpointer::checkpoints() const {
    std::lock_guard lk(m_);
    return checkpoints_;
}

bool WalCheckpointer::inline_fallback() const {
    std::lock_guard lk(m_);
    return fallback_;
}

// Runs on the committing thread, inside its commit: it only hands the work on.
int WalCheckpointer::on_commit(void* self, sqlite3* db, const char* schema, int frames) {
    auto* c = static_cast<WalCheckpointer*>(self);
    bool inline_now = false;
    {
        std::lock_guard lk(c->m_);
        // A log that readers keep from starting again stays past the
        // threshold: asked at every commit, the checkpoints copied the same
        // hot pages and synced the catalog over and over for a few frames
        // each. Asked again only once the log has grown by the threshold
        // (or has started again), each copies a threshold's worth.
        if (frames < c->asked_at_frames_) c->asked_at_frames_ = 0;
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

void WalCheckpointer::run(std::stop_token stop) {
    core::set_thread_name("wal-checkpoint");
    std::optional<Database> conn;
    for (;;) {
        {
            std::unique_lock lk(m_);
            if (!cv_.wait(lk, stop, [&] { return due_; })) return;
            due_ = false;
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
        }
        // Passive: it never waits for readers or the writer; what it cannot
        // copy now waits for a later commit's wake-up.
        auto done = conn->execute_batch("PRAGMA wal_checkpoint(PASSIVE);");
        if (!done) {
            VEVENT_DEBUG(kTarget, "wal checkpoint failed", {{"error", done.error().message}});
            continue;
        }
        std::lock_guard lk(m_);
        ++checkpoints_;
    }
}

}  // namespace velmora::engine::db
