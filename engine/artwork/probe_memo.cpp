/*
 * Remembers, by path, audio files that were probed without finding art, with the stamps they had
 * then. A changed stamp makes an entry stop matching, so nothing has to be invalidated by hand.
 * Callers take stamps first, without the lock, then compare or store them under the one mutex that
 * guards the map.
 */
#include "engine/artwork/probe_memo.hpp"

#include <sys/stat.h>

#include "engine/artwork/sidecar.hpp"

namespace velmora::engine::artwork {

namespace fs = std::filesystem;

namespace {

// Past this many files the memo starts again: it serves one scan's passes.
constexpr std::size_t kMaxEntries = 1 << 16;

}  // namespace

std::optional<ProbeStamp> probe_stamp(const fs::path& p) {
    struct stat st {};
    // stat follows symbolic links, so the stamp is that of the target.
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return ProbeStamp::of(st);
}

std::optional<LocalArtProbeMemo::Stamps> LocalArtProbeMemo::local_art_stamps(const fs::path& audio_file) {
    auto file = probe_stamp(audio_file);
    if (!file) return std::nullopt;
    return local_art_stamps(audio_file, *file);
}

std::optional<LocalArtProbeMemo::Stamps> LocalArtProbeMemo::local_art_stamps(const fs::path& audio_file,
                                                                             const ProbeStamp& file_stamp) {
    // The audio file's own stamp must stay in front: note_without_local_art reads it back from
    // there.
    Stamps out{file_stamp};
    for (const auto& folder : sidecar_cover_candidates(audio_file)) {
        auto s = probe_stamp(folder);
        // One candidate that cannot be examined voids the whole list, so no partial list is ever
        // compared or stored.
        if (!s) return std::nullopt;
        out.push_back(*s);
    }
    return out;
}

bool LocalArtProbeMemo::known_without_local_art(const fs::path& audio_file, const Stamps& stamps) const {
    std::lock_guard lk(m_);
    auto it = entries_.find(audio_file.string());
    return it != entries_.end() && it->second.no_local_art == stamps;
}

void LocalArtProbeMemo::note_without_local_art(const fs::path& audio_file, Stamps stamps) {
    std::lock_guard lk(m_);
    auto& e = entry(audio_file);
    // No local art at all means no embedded picture either.
    e.no_embedded = stamps.front();
    // Moved last, because front() above still needs the list.
    e.no_local_art = std::move(stamps);
}

bool LocalArtProbeMemo::known_without_embedded(const fs::path& audio_file, const ProbeStamp& stamp) const {
    std::lock_guard lk(m_);
    auto it = entries_.find(audio_file.string());
    return it != entries_.end() && it->second.no_embedded == stamp;
}

void LocalArtProbeMemo::note_without_embedded(const fs::path& audio_file, const ProbeStamp& stamp) {
    std::lock_guard lk(m_);
    entry(audio_file).no_embedded = stamp;
}

bool LocalArtProbeMemo::remembers(const fs::path& audio_file) const {
    std::lock_guard lk(m_);
    return entries_.contains(audio_file.string());
}

// The caller must hold m_. A full map is emptied even if the path is already in it, which ends
// references from earlier calls.
LocalArtProbeMemo::Entry& LocalArtProbeMemo::entry(const fs::path& audio_file) {
    if (entries_.size() >= kMaxEntries) entries_.clear();
    return entries_[audio_file.string()];
}

}  // namespace velmora::engine::artwork
