#pragma once
// Start-up corrections of the main window's restored geometry: a size that
// came back physical where logical was meant, a size that is too small or
// far larger than the monitor, or a window off every visible part of its
// monitor. One pass at once (on the caller's thread), two more after 350 ms
// and 1 s on a short-lived thread of their own.
#include <string_view>
#include <thread>

#include "core/timings.hpp"

#include "shell/window_host.hpp"

namespace velmora::shell {

enum class GeometryFix { Keep, DivideByScale, ResetDefault, ClampToMonitor };
std::string_view geometry_fix_name(GeometryFix fix) noexcept;

struct GeometryTimings {
    core::Millis first_deferred{350};
    core::Millis second_deferred{650};  // after the first deferred pass (1 s from the start)
};

GeometryFix decide_geometry_fix(double w, double h, double mw, double mh, double s) noexcept;

void run_geometry_pass(WindowHost& host, std::string_view window_label, std::string_view pass);
void reset_to_default_geometry(WindowHost& host, std::string_view window_label, std::string_view pass,
                               double mx, double my, double mw, double mh);
void recenter_if_offscreen(WindowHost& host, std::string_view window_label, std::string_view pass, double mx,
                           double my, double mw, double mh);

// The pass "boot-immediate" on this thread, then the deferred passes.
// Throws std::runtime_error("failed to spawn thread") when the thread cannot
// Only the two deferred passes, on a thread the caller keeps (a stop
// request ends it early; `host` outlives it).
std::jthread start_deferred_geometry_passes(WindowHost& host, std::string_view window_label = "main",
                                            const GeometryTimings& timings = {});

}  // namespace velmora::shell
