#include "engine/scanner/walk_batch.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "core/engine_event.hpp"
#include "core/guarded.hpp"
#include "core/text.hpp"
#include "engine/db/path_key.hpp"
#include "engine/db/scan_skips.hpp"
#include "engine/scanner/mtime_compare.hpp"
#include "engine/scanner/pacing.hpp"
#include "engine/scanner/progress.hpp"
#include "engine/scanner/stall_signals.hpp"

namespace velmora::engine::scanner {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTarget = "velmora_local::scanner";
constexpr const char* kBatchTarget = "velmora_local::scanner::walk_batch";
constexpr const char* kScanTarget = "velmora_local::scan";

enum class Outcome { Added, Updated, Unchanged };

std::uint32_t sat_inc(std::uint32_t v) {
    return v == UINT32_MAX ? v : v + 1;
}

db::SqlResult<bool> query_bool(db::Database& conn, std::string_view sql,
                               std::initializer_list<db::SqlValue> p) {
    auto r = conn.query_value(sql, p);
    if (!r) return std::unexpected(r.error());
    return *r && std::holds_alternative<std::int64_t>(**r) && std::get<std::int64_t>(**r) != 0;
}

struct FoundRow {
    std::int64_t id = 0;
    std::int64_t size = 0;
    std::string modified_at;
    std::string status;
};

// The row of a path: by path key first, else by absolute path. Two indexed
// lookups; one statement with OR and an ORDER BY made every file of a rescan
// pay for a merge and a sort.
db::SqlResult<std::optional<FoundRow>> lookup_file(db::Database& conn, const std::string& key,
                                                   const std::string& abs) {
    static constexpr const char* kByKey =
        "SELECT id, size_bytes, modified_at, status FROM files WHERE path_key = ?1 ORDER BY id LIMIT 1";
    static constexpr const char* kByPath =
        "SELECT id, size_bytes, modified_at, status FROM files WHERE absolute_path = ?1 LIMIT 1";
    for (const auto& [sql, value] : {std::pair{kByKey, &key}, std::pair{kByPath, &abs}}) {
        auto st = conn.prepare_cached(sql);
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind(1, *value); !b) return std::unexpected(b.error());
        auto step = st->step();
        if (!step) return std::unexpected(step.error());
        if (*step)
            return std::optional<FoundRow>(FoundRow{st->int64(0), st->int64(1), st->text(2), st->text(3)});
    }
    return std::optional<FoundRow>{};
}

#define TRY_SQL(expr)                                               \
    do {                                                            \
        if (auto _r = (expr); !_r) return db::sql_fail(_r.error()); \
    } while (0)

