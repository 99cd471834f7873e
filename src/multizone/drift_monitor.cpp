/*
 * Watches how far the members of a playing group have drifted apart and seeks the outliers back to
 * the median position. run_drift_monitor drives it: it polls positions, hands them to
 * DriftState::check and carries out the seek orders that come back. When whole-second readings
 * leave the verdict open, the members' steps are timed twice and check runs again on the result.
 * DriftState carries the attempt count, the pause and the list of whole-second seekers from one
 * check to the next. The coroutine has to run on its DriftSignal's strand, because its waits and
 * the signal's wake-ups share one timer.
 */
#include "multizone/drift_monitor.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>

#include "core/log.hpp"
#include "multizone/group_io.hpp"
#include "multizone/playing_members.hpp"
#include "upnp/soap.hpp"

namespace velmora::multizone {

namespace {
constexpr const char* kTarget = "velmora_connector_core::sync";
// Both limits are inclusive: a drift of 50 ms is still all good and 200 ms is still left alone,
// while 51 and 201 fall into the next class.
constexpr std::uint64_t kBandMs = 50;
// Also the furthest a rounded whole second may lie from the wanted position, so a whole-second
// seek is not aimed at a spot that would itself call for a correction.
constexpr std::uint64_t kSeekThresholdMs = 200;
constexpr std::int64_t kResidualClampMs = 500;
// The count that starts a pause: checks 1 to 4 in a row order seeks, the fifth orders none and
// pauses.
constexpr std::uint32_t kAttemptLimit = 5;
}  // namespace

void DriftSignal::send(bool value) {
    // Stored before wake() raises changed_, so a receiver that sees the change also sees the value
    // that came with it.
    value_ = value;
    wake();
}

void DriftSignal::drop() {
    // Leaves value_ as it was: a monitor whose sender is gone ends through changed_within(),
    // although value() may still be false.
    wake();
}

void DriftSignal::wake() {
    // Raised before the cancel is posted, and not lowered again. A receiver that is not waiting
    // yet finds the flag on its next call, where the cancel alone would hit an idle timer and be
    // lost.
    changed_ = true;
    // The timer may not be used from two threads at once, so a sender on another thread posts the
    // cancel to the strand. The captured shared pointer keeps the signal alive until the handler
    // has run.
    boost::asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
}

boost::asio::awaitable<bool> DriftSignal::changed_within(core::Millis d) {
    // On the strand nothing can run between this test and the start of the wait, so a cancel
    // posted in the meantime arrives once the wait is pending and ends it.
    if (changed_) co_return true;
    timer_.expires_after(d);
    boost::system::error_code ec;
    co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // The flag decides, not the error code: a change that arrives just as the timer expires is
    // still reported.
    co_return changed_.load();
}

DriftFigures drift_figures(const std::vector<PositionSample>& readings) {
    std::vector<std::uint64_t> p;
    for (const auto& r : readings) p.push_back(r.position_ms);
    std::ranges::sort(p);
    if (p.empty()) return {};
    // The median is the upper middle for an even count, so it is a position some member really
    // has. With readings of 1300 and 1700 the drift is 400 and the median 1700, which means only
    // the member behind gets sought.
    return {p.back() - p.front(), p[p.size() / 2]};
}

namespace {
// The positions a reading allows, both ends included.
struct Span {
    std::uint64_t lo, hi;
};
// The number alone tells the two sorts of reading apart: 5000 becomes 5000 to 5999, while 5300
// stays a single point.
Span span_of(std::uint64_t p) noexcept {
    return {p, p % 1000 == 0 ? p + 999 : p};
}
std::uint64_t magnitude(std::int64_t v) noexcept {
    return static_cast<std::uint64_t>(v < 0 ? -v : v);
}
}  // namespace

// Takes the gap between the nearest ends of the two spans, and 0 when they overlap. For 5000 and
// 6200 the spans are 5000 to 5999 and 6200, so the result is -201; with the arguments swapped it
// is 201.
std::int64_t proven_apart_ms(std::uint64_t a_ms, std::uint64_t b_ms) noexcept {
    const Span a = span_of(a_ms), b = span_of(b_ms);
    if (a.hi < b.lo) return -static_cast<std::int64_t>(b.lo - a.hi);
    if (b.hi < a.lo) return static_cast<std::int64_t>(a.lo - b.hi);
    return 0;
}

// Takes the largest proven gap over the pairs; an empty or single reading gives 0.
std::uint64_t proven_spread_ms(const std::vector<PositionSample>& readings) noexcept {
    std::uint64_t spread = 0;
    for (const auto& a : readings)
        for (const auto& b : readings)
            spread = std::max(spread, magnitude(proven_apart_ms(a.position_ms, b.position_ms)));
    return spread;
}

std::uint64_t possible_spread_ms(const std::vector<PositionSample>& readings) noexcept {
    std::uint64_t spread = 0;
    for (std::size_t i = 0; i < readings.size(); ++i)
        for (std::size_t j = 0; j < readings.size(); ++j) {
            const Span a = span_of(readings[i].position_ms), b = span_of(readings[j].position_ms);
            // Skipping i == j matters, since a lone whole-second reading would otherwise show 999
            // ms against itself. The comparison keeps the unsigned subtraction from wrapping. For
            // 5000 and 5300 the result is 5999 - 5300 = 699, while the proven spread of the same
            // pair is 0.
            if (i != j && a.hi > b.lo) spread = std::max(spread, a.hi - b.lo);
        }
    return spread;
}

namespace {
std::uint64_t nearest_second(std::uint64_t ms) noexcept {
    // Halves round up: 5499 gives 5 and 5500 gives 6.
    return (ms + 500) / 1000;
}
}  // namespace

std::optional<std::uint64_t> nearest_reachable_second(std::uint64_t to_ms) noexcept {
    const auto secs = nearest_second(to_ms);
    // For 5150 the nearest second is 5 and lies 150 ms off, so it is returned. For 5800 it is 6,
    // exactly 200 ms off and still accepted. For 5400 it is 5, 400 ms off, so there is none.
    if (magnitude(static_cast<std::int64_t>(secs * 1000) - static_cast<std::int64_t>(to_ms)) >
        kSeekThresholdMs)
        return std::nullopt;
    return secs;
}

std::size_t apply_residual_corrections(SharedSyncProfiles& store, ProfileFile& file,
                                       const std::vector<PositionSample>& readings, std::uint64_t median_ms) {
    const std::string now = file.utc_timestamp_now();
    // Held through the save below, so the profiles written are the ones just changed and no other
    // holder of the lock can alter them in between.
    std::unique_lock lk(store.mutex);
    std::size_t changed = 0;
    for (const auto& r : readings) {
        // The least residual the readings allow: a whole second is not moved by its own step.
        const std::int64_t residual = proven_apart_ms(r.position_ms, median_ms);
        if (magnitude(residual) <= kBandMs) continue;
        auto it = store.value.profiles.find(r.renderer_id);
        if (it == store.value.profiles.end()) continue;
        // One run moves an offset by at most 500 ms in either direction, however large the
        // residual is.
        const std::int64_t clamped = std::clamp(residual, -kResidualClampMs, kResidualClampMs);
        const std::int64_t old = it->second.offset_ms;
        std::int64_t next = 0;
        // A member ahead of the median has a positive residual and gets a smaller offset, one
        // behind a larger one. With a stored 300, a reading of 10620 and a median of 10500, the
        // residual is 120 and the new offset 180. An overflow saturates in the direction of the
        // move.
        if (__builtin_sub_overflow(old, clamped, &next))
            next = clamped < 0 ? std::numeric_limits<std::int64_t>::max()
                               : std::numeric_limits<std::int64_t>::min();
        // Stored offsets do not go below zero, so an offset of 80 with a residual of 120 ends at 0
        // instead of -40.
        if (next < 0) next = 0;
        VLOG_INFO(
            kTarget,
            "[Sync] drift monitor: residual correction applied — '{}' offset adjusted from {}ms to {}ms "
            "(residual={}ms)",
            r.name, old, next, clamped);
        it->second.offset_ms = next;
        it->second.last_corrected = now;
        ++changed;
    }
    // A failed save is only logged: the corrected offsets stay in memory and the count is returned
    // all the same.
    if (changed)
        if (auto saved = file.save(store.value); !saved)
            VLOG_WARN(kTarget, "[Sync] failed to save corrected profiles: {}", saved.error().message);
    return changed;
}

// The order of the tests is the policy: too few readings, verdict still open, within the
// threshold, not seekable, paused, attempts used up, and only then a seek. An early return for too
// few readings or for timing leaves the attempt count as it was, so the follow-up check continues
// the same series.
DriftDecision DriftState::check(const std::vector<PositionSample>& readings,
                                const std::vector<SyncTarget>& targets,
                                std::chrono::steady_clock::time_point now, bool timed) {
    using Kind = DriftDecision::Kind;
    DriftDecision d;
    if (readings.size() < 2) {
        VLOG_DEBUG(kTarget, "[Sync] drift monitor: fewer than 2 positions — skipping");
        return d;
    }
    d.figures = drift_figures(readings);
    const auto drift = d.figures.drift_ms;
    // A pause that has run out counts as correcting again, although paused_until_ is cleared only
    // further down. Without seeking there is no use in timing the members, so those cases skip it.
    const bool correcting = seekable_ && !(paused_until_ && now < *paused_until_);
    const auto proven = proven_spread_ms(readings), possible = possible_spread_ms(readings);
    // Readings of 5000 and 6000 may be 1 ms or 1999 ms apart, so they need timing. Readings of
    // 5000 and 6300 are at least 301 ms apart and go straight on.
    if (!timed && correcting && proven <= kSeekThresholdMs && possible > kSeekThresholdMs) {
        // A whole-second reading stands for its whole second, so neither a
        // spread within the threshold nor one beyond it is proven; the count
        // waits for the timed check.
        d.kind = Kind::NeedsTiming;
        VLOG_INFO(
            kTarget,
            "[Sync] drift={}ms of whole-second positions, which allow {}ms to {}ms — timing the members' "
            "steps",
            drift, proven, possible);
        return d;
    }
    // The raw drift lies between the proven and the possible spread, so past the test above it
    // falls on the same side of the threshold as both of them while corrections are on. Getting
    // within the threshold ends the series of attempts, but a running pause keeps its end time.
    if (drift <= kSeekThresholdMs) {
        consecutive_ = 0;
        if (drift <= kBandMs) {
            d.kind = Kind::AllGood;
            VLOG_DEBUG(kTarget, "[Sync] drift={}ms — all good", drift);
        } else {
            d.kind = Kind::WarnRange;
            VLOG_INFO(kTarget, "[Sync] drift={}ms (warn range, not correcting)", drift);
        }
        return d;
    }
    if (!seekable_) {
        d.kind = Kind::RadioIgnored;
        VLOG_DEBUG(kTarget,
                   "[Sync] drift={}ms on radio/stream source — ignoring (no seek for duration=0 tracks)",
                   drift);
        return d;
    }
    if (paused_until_) {
        if (now < *paused_until_) {
            d.kind = Kind::Paused;
            // Cut to whole seconds, so 59.9 s left is reported as 59.
            d.seconds_left = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(*paused_until_ - now).count());
            VLOG_DEBUG(kTarget,
                       "[Sync] drift={}ms — corrections paused (likely unseekable source), resuming in {}s",
                       drift, d.seconds_left);
            return d;
        }
        // The first check beyond the threshold after a pause opens a new series as attempt 1 and
        // goes on to seek.
        paused_until_.reset();
        consecutive_ = 1;
    } else {
        consecutive_ += 1;
        // Each check that gets here counts, even one that ends up with no seek order. The count is
        // copied to the decision and logged before it is cleared for the series after the pause.
        if (consecutive_ > kAttemptLimit - 1) {
            d.kind = Kind::PauseNow;
            d.attempt = consecutive_;
            VLOG_INFO(
                kTarget,
                "[Sync] {} consecutive corrections without resolution — pausing drift correction for {}s",
                consecutive_, std::chrono::duration_cast<std::chrono::seconds>(t_.pause).count());
            paused_until_ = now + t_.pause;
            consecutive_ = 0;
            return d;
        }
    }
    d.kind = Kind::Seek;
    d.attempt = consecutive_;
    VLOG_WARN(kTarget, "[Sync] drift={}ms exceeds {}ms threshold — seeking to correct (attempt {}/{})", drift,
              kSeekThresholdMs, consecutive_, kAttemptLimit);
    const auto median = d.figures.median_ms;
    // The list may stay empty: 10150, 10300 and 10450 spread over 300 ms, yet none is more than
    // 200 ms from the median 10300.
    for (const auto& r : readings) {
        const std::int64_t delta =
            static_cast<std::int64_t>(r.position_ms) - static_cast<std::int64_t>(median);
        // Timed positions are exact points, so one that happens to land on 12000 must not be
        // widened to its whole second; the plain difference is used for them.
        const auto apart = timed ? magnitude(delta) : magnitude(proven_apart_ms(r.position_ms, median));
        if (apart <= kSeekThresholdMs) continue;
        auto t = std::ranges::find(targets, r.renderer_id, &SyncTarget::renderer_id);
        if (t == targets.end()) continue;
        if (auto o = order(*t, r.position_ms, median)) d.seeks.push_back(std::move(*o));
    }
    return d;
}

