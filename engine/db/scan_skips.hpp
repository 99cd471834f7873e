/*
 * Declares the operations on files a scan could not index, on the scan jobs behind them and on the
 * totals that check a scan's result. Functions taking a LocalLibrary stand on their own; those
 * taking a Database run on the connection the caller passes, so their writes join whatever
 * transaction is open there. Failures travel in LibStatus or LibResult, so a zero count or a false
 * is an answer and not an error. Most of the accounting queries are scoped by a list of folder
 * ids.
 */
#pragma once
// The scan-skip ledger: files a scan could not index, at most one open row
// per path, plus the retry passes, the forced failure of stuck scan jobs and
// the scan accounting queries. Operations take the facade's connections for
// one operation each; none waits for the write connection while holding the
// read connection.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "engine/db/local_library.hpp"

namespace velmora::engine::db {

// The scan_skips table has a CHECK that admits five category texts: unreadable, tag_error,
// timeout, permission and other. A new enumerator therefore needs a migration that widens the
// CHECK as well as a text, or the inserts that use it are refused.
enum class ScanSkipCategory : std::uint8_t {
    Unreadable = 0,
    TagError = 1,
    Timeout = 2,
    Permission = 3,
    Other = 4
};

std::string_view scan_skip_category_text(ScanSkipCategory c) noexcept;
ScanSkipCategory scan_skip_category_from_reason(std::string_view reason) noexcept;

// Mirrors the columns of scan_skips apart from resolved_at, so a record alone cannot tell an open
// row from a resolved one. The two optionals are the columns that may be NULL. The category is
// held as text, not as the enum.
struct ScanSkipRecord {
    std::int64_t id = 0;
    std::optional<std::int64_t> scan_run_id;
    std::string file_path;
    std::string reason_code;
    std::optional<std::string> reason_detail;
    std::string category;
    std::string first_seen_at;
    std::string last_seen_at;
};

// One counter per ScanSkipCategory value; a new category needs its own field here and in the JSON
// form.
struct ScanSkipCategoryCounts {
    std::uint64_t unreadable = 0, tag_error = 0, timeout = 0, permission = 0, other = 0;
    bool operator==(const ScanSkipCategoryCounts&) const = default;
};

core::OrderedJson to_json(const ScanSkipRecord& r);
core::OrderedJson to_json(const ScanSkipCategoryCounts& c);

using IdList = std::vector<std::int64_t>;

// Ledger.
LibStatus record_scan_skip(const LocalLibrary& lib, std::optional<std::int64_t> scan_run_id,
                           std::string_view file_path, std::string_view reason_code, std::string_view detail,
                           ScanSkipCategory category);
// For a caller that already has the write connection, for example in the middle of a batch;
// record_scan_skip takes the same values with the library instead.
LibStatus upsert_scan_skip(Database& write, std::optional<std::int64_t> scan_run_id,
                           std::string_view file_path, std::string_view reason_code, std::string_view detail,
                           ScanSkipCategory category);
// Both bounds are unsigned, which rules out a negative LIMIT, read by SQLite as no limit at all.
LibResult<std::vector<ScanSkipRecord>> list_scan_skips(const LocalLibrary& lib, std::uint32_t limit,
                                                       std::uint32_t offset);
LibResult<bool> retry_scan_skip(const LocalLibrary& lib, std::int64_t skip_id);
LibStatus resolve_scan_skip_for_path(const LocalLibrary& lib, std::string_view path);
// Differs from the function above by one letter in its name; this one writes on the connection it
// is given.
LibStatus resolve_scan_skips_for_path(Database& write, std::string_view path);
// The same for several paths, in one statement.
LibStatus resolve_scan_skips_for_paths(Database& write, const std::vector<std::string>& paths);
LibResult<std::uint64_t> resolve_scan_skips_for_indexed_files(const LocalLibrary& lib);
LibResult<std::uint64_t> unresolved_scan_skip_count(const LocalLibrary& lib);
LibResult<ScanSkipCategoryCounts> scan_skip_category_counts(const LocalLibrary& lib);
LibResult<ScanSkipCategoryCounts> scan_skip_category_counts_for_runs(const LocalLibrary& lib,
                                                                     const IdList& runs);
// An absent list and an empty list are different arguments: a caller whose run list came out empty
// must not turn it into nullopt, or the other way round.
LibResult<ScanSkipCategoryCounts> query_scan_skip_category_counts(Database& conn,
                                                                  const std::optional<IdList>& runs);

// Retries and forced failure.
struct ForceFailOutcome {
    // A default-made outcome reads as WriteBusy with nothing reclaimed. Reclaimed with a count of
    // 0 is a different answer: the pass ran and found no job to fail.
    enum Kind { WriteBusy, Reclaimed } kind = WriteBusy;
    std::uint64_t reclaimed = 0;
};

LibResult<std::uint32_t> retry_timeout_scan_skips(const LocalLibrary& lib);
LibResult<std::uint32_t> retry_tag_error_scan_skips(const LocalLibrary& lib);
LibResult<std::uint32_t> retry_tag_error_skips_for_folders(const LocalLibrary& lib, const IdList& folder_ids);
LibResult<std::uint64_t> force_fail_running_jobs_query(Database& write, const LocalLibrary& lib,
                                                       const IdList& folder_ids, std::string_view reason);
// Returns a bare count; a caller that must tell a busy write connection from a pass with nothing
// to do uses the supervisor form below.
LibResult<std::uint64_t> force_fail_stuck_running_jobs(const LocalLibrary& lib, const IdList& folder_ids,
                                                       std::string_view reason,
                                                       std::chrono::nanoseconds wait);
LibResult<ForceFailOutcome> force_fail_running_jobs_for_supervisor(const LocalLibrary& lib,
                                                                   const IdList& folder_ids,
                                                                   std::string_view reason,
                                                                   std::chrono::nanoseconds wait);
LibResult<std::uint64_t> fail_stale_running_jobs(const LocalLibrary& lib, const IdList& folder_ids,
                                                 std::chrono::nanoseconds running_budget,
                                                 std::string_view reason);
LibStatus record_unstable_gate_marker(const LocalLibrary& lib, const IdList& folder_ids);

// Accounting and attention.
struct ScanReconciliation {
    std::int64_t expected = 0, files_skipped = 0, files_failed = 0, unresolved_skips = 0, remainder = 0,
                 pending_read = 0, accounted = 0, delta = 0;
    // File id and path, in the same shape record_reconciliation_gaps takes, so the list can be
    // handed on unchanged.
    std::vector<std::pair<std::int64_t, std::string>> missing_files;
};

struct SourceAttention {
    std::int64_t folder_id = 0;
    std::optional<std::string> label;
    std::string root_path;
    std::int64_t unresolved_skips = 0, file_errors = 0, missing_files = 0;
    std::optional<std::string> last_verified_at;
};
core::OrderedJson to_json(const SourceAttention& a);

LibResult<ScanReconciliation> find_stranded_files(const LocalLibrary& lib, const IdList& folder_ids,
                                                  std::int64_t expected, std::int64_t files_skipped,
                                                  std::int64_t files_failed);
LibResult<std::uint64_t> record_reconciliation_gaps(
    const LocalLibrary& lib, const std::vector<std::pair<std::int64_t, std::string>>& files,
    std::string_view detail);
LibResult<std::vector<SourceAttention>> folder_issue_counts(const LocalLibrary& lib,
                                                            const IdList& folder_ids);
LibResult<std::int64_t> error_file_count(const LocalLibrary& lib);
LibResult<IdList> folders_with_pending_read_tags(const LocalLibrary& lib);
LibResult<std::int64_t> pending_read_tags_files_for_folders(const LocalLibrary& lib,
                                                            const IdList& folder_ids);
// Both halves have the same type, so the compiler does not catch a swapped pair.
LibResult<std::pair<std::int64_t, std::int64_t>> pending_running_counts_for_folders(const LocalLibrary& lib,
                                                                                    const IdList& folder_ids);
// Jobs of the folders still pending or running (enrichment aside).
LibResult<std::int64_t> open_job_count_for_folders(const LocalLibrary& lib, const IdList& folder_ids);

}  // namespace velmora::engine::db