std::uint64_t relink_key(std::int64_t size, std::string_view mtime) {
    const auto h = std::hash<std::string_view>{}(mtime);
    return h ^ (static_cast<std::uint64_t>(size) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// Hashes of (size, modified_at) of the folder's rows as the walk found them:
// a new path can only be relinked onto one of these, so the per-file relink
// query runs only on a match instead of scanning the folder for every new
// file. Read when the walk first meets a new path.
db::SqlResult<const std::unordered_set<std::uint64_t>*> relink_candidate_keys(db::Database& conn,
                                                                              WalkContext& ctx) {
    if (!ctx.relink_candidates) {
        auto st = conn.prepare_cached("SELECT size_bytes, modified_at FROM files WHERE folder_id = ?1");
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind(1, ctx.folder_id); !b) return std::unexpected(b.error());
        std::unordered_set<std::uint64_t> keys;
        std::unordered_set<std::int64_t> sizes;
        for (;;) {
            auto step = st->step();
            if (!step) return std::unexpected(step.error());
            if (!*step) break;
            keys.insert(relink_key(st->int64(0), st->text_view(1)));
            sizes.insert(st->int64(0));
        }
        ctx.relink_candidates = std::move(keys);
        ctx.relink_sizes = std::move(sizes);
    }
    return &*ctx.relink_candidates;
}

// What the catalog holds for a walked file, read before anything is written.
struct FileState {
    std::string key;
    std::optional<FoundRow> row;
    bool unchanged = false;  // same size, time and present
    UnchangedFileChecks checks;
};

db::LibResult<FileState> read_file_state(db::Database& conn, ScanProgress& progress,
                                         const PreparedScanFile& f, const std::string& key) {
    FileState s;
    s.key = key;
    progress.register_walked_audio_file(f.resolved_path);
    auto found = lookup_file(conn, s.key, f.absolute_path);
    if (!found) return db::sql_fail(found.error());
    s.row = std::move(*found);
    if (!s.row) return s;
    s.unchanged = s.row->size == f.size &&
                  modified_at_unchanged(s.row->modified_at, f.modified_at, f.absolute_path) &&
                  s.row->status == "present";
    if (!s.unchanged) return s;
    auto checks = unchanged_file_checks(conn, s.row->id, f.absolute_path, f.extension);
    if (!checks) return db::sql_fail(checks.error());
    s.checks = *checks;
    return s;
}

// An unchanged file that needs no job writes nothing, so it needs no savepoint.
bool writes_nothing(const FileState& s, ScanMode mode) {
    const auto& c = s.checks;
    return s.row && s.unchanged && mode != 2 && !c.open_skip && !c.needs_skeleton_read &&
           !c.album_lacks_artwork && !c.incomplete_format_metadata && !c.lacks_catalog_membership;
}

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
            if (!(*candidates)->empty() && (*candidates)->count(relink_key(f.size, f.modified_at))) {
                auto r = relink_moved_files(conn, ctx.folder_id, f, now, ctx.moved_away);
                if (!r) return std::unexpected(r.error());
                relinked = *r;
                if (relinked) ctx.progress.counters().relinked_files.fetch_add(1);
            }
            // Rows this walk wrote point at files it has just listed, so only
            // a row from before the walk with this size can be the moved file.
            if (!relinked && ctx.relink_sizes.count(f.size)) {
                if (ctx.relinker) {
                    auto c = ctx.relinker->relink_new_path(conn, ctx.folder_id, f, now);
                    if (!c) return std::unexpected(c.error());
                    relinked = *c;
                }
            }
        }
        if (relinked) {
            persist_walk_file_artwork(conn, *relinked, f.artwork_probe);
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
        persist_walk_file_artwork(conn, id, f.artwork_probe);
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
        persist_walk_file_artwork(conn, row.id, f.artwork_probe);
        TRY_SQL(enqueue_read_tags_job(conn, ctx.folder_id, row.id, f.absolute_path));
        return Outcome::Updated;
    }
    const UnchangedFileChecks* checks = &state.checks;
    if (ctx.scan_mode == 2 || checks->open_skip) {
        TRY_SQL(requeue_read_tags_job(conn, ctx.folder_id, row.id, f.absolute_path));
        return Outcome::Updated;
    }
    if (checks->needs_skeleton_read) {
        VEVENT_INFO(kTarget, "walk: skeleton entry with matching mtime — re-queuing tag read",
                    {{"file_id", std::to_string(row.id)}, {"path", f.absolute_path}});
        TRY_SQL(enqueue_read_tags_job(conn, ctx.folder_id, row.id, f.absolute_path));
        return Outcome::Updated;
    }
    if (checks->album_lacks_artwork) {
        TRY_SQL(enqueue_extract_artwork_if_absent(conn, ctx.folder_id, row.id, f.absolute_path,
                                                  db::now_timestamp_text()));
        return Outcome::Updated;
    }
    if (checks->incomplete_format_metadata) {
        TRY_SQL(enqueue_read_tags_job(conn, ctx.folder_id, row.id, f.absolute_path));
        return Outcome::Updated;
    }
    if (checks->lacks_catalog_membership) {
        VEVENT_INFO(kTarget,
                    "walk: unchanged file lacks catalog membership — re-queuing tag read for materialization",
                    {{"file_id", std::to_string(row.id)}, {"path", f.absolute_path}});
        TRY_SQL(requeue_read_tags_job(conn, ctx.folder_id, row.id, f.absolute_path));
        return Outcome::Updated;
    }
    return Outcome::Unchanged;
}

void put_back_front(PendingBatch& batch, std::vector<PreparedScanFile>& files, std::size_t from) {
    for (std::size_t i = files.size(); i > from; --i) batch.push_front(std::move(files[i - 1]));
}

}  // namespace

db::SqlResult<std::int64_t> enqueue_read_tags_job_counted(db::Database& conn, std::int64_t folder_id,
                                                          std::int64_t file_id, std::string_view path) {
    // One open tag read per file: a rescan, or a walk repeated after a crash,
    // finds the job still pending (or running) and adds none.
    return conn.execute(
        "INSERT INTO scan_jobs (folder_id, file_id, file_path, job_type, status, created_at, updated_at) "
        "SELECT ?1, ?2, ?3, 'read_tags', 'pending', ?4, ?4 WHERE NOT EXISTS (SELECT 1 FROM scan_jobs "
        "WHERE file_id = ?2 AND job_type = 'read_tags' AND status IN ('pending', 'running'))",
        {folder_id, file_id, std::string(path), db::now_timestamp_text()});
}

db::SqlStatus enqueue_read_tags_job(db::Database& conn, std::int64_t folder_id, std::int64_t file_id,
                                    std::string_view path) {
    if (auto r = enqueue_read_tags_job_counted(conn, folder_id, file_id, path); !r)
        return std::unexpected(r.error());
    return {};
}

db::SqlStatus requeue_read_tags_job(db::Database& conn, std::int64_t folder_id, std::int64_t file_id,
                                    std::string_view path) {
    if (auto r =
            conn.execute("DELETE FROM scan_jobs WHERE file_id = ?1 AND job_type = 'read_tags'", {file_id});
        !r)
        return std::unexpected(r.error());
    return enqueue_read_tags_job(conn, folder_id, file_id, path);
}

db::SqlResult<bool> enqueue_extract_artwork_if_absent(db::Database& conn, std::int64_t folder_id,
                                                      std::int64_t file_id, std::string_view path,
                                                      std::string_view now) {
    auto busy =
        query_bool(conn,
                   "SELECT EXISTS (SELECT 1 FROM scan_jobs j JOIN tracks tj ON tj.file_id = j.file_id "
                   "JOIN tracks tf ON tf.file_id = ?1 WHERE j.job_type = 'extract_artwork' "
                   "AND j.status IN ('pending', 'running') AND tj.album_id = tf.album_id)",
                   {file_id});
    if (!busy) return std::unexpected(busy.error());
    if (*busy) return false;
    auto r = conn.execute(
        "INSERT INTO scan_jobs (folder_id, file_id, file_path, job_type, status, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, 'extract_artwork', 'pending', ?4, ?4)",
        {folder_id, file_id, std::string(path), std::string(now)});
    if (!r) return std::unexpected(r.error());
    return true;
}

