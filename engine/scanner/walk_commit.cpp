// A walk batch's commit under the busy schedule, the throttled passive WAL
// checkpoint after it and the slow write-guard gauge.
#include "engine/scanner/walk_batch.hpp"

#include <thread>

#include "core/engine_event.hpp"
#include "core/runtime.hpp"
#include "engine/db/connection.hpp"
#include "engine/scanner/pacing.hpp"
#include "engine/scanner/progress.hpp"

namespace velmora::engine::scanner {

namespace {

constexpr const char* kTarget = "velmora_local::scanner";
constexpr const char* kBatchTarget = "velmora_local::scanner::walk_batch";
constexpr const char* kScanTarget = "velmora_local::scan";
using Clock = std::chrono::steady_clock;

}  // namespace

db::SqlStatus commit_walk_batch(db::Transaction& txn, std::string_view label, const ScannerTimings& t,
                                std::chrono::milliseconds restore_busy_timeout) {
    db::Database& conn = txn.db();
    const auto base = t.commit_busy_base;
    const auto cap = t.commit_busy_cap;
    const int give_up = t.commit_busy_give_up_attempt;
    (void)conn.set_busy_handler([base, cap, give_up](int attempt) {
        // The wait doubles with each attempt and is then cut to cap. With a base of 50 ms, attempt
        // 0 gives 50 ms, attempt 3 gives 400 ms, and attempt 6 and later 3200 ms, because the
        // shift stops at 6 and so cannot overflow.
        std::chrono::milliseconds grown = base * (std::int64_t{1} << std::min(attempt, 6));
        auto sleep = std::min(grown, cap);
        std::this_thread::sleep_for(sleep);
        VEVENT_WARN(kTarget, "walk: batch commit SQLITE_BUSY — retrying",
                    {{"attempt", std::to_string(attempt)}, {"sleep_ms", std::to_string(sleep.count())}});
        // False ends the waiting, and the commit returns its busy error. The sleep above has been
        // spent by then, on the last attempt too.
        return attempt < give_up;
    });
    // The result is held until the handler is cleared and the timeout restored, so a failed commit
    // resets the connection too. The timeout goes in last: SQLite keeps one busy handler per
    // connection and a busy timeout is itself one, so clearing afterwards would remove it.
    auto r = txn.commit();
    // The commit's schedule is for this commit only: later statements on the
    // connection get its ordinary busy timeout back.
    (void)conn.set_busy_handler({});
    (void)conn.set_busy_timeout(static_cast<int>(restore_busy_timeout.count()));
    if (!r) {
        VEVENT_ERROR(
            kTarget,
            "walk: batch commit FAILED after retries — aborting scan to prevent silent empty catalog",
            {{"error", r.error().text()}, {"batch", std::string(label)}});
        return r;
    }
    VEVENT_INFO(kTarget, "walk: batch committed", {{"batch", std::string(label)}});
    return {};
}

void warn_slow_write_guard(ScanProgress& progress, std::uint64_t held_ms, std::string_view label,
                           const ScannerTimings& t) {
    auto threshold = static_cast<std::uint64_t>(t.slow_write_guard.count());
    // A hold of exactly the threshold is reported. The ordinal is drawn after this test, so quick
    // batches use up no numbers.
    if (held_ms < threshold) return;
    auto ordinal = progress.next_slow_write_guard_ordinal();
    auto message = fmt::format("[scan] write guard held longer than {}s — fleet gauge (event={})",
                               threshold / 1000, ordinal);
    VEVENT_ERROR(kScanTarget, message,
                 {{"held_ms", std::to_string(held_ms)},
                  {"batch", std::string(label)},
                  {"ordinal", std::to_string(ordinal)},
                  {"threshold_ms", std::to_string(threshold)},
                  {"event", "scan_write_guard_slow"}});
}

// Counts one batch on each call, so it must be called once per committed batch and not as a plain
// query. A true answer claims the checkpoint: time and count restart before it has run, and one
// that fails is not tried again until the throttle next comes due.
bool walk_checkpoint_due(ScanProgress& progress, const ScannerTimings& t) {
    auto lk = progress.checkpoint_throttle().lock_or_error();
    if (!lk) return false;
    CheckpointThrottle& th = **lk;
    th.since = sat_inc(th.since);
    auto now = Clock::now();
    // With no earlier checkpoint the first call is due at once. After that either limit is enough:
    // with checkpoint_every_batches at 3, the third call after a reset is due even within the
    // period.
    bool due = !th.last || now - *th.last >= t.checkpoint_period || th.since >= t.checkpoint_every_batches;
    if (!due) return false;
    th.last = now;
    th.since = 0;
    return true;
}

void run_walk_checkpoint(db::Database& conn, std::uint64_t batches_committed) {
    // PASSIVE copies what it can without waiting for readers or writers. A failure is logged and
    // not returned, since the batches are already committed.
    auto r = conn.execute_batch("PRAGMA wal_checkpoint(PASSIVE);");
    if (r)
        VEVENT_DEBUG(kScanTarget, "[scan] wal_checkpoint(PASSIVE) after walk batch (throttled)",
                     {{"batches_committed", std::to_string(batches_committed)}});
    else
        VEVENT_WARN(kBatchTarget, "[scan] wal_checkpoint(PASSIVE) failed after walk batch",
                    {{"error", r.error().text()}});
}

void checkpoint_after_walk_batch(ScanProgress& progress, db::Database& conn, const WalkBatchState& state,
                                 const ScannerTimings& t) {
    if (walk_checkpoint_due(progress, t)) run_walk_checkpoint(conn, state.batches_committed);
}

WalkCheckpointer::WalkCheckpointer(db::LocalLibrary lib, ScanProgress& progress, ScannerTimings t)
    : lib_(std::move(lib)), progress_(progress), t_(t) {}

// A request still pending is run before the thread ends, so this can wait for a whole checkpoint.
// m_ is released before the join because loop() needs it to finish.
WalkCheckpointer::~WalkCheckpointer() {
    {
        std::lock_guard lk(m_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void WalkCheckpointer::after_batch(std::uint64_t batches_committed) {
    if (!walk_checkpoint_due(progress_, t_)) return;
    {
        std::lock_guard lk(m_);
        // One slot holds the request, so those made during a running checkpoint merge: 4 and then
        // 7 lead to one more run, reported with 7.
        asked_ = batches_committed;
        if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    }
    cv_.notify_all();
}

std::uint64_t WalkCheckpointer::runs() const {
    std::lock_guard lk(m_);
    return runs_;
}

void WalkCheckpointer::loop() {
    core::set_thread_name("scan-checkpoint");
    // A passive checkpoint needs no write lock: any read-write connection
    // of the catalog can run it beside the writer.
    std::optional<db::Database> own;
    const auto& config = lib_.config();
    if (auto c = db::open_write_connection(config.db_path, config.timings.connections))
        own.emplace(std::move(*c));
    else
        VEVENT_WARN(kBatchTarget, "[scan] checkpoint connection failed to open; using the write connection",
                    {{"error", c.error().text()}});
    std::unique_lock lk(m_);
    for (;;) {
        cv_.wait(lk, [this] { return stop_ || asked_; });
        // Waking with nothing asked means stop_ is set. Testing asked_ instead of stop_ lets a
        // last request run first.
        if (!asked_) return;
        const std::uint64_t batches = *asked_;
        asked_.reset();
        lk.unlock();
        if (own) {
            run_walk_checkpoint(*own, batches);
        } else {
            auto w = lib_.write_conn();
            run_walk_checkpoint(w.conn(), batches);
        }
        lk.lock();
        ++runs_;
    }
}

// Retries until it gets the write connection or the scan is cancelled. Cancellation also returns
// success, so success does not prove that a commit took place.
db::LibStatus commit_empty_walk_batch(WalkContext& ctx, std::string_view label) {
    const auto& t = ctx.timings;
    const auto busy_timeout = ctx.lib.config().timings.connections.busy_timeout;
    while (!ctx.progress.cancel_requested()) {
        auto guard = ctx.lib.try_write_conn_bounded(t.write_wait);
        if (!guard) {
            VEVENT_WARN(
                kTarget, "walk: write mutex busy — yielding before empty batch retry",
                {{"batch", std::string(label)},
                 {"wait_secs",
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.write_wait).count())}});
            ctx.pacing->scan_backoff_pause();
            continue;
        }
        auto taken = Clock::now();
        auto txn = db::Transaction::begin(guard->conn(), db::Transaction::Mode::Immediate);
        if (!txn) return db::sql_fail(txn.error());
        if (auto c = commit_walk_batch(*txn, label, t, busy_timeout); !c) return db::sql_fail(c.error());
        // Measured from getting the guard: the wait for it is left out, the commit's busy retries
        // are included.
        auto held = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - taken).count();
        warn_slow_write_guard(ctx.progress, static_cast<std::uint64_t>(held), label, t);
        ctx.batch_state.consecutive_busy_splits = 0;
        ctx.batch_state.batches_committed = sat_inc(ctx.batch_state.batches_committed);
        // The guard is given back before write_conn() asks for the write connection again on this
        // same thread, which would otherwise wait for itself.
        guard.reset();
        {
            auto w = ctx.lib.write_conn();
            checkpoint_after_walk_batch(ctx.progress, w.conn(), ctx.batch_state, t);
        }
        ctx.pacing->scan_backoff_pause();
        return {};
    }
    return {};
}

}  // namespace velmora::engine::scanner