std::optional<SeekOrder> DriftState::order(const SyncTarget& t, std::uint64_t from_ms,
                                           std::uint64_t to_ms) const {
    // Bluesound members count as whole-second seekers from the start, others once they have
    // refused a target with milliseconds.
    const bool whole = is_bluesound(t) ||
                       std::ranges::find(whole_second_seekers_, t.renderer_id) != whole_second_seekers_.end();
    if (whole && !nearest_reachable_second(to_ms)) {
        // Sent anyway it would only move the member to another wrong place.
        VLOG_INFO(kTarget,
                  "[Sync] not seeking '{}' from {}ms: it seeks whole seconds only and none lies within {}ms "
                  "of {}ms",
                  t.name, from_ms, kSeekThresholdMs, to_ms);
        return std::nullopt;
    }
    return SeekOrder{t, from_ms, to_ms, static_cast<std::int64_t>(from_ms) - static_cast<std::int64_t>(to_ms),
                     whole};
}

// Remembers the member once, then builds the order anew from the same positions; order() now finds
// it in the list and applies the whole-second rule. The list lives as long as this DriftState, so
// the next monitor starts without it.
std::optional<SeekOrder> DriftState::seeks_whole_seconds(const SeekOrder& refused) {
    if (std::ranges::find(whole_second_seekers_, refused.target.renderer_id) == whole_second_seekers_.end())
        whole_second_seekers_.push_back(refused.target.renderer_id);
    VLOG_INFO(kTarget, "[Sync] '{}' is sought in whole seconds from now on", refused.target.name);
    return order(refused.target, refused.from_ms, refused.to_ms);
}