namespace {

// The checks an unchanged file goes through, each one SELECT of one value
// with the file id as ?1.
constexpr const char* kSkeletonSql =
    "SELECT CASE WHEN EXISTS (SELECT 1 FROM staged_tags WHERE file_id = ?1) THEN 0 "
    "WHEN NOT EXISTS (SELECT 1 FROM tracks WHERE file_id = ?1) THEN 1 "
    "WHEN EXISTS (SELECT 1 FROM tracks t WHERE t.file_id = ?1 AND (t.title IS NULL OR t.title = '') "
    "AND NOT EXISTS (SELECT 1 FROM track_artists ta JOIN artists a ON a.id = ta.artist_id "
    "WHERE ta.track_id = t.id AND a.name IS NOT NULL AND trim(a.name) <> '')) THEN 1 ELSE 0 END";
constexpr const char* kNoArtworkSql =
    "SELECT t.album_id IS NOT NULL AND al.artwork_id IS NULL FROM files f "
    "LEFT JOIN tracks t ON t.file_id = f.id LEFT JOIN albums al ON al.id = t.album_id "
    "WHERE f.id = ?1 LIMIT 1";
constexpr const char* kDsdIncompleteSql =
    "SELECT EXISTS (SELECT 1 FROM tracks WHERE file_id = ?1 AND status = 'present' AND track_number IS NULL)";
constexpr const char* kFlacIncompleteSql =
    "SELECT EXISTS (SELECT 1 FROM tracks WHERE file_id = ?1 AND status = 'present' "
    "AND (duration_ms IS NULL OR duration_ms = 0))";
constexpr const char* kLacksMembershipSql =
    "SELECT CASE WHEN EXISTS (SELECT 1 FROM staged_tags WHERE file_id = ?1) THEN 0 "
    "WHEN NOT EXISTS (SELECT 1 FROM tracks WHERE file_id = ?1 AND status = 'present') THEN 1 "
    "WHEN EXISTS (SELECT 1 FROM tracks t WHERE t.file_id = ?1 AND t.status = 'present' "
    "AND (t.album_id IS NULL OR NOT EXISTS (SELECT 1 FROM albums a WHERE a.id = t.album_id "
    "AND a.status = 'present'))) THEN 1 ELSE 0 END";

const char* incomplete_sql(std::string_view ext) {
    if (ext == "dsf" || ext == "dff" || ext == "dsd") return kDsdIncompleteSql;
    if (ext == "flac") return kFlacIncompleteSql;
    return nullptr;
}

}  // namespace

db::SqlResult<bool> needs_skeleton_tag_read(db::Database& conn, std::int64_t file_id) {
    return query_bool(conn, kSkeletonSql, {file_id});
}

db::SqlResult<bool> album_lacks_artwork(db::Database& conn, std::int64_t file_id) {
    return query_bool(conn, kNoArtworkSql, {file_id});
}

db::SqlResult<bool> has_incomplete_format_metadata(db::Database& conn, std::int64_t file_id,
                                                   std::string_view ext) {
    const char* sql = incomplete_sql(ext);
    if (!sql) return false;
    return query_bool(conn, sql, {file_id});
}

db::SqlResult<bool> lacks_catalog_membership(db::Database& conn, std::int64_t file_id) {
    return query_bool(conn, kLacksMembershipSql, {file_id});
}

db::SqlResult<UnchangedFileChecks> unchanged_file_checks(db::Database& conn, std::int64_t file_id,
                                                         std::string_view path, std::string_view ext) {
    // One statement for all five: a rescan asks them of every file. The three
    // texts (by format family) are built once rather than per file.
    auto checks_sql = [](const char* incomplete) {
        return fmt::format(
            "SELECT EXISTS (SELECT 1 FROM scan_skips WHERE resolved_at IS NULL AND file_path = ?2), ({}), "
            "({}), {}, "
            "({})",
            kSkeletonSql, kNoArtworkSql, incomplete ? fmt::format("({})", incomplete) : std::string("0"),
            kLacksMembershipSql);
    };
    static const std::string kChecksSql[] = {checks_sql(nullptr), checks_sql(kDsdIncompleteSql),
                                             checks_sql(kFlacIncompleteSql)};
    const char* incomplete = incomplete_sql(ext);
    const std::string& sql = kChecksSql[incomplete == kDsdIncompleteSql    ? 1
                                        : incomplete == kFlacIncompleteSql ? 2
                                                                           : 0];
    auto st = conn.prepare_cached(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, file_id); !b) return std::unexpected(b.error());
    if (auto b = st->bind(2, std::string(path)); !b) return std::unexpected(b.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    auto flag = [&](int col) { return *row && !st->is_null(col) && st->int64(col) != 0; };
    return UnchangedFileChecks{flag(0), flag(1), flag(2), flag(3), flag(4)};
}

