#include "engine/tags/materialize.hpp"

#include <future>

#include <fmt/format.h>

#include "core/engine_event.hpp"
#include "engine/db/local_library.hpp"
#include "engine/scanner/progress.hpp"
#include "engine/scanner/scanner_timings.hpp"
#include "engine/scanner/walk_batch.hpp"
#include "engine/tags/materialize_batch.hpp"
#include "engine/tags/materialize_read.hpp"
#include "engine/tags/tag_scan_state.hpp"

namespace velmora::engine::tags {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kScanTarget = "velmora_local::scan";
using batch_write::write_batch;
using staged_batch::BatchReader;
using staged_batch::PreparedBatch;

std::uint32_t sat32(std::uint64_t v) {
    return v > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(v);
}

void record_batch(TagScanState& state, scanner::ScanProgress& walked, const MaterializeTimings& timings,
                  std::int64_t folder_id, std::uint32_t written, Clock::time_point write_started) {
    auto write_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - write_started).count());
    std::uint64_t batch_n = state.materialize_batch_counter.fetch_add(1) + 1;
    state.record_finalize_batch(written, write_ms);
    state.materialize_write_time_ns.fetch_add(write_ms * 1'000'000);
    scanner::ScannerTimings st;
    st.slow_write_guard = timings.slow_write_guard;
    scanner::warn_slow_write_guard(walked, write_ms, "materialize_staged_batch", st);
    VEVENT_DEBUG(kScanTarget,
                 fmt::format("[scan] finalize_batch n={} rows={} ms={}", batch_n, written, write_ms),
                 {{"folder_id", std::to_string(folder_id)},
                  {"batch_n", std::to_string(batch_n)},
                  {"batch_rows", std::to_string(written)},
                  {"write_ms", std::to_string(write_ms)}});
}

}  // namespace

db::SqlResult<bool> has_staged_rows(db::Database& conn, std::int64_t folder_id,
                                    const std::optional<std::string>& created_before) {
    auto n = created_before ? conn.query_int(
                                  "SELECT EXISTS (SELECT 1 FROM staged_tags WHERE folder_id = ?1 AND "
                                  "created_at < ?2)",
                                  {folder_id, *created_before})
                            : conn.query_int("SELECT EXISTS (SELECT 1 FROM staged_tags WHERE folder_id = ?1)",
                                             {folder_id});
    if (!n) return std::unexpected(n.error());
    return *n != 0;
}

db::SqlResult<std::int64_t> staged_rows_up_to(db::Database& conn, std::int64_t folder_id,
                                              const std::optional<std::string>& created_before,
                                              std::uint32_t limit) {
    const std::int64_t n = limit;
    return created_before
               ? conn.query_int(
                     "SELECT COUNT(*) FROM (SELECT 1 FROM staged_tags WHERE folder_id = ?1 AND "
                     "created_at < ?2 LIMIT ?3)",
                     {folder_id, *created_before, n})
               : conn.query_int(
                     "SELECT COUNT(*) FROM (SELECT 1 FROM staged_tags WHERE folder_id = ?1 LIMIT ?2)",
                     {folder_id, n});
}

struct Materializer::Ahead {
    std::int64_t folder_id = 0;
    std::optional<std::string> created_before;
    std::uint32_t cap = 0;
    // The write connection as the read began: its data version (moved by
    // other connections' commits) and, after this batch's commit, its own
    // count of changed rows (moved by this process's other writers). A file
    // staged or read again since makes the batch stale.
    std::int64_t data_version = 0;
    std::optional<std::int64_t> changes;
    std::future<db::LibResult<PreparedBatch>> batch;
};

Materializer::Materializer(const db::LocalLibrary& library, TagScanState& state,
                           scanner::ScanProgress& walked, MaterializeTimings timings,
                           WalkArtworkApplier* artwork)
    : library_(library), state_(state), walked_(walked), timings_(timings), artwork_(artwork) {}

// A batch still being read ahead is waited for: the future of std::async
// waits in its destructor.
Materializer::~Materializer() = default;

