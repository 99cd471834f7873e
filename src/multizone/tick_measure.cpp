/*
 * Estimates how far renderers lag behind one another by setting the position each reports against
 * a shared steady clock. Position reads go through one poll function that picks the Bluesound or
 * the UPnP route and turns a failed read into an empty optional. A coarse loop waits for a
 * reported position to advance, then hands the two reads around that advance to a refinement,
 * which narrows the window and takes a further reading as a check. The offset functions are plain
 * arithmetic on the results. Ticks compare correctly only if their wall times count from the same
 * start instant.
 */
#include "multizone/tick_measure.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "multizone/group_io.hpp"
#include "upnp/avtransport.hpp"

namespace velmora::multizone {

namespace {
constexpr const char* kTarget = "velmora_connector_core::sync";
}

// Rethrowing is how the stored exception's type and text are reached. A null pointer skips the
// rethrow and ends at the fixed text, as does a thrown value that is no std::exception.
std::string describe_failure(const std::exception_ptr& e) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        // A failure of another type is described by the fixed text below.
        VLOG_DEBUG(kTarget, "[Sync] a failure that is no std::exception was thrown");
    }
    return "task ended abnormally";
}

// `t` is taken by value because an asio awaitable does not run until it is awaited: the copy lives
// in the coroutine frame, whatever becomes of the caller's variable. `io` is a reference and must
// outlive the task.
boost::asio::awaitable<std::optional<PositionSample>> poll_position(GroupIo& io, SyncTarget t) {
    if (is_bluesound(t)) {
        auto s = co_await io.bluos.poll_bluesound_status(t.ip, io.t.bluos_position_limit);
        if (!s) {
            VLOG_WARN(kTarget, "[Sync] position poll failed for Bluesound '{}' ({}): {}", t.name, t.ip,
                      s.error().message);
            co_return std::nullopt;
        }
        VLOG_TRACE(kTarget, "[Sync] Bluesound '{}' position={}ms (via HTTP /Status)", t.name, s->position_ms);
        co_return PositionSample{t.renderer_id, t.name, t.transport_type, s->position_ms};
    }
    if (!t.control_url) {
        VLOG_WARN(kTarget, "[Sync] position poll skipped for '{}' — no AVTransport URL (transport_type='{}')",
                  t.name, t.transport_type.text());
        co_return std::nullopt;
    }
    const auto& avt = io.t.avtransport;
    auto url = upnp::request_url(t.control_url);
    // Starts as an error so that a missing URL and a failed request meet in the one check below.
    // With a good URL the blank error is a placeholder that the next line replaces.
    core::Result<upnp::PositionInfo> p = std::unexpected(url ? core::Error{} : url.error());
    if (url) p = co_await upnp::get_position_info(io.avt, *url, avt);
    if (!p) {
        VLOG_WARN(kTarget, "[Sync] position poll failed for UPnP '{}': {}", t.name, p.error().message);
        co_return std::nullopt;
    }
    VLOG_TRACE(kTarget, "[Sync] UPnP '{}' position={}ms (via SOAP GetPositionInfo)", t.name, p->rel_time_ms);
    co_return PositionSample{t.renderer_id, t.name, t.transport_type, p->rel_time_ms};
}