std::string rel_time_target(std::uint64_t secs) {
    // 3725 s gives "01:02:05".
    return fmt::format("{:02}:{:02}:{:02}", secs / 3600, secs % 3600 / 60, secs % 60);
}

std::string rel_time_target_ms(std::uint64_t ms) {
    const auto secs = ms / 1000;
    // 3725042 ms gives "1:02:05.042"; the padding to three digits keeps 42 ms from reading as 420.
    return fmt::format("{}:{:02}:{:02}.{:03}", secs / 3600, secs % 3600 / 60, secs % 60, ms % 1000);
}

namespace {

// Sends one seek; true when the member answered a target with milliseconds
// with a UPnP error (a transport failure says nothing about the target).
boost::asio::awaitable<bool> seek_member(GroupIo& io, SeekOrder s) {
    VLOG_INFO(kTarget, "[Sync] seeking '{}' from {}ms to {}ms (delta={}ms)", s.target.name, s.from_ms,
              s.to_ms, s.delta_ms);
    // Safe to round without another check for whole-second orders, because order() gives none
    // whose nearest second is beyond the threshold.
    const std::uint64_t secs = nearest_second(s.to_ms);
    if (is_bluesound(s.target)) {
        (void)co_await io.bluos.bluesound_seek(s.target.ip, static_cast<std::uint32_t>(secs));
        co_return false;
    }
    const std::string target = s.whole_seconds ? rel_time_target(secs) : rel_time_target_ms(s.to_ms);
    const std::string args = "<InstanceID>0</InstanceID><Unit>REL_TIME</Unit><Target>" + target + "</Target>";
    auto url = upnp::request_url(s.target.control_url);
    if (!url) co_return false;
    auto answer = co_await io.avt.soap(*url, upnp::kAvTransport, "Seek", args, io.t.avtransport.soap);
    // Only a refused millisecond target gives true. A whole-second order gives false whatever the
    // answer, so the caller retries a member at most once per check.
    if (answer || s.whole_seconds || !upnp::is_upnp_fault(answer.error())) co_return false;
    VLOG_INFO(kTarget, "[Sync] '{}' refused the seek to {}: {}", s.target.name, target,
              upnp::page_error_text(answer.error().message));
    co_return true;
}

// Each member's position at the instant a timing began, and how far off it may be.
struct TimedClocks {
    // at_start and tolerance_ms are parallel: index i is the same member in both, in the order of
    // the members timed.
    std::chrono::steady_clock::time_point began;
    std::vector<PositionSample> at_start;
    std::vector<std::uint64_t> tolerance_ms;
};

// Times every member's next step as the calibration does; nothing when one
// could not be timed or its second step disagreed with its first.
// (Coroutines: the members are taken by value, never by reference.)
boost::asio::awaitable<std::optional<TimedClocks>> time_clocks(GroupIo& io, std::vector<SyncTarget> members) {
    TimedClocks out{std::chrono::steady_clock::now(), {}, {}};
    auto measure = measure_tick_transitions(io, members);
    const auto ticks = co_await std::move(measure);
    // The size test also guards the indexing of members below, which pairs tick i with member i.
    if (ticks.size() != members.size() || unrepeatable_tick(ticks)) co_return std::nullopt;
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        const auto& t = ticks[i];
        if (t.position_ms < t.wall_ms) co_return std::nullopt;
        // Counts the step back to the common start: a member that reached 12000 after 1400 ms
        // stood at 10600 when the timing began. The test above keeps this unsigned difference from
        // wrapping.
        out.at_start.push_back({t.renderer_id, t.name, members[i].transport_type, t.position_ms - t.wall_ms});
        out.tolerance_ms.push_back(t.tolerance_ms);
    }
    co_return out;
}

