#pragma once
// Building blocks of the gapless hand-over shared by the SetNext boundary
// verifier, the transport monitor and the strategy engine: the renderer's
// staged next track, the judgement of one transport sample against it, the
// per-renderer verification marks that hold back track ends while a
// verification runs, the outcome beacon and the boundary position event.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/guarded.hpp"
#include "playback/collaborators.hpp"
#include "renderers/renderer_state.hpp"
#include "upnp/avtransport.hpp"

namespace velmora::playback {

class TransportEventEmitter;

inline constexpr const char* kSetNextTarget = "velmora_connector_core::setnext_boundary";

struct StagedNextTrack {
    std::string uri;
    std::string renderer_uri;
    std::string album;
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> art_url;
    std::uint32_t format_id = 6;
    std::uint32_t duration_secs = 0;
};

std::optional<StagedNextTrack> renderer_track_fields(renderers::RendererState& state,
                                                     const std::string& renderer_id);
void clear_staged_next_track(renderers::RendererState& state, const std::string& renderer_id);
// The same on a record the caller holds under the registry lock.
void clear_staged_fields(renderers::Renderer& r) noexcept;

struct BoundarySample {
    std::string transport_state;
    std::string track_uri;
    std::optional<std::string> track_title;
};

enum class BoundaryVerdict { keep_waiting, advanced, give_up };
enum class BoundaryOutcome { handoff_ok, nudged, fell_back };
std::string_view boundary_outcome_name(BoundaryOutcome o) noexcept;

BoundaryVerdict classify_boundary_sample(const BoundarySample& sample, std::string_view expected_uri,
                                         const std::optional<std::string>& expected_title,
                                         std::uint64_t elapsed_ms, std::uint64_t deadline_ms);

// What the verifier passes for the position event: the renderer's answer.
using BoundaryPosition = upnp::PositionInfo;

struct SetNextTimings {
    core::Seconds verification_active{7};
};

// Marks of running boundary verifications, by renderer id. Own lock, held
// for one lookup, insert or removal.
class SetNextVerifications {
  public:
    SetNextVerifications(SteadyClock& clock, SetNextTimings timings = {})
        : clock_(clock), timings_(timings) {}
    bool try_begin_setnext_verification(const std::string& renderer_id);
    void end_setnext_verification(const std::string& renderer_id);
    bool is_setnext_verification_active(const std::string& renderer_id);
    // When each running verification began; nullopt when the lock is poisoned.
    std::optional<std::vector<core::SteadyTime>> verification_starts();

  private:
    SteadyClock& clock_;
    SetNextTimings timings_;
    core::Guarded<std::unordered_map<std::string, core::SteadyTime>> marks_;
};

void log_boundary_outcome(std::string_view renderer_id, BoundaryOutcome outcome, bool setnext_armed,
                          const std::optional<std::string>& detail);
// The renderer-position-changed payload of one answer; the boundary form
// below adds the track's owner.
core::Json renderer_position_payload(const std::string& renderer_id, const std::string& transport_state,
                                     const BoundaryPosition& position);
void emit_renderer_position_changed(TransportEventEmitter& emitter, const std::string& renderer_id,
                                    const std::string& transport_state, const BoundaryPosition& position);
void note_setnext_natural_completion(PlaybackFieldReport* report, const std::string& renderer_id,
                                     std::string_view owner, std::string_view outcome);

}  // namespace velmora::playback
