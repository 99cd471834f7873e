#include "engine/scanner/dir_tree.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <optional>
#include <system_error>

#include "core/json.hpp"
#include "engine/db/path_key.hpp"
#include "engine/scanner/io_helpers.hpp"
#include "engine/scanner/mtime_compare.hpp"

namespace velmora::engine::scanner {

namespace fs = std::filesystem;

namespace {

std::string trim_root(const fs::path& root);

}  // namespace

// One directory of a capture: its time (links followed, like the root
// itself may be a link) and its non-hidden subdirectories (links skipped).
IoResult<DirTreeRead> read_capture_dir(const std::string& dir) {
    auto err = [&](int e) { return std::error_code(e, std::generic_category()).message(); };
    // The folder's time from the listing's own descriptor: one name lookup.
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::unexpected(err(errno));
    struct stat st {};
    if (::fstat(::dirfd(d), &st) != 0) {
        const int e = errno;
        ::closedir(d);
        return std::unexpected(err(e));
    }
    DirTreeRead out;
    out.modified_at = file_time_text(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    std::string base = dir;
    if (base.back() != '/') base.push_back('/');
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) break;  // an error of a single entry is skipped
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (!name.empty() && name.front() == '.' && db::lossy_utf8(name) == name) continue;
        // Only a folder (or an entry of unknown type) needs its full name.
        if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
        std::string child = base;
        child.append(name);
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat cst {};
            is_dir = ::lstat(child.c_str(), &cst) == 0 && S_ISDIR(cst.st_mode);
        }
        if (is_dir) out.subdirs.push_back(std::move(child));
    }
    ::closedir(d);
    return out;
}

namespace {

std::string trim_root(const fs::path& root) {
    std::string r = root.native();
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}

std::string join_key(const std::string& root, const std::string& key) {
    if (key.empty()) return root;
    if (!root.empty() && root.back() == '/') return root + key;
    return root + "/" + key;
}

}  // namespace

std::string dir_tree_meta_key(std::int64_t folder_id) {
    return fmt::format("scan_dir_tree:{}", folder_id);
}

// Written piece by piece: an ordered JSON object searches its keys on every
// insert, so a large library's tree (one key per folder) cost the square of
// its folders to build. The entries are a map: their keys are distinct and
// in order already.
std::string serialize_dir_tree(const DirTreeSnapshot& s) {
    std::string out = "{\"entries\":{";
    bool first = true;
    for (const auto& [k, v] : s.entries) {
        if (!first) out.push_back(',');
        first = false;
        core::append_json_string(out, k);
        out += ":{\"modified_at\":";
        core::append_json_string(out, v);
        out.push_back('}');
    }
    out += "},\"recorded_at\":";
    core::append_json_string(out, s.recorded_at);
    out.push_back('}');
    return out;
}

namespace {

// The text as serialize_dir_tree writes it, read without a JSON document: a
// large library's tree took longer to read than the rest of an unchanged
// rescan's walk. Anything else (escapes, other layouts, a key twice, text
// that is not UTF-8) answers none and goes to the full reader, which
// accepts or refuses it as before.
std::optional<DirTreeSnapshot> parse_written_dir_tree(std::string_view json) {
    auto take = [&json](std::string_view literal) {
        if (!json.starts_with(literal)) return false;
        json.remove_prefix(literal.size());
        return true;
    };
    // A string's text up to its closing quote, when it needs no unescaping.
    auto text = [&json]() -> std::optional<std::string_view> {
        std::size_t i = 0;
        for (; i < json.size() && json[i] != '"'; ++i)
            if (json[i] == '\\' || static_cast<unsigned char>(json[i]) < 0x20) return std::nullopt;
        if (i == json.size()) return std::nullopt;
        std::string_view out = json.substr(0, i);
        if (db::lossy_utf8(out) != out) return std::nullopt;
        json.remove_prefix(i + 1);
        return out;
    };
    DirTreeSnapshot s;
    if (!take("{\"entries\":{")) return std::nullopt;
    for (bool first = true; !take("}");) {
        if (!first && !take(",")) return std::nullopt;
        first = false;
        if (!take("\"")) return std::nullopt;
        auto key = text();
        if (!key || !take(":{\"modified_at\":\"")) return std::nullopt;
        auto modified = text();
        if (!modified || !take("}")) return std::nullopt;
        if (!s.entries.emplace(std::string(*key), std::string(*modified)).second) return std::nullopt;
    }
    if (!take(",\"recorded_at\":\"")) return std::nullopt;
    auto recorded = text();
    if (!recorded || !take("}") || !json.empty()) return std::nullopt;
    s.recorded_at = std::string(*recorded);
    return s;
}

}  // namespace

