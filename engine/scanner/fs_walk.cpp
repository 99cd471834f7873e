#include "engine/scanner/fs_walk.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/engine_event.hpp"
#include "engine/db/path_key.hpp"
#include "engine/db/scan_registry.hpp"
#include "engine/scanner/dir_tree.hpp"
#include "engine/scanner/progress.hpp"

namespace velmora::engine::scanner {

namespace fs = std::filesystem;

// One directory's listing and its entries' metadata, read in order by one
// helper thread rather than one thread hand-off per call. The caller waits at
// most the time-out for the listing and then for each entry; an entry that
// hangs is answered "timed out" and a fresh helper goes on after it.
struct DirBatch {
    DirBatch() = default;
    explicit DirBatch(const fs::path& dir)
        : io(db::normalize_native_path(dir)), label(db::display_path(dir)) {}
    // The directory as the listing body takes it (none for a metadata restart).
    fs::path io;
    std::string label;
    std::mutex m;
    std::condition_variable cv;
    // Taken by the helper that reads it, or by the caller when no helper has
    // come to it yet.
    bool started = false;
    std::optional<WalkAnswer<std::vector<std::string>>> listing;
    std::vector<WalkAnswer<EntryMetadata>> done;
    // When the helper last answered an entry: a hang is counted from here.
    std::chrono::steady_clock::time_point answered{};
    bool finished = false;
    bool abandoned = false;
};

namespace {

// Directories whose listings run ahead of the caller: enough to keep the
// caller from waiting on a local disk, few enough that a dead share ties up
// only a handful of helpers (two groups).
constexpr std::size_t kReadAhead = 16;
// Listings handed to a helper at once, read one after the other: one thread
// hand-off per group rather than per directory (waking a helper costs more
// than listing an album folder). A directory whose group's
// helper has not come to it when the caller needs it (that helper is slow, or
// stuck on an earlier directory) is taken back and read by a helper of its
// own, so each listing still answers within the time-out of its own wait.
constexpr std::size_t kListingGroup = 8;
// The caller is woken per this many entries answered (and at the end), not
// per entry.
constexpr std::size_t kAnswersPerWake = 32;

constexpr const char* kHelperName = "walk-io";
// Answered for an entry with a hidden name, which is skipped without a look.
constexpr const char* kHiddenNameCode = "hidden_name";

void abandon(DirBatch* batch) {
    if (!batch) return;
    std::lock_guard lk(batch->m);
    batch->abandoned = true;
}

// The call answered with a failure (its own, or its helper's).
std::unexpected<WalkFailure> failed(core::Error error) {
    return std::unexpected(WalkFailure{std::move(error), false});
}
std::unexpected<WalkFailure> worker_gone() {
    return failed(core::Error(kIoWorkerDisconnected, kIoWorkerGoneCode));
}
std::unexpected<WalkFailure> spawn_failed() {
    return failed(core::Error(kFailedToSpawnThread, kIoSpawnFailedCode));
}
// The walk stopped waiting for the call.
std::unexpected<WalkFailure> unanswered(std::chrono::nanoseconds timeout) {
    return std::unexpected(WalkFailure{core::Error(timed_out_text(timeout), kIoTimedOutCode), true});
}
template <class T>
WalkAnswer<T> answer_of(CodedIoResult<T> r) {
    if (!r) return failed(std::move(r.error()));
    return std::move(*r);
}

}  // namespace

bool RunWalkedDirs::enter(const DirIdentity::Inode& id, const std::string& path) {
    std::lock_guard lk(m_);
    auto [it, added] = entered_.try_emplace(DirIdentity{id}, path);
    return added || it->second == path;
}

FsWalk FsWalk::for_root(const ScanProgress& progress, fs::path root, std::chrono::nanoseconds io_timeout,
                        WalkIo io) {
    FsWalk w;
    w.progress_ = &progress;
    w.stack_.push_back({std::move(root), std::nullopt});
    w.timeout_ = io_timeout;
    w.io_ = std::move(io);
    w.helpers_ = std::make_unique<HelperThreads>(kHelperName, io_timeout);
    return w;
}

FsWalk FsWalk::for_subtrees(const ScanProgress& progress, fs::path root, std::vector<fs::path> subtrees,
                            std::chrono::nanoseconds io_timeout, WalkIo io, bool shallow) {
    FsWalk w;
    w.progress_ = &progress;
    w.shallow_ = shallow && !subtrees.empty();
    w.timeout_ = io_timeout;
    w.io_ = std::move(io);
    w.helpers_ = std::make_unique<HelperThreads>(kHelperName, io_timeout);
    std::vector<std::string> filter;
    for (auto& s : subtrees) filter.push_back(s.native());
    if (subtrees.empty()) {
        w.stack_.push_back({std::move(root), std::nullopt});
    } else {
        for (auto& s : subtrees) w.stack_.push_back({s, std::nullopt});
    }
    w.filter_ = std::move(filter);
    return w;
}

DirIdentity FsWalk::identity_of(const fs::path& dir) {
    auto io = db::normalize_native_path(dir);
    auto label = db::display_path(dir);
    auto body = io_.identity;
    auto r = run_on_helpers<DirIdentity::Inode>(
        *helpers_, [body, io, label] { return uncoded(body(io, label)); }, timeout_);
    if (r) return DirIdentity{*r};
    return DirIdentity{DirIdentity::Path{db::path_key_for(dir.native())}};
}

void FsWalk::read_one(Pending dir) {
    if (filter_ && !path_in_subtrees(dir.path.native(), *filter_)) return;
    if (!dir.identity) dir.identity = identity_of(dir.path);
    if (!visited_.insert(*dir.identity).second) {
        abandon(dir.batch.get());
        VEVENT_WARN("velmora_local::scanner::fs_walk",
                    "walk: cycle skipped — directory identity already visited this pass",
                    {{"path", db::display_path(dir.path)}, {"identity", dir.identity->debug()}});
        return;
    }
    if (const auto* inode = std::get_if<DirIdentity::Inode>(&dir.identity->value);
        inode && run_dirs_ && !run_dirs_->enter(*inode, dir.path.native())) {
        abandon(dir.batch.get());
        VEVENT_INFO("velmora_local::scanner::fs_walk",
                    "walk: directory skipped — walked by another path in this scan",
                    {{"path", db::display_path(dir.path)}, {"identity", dir.identity->debug()}});
        return;
    }
    ready_.push_back(WalkEntry{WalkEntry::Kind::Dir, dir.path, std::move(dir.modified_at)});

    std::vector<WalkAnswer<EntryMetadata>> metas;
    auto batch = dir.batch ? std::move(dir.batch) : std::make_shared<DirBatch>(dir.path);
    auto listing = list_and_read(std::move(batch), metas);
    if (!listing) {
        WalkEntry e{WalkEntry::Kind::Error, dir.path};
        e.message = std::move(listing.error().error.message);
        e.code = std::move(listing.error().error.code);
        e.error_kind =
            listing.error().unanswered ? WalkErrorKind::DirListingTimedOut : WalkErrorKind::DirListingFailed;
        ready_.push_back(std::move(e));
        return;
    }

    std::vector<Pending> subdirs;
    for (std::size_t i = 0; i < metas.size(); ++i) {
        auto& meta = metas[i];
        if (!meta && meta.error().error.code == kHiddenNameCode) continue;
        fs::path entry{std::move((*listing)[i])};
        if (!meta) {
            WalkEntry e{WalkEntry::Kind::Error, std::move(entry)};
            e.message = std::move(meta.error().error.message);
            e.code = std::move(meta.error().error.code);
            e.error_kind = meta.error().unanswered ? WalkErrorKind::EntryMetadataTimedOut
                                                   : WalkErrorKind::EntryMetadataFailed;
            ready_.push_back(std::move(e));
            continue;
        }
        if (meta->is_symlink) continue;
        if (meta->is_dir) {
            if (shallow_) continue;
            auto identity = meta->identity ? DirIdentity{*meta->identity} : identity_of(entry);
            subdirs.push_back({std::move(entry), std::move(identity), nullptr,
                               file_time_text(meta->mtime_sec, meta->mtime_nsec)});
            continue;
        }
        WalkEntry f{WalkEntry::Kind::File, std::move(entry)};
        f.modified_at = file_time_text(meta->mtime_sec, meta->mtime_nsec);
        f.size_bytes = meta->size;
        ready_.push_back(std::move(f));
    }
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack_.push_back(std::move(*it));
}

void FsWalk::read_ahead() {
    // The next directories the caller takes (top of the stack first) that
    // have no listing under way.
    std::vector<Pending*> idle;
    std::size_t looked = 0;
    for (auto it = stack_.rbegin(); it != stack_.rend() && looked < kReadAhead; ++it, ++looked) {
        if (it->batch) continue;
        if (filter_ && !path_in_subtrees(it->path.native(), *filter_)) continue;
        idle.push_back(&*it);
    }
    // A group is handed out once it is full, or at once when the very next
    // directory would otherwise wait for its own listing to start.
    if (idle.empty() || (idle.size() < kListingGroup && idle.front() != &stack_.back())) return;
    if (idle.size() > kListingGroup) idle.resize(kListingGroup);
    std::vector<std::shared_ptr<DirBatch>> group;
    for (Pending* p : idle) {
        p->batch = std::make_shared<DirBatch>(p->path);
        group.push_back(p->batch);
    }
    start_listings(std::move(group));
}

namespace {

bool is_hidden_name(std::string_view entry) {
    const std::string_view name = db::file_name_of(entry);
    return name.size() > 1 && name.front() == '.' && db::lossy_utf8(name) == name;
}

using MetaBody = std::function<CodedIoResult<EntryMetadata>(const fs::path&, const std::string&)>;

// Helper-thread body: metadata of entries[from..] into the batch. The
// progress is read under the batch's lock: a helper that outlives its walk
// finds the batch abandoned first and never reaches it.
void read_entries(DirBatch& batch, const ScanProgress& progress, const MetaBody& body,
                  const std::vector<std::string>& entries, std::size_t from) {
    for (std::size_t i = from; i < entries.size(); ++i) {
        {
            std::lock_guard lk(batch.m);
            if (batch.abandoned || progress.cancel_requested()) break;
        }
        // The entry's path is built once, for the body alone.
        const std::string& text = entries[i];
        std::optional<WalkAnswer<EntryMetadata>> r;
        if (is_hidden_name(text)) {
            r.emplace(failed(core::Error(std::string(), kHiddenNameCode)));
        } else {
            try {
                r.emplace(answer_of(body(db::normalize_native_path(fs::path(text)), db::lossy_utf8(text))));
            } catch (...) {
                // Passed on as the entry's error.
                VEVENT_DEBUG("velmora_local::scanner::fs_walk",
                             "[fs_walk] entry body threw; passed on as a disconnected worker");
                r.emplace(worker_gone());
            }
        }
        std::lock_guard lk(batch.m);
        batch.done.push_back(std::move(*r));
        batch.answered = std::chrono::steady_clock::now();
        if (batch.done.size() % kAnswersPerWake == 0) batch.cv.notify_all();
    }
}

void finish(DirBatch& batch) {
    std::lock_guard lk(batch.m);
    batch.finished = true;
    batch.cv.notify_all();
}

}  // namespace

// Takes the batch's answers into `out` (entries[from..from + count]); true
// when an entry hung: none answered within the time-out, counted from the
// later of this call and the last answer.
bool FsWalk::collect(DirBatch& batch, std::size_t from, std::size_t count,
                     std::vector<WalkAnswer<EntryMetadata>>& out) {
    const auto since = std::chrono::steady_clock::now();
    std::unique_lock lk(batch.m);
    for (;;) {
        const std::size_t taken = out.size() - from;
        const std::size_t want = std::min(count, (taken / kAnswersPerWake + 1) * kAnswersPerWake);
        const auto deadline = std::max(since, batch.answered) + timeout_;
        batch.cv.wait_until(lk, deadline, [&] { return batch.done.size() >= want || batch.finished; });
        while (out.size() - from < batch.done.size()) out.push_back(std::move(batch.done[out.size() - from]));
        if (batch.finished || out.size() - from >= count) return false;
        if (batch.done.size() < want &&
            std::chrono::steady_clock::now() >= std::max(since, batch.answered) + timeout_) {
            batch.abandoned = true;
            return true;
        }
    }
}

std::vector<WalkAnswer<EntryMetadata>> FsWalk::read_metadata(const std::vector<std::string>& entries,
                                                             std::vector<WalkAnswer<EntryMetadata>> out) {
    auto body = io_.entry_metadata;
    while (out.size() < entries.size()) {
        const std::size_t start = out.size();
        auto batch = std::make_shared<DirBatch>();
        bool started = helpers_->submit([batch, progress = progress_, body, entries, start] {
            read_entries(*batch, *progress, body, entries, start);
            finish(*batch);
        });
        if (!started) {
            while (out.size() < entries.size()) out.push_back(spawn_failed());
            break;
        }
        if (collect(*batch, start, entries.size() - start, out)) {
            out.push_back(unanswered(timeout_));
            continue;
        }
        if (out.size() < entries.size()) break;  // cancelled: the rest is dropped
    }
    return out;
}

namespace {

using ListBody = std::function<CodedIoResult<std::vector<std::string>>(const fs::path&, const std::string&)>;

// Takes the batch for the calling thread; false when it is taken or given up.
bool claim(DirBatch& batch) {
    std::lock_guard lk(batch.m);
    if (batch.started || batch.abandoned) return false;
    batch.started = true;
    return true;
}

// Helper-thread body: the batch's listing, then its entries' metadata.
void read_listing(DirBatch& batch, const ScanProgress& progress, const ListBody& list_body,
                  const MetaBody& meta_body) {
    std::optional<WalkAnswer<std::vector<std::string>>> listing;
    try {
        listing.emplace(answer_of(list_body(batch.io, batch.label)));
    } catch (...) {
        // A listing that threw reads as a disconnected worker below.
        VEVENT_DEBUG("velmora_local::scanner::fs_walk",
                     "[fs_walk] listing threw; read as a disconnected worker");
    }
    // The helper's own copy, taken before the caller may take the listing.
    std::vector<std::string> entries;
    if (listing && *listing) entries = **listing;
    {
        std::lock_guard lk(batch.m);
        batch.listing = listing ? std::move(*listing) : WalkAnswer<std::vector<std::string>>(worker_gone());
        batch.cv.notify_all();
        if (batch.abandoned) entries.clear();
    }
    read_entries(batch, progress, meta_body, entries, 0);
    finish(batch);
}

}  // namespace

bool FsWalk::start_listings(std::vector<std::shared_ptr<DirBatch>> group) {
    return helpers_->submit([group = std::move(group), progress = progress_, list_body = io_.read_dir,
                             meta_body = io_.entry_metadata] {
        for (const auto& batch : group)
            if (claim(*batch)) read_listing(*batch, *progress, list_body, meta_body);
    });
}

WalkAnswer<std::vector<std::string>> FsWalk::list_and_read(std::shared_ptr<DirBatch> batch,
                                                           std::vector<WalkAnswer<EntryMetadata>>& metas) {
    // No helper has come to it yet: it gets one of its own.
    if (claim(*batch) && !helpers_->submit([batch, progress = progress_, list_body = io_.read_dir,
                                            meta_body = io_.entry_metadata] {
            read_listing(*batch, *progress, list_body, meta_body);
        })) {
        abandon(batch.get());
        return spawn_failed();
    }
    std::vector<std::string> entries;
    {
        std::unique_lock lk(batch->m);
        if (!batch->cv.wait_for(lk, timeout_, [&] { return batch->listing.has_value(); })) {
            batch->abandoned = true;
            return unanswered(timeout_);
        }
        if (!*batch->listing) return std::unexpected(batch->listing->error());
        // The helper reads from its own copy.
        entries = std::move(**batch->listing);
    }
    metas.clear();
    metas.reserve(entries.size());
    if (!entries.empty()) {
        if (collect(*batch, 0, entries.size(), metas)) {
            metas.push_back(unanswered(timeout_));
            metas = read_metadata(entries, std::move(metas));
        }
    }
    return entries;
}

FsWalk::FsWalk(FsWalk&&) noexcept = default;
FsWalk& FsWalk::operator=(FsWalk&&) noexcept = default;

FsWalk::~FsWalk() {
    for (auto& p : stack_) abandon(p.batch.get());
}

std::optional<WalkEntry> FsWalk::next() {
    while (ready_.empty()) {
        if (progress_->cancel_requested() || stack_.empty()) return std::nullopt;
        Pending top = std::move(stack_.back());
        stack_.pop_back();
        read_one(std::move(top));
        read_ahead();
    }
    WalkEntry e = std::move(ready_.front());
    ready_.pop_front();
    return e;
}

db::ScanSkipCategory classify_probe_code(std::string_view code) {
    if (code == kIoTimedOutCode) return db::ScanSkipCategory::Timeout;
    if (code == kIoPermissionDeniedCode) return db::ScanSkipCategory::Permission;
    return db::ScanSkipCategory::Unreadable;
}

}  // namespace velmora::engine::scanner
