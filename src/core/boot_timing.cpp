/*
 * Keeps boot timings in two guarded tables and logs a summary of each at most once until a reset.
 * A milestone sets its flag, fills its field in the phase table, then triggers the summary check
 * and wakes the waiters. Durations measured elsewhere land in the same table but have a summary
 * line of their own. Spans and instant phases are logged as they arrive and appended to the second
 * table, which print_boot_e4_table turns into one line. Where phase_times and g_wake_mutex are
 * both held, phase_times is locked first.
 */
#include "core/boot_timing.hpp"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <vector>

#include "core/diagnostic_log.hpp"
#include "core/guarded.hpp"
#include "core/log.hpp"

namespace velmora::core {

namespace {

constexpr std::string_view kPhaseTarget = "velmora_connector_core::boot_phase_timing";
constexpr std::string_view kE4Target = "velmora_connector_core::boot_e4_timing";

// An empty optional means not recorded yet, which keeps a real 0 ms apart from a missing value.
struct BootPhaseTimes {
    std::optional<std::uint64_t> service_ready_ms, webview_launch_ms, webview_paint_ms, albums_visible_ms;
    std::optional<std::uint64_t> purge_ms, backfill_ms, health_ms, manifest_ms;
    bool summary_written = false;
    bool phases_written = false;
};

struct BootE4Record {
    std::string name;
    std::optional<std::string> detail;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    std::uint64_t duration_ms = 0;
};

// Records that arrive after printed is set are still stored and logged one by one, but no table
// line shows them.
struct BootE4Table {
    std::vector<BootE4Record> records;
    bool printed = false;
};

Guarded<BootPhaseTimes>& phase_times() {
    static Guarded<BootPhaseTimes> g;
    return g;
}
Guarded<BootE4Table>& e4_table() {
    static Guarded<BootE4Table> g;
    return g;
}

// Indexed by the BootMilestone value, 0 to 3, so a further milestone needs a larger array. Being
// atomic, the flags can be read without the phase_times lock.
std::atomic<bool> g_flags[4];
// Waiters for milestones park here; marking notifies while holding phase_times.
std::mutex g_wake_mutex;
std::condition_variable g_wake;

// The caller must hold the phase_times lock. The call that supplies the last of the four values
// logs them, whatever order they came in. summary_written is set before logging, so a throw there
// does not lead to a second attempt.
void summary_test(BootPhaseTimes& t) {
    if (t.summary_written || !t.service_ready_ms || !t.webview_launch_ms || !t.webview_paint_ms ||
        !t.albums_visible_ms)
        return;
    t.summary_written = true;
    VLOG_INFO(
        kPhaseTarget,
        "[boot_phases] service_ready_ms={} webview_launch_ms={} webview_paint_ms={} albums_visible_ms={}",
        *t.service_ready_ms, *t.webview_launch_ms, *t.webview_paint_ms, *t.albums_visible_ms);
    write_diagnostic_event("info", "system", "boot_phases",
                           Json{{"albums_visible_ms", *t.albums_visible_ms},
                                {"service_ready_ms", *t.service_ready_ms},
                                {"webview_launch_ms", *t.webview_launch_ms},
                                {"webview_paint_ms", *t.webview_paint_ms}});
}

// The flags change without g_wake_mutex, so it is taken before notifying. A waiter that has just
// read its flag as false holds the mutex until it sleeps, and therefore cannot miss the wake-up.
void wake_waiters() {
    std::lock_guard lk(g_wake_mutex);
    g_wake.notify_all();
}

// The exchange lets only the first caller through, so its time stands and repeats return without
// locking. milestone_marked can thus be true a moment before the field is filled.
void mark_once(BootMilestone m, std::optional<std::uint64_t> BootPhaseTimes::*field,
               std::string_view name) noexcept {
    try {
        if (g_flags[static_cast<int>(m)].exchange(true)) return;
        std::uint64_t ms = millis_since_boot();
        auto t = phase_times().lock_take_over();
        (*t).*field = ms;
        summary_test(*t);
        wake_waiters();
        VLOG_INFO(kPhaseTarget, "[boot_phases] milestone={} ms={}", name, ms);
    } catch (...) {
        // Boot timing is diagnostics only: it never fails the step it measures.
        VLOG_DEBUG(kPhaseTarget, "[boot_phases] milestone record threw; left out");
    }
}

// A repeated value overwrites the earlier one, unlike a milestone. Values that arrive after the
// summary are stored but not logged.
void record_phase(std::optional<std::uint64_t> BootPhaseTimes::*field, std::uint64_t ms) noexcept {
    try {
        auto t = phase_times().lock_take_over();
        (*t).*field = ms;
        if (t->phases_written || !t->purge_ms || !t->backfill_ms || !t->health_ms || !t->manifest_ms) return;
        t->phases_written = true;
        VLOG_INFO(kPhaseTarget, "[boot-phase] purge_ms={} backfill_ms={} health_ms={} manifest_ms={}",
                  *t->purge_ms, *t->backfill_ms, *t->health_ms, *t->manifest_ms);
    } catch (...) {
        // Boot timing is diagnostics only: it never fails the step it measures.
        VLOG_DEBUG(kPhaseTarget, "[boot-phase] phase summary threw; left out");
    }
}

void record_e4(std::string_view name, std::optional<std::string_view> detail, std::uint64_t start,
               std::uint64_t end, bool instant) noexcept {
    try {
        // An end before the start gives 0 instead of wrapping round: start 120 and end 100 record
        // 0 ms.
        std::uint64_t duration = end >= start ? end - start : 0;
        std::string suffix;
        if (detail && !detail->empty()) suffix = fmt::format(" detail={}", *detail);
        if (instant)
            VLOG_INFO(kE4Target, "[boot_e4] phase={} ms={}{}", name, end, suffix);
        else
            VLOG_INFO(kE4Target, "[boot_e4] phase={} ms={} duration_ms={}{}", name, end, duration, suffix);
        // Built before the lock is taken, so the strings are not copied while other recorders
        // wait.
        BootE4Record rec{std::string(name),
                         detail ? std::optional<std::string>(std::string(*detail)) : std::nullopt, start, end,
                         duration};
        auto t = e4_table().lock_take_over();
        t->records.push_back(std::move(rec));
    } catch (...) {
        // Boot timing is diagnostics only: it never fails the step it measures.
        VLOG_DEBUG(kE4Target, "[boot_phases] timing record threw; left out");
    }
}

}  // namespace

SteadyTime boot_clock() noexcept {
    static const SteadyTime start = std::chrono::steady_clock::now();
    return start;
}

std::uint64_t millis_since_boot() noexcept {
    auto d = std::chrono::steady_clock::now() - boot_clock();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void mark_milestone_service_ready() noexcept {
    mark_once(BootMilestone::ServiceReady, &BootPhaseTimes::service_ready_ms, "service_ready");
}
void mark_milestone_webview_launch() noexcept {
    mark_once(BootMilestone::WebviewLaunch, &BootPhaseTimes::webview_launch_ms, "webview_launch");
}
void mark_milestone_webview_paint() noexcept {
    mark_once(BootMilestone::WebviewPaint, &BootPhaseTimes::webview_paint_ms, "webview_paint");
}

// Does not use mark_once: the first time is kept by testing the field under the lock, and the flag
// is set after the field. A repeat call keeps that time but runs the summary check and wakes the
// waiters again.
void mark_milestone_albums_visible() noexcept {
    try {
        std::uint64_t ms = millis_since_boot();
        auto t = phase_times().lock_take_over();
        if (!t->albums_visible_ms) {
            t->albums_visible_ms = ms;
            VLOG_INFO(kPhaseTarget, "[boot_phases] milestone=albums_visible ms={}", ms);
        }
        g_flags[static_cast<int>(BootMilestone::AlbumsVisible)].store(true);
        summary_test(*t);
        wake_waiters();
    } catch (...) {
        // Boot timing is diagnostics only: it never fails the step it measures.
        VLOG_DEBUG(kPhaseTarget, "[boot_phases] albums-visible mark threw; left out");
    }
}

bool milestone_marked(BootMilestone m) noexcept {
    return g_flags[static_cast<int>(m)].load();
}

// The flag is tested before sleeping, so a milestone marked earlier returns true at once, even
// with a zero timeout. The predicate must not lock phase_times, as that would reverse the lock
// order of the marking side.
bool wait_for_milestone(BootMilestone m, Millis timeout) {
    std::unique_lock lk(g_wake_mutex);
    return g_wake.wait_for(lk, timeout, [m] { return milestone_marked(m); });
}

void record_boot_purge_ms(std::uint64_t ms) noexcept {
    record_phase(&BootPhaseTimes::purge_ms, ms);
}
void record_boot_backfill_ms(std::uint64_t ms) noexcept {
    record_phase(&BootPhaseTimes::backfill_ms, ms);
}
void record_boot_health_ms(std::uint64_t ms) noexcept {
    record_phase(&BootPhaseTimes::health_ms, ms);
}
void record_boot_manifest_ms(std::uint64_t ms) noexcept {
    record_phase(&BootPhaseTimes::manifest_ms, ms);
}

BootE4Span::~BootE4Span() {
    if (live_) finish(std::nullopt);
}

void BootE4Span::finish(std::optional<std::string> detail) noexcept {
    if (!live_) return;
    // Cleared before recording, so the destructor, which also calls finish, does not record the
    // span twice.
    live_ = false;
    const std::optional<std::string>& d = (detail && !detail->empty()) ? detail : detail_;
    record_boot_e4_span(name_, start_ms_, d ? std::optional<std::string_view>(*d) : std::nullopt);
}

void record_boot_e4_phase(std::string_view name, std::optional<std::string_view> detail) noexcept {
    std::uint64_t now = millis_since_boot();
    record_e4(name, detail, now, now, true);
}

BootE4Span begin_boot_e4_span(std::string_view name) {
    return BootE4Span(std::string(name), std::nullopt, millis_since_boot());
}

void record_boot_e4_span(std::string_view name, std::uint64_t start_ms,
                         std::optional<std::string_view> detail) noexcept {
    record_e4(name, detail, start_ms, millis_since_boot(), false);
}

void record_boot_e4_engine_phase(std::string_view name, std::uint64_t start_ms, std::uint64_t duration_ms,
                                 std::optional<std::string_view> detail) noexcept {
    // The subtraction cannot wrap, so it tests for overflow before the sum is formed, and end is
    // capped at the largest value.
    std::uint64_t end = duration_ms > std::numeric_limits<std::uint64_t>::max() - start_ms
                            ? std::numeric_limits<std::uint64_t>::max()
                            : start_ms + duration_ms;
    record_e4(name, detail, start_ms, end, false);
}

void print_boot_e4_table(std::string_view label) noexcept {
    try {
        std::vector<BootE4Record> records;
        {
            // Copied under the lock and formatted after its release, so recorders do not wait for
            // the formatting. An empty table sets printed too, so a call made too early uses up
            // the one print.
            auto t = e4_table().lock_take_over();
            if (t->printed) return;
            t->printed = true;
            records = t->records;
        }
        if (records.empty()) {
            VLOG_INFO(kE4Target, "[boot_e4] table={} phases=0 total_ms=0", label);
            return;
        }
        // This adds durations, not elapsed time: two spans of 40 ms side by side give 80, and
        // instant phases add 0.
        std::uint64_t total = 0;
        for (const auto& r : records) total += r.duration_ms;
        std::string line = fmt::format("[boot_e4] table={} total_ms={}", label, total);
        for (const auto& r : records) {
            // A record "db.open" of 30 ms that ended at 150 becomes "db_open_ms=30
            // db_open_at_ms=150".
            std::string name = r.name;
            for (auto& c : name)
                if (c == '.') c = '_';
            fmt::format_to(std::back_inserter(line), " {}_ms={} {}_at_ms={}", name, r.duration_ms, name,
                           r.end_ms);
            if (r.detail) fmt::format_to(std::back_inserter(line), " {}_detail={}", name, *r.detail);
        }
        VLOG_INFO(kE4Target, "{}", line);
    } catch (...) {
        // Boot timing is diagnostics only: it never fails the step it measures.
        VLOG_DEBUG(kE4Target, "[boot_phases] timing summary threw; left out");
    }
}

void test_hooks::reset_boot_timing() noexcept {
    for (auto& f : g_flags) f.store(false);
    *phase_times().lock_take_over() = BootPhaseTimes{};
    *e4_table().lock_take_over() = BootE4Table{};
}

}  // namespace velmora::core