namespace {

// Files looked up per statement by read_chunk_states.
constexpr std::size_t kChunkSlots = 100;

// For up to kChunkSlots files, bound as (path key, absolute path) pairs: the
// row the per-file lookup would find and the answers of the unchanged-file
// checks about it, in one statement. Unused slots stay NULL and match nothing.
// The checks read the file's open skip, staged tags, track and the track's
// album by join instead of a subquery each: a file has at most one of each
// (unique unresolved skip path, staged tags and tracks keyed by file id), so
// every answer is the one its per-file statement gives.
std::string chunk_states_sql() {
    std::string values;
    for (std::size_t i = 0; i < kChunkSlots; ++i)
        values += fmt::format("{}({}, ?{}, ?{})", i ? ", " : "", i, 2 * i + 1, 2 * i + 2);
    return fmt::format(
        "WITH w(ord, k, p) AS (VALUES {}) "
        "SELECT w.ord, wf.id, wf.size_bytes, wf.modified_at, wf.status, "
        // open scan skip
        "sk.rowid IS NOT NULL, "
        // needs a skeleton tag read
        "CASE WHEN st.file_id IS NOT NULL THEN 0 WHEN t.id IS NULL THEN 1 "
        "WHEN (t.title IS NULL OR t.title = '') AND NOT EXISTS (SELECT 1 FROM track_artists ta "
        "JOIN artists a ON a.id = ta.artist_id WHERE ta.track_id = t.id AND a.name IS NOT NULL "
        "AND trim(a.name) <> '') THEN 1 ELSE 0 END, "
        // album lacks artwork
        "t.album_id IS NOT NULL AND al.artwork_id IS NULL, "
        // incomplete DSD, incomplete FLAC metadata
        "t.status = 'present' AND t.track_number IS NULL, "
        "t.status = 'present' AND (t.duration_ms IS NULL OR t.duration_ms = 0), "
        // lacks catalog membership
        "CASE WHEN st.file_id IS NOT NULL THEN 0 WHEN t.id IS NULL OR t.status IS NOT 'present' THEN 1 "
        "WHEN t.album_id IS NULL OR al.id IS NULL OR al.status IS NOT 'present' THEN 1 ELSE 0 END "
        "FROM w JOIN files wf ON wf.id = coalesce("
        "(SELECT id FROM files WHERE path_key = w.k ORDER BY id LIMIT 1), "
        "(SELECT id FROM files WHERE absolute_path = w.p)) "
        "LEFT JOIN scan_skips sk ON sk.file_path = w.p AND sk.resolved_at IS NULL "
        "LEFT JOIN staged_tags st ON st.file_id = wf.id "
        "LEFT JOIN tracks t ON t.file_id = wf.id "
        "LEFT JOIN albums al ON al.id = t.album_id "
        "WHERE w.k IS NOT NULL",
        values);
}

// The state read_file_state gives each file of the chunk, read in as few
// statements as the chunk needs slots. Holds only while nothing has been
// written since; register_walked_audio_file is left to the caller.
db::SqlResult<std::vector<FileState>> read_chunk_states(db::Database& conn,
                                                        const std::vector<PreparedScanFile>& chunk) {
    static const std::string kSql = chunk_states_sql();
    std::vector<FileState> out(chunk.size());
    for (std::size_t base = 0; base < chunk.size(); base += kChunkSlots) {
        const std::size_t n = std::min(kChunkSlots, chunk.size() - base);
        auto st = conn.prepare_cached(kSql);
        if (!st) return std::unexpected(st.error());
        for (std::size_t i = 0; i < kChunkSlots; ++i) {
            const int at = static_cast<int>(2 * i + 1);
            if (i >= n) {
                if (auto b = st->bind(at, db::SqlValue{}); !b) return std::unexpected(b.error());
                if (auto b = st->bind(at + 1, db::SqlValue{}); !b) return std::unexpected(b.error());
                continue;
            }
            const PreparedScanFile& f = chunk[base + i];
            out[base + i].key = db::path_key_for(f.absolute_path);
            // Both texts outlive this block's statement.
            if (auto b = st->bind_text_borrowed(at, out[base + i].key); !b) return std::unexpected(b.error());
            if (auto b = st->bind_text_borrowed(at + 1, f.absolute_path); !b)
                return std::unexpected(b.error());
        }
        for (;;) {
            auto step = st->step();
            if (!step) return std::unexpected(step.error());
            if (!*step) break;
            const auto slot = static_cast<std::size_t>(st->int64(0));
            if (slot >= n) continue;
            const PreparedScanFile& f = chunk[base + slot];
            FileState& s = out[base + slot];
            s.row = FoundRow{st->int64(1), st->int64(2), st->text(3), st->text(4)};
            s.unchanged = s.row->size == f.size &&
                          modified_at_unchanged(s.row->modified_at, f.modified_at, f.absolute_path) &&
                          s.row->status == "present";
            if (!s.unchanged) continue;
            auto flag = [&](int col) { return !st->is_null(col) && st->int64(col) != 0; };
            const char* incomplete = incomplete_sql(f.extension);
            s.checks = UnchangedFileChecks{flag(5), flag(6), flag(7),
                                           incomplete == kDsdIncompleteSql    ? flag(8)
                                           : incomplete == kFlacIncompleteSql ? flag(9)
                                                                              : false,
                                           flag(10)};
        }
    }
    return out;
}

}  // namespace

