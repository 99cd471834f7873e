// Folder rows and the facade's catalog queries.
#include <fmt/format.h>

#include "core/engine_event.hpp"
#include "engine/db/local_library.hpp"
#include "engine/db/path_key.hpp"

namespace velmora::engine::db {

namespace {

// read_folder reads these columns by position, so a change to the order or number here must be
// matched there.
constexpr const char* kFolderColumns = "id, path, label, enabled, created_at, updated_at";
// read_scan_run relies on this order: five descriptive columns at positions 0 to 4, then seven
// counters at 5 to 11.
constexpr const char* kScanRunColumns =
    "id, folder_id, started_at, finished_at, status, files_found, files_added, files_updated, files_skipped, "
    "files_failed, files_removed, dirs_skipped";

// The id, path and both timestamps must be present, and the first one that cannot be read fails
// the whole record. The label may be null and stays an empty optional.
LibResult<FolderRecord> read_folder(const Statement& st) {
    FolderRecord f;
    auto id = st.req_int64(0);
    if (!id) return sql_fail(id.error());
    auto path = st.req_text(1);
    if (!path) return sql_fail(path.error());
    auto created = st.req_text(4);
    if (!created) return sql_fail(created.error());
    auto updated = st.req_text(5);
    if (!updated) return sql_fail(updated.error());
    f.id = *id;
    f.path = *path;
    f.label = st.opt_text(2);
    // Any nonzero value counts as enabled.
    f.enabled = st.int64(3) != 0;
    f.created_at = *created;
    f.updated_at = *updated;
    return f;
}

ScanRunRecord read_scan_run(const Statement& st) {
    ScanRunRecord r;
    r.id = st.int64(0);
    r.folder_id = st.int64(1);
    r.started_at = st.text(2);
    r.finished_at = st.opt_text(3);
    r.status = st.text(4);
    // The pointers follow the counter order of kScanRunColumns, so entry i belongs to column 5 +
    // i. For example, i = 0 fills files_found from column 5 and i = 6 fills dirs_skipped from
    // column 11. Swapping two entries would still compile but put the counts in the wrong fields.
    std::int64_t* counters[] = {&r.files_found,  &r.files_added,   &r.files_updated, &r.files_skipped,
                                &r.files_failed, &r.files_removed, &r.dirs_skipped};
    for (int i = 0; i < 7; ++i) *counters[i] = st.int64(5 + i);
    return r;
}

// Separates two outcomes for the caller: an error means the query failed, while a successful empty
// optional means no run matched. The caller must keep its connection guard for the whole call,
// since the statement runs on `db`.
LibResult<std::optional<ScanRunRecord>> one_scan_run(Database& db, const std::string& sql,
                                                     std::initializer_list<SqlValue> params) {
    auto st = db.prepare_cached(sql);
    if (!st) return sql_fail(st.error());
    if (auto b = st->bind_all(std::span<const SqlValue>(params.begin(), params.size())); !b)
        return sql_fail(b.error());
    auto run = one_row(*st, [](auto& row) { return read_scan_run(row); });
    if (!run) return sql_fail(run.error());
    return std::move(*run);
}

// Folder passes: `want_enabled` selects the folders to look at, `switch_it`
// decides from the native path whether to flip them.
template <class Decide>
LibResult<std::uint64_t> folder_pass(const LocalLibrary& lib, bool want_enabled, int new_value,
                                     Decide switch_it, const char* message, bool warn) {
    // list_folders has released the read connection by the time it returns, so the write
    // connection taken below is never waited for with the read lock held. The pass works on that
    // snapshot of the folders.
    auto folders = lib.list_folders();
    if (!folders) return std::unexpected(folders.error());
    auto w = lib.write_conn();
    // One timestamp is taken for the whole pass, so the folders it flips share the same
    // updated_at.
    std::string now = now_timestamp_text();
    std::uint64_t changed = 0;
    for (const auto& f : *folders) {
        if (f.enabled != want_enabled) continue;
        std::string native = to_native_separators(f.path);
        // The test sees the path with native separators, while the row is updated by id, so the
        // stored path text stays as it was.
        if (!switch_it(std::filesystem::path(native))) continue;
        auto r = w->execute("UPDATE folders SET enabled = ?3, updated_at = ?2 WHERE id = ?1",
                            {f.id, now, std::int64_t{new_value}});
        if (!r) return sql_fail(r.error());
        if (warn)
            VEVENT_WARN("velmora_local::library", message,
                        {{"folder_id", std::to_string(f.id)}, {"path", native}});
        else
            VEVENT_INFO("velmora_local::library", message,
                        {{"folder_id", std::to_string(f.id)}, {"path", native}});
        // Counts a folder only after its update succeeded. With five folders of which two are
        // flipped, the result is 2.
        ++changed;
    }
    return changed;
}

}  // namespace

// The resolved path is the row's key, so two spellings that resolve to the same directory meet in
// one row. Adding a known folder again keeps its id and created_at, enables it and replaces its
// label; passing no label clears the old one.
LibResult<FolderRecord> LocalLibrary::add_folder(const std::filesystem::path& path,
                                                 std::optional<std::string> label) const {
    auto root = resolve_folder_root(path);
    if (!root) return std::unexpected(root.error());
    std::string text = native_path_string(*root);
    std::string now = now_timestamp_text();
    std::int64_t id = 0;
    {
        auto w = write_conn();
        auto r = w->execute(
            "INSERT INTO folders (path, label, enabled, created_at, updated_at) VALUES (?1, ?2, 1, ?3, ?3) "
            "ON CONFLICT(path) DO UPDATE SET label = excluded.label, enabled = 1, updated_at = "
            "excluded.updated_at",
            {text, label ? SqlValue{*label} : SqlValue{}, now});
        if (!r) return sql_fail(r.error());
        // The id is looked up by path because the conflict branch updates an existing row and
        // inserts none, so a last-insert id would not identify it.
        auto got = w->query_int("SELECT id FROM folders WHERE path = ?1", {text});
        if (!got) return sql_fail(got.error());
        id = *got;
    }
    // The block above has ended, so the write lock is free before the row is read back through the
    // read connection.
    return get_folder(id);
}

// An id without a row is an error here, not an empty result, unlike scan_run.
LibResult<FolderRecord> LocalLibrary::get_folder(std::int64_t id) const {
    auto r = read_conn();
    auto st = r->prepare_cached(fmt::format("SELECT {} FROM folders WHERE id = ?1", kFolderColumns));
    if (!st) return sql_fail(st.error());
    if (auto b = st->bind(1, id); !b) return sql_fail(b.error());
    auto folder = one_row(*st, [](auto& row) { return read_folder(row); });
    if (!folder) return sql_fail(folder.error());
    if (!*folder) return sql_fail(SqliteError{101, kNoRowsText});
    return std::move(**folder);
}

LibResult<std::vector<FolderRecord>> LocalLibrary::list_folders() const {
    auto r = read_conn();
    auto st = r->prepare_cached(fmt::format("SELECT {} FROM folders ORDER BY path", kFolderColumns));
    if (!st) return sql_fail(st.error());
    std::vector<FolderRecord> out;
    // The row callback answers with a bool, so the reason a record was unreadable is carried out
    // through this variable. One bad row fails the listing; no partial list is returned.
    std::optional<LibraryError> unreadable;
    auto walked = for_each_row(*st, [&](auto& row) {
        auto f = read_folder(row);
        if (!f) {
            unreadable = std::move(f.error());
            return false;
        }
        out.push_back(std::move(*f));
        return true;
    });
    if (!walked) return sql_fail(walked.error());
    // This error already went through sql_fail in read_folder, so it is passed on without being
    // converted again.
    if (unreadable) return std::unexpected(std::move(*unreadable));
    return out;
}

LibResult<std::uint64_t> LocalLibrary::disable_missing_folders() const {
    return folder_pass(
        *this, true, 0,
        [](const std::filesystem::path& p) {
            std::error_code ec;
            auto st = std::filesystem::status(p, ec);
            // A status error counts as missing too, so a path that cannot be examined is disabled
            // along with one that is gone.
            return ec || !std::filesystem::exists(st);
        },
        "disabled local-core folder — path missing at startup", true);
}

LibResult<std::uint64_t> LocalLibrary::reenable_available_folders() const {
    return folder_pass(
        *this, false, 1,
        [](const std::filesystem::path& p) {
            std::error_code ec;
            // Stricter than the test for disabling: a path that is now a regular file does not get
            // a disabled folder enabled again, yet it does exist, so an enabled folder there is
            // left enabled.
            return std::filesystem::is_directory(p, ec);
        },
        "re-enabled local-core folder — path available again", false);
}

// Without an id this picks the highest run id over all folders, whether or not that run has
// finished.
LibResult<std::optional<ScanRunRecord>> LocalLibrary::scan_run(std::optional<std::int64_t> id) const {
    auto r = read_conn();
    if (id)
        return one_scan_run(*r, fmt::format("SELECT {} FROM scan_runs WHERE id = ?1", kScanRunColumns),
                            {*id});
    return one_scan_run(*r, fmt::format("SELECT {} FROM scan_runs ORDER BY id DESC LIMIT 1", kScanRunColumns),
                        {});
}

// Unfinished runs are left out. If folder 7 has finished run 10 and run 11 is still going, this
// returns run 10, while scan_run without an id could return run 11.
LibResult<std::optional<ScanRunRecord>> LocalLibrary::latest_scan_run(std::int64_t folder_id) const {
    auto r = read_conn();
    return one_scan_run(
        *r,
        fmt::format("SELECT {} FROM scan_runs WHERE folder_id = ?1 AND finished_at IS NOT NULL "
                    "ORDER BY id DESC LIMIT 1",
                    kScanRunColumns),
        {folder_id});
}

LibResult<std::vector<AlbumBrowseRow>> LocalLibrary::album_browse_page(std::uint64_t limit,
                                                                       std::uint64_t offset) const {
    auto r = read_conn();
    // The left join keeps albums that have no matching artist row; their artist_name is then
    // empty. The positions read below follow this column list.
    auto st = r->prepare_cached(
        "SELECT albums.id, albums.title, albums.sort_title, albums.album_artist_id, artists.name, "
        "albums.year, "
        "albums.date, albums.disc_count, albums.track_count, albums.artwork_id FROM albums "
        "LEFT JOIN artists ON artists.id = albums.album_artist_id ORDER BY albums.sort_title LIMIT ?1 OFFSET "
        "?2");
    if (!st) return sql_fail(st.error());
    // SQLite takes signed 64-bit integers and treats a negative LIMIT as no limit. Cast directly,
    // a limit of 2^64 - 1 would become -1; clamped, it becomes the largest signed value.
    auto clamp = [](std::uint64_t v) {
        return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX));
    };
    if (auto b = st->bind_all(std::vector<SqlValue>{clamp(limit), clamp(offset)}); !b)
        return sql_fail(b.error());
    std::vector<AlbumBrowseRow> out;
    auto walked = for_each_row(*st, [&](auto& row) -> SqlStatus {
        AlbumBrowseRow a;
        auto id = row.req_int64(0);
        if (!id) return std::unexpected(id.error());
        auto title = row.req_text(1);
        if (!title) return std::unexpected(title.error());
        auto sort = row.req_text(2);
        if (!sort) return std::unexpected(sort.error());
        a.id = *id;
        a.title = *title;
        a.sort_title = *sort;
        a.album_artist_id = row.opt_int64(3);
        a.artist_name = row.opt_text(4);
        a.year = row.opt_int64(5);
        a.date = row.opt_text(6);
        a.disc_count = row.opt_int64(7);
        a.track_count = row.opt_int64(8);
        a.artwork_id = row.opt_int64(9);
        // Artwork 42 gives "/artwork/42"; an album without artwork keeps an empty URL.
        if (a.artwork_id) a.artwork_url = fmt::format("/artwork/{}", *a.artwork_id);
        out.push_back(std::move(a));
        return {};
    });
    if (!walked) return sql_fail(walked.error());
    return out;
}

