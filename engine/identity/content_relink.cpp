/*
 * Gives the row of a vanished file the path where that file turned up, so the old row id lives on.
 * A walk calls relink_new_path with a file it has just prepared, and relink_by_size_and_name looks
 * for the one old row that fits. The backfill starts from the other end, once the old and new
 * paths both have rows: missing_rows collects the old ones, and relink_missing picks a partner for
 * each, deletes it and writes its path into the old row. relink_folder_moves does this inside one
 * folder first and then, after a walk, through relink_across_sources.
 */
#include "engine/identity/content_relink.hpp"

#include <sys/stat.h>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "core/engine_event.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "engine/db/path_key.hpp"
#include "engine/db/scan_skips.hpp"
#include "engine/scanner/progress.hpp"
#include "engine/scanner/walk_batch.hpp"

namespace velmora::engine::identity {

namespace {

constexpr const char* kTarget = "velmora_local::scanner::content_relink";
constexpr const char* kAmbiguous = "moved_ambiguous";
// This text and the next come back as errors of hash_within_budget; relink_missing treats them the
// same as an I/O error.
constexpr const char* kBudgetSpent = "relink hash budget exhausted";
constexpr const char* kHashTimedOut = "relink hash timed out";

// For n = 3 the detail reads "moved? multiple matches (3) — not guessing".
std::string ambiguous_detail(std::size_t n) {
    return fmt::format("moved? multiple matches ({}) — not guessing", n);
}

// A present row that may be the moved file. It holds every column the missing row takes over,
// because the row itself is deleted before its values are written. relink_missing fills it by
// position, so the field order must match the order of its push_back.
struct Row {
    std::int64_t id = 0;
    std::string file_name;
    std::int64_t size = 0;
    std::optional<std::string> content_hash;
    std::string absolute_path;
    std::string relative_path;
    std::string extension;
    std::string modified_at;
    std::string status;
    std::int64_t folder_id = 0;
};

// Dresses a database row as a walked file, so the backfill can use the same relink_file_folder
// call as the walk. The row has a single path, which therefore serves as both the absolute and the
// resolved one.
scanner::PreparedScanFile as_prepared(const Row& p) {
    scanner::PreparedScanFile f;
    f.absolute_path = p.absolute_path;
    f.resolved_path = p.absolute_path;
    f.relative_path = p.relative_path;
    f.file_name = p.file_name;
    f.extension = p.extension;
    f.size = p.size;
    f.modified_at = p.modified_at;
    return f;
}

// Folds by hand rather than with tolower, so the result does not depend on the locale and bytes
// above 127 pass through unchanged.
char fold(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string_view relink_reason_name(RelinkReason r) noexcept {
    switch (r) {
        case RelinkReason::UniqueSizeMtime:
            return "UniqueSizeMtime";
        case RelinkReason::UniqueSizeName:
            return "UniqueSizeName";
        case RelinkReason::HashMatch:
            return "HashMatch";
    }
    // Reached only by a value outside the enumerators. The switch has no default label, so a
    // compiler can warn when a new reason lacks its case.
    return "";
}

bool same_file_name(std::string_view a, std::string_view b) noexcept {
    // Folding maps one byte to one byte, so names of different length can never be equal.
    // "01.FLAC" and "01.flac" pass this test and match below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

bool is_relink_candidate_gone(std::string_view status, std::string_view absolute_path) {
    if (status == "missing") return true;
    struct stat st {};
    auto io = db::normalize_native_path(std::filesystem::path(std::string(absolute_path)));
    // Any failure of stat counts as gone, not just a file that does not exist. A row already
    // marked missing never gets this far and costs no disk access.
    return ::stat(io.c_str(), &st) != 0;
}

db::LibResult<std::optional<std::int64_t>> relink_by_size_and_name(db::Database& conn, std::int64_t folder_id,
                                                                   const scanner::PreparedScanFile& f,
                                                                   std::string_view now,
                                                                   scanner::ScanCounters& counters) {
    const std::string key = db::path_key_for(f.absolute_path);
    // Present rows are searched too, because a walk may reach the new path before the old row has
    // been marked missing. The file's own row is kept out by path key and, for rows whose key is
    // still null, by the plain path.
    auto st = conn.prepare_cached(
        "SELECT id, file_name, absolute_path, status FROM files WHERE folder_id = ?1 AND size_bytes = ?2 "
        "AND status IN ('missing', 'present') AND (path_key IS NULL OR path_key <> ?3) AND absolute_path <> "
        "?4 "
        "ORDER BY CASE status WHEN 'missing' THEN 0 ELSE 1 END, id");
    if (!st) return db::sql_fail(st.error());
    db::SqlValue params[] = {folder_id, f.size, key, f.absolute_path};
    if (auto b = st->bind_all(params); !b) return db::sql_fail(b.error());
    std::vector<std::int64_t> matches;
    auto walked = for_each_row(*st, [&](auto& row) {
        // Both must hold; the name test first spares a stat of every
        // same-sized file of the folder.
        if (!same_file_name(row.text(1), f.file_name)) return;
        // The disk check tells a move from a copy. After a move from A/x.flac to B/x.flac the old
        // path fails stat and its row matches; after a copy the old file is still there and its
        // row is left alone.
        if (is_relink_candidate_gone(row.text(3), row.text(2))) matches.push_back(row.int64(0));
    });
    if (!walked) return db::sql_fail(walked.error());
    if (matches.size() == 1) {
        // Runs on the caller's connection and opens no transaction, so the relink stands or falls
        // with whatever transaction the caller has open.
        if (auto r = scanner::relink_file_folder(conn, matches[0], folder_id, f, now); !r)
            return db::sql_fail(r.error());
        counters.relinked_files.fetch_add(1);
        VEVENT_INFO(kTarget, "content-identity relink — preserved file/track identity",
                    {{"file_id", std::to_string(matches[0])},
                     {"path", f.absolute_path},
                     {"reason", std::string(relink_reason_name(RelinkReason::UniqueSizeName))}});
        return std::optional<std::int64_t>(matches[0]);
    }
    // Two or more rows fit and nothing here can choose between them. The result is none, as if
    // nothing had matched, but the skip records why.
    if (matches.size() > 1) {
        if (auto r = db::upsert_scan_skip(conn, std::nullopt, f.absolute_path, kAmbiguous,
                                          ambiguous_detail(matches.size()), db::ScanSkipCategory::Other);
            !r)
            return std::unexpected(r.error());
        VEVENT_INFO(kTarget, "content-identity relink refused — ambiguous match",
                    {{"path", f.absolute_path}, {"candidates", std::to_string(matches.size())}});
    }
    return std::optional<std::int64_t>{};
}

std::expected<std::string, std::string> ContentRelink::hash_within_budget(const std::string& path) const {
    auto& counters = progress_.counters();
    // The two limits are tested differently: with a budget of 400 files the 401st is refused,
    // while a byte total exactly at its limit still lets a file start.
    if (counters.relink_hashed_files.load() >= timings_.hash_budget_files ||
        counters.relink_hashed_bytes.load() > timings_.hash_budget_bytes)
        return std::unexpected(kBudgetSpent);
    std::ifstream in(db::normalize_native_path(std::filesystem::path(path)), std::ios::binary);
    if (!in) return std::unexpected(fmt::format("I/O error at {}: cannot open", path));
    const auto start = std::chrono::steady_clock::now();
    core::Blake3 hasher;
    std::vector<char> buf(timings_.hash_read_chunk);
    std::uint64_t read = 0;
    for (;;) {
        // The clock is looked at between chunks, so one slow read is not interrupted; the limit
        // takes effect once that read returns.
        if (std::chrono::steady_clock::now() - start > timings_.hash_file_limit)
            return std::unexpected(kHashTimedOut);
        // Bytes of the file in hand are not in the shared counter yet, so they are added here.
        // Other scans raise the same counter, which is why it is loaded again for each chunk.
        if (counters.relink_hashed_bytes.load() + read > timings_.hash_budget_bytes)
            return std::unexpected(kBudgetSpent);
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        auto n = in.gcount();
        if (n > 0) {
            hasher.update({reinterpret_cast<const std::uint8_t*>(buf.data()), static_cast<std::size_t>(n)});
            read += static_cast<std::uint64_t>(n);
        }
        // A short last read sets both eof and fail, so eof has to be tested before the stream
        // state, and the bytes it delivered are hashed above first. With 65,536-byte chunks a file
        // of 100,000 bytes arrives as 65,536 and 34,464, and the second read ends the loop.
        if (in.eof()) break;
        if (!in) return std::unexpected(fmt::format("I/O error at {}: read failed", path));
    }
    // Reached only by a file read to its end. One that timed out, failed or ran into the budget
    // leaves both counters as they were.
    counters.relink_hashed_bytes.fetch_add(read);
    counters.relink_hashed_files.fetch_add(1);
    return core::to_hex(hasher.finalize());
}

// `where` is formatted straight into the SQL, so it must be a fixed clause; values go through
// `params` as ?1, ?2 and so on. The rows are copied out, which frees the read connection before
// relink_missing starts to read, hash and write.
db::LibResult<std::vector<ContentRelink::MissingRow>> ContentRelink::missing_rows(
    const db::LocalLibrary& lib, std::string_view where, std::vector<db::SqlValue> params) const {
    std::vector<MissingRow> missing;
    auto r = lib.read_conn();
    auto st = r->prepare(
        fmt::format("SELECT id, absolute_path, size_bytes, file_name, content_hash, relative_path FROM files "
                    "WHERE {} "
                    "ORDER BY id",
                    where));
    if (!st) return db::sql_fail(st.error());
    if (auto b = st->bind_all(params); !b) return db::sql_fail(b.error());
    auto rows_read = for_each_row(*st, [&](auto& row) {
        missing.push_back(
            {row.int64(0), row.text(1), row.int64(2), row.text(3), row.opt_text(4), row.text(5)});
    });
    if (!rows_read) return db::sql_fail(rows_read.error());
    return missing;
}

// For each missing row it lists present rows of equal size and name, decides on one or none, and
// commits that relink before the next row. The list is queried afresh each time, so a present row
// used up by an earlier relink is not offered again. Relinks already committed stay if a later row
// fails.
db::LibResult<std::uint64_t> ContentRelink::relink_missing(const db::LocalLibrary& lib,
                                                           const std::vector<MissingRow>& missing,
                                                           const MoveTargets& targets) {
    const std::string now = db::now_timestamp_text();
    std::uint64_t count = 0;
    for (const auto& m : missing) {
        // Without a hash, and with candidates no walk has just added, nothing below could name the
        // file, so the query is spared.
        if (!targets.walk_added && !m.content_hash) continue;
        std::vector<Row> names;
        {
            auto r = lib.read_conn();
            // A null ?5 switches the time test off. julianday compares the timestamps as points in
            // time rather than as text.
            auto st = r->prepare(
                "SELECT id, file_name, size_bytes, content_hash, absolute_path, relative_path, extension, "
                "modified_at, folder_id "
                "FROM files WHERE folder_id IN (SELECT value FROM json_each(?1)) AND status = 'present' AND "
                "size_bytes = ?2 AND id <> ?3 AND id > ?4 AND (?5 IS NULL OR julianday(created_at) > "
                "julianday(?5)) ORDER BY id");
            if (!st) return db::sql_fail(st.error());
            db::SqlValue params[] = {
                targets.folders, m.size, m.id, targets.added_after,
                targets.added_since ? db::SqlValue{*targets.added_since} : db::SqlValue{}};
            if (auto b = st->bind_all(params); !b) return db::sql_fail(b.error());
            auto walked = for_each_row(*st, [&](auto& row) {
                if (!same_file_name(row.text(1), m.file_name)) return;
                if (targets.same_place && !m.content_hash && row.text(5) != m.relative_path) return;
                names.push_back({row.int64(0), row.text(1), row.int64(2), row.opt_text(3), row.text(4),
                                 row.text(5), row.text(6), row.text(7), "present", row.int64(8)});
            });
            if (!walked) return db::sql_fail(walked.error());
        }
        if (names.empty()) continue;
        // Points into `names`, which must not change from here until the relink is done.
        const Row* onto = nullptr;
        RelinkReason reason = RelinkReason::UniqueSizeName;
        bool ambiguous = false;
        if (names.size() == 1) {
            const Row& p = names[0];
            if (!m.content_hash) {
                // Only walk-added candidates get here without a hash, as the test at the top of
                // the loop has dropped the others.
                onto = &p;
            } else if (p.content_hash) {
                // Two stored hashes that differ settle the matter: the row stays missing and no
                // skip is recorded.
                if (*p.content_hash == *m.content_hash) onto = &p, reason = RelinkReason::HashMatch;
            } else if (auto h = hash_within_budget(p.absolute_path); !h) {
                // The candidate could not be hashed, for want of budget, time or a readable file.
                // Name and size then suffice only for a row the walk has just added.
                if (targets.walk_added) onto = &p;
            } else if (*h == *m.content_hash) {
                onto = &p, reason = RelinkReason::HashMatch;
            }
        } else if (!m.content_hash) {
            ambiguous = true;
        } else {
            std::vector<const Row*> equal;
            // Several candidates are told apart by stored hashes alone; none is hashed here. Of
            // three rows named 01.flac, one with an equal hash is taken, while two equal or none
            // equal is ambiguous.
            for (const auto& p : names)
                if (p.content_hash && *p.content_hash == *m.content_hash) equal.push_back(&p);
            if (equal.size() == 1)
                onto = equal[0], reason = RelinkReason::HashMatch;
            else
                ambiguous = true;
        }
        if (ambiguous) {
            auto w = lib.write_conn();
            auto tx = db::Transaction::begin(*w);
            if (!tx) return db::sql_fail(tx.error());
            // Filed under the old path. The number given is every row of that name and size, not
            // just those whose hash agreed.
            if (auto r = db::upsert_scan_skip(*w, std::nullopt, m.absolute_path, kAmbiguous,
                                              ambiguous_detail(names.size()), db::ScanSkipCategory::Other);
                !r)
                return std::unexpected(r.error());
            if (auto c = tx->commit(); !c) return db::sql_fail(c.error());
            continue;
        }
        if (!onto) continue;
        {
            auto w = lib.write_conn();
            auto tx = db::Transaction::begin(*w);
            if (!tx) return db::sql_fail(tx.error());
            // The present row goes first, because both rows would otherwise hold the same path
            // key, which the unique index on files(path_key) forbids. Its values live on in
            // `onto`, and the three statements commit together.
            if (auto r = w->execute("DELETE FROM files WHERE id = ?1", {onto->id}); !r)
                return db::sql_fail(r.error());
            if (auto r = scanner::relink_file_folder(*w, m.id, onto->folder_id, as_prepared(*onto), now); !r)
                return db::sql_fail(r.error());
            // Closes every open skip of the old path, whatever its reason, such as the ambiguity
            // an earlier run recorded.
            if (auto r = w->execute(
                    "UPDATE scan_skips SET resolved_at = ?2 WHERE file_path = ?1 AND resolved_at IS NULL",
                    {m.absolute_path, now});
                !r)
                return db::sql_fail(r.error());
            if (auto c = tx->commit(); !c) return db::sql_fail(c.error());
        }
        progress_.counters().relinked_files.fetch_add(1);
        ++count;
        VEVENT_INFO(kTarget, "content-identity backfill merged missing identity onto new path",
                    {{"missing_id", std::to_string(m.id)},
                     {"present_id", std::to_string(onto->id)},
                     {"dest", onto->absolute_path},
                     {"reason", std::string(relink_reason_name(reason))}});
    }
    return count;
}

db::LibResult<std::uint64_t> ContentRelink::relink_folder_moves(const db::LocalLibrary& lib,
                                                                std::int64_t folder_id,
                                                                std::optional<std::int64_t> added_after,
                                                                const OtherSources* others) {
    // A present row the walk did not add is as likely another album's file
    // of the same name and size (each album's "01.flac") as the moved one:
    // only a content match names it, never the name alone.
    auto missing = missing_rows(lib, "folder_id = ?1 AND status = 'missing'", {folder_id});
    if (!missing) return std::unexpected(missing.error());
    const std::string own = fmt::format("[{}]", folder_id);
    // Without a walk the id bound falls to 0, so every present row of the folder is a candidate,
    // and walk_added is false, so only a hash can decide.
    auto within =
        relink_missing(lib, *missing, {own, added_after.value_or(0), std::nullopt, added_after.has_value()});
    // Sources are compared only after a walk, since the id bound is what marks its new rows.
    if (!within || !others || !added_after) return within;
    auto across = relink_across_sources(lib, folder_id, *added_after, *others);
    if (!across) return std::unexpected(across.error());
    return *within + *across;
}

db::LibResult<std::uint64_t> ContentRelink::relink_across_sources(const db::LocalLibrary& lib,
                                                                  std::int64_t folder_id,
                                                                  std::int64_t added_after,
                                                                  const OtherSources& others) {
    const db::SqlValue since =
        others.last_scan_started ? db::SqlValue{*others.last_scan_started} : db::SqlValue{};
    // The other enabled sources with a row of a size that may be a moved
    // file's, either way; only those are looked at on disk.
    std::vector<std::int64_t> sized;
    {
        auto r = lib.read_conn();
        // Each EXISTS pair covers one direction of a move: into this folder, by row id, and out of
        // it, by creation time. A null ?3 turns the second off.
        auto st = r->prepare(
            "SELECT fo.id FROM folders fo WHERE fo.enabled = 1 AND fo.id <> ?1 AND (EXISTS (SELECT 1 FROM "
            "files m WHERE m.folder_id = fo.id AND m.status = 'missing' AND EXISTS (SELECT 1 FROM files p "
            "WHERE p.folder_id = ?1 AND p.size_bytes = m.size_bytes AND p.status = 'present' AND p.id > ?2)) "
            "OR (?3 IS NOT NULL AND EXISTS (SELECT 1 FROM files m WHERE m.folder_id = ?1 AND m.status = "
            "'missing' AND EXISTS (SELECT 1 FROM files p WHERE p.folder_id = fo.id AND p.size_bytes = "
            "m.size_bytes AND p.status = 'present' AND julianday(p.created_at) > julianday(?3))))) "
            "ORDER BY fo.id");
        if (!st) return db::sql_fail(st.error());
        db::SqlValue params[] = {folder_id, added_after, since};
        if (auto b = st->bind_all(params); !b) return db::sql_fail(b.error());
        if (auto walked = for_each_row(*st, [&](auto& row) { sized.push_back(row.int64(0)); }); !walked)
            return db::sql_fail(walked.error());
    }
    core::Json online = core::Json::array();
    // Asked after the read scope above has closed, so the read connection is not held during these
    // calls.
    for (const auto id : sized)
        if (others.online(id)) online.push_back(id);
    if (online.empty()) return 0u;
    const std::string sources = core::dump_compact(online);
    // Files gone from the other sources that this walk found here.
    auto came = missing_rows(lib,
                             "folder_id IN (SELECT value FROM json_each(?1)) AND status = 'missing' AND "
                             "EXISTS (SELECT 1 FROM files p WHERE p.folder_id = ?2 AND p.size_bytes = "
                             "files.size_bytes AND p.status = 'present' AND p.id > ?3)",
                             {sources, folder_id, added_after});
    if (!came) return std::unexpected(came.error());
    auto n = relink_missing(lib, *came, {fmt::format("[{}]", folder_id), added_after, std::nullopt, true});
    // Without the time of the last scan there is no telling which rows the other sources have
    // added since, so the outward direction is left out.
    if (!n || !others.last_scan_started) return n;
    // The folder's files gone, which the other sources added since its last scan.
    auto went = missing_rows(lib, "folder_id = ?1 AND status = 'missing'", {folder_id});
    if (!went) return std::unexpected(went.error());
    // The id bound is 0 because the creation time does the selecting here. same_place then holds a
    // file without a hash to its old relative path.
    auto m = relink_missing(lib, *went, {sources, 0, others.last_scan_started, true, true});
    if (!m) return std::unexpected(m.error());
    return *n + *m;
}

db::LibResult<std::optional<std::int64_t>> ContentRelink::relink_new_path(db::Database& conn,
                                                                          std::int64_t folder_id,
                                                                          const scanner::PreparedScanFile& f,
                                                                          std::string_view now) const {
    return relink_by_size_and_name(conn, folder_id, f, now, progress_.counters());
}

db::LibResult<std::uint64_t> ContentRelink::relink_moved_files_all_folders(const db::LocalLibrary& lib) {
    std::vector<std::int64_t> folders;
    {
        auto r = lib.read_conn();
        auto st = r->prepare("SELECT id FROM folders WHERE enabled = 1");
        if (!st) return db::sql_fail(st.error());
        if (auto walked = for_each_row(*st, [&](auto& row) { folders.push_back(row.int64(0)); }); !walked)
            return db::sql_fail(walked.error());
    }
    std::uint64_t total = 0;
    for (auto id : folders) {
        // Called without a walk's bound, so this run relinks by hash alone and stays within each
        // folder. An error ends the run but keeps what earlier folders committed.
        auto n = relink_folder_moves(lib, id);
        if (!n) return std::unexpected(n.error());
        total = (total > UINT64_MAX - *n) ? UINT64_MAX : total + *n;
    }
    return total;
}

}  // namespace velmora::engine::identity