boost::asio::awaitable<std::vector<PositionSample>> poll_all_positions(GroupIo& io,
                                                                       std::vector<SyncTarget> targets) {
    std::vector<boost::asio::awaitable<std::optional<PositionSample>>> tasks;
    for (const auto& t : targets) tasks.push_back(poll_position(io, t));
    // Members whose read failed are dropped, so the result can be shorter than `targets`; match
    // entries by renderer_id, not by index.
    std::vector<PositionSample> out;
    for (auto& j : co_await join_all(std::move(tasks)))
        if (!j.failure && j.value) out.push_back(std::move(*j.value));
    co_return out;
}

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Clamps a reversed pair to 0, since a negative count would turn into a huge unsigned number.
// Fractions of a millisecond are cut off.
std::uint64_t ms_between(SteadyTime from, SteadyTime to) noexcept {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// One position read and the exchange it came in: the renderer read its
// clock somewhere between `sent` and `answered`.
struct TimedRead {
    std::uint64_t position_ms = 0;
    SteadyTime sent, answered;
};

// Takes `t` by reference, so the caller has to keep the target alive until the await is done; the
// callers here await it at once.
boost::asio::awaitable<std::optional<TimedRead>> timed_read(GroupIo& io, const SyncTarget& t) {
    const auto sent = std::chrono::steady_clock::now();
    auto s = co_await poll_position(io, t);
    if (!s) co_return std::nullopt;
    co_return TimedRead{s->position_ms, sent, std::chrono::steady_clock::now()};
}

// Where a renderer's clock was pinned: the step to `position_ms` happened
// within [lo, hi].
struct Pin {
    std::uint64_t position_ms = 0;
    SteadyTime lo, hi;
    // The midpoint keeps the largest possible error to half the window. It is written as `lo` plus
    // half the width because two time points cannot be added.
    SteadyTime at() const { return lo + (hi - lo) / 2; }
};

// Wall time minus position: a step to 2000 ms pinned 3240 ms after the start gives 1240. Signed,
// because a renderer already deep into a track has a position greater than the wall time. At
// normal playback speed the value stays the same from step to step, which is what makes two pins
// comparable.
std::int64_t lag_of(const Pin& p, SteadyTime start) {
    return static_cast<std::int64_t>(ms_between(start, p.at())) - static_cast<std::int64_t>(p.position_ms);
}

// Half the window, but at least `floor`: a 24 ms window gives 12, while a 6 ms window gives 3 and
// is raised to a floor of 10.
std::uint64_t tolerance_of(const Pin& p, core::Millis floor) {
    return std::max(ms_between(p.lo, p.hi) / 2, static_cast<std::uint64_t>(floor.count()));
}

// Both reads have to be multiples of 1000, as a finer clock can land on a full second by chance
// once.
bool whole_seconds(std::uint64_t a, std::uint64_t b) noexcept {
    return a % 1000 == 0 && b % 1000 == 0;
}

// Reads every fine interval across the window in which a whole-second
// position is due to step to `next_ms`; the step between the last read
// before it and the first after. Nothing when the renderer did not step
// there (paused, stalled, jumped) or a read failed.
boost::asio::awaitable<std::optional<Pin>> pin_step(GroupIo& io, const SyncTarget& t, std::uint64_t next_ms,
                                                    SteadyTime from, SteadyTime until) {
    // Reads start a little early: one answered after the step proves nothing.
    if (const auto now = std::chrono::steady_clock::now(); from > now + io.t.tick_fine_slack)
        co_await wait_for(std::chrono::duration_cast<core::Millis>(from - now - io.t.tick_fine_slack));
    // The latest read that still showed the old second. It has to exist before a step counts,
    // because it supplies the lower bound of the window.
    std::optional<TimedRead> before;
    for (;;) {
        auto r = co_await timed_read(io, t);
        if (!r || r->position_ms > next_ms) co_return std::nullopt;
        if (r->position_ms == next_ms) {
            if (!before) co_return std::nullopt;  // already past it: the window was late
            // The old value was read after `before->sent` and the new one before `r->answered`, so
            // the step lies between the two. With 5000 sent at 6255 and 6000 answered at 6275, the
            // pin is 6265 with 10 ms either way.
            co_return Pin{next_ms, before->sent, r->answered};
        }
        // Going on makes sense only while the renderer shows exactly the second before `next_ms`.
        // The time limit ends the loop for one that is paused and would repeat that second
        // forever.
        if (r->position_ms + 1000 != next_ms || r->answered > until + io.t.tick_fine_slack)
            co_return std::nullopt;
        before = r;
        co_await wait_for(io.t.tick_fine_poll);
    }
}

// The tick of a renderer whose position just stepped from `before` to
// `after`: whole seconds are pinned anew at the next two steps, finer
// positions by the two reads themselves; the second pin checks the first.
boost::asio::awaitable<TickResult> refine_tick(GroupIo& io, const SyncTarget& t, SteadyTime start,
                                               const TimedRead& before, const TimedRead& after) {
    const auto floor = io.t.tick_fine_poll;
    // Starts as not repeatable; that changes only if a second reading confirms the first.
    TickResult out{t.renderer_id, t.name, 0, after.position_ms, false, 0};
    Pin first, second;
    if (whole_seconds(before.position_ms, after.position_ms)) {
        // The window spans both coarse reads. If the step to 5000 fell between 5210 and 5330, the
        // step to 6000 is due between 6210 and 6330, which is where the fine reads go.
        const Pin coarse{after.position_ms, before.sent, after.answered};
        out.wall_ms = ms_between(start, coarse.at());
        out.tolerance_ms = tolerance_of(coarse, floor);
        const auto second_ms = std::chrono::milliseconds(1000);
        auto p1 =
            co_await pin_step(io, t, coarse.position_ms + 1000, coarse.lo + second_ms, coarse.hi + second_ms);
        // Without a fine pin the coarse reading is returned with its wide tolerance, marked not
        // repeatable.
        if (!p1) co_return out;
        // Built on the first fine pin and not on the coarse one, so the window to search is much
        // narrower.
        auto p2 = co_await pin_step(io, t, p1->position_ms + 1000, p1->lo + second_ms, p1->hi + second_ms);
        first = *p1;
        if (!p2) {
            out = {t.renderer_id,     t.name, ms_between(start, first.at()),
                   first.position_ms, false,  tolerance_of(first, floor)};
            co_return out;
        }
        second = *p2;
    } else {
        // A finer clock is read at the moment of the exchange.
        first = Pin{after.position_ms, after.sent, after.answered};
        // Puts some time between the two reads, so that the second is a separate look at the
        // clock.
        co_await wait_for(floor);
        auto again = co_await timed_read(io, t);
        if (!again)
            co_return TickResult{t.renderer_id,     t.name, ms_between(start, first.at()),
                                 first.position_ms, false,  tolerance_of(first, floor)};
        second = Pin{again->position_ms, again->sent, again->answered};
    }
    // Example: lags of 1240 and 1255 with tolerances 10 and 12 are 15 apart, within 22, so the
    // tick is repeatable. The first pin is reported, with the larger tolerance, 12.
    const std::uint64_t tol1 = tolerance_of(first, floor), tol2 = tolerance_of(second, floor);
    const std::int64_t lag1 = lag_of(first, start), lag2 = lag_of(second, start);
    const std::uint64_t apart = static_cast<std::uint64_t>(lag1 > lag2 ? lag1 - lag2 : lag2 - lag1);
    out = {
        t.renderer_id,       t.name, ms_between(start, first.at()), first.position_ms, apart <= tol1 + tol2,
        std::max(tol1, tol2)};
    VLOG_INFO(kTarget, "[Sync] MEASURE: '{}' stepped to {}ms at wall={}ms ±{}ms (check {}ms apart: {})",
              t.name, out.position_ms, out.wall_ms, out.tolerance_ms, apart,
              out.repeatable ? "repeatable" : "not repeatable");
    co_return out;
}

}  // namespace

