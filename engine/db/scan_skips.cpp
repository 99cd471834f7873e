/*
 * Records files the scan could not read as rows of scan_skips, hands them back for another read,
 * and takes jobs stuck in 'running' out of that state. A row is open while resolved_at is NULL:
 * recording refreshes or opens it, a retry closes it and queues a read_tags job in scan_jobs, and
 * a successful read closes it. The watchdog functions change the jobs and record a timeout skip
 * for their paths. The reconciliation and counting functions set both tables against files and
 * tracks to tell what a scan left behind. Functions given a Database run on the caller's
 * connection.
 */
#include "engine/db/scan_skips.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "core/engine_event.hpp"
#include "engine/db/path_key.hpp"
#include "engine/db/scan_registry.hpp"

namespace velmora::engine::db {

namespace {

constexpr const char* kScanTarget = "velmora_local::scan";
constexpr const char* kSkipsTarget = "velmora_local::scan_skips";
// Spliced as text after NOT IN, so the parentheses and quotes belong to the value. It keeps
// enrichment jobs out of the watchdog's changes and out of the open-job counts; a new enrichment
// type has to be added here to be left alone as well.
constexpr const char* kEnrichTypes =
    "('enrich_artist', 'enrich_album', 'enrich_artist_wiki', 'enrich_album_art', 'enrich_album_qobuz')";
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// A sum overflows only when both operands have the same sign, so the sign of b alone tells which
// end to stop at: kMax + 1 stays kMax, kMin + -1 stays kMin.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
    return r;
}
// Subtracting a negative number can overflow only upwards and subtracting a positive one only
// downwards, so the test on b is the reverse of the one in sat_add.
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
    return r;
}

// An empty text counts as blank too, since all_of holds for an empty range. The cast matters
// because isspace is undefined for negative char values, which the bytes of UTF-8 text can be.
bool blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

SqlValue opt_value(const std::optional<std::int64_t>& v) {
    return v ? SqlValue{*v} : SqlValue{};
}

// Keeps the order of the ids. Callers append their further values after these, so with n ids the
// next parameter is number n + 1.
std::vector<SqlValue> id_params(const IdList& ids) {
    return std::vector<SqlValue>(ids.begin(), ids.end());
}

// For log fields: the ids 3 and 7 give "[3, 7]", and no ids give "[]".
std::string id_list_text(const IdList& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
    return out + "]";
}

// Runs a prepared query and collects column 0 as integers.
LibResult<IdList> collect_ids(Database& db, const std::string& sql, const std::vector<SqlValue>& params) {
    auto st = db.prepare(sql);
    if (!st) return sql_fail(st.error());
    if (auto b = st->bind_all(params); !b) return sql_fail(b.error());
    IdList out;
    if (auto walked = for_each_row(*st, [&](auto& row) { out.push_back(row.int64(0)); }); !walked)
        return sql_fail(walked.error());
    return out;
}

// Counts the skips that were really queued again; a skip already closed, or one whose file is not
// in the catalog, answers false and adds nothing. The first error ends the loop and is returned in
// place of the count, while the retries done before it stay done.
LibResult<std::uint32_t> retry_ids(const LocalLibrary& lib, const IdList& ids) {
    std::uint32_t count = 0;
    for (auto id : ids) {
        auto r = retry_scan_skip(lib, id);
        if (!r) return std::unexpected(r.error());
        if (*r && count < std::numeric_limits<std::uint32_t>::max()) ++count;
    }
    return count;
}

// Retries the open skips of one category across the whole library. The ids are collected before
// the first retry, so a skip that is opened during the loop waits for the next call. The category
// must be one of the texts scan_skip_category_text writes, because it is compared with the stored
// column.
LibResult<std::uint32_t> retry_category(const LocalLibrary& lib, const char* category, const char* message) {
    // The inner block ends the use of the read connection before retry_ids starts, as each retry
    // takes its own read and write connections.
    IdList ids;
    {
        auto r = lib.read_conn();
        auto got = collect_ids(
            *r, "SELECT id FROM scan_skips WHERE resolved_at IS NULL AND category = ?1 ORDER BY id",
            {std::string(category)});
        if (!got) return std::unexpected(got.error());
        ids = std::move(*got);
    }
    auto count = retry_ids(lib, ids);
    if (count && *count > 0) VEVENT_INFO(kScanTarget, message, {{"retried", std::to_string(*count)}});
    return count;
}

// What must be remembered of a running job before its row is changed. An empty file_path stands
// for a job that has none.
struct RunningJob {
    std::optional<std::int64_t> folder_id;
    std::string file_path;
};

// Writes on the caller's connection and goes straight to upsert_scan_skip, so the housekeeping
// filter of record_scan_skip does not apply. The reason becomes the detail, while the reason code
// is "watchdog" for all of them. A job without a folder, or with a folder that has no registered
// run, is recorded with no run.
void upsert_watchdog_skips(Database& write, const std::vector<RunningJob>& jobs, std::string_view reason) {
    for (const auto& j : jobs) {
        auto run = j.folder_id ? active_scan_run_for_folder(*j.folder_id) : std::nullopt;
        // One failed record must not stop the reclaim of the others.
        (void)upsert_scan_skip(write, run, j.file_path, "watchdog", reason, ScanSkipCategory::Timeout);
    }
}

}  // namespace

// These texts are stored in scan_skips.category. The retry queries and
// query_scan_skip_category_counts compare against the same literals, so a changed text must be
// changed there too, and rows already stored would keep the old one.
std::string_view scan_skip_category_text(ScanSkipCategory c) noexcept {
    switch (c) {
        case ScanSkipCategory::Unreadable:
            return "unreadable";
        case ScanSkipCategory::TagError:
            return "tag_error";
        case ScanSkipCategory::Timeout:
            return "timeout";
        case ScanSkipCategory::Permission:
            return "permission";
        case ScanSkipCategory::Other:
            return "other";
    }
    // Reached when the enum holds a value outside its named ones, which a cast can produce.
    return "other";
}

