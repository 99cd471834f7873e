#include "engine/scanner/walk_relink_sources.hpp"

#include <functional>
#include <unordered_map>
#include <utility>

#include "engine/db/path_key.hpp"

namespace velmora::engine::scanner::walk {
namespace fs = std::filesystem;

namespace {

// The folder's rows a new path may have moved from, each handed to `take`
// as (id, size, modified_at): every row, or after a comparison of every
// present file outside the walked directories only those it did not vouch
// for: the rows not present, those without a path key and the present rows
// directly in the walked directories.
db::SqlStatus each_relink_source(
    db::Database& conn, const WalkContext& ctx,
    const std::function<void(std::int64_t, std::int64_t, std::string_view)>& take) {
    auto rows_of = [&](std::string_view sql) -> db::SqlStatus {
        auto st = conn.prepare_cached(sql);
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind(1, ctx.folder_id); !b) return std::unexpected(b.error());
        return for_each_row(*st, [&](auto& row) { take(row.int64(0), row.int64(1), row.text_view(2)); });
    };
    if (!ctx.compared_outside)
        return rows_of("SELECT id, size_bytes, modified_at FROM files WHERE folder_id = ?1");
    if (auto r = rows_of("SELECT id, size_bytes, modified_at FROM files WHERE folder_id = ?1 AND status IN "
                         "('missing', 'error')");
        !r)
        return r;
    if (auto r =
            rows_of("SELECT id, size_bytes, modified_at FROM files WHERE (path_key IS NULL OR path_key = '') "
                    "AND +folder_id = ?1 AND +status = 'present'");
        !r)
        return r;
    return each_row_directly_in(conn, *ctx.compared_outside, [&](const DirectoryRow& row) {
        if (row.folder_id == ctx.folder_id && row.status == "present")
            take(row.id, row.size, row.modified_at);
    });
}

}  // namespace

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
        std::unordered_set<std::uint64_t> keys;
        std::unordered_map<std::int64_t, std::int64_t> unseen;
        auto rows_read =
            each_relink_source(conn, ctx, [&](std::int64_t id, std::int64_t size, std::string_view mtime) {
                keys.insert(relink_key(size, mtime));
                if (!ctx.seen_rows.count(id)) ++unseen[size];
            });
        if (!rows_read) return std::unexpected(rows_read.error());
        ctx.relink_candidates = std::move(keys);
        ctx.unseen_sizes = std::move(unseen);
    }
    return &*ctx.relink_candidates;
}

// The row found at a walked path, or moved onto one, is no longer a row a
// new path may have moved from.
void note_row_seen(WalkContext& ctx, std::int64_t id, std::int64_t size) {
    if (!ctx.seen_rows.insert(id).second || !ctx.relink_candidates) return;
    if (auto it = ctx.unseen_sizes.find(size); it != ctx.unseen_sizes.end() && --it->second <= 0)
        ctx.unseen_sizes.erase(it);
}

bool unseen_row_of_size(const WalkContext& ctx, std::int64_t size) {
    return ctx.unseen_sizes.count(size) != 0;
}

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
            auto found = lookup_file(conn, key_of(f), f.absolute_path);
            if (!found) return std::unexpected(found.error());
            if (*found) continue;
        }
        auto candidates = relink_candidate_keys(conn, ctx);
        if (!candidates) return std::unexpected(candidates.error());
        if (!unseen_row_of_size(ctx, f.size) || !(*candidates)->count(relink_key(f.size, f.modified_at)))
            continue;
        auto st = conn.prepare_cached(
            "SELECT absolute_path FROM files WHERE folder_id = ?1 AND size_bytes = ?2 AND modified_at = ?3 "
            "AND status = 'present' AND absolute_path <> ?4");
        if (!st) return std::unexpected(st.error());
        db::SqlValue params[] = {ctx.folder_id, f.size, f.modified_at, f.absolute_path};
        if (auto b = st->bind_all(params); !b) return std::unexpected(b.error());
        auto rows_read = for_each_row(*st, [&](auto& row) {
            auto path = row.text(0);
            if (ctx.move_checked.insert(path).second) to_check.push_back(std::move(path));
        });
        if (!rows_read) return std::unexpected(rows_read.error());
    }
    return to_check;
}

void run_move_checks(WalkContext& ctx, const std::vector<std::string>& to_check) {
    for (const auto& path : to_check) {
        auto check = ctx.move_check;
        auto io = db::normalize_native_path(fs::path(path));
        auto label = db::display_path(fs::path(path));
        auto r = run_on_helpers_coded<EntryMetadata>(
            ctx.helpers, [check, io, label] { return uncoded(check(io, label)); }, ctx.timings.walk_io);
        // A check that timed out proves nothing: that row is not relinked.
        if (!r && r.error().code != kIoTimedOutCode && r.error().code != kIoWorkerGoneCode)
            ctx.moved_away.insert(path);
    }
}

}  // namespace velmora::engine::scanner::walk