core::Result<DirTreeSnapshot> parse_dir_tree(std::string_view json) {
    if (auto written = parse_written_dir_tree(json)) return std::move(*written);
    auto v = core::parse_json(json);
    if (!v) return std::unexpected(v.error());
    auto rr = core::RecordReader::open(*v, "struct DirTreeSnapshot", {"entries", "recorded_at"});
    if (!rr) return std::unexpected(rr.error());
    const core::Json* entries = rr->find("entries");
    if (!entries) return std::unexpected(rr->missing("entries"));
    auto recorded = rr->required<std::string>("recorded_at");
    if (!recorded) return std::unexpected(recorded.error());
    if (!entries->is_object())
        return core::fail("invalid type: " + core::describe_json(*entries) +
                          ", expected a map for member `entries`");
    DirTreeSnapshot s;
    s.recorded_at = *recorded;
    for (auto it = entries->begin(); it != entries->end(); ++it) {
        if (core::is_parse_note(it.key())) continue;
        auto er = core::RecordReader::open(it.value(), "struct DirEntrySnapshot", {"modified_at"});
        if (!er) return std::unexpected(er.error());
        auto m = er->required<std::string>("modified_at");
        if (!m) return std::unexpected(m.error());
        s.entries[it.key()] = *m;
    }
    return s;
}

db::LibResult<std::optional<DirTreeSnapshot>> load_dir_tree_snapshot(const db::LocalLibrary& lib,
                                                                     std::int64_t folder_id) {
    std::optional<db::SqlValue> value;
    {
        auto conn = lib.read_conn();
        auto r = conn->query_value("SELECT value FROM library_meta WHERE key = ?1",
                                   {dir_tree_meta_key(folder_id)});
        if (!r) return db::sql_fail(r.error());
        value = *r;
    }
    if (!value || !std::holds_alternative<std::string>(*value)) return std::optional<DirTreeSnapshot>{};
    auto parsed = parse_dir_tree(std::get<std::string>(*value));
    if (!parsed)
        return db::lib_fail(db::LibraryError::migration(
            fmt::format("invalid dir tree JSON for folder {}: {}", folder_id, parsed.error().text())));
    return std::optional<DirTreeSnapshot>(std::move(*parsed));
}

db::LibResult<bool> dir_tree_snapshot_has_entries(const db::LocalLibrary& lib, std::int64_t folder_id) {
    auto conn = lib.read_conn();
    // Text that is not JSON answers no, as it would fail to load.
    auto r = conn->query_int(
        "SELECT COALESCE((SELECT CASE WHEN json_valid(value) AND json_type(value, '$.entries') = 'object' "
        "THEN json_extract(value, '$.entries') <> '{}' ELSE 0 END FROM library_meta WHERE key = ?1), 0)",
        {dir_tree_meta_key(folder_id)});
    if (!r) return db::sql_fail(r.error());
    return *r != 0;
}

db::LibStatus store_dir_tree_snapshot(const db::LocalLibrary& lib, std::int64_t folder_id,
                                      const DirTreeSnapshot& s) {
    std::string json = serialize_dir_tree(s);
    auto conn = lib.write_conn();
    auto r = conn->execute(
        "INSERT INTO library_meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
        "excluded.value",
        {dir_tree_meta_key(folder_id), json});
    if (!r) return db::sql_fail(r.error());
    return {};
}