// Exact, case-sensitive matches. A code not listed here, such as "reconciliation_gap", falls into
// Other.
ScanSkipCategory scan_skip_category_from_reason(std::string_view r) noexcept {
    if (r == "timeout" || r == "watchdog" || r == "io_timeout" || r == "dir_timeout")
        return ScanSkipCategory::Timeout;
    if (r == "tag_read" || r == "tag_parse" || r == "invalid_tag") return ScanSkipCategory::TagError;
    if (r == "io_error" || r == "not_found" || r == "unreadable") return ScanSkipCategory::Unreadable;
    if (r == "permission" || r == "permission_denied") return ScanSkipCategory::Permission;
    return ScanSkipCategory::Other;
}

// An absent run or detail is written as null and not left out, so a reader finds the same keys in
// every record.
core::OrderedJson to_json(const ScanSkipRecord& r) {
    core::OrderedJson j;
    j["id"] = r.id;
    j["scan_run_id"] = r.scan_run_id ? core::OrderedJson(*r.scan_run_id) : core::OrderedJson(nullptr);
    j["file_path"] = r.file_path;
    j["reason_code"] = r.reason_code;
    j["reason_detail"] = r.reason_detail ? core::OrderedJson(*r.reason_detail) : core::OrderedJson(nullptr);
    j["category"] = r.category;
    j["first_seen_at"] = r.first_seen_at;
    j["last_seen_at"] = r.last_seen_at;
    return j;
}

core::OrderedJson to_json(const ScanSkipCategoryCounts& c) {
    core::OrderedJson j;
    j["unreadable"] = c.unreadable;
    j["tag_error"] = c.tag_error;
    j["timeout"] = c.timeout;
    j["permission"] = c.permission;
    j["other"] = c.other;
    return j;
}

// As with the skip record, an absent label or verification time becomes null and its key stays.
core::OrderedJson to_json(const SourceAttention& a) {
    core::OrderedJson j;
    j["folder_id"] = a.folder_id;
    j["label"] = a.label ? core::OrderedJson(*a.label) : core::OrderedJson(nullptr);
    j["root_path"] = a.root_path;
    j["unresolved_skips"] = a.unresolved_skips;
    j["file_errors"] = a.file_errors;
    j["missing_files"] = a.missing_files;
    j["last_verified_at"] =
        a.last_verified_at ? core::OrderedJson(*a.last_verified_at) : core::OrderedJson(nullptr);
    return j;
}

// The filtered way in for one skip: a blank path or a housekeeping path returns success with
// nothing written. Code that already holds a write connection calls upsert_scan_skip instead,
// which does no filtering.
LibStatus record_scan_skip(const LocalLibrary& lib, std::optional<std::int64_t> scan_run_id,
                           std::string_view file_path, std::string_view reason_code, std::string_view detail,
                           ScanSkipCategory category) {
    if (blank(file_path)) return {};
    // These two codes go past the filter because their paths are no audio files: one stands for a
    // directory, the other for a marker such as "<scan_batch:3>". Neither has a supported
    // extension, so is_ignored_housekeeping_path would drop both.
    if (reason_code != "dir_timeout" && reason_code != "post_scan_gated_unstable" &&
        is_ignored_housekeeping_path(file_path))
        return {};
    auto w = lib.write_conn();
    return upsert_scan_skip(*w, scan_run_id, file_path, reason_code, detail, category);
}

// Tries three statements in turn and stops at the first that changes a row: refresh the open row
// of this path, reopen the newest row if a retry closed it, insert a new one. The reopening
// recognises a retry by a read_tags job of the same file whose created_at equals the row's
// resolved_at. It therefore depends on retry_scan_skip writing one and the same timestamp into
// both.
LibStatus upsert_scan_skip(Database& write, std::optional<std::int64_t> scan_run_id,
                           std::string_view file_path, std::string_view reason_code, std::string_view detail,
                           ScanSkipCategory category) {
    std::string now = now_timestamp_text();
    std::string path(file_path);
    auto updated = write.execute(
        "UPDATE scan_skips SET scan_run_id = ?1, reason_code = ?3, reason_detail = ?4, category = ?5, "
        "last_seen_at = ?6 WHERE file_path = ?2 AND resolved_at IS NULL",
        {opt_value(scan_run_id), path, std::string(reason_code), std::string(detail),
         std::string(scan_skip_category_text(category)), now});
    if (!updated) return sql_fail(updated.error());
    // An open row was refreshed: it has the new run, reason and last_seen_at, and its
    // first_seen_at is untouched. Going on would add a second open row for the same path.
    if (*updated > 0) return {};
    // A file that fails again after a retry closed its skip (the retry's
    // job was queued as the row was closed) gets its row back: the page's
    // "first seen" stays the first failure's, and a retry adds no row. A
    // row closed because the file was read is history.
    auto reopened = write.execute(
        "UPDATE scan_skips SET scan_run_id = ?1, reason_code = ?3, reason_detail = ?4, category = ?5, "
        "last_seen_at = ?6, resolved_at = NULL WHERE id = (SELECT MAX(id) FROM scan_skips WHERE file_path = "
        "?2) AND EXISTS (SELECT 1 FROM scan_jobs j WHERE j.job_type = 'read_tags' AND j.created_at = "
        "scan_skips.resolved_at AND j.file_id IN (SELECT id FROM files WHERE absolute_path = ?2 OR path_key "
        "= ?2))",
        {opt_value(scan_run_id), path, std::string(reason_code), std::string(detail),
         std::string(scan_skip_category_text(category)), now});
    if (!reopened) return sql_fail(reopened.error());
    if (*reopened > 0) return {};
    // The first failure known for this path, or the first since its file was read. Parameter 6
    // fills both times, so first and last seen start out equal.
    auto inserted = write.execute(
        "INSERT INTO scan_skips (scan_run_id, file_path, reason_code, reason_detail, category, "
        "first_seen_at, "
        "last_seen_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
        {opt_value(scan_run_id), path, std::string(reason_code), std::string(detail),
         std::string(scan_skip_category_text(category)), now});
    if (!inserted) return sql_fail(inserted.error());
    return {};
}

