#pragma once
// Per-renderer time marks that decide whether a concluded track end may
// reach the page, and the one operation every renderer-track-ended passes:
// dropped while a user stop or pause is being sent and for 10 s after one
// took effect, deduplicated within 15 s of the last emitted end, held back
// while a SetNext boundary verification of the renderer is less than 7 s old.
//
// Owned by the playback engine. Each map has its own lock, held for one
// operation; the dedupe check and its stamp share one acquisition so two
// watchers ending one track at the same instant cannot both emit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/guarded.hpp"
#include "playback/collaborators.hpp"

namespace velmora::playback {

class TransportEventEmitter;
class SetNextVerifications;
class AdvanceGenerations;

struct TrackEndTimings {
    core::Seconds user_stop_window{10};
    core::Seconds dedupe_window{15};
    std::uint64_t stopped_wall_clock_slack_ms = 3000;
};

class TrackEndBookkeeping {
  public:
    // `generations` may be null (no plain-advance confirmation wired).
    TrackEndBookkeeping(SteadyClock& clock, TransportEventEmitter& emitter,
                        SetNextVerifications& verifications, AdvanceGenerations* generations,
                        TrackEndTimings timings = {});

    void mark_track_started(const std::string& renderer_id);
    std::uint64_t track_wall_elapsed_ms(const std::string& renderer_id);
    void clear_track_end_marks(const std::string& renderer_id);
    void note_user_stop(const std::string& renderer_id);
    void note_user_pause(const std::string& renderer_id);
    // A paused track plays again: the pause no longer holds its end back,
    // and the time it stood still is not counted as played.
    void note_user_resume(const std::string& renderer_id);
    // A pause or stop the device is being asked for: track ends are held
    // until it answered (one release per hold).
    void hold_for_user_halt(const std::string& renderer_id);
    void release_user_halt_hold(const std::string& renderer_id);
    bool user_halt_in_flight(const std::string& renderer_id);
    bool was_user_stopped_recently(const std::string& renderer_id);
    void mark_play_uri_time(const std::string& renderer_id);
    // Milliseconds since play_uri last loaded a URI on the renderer.
    std::optional<std::uint64_t> ms_since_play_uri(const std::string& renderer_id);

    bool emit_renderer_track_ended(const std::string& renderer_id, std::string_view source,
                                   std::optional<std::uint32_t> duration_secs);
    bool stopped_wall_clock_advance(const std::string& renderer_id, std::string_view state,
                                    std::uint64_t position_ms, std::uint64_t duration_ms,
                                    std::uint64_t since_play_uri_ms);

  private:
    using Marks = core::Guarded<std::unordered_map<std::string, core::SteadyTime>>;
    static void stamp(Marks& m, const std::string& id, core::SteadyTime t);
    static std::optional<core::SteadyTime> read(Marks& m, const std::string& id);

    SteadyClock& clock_;
    TransportEventEmitter& emitter_;
    SetNextVerifications& verifications_;
    AdvanceGenerations* generations_;
    TrackEndTimings timings_;
    Marks track_started_at_, last_track_ended_at_, user_stopped_at_, play_uri_loaded_at_;
    core::Guarded<std::unordered_map<std::string, std::uint32_t>> halts_in_flight_;
};

}  // namespace velmora::playback