// Yields nothing if no advance is seen before the timeout. The deadline is tested between polls,
// so a poll under way, or the refinement after a detected step, may finish later than that.
boost::asio::awaitable<std::optional<TickResult>> poll_for_tick(GroupIo& io, SyncTarget t,
                                                                std::chrono::steady_clock::time_point start) {
    const auto deadline = start + io.t.tick_timeout;
    VLOG_INFO(kTarget, "[Sync] MEASURE: starting tick poll for '{}' (transport={}, ip={}, timeout={}ms)",
              t.name, t.transport_type.text(), t.ip, io.t.tick_timeout.count());
    std::uint32_t polls = 0, failures = 0;
    std::optional<TimedRead> last;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) {
            VLOG_WARN(kTarget,
                      "[Sync] MEASURE: tick timeout for '{}' after {}ms ({} polls, {} failures, last_pos={})",
                      t.name, io.t.tick_timeout.count(), polls, failures,
                      last ? fmt::format("Some({})", last->position_ms) : std::string("None"));
            co_return std::nullopt;
        }
        polls += 1;
        auto read = co_await timed_read(io, t);
        if (!read) {
            failures += 1;
            if (failures <= 3)
                VLOG_WARN(kTarget, "[Sync] MEASURE: poll #{} failed for '{}' (transport={})", polls, t.name,
                          t.transport_type.text());
            co_await wait_for(io.t.tick_poll);
            continue;
        }
        const std::uint64_t p = read->position_ms;
        if (polls <= 3)
            VLOG_INFO(kTarget, "[Sync] MEASURE: poll #{} for '{}': position={}ms (transport={})", polls,
                      t.name, p, t.transport_type.text());
        // The first successful read is only a baseline. Equal or lower positions are no tick; a
        // jump back becomes the new baseline below. A failed poll leaves `last` alone, so the step
        // window then stretches over the gap.
        if (last && p > last->position_ms) {
            VLOG_INFO(kTarget, "[Sync] MEASURE: tick detected for '{}': {}ms → {}ms at wall={}ms (polls={})",
                      t.name, last->position_ms, p, ms_between(start, read->answered), polls);
            co_return co_await refine_tick(io, t, start, *last, *read);
        }
        last = read;
        co_await wait_for(io.t.tick_poll);
    }
}