// One page of open skips, the latest seen first. Skips written in one batch can share a timestamp,
// and the id then settles the order, so that rows do not change places between two pages.
LibResult<std::vector<ScanSkipRecord>> list_scan_skips(const LocalLibrary& lib, std::uint32_t limit,
                                                       std::uint32_t offset) {
    auto r = lib.read_conn();
    auto st = r->prepare(
        "SELECT id, scan_run_id, file_path, reason_code, reason_detail, category, first_seen_at, "
        "last_seen_at "
        "FROM scan_skips WHERE resolved_at IS NULL ORDER BY last_seen_at DESC, id DESC LIMIT ?1 OFFSET ?2");
    if (!st) return sql_fail(st.error());
    if (auto b = st->bind_all(std::vector<SqlValue>{std::int64_t{limit}, std::int64_t{offset}}); !b)
        return sql_fail(b.error());
    std::vector<ScanSkipRecord> out;
    auto rows_read = for_each_row(*st, [&](auto& row) {
        ScanSkipRecord rec;
        rec.id = row.int64(0);
        rec.scan_run_id = row.opt_int64(1);
        rec.file_path = row.text(2);
        rec.reason_code = row.text(3);
        // The detail goes through cap_skip_detail on reading and not on writing, so the table
        // keeps the text as it was recorded.
        auto detail = row.opt_text(4);
        rec.reason_detail = detail ? cap_skip_detail(std::string_view(*detail)) : std::nullopt;
        rec.category = row.text(5);
        rec.first_seen_at = row.text(6);
        rec.last_seen_at = row.text(7);
        out.push_back(std::move(rec));
    });
    if (!rows_read) return sql_fail(rows_read.error());
    return out;
}

// Looks up the skip's path, finds the catalog file for it, then queues a read_tags job and closes
// the skip. False means that nothing was changed: the skip is unknown or already closed, or no
// files row matches its path. In the latter case the skip stays open.
LibResult<bool> retry_scan_skip(const LocalLibrary& lib, std::int64_t skip_id) {
    std::string path;
    {
        // The path is read in a block of its own, so that the read connection is given up before
        // the write connection is asked for.
        auto r = lib.read_conn();
        auto v = r->query_value("SELECT file_path FROM scan_skips WHERE id = ?1 AND resolved_at IS NULL",
                                {skip_id});
        if (!v) return sql_fail(v.error());
        // Two layers are tested here: no row at all, and a row whose value is not text. Both count
        // as nothing to retry.
        if (!*v || !std::holds_alternative<std::string>(**v)) return false;
        path = std::get<std::string>(**v);
    }
    auto w = lib.write_conn();
    std::int64_t file_id = 0, folder_id = 0;
    {
        // A skip may hold either form of a file's path, so both columns are tried. If several
        // files match, the lowest id is taken, which makes the choice the same on each retry.
        auto st = w->prepare(
            "SELECT id, folder_id FROM files WHERE absolute_path = ?1 OR path_key = ?1 "
            "ORDER BY id LIMIT 1");
        if (!st) return sql_fail(st.error());
        if (auto b = st->bind(1, path); !b) return sql_fail(b.error());
        auto ids = one_row(*st, [](auto& row) { return std::pair{row.int64(0), row.int64(1)}; });
        if (!ids) return sql_fail(ids.error());
        if (!*ids) return false;
        std::tie(file_id, folder_id) = **ids;
    }
    // One timestamp for the job's created_at and the skip's resolved_at. upsert_scan_skip compares
    // the two for equality to reopen the row when the file fails again; with two clock readings it
    // would add a new row and lose the first-seen time.
    std::string now = now_timestamp_text();
    // Queue and close together: a closed row without its job, or a job whose
    // row stays open, would both mislead the next retry.
    auto sp = Savepoint::begin(w.conn(), "retry_scan_skip");
    if (!sp) return sql_fail(sp.error());
    auto job = w->execute(
        "INSERT INTO scan_jobs (folder_id, file_id, file_path, job_type, status, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, 'read_tags', 'pending', ?4, ?4)",
        {folder_id, file_id, path, now});
    if (!job) return sql_fail(job.error());
    auto closed = w->execute("UPDATE scan_skips SET resolved_at = ?2 WHERE id = ?1", {skip_id, now});
    if (!closed) return sql_fail(closed.error());
    if (auto r = sp->release(); !r) return sql_fail(r.error());
    return true;
}

// Takes the write connection for a single path. Code that already holds one calls
// resolve_scan_skips_for_path directly.
LibStatus resolve_scan_skip_for_path(const LocalLibrary& lib, std::string_view path) {
    if (blank(path)) return {};
    auto w = lib.write_conn();
    return resolve_scan_skips_for_path(*w, path);
}

// Closes the open rows of this path and keeps them as history. No job is queued with the closing
// time, in contrast to a retry, so a later failure of the file normally starts a new row. A path
// with no open skip is a success that changes nothing.
LibStatus resolve_scan_skips_for_path(Database& write, std::string_view path) {
    if (blank(path)) return {};
    auto r =
        write.execute("UPDATE scan_skips SET resolved_at = ?2 WHERE file_path = ?1 AND resolved_at IS NULL",
                      {std::string(path), now_timestamp_text()});
    if (!r) return sql_fail(r.error());
    return {};
}

// The batch form of resolve_scan_skips_for_path: one cheap question first, then one UPDATE for the
// whole list. Blank paths are left out, and a path without an open skip simply matches nothing.
LibStatus resolve_scan_skips_for_paths(Database& write, const std::vector<std::string>& paths) {
    // Asked of every batch of finished reads; a scan usually has no open
    // skip, and then the list is neither built nor looked up path by path.
    auto open = write.prepare_cached("SELECT EXISTS (SELECT 1 FROM scan_skips WHERE resolved_at IS NULL)");
    if (!open) return sql_fail(open.error());
    auto any = one_row(*open, [](auto& row) { return row.int64(0); });
    if (!any) return sql_fail(any.error());
    // EXISTS answers 0 or 1; a missing row is taken as 0 as well, and the batch ends here without
    // an UPDATE.
    if (any->value_or(0) == 0) return {};
    core::Json list = core::Json::array();
    for (const auto& path : paths)
        if (!blank(path)) list.push_back(path);
    if (list.empty()) return {};
    // The paths travel as one JSON array in a single parameter, which json_each unfolds into rows.
    // The statement text thus stays the same for any batch size, and SQLite's limit on the number
    // of parameters does not come into play.
    auto r = write.execute(
        "UPDATE scan_skips SET resolved_at = ?2 WHERE resolved_at IS NULL AND file_path IN (SELECT value "
        "FROM json_each(?1))",
        {core::dump_compact(list), now_timestamp_text()});
    if (!r) return sql_fail(r.error());
    return {};
}

