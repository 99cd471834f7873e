/*
 * Decides, event by event, what the front end is sent now and what is held back. A payload is
 * classified into a slot kind and a terminal flag, and the coalescer then releases it, or stores
 * it in its kind's slot over any older held one. There is no timer here: a held payload leaves
 * only with a terminal event, or is dropped when a newer one of its kind is released.
 */
#include "library/catalog/frontend_emit_coalesce.hpp"

#include <array>
#include <limits>

#include "core/log.hpp"

namespace velmora::library {
namespace {
constexpr const char* kTarget = "frontend_emit";

void saturating_inc(std::uint64_t& v) {
    if (v != std::numeric_limits<std::uint64_t>::max()) ++v;
}
// Compares before adding, since the unsigned sum would wrap: with a at the maximum and b = 1, a >
// max - 1 holds and the maximum is returned.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}
bool one_of(std::string_view s, std::initializer_list<std::string_view> set) {
    for (auto x : set)
        if (s == x) return true;
    return false;
}
}  // namespace

std::string_view emit_slot_name(EmitSlotKind kind) noexcept {
    switch (kind) {
        case EmitSlotKind::ScanProgress:
            return "scan-progress";
        case EmitSlotKind::WalkHeartbeat:
            return "walk-heartbeat";
        case EmitSlotKind::IncrementalMaterialize:
            return "incremental-materialize";
    }
    return "scan-progress";
}

// Anything but an object gets the defaults, and a field of the wrong type counts as absent.
// "walk_complete" is in both lists, so it gives a terminal WalkHeartbeat; "scan_complete" gives a
// terminal ScanProgress. IncrementalMaterialize is not chosen here.
EmitClassification classify_emit_payload(const core::Json& payload) {
    EmitClassification c;
    if (!payload.is_object()) return c;
    std::string_view phase;
    if (auto it = payload.find("phase"); it != payload.end() && it->is_string())
        phase = it->get_ref<const std::string&>();
    bool flagged = false;
    if (auto it = payload.find("terminal"); it != payload.end() && it->is_boolean())
        flagged = it->get<bool>();
    c.terminal =
        flagged || one_of(phase, {"error", "cancelled", "scan_refused", "scan_complete", "walk_complete"});
    c.kind = one_of(phase, {"walk", "enumerating", "reconciling", "walk_complete"})
                 ? EmitSlotKind::WalkHeartbeat
                 : EmitSlotKind::ScanProgress;
    return c;
}

FrontendEmitCoalescer::FrontendEmitCoalescer(SteadyNow now, FrontendEmitTimings timings)
    : now_(std::move(now)), timings_(timings) {}

EmitBatch FrontendEmitCoalescer::coalesce_frontend_emit(EmitSlotKind kind, core::Json payload,
                                                        bool terminal) {
    // Read before the lock, so a thread that had to wait can carry an earlier time than the one
    // already stored in the slot.
    const auto now = now_();
    EmitBatch batch;
    auto locked = slots_.lock_or_error();
    if (!locked) {
        batch.push_back({std::move(payload), kind});
        return batch;
    }
    auto& slots = **locked;
    if (terminal) {
        std::uint64_t released = 0, suppressed = 0, pending = 0;
        for (const auto& [k, s] : slots) {
            released = saturating_add(released, s.released);
            suppressed = saturating_add(suppressed, s.suppressed);
            if (s.held) ++pending;
        }
        if (suppressed > 0 || pending > 0)
            VLOG_INFO(kTarget, "[frontend-emit] flush on terminal released={} suppressed={} pending={}",
                      released, suppressed, pending);
        // A fixed order, not the map's, which would put ScanProgress first. The terminal payload
        // is appended after these, so no older state follows it.
        for (auto k : std::array{EmitSlotKind::WalkHeartbeat, EmitSlotKind::ScanProgress,
                                 EmitSlotKind::IncrementalMaterialize}) {
            auto it = slots.find(k);
            if (it == slots.end() || !it->second.held) continue;
            batch.push_back({std::move(*it->second.held), k});
            it->second.held.reset();
            it->second.last_release = now;
            saturating_inc(it->second.released);
        }
    }
    // Creates the slot on first sight; with no last_release yet, a kind's first event goes out at
    // once.
    auto& slot = slots[kind];
    bool hold = false;
    if (!terminal && slot.last_release) {
        // A clock that reads earlier than the stored instant counts as 0 elapsed.
        auto since = now > *slot.last_release ? now - *slot.last_release : core::SteadyTime::duration::zero();
        // With 1000 ms and a release at 0, events at 400 and 900 are held, the second replacing
        // the first; one at 1000 is released, as 1000 < 1000 is false.
        hold = since < timings_.release_interval;
    }
    if (hold) {
        if (!slot.announced) {
            slot.announced = true;
            VLOG_INFO(kTarget, "[frontend-emit] coalescing {} to ≤1/s latest-state-wins",
                      emit_slot_name(kind));
        }
        saturating_inc(slot.suppressed);
        slot.held = std::move(payload);
        return batch;
    }
    // The payload going out is newer than whatever was held, so the held one is dropped, not sent.
    slot.held.reset();
    slot.last_release = now;
    saturating_inc(slot.released);
    batch.push_back({std::move(payload), kind});
    return batch;
}

std::optional<FrontendEmitCoalescer::SlotCounts> FrontendEmitCoalescer::slot_counts(EmitSlotKind kind) {
    auto locked = slots_.lock_or_error();
    // A failed lock also answers none, just like a kind not yet seen.
    if (!locked) return std::nullopt;
    auto it = (*locked)->find(kind);
    if (it == (*locked)->end()) return std::nullopt;
    return SlotCounts{it->second.released, it->second.suppressed, it->second.held.has_value()};
}

}  // namespace velmora::library