boost::asio::awaitable<std::vector<TickResult>> measure_tick_transitions(GroupIo& io,
                                                                         std::vector<SyncTarget> targets) {
    // Taken once, before the tasks are built, so that the wall times of different members share
    // one origin.
    const auto start = std::chrono::steady_clock::now();
    std::vector<boost::asio::awaitable<std::optional<TickResult>>> tasks;
    for (const auto& t : targets) tasks.push_back(poll_for_tick(io, t, start));
    std::vector<TickResult> out;
    for (auto& j : co_await join_all(std::move(tasks)))
        if (!j.failure && j.value) out.push_back(std::move(*j.value));
    co_return out;
}

// Example: steps to 1000 at wall 1200 and at wall 1500 give lags of 200 and 500, hence offsets of
// 0 and 300. Subtracting the least lag also makes negative lags come out as zero or more, so the
// unsigned cast holds.
SyncOffsets offsets_from_ticks(const std::vector<TickResult>& ticks) {
    SyncOffsets out;
    // min_element on an empty list returns the end iterator, which must not be dereferenced below.
    if (ticks.empty()) return out;
    std::vector<std::int64_t> lags;
    for (const auto& t : ticks)
        lags.push_back(static_cast<std::int64_t>(t.wall_ms) - static_cast<std::int64_t>(t.position_ms));
    const auto least = *std::ranges::min_element(lags);
    for (std::size_t i = 0; i < ticks.size(); ++i)
        out[ticks[i].renderer_id] = static_cast<std::uint64_t>(lags[i] - least);
    return out;
}

// The pointer refers into `ticks` and is valid only as long as that vector lives unchanged; null
// means that no tick failed its check.
const TickResult* unrepeatable_tick(const std::vector<TickResult>& ticks) {
    auto it = std::ranges::find(ticks, false, &TickResult::repeatable);
    return it == ticks.end() ? nullptr : &*it;
}

// Measures against the highest position: 5000 and 4600 give 0 and 400. No read times are involved,
// so the samples need to come from one joint poll.
SyncOffsets offsets_from_positions(const std::vector<PositionSample>& samples) {
    SyncOffsets out;
    std::uint64_t top = 0;
    for (const auto& s : samples) top = std::max(top, s.position_ms);
    for (const auto& s : samples) out[s.renderer_id] = top - s.position_ms;
    return out;
}

// Ticks win even when `fallback` covers more members; the two are never mixed. A member without an
// entry in the chosen list is absent from the result, not set to 0.
std::optional<SyncOffsets> offsets_from_measurement(const std::vector<TickResult>& ticks,
                                                    const std::vector<PositionSample>& fallback) {
    if (ticks.size() >= kMinMeasurements) return offsets_from_ticks(ticks);
    if (fallback.size() >= kMinMeasurements) return offsets_from_positions(fallback);
    return std::nullopt;
}

}  // namespace velmora::multizone