// Closes the open skips whose file is present and has a present track, in other words those that
// were read after all. The match is on absolute_path alone, so a skip stored under a path_key that
// differs from it stays open here. Returns how many rows were closed.
LibResult<std::uint64_t> resolve_scan_skips_for_indexed_files(const LocalLibrary& lib) {
    auto w = lib.write_conn();
    // Asked per open skip (usually none), not as a list of every indexed
    // file built before the first skip is looked at.
    auto r = w->execute(
        "UPDATE scan_skips SET resolved_at = ?1 WHERE resolved_at IS NULL AND EXISTS ("
        "SELECT 1 FROM files f JOIN tracks t ON t.file_id = f.id "
        "WHERE f.absolute_path = scan_skips.file_path AND f.status = 'present' AND t.status = 'present')",
        {now_timestamp_text()});
    if (!r) return sql_fail(r.error());
    // The row count is signed; without the clamp a negative one would turn into a huge unsigned
    // number.
    auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(*r, 0));
    if (n > 0)
        VEVENT_INFO(kScanTarget, "resolved scan_skips for successfully indexed files",
                    {{"recovered", std::to_string(n)}});
    return n;
}

LibResult<std::uint64_t> unresolved_scan_skip_count(const LocalLibrary& lib) {
    auto r = lib.read_conn();
    auto n = r->query_int("SELECT COUNT(*) FROM scan_skips WHERE resolved_at IS NULL");
    if (!n) return sql_fail(n.error());
    return static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
}

// Without runs it counts the open skips of the whole library, with runs just those recorded under
// them. A skip stored with no run matches no list, because NULL is never IN one. Categories that
// have no row stay at the zero the struct is returned with for an empty list.
LibResult<ScanSkipCategoryCounts> query_scan_skip_category_counts(Database& conn,
                                                                  const std::optional<IdList>& runs) {
    std::string sql = "SELECT category, COUNT(*) FROM scan_skips WHERE resolved_at IS NULL";
    std::vector<SqlValue> params;
    if (runs) {
        sql += fmt::format(" AND scan_run_id IN ({})", placeholders(runs->size()));
        params = id_params(*runs);
    }
    sql += " GROUP BY category";
    auto st = conn.prepare(sql);
    if (!st) return sql_fail(st.error());
    if (auto b = st->bind_all(params); !b) return sql_fail(b.error());
    ScanSkipCategoryCounts c;
    auto rows_read = for_each_row(*st, [&](auto& row) {
        std::string cat = row.text(0);
        auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(row.int64(1), 0));
        // GROUP BY gives one row for each category text, so the four named ones can be assigned.
        // The last branch takes "other" and every unknown text, which can be several rows, and so
        // it has to add, stopping at the largest value: 3 rows of "other" and 2 of an unknown text
        // give 5.
        if (cat == "timeout")
            c.timeout = n;
        else if (cat == "tag_error")
            c.tag_error = n;
        else if (cat == "unreadable")
            c.unreadable = n;
        else if (cat == "permission")
            c.permission = n;
        else
            c.other = (c.other > UINT64_MAX - n) ? UINT64_MAX : c.other + n;
    });
    if (!rows_read) return sql_fail(rows_read.error());
    return c;
}

LibResult<ScanSkipCategoryCounts> scan_skip_category_counts(const LocalLibrary& lib) {
    auto r = lib.read_conn();
    return query_scan_skip_category_counts(*r, std::nullopt);
}

LibResult<ScanSkipCategoryCounts> scan_skip_category_counts_for_runs(const LocalLibrary& lib,
                                                                     const IdList& runs) {
    // No runs means no skips. Passing nullopt on instead would count the whole library.
    if (runs.empty()) return ScanSkipCategoryCounts{};
    auto r = lib.read_conn();
    return query_scan_skip_category_counts(*r, runs);
}

// Covers the open timeouts of the whole library, whichever run or folder they came from, including
// those the watchdog recorded.
LibResult<std::uint32_t> retry_timeout_scan_skips(const LocalLibrary& lib) {
    return retry_category(lib, "timeout", "post-scan timeout retry pass enqueued read_tags job(s)");
}

LibResult<std::uint32_t> retry_tag_error_scan_skips(const LocalLibrary& lib) {
    return retry_category(lib, "tag_error", "post-scan tag_error retry pass enqueued read_tags job(s)");
}

// The same retry as for a whole category, narrowed to skips whose file lies in one of the folders.
// A skip whose path matches no files row is not found by the join, and it could not be retried
// anyway, since retry_scan_skip needs that file.
LibResult<std::uint32_t> retry_tag_error_skips_for_folders(const LocalLibrary& lib,
                                                           const IdList& folder_ids) {
    if (folder_ids.empty()) return 0u;
    IdList ids;
    {
        auto r = lib.read_conn();
        // A skip that matches two files rows comes back twice. That does no harm to the count: for
        // the ids 4 and 4 the first retry closes the skip, the second finds it closed and answers
        // false, and the count is 1.
        auto got = collect_ids(
            *r,
            fmt::format("SELECT s.id FROM scan_skips s JOIN files f ON (f.absolute_path = s.file_path OR "
                        "f.path_key = s.file_path) WHERE s.resolved_at IS NULL AND s.category = 'tag_error' "
                        "AND f.folder_id IN ({}) ORDER BY s.id",
                        placeholders(folder_ids.size())),
            id_params(folder_ids));
        if (!got) return std::unexpected(got.error());
        ids = std::move(*got);
    }
    auto count = retry_ids(lib, ids);
    if (count && *count > 0)
        VEVENT_INFO(kScanTarget, "re-enqueued read_tags for unresolved tag_error scan_skips",
                    {{"retried", std::to_string(*count)}, {"folder_ids", id_list_text(folder_ids)}});
    return count;
}

