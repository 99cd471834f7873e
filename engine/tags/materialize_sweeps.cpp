// The sweeps that choose folders for materialisation and drive its batches.
#include <thread>

#include <fmt/format.h>

#include "core/engine_event.hpp"
#include "engine/db/local_library.hpp"
#include "engine/db/scan_registry.hpp"
#include "engine/tags/materialize.hpp"
#include "engine/tags/row_helpers.hpp"
#include "engine/tags/tag_scan_state.hpp"

namespace velmora::engine::tags {

namespace {

constexpr const char* kScanTarget = "velmora_local::scan";

// Adds in 64 bits and clamps: 4294967290 + 10 gives 4294967295 instead of wrapping to 4. The
// second operand must be small enough for the 64-bit sum itself not to wrap.
std::uint32_t sat_add32(std::uint32_t a, std::uint64_t b) {
    std::uint64_t s = static_cast<std::uint64_t>(a) + b;
    return s > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(s);
}

// An album count can also fall while a folder is processed. A drop from 12 to 10 reports 0, where
// plain unsigned subtraction would give a huge number.
std::uint32_t growth(std::uint32_t before, std::uint32_t after) {
    return after > before ? after - before : 0;
}

void add(MaterializeStats& into, const MaterializeStats& s) {
    into.folders = sat_add32(into.folders, s.folders);
    into.staged_rows = sat_add32(into.staged_rows, s.staged_rows);
    into.new_albums = sat_add32(into.new_albums, s.new_albums);
}

// Copies the ids out and lets the connection go out of scope before the caller starts its batches.
db::LibResult<std::vector<std::int64_t>> int_column(const db::LocalLibrary& lib, const std::string& sql,
                                                    const std::vector<db::SqlValue>& params) {
    auto conn = lib.read_conn();
    auto ids = db::query_int_column(*conn, sql, params);
    if (!ids) return db::sql_fail(ids.error());
    return std::move(*ids);
}

}  // namespace

// The sweeps take this before and after a folder's batches and report the increase as new albums.
db::LibResult<std::uint32_t> Materializer::album_count(std::int64_t folder_id) const {
    auto conn = library_.read_conn();
    auto n = count_folder_albums(*conn, folder_id);
    if (!n) return db::sql_fail(n.error());
    return *n;
}

// Runs batches until one reports nothing more to do. An error ends the loop and returns without
// the count so far, though the earlier batches have already run.
db::LibResult<std::uint32_t> Materializer::run_batches(std::int64_t folder_id,
                                                       const std::optional<std::string>& created_before) {
    std::uint32_t total = 0;
    for (;;) {
        auto b = materialize_staged_batch(folder_id, created_before);
        if (!b) return std::unexpected(b.error());
        // Three batches reporting 500 rows with more, 0 with more, and 120 without more give 620
        // after one pause. No progress with more to come means try again later; no progress and
        // nothing more is the end.
        if (b->materialized > 0) {
            total = sat_add32(total, b->materialized);
            if (!b->more) break;
        } else if (b->more) {
            std::this_thread::sleep_for(timings_.busy_retry);
        } else {
            break;
        }
    }
    return total;
}

// Materialises all staged rows of one folder. While a scan run is active on it, nothing is done
// and 0 is returned, which the sweeps treat like a folder with no rows to write.
db::LibResult<std::uint32_t> Materializer::finalize_batch(std::int64_t folder_id) {
    if (auto run = db::active_scan_run_for_folder(folder_id)) {
        VEVENT_WARN(kScanTarget,
                    fmt::format("[local-core] materialization sweep blocked folder_id={} scan_run={}",
                                folder_id, *run),
                    {{"folder_id", std::to_string(folder_id)}, {"scan_run", std::to_string(*run)}});
        return 0u;
    }
    // Raised only after the active-scan check, so a blocked call leaves it alone. No guard object
    // lowers it, so each return from here on has to do so itself.
    state_.finalize_in_progress.store(true);
    auto started = std::chrono::steady_clock::now();
    // The counter is shared and not reset here, so this call's batches are the difference: 40
    // before and 43 after means 3.
    std::uint64_t counter_before = state_.materialize_batch_counter.load();
    auto total = run_batches(folder_id, std::nullopt);
    if (!total) {
        state_.finalize_in_progress.store(false);
        return total;
    }
    std::uint64_t after = state_.materialize_batch_counter.load();
    std::uint64_t batches = after > counter_before ? after - counter_before : 0;
    // A call that ran no batch logs no summary.
    if (batches > 0) {
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                .count();
        VEVENT_INFO(
            kScanTarget,
            fmt::format("[scan] finalize_batch summary batches={} rows={} ms={}", batches, *total, ms),
            {{"folder_id", std::to_string(folder_id)},
             {"batches", std::to_string(batches)},
             {"total", std::to_string(*total)},
             {"ms", std::to_string(ms)}});
    }
    state_.finalize_in_progress.store(false);
    return total;
}

// Covers folders that have staged rows and no tag read queued or running. The first error ends the
// sweep and drops the statistics gathered so far, while folders already finished stay
// materialised.
db::LibResult<MaterializeStats> Materializer::materialize_staged_folders(
    std::optional<std::vector<std::int64_t>> folder_ids, std::string_view context) {
    // The sweep ends a scan's materialisation: the next scan settles its own albums.
    struct ClearSettled {
        std::unordered_set<std::int64_t>& settled;
        // Being a destructor, this runs on every way out, including the error returns and the
        // early return for an empty list.
        ~ClearSettled() { settled.clear(); }
    } clear_settled{extraction_settled_};
    MaterializeStats stats;
    // An absent list means every folder with staged rows; an empty one means none.
    if (folder_ids && folder_ids->empty()) return stats;
    std::string sql =
        "SELECT DISTINCT s.folder_id FROM staged_tags s WHERE NOT EXISTS (SELECT 1 FROM scan_jobs j WHERE "
        "j.folder_id = s.folder_id AND j.job_type = 'read_tags' AND j.status IN ('pending', 'running'))";
    std::vector<db::SqlValue> params;
    if (folder_ids) {
        sql += " AND s.folder_id IN (" + db::placeholders(folder_ids->size()) + ")";
        for (auto id : *folder_ids) params.emplace_back(id);
    }
    sql += " ORDER BY s.folder_id ASC";
    auto folders = int_column(library_, sql, params);
    if (!folders) return std::unexpected(folders.error());
    std::vector<std::int64_t> ready;
    // finalize_batch repeats this check, because a scan can start on a later folder while earlier
    // ones are being processed.
    for (auto f : *folders)
        if (!db::active_scan_run_for_folder(f)) ready.push_back(f);
    for (auto folder : ready) {
        auto before = album_count(folder);
        if (!before) return std::unexpected(before.error());
        auto rows = finalize_batch(folder);
        if (!rows) return std::unexpected(rows.error());
        // Nothing was written or the folder was blocked, so it is not counted as a processed
        // folder.
        if (*rows == 0) continue;
        auto after = album_count(folder);
        if (!after) return std::unexpected(after.error());
        add(stats, {1, *rows, growth(*before, *after)});
        VEVENT_INFO(kScanTarget, "materialization sweep: folder complete",
                    {{"folder_id", std::to_string(folder)},
                     {"materialized", std::to_string(*rows)},
                     {"albums_before", std::to_string(*before)},
                     {"albums_after", std::to_string(*after)},
                     {"context", std::string(context)}});
    }
    return stats;
}

// Unlike materialize_staged_folders, this does not leave out folders with queued tag reads. A
// cutoff limits the work to older rows and goes straight to run_batches; without one,
// finalize_batch handles the folder with its flag and summary.
db::LibResult<MaterializeStats> Materializer::materialize_staged_for_context(
    std::optional<std::int64_t> folder_id, std::optional<std::string> created_before,
    std::string_view context) {
    MaterializeStats stats;
    std::vector<std::int64_t> folders;
    if (folder_id) {
        folders.push_back(*folder_id);
    } else {
        auto all =
            int_column(library_, "SELECT DISTINCT folder_id FROM staged_tags ORDER BY folder_id ASC", {});
        if (!all) return std::unexpected(all.error());
        folders = std::move(*all);
    }
    for (auto folder : folders) {
        {
            // The inner scope ends the use of this connection before the folder's batches begin.
            auto conn = library_.read_conn();
            auto n = has_staged_rows(*conn, folder, created_before);
            if (!n) return db::sql_fail(n.error());
            if (!*n) continue;
        }
        auto before = album_count(folder);
        if (!before) return std::unexpected(before.error());
        std::uint32_t rows = 0;
        if (created_before) {
            // run_batches does not look for an active scan, so the check is made here; on the
            // other branch finalize_batch does it.
            if (auto run = db::active_scan_run_for_folder(folder)) {
                VEVENT_WARN(
                    kScanTarget,
                    fmt::format("[local-core] stale staged materialization blocked folder_id={} scan_run={}",
                                folder, *run),
                    {{"folder_id", std::to_string(folder)}, {"scan_run", std::to_string(*run)}});
            } else {
                auto r = run_batches(folder, created_before);
                if (!r) return std::unexpected(r.error());
                rows = *r;
            }
        } else {
            auto r = finalize_batch(folder);
            if (!r) return std::unexpected(r.error());
            rows = *r;
        }
        if (rows == 0) continue;
        auto after = album_count(folder);
        if (!after) return std::unexpected(after.error());
        std::uint32_t albums = growth(*before, *after);
        // Rows and albums are independent: 30 rows that all join existing albums add 30 rows and 0
        // albums.
        add(stats, {1, rows, albums});
        VEVENT_INFO(
            kScanTarget,
            fmt::format(
                "[local-core] orphan materialization ({}): recovered {} staged rows into {} albums for "
                "folder_id={}",
                context, rows, albums, folder),
            {{"folder_id", std::to_string(folder)},
             {"staged_rows", std::to_string(rows)},
             {"albums", std::to_string(albums)},
             {"context", std::string(context)}});
    }
    return stats;
}

// No folder and no cutoff: every staged row is eligible, whatever its age.
db::LibResult<MaterializeStats> Materializer::materialize_staged_on_startup() {
    return materialize_staged_for_context(std::nullopt, std::nullopt, "startup");
}

// Each folder comes with its own cutoff, so rows staged at or after that time are left alone. The
// first failing folder ends the loop.
db::LibResult<MaterializeStats> Materializer::materialize_stale_staged_rows(
    const std::vector<std::pair<std::int64_t, std::string>>& folders) {
    MaterializeStats stats;
    for (const auto& [folder, before] : folders) {
        auto s = materialize_staged_for_context(folder, before, "post-scan-stale");
        if (!s) return std::unexpected(s.error());
        add(stats, *s);
    }
    return stats;
}

// Folders are served in the given order, and earlier ones use up the row allowance first. The
// limit is tested between batches, not inside them: with a limit of 100 and batches writing 40
// rows each, it stops at 120.
db::LibResult<std::uint32_t> Materializer::materialize_staged_folders_bounded(
    const std::vector<std::int64_t>& folder_ids, std::uint32_t max_rows, std::uint32_t batch_rows,
    bool ready_only, bool full_only) {
    std::uint32_t total = 0;
    if (folder_ids.empty() || max_rows == 0) return total;
    for (auto folder : folder_ids) {
        while (total < max_rows) {
            auto b = materialize_staged_batch(folder, std::nullopt, batch_rows, ready_only, full_only);
            if (!b) return std::unexpected(b.error());
            total = sat_add32(total, b->materialized);
            // A batch without progress moves on to the next folder even if more rows remain, where
            // run_batches would sleep and retry. This keeps the call from waiting on a busy
            // folder.
            if (b->materialized == 0 || !b->more) break;
        }
        if (total >= max_rows) break;
    }
    return total;
}

}  // namespace velmora::engine::tags
