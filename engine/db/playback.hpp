#pragma once
// The facade's in-memory playback record: which catalog track is loaded, its
// status and a position. Plays no audio. One mutex guards the whole state; any
// thread may call; a poisoned state is a broken invariant.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/guarded.hpp"
#include "engine/db/library_error.hpp"

namespace velmora::engine::db {

enum class PlaybackStatusKind { Stopped, Loading, Playing, Paused, Error };

struct PlaybackStatus {
    PlaybackStatusKind kind = PlaybackStatusKind::Stopped;
    std::string message;  // Error only
    bool operator==(const PlaybackStatus&) const = default;
};

struct PlaybackSnapshot {
    std::optional<std::int64_t> track_id;
    PlaybackStatus status;
    std::int64_t position = 0;
    bool operator==(const PlaybackSnapshot&) const = default;
};

class PlaybackController {
  public:
    LibResult<PlaybackSnapshot> load_track(std::int64_t track_id, const std::filesystem::path& file);
    LibResult<PlaybackSnapshot> pause();
    LibResult<PlaybackSnapshot> resume();
    LibResult<PlaybackSnapshot> stop();
    LibResult<PlaybackSnapshot> seek(std::int64_t position);
    PlaybackSnapshot snapshot();

  private:
    core::GuardedLock<PlaybackSnapshot> lock();
    core::Guarded<PlaybackSnapshot> state_;
};

}  // namespace velmora::engine::db