// Two timings agree when every member stands as far from the first member
// in both, within the tolerances of the four steps.
bool timings_agree(const TimedClocks& a, const TimedClocks& b) {
    // Distances from member 0 are compared, not positions, so the playing time between the two
    // timings cancels out. With 10600 and 10900 first, then 14650 and 14930, the distances are 300
    // and 280. They differ by 20, which agrees if the four tolerances add up to at least 20.
    for (std::size_t i = 1; i < a.at_start.size(); ++i) {
        const auto rel = [&](const TimedClocks& c) {
            return static_cast<std::int64_t>(c.at_start[i].position_ms) -
                   static_cast<std::int64_t>(c.at_start[0].position_ms);
        };
        const std::uint64_t tol =
            a.tolerance_ms[i] + b.tolerance_ms[i] + a.tolerance_ms[0] + b.tolerance_ms[0];
        if (magnitude(rel(a) - rel(b)) > tol) {
            VLOG_INFO(kTarget, "[Sync] the two timings of '{}' disagree: {}ms and {}ms from '{}'",
                      a.at_start[i].name, rel(a), rel(b), a.at_start[0].name);
            return false;
        }
    }
    return true;
}

// The members that gave a reading, in target order.
std::vector<SyncTarget> read_members(const std::vector<SyncTarget>& members,
                                     const std::vector<PositionSample>& readings) {
    // A member without a reading is left out before timing, as one that cannot be timed would void
    // the result for the whole group.
    std::vector<SyncTarget> out;
    for (const auto& m : members)
        if (std::ranges::find(readings, m.renderer_id, &PositionSample::renderer_id) != readings.end())
            out.push_back(m);
    return out;
}