void persist_walk_file_artwork(db::Database& conn, std::int64_t file_id,
                               const std::optional<WalkArtworkProbe>& p) {
    if (!p) return;
    const std::string path(core::trim(p->artwork_file_path, core::kLineSpace));
    if (path.empty()) {
        VEVENT_WARN(kTarget, "walk artwork missing path — crediting file with no-art",
                    {{"file_id", std::to_string(file_id)}});
        return;
    }
    auto opt_int = [](const std::optional<std::int64_t>& v) -> db::SqlValue {
        return v ? db::SqlValue(*v) : db::SqlValue(std::monostate{});
    };
    auto r = conn.execute(
        "INSERT INTO walk_file_artwork (file_id, source, mime_type, hash, dimensions_w, dimensions_h, "
        "thumb_key, "
        "artwork_file_path, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
        "ON CONFLICT(file_id) DO UPDATE SET source = excluded.source, mime_type = excluded.mime_type, "
        "hash = excluded.hash, dimensions_w = excluded.dimensions_w, dimensions_h = excluded.dimensions_h, "
        "thumb_key = excluded.thumb_key, artwork_file_path = excluded.artwork_file_path, "
        "created_at = excluded.created_at",
        {file_id, p->source, p->mime_type, p->hash, opt_int(p->width), opt_int(p->height),
         p->thumb_key ? db::SqlValue(*p->thumb_key) : db::SqlValue(std::monostate{}), path,
         db::now_timestamp_text()});
    if (!r)
        VEVENT_WARN(kTarget, "walk artwork persist failed — crediting file with no-art",
                    {{"file_id", std::to_string(file_id)}, {"error", r.error().text()}});
}

db::SqlStatus relink_file_folder(db::Database& conn, std::int64_t file_id, std::int64_t folder_id,
                                 const PreparedScanFile& f, std::string_view now) {
    auto r = conn.execute(
        "UPDATE files SET folder_id = ?2, absolute_path = ?3, path_key = ?4, relative_path = ?5, file_name = "
        "?6, "
        "extension = ?7, size_bytes = ?8, modified_at = ?9, status = 'present', last_scanned_at = ?10, "
        "updated_at = ?10, error_message = NULL WHERE id = ?1",
        {file_id, folder_id, f.absolute_path, db::path_key_for(f.absolute_path), f.relative_path, f.file_name,
         f.extension, f.size, f.modified_at, std::string(now)});
    if (!r) return std::unexpected(r.error());
    auto t = conn.execute("UPDATE tracks SET status = 'present', updated_at = ?2 WHERE file_id = ?1",
                          {file_id, std::string(now)});
    if (!t) return std::unexpected(t.error());
    return {};
}

namespace {
// The present rows of the folder that a new path of the chunk may have been
// moved from and that no check has looked at yet (they count as checked from
// here on). `ahead` holds the chunk's states when they could be read;
// otherwise each file is looked up.
db::SqlResult<std::vector<std::string>> unchecked_move_sources(db::Database& conn, WalkContext& ctx,
                                                               const std::vector<PreparedScanFile>& chunk,
                                                               const std::vector<FileState>& ahead) {
    std::vector<std::string> to_check;
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        // A folder that had no rows when the walk first looked has nothing to relink onto.
        if (ctx.relink_candidates && ctx.relink_candidates->empty()) break;
        const PreparedScanFile& f = chunk[i];
        if (i < ahead.size()) {
            if (ahead[i].row) continue;  // not a new path: nothing moved onto it
        } else {
            auto found = lookup_file(conn, db::path_key_for(f.absolute_path), f.absolute_path);
            if (!found) return std::unexpected(found.error());
            if (*found) continue;
        }
        auto candidates = relink_candidate_keys(conn, ctx);
        if (!candidates) return std::unexpected(candidates.error());
        if (!(*candidates)->count(relink_key(f.size, f.modified_at))) continue;
        auto st = conn.prepare_cached(
            "SELECT absolute_path FROM files WHERE folder_id = ?1 AND size_bytes = ?2 AND modified_at = ?3 "
            "AND status = 'present' AND absolute_path <> ?4");
        if (!st) return std::unexpected(st.error());
        db::SqlValue params[] = {ctx.folder_id, f.size, f.modified_at, f.absolute_path};
        if (auto b = st->bind_all(params); !b) return std::unexpected(b.error());
        for (;;) {
            auto step = st->step();
            if (!step) return std::unexpected(step.error());
            if (!*step) break;
            auto path = st->text(0);
            if (ctx.move_checked.insert(path).second) to_check.push_back(std::move(path));
        }
    }
    return to_check;
}

void run_move_checks(WalkContext& ctx, const std::vector<std::string>& to_check) {
    for (const auto& path : to_check) {
        auto check = ctx.move_check;
        auto io = db::normalize_native_path(fs::path(path));
        auto label = db::display_path(fs::path(path));
        auto r = run_on_helpers<EntryMetadata>(
            ctx.helpers, [check, io, label] { return check(io, label); }, ctx.timings.walk_io);
        // A check that timed out proves nothing: that row is not relinked.
        if (!r && !is_timeout_text(r.error()) && r.error() != kIoWorkerDisconnected)
            ctx.moved_away.insert(path);
    }
}
}  // namespace

