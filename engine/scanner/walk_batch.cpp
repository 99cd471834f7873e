#include "engine/scanner/walk_batch.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "core/engine_event.hpp"
#include "core/guarded.hpp"
#include "engine/db/path_key.hpp"
#include "engine/db/scan_skips.hpp"
#include "engine/scanner/mtime_compare.hpp"
#include "engine/scanner/pacing.hpp"
#include "engine/scanner/progress.hpp"
#include "engine/scanner/stall_signals.hpp"
#include "engine/scanner/unchanged_file_sql.hpp"
#include "engine/scanner/walk_file_state.hpp"
#include "engine/scanner/walk_relink_sources.hpp"

namespace velmora::engine::scanner {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The chunk's reads and its relink sources.
using namespace walk;

namespace {

constexpr const char* kTarget = "velmora_local::scanner";
constexpr const char* kBatchTarget = "velmora_local::scanner::walk_batch";
constexpr const char* kScanTarget = "velmora_local::scan";

// Requeued: unchanged on disk, but a job was queued for it (counted as unchanged).
enum class Outcome { Added, Updated, Requeued, Unchanged };

#define TRY_SQL(expr)                                               \
    do {                                                            \
        if (auto _r = (expr); !_r) return db::sql_fail(_r.error()); \
    } while (0)

// Applies one file inside the open savepoint; the first failing statement's error.
db::LibResult<Outcome> apply_file(db::Database& conn, WalkContext& ctx, const PreparedScanFile& f,
                                  const FileState& state) {
    const std::string& key = state.key;
    if (!state.row) {
        const std::string now = db::now_timestamp_text();
        std::optional<std::int64_t> relinked;
        if (ctx.scan_mode == 1 && f.content_hash) {
            auto st = conn.query_value(
                "SELECT id FROM files WHERE folder_id = ?1 AND status = 'missing' AND content_hash = ?2 "
                "AND size_bytes = ?3 ORDER BY id LIMIT 1",
                {ctx.folder_id, *f.content_hash, f.size});
            if (!st) return db::sql_fail(st.error());
            if (*st && std::holds_alternative<std::int64_t>(**st)) {
                auto id = std::get<std::int64_t>(**st);
                TRY_SQL(relink_file_folder(conn, id, ctx.folder_id, f, now));
                relinked = id;
            }
        } else if (ctx.scan_mode != 1) {
            auto candidates = relink_candidate_keys(conn, ctx);
            if (!candidates) return db::sql_fail(candidates.error());
            const bool unseen = unseen_row_of_size(ctx, f.size);
            if (unseen && (*candidates)->count(relink_key(f.size, f.modified_at))) {
                auto r = relink_moved_files(conn, ctx.folder_id, f, now, ctx.moved_away);
                if (!r) return std::unexpected(r.error());
                relinked = *r;
                if (relinked) ctx.progress.counters().relinked_files.fetch_add(1);
            }
            // Rows this walk wrote or found point at files it has listed, so
            // only another row from before the walk with this size can be the
            // moved file.
            if (!relinked && unseen) {
                if (ctx.relinker) {
                    auto c = ctx.relinker->relink_new_path(conn, ctx.folder_id, f, now);
                    if (!c) return std::unexpected(c.error());
                    relinked = *c;
                }
            }
        }
        if (relinked) {
            note_row_seen(ctx, *relinked, f.size);
            TRY_SQL(enqueue_read_tags_job(conn, ctx.folder_id, *relinked, f.absolute_path));
            return Outcome::Updated;
        }
        TRY_SQL(
            conn.execute("INSERT INTO files (folder_id, absolute_path, path_key, relative_path, file_name, "
                         "extension, size_bytes, "
                         "modified_at, status, last_scanned_at, created_at, updated_at) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'present', ?9, ?9, ?9)",
                         {ctx.folder_id, f.absolute_path, key, f.relative_path, f.file_name, f.extension,
                          f.size, f.modified_at, now}));
        std::int64_t id = conn.last_insert_rowid();
        ctx.seen_rows.insert(id);
        // A row just inserted has no job yet (deleting a file clears its jobs'
        // file_id), so the pending-job check is skipped: without an index on
        // file_id it scanned every open tag read, once per new file.
        TRY_SQL(conn.execute(
            "INSERT INTO scan_jobs (folder_id, file_id, file_path, job_type, status, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, 'read_tags', 'pending', ?4, ?4)",
            {ctx.folder_id, id, f.absolute_path, now}));
        return Outcome::Added;
    }

    const FoundRow& row = *state.row;
    if (!state.unchanged) {
        const std::string now = db::now_timestamp_text();
        TRY_SQL(relink_file_folder(conn, row.id, ctx.folder_id, f, now));
        TRY_SQL(enqueue_read_tags_job(conn, ctx.folder_id, row.id, f.absolute_path));
        return Outcome::Updated;
    }
    const UnchangedFileChecks* checks = &state.checks;
    if (ctx.scan_mode == 2 || checks->open_skip) {
        TRY_SQL(requeue_read_tags_job(conn, ctx.folder_id, row.id, f.absolute_path));
        return ctx.scan_mode == 2 ? Outcome::Updated : Outcome::Requeued;
    }
    if (checks->needs_skeleton_read) {
        VEVENT_INFO(kTarget, "walk: skeleton entry with matching mtime — re-queuing tag read",
                    {{"file_id", std::to_string(row.id)}, {"path", f.absolute_path}});
        TRY_SQL(enqueue_read_tags_job(conn, ctx.folder_id, row.id, f.absolute_path));
        return Outcome::Requeued;
    }
    if (checks->album_lacks_artwork) {
        TRY_SQL(enqueue_extract_artwork_if_absent(conn, ctx.folder_id, row.id, f.absolute_path,
                                                  db::now_timestamp_text()));
        return Outcome::Requeued;
    }
    if (checks->incomplete_format_metadata) {
        TRY_SQL(enqueue_read_tags_job(conn, ctx.folder_id, row.id, f.absolute_path));
        return Outcome::Requeued;
    }
    if (checks->lacks_catalog_membership) {
        VEVENT_INFO(kTarget,
                    "walk: unchanged file lacks catalog membership — re-queuing tag read for materialization",
                    {{"file_id", std::to_string(row.id)}, {"path", f.absolute_path}});
        TRY_SQL(requeue_read_tags_job(conn, ctx.folder_id, row.id, f.absolute_path));
        return Outcome::Requeued;
    }
    return Outcome::Unchanged;
}

void put_back_front(PendingBatch& batch, std::vector<PreparedScanFile>& files, std::size_t from) {
    for (std::size_t i = files.size(); i > from; --i) batch.push_front(std::move(files[i - 1]));
}

}  // namespace

namespace {

// Path keys and paths of the rows a chunk inserted, as views of the walk's
// seen keys and of the chunk's files: both outlive the chunk's pass.
using InsertedPaths = std::unordered_set<std::string_view>;

// One chunk of the batch under the write lock: its files, its busy budget
// and where it stopped. Lives for one pass of walk_apply's loop.
struct Chunk {
    WalkContext& ctx;
    db::Database& conn;
    std::vector<PreparedScanFile> files;
    Clock::time_point acquired = Clock::now();
    Clock::time_point busy_deadline = acquired + ctx.timings.busy_budget;
    std::uint64_t consumed_ms = 0;
    std::optional<std::size_t> split_at;
    std::size_t processed = 0;
    // A file's write the full disk refused: the chunk ends there, and so
    // does the walk (SQLite may have rolled the transaction back itself,
    // and every later write would be refused too).
    std::optional<db::LibraryError> disk_full;
    // Keys this chunk adds (new to the set), taken out again if the chunk is abandoned.
    // Elements of a node-based set: rehashing keeps them where they are.
    std::vector<const std::string*> added_keys;
    ScanRunCounts counts_before = ctx.counts;

