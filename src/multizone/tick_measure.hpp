#pragma once
// How far each group member's playback runs behind the others, measured from
// outside with nothing but the position every renderer reports: each member
// is polled every 100 ms from one common instant and the moment its reported
// position first moves on pins its playback clock. Renderers that report
// whole seconds are then read every 10 ms around their next two steps, so
// the clock is pinned to a few milliseconds instead of a poll interval, and
// the two steps must agree within their own tolerance for the measurement
// to count. Readings of different members always start together, never one
// after another.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "multizone/sync_profiles.hpp"

namespace velmora::multizone {

struct GroupIo;

struct PositionSample {
    std::string renderer_id, name;
    renderers::TransportType transport_type;
    std::uint64_t position_ms = 0;
    bool operator==(const PositionSample&) const = default;
};

struct TickResult {
    std::string renderer_id, name;
    std::uint64_t wall_ms = 0;      // from the common start instant to the tick
    std::uint64_t position_ms = 0;  // the position the renderer stepped to
    // The tick lies within wall_ms +- tolerance_ms; repeatable: a second
    // reading of the renderer's clock agreed within both tolerances.
    bool repeatable = true;
    std::uint64_t tolerance_ms = 0;
    bool operator==(const TickResult&) const = default;
};

boost::asio::awaitable<std::optional<PositionSample>> poll_position(GroupIo& io, SyncTarget target);
boost::asio::awaitable<std::vector<PositionSample>> poll_all_positions(GroupIo& io,
                                                                       std::vector<SyncTarget> targets);
boost::asio::awaitable<std::optional<TickResult>> poll_for_tick(GroupIo& io, SyncTarget target,
                                                                std::chrono::steady_clock::time_point start);
boost::asio::awaitable<std::vector<TickResult>> measure_tick_transitions(GroupIo& io,
                                                                         std::vector<SyncTarget> targets);

// The member whose playback runs furthest ahead gets 0.
SyncOffsets offsets_from_ticks(const std::vector<TickResult>& ticks);
// The first tick that is not repeatable (the group then starts without stagger).
const TickResult* unrepeatable_tick(const std::vector<TickResult>& ticks);
SyncOffsets offsets_from_positions(const std::vector<PositionSample>& samples);

inline constexpr std::size_t kMinMeasurements = 2;
// Offsets from two or more ticks, else from two or more single readings
// (taken only when the ticks were too few), else none: the group then
// starts without stagger and nothing is stored.
std::optional<SyncOffsets> offsets_from_measurement(const std::vector<TickResult>& ticks,
                                                    const std::vector<PositionSample>& fallback);

}  // namespace velmora::multizone
