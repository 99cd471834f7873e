/*
 * Measures how much later each group member starts to play, and refuses the result unless several
 * checks bear it out. One calibration plays the track on the members, waits, reads their clocks by
 * ticks or, with too few ticks, by single positions, filters and checks the offsets, then stops
 * the members. The outer coroutine runs this once for single readings and twice for ticks, where
 * both runs must agree. A refusal travels as text up to the caller.
 */
#include "multizone/calibration_measure.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/log.hpp"
#include "multizone/group_io.hpp"
#include "multizone/group_play.hpp"

namespace velmora::multizone {

namespace {
constexpr const char* kTarget = "velmora_connector_core::sync";

// Either `offsets` is set, with `measured` holding the same values and their tolerances, or
// `unusable` holds the reason. `ticks` is filled in both cases, since its size decides whether a
// second start is needed.
struct Calibration {
    std::vector<TickResult> ticks;
    MeasuredOffsets measured;
    std::optional<SyncOffsets> offsets;
    std::string unusable;  // why there are no offsets
};

using SteadyTime = std::chrono::steady_clock::time_point;

// A single whole-second reading places the clock only within its second.
constexpr std::uint64_t kReadingQuantumMs = 1000;

std::string name_of(const MeasuredOffsets& m, const std::string& id) {
    auto it = m.names.find(id);
    return it == m.names.end() ? id : it->second;
}

// Each member's first fetch of its own stream since `sent`, in ms from it.
std::map<std::string, std::int64_t> first_requests(const CalibrationStreams& streams,
                                                   const std::vector<SyncTarget>& targets, SteadyTime sent) {
    std::map<std::string, std::int64_t> out;
    // Without a request log the map stays empty, and disagreement_with_requests then refuses the
    // offsets for want of a request.
    if (!streams.requests) return out;
    for (const auto& t : targets) {
        auto uri = streams.uri_of.find(t.renderer_id);
        if (uri == streams.uri_of.end()) continue;
        for (const auto at : streams.requests(uri->second))
            if (at >= sent) {
                out[t.renderer_id] = std::chrono::duration_cast<std::chrono::milliseconds>(at - sent).count();
                break;
            }
    }
    return out;
}

// For the fallback poll: each member gets the full 1000 ms tolerance, so with a 250 ms poll an
// offset up to 1250 ms is later set to 0.
MeasuredOffsets measured_from_samples(const std::vector<PositionSample>& samples) {
    MeasuredOffsets out;
    out.offsets = offsets_from_positions(samples);
    for (const auto& s : samples) {
        out.tolerance_ms[s.renderer_id] = kReadingQuantumMs;
        out.names[s.renderer_id] = s.name;
    }
    return out;
}

// The offsets of one calibration start, or why they are no evidence.
std::expected<MeasuredOffsets, std::string> usable_offsets(
    GroupIo& io, MeasuredOffsets m, const std::map<std::string, std::int64_t>& requests) {
    // Must come before the checks below, which judge the filtered offsets.
    m.offsets = beyond_phase_error(m, static_cast<std::uint64_t>(io.t.tick_poll.count()));
    for (const auto& [id, offset] : m.offsets) {
        auto r = requests.find(id);
        VLOG_INFO(kTarget, "[Sync] MEASURE: '{}' offset {}ms (±{}ms), stream requested {}", name_of(m, id),
                  offset, m.tolerance_ms[id],
                  r == requests.end() ? std::string("never") : fmt::format("+{}ms after Play", r->second));
    }
    // Also true for an empty map. With nothing left to stagger, the result is refused rather than
    // returned as a set of zeros.
    if (std::ranges::all_of(m.offsets, [](const auto& o) { return o.second == 0; })) {
        VLOG_INFO(kTarget, "[Sync] MEASURE: every offset lies within the position poll's phase error");
        return std::unexpected("offsets within the position poll's phase error");
    }
    if (auto why = disagreement_with_requests(m, requests,
                                              static_cast<std::uint64_t>(io.t.stagger_agreement.count()))) {
        VLOG_WARN(kTarget, "[Sync] MEASURE: {} — starting without stagger", *why);
        return std::unexpected(*why);
    }
    return m;
}

// One calibration start, its measurement and the stop of every member.
boost::asio::awaitable<Calibration> calibrate_once(GroupIo& io, const std::vector<SyncTarget>& targets,
                                                   const GroupTrack& calibration,
                                                   const CalibrationStreams& streams) {
    GroupTrack own = calibration;
    own.member_uri = streams.uri_of;
    // Taken before the Play goes out, so that a member fetching its stream while others are still
    // being started is counted.
    const auto sent = std::chrono::steady_clock::now();
    (void)co_await simultaneous_play(io, targets, own, true);
    VLOG_INFO(kTarget, "[Sync] MEASURE: waiting {}s for all device pipelines to spin up",
              io.t.pipeline_spin_up.count() / 1000);
    // Clocks are read only after this wait, when the members have had time to start moving.
    co_await wait_for(io.t.pipeline_spin_up);
    VLOG_INFO(kTarget, "[Sync] MEASURE: starting tick-transition measurement ({}ms poll interval)",
              io.t.tick_poll.count());
    Calibration out;
    out.ticks = co_await measure_tick_transitions(io, targets);
    VLOG_INFO(kTarget, "[Sync] MEASURE: tick results for {} devices:", out.ticks.size());
    for (const auto& k : out.ticks)
        VLOG_INFO(kTarget, "[Sync]   '{}' ticked to {}ms at wall={}ms", k.name, k.position_ms, k.wall_ms);
    std::vector<PositionSample> samples;
    // `samples` is filled only on this path; the choice between ticks and samples further down
    // tests the same limit and must stay in step with it.
    if (out.ticks.size() < kMinMeasurements) {
        VLOG_WARN(kTarget, "[Sync] MEASURE: tick detection failed — falling back to single-poll");
        samples = co_await poll_all_positions(io, targets);
        for (const auto& s : samples)
            VLOG_INFO(kTarget, "[Sync]   fallback poll: '{}' = {}ms", s.name, s.position_ms);
    }
    // Comes before any offset is worked out: one member with an unsteady tick voids the start for
    // the whole group.
    if (const TickResult* unsure = unrepeatable_tick(out.ticks)) {
        VLOG_WARN(kTarget,
                  "[Sync] MEASURE: '{}' did not measure the same twice (±{}ms) — starting without stagger",
                  unsure->name, unsure->tolerance_ms);
        out.unusable = fmt::format("'{}' did not measure the same twice", unsure->name);
    } else if (!offsets_from_measurement(out.ticks, samples)) {
        out.unusable = "not enough positions";
    } else {
        auto m = out.ticks.size() >= kMinMeasurements ? measured_offsets(out.ticks)
                                                      : measured_from_samples(samples);
        auto usable = usable_offsets(io, std::move(m), first_requests(streams, targets, sent));
        if (usable) {
            out.measured = std::move(*usable);
            out.offsets = out.measured.offsets;
        } else {
            out.unusable = usable.error();
        }
    }
    VLOG_INFO(kTarget, "[Sync] MEASURE: stopping calibration audio on all devices");
    // Refusals above are kept in `unusable` instead of returned at once, so that control still
    // reaches this stop.
    co_await stop_sync_targets(io, targets);
    co_return out;
}

}  // namespace

// An offset is a difference of two readings, so its tolerance adds the reference member's. With A
// at offset 0 (±40) and B at 300 (±60), the reference is 40, giving A 80 and B 100. If several
// members have offset 0, the widest of them counts.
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

SyncOffsets beyond_phase_error(const MeasuredOffsets& m, std::uint64_t poll_ms) {
    SyncOffsets out;
    for (const auto& [id, offset] : m.offsets) {
        auto tol = m.tolerance_ms.find(id);
        const std::uint64_t phase_error = poll_ms + (tol == m.tolerance_ms.end() ? 0 : tol->second);
        // The bound is inclusive and a larger offset is kept whole, not reduced: with a 250 ms
        // poll and tolerance 100, 350 becomes 0 and 351 stays 351.
        out[id] = offset <= phase_error ? 0 : offset;
    }
    return out;
}

std::optional<std::string> disagreement_with_requests(const MeasuredOffsets& m,
                                                      const std::map<std::string, std::int64_t>& request_ms,
                                                      std::uint64_t agreement_ms) {
    // Without offsets, lo and hi would keep their extreme start values and hi - lo would overflow.
    if (m.offsets.empty()) return std::nullopt;
    std::int64_t lo = std::numeric_limits<std::int64_t>::max(), hi = std::numeric_limits<std::int64_t>::min();
    std::uint64_t widest = 0;
    for (const auto& [id, offset] : m.offsets) {
        auto r = request_ms.find(id);
        if (r == request_ms.end())
            return fmt::format("no stream request from '{}' to bear out its offset", name_of(m, id));
        // Signed, because a request may come later than the offset. A delay common to all members
        // shifts each rest alike and drops out of hi - lo.
        const std::int64_t rest = static_cast<std::int64_t>(offset) - r->second;
        lo = std::min(lo, rest);
        hi = std::max(hi, rest);
        if (auto tol = m.tolerance_ms.find(id); tol != m.tolerance_ms.end())
            widest = std::max(widest, tol->second);
    }
    // Offsets 0 and 800 with requests at 120 and 870 leave -120 and -70, 50 apart, which passes a
    // limit of 300. Had the second request come at 130, the rests would be -120 and 670, 790
    // apart, and the offsets are refused.
    const auto apart = static_cast<std::uint64_t>(hi - lo);
    if (apart <= agreement_ms + widest) return std::nullopt;
    return fmt::format("offsets not borne out by the stream requests ({}ms apart; tolerance {}ms)", apart,
                       agreement_ms + widest);
}

std::optional<SyncOffsets> agreed_offsets(const MeasuredOffsets& a, const MeasuredOffsets& b) {
    SyncOffsets out;
    for (const auto& [id, first] : a.offsets) {
        auto second = b.offsets.find(id);
        if (second == b.offsets.end()) return std::nullopt;
        // The smaller is taken from the larger, since unsigned subtraction the other way would
        // wrap.
        const std::uint64_t apart = first > second->second ? first - second->second : second->second - first;
        // at() throws on a missing id, so both arguments need a tolerance for each offset, as
        // measured_offsets provides.
        const std::uint64_t slack = a.tolerance_ms.at(id) + b.tolerance_ms.at(id);
        if (apart > slack) {
            VLOG_WARN(
                kTarget,
                "[Sync] MEASURE: offset of '{}' not repeated ({}ms, then {}ms; tolerance {}ms) — starting "
                "without stagger",
                a.names.at(id), first, second->second, slack);
            return std::nullopt;
        }
        // Offsets 300 and 361 with a slack of 200 are 61 apart and give 330, the half dropped.
        out[id] = (first + second->second) / 2;
    }
    // Each member of `a` was found in `b`, so a difference in size means `b` has a member that `a`
    // lacks.
    if (out.size() != b.offsets.size()) return std::nullopt;
    return out;
}

boost::asio::awaitable<std::expected<SyncOffsets, std::string>> measure_group_offsets(
    GroupIo& io, const std::vector<SyncTarget>& targets, const GroupTrack& calibration,
    const CalibrationStreams& streams) {
    auto first = co_await calibrate_once(io, targets, calibration, streams);
    if (!first.offsets) co_return std::unexpected(first.unusable);
    // Single readings (too few ticks) carry no tolerance to repeat within.
    if (first.ticks.size() < kMinMeasurements) co_return *first.offsets;
    VLOG_INFO(kTarget, "[Sync] MEASURE: measuring again to confirm the offsets");
    auto second = co_await calibrate_once(io, targets, calibration, streams);
    if (!second.offsets) co_return std::unexpected(second.unusable + " at the second start");
    // A second start that fell back to single readings cannot confirm offsets taken from ticks,
    // even if it gave usable ones.
    if (second.ticks.size() < kMinMeasurements)
        co_return std::unexpected("not enough positions at the second start");
    auto agreed = agreed_offsets(first.measured, second.measured);
    if (!agreed) co_return std::unexpected("the second start did not repeat the offsets");
    co_return *agreed;
}

}  // namespace velmora::multizone
