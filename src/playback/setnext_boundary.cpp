/*
 * Supports the handover from one track to the next that was staged on a renderer. The staged
 * fields are read from and cleared in the shared registry under its lock, and
 * classify_boundary_sample judges one polled sample at a time without keeping state.
 * SetNextVerifications holds one start time per renderer, so that a second verification is turned
 * away while a mark stands. The remaining functions turn outcomes and positions into log records,
 * events and field report notes.
 */
#include "playback/setnext_boundary.hpp"

#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "playback/transport_events.hpp"
#include "proxy/sessions.hpp"
#include "renderers/text.hpp"

namespace velmora::playback {
namespace {

// The size test comes first because the subtraction would wrap around for a suffix longer than s.
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Returns a copy, so the result stays valid after the lock is released. A missing or empty
// next_stream_url means nothing is staged, whatever the other fields hold; a lock that cannot be
// had gives the same empty answer.
std::optional<StagedNextTrack> renderer_track_fields(renderers::RendererState& state,
                                                     const std::string& renderer_id) {
    auto t = state.lock_or_skip();
    if (!t) return std::nullopt;
    auto it = (*t)->renderers.find(renderer_id);
    if (it == (*t)->renderers.end()) return std::nullopt;
    const auto& r = it->second;
    if (!r.next_stream_url || r.next_stream_url->empty()) return std::nullopt;
    StagedNextTrack s;
    s.renderer_uri = *r.next_stream_url;
    // Without a separate next_uri, the stream URL serves as both addresses.
    s.uri = r.next_uri && !r.next_uri->empty() ? *r.next_uri : s.renderer_uri;
    s.album = r.next_album.value_or("");
    s.title = r.next_title;
    s.artist = r.next_artist;
    s.art_url = r.next_art_url;
    s.format_id = r.next_format_id.value_or(6);
    s.duration_secs = r.next_duration_secs.value_or(0);
    return s;
}

void clear_staged_next_track(renderers::RendererState& state, const std::string& renderer_id) {
    auto t = state.lock_or_skip();
    if (!t) return;
    auto it = (*t)->renderers.find(renderer_id);
    if (it == (*t)->renderers.end()) return;
    clear_staged_fields(it->second);
}

// Takes no lock itself: for a renderer inside the registry the caller must hold it, as
// clear_staged_next_track does. Resetting next_stream_url is what makes renderer_track_fields
// report nothing staged.
void clear_staged_fields(renderers::Renderer& r) noexcept {
    r.next_stream_url.reset();
    r.next_uri.reset();
    r.next_title.reset();
    r.next_artist.reset();
    r.next_album.reset();
    r.next_art_url.reset();
    r.next_format_id.reset();
    r.next_duration_secs.reset();
}

std::string_view boundary_outcome_name(BoundaryOutcome o) noexcept {
    switch (o) {
        case BoundaryOutcome::handoff_ok:
            return "handoff_ok";
        case BoundaryOutcome::nudged:
            return "nudged";
        case BoundaryOutcome::fell_back:
            return "fell_back";
    }
    // Reached only by a value outside the enumerators.
    return "fell_back";
}

// Evidence of an advance is tested before the clock, so a matching sample that arrives after the
// deadline still counts as advanced. In states other than PLAYING and TRANSITIONING a matching URI
// or title is ignored.
BoundaryVerdict classify_boundary_sample(const BoundarySample& s, std::string_view expected_uri,
                                         const std::optional<std::string>& expected_title,
                                         std::uint64_t elapsed_ms, std::uint64_t deadline_ms) {
    if (s.transport_state == "PLAYING" || s.transport_state == "TRANSITIONING") {
        const std::string_view u = core::trim_unicode(s.track_uri);
        const std::string_view v = core::trim_unicode(expected_uri);
        if (!u.empty() && !v.empty()) {
            if (u == v) return BoundaryVerdict::advanced;
            auto su = proxy::session_id_from_proxy_url(u), sv = proxy::session_id_from_proxy_url(v);
            if (su && sv) {
                if (*su == *sv) return BoundaryVerdict::advanced;
            } else if (ends_with(u, v) || ends_with(v, u)) {
                return BoundaryVerdict::advanced;
            }
        }
        // Also reached when the URIs differ. Case is folded for ASCII letters only, and blank
        // titles do not match each other.
        if (expected_title && s.track_title) {
            const std::string_view t = core::trim_unicode(*expected_title);
            const std::string_view st = core::trim_unicode(*s.track_title);
            if (!t.empty() && !st.empty() && core::ascii_lower(t) == core::ascii_lower(st))
                return BoundaryVerdict::advanced;
        }
    }
    // A stop is tolerated for the first 300 ms: with a 5000 ms deadline, STOPPED at 200 ms keeps
    // waiting and at 300 ms gives up.
    if (s.transport_state == "STOPPED" && elapsed_ms >= 300) return BoundaryVerdict::give_up;
    return elapsed_ms >= deadline_ms ? BoundaryVerdict::give_up : BoundaryVerdict::keep_waiting;
}

// True means the caller now owns the mark and must call end_setnext_verification. An existing mark
// keeps its start time and refuses the caller whatever its age; a failed lock refuses too.
bool SetNextVerifications::try_begin_setnext_verification(const std::string& renderer_id) {
    auto m = marks_.lock_or_error();
    if (!m) return false;
    return (*m)->try_emplace(renderer_id, clock_.now()).second;
}

// Erases whichever mark is there, so only the caller that got true should end it. An absent mark
// is no error.
void SetNextVerifications::end_setnext_verification(const std::string& renderer_id) {
    if (auto m = marks_.lock_or_error()) (*m)->erase(renderer_id);
}

// An expired mark reads as inactive but is not removed here.
bool SetNextVerifications::is_setnext_verification_active(const std::string& renderer_id) {
    auto m = marks_.lock_or_error();
    if (!m) return false;
    auto it = (*m)->find(renderer_id);
    return it != (*m)->end() && clock_.now() - it->second < timings_.verification_active;
}

// An empty optional means the lock failed, an empty vector that no marks exist. Expired marks are
// included.
std::optional<std::vector<core::SteadyTime>> SetNextVerifications::verification_starts() {
    auto m = marks_.lock_or_error();
    if (!m) return std::nullopt;
    std::vector<core::SteadyTime> out;
    for (const auto& [id, began] : **m) out.push_back(began);
    return out;
}

void log_boundary_outcome(std::string_view renderer_id, BoundaryOutcome outcome, bool setnext_armed,
                          const std::optional<std::string>& detail) {
    core::Json record{{"event", "boundary_outcome"},
                      {"renderer_id", renderer_id},
                      {"outcome", boundary_outcome_name(outcome)},
                      {"setnext_armed", setnext_armed},
                      {"detail", detail ? core::Json(*detail) : core::Json(nullptr)}};
    // The log line leaves out detail; the diagnostic record carries it, as null when absent.
    VLOG_INFO(kSetNextTarget, "[SetNext boundary] outcome beacon renderer={} setnext_armed={} outcome={}",
              renderer_id, setnext_armed, boundary_outcome_name(outcome));
    core::write_diagnostic_event("info", "playback", "boundary_outcome", record);
}

core::Json renderer_position_payload(const std::string& renderer_id, const std::string& transport_state,
                                     const BoundaryPosition& p) {
    const auto text_or_null = [](const std::optional<std::string>& v) {
        return v ? core::Json(*v) : core::Json(nullptr);
    };
    // Milliseconds become fractional seconds, 1500 giving 1.5. Missing title and artist are sent
    // as null, so the keys stay present.
    return core::Json{{"rendererId", renderer_id},
                      {"relTimeSecs", static_cast<double>(p.rel_time_ms) / 1000.0},
                      {"trackDurationSecs", static_cast<double>(p.track_duration_ms) / 1000.0},
                      {"trackNumber", p.track},
                      {"trackUri", p.track_uri},
                      {"trackTitle", text_or_null(p.title)},
                      {"trackArtist", text_or_null(p.artist)},
                      {"transportState", transport_state}};
}

void emit_renderer_position_changed(TransportEventEmitter& emitter, const std::string& renderer_id,
                                    const std::string& transport_state, const BoundaryPosition& p) {
    auto payload = renderer_position_payload(renderer_id, transport_state, p);
    // Added only to the emitted event; the plain payload does not have this key.
    payload["setnextOwner"] = "device";
    emitter.emit_transport_event("renderer-position-changed", payload);
}

void note_setnext_natural_completion(PlaybackFieldReport* report, const std::string& renderer_id,
                                     std::string_view owner, std::string_view outcome) {
    VLOG_INFO(kSetNextTarget, "[SetNext boundary] natural completion renderer={} owner={} outcome={}",
              renderer_id, owner, outcome);
    // Only these two pairings count as a track end; others are just logged. The report may be
    // null.
    if (((owner == "device" && outcome == "advanced") || (owner == "client" && outcome == "auto_resumed")) &&
        report)
        report->note_track_end(renderer_id);
}

}  // namespace velmora::playback
