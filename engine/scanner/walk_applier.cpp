/*
 * Writes the walk's batches on a second thread that works on its own copy of the walk context, so
 * counts and seen sets need no lock while both sides run. The mutex covers only the queue, the
 * flags and the error. Batches enter through submit(), run() applies them in order, and finish()
 * joins the thread before merging the copy back; nothing may be submitted after that.
 */
#include "engine/scanner/walk_applier.hpp"

#include <iterator>

#include "core/runtime.hpp"
#include "engine/scanner/progress.hpp"
#include "engine/scanner/walk_batch.hpp"

namespace velmora::engine::scanner {

namespace {

// The walk's settings with none of its state: this side's counts and seen
// sets are added to the walk's at the end.
WalkContext settings_of(const WalkContext& walk) {
    // Results left in the copy would be counted twice: 40 files already added would come back from
    // the merge as 80.
    WalkContext c = walk;
    c.counts = {};
    c.seen_path_keys.clear();
    c.batch.clear();
    c.retry_dirs.clear();
    c.relink_candidates.reset();
    c.unseen_sizes.clear();
    c.seen_rows.clear();
    c.move_checked.clear();
    c.moved_away.clear();
    c.applier = nullptr;
    return c;
}

// A counter missing from this list loses the writer thread's share.
void add_counts(ScanRunCounts& into, const ScanRunCounts& c) {
    into.files_found += c.files_found;
    into.files_added += c.files_added;
    into.files_updated += c.files_updated;
    into.files_skipped += c.files_skipped;
    into.files_failed += c.files_failed;
    into.files_removed += c.files_removed;
    into.dirs_skipped += c.dirs_skipped;
}

}  // namespace

WalkApplier::WalkApplier(const WalkContext& walk)
    : ctx_(settings_of(walk)), limit_(walk.batch_state.effective_limit()) {
    thread_ = std::jthread([this] {
        core::set_thread_name("walk-apply");
        run();
    });
}

// Queued batches are dropped, not written. The join comes from thread_'s own destructor; being
// declared last, it is destroyed first, while the mutex and queue still exist.
WalkApplier::~WalkApplier() {
    {
        std::lock_guard lk(m_);
        closing_ = true;
        queue_.clear();
    }
    cv_.notify_all();
}

void WalkApplier::run() {
    for (;;) {
        PendingBatch next;
        {
            std::unique_lock lk(m_);
            cv_.wait(lk, [&] { return !queue_.empty() || closing_; });
            // Closing alone does not end the loop: a batch still queued at finish() is written
            // first.
            if (queue_.empty()) return;
            next = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
        }
        // Wakes a waiting submit() as soon as the slot is free, before this batch is written.
        cv_.notify_all();
        // A remainder left by a split goes first.
        std::move(next.begin(), next.end(), std::back_inserter(ctx_.batch));
        auto applied = walk_apply(ctx_, "scan walk batch");
        // Published as an atomic because the walk's thread must not read ctx_ while this thread
        // runs.
        limit_.store(ctx_.batch_state.effective_limit());
        {
            std::lock_guard lk(m_);
            busy_ = false;
            if (!applied) {
                error_ = applied.error();
                // Emptying the queue drops the waiting batch, as no later batch may follow a
                // failed one.
                queue_.clear();
                closing_ = true;
            }
        }
        cv_.notify_all();
        if (!applied) return;
    }
}

db::LibStatus WalkApplier::submit(WalkContext& walk) {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return queue_.empty() || error_.has_value(); });
    if (error_) return std::unexpected(*error_);
    queue_.push_back(std::move(walk.batch));
    walk.batch.clear();
    lk.unlock();
    cv_.notify_all();
    return {};
}

db::LibStatus WalkApplier::finish(WalkContext& walk) {
    {
        std::lock_guard lk(m_);
        closing_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    // After the join ctx_ and error_ have one user, so no lock is taken. Merging before the error
    // check keeps the counts of chunks already committed.
    merge_into(walk);
    if (error_) return std::unexpected(*error_);
    return {};
}

void WalkApplier::merge_into(WalkContext& walk) {
    add_counts(walk.counts, ctx_.counts);
    walk.seen_path_keys.merge(ctx_.seen_path_keys);
    // Replaced, not added: the final batch continues with the limit and split count the writes
    // reached.
    walk.batch_state = ctx_.batch_state;
    // What the writes still hold (a split's remainder) goes first in the
    // walk's final batch, which the walk writes itself.
    std::move(walk.batch.begin(), walk.batch.end(), std::back_inserter(ctx_.batch));
    walk.batch = std::move(ctx_.batch);
    walk.relink_candidates = std::move(ctx_.relink_candidates);
    walk.unseen_sizes = std::move(ctx_.unseen_sizes);
    walk.seen_rows = std::move(ctx_.seen_rows);
    walk.move_checked = std::move(ctx_.move_checked);
    walk.moved_away = std::move(ctx_.moved_away);
}

}  // namespace velmora::engine::scanner
