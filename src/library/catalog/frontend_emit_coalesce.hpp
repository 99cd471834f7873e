#pragma once
// Front-end emit coalescer: at most one release per second per kind of
// library event, the newest held state wins, and a terminal event first
// flushes everything still held. It never sends: it answers each event with
// the batch to send now, in order; the caller sends it after the lock.
//
// One per program (owned by the library events); any thread may call. One
// mutex guards the whole state; a lock poisoned by a failed holder turns the
// coalescer into a pass-through.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"

namespace velmora::library {

enum class EmitSlotKind : std::uint8_t { ScanProgress = 0, WalkHeartbeat = 1, IncrementalMaterialize = 2 };
std::string_view emit_slot_name(EmitSlotKind kind) noexcept;

struct EmitBatchElement {
    core::Json payload;
    EmitSlotKind kind;
};
using EmitBatch = std::vector<EmitBatchElement>;

struct EmitClassification {
    EmitSlotKind kind = EmitSlotKind::ScanProgress;
    bool terminal = false;
};
EmitClassification classify_emit_payload(const core::Json& payload);

struct FrontendEmitTimings {
    std::chrono::milliseconds release_interval{1000};
};

class FrontendEmitCoalescer {
  public:
    using SteadyNow = std::function<core::SteadyTime()>;
    explicit FrontendEmitCoalescer(SteadyNow now, FrontendEmitTimings timings = {});

    EmitBatch coalesce_frontend_emit(EmitSlotKind kind, core::Json payload, bool terminal);

    struct SlotCounts {
        std::uint64_t released = 0;
        std::uint64_t suppressed = 0;
        bool holding = false;
    };
    // For diagnostics and tests; none before the kind was first seen.
    std::optional<SlotCounts> slot_counts(EmitSlotKind kind);

  private:
    struct Slot {
        std::optional<core::SteadyTime> last_release;
        std::optional<core::Json> held;
        std::uint64_t released = 0;
        std::uint64_t suppressed = 0;
        bool announced = false;
    };
    SteadyNow now_;
    FrontendEmitTimings timings_;
    core::Guarded<std::map<EmitSlotKind, Slot>> slots_;
};

}  // namespace velmora::library
