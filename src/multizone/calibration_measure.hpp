#pragma once
// The group's offsets as group play measures them: the calibration track is
// started on every member at once and each member's playback clock is read
// from its positions (tick measurement); this is done twice, and a member
// whose offset the second start does not repeat within the two
// measurements' tolerances makes the whole measurement void. Start-up
// latencies that change from one start to the next cannot be staggered
// away: the group then starts all members at once, which aligns better.
//
// Runs as a coroutine of the group command; every member is stopped after
// each calibration start.
#include <cstdint>
#include <expected>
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

// The offsets both measurements agree on (their mean), or nothing when any
// member's two offsets lie further apart than its two tolerances.
std::optional<SyncOffsets> agreed_offsets(const MeasuredOffsets& a, const MeasuredOffsets& b);

// The error says why no measurement is usable (too few positions, a member
// that did not measure the same twice, offsets the second start did not
// repeat); the group then starts without stagger and nothing is stored.
boost::asio::awaitable<std::expected<SyncOffsets, std::string>> measure_group_offsets(
    GroupIo& io, const std::vector<SyncTarget>& targets, const GroupTrack& calibration);

}  // namespace velmora::multizone
