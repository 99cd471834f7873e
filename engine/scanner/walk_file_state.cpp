#include "engine/scanner/walk_file_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "engine/db/path_key.hpp"
#include "engine/scanner/mtime_compare.hpp"
#include "engine/scanner/unchanged_file_sql.hpp"

namespace velmora::engine::scanner::walk {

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
        auto found = one_row(*st, [](auto& row) {
            return FoundRow{row.int64(0), row.int64(1), row.text(2), row.text(3)};
        });
        if (!found) return std::unexpected(found.error());
        if (*found) return std::move(*found);
    }
    return std::optional<FoundRow>{};
}

// The file's path key: the one made with it when there is one, so that the
// walk does not fold paths while it holds the write lock.
std::string key_of(const PreparedScanFile& f) {
    return f.path_key.empty() ? db::path_key_for(f.absolute_path) : f.path_key;
}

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
        "WITH w(ord, k, p) AS (VALUES {0}) "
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
        "t.status = 'present' AND t.track_number IS NULL AND {1}, "
        "t.status = 'present' AND (t.duration_ms IS NULL OR t.duration_ms = 0) AND {1}, "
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
        values, kUnreadSinceChangeOfRow);
}

}  // namespace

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
            out[base + i].key = key_of(f);
            // Both texts outlive this block's statement.
            if (auto b = st->bind_text_borrowed(at, out[base + i].key); !b) return std::unexpected(b.error());
            if (auto b = st->bind_text_borrowed(at + 1, f.absolute_path); !b)
                return std::unexpected(b.error());
        }
        auto walked = for_each_row(*st, [&](auto& row) {
            const auto slot = static_cast<std::size_t>(row.int64(0));
            if (slot >= n) return;
            const PreparedScanFile& f = chunk[base + slot];
            FileState& s = out[base + slot];
            s.row = FoundRow{row.int64(1), row.int64(2), row.text(3), row.text(4)};
            s.unchanged = s.row->size == f.size &&
                          modified_at_unchanged(s.row->modified_at, f.modified_at, f.absolute_path) &&
                          s.row->status == "present";
            if (!s.unchanged) return;
            auto flag = [&](int col) { return !row.is_null(col) && row.int64(col) != 0; };
            const auto incomplete = incomplete_check(f.extension);
            s.checks = UnchangedFileChecks{flag(5), flag(6), flag(7),
                                           incomplete == IncompleteCheck::Dsd    ? flag(8)
                                           : incomplete == IncompleteCheck::Flac ? flag(9)
                                                                                 : false,
                                           flag(10)};
        });
        if (!walked) return std::unexpected(walked.error());
    }
    return out;
}

}  // namespace velmora::engine::scanner::walk