// Takes the folders' running jobs out of that state, whatever their age, and returns how many were
// changed. The read_tags jobs go back to pending for another try, other scan jobs end as failed,
// and enrichment jobs are left alone. The caller holds the write connection and passes it in; the
// list of jobs comes from a separate read connection.
LibResult<std::uint64_t> force_fail_running_jobs_query(Database& write, const LocalLibrary& lib,
                                                       const IdList& folder_ids, std::string_view reason) {
    if (folder_ids.empty()) return std::uint64_t{0};
    std::string in = placeholders(folder_ids.size());
    // The paths must be collected before the updates below, because afterwards nothing tells these
    // jobs from others that are pending or failed. A job with no file path gets no skip but is
    // still changed by the updates.
    std::vector<RunningJob> jobs;
    {
        auto r = lib.read_conn();
        auto st =
            r->prepare(fmt::format("SELECT folder_id, file_path FROM scan_jobs WHERE status = 'running' "
                                   "AND folder_id IN ({}) AND file_path IS NOT NULL",
                                   in));
        if (!st) return sql_fail(st.error());
        if (auto b = st->bind_all(id_params(folder_ids)); !b) return sql_fail(b.error());
        if (auto walked = for_each_row(*st,
                                       [&](auto& row) {
                                           jobs.push_back({row.opt_int64(0), row.text(1)});
                                       });
            !walked)
            return sql_fail(walked.error());
    }
    upsert_watchdog_skips(write, jobs, reason);
    std::string now = now_timestamp_text();
    // Parameters: the folder ids first, then reason and time.
    std::vector<SqlValue> params = id_params(folder_ids);
    params.emplace_back(std::string(reason));
    params.emplace_back(now);
    // The numbers in the statements follow the order of params: with two folders they take 1 and
    // 2, the reason is 3 and the time is 4.
    std::size_t n = folder_ids.size();
    // A job that has used up its attempts is set one below its maximum, so that it has one try
    // left: 3 of 3 becomes 2, while 1 of 3 stays 1. Clearing worker_id releases it from the worker
    // that held it.
    auto requeued = write.execute(
        fmt::format(
            "UPDATE scan_jobs SET status = 'pending', worker_id = NULL, attempt_count = CASE WHEN "
            "attempt_count >= max_attempts THEN max_attempts - 1 ELSE attempt_count END, last_error = ?{}, "
            "updated_at = ?{} WHERE status = 'running' AND job_type = 'read_tags' AND folder_id IN ({})",
            n + 1, n + 2, in),
        params);
    if (!requeued) return sql_fail(requeued.error());
    // Here the attempts are set to the maximum, so the job counts as used up. The read_tags jobs
    // are excluded by name, which keeps the two statements from sharing a row and makes their
    // counts fit to add.
    auto failed = write.execute(
        fmt::format(
            "UPDATE scan_jobs SET status = 'failed', attempt_count = max_attempts, last_error = ?{}, "
            "updated_at = ?{} WHERE status = 'running' AND job_type <> 'read_tags' AND job_type NOT IN {} "
            "AND folder_id IN ({})",
            n + 1, n + 2, kEnrichTypes, in),
        params);
    if (!failed) return sql_fail(failed.error());
    std::uint64_t a = static_cast<std::uint64_t>(std::max<std::int64_t>(*requeued, 0));
    std::uint64_t b = static_cast<std::uint64_t>(std::max<std::int64_t>(*failed, 0));
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Waits for the write connection for at most the given time. If it stays busy, a warning is logged
// and the answer is 0, the same as when nothing was stuck; a caller that must tell the two apart
// uses force_fail_running_jobs_for_supervisor.
LibResult<std::uint64_t> force_fail_stuck_running_jobs(const LocalLibrary& lib, const IdList& folder_ids,
                                                       std::string_view reason,
                                                       std::chrono::nanoseconds wait) {
    if (folder_ids.empty()) return std::uint64_t{0};
    auto w = lib.try_write_conn_bounded(wait);
    if (!w) {
        VEVENT_WARN(
            kSkipsTarget, "force-fail skipped — write mutex busy after bounded wait",
            {{"wait_secs", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count())},
             {"error", std::string(reason)}});
        return std::uint64_t{0};
    }
    auto n = force_fail_running_jobs_query(**w, lib, folder_ids, reason);
    if (!n) return n;
    if (*n > 0)
        VEVENT_WARN(kSkipsTarget, "force-failed stuck running scan job(s)",
                    {{"reclaimed", std::to_string(*n)}, {"error", std::string(reason)}});
    return n;
}

// Does the same work as force_fail_stuck_running_jobs but logs nothing and reports a busy write
// connection as an outcome of its own. The supervisor can thus tell three answers apart: busy,
// done with a count, which may be 0, and a database error. With no folders it still asks for the
// connection first.
LibResult<ForceFailOutcome> force_fail_running_jobs_for_supervisor(const LocalLibrary& lib,
                                                                   const IdList& folder_ids,
                                                                   std::string_view reason,
                                                                   std::chrono::nanoseconds wait) {
    auto w = lib.try_write_conn_bounded(wait);
    if (!w) return ForceFailOutcome{ForceFailOutcome::WriteBusy, 0};
    auto n = force_fail_running_jobs_query(**w, lib, folder_ids, reason);
    if (!n) return std::unexpected(n.error());
    return ForceFailOutcome{ForceFailOutcome::Reclaimed, *n};
}