// The check's readings timed: where each member's clock stands now, from
// the second of two agreeing timings; nothing when they do not agree.
boost::asio::awaitable<std::optional<std::vector<PositionSample>>> timed_readings(
    GroupIo& io, std::vector<SyncTarget> members) {
    auto first_timing = time_clocks(io, members);
    const auto first = co_await std::move(first_timing);
    if (!first) co_return std::nullopt;
    auto second_timing = time_clocks(io, members);
    const auto second = co_await std::move(second_timing);
    if (!second || !timings_agree(*first, *second)) co_return std::nullopt;
    // Brings the positions from the start of the second timing to the present: 10600 with 4200 ms
    // gone becomes 14800. Each member gets the same amount, so the spread is unchanged, but a seek
    // to the median then aims at where the group is now.
    const auto since = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now() - second->began)
                                                      .count());
    auto out = second->at_start;
    for (auto& r : out) r.position_ms += since;
    co_return out;
}

}  // namespace

// Holds io and file by reference across its waits, so both must outlive the coroutine; the signal
// and the profiles are kept alive by its shared pointers.
boost::asio::awaitable<void> run_drift_monitor(GroupIo& io, std::vector<SyncTarget> targets,
                                               std::shared_ptr<SharedSyncProfiles> profiles,
                                               ProfileFile& file, std::shared_ptr<DriftSignal> signal,
                                               std::uint32_t duration_secs) {
    const bool seekable = duration_secs != 0;
    const auto settle_s = io.t.drift.settle.count() / 1000;
    if (seekable)
        VLOG_INFO(kTarget, "[Sync] drift monitor started for {} devices (duration={}s) — settling {}s",
                  targets.size(), duration_secs, settle_s);
    else
        VLOG_INFO(kTarget,
                  "[Sync] drift monitor started for {} devices (RADIO/STREAM — seek corrections disabled) — "
                  "settling {}s",
                  targets.size(), settle_s);
    if (co_await signal->changed_within(io.t.drift.settle)) {
        VLOG_INFO(kTarget, "[Sync] drift monitor cancelled during settle");
        co_return;
    }
    std::vector<SyncTarget> members = targets;
    auto first = co_await poll_playing_members(io, members);
    if (first.size() >= 2) {
        const auto f = drift_figures(first);
        VLOG_INFO(kTarget, "[Sync] drift monitor: first poll — overall drift={}ms, median={}ms", f.drift_ms,
                  f.median_ms);
        for (const auto& r : first) VLOG_INFO(kTarget, "[Sync]   '{}' position={}ms", r.name, r.position_ms);
        // This step changes stored offsets only and moves no playing member; seeking is left to
        // the loop below.
        if (proven_spread_ms(first) <= kBandMs)
            VLOG_INFO(kTarget, "[Sync] drift monitor: devices within {}ms — no correction needed",
                      f.drift_ms);
        else
            (void)co_await blocking(
                io, [&] { return apply_residual_corrections(*profiles, file, first, f.median_ms); });
    }
    DriftState state(seekable, io.t.drift);
    for (;;) {
        if (co_await signal->changed_within(io.t.drift.period)) {
            VLOG_INFO(kTarget, "[Sync] drift monitor stopping (signal received)");
            co_return;
        }
        // Catches a send(true) that comes after the wait has already reported no change; otherwise
        // one more check would run.
        if (signal->value()) {
            VLOG_INFO(kTarget, "[Sync] drift monitor stopping (flag set)");
            co_return;
        }
        auto readings = co_await poll_playing_members(io, members);
        auto d = state.check(readings, members, std::chrono::steady_clock::now());
        if (d.kind == DriftDecision::Kind::NeedsTiming) {
            auto timing = timed_readings(io, read_members(members, readings));
            const auto timed = co_await std::move(timing);
            if (timed) {
                VLOG_INFO(kTarget, "[Sync] drift timed from the members' steps: {}ms",
                          drift_figures(*timed).drift_ms);
                // Takes the time afresh, since two timings have passed since the first check. With
                // timed set, NeedsTiming cannot come back, so there is one repeat at most.
                d = state.check(*timed, members, std::chrono::steady_clock::now(), true);
            } else {
                // The decision stays NeedsTiming with no seeks, so the loop below does nothing and
                // the attempt count is untouched.
                VLOG_INFO(kTarget, "[Sync] a member's step could not be timed twice alike — not correcting");
            }
        }
        // Seeks go out one after another. A stop signal during them is noticed at the next wait,
        // because changed_ stays raised.
        for (auto& s : d.seeks) {
            const bool refused = co_await seek_member(io, s);
            if (!refused) continue;
            if (auto again = state.seeks_whole_seconds(s)) co_await seek_member(io, std::move(*again));
        }
    }
}

}  // namespace velmora::multizone