db::LibResult<BatchOutcome> Materializer::materialize_staged_batch(std::int64_t folder_id,
                                                                   std::optional<std::string> created_before,
                                                                   std::uint32_t batch_rows, bool ready_only,
                                                                   bool full_only) {
    const std::uint32_t cap = batch_rows > 0 ? batch_rows : timings_.batch_rows;
    if (full_only) {
        // Fewer rows staged than a batch takes: none is read.
        auto staged = staged_rows_up_to(*library_.read_conn(), folder_id, created_before, cap);
        if (!staged) return db::sql_fail(staged.error());
        if (*staged < cap) return BatchOutcome{0, *staged > 0};
    }
    const auto short_batch = [&](const PreparedBatch& b) {
        return full_only && b.records.size() + b.undecodable.size() < cap;
    };
    const BatchReader reader{library_, state_, walked_, timings_, ready_only};
    // The batch read ahead, when it is this folder's next one; a batch
    // read ahead that comes back empty says nothing of rows staged since
    // before it, so the folder is read from its first row again.
    std::optional<db::LibResult<PreparedBatch>> taken;
    std::optional<std::pair<std::int64_t, std::int64_t>> taken_stamp;
    if (auto ahead = std::exchange(ahead_, nullptr)) {
        auto got = ahead->batch.get();
        if (ahead->folder_id == folder_id && ahead->created_before == created_before && ahead->cap == cap &&
            ahead->changes && got && !got->empty()) {
            taken = std::move(got);
            taken_stamp = std::pair{ahead->data_version, *ahead->changes};
        }
    }
    if (!taken) taken = reader.read(folder_id, created_before, cap, 0);
    if (!*taken) return std::unexpected(taken->error());
    if ((*taken)->empty()) return BatchOutcome{0, false};
    if (short_batch(**taken)) return BatchOutcome{0, true};

    auto write_started = Clock::now();
    auto guard = library_.try_write_conn_bounded(timings_.write_wait);
    if (!guard || !guard->timed()) return BatchOutcome{0, true};
    db::Database& conn = guard->conn();
    const auto version = db::data_version(conn);
    if (taken_stamp &&
        (!version || *version != taken_stamp->first || conn.total_changes() != taken_stamp->second)) {
        // Written to since it was read ahead: read again, under the lock.
        taken = reader.read(folder_id, created_before, cap, 0);
        if (!*taken) return std::unexpected(taken->error());
        if ((*taken)->empty()) return BatchOutcome{0, false};
        if (short_batch(**taken)) return BatchOutcome{0, true};
    }
    PreparedBatch& prepared = **taken;
    const auto& batch = prepared.records;
    const auto& undecodable = prepared.undecodable;
    // Rows left staged lie behind a batch read ahead: a ready-only batch
    // reads its rows when asked.
    if (version && !ready_only) {
        auto next = std::make_unique<Ahead>();
        next->folder_id = folder_id;
        next->created_before = created_before;
        next->cap = cap;
        next->data_version = *version;
        try {
            next->batch = std::async(std::launch::async,
                                     [reader, folder_id, created_before, cap, after = prepared.last_file_id] {
                                         return reader.read(folder_id, created_before, cap, after);
                                     });
            ahead_ = std::move(next);
        } catch (const std::system_error&) {
            // No thread to spare: the next batch is read when it is asked for.
        }
    }
    // A batch that is not written leaves its rows staged: the batch after
    // it is read again from the folder's first row.
    struct DropAhead {
        std::unique_ptr<Ahead>& ahead;
        bool written = false;
        ~DropAhead() {
            if (!written) ahead.reset();
        }
    } drop{ahead_};
    if (auto w = write_batch(conn, folder_id, batch, undecodable, artwork_, extraction_settled_); !w)
        return db::sql_fail(w.error());
    if (ahead_) ahead_->changes = conn.total_changes();
    drop.written = true;
    guard.reset();
    const std::uint32_t written = sat32(batch.size());
    record_batch(state_, walked_, timings_, folder_id, written, write_started);
    auto conn_r = library_.read_conn();
    auto left = has_staged_rows(*conn_r, folder_id, created_before);
    if (!left) return db::sql_fail(left.error());
    return BatchOutcome{written, *left};
}

}  // namespace velmora::engine::tags