    // A page that starts reading while the walk runs gets small chunks from
    // the next one on, not only from the next walk.
    Chunk(WalkContext& c, db::Database& db) : ctx(c), conn(db) {
        const std::size_t n = std::min<std::size_t>(
            ctx.pacing->interactive_batch_cap(ctx.batch_state.effective_limit()), ctx.batch.size());
        files.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            files.push_back(std::move(ctx.batch.front()));
            ctx.batch.pop_front();
        }
    }

    // Sleeps one step of the busy schedule; false once the budget is spent.
    bool busy_pause(int attempt) {
        const auto& t = ctx.timings;
        auto now = Clock::now();
        if (now >= busy_deadline) return false;
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(busy_deadline - now);
        std::chrono::milliseconds grown = t.busy_sleep_base * (std::int64_t{1} << std::min(attempt - 1, 6));
        auto sleep = std::min({grown, remaining, t.busy_sleep_cap});
        VEVENT_INFO(kBatchTarget, "[scan] write retry within batch busy budget",
                    {{"attempt", std::to_string(attempt)},
                     {"sleep_ms", std::to_string(sleep.count())},
                     {"busy_budget_consumed_ms", std::to_string(consumed_ms)}});
        std::this_thread::sleep_for(sleep);
        consumed_ms += static_cast<std::uint64_t>(sleep.count());
        return true;
    }