namespace {

// One run of directory reads on a helper thread: the reads done, in order.
struct DirReadRun {
    std::vector<IoResult<DirTreeRead>> reads;
};

// The directories of `dirs` read one after another until all are read, a
// read fails, or a quarter of the time-out has passed: a slow share ends a
// run early, and only a single read that hangs reaches the time-out.
IoResult<DirReadRun> read_dir_run(const DirTreeReader& reader, const std::vector<std::string>& dirs,
                                  std::chrono::nanoseconds budget, std::atomic<std::size_t>& in_flight) {
    DirReadRun run;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        in_flight.store(i);
        run.reads.push_back(reader(dirs[i]));
        if (!run.reads.back() || std::chrono::steady_clock::now() - start >= budget) break;
    }
    return run;
}

// One run of directories on a helper thread, with the walk's time-out;
// `in_flight` names the directory being read when the run fails.
struct HelperRun {
    std::vector<std::string> dirs;
    std::shared_ptr<std::atomic<std::size_t>> in_flight = std::make_shared<std::atomic<std::size_t>>(0);
    CodedIoResult<DirReadRun> result = std::unexpected(core::Error());
};

void read_on_helper(const IoHelpers& io, const DirTreeReader& reader, std::chrono::nanoseconds io_timeout,
                    HelperRun& run) {
    run.result = run_on_helpers_coded<DirReadRun>(
        io,
        [reader, dirs = run.dirs, in_flight = run.in_flight, budget = io_timeout / 4] {
            return read_dir_run(reader, dirs, budget, *in_flight);
        },
        io_timeout);
}

// The runs read side by side, each waited for with its own time-out; a run
// that finds no thread to wait on it is read here.
void read_runs(const IoHelpers& io, const DirTreeReader& reader, std::chrono::nanoseconds io_timeout,
               std::vector<HelperRun>& runs) {
    std::vector<std::future<void>> aside;
    for (std::size_t i = 1; i < runs.size(); ++i) {
        try {
            aside.push_back(
                std::async(std::launch::async, [&, i] { read_on_helper(io, reader, io_timeout, runs[i]); }));
        } catch (const std::system_error&) {
            read_on_helper(io, reader, io_timeout, runs[i]);
        }
    }
    read_on_helper(io, reader, io_timeout, runs[0]);
    for (auto& f : aside) f.get();
}

}  // namespace

db::LibResult<DirTreeSnapshot> capture_dir_tree(const IoHelpers& io, const fs::path& root,
                                                std::chrono::nanoseconds io_timeout,
                                                const DirTreeReader& reader) {
    // Directories are read in runs, one helper hand-off per run: a hand-off
    // per directory cost more than the reads themselves. Up to four runs of
    // at least 128 directories are read side by side.
    constexpr std::size_t kRun = 512;
    constexpr std::size_t kSideBySide = 4;
    constexpr std::size_t kMinRun = 128;
    const std::string root_text = trim_root(root);
    const std::string prefix = root_text == "/" ? root_text : root_text + "/";
    DirTreeSnapshot snap;
    std::vector<std::string> stack{root_text};
    while (!stack.empty()) {
        const std::size_t n = std::min(stack.size(), kRun * kSideBySide);
        std::vector<std::string> dirs(std::make_move_iterator(stack.end() - std::ptrdiff_t(n)),
                                      std::make_move_iterator(stack.end()));
        stack.resize(stack.size() - n);
        for (const auto& dir : dirs)
            if (dir != root_text && !dir.starts_with(prefix))
                return db::lib_fail({db::LibraryError::TagRead{
                    dir,
                    fmt::format("dir {} not under root {}", db::display_path(dir), db::display_path(root))}});
        std::vector<HelperRun> runs(std::clamp<std::size_t>(n / kMinRun, 1, kSideBySide));
        for (std::size_t i = 0; i < n; ++i) runs[i * runs.size() / n].dirs.push_back(std::move(dirs[i]));
        read_runs(io, reader, io_timeout, runs);
        for (auto& run : runs) {
            auto& r = run.result;
            if (!r) {
                const bool timed_out = r.error().code == kIoTimedOutCode;
                return db::lib_fail(
                    {db::LibraryError::Io{run.dirs[std::min(run.in_flight->load(), run.dirs.size() - 1)],
                                          std::move(r.error().message), 0, timed_out}});
            }
            for (std::size_t i = 0; i < r->reads.size(); ++i) {
                auto& read = r->reads[i];
                if (!read) return db::lib_fail(db::LibraryError::io(run.dirs[i], read.error()));
                const std::string key =
                    run.dirs[i] == root_text
                        ? std::string()
                        : db::lossy_utf8(std::string_view(run.dirs[i]).substr(prefix.size()));
                snap.entries[key] = read->modified_at;
                for (auto& sub : read->subdirs) stack.push_back(std::move(sub));
            }
            // What a run ended early left unread goes back for the next run.
            for (std::size_t i = r->reads.size(); i < run.dirs.size(); ++i)
                stack.push_back(std::move(run.dirs[i]));
        }
    }
    snap.recorded_at = db::now_timestamp_text();
    return snap;
}

