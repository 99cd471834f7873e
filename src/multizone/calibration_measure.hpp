#pragma once
// The group's offsets as group play measures them: the calibration track is
// started on every member at once and each member's playback clock is read
// from its positions (tick measurement); this is done twice, and a member
// whose offset the second start does not repeat within the two
// measurements' tolerances makes the whole measurement void. Start-up
// latencies that change from one start to the next cannot be staggered
// away: the group then starts all members at once, which aligns better.
// A position clock's phase is not a start latency: an offset no larger than
// the poll interval plus the reading's tolerance counts as none, and the
// offsets are used only when the members' own stream requests (each member
// fetches its own calibration stream) lag each other by the same amounts.
//
// Runs as a coroutine of the group command; every member is stopped after
// each calibration start.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "multizone/sync_profiles.hpp"
#include "multizone/tick_measure.hpp"
#include "multizone/zone_setup.hpp"

namespace velmora::multizone {

struct GroupIo;

// Each member's offset with the tolerance of its measurement (its tick's
// and the reference member's).
struct MeasuredOffsets {
    SyncOffsets offsets;
    std::map<std::string, std::uint64_t> tolerance_ms;
    std::map<std::string, std::string> names;
};
MeasuredOffsets measured_offsets(const std::vector<TickResult>& ticks);

// Offsets within the position poll's phase error (`poll_ms` plus the
// member's tolerance) are no evidence of a later start: they become 0.
SyncOffsets beyond_phase_error(const MeasuredOffsets& m, std::uint64_t poll_ms);

// Why the offsets do not match the members' stream requests (`request_ms`:
// each member's first fetch, from the calibration Play): a member without
// one, or offsets less request lags that spread wider than `agreement_ms`
// plus the widest tolerance. Nothing when they agree.
std::optional<std::string> disagreement_with_requests(const MeasuredOffsets& m,
                                                      const std::map<std::string, std::int64_t>& request_ms,
                                                      std::uint64_t agreement_ms);

// Each member's calibration stream and when the proxy answered its fetches.
struct CalibrationStreams {
    std::map<std::string, std::string> uri_of;  // by member id
    std::function<std::vector<std::chrono::steady_clock::time_point>(const std::string& uri)> requests;
};

// The offsets both measurements agree on (their mean), or nothing when any
// member's two offsets lie further apart than its two tolerances.
std::optional<SyncOffsets> agreed_offsets(const MeasuredOffsets& a, const MeasuredOffsets& b);

// The error says why no measurement is usable (too few positions, a member
// that did not measure the same twice, offsets within the poll's phase
// error, offsets the stream requests do not bear out or the second start did
// not repeat); the group then starts without stagger and nothing is stored.
boost::asio::awaitable<std::expected<SyncOffsets, std::string>> measure_group_offsets(
    GroupIo& io, const std::vector<SyncTarget>& targets, const GroupTrack& calibration,
    const CalibrationStreams& streams);

}  // namespace velmora::multizone