    // Nothing of the chunk counts: its files wait at the batch's front again.
    void abandon() {
        for (const std::string* k : added_keys) ctx.seen_path_keys.erase(ctx.seen_path_keys.find(*k));
        ctx.counts = counts_before;
        put_back_front(ctx.batch, files, 0);
    }
};

// The chunk takes the catalog's write lock up front: a deferred BEGIN reads
// a snapshot first, and once another connection commits, that stale
// snapshot can never be upgraded, so every retry of the chunk would fail
// "database is locked" until the busy budget ran out. None once the budget
// is spent.
db::LibResult<std::optional<db::Transaction>> begin_chunk(Chunk& c) {
    for (int attempt = 1;; ++attempt) {
        auto b = db::Transaction::begin(c.conn, db::Transaction::Mode::Immediate);
        if (b) return std::optional<db::Transaction>(std::move(*b));
        if (!b.error().is_busy()) return db::sql_fail(b.error());
        if (!c.busy_pause(attempt)) return std::optional<db::Transaction>();
    }
}

// One file of the chunk, retried within the busy budget; false when the
// chunk splits here.
bool apply_chunk_file(Chunk& c, std::size_t i, std::vector<FileState>& ahead, bool use_ahead,
                      bool held_before, std::int64_t& changes_ahead, InsertedPaths& inserted) {
    WalkContext& ctx = c.ctx;
    const PreparedScanFile& f = c.files[i];
    std::string key = use_ahead ? ahead[i].key : key_of(f);
    for (int attempt = 1;;) {
        db::LibResult<Outcome> r = [&]() -> db::LibResult<Outcome> {
            db::LibResult<FileState> state;
            if (attempt == 1 && use_ahead) {
                ctx.progress.register_walked_audio_file(f.resolved_path);
                state = std::move(ahead[i]);
            } else {
                state = read_file_state(c.conn, ctx.progress, f, key);
                if (state && state->row) note_row_seen(ctx, state->row->id, state->row->size);
            }
            if (!state) return std::unexpected(state.error());
            // An unchanged file in an unchanged folder brings its album no new picture.
            auto& art = state->checks.album_lacks_artwork;
            art = art && !ctx.folder_times.unchanged(ctx.lib, ctx.folder_id, f);
            if (writes_nothing(*state, ctx.scan_mode)) return Outcome::Unchanged;
            auto sp = db::Savepoint::begin(c.conn, "scan_file");
            if (!sp) return db::sql_fail(sp.error());
            auto o = apply_file(c.conn, ctx, f, *state);
            if (!o) return o;  // the savepoint rolls back
            if (auto rel = sp->release(); !rel) return db::sql_fail(rel.error());
            return o;
        }();
        if (r) {
            auto [it, fresh] = ctx.seen_path_keys.insert(std::move(key));
            if (fresh) c.added_keys.push_back(&*it);
            // A new row leaves the states read ahead true for every other
            // path; any other write ends them.
            if (held_before && *r == Outcome::Added) {
                inserted.insert(*it);
                inserted.insert(f.absolute_path);
                changes_ahead = c.conn.total_changes();
            }
            if (*r != Outcome::Unchanged && ctx.changed_folders)
                ctx.changed_folders->add_file(f.absolute_path);
            if (*r == Outcome::Added)
                ctx.counts.files_added += 1;
            else if (*r == Outcome::Updated)
                ctx.counts.files_updated += 1;
            else
                ctx.counts.files_skipped += 1;
            return true;
        }
        if (r.error().is_disk_full()) {
            c.disk_full = r.error();
            return false;
        }
        std::string text = r.error().text();
        if (r.error().is_busy()) {
            if (c.busy_pause(attempt)) {
                ++attempt;
                continue;
            }
            return false;
        }
        ctx.counts.files_failed += 1;
        const std::string path = db::display_path(f.resolved_path);
        (void)db::upsert_scan_skip(c.conn, ctx.scan_run_id, path, "walk_apply", text,
                                   db::ScanSkipCategory::Unreadable);
        VEVENT_WARN(kTarget, "failed to scan file — skipped", {{"path", path}, {"error", text}});
        return true;
    }
}

std::string new_files_sql(std::size_t rows) {
    std::string values;
    for (std::size_t i = 0; i < rows; ++i) {
        const std::size_t b = 9 * i;
        values +=
            fmt::format("{}(?{}, ?{}, ?{}, ?{}, ?{}, ?{}, ?{}, ?{}, 'present', ?{}, ?{}, ?{})", i ? ", " : "",
                        b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7, b + 8, b + 9, b + 9, b + 9);
    }
    return "INSERT INTO files (folder_id, absolute_path, path_key, relative_path, file_name, extension, "
           "size_bytes, modified_at, status, last_scanned_at, created_at, updated_at) VALUES " +
           values + " RETURNING id, absolute_path";
}

std::string new_jobs_sql(std::size_t rows) {
    std::string values;
    for (std::size_t i = 0; i < rows; ++i)
        values += fmt::format("{}(?{}, ?{}, ?{}, 'read_tags', 'pending', ?{}, ?{})", i ? ", " : "", 4 * i + 1,
                              4 * i + 2, 4 * i + 3, 4 * i + 4, 4 * i + 4);
    return "INSERT INTO scan_jobs (folder_id, file_id, file_path, job_type, status, created_at, updated_at) "
           "VALUES " +
           values;
}

// A new path that apply_file would only insert: nothing it could have been
// moved from, so no relink is tried.
bool inserts_only(db::Database& conn, WalkContext& ctx, const PreparedScanFile& f, const FileState& state) {
    if (state.row) return false;
    if (ctx.scan_mode == 1) return !f.content_hash;
    // Read as apply_file reads them, before the first new path is applied.
    if (!relink_candidate_keys(conn, ctx)) return false;
    return !unseen_row_of_size(ctx, f.size);
}

// The new files [from, to) of the chunk, each row and its tag-read job
// written as apply_file writes them, in shared statements; false when they
// are not (nothing of them stays written) and each is applied on its own.
db::LibResult<bool> insert_new_files(db::Database& conn, WalkContext& ctx,
                                     const std::vector<PreparedScanFile>& files,
                                     const std::vector<FileState>& ahead, std::size_t from, std::size_t to,
                                     std::vector<std::int64_t>& ids) {
    static const db::RowGroupTexts kFiles(new_files_sql), kJobs(new_jobs_sql);
    const std::string now = db::now_timestamp_text();
    auto sp = db::Savepoint::begin(conn, "scan_files");
    if (!sp) return db::sql_fail(sp.error());
    // Each returned row names its file by path; the run's paths are distinct.
    std::unordered_map<std::string_view, std::size_t> slot_of;
    for (std::size_t k = from; k < to; ++k) slot_of.emplace(files[k].absolute_path, k - from);
    ids.assign(to - from, 0);
    std::size_t returned = 0;
    auto files_written = kFiles.write(
        conn, to - from,
        [&](db::CachedStatement& st, std::size_t k, std::size_t slot) -> db::SqlStatus {
            const PreparedScanFile& f = files[from + k];
            const int at = static_cast<int>(9 * slot + 1);
            for (auto b :
                 {st.bind(at, ctx.folder_id), st.bind_text_borrowed(at + 1, f.absolute_path),
                  st.bind_text_borrowed(at + 2, ahead[from + k].key),
                  st.bind_text_borrowed(at + 3, f.relative_path), st.bind_text_borrowed(at + 4, f.file_name),
                  st.bind_text_borrowed(at + 5, f.extension), st.bind(at + 6, f.size),
                  st.bind_text_borrowed(at + 7, f.modified_at)})
                if (!b) return b;
            return st.bind_text_borrowed(at + 8, now);
        },
        [&](db::CachedStatement& st) {
            if (auto it = slot_of.find(st.text_view(1)); it != slot_of.end() && ids[it->second] == 0) {
                ids[it->second] = st.int64(0);
                ++returned;
            }
        });
    if (!files_written) return false;  // the savepoint rolls back
    if (returned != to - from) return false;
    // A row just inserted has no job yet (deleting a file clears its jobs'
    // file_id), so no pending job is looked for.
    auto jobs_written = kJobs.write(
        conn, to - from, [&](db::CachedStatement& st, std::size_t k, std::size_t slot) -> db::SqlStatus {
            const int at = static_cast<int>(4 * slot + 1);
            for (auto b : {st.bind(at, ctx.folder_id), st.bind(at + 1, ids[k]),
                           st.bind_text_borrowed(at + 2, files[from + k].absolute_path)})
                if (!b) return b;
            return st.bind_text_borrowed(at + 3, now);
        });
    if (!jobs_written) return false;
    if (auto rel = sp->release(); !rel) return false;
    return true;
}

// Where the run of new files that starts at `from` ends: each only
// inserted, its key and path new to the chunk and to the run.
std::size_t new_files_run(Chunk& c, const std::vector<FileState>& ahead, const InsertedPaths& inserted,
                          std::size_t from) {
    std::unordered_set<std::string_view> run;
    std::size_t end = from;
    for (; end < c.files.size() && end < ahead.size(); ++end) {
        const PreparedScanFile& f = c.files[end];
        const std::string& key = ahead[end].key;
        if (inserted.count(key) || inserted.count(f.absolute_path) || run.count(key) ||
            run.count(f.absolute_path) || !inserts_only(c.conn, c.ctx, f, ahead[end]))
            break;
        run.insert(key);
        run.insert(f.absolute_path);
    }
    return end;
}

// What apply_chunk_file notes of a file it added.
void note_inserted(Chunk& c, std::string key, std::int64_t id, std::size_t index, InsertedPaths& inserted) {
    WalkContext& ctx = c.ctx;
    const PreparedScanFile& f = c.files[index];
    ctx.progress.register_walked_audio_file(f.resolved_path);
    ctx.seen_rows.insert(id);
    auto [it, fresh] = ctx.seen_path_keys.insert(std::move(key));
    if (fresh) c.added_keys.push_back(&*it);
    inserted.insert(*it);
    inserted.insert(f.absolute_path);
    ctx.counts.files_added += 1;
    if (ctx.changed_folders) ctx.changed_folders->add_file(f.absolute_path);
    ++c.processed;
}

enum class ChunkEnd { Applied, Cancelled };

// The chunk's files, each in its own savepoint. `ahead` holds every file's
// state read up front (as of `changes_ahead` changes). It stays true for a
// later file while the chunk has only inserted rows of other paths (a cold
// folder); once any other write happens, or an insert carries the file's key
// or path, the file reads its own.
ChunkEnd apply_chunk(Chunk& c, db::Transaction& txn, std::vector<FileState> ahead,
                     std::int64_t changes_ahead) {
    InsertedPaths inserted;
    std::vector<std::int64_t> ids;
    // After a run the catalog refused, its files go one by one: a later run
    // would only meet the refused file again.
    std::size_t runs_from = 0;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
        if (c.ctx.progress.cancel_requested()) {
            txn.rollback();
            c.abandon();
            return ChunkEnd::Cancelled;
        }
        const bool held_before = i < ahead.size() && c.conn.total_changes() == changes_ahead;
        const bool use_ahead =
            held_before && !inserted.count(ahead[i].key) && !inserted.count(c.files[i].absolute_path);
        if (use_ahead && i >= runs_from) {
            const std::size_t end = new_files_run(c, ahead, inserted, i);
            if (end - i >= 2) {
                auto written = insert_new_files(c.conn, c.ctx, c.files, ahead, i, end, ids);
                if (written && *written) {
                    for (std::size_t k = i; k < end; ++k)
                        note_inserted(c, std::move(ahead[k].key), ids[k - i], k, inserted);
                    changes_ahead = c.conn.total_changes();
                    i = end - 1;
                    continue;
                }
                runs_from = end;
            }
        }
        if (!apply_chunk_file(c, i, ahead, use_ahead, held_before, changes_ahead, inserted)) {
            c.split_at = i;
            break;
        }
        ++c.processed;
    }
    return ChunkEnd::Applied;
}

