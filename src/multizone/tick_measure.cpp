#include "multizone/tick_measure.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "multizone/group_io.hpp"
#include "upnp/avtransport.hpp"

namespace velmora::multizone {

namespace {
constexpr const char* kTarget = "velmora_connector_core::sync";
}

std::string describe_failure(const std::exception_ptr& e) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        // A failure of another type is described by the fixed text below.
    }
    return "task ended abnormally";
}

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
    if (t.control_url.empty()) {
        VLOG_WARN(kTarget, "[Sync] position poll skipped for '{}' — no AVTransport URL (transport_type='{}')",
                  t.name, t.transport_type);
        co_return std::nullopt;
    }
    const auto& avt = io.t.avtransport;
    auto p = co_await upnp::get_position_info(io.avt, t.control_url, avt);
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
    std::vector<PositionSample> out;
    for (auto& j : co_await join_all(std::move(tasks)))
        if (!j.failure && j.value) out.push_back(std::move(*j.value));
    co_return out;
}

boost::asio::awaitable<std::optional<TickResult>> poll_for_tick(GroupIo& io, SyncTarget t,
                                                                std::chrono::steady_clock::time_point start) {
    const auto deadline = start + io.t.tick_timeout;
    VLOG_INFO(kTarget, "[Sync] MEASURE: starting tick poll for '{}' (transport={}, ip={}, timeout={}ms)",
              t.name, t.transport_type, t.ip, io.t.tick_timeout.count());
    std::uint32_t polls = 0, failures = 0;
    std::optional<std::uint64_t> last;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) {
            VLOG_WARN(kTarget,
                      "[Sync] MEASURE: tick timeout for '{}' after {}ms ({} polls, {} failures, last_pos={})",
                      t.name, io.t.tick_timeout.count(), polls, failures,
                      last ? fmt::format("Some({})", *last) : std::string("None"));
            co_return std::nullopt;
        }
        polls += 1;
        auto sample = co_await poll_position(io, t);
        if (!sample) {
            failures += 1;
            if (failures <= 3)
                VLOG_WARN(kTarget, "[Sync] MEASURE: poll #{} failed for '{}' (transport={})", polls, t.name,
                          t.transport_type);
            co_await wait_for(io.t.tick_poll);
            continue;
        }
        const std::uint64_t p = sample->position_ms;
        if (polls <= 3)
            VLOG_INFO(kTarget, "[Sync] MEASURE: poll #{} for '{}': position={}ms (transport={})", polls,
                      t.name, p, t.transport_type);
        if (last && p > *last) {
            const auto wall =
                static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count());
            VLOG_INFO(kTarget, "[Sync] MEASURE: tick detected for '{}': {}ms → {}ms at wall={}ms (polls={})",
                      t.name, *last, p, wall, polls);
            co_return TickResult{t.renderer_id, t.name, wall, p};
        }
        last = p;
        co_await wait_for(io.t.tick_poll);
    }
}

boost::asio::awaitable<std::vector<TickResult>> measure_tick_transitions(GroupIo& io,
                                                                         std::vector<SyncTarget> targets) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<boost::asio::awaitable<std::optional<TickResult>>> tasks;
    for (const auto& t : targets) tasks.push_back(poll_for_tick(io, t, start));
    std::vector<TickResult> out;
    for (auto& j : co_await join_all(std::move(tasks)))
        if (!j.failure && j.value) out.push_back(std::move(*j.value));
    co_return out;
}

SyncOffsets offsets_from_ticks(const std::vector<TickResult>& ticks) {
    SyncOffsets out;
    if (ticks.empty()) return out;
    std::vector<std::int64_t> lags;
    for (const auto& t : ticks)
        lags.push_back(static_cast<std::int64_t>(t.wall_ms) - static_cast<std::int64_t>(t.position_ms));
    const auto least = *std::ranges::min_element(lags);
    for (std::size_t i = 0; i < ticks.size(); ++i)
        out[ticks[i].renderer_id] = static_cast<std::uint64_t>(lags[i] - least);
    return out;
}

SyncOffsets offsets_from_positions(const std::vector<PositionSample>& samples) {
    SyncOffsets out;
    std::uint64_t top = 0;
    for (const auto& s : samples) top = std::max(top, s.position_ms);
    for (const auto& s : samples) out[s.renderer_id] = top - s.position_ms;
    return out;
}

std::optional<SyncOffsets> offsets_from_measurement(const std::vector<TickResult>& ticks,
                                                    const std::vector<PositionSample>& fallback) {
    if (ticks.size() >= kMinMeasurements) return offsets_from_ticks(ticks);
    if (fallback.size() >= kMinMeasurements) return offsets_from_positions(fallback);
    return std::nullopt;
}

}  // namespace velmora::multizone
