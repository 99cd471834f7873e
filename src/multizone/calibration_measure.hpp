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

// Nothing: no usable measurement; start the group without stagger and
// store nothing.
boost::asio::awaitable<std::optional<SyncOffsets>> measure_group_offsets(
    GroupIo& io, const std::vector<SyncTarget>& targets, const GroupTrack& calibration);

}  // namespace velmora::multizone
