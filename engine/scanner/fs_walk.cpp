#include "engine/scanner/fs_walk.hpp"

#include <algorithm>

#include "core/engine_event.hpp"
#include "engine/db/path_key.hpp"
#include "engine/scanner/dir_tree.hpp"
#include "engine/scanner/progress.hpp"

namespace velmora::engine::scanner {

namespace fs = std::filesystem;

FsWalk FsWalk::for_root(fs::path root, std::chrono::nanoseconds io_timeout, WalkIo io) {
    FsWalk w;
    w.stack_.push_back({std::move(root), std::nullopt});
    w.timeout_ = io_timeout;
    w.io_ = std::move(io);
    return w;
}

FsWalk FsWalk::for_subtrees(fs::path root, std::vector<fs::path> subtrees,
                            std::chrono::nanoseconds io_timeout, WalkIo io) {
    FsWalk w;
    w.timeout_ = io_timeout;
    w.io_ = std::move(io);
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
    auto r =
        run_on_helper_thread<DirIdentity::Inode>([body, io, label] { return body(io, label); }, timeout_);
    if (r) return DirIdentity{*r};
    return DirIdentity{DirIdentity::Path{db::path_key_for(dir.native())}};
}

void FsWalk::read_one(Pending dir) {
    if (filter_ && !path_in_subtrees(dir.path.native(), *filter_)) return;
    if (!dir.identity) dir.identity = identity_of(dir.path);
    if (!visited_.insert(*dir.identity).second) {
        VEVENT_WARN("velmora_local::scanner::fs_walk",
                    "walk: cycle skipped — directory identity already visited this pass",
                    {{"path", db::display_path(dir.path)}, {"identity", dir.identity->debug()}});
        return;
    }
    ready_.push_back(WalkEntry{WalkEntry::Kind::Dir, dir.path});

    auto io = db::normalize_native_path(dir.path);
    auto label = db::display_path(dir.path);
    auto list_body = io_.read_dir;
    auto listing = run_on_helper_thread<std::vector<std::string>>(
        [list_body, io, label] { return list_body(io, label); }, timeout_);
    if (!listing) {
        WalkEntry e{WalkEntry::Kind::Error, dir.path};
        e.message = listing.error();
        e.error_kind =
            is_timeout_text(e.message) ? WalkErrorKind::DirListingTimedOut : WalkErrorKind::DirListingFailed;
        ready_.push_back(std::move(e));
        return;
    }

    std::vector<Pending> subdirs;
    auto meta_body = io_.entry_metadata;
    for (const auto& entry_text : *listing) {
        if (scan_cancel_requested()) return;  // collected subdirectories are dropped
        fs::path entry{entry_text};
        const std::string& name = entry.filename().native();
        if (name.size() > 1 && name.front() == '.' && db::lossy_utf8(name) == name) continue;
        auto eio = db::normalize_native_path(entry);
        auto elabel = db::display_path(entry);
        auto meta = run_on_helper_thread<EntryMetadata>(
            [meta_body, eio, elabel] { return meta_body(eio, elabel); }, timeout_);
        if (!meta) {
            WalkEntry e{WalkEntry::Kind::Error, entry};
            e.message = meta.error();
            e.error_kind = is_timeout_text(e.message) ? WalkErrorKind::EntryMetadataTimedOut
                                                      : WalkErrorKind::EntryMetadataFailed;
            ready_.push_back(std::move(e));
            continue;
        }
        if (meta->is_symlink) continue;
        if (meta->is_dir) {
            subdirs.push_back({entry, identity_of(entry)});
            continue;
        }
        WalkEntry f{WalkEntry::Kind::File, entry};
        f.modified_at = file_time_text(meta->mtime_sec, meta->mtime_nsec);
        f.size_bytes = meta->size;
        ready_.push_back(std::move(f));
    }
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack_.push_back(std::move(*it));
}

std::optional<WalkEntry> FsWalk::next() {
    while (ready_.empty()) {
        if (scan_cancel_requested() || stack_.empty()) return std::nullopt;
        Pending top = std::move(stack_.back());
        stack_.pop_back();
        read_one(std::move(top));
    }
    WalkEntry e = std::move(ready_.front());
    ready_.pop_front();
    return e;
}

db::ScanSkipCategory classify_probe_error(std::string_view text) {
    std::string lower(text);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.find("timed out") != std::string::npos) return db::ScanSkipCategory::Timeout;
    if (lower.find("permission") != std::string::npos || lower.find("denied") != std::string::npos)
        return db::ScanSkipCategory::Permission;
    return db::ScanSkipCategory::Unreadable;
}

}  // namespace velmora::engine::scanner