db::LibResult<DirTreeChanges> diff_dir_tree_changes(const IoHelpers& io, const fs::path& root,
                                                    const DirTreeSnapshot& previous,
                                                    std::chrono::nanoseconds io_timeout,
                                                    const DirTreeReader& reader) {
    auto now = capture_dir_tree(io, root, io_timeout, reader);
    if (!now) return std::unexpected(now.error());
    const std::string root_text = trim_root(root);
    std::vector<std::string> changed;
    for (const auto& [key, mtime] : now->entries) {
        auto it = previous.entries.find(key);
        if (it == previous.entries.end() ||
            !modified_at_equivalent(it->second, mtime, join_key(root_text, key)))
            changed.push_back(key);
    }
    // Both maps are ordered by key: `changed` is sorted already.
    DirTreeChanges out;
    std::vector<std::string> kept;
    for (auto& k : changed) {
        out.dirs.emplace_back(join_key(root_text, k));
        bool absorbed = false;
        for (auto& p : kept)
            if (!p.empty() && k.size() > p.size() && k.starts_with(p) && k[p.size()] == '/') {
                absorbed = true;
                break;
            }
        if (!absorbed) kept.push_back(k);
    }
    for (auto& k : kept) out.subtrees.emplace_back(join_key(root_text, k));
    // A directory gone since the capture: its rows are gone with it.
    for (const auto& [key, mtime] : previous.entries)
        if (!now->entries.contains(key)) out.dirs.emplace_back(join_key(root_text, key));
    return out;
}

db::LibResult<std::vector<fs::path>> diff_dir_tree(const IoHelpers& io, const fs::path& root,
                                                   const DirTreeSnapshot& previous,
                                                   std::chrono::nanoseconds io_timeout,
                                                   const DirTreeReader& reader) {
    auto changes = diff_dir_tree_changes(io, root, previous, io_timeout, reader);
    if (!changes) return std::unexpected(changes.error());
    return std::move(changes->subtrees);
}

bool path_in_subtrees(std::string_view raw_path, const std::vector<std::string>& subtrees) {
    if (subtrees.empty()) return true;
    // Both sides as text: a raw path with invalid bytes must still match its own subtree.
    const std::string path = db::lossy_utf8(raw_path);
    for (const auto& raw : subtrees) {
        std::string sub = db::lossy_utf8(raw);
        if (path == sub) return true;
        while (!sub.empty() && sub.back() == '/') sub.pop_back();
        if (path.size() > sub.size() && path.starts_with(sub) && path[sub.size()] == '/') return true;
    }
    return false;
}

bool is_io_timeout(const db::LibraryError& e) {
    auto* io = std::get_if<db::LibraryError::Io>(&e.value);
    return io && io->timed_out;
}

}  // namespace velmora::engine::scanner