db::LibResult<std::optional<std::int64_t>> relink_moved_files(
    db::Database& conn, std::int64_t folder_id, const PreparedScanFile& f, std::string_view now,
    const std::unordered_set<std::string>& moved_away) {
    std::string key = db::path_key_for(f.absolute_path);
    auto st = conn.prepare_cached(
        "SELECT id, absolute_path, status FROM files WHERE folder_id = ?1 AND size_bytes = ?2 AND "
        "modified_at = ?3 "
        "AND status IN ('missing', 'present') AND absolute_path <> ?4 AND (path_key IS NULL OR path_key <> "
        "?5)");
    if (!st) return db::sql_fail(st.error());
    db::SqlValue params[] = {folder_id, f.size, f.modified_at, f.absolute_path, key};
    if (auto b = st->bind_all(params); !b) return db::sql_fail(b.error());
    std::vector<std::pair<std::int64_t, std::string>> keep;
    for (;;) {
        auto step = st->step();
        if (!step) return db::sql_fail(step.error());
        if (!*step) break;
        std::string status = st->text(2);
        std::string path = st->text(1);
        if (status == "missing" || moved_away.count(path)) keep.emplace_back(st->int64(0), path);
    }
    if (keep.size() != 1) return std::optional<std::int64_t>{};
    if (auto r = relink_file_folder(conn, keep[0].first, folder_id, f, now); !r)
        return db::sql_fail(r.error());
    VEVENT_DEBUG("velmora_local::scanner::content_relink", "size+mtime unique relink",
                 {{"file_id", std::to_string(keep[0].first)},
                  {"path", f.absolute_path},
                  {"reason", "size_mtime_unique"}});
    return std::optional<std::int64_t>(keep[0].first);
}

db::LibResult<SeenPathKeys> load_present_path_keys(const db::LocalLibrary& lib, std::int64_t folder_id) {
    auto conn = lib.read_conn();
    auto st = conn->prepare_cached(
        "SELECT CASE WHEN path_key IS NULL OR path_key = '' THEN absolute_path ELSE path_key END FROM files "
        "WHERE folder_id = ?1 AND status = 'present'");
    if (!st) return db::sql_fail(st.error());
    if (auto b = st->bind(1, folder_id); !b) return db::sql_fail(b.error());
    SeenPathKeys out;
    for (;;) {
        auto step = st->step();
        if (!step) return db::sql_fail(step.error());
        if (!*step) break;
        out.insert(st->text(0));
    }
    return out;
}

db::SqlStatus commit_walk_batch(db::Transaction& txn, std::string_view label, const ScannerTimings& t,
                                std::chrono::milliseconds restore_busy_timeout) {
    db::Database& conn = txn.db();
    const auto base = t.commit_busy_base;
    const auto cap = t.commit_busy_cap;
    const int give_up = t.commit_busy_give_up_attempt;
    (void)conn.set_busy_handler([base, cap, give_up](int attempt) {
        std::chrono::milliseconds grown = base * (std::int64_t{1} << std::min(attempt, 6));
        auto sleep = std::min(grown, cap);
        std::this_thread::sleep_for(sleep);
        VEVENT_WARN(kTarget, "walk: batch commit SQLITE_BUSY — retrying",
                    {{"attempt", std::to_string(attempt)}, {"sleep_ms", std::to_string(sleep.count())}});
        return attempt < give_up;
    });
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

void checkpoint_after_walk_batch(ScanProgress& progress, db::Database& conn, const WalkBatchState& state,
                                 const ScannerTimings& t) {
    auto lk = progress.checkpoint_throttle().lock_or_error();
    if (!lk) return;
    CheckpointThrottle& th = **lk;
    th.since = sat_inc(th.since);
    auto now = Clock::now();
    bool due = !th.last || now - *th.last >= t.checkpoint_period || th.since >= t.checkpoint_every_batches;
    if (!due) return;
    auto r = conn.execute_batch("PRAGMA wal_checkpoint(PASSIVE);");
    if (r)
        VEVENT_DEBUG(kScanTarget, "[scan] wal_checkpoint(PASSIVE) after walk batch (throttled)",
                     {{"batches_committed", std::to_string(state.batches_committed)}});
    else
        VEVENT_WARN(kBatchTarget, "[scan] wal_checkpoint(PASSIVE) failed after walk batch",
                    {{"error", r.error().text()}});
    th.last = now;
    th.since = 0;
}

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
        auto held = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - taken).count();
        warn_slow_write_guard(ctx.progress, static_cast<std::uint64_t>(held), label, t);
        ctx.batch_state.consecutive_busy_splits = 0;
        ctx.batch_state.batches_committed = sat_inc(ctx.batch_state.batches_committed);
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