struct SplitRequeue {
    std::uint64_t files = 0;
    std::int64_t jobs = 0;
};

// A chunk split at its busy budget: the files after the split wait at the
// batch's front; those already in the catalog get their tag-read jobs now.
// Without the write lock (BEGIN never succeeded) nothing can be queued: the
// files queue their jobs when they are applied. Two splits in a row halve
// the batch limit (floor 10).
db::LibResult<SplitRequeue> requeue_after_split(Chunk& c, bool in_transaction) {
    SplitRequeue out;
    const std::size_t from = *c.split_at;
    for (std::size_t i = from; in_transaction && i < c.files.size(); ++i) {
        const auto& f = c.files[i];
        auto key = key_of(f);
        auto id = c.conn.query_value(
            "SELECT id FROM files WHERE path_key = ?1 OR absolute_path = ?2 "
            "ORDER BY CASE WHEN path_key = ?1 THEN 0 ELSE 1 END, id LIMIT 1",
            {key, f.absolute_path});
        if (!id) {
            put_back_front(c.ctx.batch, c.files, from);
            return db::sql_fail(id.error());
        }
        if (*id && std::holds_alternative<std::int64_t>(**id)) {
            auto ins = enqueue_read_tags_job_counted(c.conn, c.ctx.folder_id, std::get<std::int64_t>(**id),
                                                     f.absolute_path);
            if (!ins) {
                put_back_front(c.ctx.batch, c.files, from);
                return db::sql_fail(ins.error());
            }
            out.jobs += *ins;
        }
    }
    out.files = c.files.size() - from;
    put_back_front(c.ctx.batch, c.files, from);
    auto& st = c.ctx.batch_state;
    st.consecutive_busy_splits = sat_inc(st.consecutive_busy_splits);
    st.batches_committed = sat_inc(st.batches_committed);
    if (st.consecutive_busy_splits >= 2) {
        std::uint64_t adapted = st.limit / 2;
        if (adapted < 11) adapted = 10;
        if (adapted < st.limit) {
            VEVENT_WARN(kBatchTarget, "[scan] walk batch size adapted after WAL pressure",
                        {{"consecutive_busy_splits", std::to_string(st.consecutive_busy_splits)},
                         {"previous", std::to_string(st.limit)},
                         {"adapted", std::to_string(adapted)},
                         {"floor", "10"}});
            st.limit = adapted;
        }
        st.consecutive_busy_splits = 0;
    }
    return out;
}