// Ends running jobs whose updated_at is older than the budget allows. In contrast to the
// force-fail functions it goes by age, and read_tags jobs are not queued again: they become
// 'skipped' like the rest. The answer is 0 when nothing is stale, and also when no write
// connection could be had.
LibResult<std::uint64_t> fail_stale_running_jobs(const LocalLibrary& lib, const IdList& folder_ids,
                                                 std::chrono::nanoseconds running_budget,
                                                 std::string_view reason) {
    if (folder_ids.empty()) return std::uint64_t{0};
    // The budget is cut to whole seconds and raised to at least one: 2.9 s counts as 2 s, and 300
    // ms as 1 s. Without the floor, a budget below a second would put the cutoff at the present
    // moment and catch jobs that had just started.
    auto secs =
        std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(running_budget).count());
    // The cutoff is a text and is compared with updated_at as text, so both must be in a form that
    // sorts by time. It is fixed once and used again in the UPDATE, so that both statements judge
    // by the same moment.
    std::string cutoff = timestamp_text(std::chrono::system_clock::now() - std::chrono::seconds(secs));
    std::string in = placeholders(folder_ids.size());
    std::size_t n = folder_ids.size();
    std::vector<SqlValue> select_params = id_params(folder_ids);
    select_params.emplace_back(cutoff);
    // Looked up on a read connection first, so that the usual case, nothing stale, ends without
    // waiting for the write connection.
    std::vector<RunningJob> jobs;
    {
        auto r = lib.read_conn();
        auto st = r->prepare(
            fmt::format("SELECT folder_id, file_path, job_type FROM scan_jobs WHERE status = "
                        "'running' AND folder_id IN ({}) AND updated_at < ?{} AND job_type NOT IN {}",
                        in, n + 1, kEnrichTypes));
        if (!st) return sql_fail(st.error());
        if (auto b = st->bind_all(select_params); !b) return sql_fail(b.error());
        if (auto walked = for_each_row(*st,
                                       [&](auto& row) {
                                           // A job without a path is kept with an empty one: it
                                           // has to be ended too, and dropping it here could make
                                           // the list look empty.
                                           jobs.push_back({row.opt_int64(0), row.opt_text(1).value_or("")});
                                       });
            !walked)
            return sql_fail(walked.error());
    }
    if (jobs.empty()) return std::uint64_t{0};
    std::string now = now_timestamp_text();
    const auto& t = lib.config().timings;
    // The wait is split into slices under one overall deadline, on the steady clock so that a
    // change of the system time cannot stretch or shorten it. With a wait of 5 s and slices of 2
    // s, for example, the tries may last up to 2, 2 and 1 s.
    auto deadline = std::chrono::steady_clock::now() + t.stale_jobs_write_wait;
    std::optional<WriteConnGuard> w;
    // A read-only facade never hands out the write connection: give up at once.
    while (!lib.read_only()) {
        // Worked out anew for each try. The last slice shrinks to what is left, and once nothing
        // is left the loop ends with w still empty.
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) break;
        auto got = lib.try_write_conn_bounded_quiet(
            std::min<std::chrono::nanoseconds>(left, t.stale_jobs_write_slice));
        if (got) {
            w.emplace(std::move(*got));
            break;
        }
    }
    // Either the library is read-only or the time ran out. The jobs keep their state, so a later
    // call finds them again.
    if (!w) {
        log_write_lock_wait(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(t.stale_jobs_write_wait).count()));
        return std::uint64_t{0};
    }
    // The skips are keyed by path, so jobs without one are left out here; the UPDATE below still
    // ends them.
    std::vector<RunningJob> with_path;
    for (auto& j : jobs)
        if (!j.file_path.empty()) with_path.push_back(j);
    upsert_watchdog_skips(**w, with_path, reason);
    // With two folders the numbers are 1 and 2 for the folders, 3 for the cutoff, 4 for the reason
    // and 5 for the time.
    std::vector<SqlValue> params = id_params(folder_ids);
    params.emplace_back(cutoff);
    params.emplace_back(std::string(reason));
    params.emplace_back(now);
    // Status and age are tested again and not taken from the list read earlier: a job that
    // finished, or had its updated_at renewed during the wait for the write connection, is no
    // longer matched. The count returned is therefore that of the rows changed, which can differ
    // from the number of jobs listed.
    auto changed = (*w)->execute(
        fmt::format(
            "UPDATE scan_jobs SET status = 'skipped', attempt_count = max_attempts, last_error = ?{}, "
            "updated_at = ?{}, worker_id = NULL WHERE status = 'running' AND folder_id IN ({}) "
            "AND updated_at < ?{} AND job_type NOT IN {}",
            n + 2, n + 3, in, n + 1, kEnrichTypes),
        params);
    if (!changed) return sql_fail(changed.error());
    auto count = static_cast<std::uint64_t>(std::max<std::int64_t>(*changed, 0));
    if (count > 0)
        VEVENT_WARN(kSkipsTarget, "force-failed stale running scan job(s)",
                    {{"stale_failed", std::to_string(count)}, {"error", std::string(reason)}});
    return count;
}

// Leaves a visible trace in the skip list when the steps after a scan were held back. It is a skip
// like the others, with a made-up path in place of a file.
LibStatus record_unstable_gate_marker(const LocalLibrary& lib, const IdList& folder_ids) {
    if (folder_ids.empty()) return {};
    // Holds just the number of folders: three folders give "<scan_batch:3>". Batches of the same
    // size share this path, so a later one refreshes the open row of an earlier one and adds none.
    std::string path = fmt::format("<scan_batch:{}>", folder_ids.size());
    std::optional<std::int64_t> run;
    for (auto id : folder_ids) {
        // Assigns and tests at once: the first folder with a registered run supplies it, and if
        // none has one, run stays empty and the marker is stored without a run.
        if ((run = active_scan_run_for_folder(id))) break;
    }
    return record_scan_skip(
        lib, run, path, "post_scan_gated_unstable",
        "drain quiescence UnstableSkipGate — v114 gate, reconciliation, and post-scan mutators "
        "skipped",
        ScanSkipCategory::Other);
}

// Counts files and not jobs: a file with one pending and one running read_tags job counts once.
// Jobs that name no file are left out.
LibResult<std::int64_t> pending_read_tags_files_for_folders(const LocalLibrary& lib,
                                                            const IdList& folder_ids) {
    if (folder_ids.empty()) return std::int64_t{0};
    auto r = lib.read_conn();
    auto st = r->prepare(
        fmt::format("SELECT COUNT(DISTINCT file_id) FROM scan_jobs WHERE folder_id IN ({}) AND "
                    "job_type = 'read_tags' AND status IN ('pending', 'running') AND file_id IS NOT NULL",
                    placeholders(folder_ids.size())));
    if (!st) return sql_fail(st.error());
    if (auto b = st->bind_all(id_params(folder_ids)); !b) return sql_fail(b.error());
    auto n = one_row(*st, [](auto& row) { return row.int64(0); });
    if (!n) return sql_fail(n.error());
    return n->value_or(0);
}