db::LibStatus walk_apply(WalkContext& ctx, std::string_view label) {
    const auto& t = ctx.timings;
    const auto busy_timeout = ctx.lib.config().timings.connections.busy_timeout;
    const std::string label_text(label);
    if (ctx.batch.empty() || ctx.progress.cancel_requested()) return {};
    for (;;) {
        auto guard = ctx.lib.try_write_conn_bounded(t.write_wait);
        if (!guard) {
            VEVENT_WARN(
                kTarget, "walk: write mutex busy — yielding before batch retry",
                {{"pending", std::to_string(ctx.batch.size())},
                 {"batch", label_text},
                 {"wait_secs",
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.write_wait).count())}});
            ctx.pacing->scan_backoff_pause();
            if (ctx.progress.cancel_requested()) return {};
            continue;
        }
        db::Database& conn = guard->conn();
        const auto acquired = Clock::now();
        // Keys this chunk adds (new to the set), taken out again if the chunk is abandoned.
        // Elements of a node-based set: rehashing keeps them where they are.
        std::vector<const std::string*> added_keys;
        ScanRunCounts counts_copy = ctx.counts;
        std::size_t n = std::min<std::size_t>(ctx.batch_state.effective_limit(), ctx.batch.size());
        std::vector<PreparedScanFile> chunk;
        chunk.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            chunk.push_back(std::move(ctx.batch.front()));
            ctx.batch.pop_front();
        }
        const auto busy_deadline = acquired + t.busy_budget;
        std::uint64_t consumed_ms = 0;
        std::optional<std::size_t> split_at;
        std::size_t processed = 0;
        // The chunk takes the catalog's write lock up front: a deferred BEGIN
        // reads a snapshot first, and once another connection commits, that
        // stale snapshot can never be upgraded, so every retry of the chunk
        // would fail "database is locked" until the busy budget ran out.
        // Sleeps one step of the busy schedule; false once the budget is spent.
        auto busy_pause = [&](int attempt) {
            auto now = Clock::now();
            if (now >= busy_deadline) return false;
            auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(busy_deadline - now);
            std::chrono::milliseconds grown =
                t.busy_sleep_base * (std::int64_t{1} << std::min(attempt - 1, 6));
            auto sleep = std::min({grown, remaining, t.busy_sleep_cap});
            VEVENT_INFO(kBatchTarget, "[scan] write retry within batch busy budget",
                        {{"attempt", std::to_string(attempt)},
                         {"sleep_ms", std::to_string(sleep.count())},
                         {"busy_budget_consumed_ms", std::to_string(consumed_ms)}});
            std::this_thread::sleep_for(sleep);
            consumed_ms += static_cast<std::uint64_t>(sleep.count());
            return true;
        };
        std::optional<db::Transaction> txn;
        for (int attempt = 1;; ++attempt) {
            auto b = db::Transaction::begin(conn, db::Transaction::Mode::Immediate);
            if (b) {
                txn.emplace(std::move(*b));
                break;
            }
            if (!b.error().is_busy()) {
                put_back_front(ctx.batch, chunk, 0);
                return db::sql_fail(b.error());
            }
            if (!busy_pause(attempt)) break;
        }
        const bool in_transaction = txn.has_value();
        if (!in_transaction) split_at = 0;
        // Every file's state is read up front, a few statements per chunk.
        // It stays true for a later file while the chunk has only inserted
        // rows of other paths (a cold folder); once any other write happens,
        // or an insert carries the file's key or path, the file reads its own.
        std::vector<FileState> ahead;
        std::int64_t changes_ahead = 0;
        std::unordered_set<std::string> inserted;  // path keys and paths of rows inserted by the chunk
        if (in_transaction)
            if (auto s = read_chunk_states(conn, chunk)) {
                ahead = std::move(*s);
                changes_ahead = conn.total_changes();
            }
        if (in_transaction && ctx.scan_mode != 1) {
            // Whether a moved file's old path is gone is asked on helper
            // threads with the walk's time-out, never under the write lock:
            // a chunk that needs such checks lets go of the lock, has them
            // run, and starts again (nothing was written yet).
            auto sources = unchecked_move_sources(conn, ctx, chunk, ahead);
            if (!sources || !sources->empty()) {
                txn->rollback();
                put_back_front(ctx.batch, chunk, 0);
                if (!sources) return db::sql_fail(sources.error());
                guard.reset();
                run_move_checks(ctx, *sources);
                if (ctx.progress.cancel_requested()) return {};
                continue;
            }
        }
        auto ahead_holds = [&](std::size_t i) {
            return i < ahead.size() && conn.total_changes() == changes_ahead &&
                   !inserted.count(ahead[i].key) && !inserted.count(chunk[i].absolute_path);
        };

        for (std::size_t i = 0; in_transaction && i < chunk.size(); ++i) {
            if (ctx.progress.cancel_requested()) {
                txn->rollback();
                put_back_front(ctx.batch, chunk, 0);
                for (const std::string* k : added_keys) ctx.seen_path_keys.erase(ctx.seen_path_keys.find(*k));
                ctx.counts = counts_copy;
                return {};
            }
            const PreparedScanFile& f = chunk[i];
            const bool held_before = i < ahead.size() && conn.total_changes() == changes_ahead;
            const bool use_ahead = ahead_holds(i);
            std::string key = use_ahead ? ahead[i].key : db::path_key_for(f.absolute_path);
            int attempt = 1;
            for (;;) {
                db::LibResult<Outcome> r = [&]() -> db::LibResult<Outcome> {
                    db::LibResult<FileState> state;
                    if (attempt == 1 && use_ahead) {
                        ctx.progress.register_walked_audio_file(f.resolved_path);
                        state = std::move(ahead[i]);
                    } else {
                        state = read_file_state(conn, ctx.progress, f, key);
                    }
                    if (!state) return std::unexpected(state.error());
                    if (writes_nothing(*state, ctx.scan_mode)) return Outcome::Unchanged;
                    auto sp = db::Savepoint::begin(conn, "scan_file");
                    if (!sp) return db::sql_fail(sp.error());
                    auto o = apply_file(conn, ctx, f, *state);
                    if (!o) return o;  // the savepoint rolls back
                    if (auto rel = sp->release(); !rel) return db::sql_fail(rel.error());
                    return o;
                }();
                if (r) {
                    // A new row leaves the states read ahead true for every
                    // other path; any other write ends them.
                    if (held_before && *r == Outcome::Added) {
                        inserted.insert(key);
                        inserted.insert(f.absolute_path);
                        changes_ahead = conn.total_changes();
                    }
                    auto [it, fresh] = ctx.seen_path_keys.insert(std::move(key));
                    if (fresh) added_keys.push_back(&*it);
                    if (*r == Outcome::Added)
                        ctx.counts.files_added += 1;
                    else if (*r == Outcome::Updated)
                        ctx.counts.files_updated += 1;
                    else
                        ctx.counts.files_skipped += 1;
                    break;
                }
                std::string text = r.error().text();
                if (r.error().is_busy()) {
                    if (busy_pause(attempt)) {
                        ++attempt;
                        continue;
                    }
                    split_at = i;
                    break;
                }
                ctx.counts.files_failed += 1;
                const std::string path = db::display_path(f.resolved_path);
                (void)db::upsert_scan_skip(conn, ctx.scan_run_id, path, "walk_apply", text,
                                           db::ScanSkipCategory::Unreadable);
                VEVENT_WARN(kTarget, "failed to scan file — skipped", {{"path", path}, {"error", text}});
                break;
            }
            if (split_at) break;
            ++processed;
        }

        if (auto c = in_transaction ? commit_walk_batch(*txn, label, t, busy_timeout) : db::SqlStatus{}; !c) {
            for (const std::string* k : added_keys) ctx.seen_path_keys.erase(ctx.seen_path_keys.find(*k));
            ctx.counts = counts_copy;
            put_back_front(ctx.batch, chunk, 0);
            return db::sql_fail(c.error());
        }

        std::uint64_t files_requeued = 0;
        std::int64_t jobs_requeued = 0;
        if (split_at) {
            // Without the write lock (BEGIN never succeeded) nothing can be
            // queued now; the files stay in the batch and queue their jobs
            // when they are applied.
            for (std::size_t i = *split_at; in_transaction && i < chunk.size(); ++i) {
                const auto& f = chunk[i];
                auto key = db::path_key_for(f.absolute_path);
                auto id = conn.query_value(
                    "SELECT id FROM files WHERE path_key = ?1 OR absolute_path = ?2 "
                    "ORDER BY CASE WHEN path_key = ?1 THEN 0 ELSE 1 END, id LIMIT 1",
                    {key, f.absolute_path});
                if (!id) {
                    put_back_front(ctx.batch, chunk, *split_at);
                    return db::sql_fail(id.error());
                }
                if (*id && std::holds_alternative<std::int64_t>(**id)) {
                    auto ins = enqueue_read_tags_job_counted(conn, ctx.folder_id,
                                                             std::get<std::int64_t>(**id), f.absolute_path);
                    if (!ins) {
                        put_back_front(ctx.batch, chunk, *split_at);
                        return db::sql_fail(ins.error());
                    }
                    jobs_requeued += *ins;
                }
            }
            files_requeued = chunk.size() - *split_at;
            put_back_front(ctx.batch, chunk, *split_at);
            auto& st = ctx.batch_state;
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
        } else {
            ctx.batch_state.consecutive_busy_splits = 0;
            ctx.batch_state.batches_committed = sat_inc(ctx.batch_state.batches_committed);
        }

        const auto held_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - acquired).count());
        VEVENT_INFO(kBatchTarget, "[scan] walk batch commit",
                    {{"batch", label_text},
                     {"held_ms", std::to_string(held_ms)},
                     {"files_applied", std::to_string(processed)},
                     {"busy_budget_consumed_ms", std::to_string(consumed_ms)},
                     {"split", split_at ? "true" : "false"},
                     {"files_requeued", std::to_string(files_requeued)},
                     {"scan_jobs_requeued", std::to_string(jobs_requeued)},
                     {"adapted_batch_limit", std::to_string(ctx.batch_state.effective_limit())}});
        if (split_at)
            VEVENT_WARN(kBatchTarget, "[scan] walk batch split at busy budget — remainder requeued",
                        {{"batch", label_text},
                         {"files_applied", std::to_string(processed)},
                         {"files_requeued", std::to_string(files_requeued)},
                         {"scan_jobs_requeued", std::to_string(jobs_requeued)},
                         {"busy_budget_consumed_ms", std::to_string(consumed_ms)}});
        warn_slow_write_guard(ctx.progress, held_ms, label, t);
        if (ctx.heartbeat) ctx.heartbeat->record(static_cast<std::uint32_t>(processed), held_ms);
        ctx.progress.counters().walk_write_hold_ns.fetch_add(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - acquired).count()));
        guard.reset();
        {
            auto w = ctx.lib.write_conn();
            checkpoint_after_walk_batch(ctx.progress, w.conn(), ctx.batch_state, t);
        }
        ctx.pacing->scan_backoff_pause();
        if (split_at || ctx.batch.empty()) return {};
    }
}

}  // namespace velmora::engine::scanner