// The chunk's committed files (none without a transaction: it split at 0).
void note_committed(Chunk& c) {
    for (std::size_t i = 0; i < c.split_at.value_or(c.files.size()); ++i)
        c.ctx.progress.note_walk_committed(c.files[i].resolved_path);
}

// After the chunk's commit: the finalize heartbeat and the write-hold
// gauge; then, without the write lock, the committed files' notes (a folder
// whose note comes late only looks unlisted a moment longer), the log lines,
// the passive checkpoint and the pacing pause.
void after_chunk_commit(Chunk& c, std::string_view label, const SplitRequeue& requeued,
                        std::optional<db::WriteConnGuard>& guard) {
    WalkContext& ctx = c.ctx;
    const std::string label_text(label);
    const auto held_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - c.acquired).count());
    warn_slow_write_guard(ctx.progress, held_ms, label, ctx.timings);
    if (ctx.heartbeat) ctx.heartbeat->record(static_cast<std::uint32_t>(c.processed), held_ms);
    ctx.progress.counters().walk_write_hold_ns.fetch_add(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - c.acquired).count()));
    guard.reset();
    note_committed(c);
    VEVENT_INFO(kBatchTarget, "[scan] walk batch commit",
                {{"batch", label_text},
                 {"held_ms", std::to_string(held_ms)},
                 {"files_applied", std::to_string(c.processed)},
                 {"busy_budget_consumed_ms", std::to_string(c.consumed_ms)},
                 {"split", c.split_at ? "true" : "false"},
                 {"files_requeued", std::to_string(requeued.files)},
                 {"scan_jobs_requeued", std::to_string(requeued.jobs)},
                 {"adapted_batch_limit", std::to_string(ctx.batch_state.effective_limit())}});
    if (c.split_at)
        VEVENT_WARN(kBatchTarget, "[scan] walk batch split at busy budget — remainder requeued",
                    {{"batch", label_text},
                     {"files_applied", std::to_string(c.processed)},
                     {"files_requeued", std::to_string(requeued.files)},
                     {"scan_jobs_requeued", std::to_string(requeued.jobs)},
                     {"busy_budget_consumed_ms", std::to_string(c.consumed_ms)}});
    if (ctx.checkpointer) {
        ctx.checkpointer->after_batch(ctx.batch_state.batches_committed);
    } else {
        auto w = ctx.lib.write_conn();
        checkpoint_after_walk_batch(ctx.progress, w.conn(), ctx.batch_state, ctx.timings);
    }
    ctx.pacing->scan_backoff_pause();
}

}  // namespace

