/*
 * Keeps the last known reachability of sources and turns it into JSON answers and explanations for
 * failed playback. Health records sit in a map behind a shared mutex, while the online or
 * unmounted status is persisted separately through the sources store. A file is tied to its source
 * by comparing path components, with the sources tried in list order. For network shares, the
 * server and share names come from the source's record or from parsing a UNC path.
 */
#include "library/sources/source_health.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <cstdlib>
#include <map>
#include <mutex>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "library/sources/source_walk_state.hpp"

namespace velmora::library {

namespace {

constexpr const char* kTarget = "velmora_connector_core::source_health";
constexpr const char* kSourcesTarget = "velmora_connector_core::library_sources";

// A start at or after `now` gives 0, so the unsigned cast never sees a negative value; fractions
// are dropped, 1999 ms giving 1.
std::uint64_t whole_seconds_since(HealthClock::time_point since, HealthClock::time_point now) {
    if (now <= since) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
}

// Components without the empty one a trailing separator leaves, nor ".".
std::vector<std::filesystem::path> components(const std::filesystem::path& p) {
    std::vector<std::filesystem::path> out;
    for (const auto& c : p)
        if (!c.empty() && c != ".") out.push_back(c);
    return out;
}

// `file` is `root` or lies below it, compared component by component
// (so "/music2/a.flac" is not under "/music").
bool starts_with_path(const std::filesystem::path& file, const std::filesystem::path& root) {
    const auto f = components(file);
    const auto r = components(root);
    // An empty root would otherwise match every file, as the loop below would have nothing to
    // compare.
    if (r.empty() || r.size() > f.size()) return false;
    for (std::size_t i = 0; i < r.size(); ++i)
        if (f[i] != r[i]) return false;
    return true;
}

}  // namespace

core::OrderedJson OfflineReason::to_json() const {
    switch (kind) {
        case OfflineKind::NotFound:
            return "NotFound";
        case OfflineKind::Timeout:
            return "Timeout";
        case OfflineKind::PermissionIssue:
            return "PermissionIssue";
        case OfflineKind::Other:
            break;
    }
    // Other carries its own text, so it becomes an object with that text under "Other", while the
    // kinds above are plain strings.
    core::OrderedJson o = core::OrderedJson::object();
    o["Other"] = text;
    return o;
}

std::string_view OfflineReason::code() const {
    switch (kind) {
        case OfflineKind::NotFound:
            return "not_found";
        case OfflineKind::Timeout:
            return "timeout";
        case OfflineKind::PermissionIssue:
            return "permission_issue";
        case OfflineKind::Other:
            break;
    }
    return "other";
}

std::vector<MonitoredSource> sources_for_remount(LibrarySourcesReader& reader) {
    auto list = reader.load_library_sources();
    // A failed read looks the same to the caller as having no sources at all.
    if (!list) return {};
    std::vector<MonitoredSource> out;
    out.reserve(list->size());
    for (auto& s : *list)
        out.push_back(MonitoredSource{std::move(s.id), std::filesystem::path(s.path), std::move(s.label),
                                      std::move(s.smb_server), std::move(s.smb_share)});
    return out;
}

// Takes either slash: "//nas/music/a.flac" gives nas and music. A path without two leading
// separators, or with a server but no share, gives none.
std::optional<ShareName> parse_unc_parts(std::string_view path) {
    std::string p(path);
    std::ranges::replace(p, '/', '\\');
    if (p.size() < 2 || p[0] != '\\' || p[1] != '\\') return std::nullopt;
    std::vector<std::string> pieces;
    std::size_t i = 0;
    while (i < p.size() && pieces.size() < 2) {
        // min turns npos into the end of the string for the last piece. In "\\nas\music" the two
        // leading separators give empty pieces, which are skipped; then offsets 2 to 5 are nas and
        // 6 to 11 are music.
        const auto end = std::min(p.find('\\', i), p.size());
        if (end > i) pieces.push_back(p.substr(i, end - i));
        i = end + 1;
    }
    if (pieces.size() < 2) return std::nullopt;
    return ShareName{std::move(pieces[0]), std::move(pieces[1])};
}

// Recorded names win over those in the source's path, but only when both are present. A holding
// source that yields no names does not end the search, and the file's own path is the last resort.
std::optional<ShareName> find_source_for_path(const std::string& file_path,
                                              const std::vector<MonitoredSource>& sources) {
    const std::filesystem::path file(file_path);
    for (const auto& s : sources) {
        if (!starts_with_path(file, s.path)) continue;
        if (s.smb_server && s.smb_share) return ShareName{*s.smb_server, *s.smb_share};
        if (auto parts = parse_unc_parts(s.path.string())) return parts;
    }
    return parse_unc_parts(file_path);
}

void persist_source_status(LibrarySourcesStore& store, const std::string& source_id, bool online) {
    const std::string status = online ? "online" : "unmounted";
    auto st = store.update("persist_source_status", [&](std::vector<LibrarySourceEntry>& list) {
        auto it = std::ranges::find(list, source_id, &LibrarySourceEntry::id);
        if (it == list.end() || it->status == status) return false;
        it->status = status;
        return true;
    });
    if (!st)
        VLOG_WARN(kTarget, "[SourceHealth] failed to persist status for {}: {}", source_id,
                  st.error().message);
}

core::Result<std::size_t> refresh_source_mount_status(LibrarySourcesStore& store) {
    // A missing file reads as an empty list, so a read error means a file that is there.
    auto seen = store.load_library_sources();
    if (!seen) return std::unexpected(seen.error());
    // The stats run outside the store's lock: a share that stopped answering
    // must not hold up the other writers.
    std::map<std::string, bool> mounted;
    for (const auto& s : *seen) {
        struct stat st {};
        // Whatever error stat gives, denied access included, counts as unmounted.
        mounted[s.id] = ::stat(s.path.c_str(), &st) == 0;
    }
    std::size_t changed = 0;
    auto st = store.update("refresh_source_mount_status", [&](std::vector<LibrarySourceEntry>& list) {
        changed = 0;
        for (auto& s : list) {
            // Joined by id, as the list may have changed since the stats: a source added meanwhile
            // has no result and keeps its status, and a removed one does not come back.
            auto it = mounted.find(s.id);
            if (it == mounted.end()) continue;
            const std::string status = it->second ? "online" : "unmounted";
            if (status == s.status) continue;
            if (it->second)
                VLOG_INFO(kSourcesTarget, "[Sources] source remounted id={} path={}", s.id, s.path);
            else
                VLOG_WARN(kSourcesTarget, "[Sources] source unmounted id={} path={}", s.id, s.path);
            s.status = status;
            ++changed;
        }
        return changed > 0;
    });
    if (!st) return std::unexpected(st.error());
    if (changed > 0) VLOG_INFO(kSourcesTarget, "[Sources] updated mount status for {} source(s)", changed);
    return changed;
}

// Gives an explanation only when the first source that holds the path has a health record and is
// offline; no source, no record or an online one gives none.
std::optional<std::string> classify_play_failure(const std::string& path, const SourceHealthEntries& entries,
                                                 const std::vector<MonitoredSource>& sources,
                                                 HealthClock::time_point now) {
    const std::filesystem::path file(path);
    const MonitoredSource* source = nullptr;
    for (const auto& s : sources)
        if (starts_with_path(file, s.path)) {
            source = &s;
            break;
        }
    if (!source) return std::nullopt;
    auto it = entries.find(source->id);
    if (it == entries.end() || it->second.online()) return std::nullopt;
    const OfflineReason& reason = *it->second.offline;
    core::OrderedJson o = core::OrderedJson::object();
    // Not found, time-out and other all share source_offline; the reason field keeps them apart.
    o["kind"] = reason.kind == OfflineKind::PermissionIssue ? "source_permission" : "source_offline";
    o["reason"] = reason.code();
    o["since_seconds"] = whole_seconds_since(it->second.since, now);
    o["source_id"] = source->id;
    o["source_name"] = source->label;
    return core::dump_compact(o);
}

void SourceHealthMap::store(const std::string& source_id, SourceHealth health) {
    std::unique_lock lk(mutex_);
    // Replaces the whole record, its start time included, so since_seconds counts from whatever
    // `since` the caller passes.
    entries_.insert_or_assign(source_id, std::move(health));
}

std::optional<SourceHealth> SourceHealthMap::health_of(const std::string& source_id) const {
    std::shared_lock lk(mutex_);
    auto it = entries_.find(source_id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

core::OrderedJson SourceHealthMap::health_answer(HealthClock::time_point now) const {
    // Copied so that the JSON is built without the lock and a store is not held up meanwhile.
    SourceHealthEntries copy;
    {
        std::shared_lock lk(mutex_);
        copy = entries_;
    }
    core::OrderedJson answer = core::OrderedJson::object();
    for (const auto& [id, health] : copy) {
        core::OrderedJson v = core::OrderedJson::object();
        if (health.online()) {
            v["status"] = "online";
        } else {
            v["reason"] = health.offline->to_json();
            v["since_seconds"] = whole_seconds_since(health.since, now);
            v["status"] = "offline";
        }
        answer[id] = std::move(v);
    }
    return answer;
}

std::optional<std::string> SourceHealthMap::classify_play_failure(const std::string& path,
                                                                  const std::vector<MonitoredSource>& sources,
                                                                  HealthClock::time_point now) const {
    // The entries are read in place under the shared lock. The path comparison is lexical and does
    // not touch the disk, so a dead share cannot stall it.
    std::shared_lock lk(mutex_);
    // The qualifier is needed: the member of the same name would otherwise hide the free function.
    return library::classify_play_failure(path, entries_, sources, now);
}

// On unless the variable is "0" or, ignoring case, "false"; a value such as "off" leaves it on.
bool source_health_enabled() {
    const char* v = std::getenv("VELMORA_SOURCE_HEALTH");
    if (!v) return true;
    return std::string_view(v) != "0" && !core::iequals_ascii(v, "false");
}

std::shared_ptr<SourceHealthMap> new_source_health_state() {
    return std::make_shared<SourceHealthMap>();
}

}  // namespace velmora::library
