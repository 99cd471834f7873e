/*
 * Decides whether a rescan can skip a library folder, walk some of its directories or must walk it
 * all, and records what the next decision compares against. A finished scan commits two
 * library_meta records: a fingerprint (present-file count, digest of a file sample, times) and the
 * directory tree. The next check asks for a full walk when the last run or its tag reading is
 * unfinished, then compares count and digest, then the tree and, if the digest agrees, a stat of
 * each present file. File reads go through helpers with time-outs, so a silent share ends in a
 * full walk or an error.
 */
#include "engine/scanner/freshness.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <future>
#include <limits>
#include <memory>
#include <set>
#include <system_error>

#include "core/engine_event.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "engine/db/path_key.hpp"
#include "engine/scanner/dir_tree.hpp"
#include "engine/scanner/io_helpers.hpp"
#include "engine/scanner/mtime_compare.hpp"
#include "engine/scanner/network_path.hpp"

namespace velmora::engine::scanner {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "velmora_local::scanner";

// Runs a query that yields one integer; `sql` must take the folder id as its only parameter, ?1.
db::LibResult<std::int64_t> count(const db::LocalLibrary& lib, std::string_view sql, std::int64_t folder_id) {
    auto conn = lib.read_conn();
    auto r = conn->query_int(sql, {folder_id});
    if (!r) return db::sql_fail(r.error());
    return *r;
}

// What one stat found, with the time already in the text form that the files rows are compared in.
struct StatFacts {
    std::uint64_t size = 0;
    std::string modified_at;
};

IoResult<StatFacts> stat_on_helper(const IoHelpers& io, const fs::path& p, IoTimeout timeout) {
    // The closure owns its copy of the path, because a call that ran past its time-out may still
    // be using it after this function has returned.
    return run_on_helpers<StatFacts>(
        io,
        [p]() -> IoResult<StatFacts> {
            struct stat st {};
            // errno belongs to the thread that made the call, so it must become text here, on the
            // helper, and not after the hand-back.
            if (::stat(p.c_str(), &st) != 0)
                return std::unexpected(std::error_code(errno, std::generic_category()).message());
            return StatFacts{static_cast<std::uint64_t>(st.st_size),
                             file_time_text(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
        },
        timeout);
}

// The answer wherever the records cannot narrow the walk; it carries no paths, since the whole
// root is walked.
FreshnessOutcome full_walk() {
    return FreshnessOutcome{FreshnessOutcome::Kind::FullWalk, {}};
}

// Size is signed, as the column is read, so a stat's size has to be cast before the two are
// compared.
struct StoredFile {
    std::string path;
    std::int64_t size;
    std::string modified_at;
};

// The folder's present files as their rows record them; `tail` ends the query.
db::LibResult<std::vector<StoredFile>> stored_present_files(const db::LocalLibrary& lib,
                                                            std::int64_t folder_id, std::string_view tail) {
    // Rows are gathered first and the connection handle is let go on return, so it is not held
    // during the slow stat calls that follow.
    std::vector<StoredFile> rows;
    auto conn = lib.read_conn();
    // `tail` is pasted straight after the closing quote of 'present', so it must be empty or begin
    // with a space, and must be fixed text, never data. Without an ORDER BY in it the rows come in
    // no promised order.
    auto st = conn->prepare_cached(
        "SELECT absolute_path, size_bytes, modified_at FROM files WHERE folder_id = ?1 AND status = "
        "'present'" +
        std::string(tail));
    if (!st) return db::sql_fail(st.error());
    if (auto b = st->bind(1, folder_id); !b) return db::sql_fail(b.error());
    if (auto walked = for_each_row(*st,
                                   [&](auto& row) {
                                       rows.push_back({row.text(0), row.int64(1), row.text(2)});
                                   });
        !walked)
        return db::sql_fail(walked.error());
    return rows;
}

// Files per helper call of the stat pass: one hand-off per file would cost
// more than the stats themselves. Up to four calls run side by side.
constexpr std::size_t kStatChunk = 512;
constexpr std::size_t kStatSideBySide = 4;

// The rows of [at, end) whose file's size or time moved (or that can no
// longer be read), by index.
IoResult<std::vector<std::size_t>> changed_rows(const std::vector<StoredFile>& rows, std::size_t at,
                                                std::size_t end) {
    // Indexes are into the whole of `rows`, not relative to `at`, so the caller can look them up
    // without knowing which chunk they came from.
    std::vector<std::size_t> out;
    for (std::size_t i = at; i < end; ++i) {
        const auto& row = rows[i];
        struct stat st {};
        // The stat result is looked at only once the call succeeded. A file that cannot be read
        // counts as changed and does not fail the chunk: its folder is walked, and the walk finds
        // out what became of it.
        if (::stat(db::normalize_native_path(row.path).c_str(), &st) != 0 ||
            static_cast<std::int64_t>(st.st_size) != row.size ||
            !modified_at_unchanged(row.modified_at, file_time_text(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                                   row.path))
            out.push_back(i);
    }
    return out;
}

// The folders holding a present file whose size or time moved since its row
// was written (or that can no longer be read). A tag editor that rewrites a
// file in place moves neither a folder's time nor, outside the sample, the
// digest, so every present file is compared: one stat each. None when a
// chunk timed out or its helper went (a share that stopped answering).
db::LibResult<std::optional<std::vector<fs::path>>> folders_of_changed_files(const db::LocalLibrary& lib,
                                                                             const IoHelpers& io,
                                                                             std::int64_t folder_id,
                                                                             const ScannerTimings& t) {
    auto rows = stored_present_files(lib, folder_id, "");
    if (!rows) return std::unexpected(rows.error());
    // Shared with the helper calls, because one that timed out may go on reading the rows after
    // this function has given up and returned.
    auto shared = std::make_shared<const std::vector<StoredFile>>(std::move(*rows));
    std::set<fs::path> folders;
    std::deque<PendingIo<std::vector<std::size_t>>> in_flight;
    // The oldest call's answer; false when it timed out or its helper went.
    auto take_oldest = [&] {
        auto changed = in_flight.front().wait();
        in_flight.pop_front();
        if (!changed) return false;
        // The set folds many changed files of one folder into a single entry: two rewritten tracks
        // of an album cost one folder to walk.
        for (auto i : *changed) folders.insert(fs::path((*shared)[i].path).parent_path());
        return true;
    };
    // With 1200 files the chunks are [0, 512), [512, 1024) and [1024, 1200).
    for (std::size_t at = 0; at < shared->size(); at += kStatChunk) {
        const std::size_t end = std::min(shared->size(), at + kStatChunk);
        // Four calls out: the oldest must answer before a fifth starts. An empty optional means
        // the pass has no answer, which the caller must keep apart from an empty list, meaning
        // nothing changed.
        if (in_flight.size() == kStatSideBySide && !take_oldest())
            return std::optional<std::vector<fs::path>>{};
        // The time-out covers the chunk's stats together, up to 512 of them, not each file on its
        // own.
        in_flight.push_back(start_on_helpers<std::vector<std::size_t>>(
            io, [shared, at, end] { return changed_rows(*shared, at, end); }, t.walk_io));
    }
    // The last calls, up to four, are still out when the loop above ends; leaving without them
    // would lose their changed files.
    while (!in_flight.empty())
        if (!take_oldest()) return std::optional<std::vector<fs::path>>{};
    return std::optional<std::vector<fs::path>>(std::vector<fs::path>(folders.begin(), folders.end()));
}

// The directory-tree decision, with every directory whose own entries may
// differ (for a walk of those directories alone).
struct TreeDecision {
    // What the tree alone says, before the stat pass is taken into account.
    FreshnessOutcome outcome;
    // Filled only beside an Incremental outcome; a quiet or full-walk decision leaves it empty.
    std::vector<fs::path> dirs;
};

// A quiet answer (unchanged, or a few subtrees) widened by the stat pass:
// the folders of files changed in place are walked too. With every present
// file compared, only the directories that can hold a difference are
// listed, each without its subdirectories.
db::LibResult<FreshnessOutcome> with_changed_files(
    std::int64_t folder_id, db::LibResult<std::optional<std::vector<fs::path>>> folders, TreeDecision quiet) {
    if (!folders) return std::unexpected(folders.error());
    // Without the stat pass a file rewritten in place could go unnoticed, so neither an unchanged
    // answer nor a short list of directories can be given.
    if (!*folders) {
        VEVENT_WARN(kTarget, "freshness: file stat pass did not finish — full walk",
                    {{"folder_id", std::to_string(folder_id)}});
        return full_walk();
    }
    if (!(*folders)->empty())
        VEVENT_INFO(
            kTarget, "freshness: files changed in place — their folders are walked",
            {{"folder_id", std::to_string(folder_id)}, {"folders", std::to_string((*folders)->size())}});
    // The two passes see different things: the tree finds directories whose entries moved, the
    // stat pass finds files rewritten without moving their directory. A folder both report under
    // the same path is listed once.
    std::set<fs::path> dirs(quiet.dirs.begin(), quiet.dirs.end());
    dirs.insert((*folders)->begin(), (*folders)->end());
    // The caller has already returned full walks, and an incremental tree decision has at least
    // one directory, so an empty set here leaves just the unchanged answer.
    if (dirs.empty()) return std::move(quiet.outcome);
    // The tree's subtrees are replaced by the single directories. Nothing below a new directory is
    // lost by not descending, since its subdirectories are missing from the old tree as well and
    // so are in `dirs` themselves. If the tree reports `A` and `A/b` and a file was rewritten in
    // `C/d`, those three are listed.
    return FreshnessOutcome{FreshnessOutcome::Kind::Incremental, {dirs.begin(), dirs.end()}, true};
}

}  // namespace

// Folder 7 gives "scan_fingerprint:7", which sits in library_meta beside that folder's
// "scan_dir_tree:7".
std::string freshness_meta_key(std::int64_t folder_id) {
    return fmt::format("scan_fingerprint:{}", folder_id);
}

// The four keys must stay the ones parse_freshness asks for, or a stored fingerprint can no longer
// be loaded.
std::string serialize_freshness(const SourceFreshnessSnapshot& s) {
    core::OrderedJson j = core::OrderedJson::object();
    j["root_modified_at"] = s.root_modified_at;
    j["present_file_count"] = s.present_file_count;
    j["sample_digest"] = s.sample_digest;
    j["recorded_at"] = s.recorded_at;
    return core::dump_compact(j);
}

// All four fields are required; the first one that is missing or of the wrong type decides the
// error, and no half-filled snapshot is returned.
core::Result<SourceFreshnessSnapshot> parse_freshness(std::string_view json) {
    auto v = core::parse_json(json);
    if (!v) return std::unexpected(v.error());
    auto rr =
        core::RecordReader::open(*v, "struct SourceFreshnessSnapshot",
                                 {"root_modified_at", "present_file_count", "sample_digest", "recorded_at"});
    if (!rr) return std::unexpected(rr.error());
    SourceFreshnessSnapshot s;
    auto a = rr->required<std::string>("root_modified_at");
    if (!a) return std::unexpected(a.error());
    auto b = rr->required<std::int64_t>("present_file_count");
    if (!b) return std::unexpected(b.error());
    auto c = rr->required<std::string>("sample_digest");
    if (!c) return std::unexpected(c.error());
    auto d = rr->required<std::string>("recorded_at");
    if (!d) return std::unexpected(d.error());
    // Filled by position, so the order must be that of the struct's fields. Three of the four are
    // strings: swapping two of them would still compile.
    return SourceFreshnessSnapshot{*a, *b, *c, *d};
}

db::LibResult<std::int64_t> count_present_files(const db::LocalLibrary& lib, std::int64_t folder_id) {
    return count(lib, "SELECT COUNT(*) FROM files WHERE folder_id = ?1 AND status = 'present'", folder_id);
}

// Jobs waiting and jobs under way both count. Above zero, check_source_freshness asks for a full
// walk and commit_freshness_after_scan stores nothing.
db::LibResult<std::int64_t> count_pending_read_tags(const db::LocalLibrary& lib, std::int64_t folder_id) {
    return count(lib,
                 "SELECT COUNT(*) FROM scan_jobs WHERE folder_id = ?1 AND job_type = 'read_tags' "
                 "AND status IN ('pending', 'running')",
                 folder_id);
}

db::LibResult<std::int64_t> count_unmaterialized_present_files(const db::LocalLibrary& lib,
                                                               std::int64_t folder_id) {
    // Staged tags are enough: a file counts only when it has neither a tracks row nor a
    // staged_tags row, so nothing of its tags has reached the catalog.
    return count(lib,
                 "SELECT COUNT(*) FROM files f WHERE f.folder_id = ?1 AND f.status = 'present' "
                 "AND NOT EXISTS (SELECT 1 FROM tracks t WHERE t.file_id = f.id) "
                 "AND NOT EXISTS (SELECT 1 FROM staged_tags s WHERE s.file_id = f.id)",
                 folder_id);
}

db::LibResult<std::optional<SourceFreshnessSnapshot>> load_freshness_snapshot(const db::LocalLibrary& lib,
                                                                              std::int64_t folder_id) {
    std::optional<db::SqlValue> value;
    {
        // The inner scope ends the connection handle's life before the text is parsed.
        auto conn = lib.read_conn();
        auto r = conn->query_value("SELECT value FROM library_meta WHERE key = ?1",
                                   {freshness_meta_key(folder_id)});
        if (!r) return db::sql_fail(r.error());
        value = *r;
    }
    // No fingerprint is not an error: the check answers it with a full walk, and a refresh does
    // nothing.
    if (!value) return std::optional<SourceFreshnessSnapshot>{};
    const std::string* text = std::get_if<std::string>(&*value);
    // A value that is not text is refused like broken JSON. load_dir_tree_snapshot differs here:
    // it takes such a value as no tree at all.
    auto parsed =
        text ? parse_freshness(*text)
             : core::Result<SourceFreshnessSnapshot>(core::fail("invalid type: null, expected a string"));
    if (!parsed)
        return db::lib_fail(db::LibraryError::migration(fmt::format(
            "invalid scan fingerprint JSON for folder {}: {}", folder_id, parsed.error().text())));
    return std::optional<SourceFreshnessSnapshot>(std::move(*parsed));
}

db::LibStatus store_freshness_snapshot(const db::LocalLibrary& lib, std::int64_t folder_id,
                                       const SourceFreshnessSnapshot& s) {
    // Built before the write connection is taken, so that is held for the statement alone. The
    // upsert keeps one fingerprint per folder, the newest.
    std::string json = serialize_freshness(s);
    auto conn = lib.write_conn();
    auto r = conn->execute(
        "INSERT INTO library_meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
        "excluded.value",
        {freshness_meta_key(folder_id), json});
    if (!r) return db::sql_fail(r.error());
    return {};
}

db::LibResult<std::string> read_root_modified_at(const IoHelpers& io, const fs::path& root,
                                                 const ScannerTimings& t) {
    // The stat goes to the normalized path, while an error names the root as the caller gave it.
    auto r = stat_on_helper(io, db::normalize_native_path(root), t.walk_io);
    if (!r) return db::lib_fail(db::LibraryError::io(root, r.error()));
    return r->modified_at;
}

// Hashes one line per sampled file and, on the way, checks each file against its row. A
// disagreement is an error, not a different digest, so a digest exists only for a sample that
// matches the catalog.
db::LibResult<std::string> freshness_sample_digest(const db::LocalLibrary& lib, const IoHelpers& io,
                                                   std::int64_t folder_id, const fs::path& root,
                                                   const ScannerTimings& t) {
    // The 32 lowest ids among the present files. The order is part of the result: the same lines
    // hashed in another order would give another digest.
    auto rows = stored_present_files(lib, folder_id, " ORDER BY id LIMIT 32");
    if (!rows) return std::unexpected(rows.error());
    core::Blake3 h;
    for (const auto& row : *rows) {
        auto facts = stat_on_helper(io, db::normalize_native_path(row.path), t.walk_io);
        // One unreadable file ends the whole digest. The check turns that into a full walk; a
        // commit returns the error and stores no fingerprint.
        if (!facts) return db::lib_fail(db::LibraryError::io(row.path, facts.error()));
        // Capped at the largest signed value, so the cast below cannot turn a huge size negative.
        auto len = std::min<std::uint64_t>(facts->size, std::numeric_limits<std::int64_t>::max());
        auto mismatch = [&] {
            return db::lib_fail({db::LibraryError::TagRead{row.path, "freshness sample stat mismatch"}});
        };
        if (static_cast<std::int64_t>(len) != row.size) return mismatch();
        // On a network path a time that differs from the row's is let through. It still counts,
        // because the line below hashes the time just read: the digest then differs if that time
        // has moved since the fingerprint was committed.
        if (!modified_at_equivalent(row.modified_at, facts->modified_at, row.path) &&
            !is_network_path(row.path))
            return mismatch();
        std::string line = fmt::format("{}|{}|{}\n", row.path, row.size, facts->modified_at);
        h.update(core::as_bytes(line));
    }
    // With no files to sample the digest stands for the root's path, so two empty folders at
    // different roots do not share one.
    if (rows->empty()) h.update(core::as_bytes(root.native()));
    auto d = h.finalize();
    return core::to_hex(d);
}

// Must count and sample through the same functions as check_source_freshness, which compares its
// own count and digest with the ones stored here. A failing step returns its error and no
// snapshot.
db::LibResult<SourceFreshnessSnapshot> compute_freshness_snapshot(const db::LocalLibrary& lib,
                                                                  const IoHelpers& io, std::int64_t folder_id,
                                                                  const fs::path& root,
                                                                  const ScannerTimings& t) {
    SourceFreshnessSnapshot s;
    auto root_time = read_root_modified_at(io, root, t);
    if (!root_time) return std::unexpected(root_time.error());
    s.root_modified_at = *root_time;
    auto n = count_present_files(lib, folder_id);
    if (!n) return std::unexpected(n.error());
    s.present_file_count = *n;
    auto digest = freshness_sample_digest(lib, io, folder_id, root, t);
    if (!digest) return std::unexpected(digest.error());
    s.sample_digest = *digest;
    s.recorded_at = db::now_timestamp_text();
    return s;
}

// Moves only the recorded time; count, digest and root time stay as the last commit stored them,
// and no file is looked at. A folder without a fingerprint is left without one.
db::LibStatus refresh_freshness_snapshot(const db::LocalLibrary& lib, std::int64_t folder_id) {
    auto s = load_freshness_snapshot(lib, folder_id);
    if (!s) return std::unexpected(s.error());
    if (!*s) return {};
    (*s)->recorded_at = db::now_timestamp_text();
    return store_freshness_snapshot(lib, folder_id, **s);
}

namespace {

// The directory-tree decision. `quiet_default` is the answer when the tree
// shows nothing to walk: a full walk when the sample already disagreed, the
// unchanged answer when it agreed.
db::LibResult<TreeDecision> decide_tree(const db::LocalLibrary& lib, const IoHelpers& io,
                                        std::int64_t folder_id, const fs::path& root, const ScannerTimings& t,
                                        const DirTreeReader& reader, FreshnessOutcome::Kind quiet_default) {
    // An answer with no directories, for the cases where the tree has nothing to add to what the
    // caller already knows.
    auto quiet = [&] { return TreeDecision{FreshnessOutcome{quiet_default, {}}, {}}; };
    auto snap = load_dir_tree_snapshot(lib, folder_id);
    if (!snap) return std::unexpected(snap.error());
    // Without a recorded tree there is nothing to compare, so no capture is made and the caller's
    // default stands.
    if (!*snap) return quiet();
    // Reads the root's directories anew and compares their times with the recorded ones.
    auto changed = diff_dir_tree_changes(io, root, **snap, t.dir_tree_io, reader);
    if (!changed) {
        // A share that stops answering must cost a full walk (whose own calls
        // are bounded), never a failed or hung scan.
        if (is_io_timeout(changed.error())) {
            VEVENT_WARN(kTarget, "freshness: directory-tree capture timed out — full walk",
                        {{"folder_id", std::to_string(folder_id)}, {"error", changed.error().text()}});
            return TreeDecision{full_walk(), {}};
        }
        // Errors other than a time-out, such as a directory that cannot be opened, are handed to
        // the caller and do not become a full walk.
        return std::unexpected(changed.error());
    }
    auto& subtrees = changed->subtrees;
    // The second test also keeps the division below from dividing by zero.
    if (subtrees.empty() || (*snap)->entries.empty()) return quiet();
    // Past half of the recorded directories a full walk is chosen. With 6 recorded, 3 changed
    // subtrees make 0.5 and stay incremental, while 4 make 0.67 and do not. Subtrees are counted
    // after descendants were dropped, so a new folder with ten new folders inside counts once.
    if (static_cast<double>(subtrees.size()) / static_cast<double>((*snap)->entries.size()) > 0.5)
        return TreeDecision{full_walk(), {}};
    return TreeDecision{FreshnessOutcome{FreshnessOutcome::Kind::Incremental, std::move(subtrees)},
                        std::move(changed->dirs)};
}

}  // namespace

db::LibResult<FreshnessOutcome> decide_from_dir_tree(const db::LocalLibrary& lib, const IoHelpers& io,
                                                     std::int64_t folder_id, const fs::path& root,
                                                     const ScannerTimings& t, const DirTreeReader& reader) {
    // Called when the count or the sample already disagrees, so a tree that shows no change
    // explains nothing and the default is a full walk. Only the outcome is passed on: its subtrees
    // are walked, not the single directories.
    auto d = decide_tree(lib, io, folder_id, root, t, reader, FreshnessOutcome::Kind::FullWalk);
    if (!d) return std::unexpected(d.error());
    return std::move(d->outcome);
}

// The tests run from cheap to dear: catalog queries first, then up to 32 stats, then the whole
// tree and each present file. The early ones may only answer with a full walk or an error;
// Unchanged can come solely from the branch where the digest agrees.
db::LibResult<FreshnessOutcome> check_source_freshness(const db::LocalLibrary& lib, const IoHelpers& io,
                                                       std::int64_t folder_id, const fs::path& root,
                                                       const ScannerTimings& t, const DirTreeReader& reader) {
    {
        auto conn = lib.read_conn();
        auto latest = conn->query_value(
            "SELECT status FROM scan_runs WHERE folder_id = ?1 ORDER BY id DESC LIMIT 1", {folder_id});
        if (!latest) return db::sql_fail(latest.error());
        // The newest run decides, not the newest complete one: a scan that stopped halfway after a
        // complete one may have left rows that the older fingerprint does not describe.
        if (!*latest || !std::holds_alternative<std::string>(**latest) ||
            std::get<std::string>(**latest) != "complete")
            return full_walk();
        auto complete = conn->query_value(
            "SELECT id FROM scan_runs WHERE folder_id = ?1 AND status = 'complete' ORDER BY id DESC LIMIT 1",
            {folder_id});
        if (!complete) return db::sql_fail(complete.error());
        if (!*complete) return full_walk();
    }
    auto unmat = count_unmaterialized_present_files(lib, folder_id);
    if (!unmat) return std::unexpected(unmat.error());
    // Files whose tags never reached the catalog would be passed over by an unchanged answer.
    if (*unmat > 0) return full_walk();
    auto pending = count_pending_read_tags(lib, folder_id);
    if (!pending) return std::unexpected(pending.error());
    if (*pending > 0) return full_walk();
    auto snap = load_freshness_snapshot(lib, folder_id);
    if (!snap) return std::unexpected(snap.error());
    if (!*snap) return full_walk();
    auto present = count_present_files(lib, folder_id);
    if (!present) return std::unexpected(present.error());
    // Zero present files would make the sample empty and its digest say nothing about what lies on
    // disk.
    if (*present <= 0) return full_walk();
    // The count comes from the catalog, not the disk: 100 recorded and 99 present now means rows
    // changed since the commit. The sample could not settle that, so its stats are saved.
    if (*present != (*snap)->present_file_count)
        return decide_from_dir_tree(lib, io, folder_id, root, t, reader);
    auto digest = freshness_sample_digest(lib, io, folder_id, root, t);
    // A sampled file that is gone, resized or too slow to answer is no reason to fail the scan.
    if (!digest) return full_walk();
    if (*digest == (*snap)->sample_digest) {
        // The sample only covers files the catalog knows: files added to a
        // folder show in that folder's time, so the tree is still consulted.
        // The two reads are independent: the tree is read (on helpers) while
        // the files are compared here.
        auto tree = [&] {
            return decide_tree(lib, io, folder_id, root, t, reader, FreshnessOutcome::Kind::Unchanged);
        };
        // `tree` holds references to this function's arguments. They stay valid because a future
        // from std::async waits for its task when it is destroyed, even if an exception leaves
        // this block early.
        std::future<db::LibResult<TreeDecision>> aside;
        try {
            aside = std::async(std::launch::async, tree);
        } catch (const std::system_error&) {
            // No thread to spare: the tree is read after the files.
        }
        auto folders = folders_of_changed_files(lib, io, folder_id, t);
        // No valid future means no thread was started, and the tree is read now, on this one.
        auto quiet = aside.valid() ? aside.get() : tree();
        if (!quiet) return std::unexpected(quiet.error());
        // A full walk covers the changed files' folders too, so the stat pass's result is dropped
        // here, even if it was an error.
        if (quiet->outcome.kind == FreshnessOutcome::Kind::FullWalk) return std::move(quiet->outcome);
        return with_changed_files(folder_id, std::move(folders), std::move(*quiet));
    }
    // Only whether the root can be read matters here: an unreachable root returns its error before
    // the tree is tried.
    auto root_time = read_root_modified_at(io, root, t);
    if (!root_time) return std::unexpected(root_time.error());
    return decide_from_dir_tree(lib, io, folder_id, root, t, reader);
}

// Stores the fingerprint and then the tree for the next check. A `tree` handed in is stored as it
// is, which saves reading the directories again.
db::LibStatus commit_freshness_after_scan(const db::LocalLibrary& lib, const IoHelpers& io,
                                          std::int64_t folder_id, const fs::path& root,
                                          const ScannerTimings& t, std::optional<DirTreeSnapshot> tree) {
    auto unmat = count_unmaterialized_present_files(lib, folder_id);
    if (!unmat) return std::unexpected(unmat.error());
    // Unfinished tags are no failure: the commit ends well with nothing written, and an earlier
    // fingerprint stays in place. The check tests the same two counts before it looks at a
    // fingerprint.
    if (*unmat > 0) return {};
    auto pending = count_pending_read_tags(lib, folder_id);
    if (!pending) return std::unexpected(pending.error());
    if (*pending > 0) return {};
    auto snap = compute_freshness_snapshot(lib, io, folder_id, root, t);
    if (!snap) return std::unexpected(snap.error());
    if (auto s = store_freshness_snapshot(lib, folder_id, *snap); !s) return s;
    // From here on failures are swallowed, because the fingerprint is already stored. If the
    // capture or the store fails, the tree recorded earlier, if there is one, remains the one the
    // next check compares with.
    if (!tree)
        if (auto now = capture_dir_tree(io, root, t.dir_tree_io)) tree = std::move(*now);
    if (tree) (void)store_dir_tree_snapshot(lib, folder_id, *tree);
    return {};
}

db::LibStatus commit_freshness_after_unchanged_scan(const db::LocalLibrary& lib, const IoHelpers& io,
                                                    std::int64_t folder_id, const fs::path& root,
                                                    const ScannerTimings& t) {
    // The walk has just compared the same tree: only whether one is kept
    // matters here, not its entries (a large library's tree took longer to
    // read than the rest of this step).
    auto kept = dir_tree_snapshot_has_entries(lib, folder_id);
    // A tree with entries leaves both records untouched, recorded time included. A failed query
    // counts like a missing tree and leads to the whole commit.
    if (kept && *kept) return {};
    return commit_freshness_after_scan(lib, io, folder_id, root, t);
}

}  // namespace velmora::engine::scanner
