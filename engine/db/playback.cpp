/*
 * Each operation reaches the shared record through lock(), changes it in place and returns a copy
 * made while the lock is still held, so a caller gets the state its own call produced. Pause and
 * resume only move between Playing and Paused; in another status they change nothing and still
 * succeed.
 */
#include "engine/db/playback.hpp"

#include <system_error>

namespace velmora::engine::db {

core::GuardedLock<PlaybackSnapshot> PlaybackController::lock() {
    if (state_.poisoned()) throw core::BrokenInvariant("playback state mutex should not be poisoned");
    return state_.lock_or_terminate();
}

LibResult<PlaybackSnapshot> PlaybackController::load_track(std::int64_t track_id,
                                                           const std::filesystem::path& file) {
    auto s = lock();
    s->track_id = track_id;
    s->status = {PlaybackStatusKind::Loading, {}};
    s->position = 0;
    std::error_code ec;
    // The error_code overload keeps a failing status query from throwing. A file that is not there
    // is no failed call: the snapshot comes back with status Error and the new track id.
    if (!std::filesystem::exists(std::filesystem::status(file, ec))) {
        s->status = {PlaybackStatusKind::Error, "file does not exist: " + display_path(file)};
    } else {
        s->status = {PlaybackStatusKind::Playing, {}};
    }
    return *s;
}

LibResult<PlaybackSnapshot> PlaybackController::pause() {
    auto s = lock();
    if (s->status.kind == PlaybackStatusKind::Playing) s->status = {PlaybackStatusKind::Paused, {}};
    return *s;
}

LibResult<PlaybackSnapshot> PlaybackController::resume() {
    auto s = lock();
    if (s->status.kind == PlaybackStatusKind::Paused) s->status = {PlaybackStatusKind::Playing, {}};
    return *s;
}

LibResult<PlaybackSnapshot> PlaybackController::stop() {
    auto s = lock();
    *s = PlaybackSnapshot{};
    return *s;
}

LibResult<PlaybackSnapshot> PlaybackController::seek(std::int64_t position) {
    // Checked before the lock is taken, so a refused seek leaves the record as it was.
    if (position < 0) return lib_fail({LibraryError::InvalidPlaybackPosition{position}});
    auto s = lock();
    s->position = position;
    return *s;
}

PlaybackSnapshot PlaybackController::snapshot() {
    return *lock();
}

}  // namespace velmora::engine::db
