#include "multizone/calibration_measure.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/log.hpp"
#include "multizone/group_io.hpp"
#include "multizone/group_play.hpp"

namespace velmora::multizone {

namespace {
constexpr const char* kTarget = "velmora_connector_core::sync";

struct Calibration {
    std::vector<TickResult> ticks;
    std::optional<SyncOffsets> offsets;
    std::string unusable;  // why there are no offsets
};

// One calibration start, its measurement and the stop of every member.
boost::asio::awaitable<Calibration> calibrate_once(GroupIo& io, const std::vector<SyncTarget>& targets,
                                                   const GroupTrack& calibration) {
    (void)co_await simultaneous_play(io, targets, calibration, true);
    VLOG_INFO(kTarget, "[Sync] MEASURE: waiting {}s for all device pipelines to spin up",
              io.t.pipeline_spin_up.count() / 1000);
    co_await wait_for(io.t.pipeline_spin_up);
    VLOG_INFO(kTarget, "[Sync] MEASURE: starting tick-transition measurement ({}ms poll interval)",
              io.t.tick_poll.count());
    Calibration out;
    out.ticks = co_await measure_tick_transitions(io, targets);
    VLOG_INFO(kTarget, "[Sync] MEASURE: tick results for {} devices:", out.ticks.size());
    for (const auto& k : out.ticks)
        VLOG_INFO(kTarget, "[Sync]   '{}' ticked to {}ms at wall={}ms", k.name, k.position_ms, k.wall_ms);
    std::vector<PositionSample> samples;
    if (out.ticks.size() < kMinMeasurements) {
        VLOG_WARN(kTarget, "[Sync] MEASURE: tick detection failed — falling back to single-poll");
        samples = co_await poll_all_positions(io, targets);
        for (const auto& s : samples)
            VLOG_INFO(kTarget, "[Sync]   fallback poll: '{}' = {}ms", s.name, s.position_ms);
    }
    if (const TickResult* unsure = unrepeatable_tick(out.ticks)) {
        VLOG_WARN(kTarget,
                  "[Sync] MEASURE: '{}' did not measure the same twice (±{}ms) — starting without stagger",
                  unsure->name, unsure->tolerance_ms);
        out.unusable = fmt::format("'{}' did not measure the same twice", unsure->name);
    } else {
        out.offsets = offsets_from_measurement(out.ticks, samples);
        if (!out.offsets) out.unusable = "not enough positions";
    }
    VLOG_INFO(kTarget, "[Sync] MEASURE: stopping calibration audio on all devices");
    co_await stop_sync_targets(io, targets);
    co_return out;
}

}  // namespace

MeasuredOffsets measured_offsets(const std::vector<TickResult>& ticks) {
    MeasuredOffsets out;
    out.offsets = offsets_from_ticks(ticks);
    std::uint64_t reference = 0;
    for (const auto& t : ticks)
        if (out.offsets[t.renderer_id] == 0) reference = std::max(reference, t.tolerance_ms);
    for (const auto& t : ticks) {
        out.tolerance_ms[t.renderer_id] = t.tolerance_ms + reference;
        out.names[t.renderer_id] = t.name;
    }
    return out;
}

std::optional<SyncOffsets> agreed_offsets(const MeasuredOffsets& a, const MeasuredOffsets& b) {
    SyncOffsets out;
    for (const auto& [id, first] : a.offsets) {
        auto second = b.offsets.find(id);
        if (second == b.offsets.end()) return std::nullopt;
        const std::uint64_t apart = first > second->second ? first - second->second : second->second - first;
        const std::uint64_t slack = a.tolerance_ms.at(id) + b.tolerance_ms.at(id);
        if (apart > slack) {
            VLOG_WARN(
                kTarget,
                "[Sync] MEASURE: offset of '{}' not repeated ({}ms, then {}ms; tolerance {}ms) — starting "
                "without stagger",
                a.names.at(id), first, second->second, slack);
            return std::nullopt;
        }
        out[id] = (first + second->second) / 2;
    }
    if (out.size() != b.offsets.size()) return std::nullopt;
    return out;
}

boost::asio::awaitable<std::expected<SyncOffsets, std::string>> measure_group_offsets(
    GroupIo& io, const std::vector<SyncTarget>& targets, const GroupTrack& calibration) {
    auto first = co_await calibrate_once(io, targets, calibration);
    if (!first.offsets) co_return std::unexpected(first.unusable);
    // Single readings (too few ticks) carry no tolerance to repeat within.
    if (first.ticks.size() < kMinMeasurements) co_return *first.offsets;
    VLOG_INFO(kTarget, "[Sync] MEASURE: measuring again to confirm the offsets");
    auto second = co_await calibrate_once(io, targets, calibration);
    if (!second.offsets) co_return std::unexpected(second.unusable + " at the second start");
    if (second.ticks.size() < kMinMeasurements)
        co_return std::unexpected("not enough positions at the second start");
    auto agreed = agreed_offsets(measured_offsets(first.ticks), measured_offsets(second.ticks));
    if (!agreed) co_return std::unexpected("the second start did not repeat the offsets");
    co_return *agreed;
}

}  // namespace velmora::multizone