db::LibStatus walk_apply(WalkContext& ctx, std::string_view label) {
    const auto& t = ctx.timings;
    const auto busy_timeout = ctx.lib.config().timings.connections.busy_timeout;
    if (ctx.batch.empty() || ctx.progress.cancel_requested()) return {};
    for (;;) {
        auto guard = ctx.lib.try_write_conn_bounded(t.write_wait);
        if (!guard) {
            VEVENT_WARN(
                kTarget, "walk: write mutex busy — yielding before batch retry",
                {{"pending", std::to_string(ctx.batch.size())},
                 {"batch", std::string(label)},
                 {"wait_secs",
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.write_wait).count())}});
            ctx.pacing->scan_backoff_pause();
            if (ctx.progress.cancel_requested()) return {};
            continue;
        }
        Chunk c(ctx, guard->conn());
        auto txn = begin_chunk(c);
        if (!txn) {
            put_back_front(ctx.batch, c.files, 0);
            return std::unexpected(txn.error());
        }
        const bool in_transaction = txn->has_value();
        if (!in_transaction) c.split_at = 0;
        // Every file's state is read up front, a few statements per chunk.
        std::vector<FileState> ahead;
        std::int64_t changes_ahead = 0;
        if (in_transaction)
            if (auto s = read_chunk_states(c.conn, c.files)) {
                ahead = std::move(*s);
                changes_ahead = c.conn.total_changes();
                for (const auto& state : ahead)
                    if (state.row) note_row_seen(ctx, state.row->id, state.row->size);
            }
        if (in_transaction && ctx.scan_mode != 1) {
            // Whether a moved file's old path is gone is asked on helper
            // threads with the walk's time-out, never under the write lock:
            // a chunk that needs such checks lets go of the lock, has them
            // run, and starts again (nothing was written yet).
            auto sources = unchecked_move_sources(c.conn, ctx, c.files, ahead);
            if (!sources || !sources->empty()) {
                (*txn)->rollback();
                put_back_front(ctx.batch, c.files, 0);
                if (!sources) return db::sql_fail(sources.error());
                guard.reset();
                run_move_checks(ctx, *sources);
                if (ctx.progress.cancel_requested()) return {};
                continue;
            }
        }
        if (in_transaction && apply_chunk(c, **txn, std::move(ahead), changes_ahead) == ChunkEnd::Cancelled)
            return {};
        if (auto st = in_transaction ? commit_walk_batch(**txn, label, t, busy_timeout) : db::SqlStatus{};
            !st) {
            c.abandon();
            if (c.disk_full) return std::unexpected(*c.disk_full);
            return db::sql_fail(st.error());
        }
        if (c.disk_full) return std::unexpected(*c.disk_full);
        SplitRequeue requeued;
        if (c.split_at) {
            auto r = requeue_after_split(c, in_transaction);
            if (!r) {
                note_committed(c);
                return std::unexpected(r.error());
            }
            requeued = *r;
        } else {
            ctx.batch_state.consecutive_busy_splits = 0;
            ctx.batch_state.batches_committed = sat_inc(ctx.batch_state.batches_committed);
        }
        after_chunk_commit(c, label, requeued, guard);
        if (c.split_at || ctx.batch.empty()) return {};
    }
}

}  // namespace velmora::engine::scanner