LibResult<std::vector<std::int64_t>> album_ids_for_folders(const LocalLibrary& lib,
                                                           const std::vector<std::int64_t>& folder_ids) {
    // With no folders the answer is an empty list, given without taking the read connection.
    if (folder_ids.empty()) return std::vector<std::int64_t>{};
    auto r = lib.read_conn();
    // EXISTS yields an album once however many tracks match: an album with present tracks in
    // folders 3 and 5 appears once for {3, 5}. The SQL text depends only on the number of ids, so
    // lists of equal length share it.
    auto st = r->prepare_cached(fmt::format(
        // Each album asks for one present track of the folders, instead of
        // every track being sorted for its distinct albums.
        "SELECT a.id FROM albums a WHERE EXISTS (SELECT 1 FROM tracks t JOIN files f ON f.id = t.file_id "
        "WHERE t.album_id = a.id AND t.status = 'present' AND f.folder_id IN ({})) ORDER BY a.id",
        placeholders(folder_ids.size())));
    if (!st) return sql_fail(st.error());
    std::vector<SqlValue> params(folder_ids.begin(), folder_ids.end());
    if (auto b = st->bind_all(params); !b) return sql_fail(b.error());
    std::vector<std::int64_t> out;
    if (auto walked = for_each_row(*st, [&](auto& row) { out.push_back(row.int64(0)); }); !walked)
        return sql_fail(walked.error());
    return out;
}

}  // namespace velmora::engine::db
