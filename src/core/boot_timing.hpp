#pragma once
// Boot-phase timing: milestones of the desktop program's start, durations of
// start-up phases measured by other tasks, and the library engine's timing
// table. All values are whole milliseconds on one process-wide boot clock.
//
// Any thread may record; each record is guarded by its own small lock, and a
// lock poisoned by a failed holder is simply taken over.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/timings.hpp"

namespace velmora::core {

// The boot instant, fixed by the first call in the process.
SteadyTime boot_clock() noexcept;
std::uint64_t millis_since_boot() noexcept;

enum class BootMilestone : std::uint8_t { ServiceReady, WebviewLaunch, WebviewPaint, AlbumsVisible };

void mark_milestone_service_ready() noexcept;
void mark_milestone_webview_launch() noexcept;
void mark_milestone_webview_paint() noexcept;
void mark_milestone_albums_visible() noexcept;
bool milestone_marked(BootMilestone m) noexcept;
// Blocks until the milestone is marked (true) or the timeout passes (false).
bool wait_for_milestone(BootMilestone m, Millis timeout);
inline bool wait_boot_milestone(BootMilestone m, Millis timeout) {
    return wait_for_milestone(m, timeout);
}

void record_boot_purge_ms(std::uint64_t ms) noexcept;
void record_boot_backfill_ms(std::uint64_t ms) noexcept;
void record_boot_health_ms(std::uint64_t ms) noexcept;
void record_boot_manifest_ms(std::uint64_t ms) noexcept;

// ---- the engine timing table ----

// A running span; records itself (without detail) when it ends, unless
// finished explicitly first.
class BootE4Span {
  public:
    BootE4Span(std::string name, std::optional<std::string> detail, std::uint64_t start_ms)
        : name_(std::move(name)), detail_(std::move(detail)), start_ms_(start_ms) {}
    BootE4Span(BootE4Span&& o) noexcept
        : name_(std::move(o.name_)), detail_(std::move(o.detail_)), start_ms_(o.start_ms_), live_(o.live_) {
        o.live_ = false;
    }
    BootE4Span& operator=(BootE4Span&&) = delete;
    BootE4Span(const BootE4Span&) = delete;
    ~BootE4Span();

    const std::string& name() const noexcept { return name_; }
    const std::optional<std::string>& detail() const noexcept { return detail_; }
    std::uint64_t start_ms() const noexcept { return start_ms_; }
    // Ends the span now with `detail` (the span's own detail when empty).
    void finish(std::optional<std::string> detail = std::nullopt) noexcept;

  private:
    std::string name_;
    std::optional<std::string> detail_;
    std::uint64_t start_ms_;
    bool live_ = true;
};

void record_boot_e4_phase(std::string_view name,
                          std::optional<std::string_view> detail = std::nullopt) noexcept;
inline void mark_boot_phase(std::string_view name, std::string_view detail) noexcept {
    record_boot_e4_phase(name, detail);
}
BootE4Span begin_boot_e4_span(std::string_view name);
inline BootE4Span boot_timing_span(std::string_view name) {
    return begin_boot_e4_span(name);
}
inline BootE4Span start_boot_e4_span(std::string_view name, std::optional<std::string> detail) {
    return BootE4Span(std::string(name), std::move(detail), millis_since_boot());
}
inline void finish_boot_e4_span(BootE4Span& span, std::optional<std::string> final_detail) noexcept {
    span.finish(std::move(final_detail));
}
void record_boot_e4_span(std::string_view name, std::uint64_t start_ms,
                         std::optional<std::string_view> detail = std::nullopt) noexcept;
void record_boot_e4_engine_phase(std::string_view name, std::uint64_t start_ms, std::uint64_t duration_ms,
                                 std::optional<std::string_view> detail = std::nullopt) noexcept;
void print_boot_e4_table(std::string_view label) noexcept;
inline void report_boot_e4_table(std::string_view label) noexcept {
    print_boot_e4_table(label);
}

namespace test_hooks {
// Forgets every milestone, phase and table entry (the boot clock stays).
void reset_boot_timing() noexcept;
}  // namespace test_hooks

}  // namespace velmora::core