// Balances the number of files a scan expected against what became of them, then lists files that
// are still waiting or were left without a track. The counters passed in come from the caller; the
// pending reads are those of the given folders, while the unresolved skips are counted over the
// whole library. With no folders just the figures are returned.
LibResult<ScanReconciliation> find_stranded_files(const LocalLibrary& lib, const IdList& folder_ids,
                                                  std::int64_t expected, std::int64_t files_skipped,
                                                  std::int64_t files_failed) {
    ScanReconciliation rec;
    rec.expected = expected;
    rec.files_skipped = files_skipped;
    rec.files_failed = files_failed;
    auto counts = scan_skip_category_counts(lib);
    if (!counts) return std::unexpected(counts.error());
    std::uint64_t total = 0;
    for (auto v : {counts->unreadable, counts->tag_error, counts->timeout, counts->permission, counts->other})
        total = total > UINT64_MAX - v ? UINT64_MAX : total + v;
    // Capped at the largest signed value first, so that the cast cannot turn a huge total
    // negative.
    rec.unresolved_skips = static_cast<std::int64_t>(std::min<std::uint64_t>(total, kMax));
    auto pending = pending_read_tags_files_for_folders(lib, folder_ids);
    if (!pending) return std::unexpected(pending.error());
    rec.pending_read = std::max<std::int64_t>(*pending, 0);
    // What is left of expected after the known groups are taken off. With expected 100, pending 5,
    // skipped 80, unresolved 3 and failed 2 it is 10. It goes below zero when the groups add up to
    // more than expected.
    rec.remainder =
        sat_sub(sat_sub(sat_sub(sat_sub(expected, rec.pending_read), files_skipped), rec.unresolved_skips),
                files_failed);
    // The remainder is added back in, but the pending reads are not. In the example above that
    // gives 80 + 2 + 3 + 10 = 95 and a delta of 5, so unless a step saturated, delta equals
    // pending_read.
    rec.accounted =
        sat_add(sat_add(sat_add(files_skipped, files_failed), rec.unresolved_skips), rec.remainder);
    rec.delta = sat_sub(expected, rec.accounted);
    if (folder_ids.empty()) return rec;

    std::string in = placeholders(folder_ids.size());
    std::size_t n = folder_ids.size();
    // Remembers the files taken from the job list, so that the second query does not add them
    // again.
    std::set<std::int64_t> listed;
    {
        auto r = lib.read_conn();
        // First source: files that still have an open read_tags job. The job's own path is
        // preferred, and the file's absolute path stands in when the job has none or an empty one.
        auto st = r->prepare(fmt::format(
            "SELECT DISTINCT f.id, CASE WHEN j.file_path IS NULL OR j.file_path = '' THEN f.absolute_path "
            "ELSE j.file_path END FROM scan_jobs j JOIN files f ON f.id = j.file_id WHERE j.folder_id IN "
            "({}) "
            "AND j.job_type = 'read_tags' AND j.status IN ('pending', 'running') LIMIT ?{}",
            in, n + 1));
        if (!st) return sql_fail(st.error());
        auto params = id_params(folder_ids);
        // Bounds the list at 50 rows, since it is a sample to look at and the figures above carry
        // the totals.
        params.emplace_back(std::int64_t{50});
        if (auto b = st->bind_all(params); !b) return sql_fail(b.error());
        auto rows_read = for_each_row(*st, [&](auto& row) {
            rec.missing_files.emplace_back(row.int64(0), row.text(1));
            listed.insert(row.int64(0));
        });
        if (!rows_read) return sql_fail(rows_read.error());
    }
    // The books balance, so the wider search through the files table is not needed.
    if (rec.expected == rec.accounted) return rec;
    auto r = lib.read_conn();
    // Second source: present files that have neither a present track nor an open skip, so nothing
    // in the catalog explains why they are missing from the library.
    auto st = r->prepare(fmt::format(
        "SELECT f.id, f.absolute_path FROM files f WHERE f.folder_id IN ({}) AND f.status = 'present' "
        "AND NOT EXISTS (SELECT 1 FROM tracks t WHERE t.file_id = f.id AND t.status = 'present') "
        "AND NOT EXISTS (SELECT 1 FROM scan_skips s WHERE s.resolved_at IS NULL AND s.file_path = "
        "f.absolute_path) "
        "LIMIT ?{}",
        in, n + 1));
    if (!st) return sql_fail(st.error());
    auto params = id_params(folder_ids);
    params.emplace_back(std::int64_t{50});
    if (auto b = st->bind_all(params); !b) return sql_fail(b.error());
    auto walked = for_each_row(*st, [&](auto& row) {
        // True goes on to the next row and false stops the walk. A file listed before is passed
        // over, yet it has used up one of the 50 rows the query may return, so fewer new files can
        // be added than the limit suggests.
        if (listed.contains(row.int64(0))) return true;
        rec.missing_files.emplace_back(row.int64(0), row.text(1));
        listed.insert(row.int64(0));
        return rec.missing_files.size() < 50;
    });
    if (!walked) return sql_fail(walked.error());
    return rec;
}

// Turns files such as find_stranded_files lists into skips, each under the run of its own folder.
// The count is of files handled, including those whose path record_scan_skip filters out without
// writing a row. An error ends the loop, and the skips recorded before it remain.
LibResult<std::uint64_t> record_reconciliation_gaps(
    const LocalLibrary& lib, const std::vector<std::pair<std::int64_t, std::string>>& files,
    std::string_view detail) {
    std::uint64_t processed = 0;
    for (const auto& [file_id, path] : files) {
        std::optional<std::int64_t> folder;
        {
            // The read connection is confined to this block, because record_scan_skip takes the
            // write connection next. A file that is gone from the catalog leaves folder empty, and
            // its skip is then recorded without a run.
            auto r = lib.read_conn();
            auto v = r->query_value("SELECT folder_id FROM files WHERE id = ?1", {file_id});
            if (!v) return sql_fail(v.error());
            if (*v && std::holds_alternative<std::int64_t>(**v)) folder = std::get<std::int64_t>(**v);
        }
        auto run = folder ? active_scan_run_for_folder(*folder) : std::nullopt;
        if (auto rec =
                record_scan_skip(lib, run, path, "reconciliation_gap", detail, ScanSkipCategory::Other);
            !rec)
            return std::unexpected(rec.error());
        ++processed;
    }
    return processed;
}

// Gathers the figures of all folders in one query, then adds the verification time folder by
// folder. The result is ordered by folder id and not by the order asked for, and an id with no
// folders row is missing from it, so callers should match on folder_id and not on position.
LibResult<std::vector<SourceAttention>> folder_issue_counts(const LocalLibrary& lib,
                                                            const IdList& folder_ids) {
    std::vector<SourceAttention> out;
    if (folder_ids.empty()) return out;
    {
        auto r = lib.read_conn();
        // The unary plus before f.folder_id keeps SQLite from using an index on that column, so
        // the lookup goes by the skip's path. A skip stored under either form of the path is
        // found, and EXISTS counts it once even if two files match.
        auto st = r->prepare(fmt::format(
            // The open skips are few: each one asks for its file, instead of
            // every file of the folder asking for a skip.
            "SELECT fo.id, fo.label, fo.path, "
            "(SELECT COUNT(*) FROM scan_skips s WHERE s.resolved_at IS NULL AND EXISTS (SELECT 1 FROM files "
            "f WHERE (f.absolute_path = s.file_path OR f.path_key = s.file_path) AND +f.folder_id = fo.id)), "
            "(SELECT COUNT(*) FROM files f WHERE f.folder_id = fo.id AND f.status = 'error'), "
            "(SELECT COUNT(*) FROM files f WHERE f.folder_id = fo.id AND f.status = 'missing') "
            "FROM folders fo WHERE fo.id IN ({}) ORDER BY fo.id",
            placeholders(folder_ids.size())));
        if (!st) return sql_fail(st.error());
        if (auto b = st->bind_all(id_params(folder_ids)); !b) return sql_fail(b.error());
        auto rows_read = for_each_row(*st, [&](auto& row) {
            SourceAttention a;
            a.folder_id = row.int64(0);
            a.label = row.opt_text(1);
            a.root_path = row.text(2);
            a.unresolved_skips = row.opt_int64(3).value_or(0);
            a.file_errors = row.opt_int64(4).value_or(0);
            a.missing_files = row.opt_int64(5).value_or(0);
            out.push_back(std::move(a));
        });
        if (!rows_read) return sql_fail(rows_read.error());
    }
    for (auto& a : out) {
        // The folder's stored freshness snapshot, when there is a readable one.
        auto r = lib.read_conn();
        auto v = r->query_value("SELECT value FROM library_meta WHERE key = ?1",
                                {fmt::format("scan_fingerprint:{}", a.folder_id)});
        // A missing or unreadable snapshot is no error: the folder keeps its counts and simply has
        // no verification time. The same holds below for text that does not parse, is no object,
        // or has no "recorded_at" string.
        if (!v || !*v || !std::holds_alternative<std::string>(**v)) continue;
        auto j = core::parse_json(std::get<std::string>(**v));
        if (!j || !j->is_object()) continue;
        auto it = j->find("recorded_at");
        if (it != j->end() && it->is_string()) a.last_verified_at = it->get<std::string>();
    }
    return out;
}

LibResult<std::int64_t> error_file_count(const LocalLibrary& lib) {
    auto r = lib.read_conn();
    auto n = r->query_int("SELECT COUNT(*) FROM files WHERE status = 'error'");
    if (!n) return sql_fail(n.error());
    return *n;
}

// A folder with many open reads appears once, in ascending order. Jobs that belong to no folder
// are left out, so the ids can be passed straight to the functions that take a folder list.
LibResult<IdList> folders_with_pending_read_tags(const LocalLibrary& lib) {
    auto r = lib.read_conn();
    return collect_ids(*r,
                       "SELECT DISTINCT folder_id FROM scan_jobs WHERE job_type = 'read_tags' AND status IN "
                       "('pending', 'running') AND folder_id IS NOT NULL ORDER BY folder_id",
                       {});
}

// Returns pending first and running second, both from one pass over the table, so the two figures
// belong to the same moment. Enrichment jobs are not counted.
LibResult<std::pair<std::int64_t, std::int64_t>> pending_running_counts_for_folders(
    const LocalLibrary& lib, const IdList& folder_ids) {
    if (folder_ids.empty()) return std::pair<std::int64_t, std::int64_t>{0, 0};
    auto r = lib.read_conn();
    auto st =
        r->prepare(fmt::format("SELECT SUM(CASE WHEN status = 'pending' THEN 1 ELSE 0 END), SUM(CASE WHEN "
                               "status = 'running' THEN 1 ELSE 0 "
                               "END) FROM scan_jobs WHERE folder_id IN ({}) AND job_type NOT IN {}",
                               placeholders(folder_ids.size()), kEnrichTypes));
    if (!st) return sql_fail(st.error());
    if (auto b = st->bind_all(id_params(folder_ids)); !b) return sql_fail(b.error());
    // SUM over no rows is NULL and not 0, so folders without jobs need the fallback on both
    // columns.
    auto sums = one_row(*st, [](auto& row) {
        return std::pair<std::int64_t, std::int64_t>{row.opt_int64(0).value_or(0),
                                                     row.opt_int64(1).value_or(0)};
    });
    if (!sums) return sql_fail(sums.error());
    return sums->value_or(std::pair<std::int64_t, std::int64_t>{0, 0});
}

// The same jobs as the two sums of pending_running_counts_for_folders added together. Use it when
// only the total matters, for instance to see whether the folders still have work open: 4 pending
// and 1 running give 5.
LibResult<std::int64_t> open_job_count_for_folders(const LocalLibrary& lib, const IdList& folder_ids) {
    if (folder_ids.empty()) return std::int64_t{0};
    auto r = lib.read_conn();
    // Led by the status index: the finished jobs, which stay, are never read.
    auto st = r->prepare(fmt::format(
        "SELECT COUNT(*) FROM scan_jobs WHERE status IN ('pending', 'running') AND folder_id IN ({}) AND "
        "job_type NOT IN {}",
        placeholders(folder_ids.size()), kEnrichTypes));
    if (!st) return sql_fail(st.error());
    if (auto b = st->bind_all(id_params(folder_ids)); !b) return sql_fail(b.error());
    auto n = one_row(*st, [](auto& row) { return row.int64(0); });
    if (!n) return sql_fail(n.error());
    return n->value_or(0);
}

}  // namespace velmora::engine::db
