/*
 * Measures a window against its monitor in logical units and corrects a size or position that does
 * not fit. run_geometry_pass reads scale, inner size and monitor from the host, lets
 * decide_geometry_fix choose from those numbers alone, then applies the choice. A reset sets size
 * and position and ends the pass, while a kept or divided size goes on to recenter_if_offscreen,
 * which measures the window again. Nothing is remembered between passes, so the deferred ones
 * judge afresh whatever the host reports by then.
 */
#include "shell/window_geometry.hpp"

#include <condition_variable>
#include <mutex>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "core/runtime.hpp"

namespace velmora::shell {
namespace {

constexpr const char* kTarget = "velmora_connector_core::window_geometry";
constexpr double kMinWidth = 640;
constexpr double kMinHeight = 480;
// Two percent of slack: on a monitor 1920 wide, a window up to 1958.4 wide still counts as
// fitting.
constexpr double kSizeTolerance = 1.02;
constexpr double kScaleThreshold = 1.01;
constexpr double kDefaultWidth = 1280;
constexpr double kDefaultHeight = 800;
constexpr double kSmallMonitorFraction = 0.9;
constexpr double kMinVisible = 80;

// Rounds for log text only; the host is given the unrounded values.
std::string px(double v) {
    return fmt::format("{:.0f}", v);
}

}  // namespace

std::string_view geometry_fix_name(GeometryFix fix) noexcept {
    switch (fix) {
        case GeometryFix::Keep:
            return "Keep";
        case GeometryFix::DivideByScale:
            return "DivideByScale";
        case GeometryFix::ResetDefault:
            return "ResetDefault";
        case GeometryFix::ClampToMonitor:
            return "ClampToMonitor";
    }
    // Reached only by a value outside the enumerators, which a cast can produce.
    return "Keep";
}

GeometryFix decide_geometry_fix(double w, double h, double mw, double mh, double s) noexcept {
    // A NaN window size fails the comparisons and an infinite one fails isfinite, so neither can
    // end in Keep or DivideByScale.
    bool usable =
        mw >= 1 && mh >= 1 && w >= kMinWidth && h >= kMinHeight && std::isfinite(w) && std::isfinite(h);
    if (usable) {
        if (w <= kSizeTolerance * mw && h <= kSizeTolerance * mh) return GeometryFix::Keep;
        // A window of 1800x1000 at scale 1.25 on a 1536x864 monitor is over the limit of about
        // 1567x881, but divided it is 1440x800, which fits and is above the minimum, so
        // DivideByScale is chosen. A scale near 1 is left out because dividing by it would change
        // next to nothing.
        if (s > kScaleThreshold) {
            double w2 = w / s, h2 = h / s;
            if (w2 <= kSizeTolerance * mw && h2 <= kSizeTolerance * mh && w2 >= kMinWidth && h2 >= kMinHeight)
                return GeometryFix::DivideByScale;
        }
    }
    // On a 1366x768 monitor the default height of 800 does not fit, so the answer is
    // ClampToMonitor. run_geometry_pass treats both answers alike, as the reset tests the monitor
    // size itself.
    return (mw >= kDefaultWidth && mh >= kDefaultHeight) ? GeometryFix::ResetDefault
                                                         : GeometryFix::ClampToMonitor;
}

void reset_to_default_geometry(WindowHost& host, std::string_view label, std::string_view pass, double mx,
                               double my, double mw, double mh) {
    double tw = kDefaultWidth, th = kDefaultHeight;
    if (!(mw >= kDefaultWidth && mh >= kDefaultHeight)) {
        // Takes 90% of the monitor, raised to the minimum where the monitor has room for it. A
        // height of 600 gives 540, 500 gives 480 rather than 450, and 400 gives the full 400.
        auto extent = [](double monitor, double minimum) {
            double v = std::max(kSmallMonitorFraction * monitor, std::min(monitor, minimum));
            return std::isnan(v) ? kSmallMonitorFraction * monitor : v;
        };
        tw = extent(mw, kMinWidth);
        th = extent(mh, kMinHeight);
    }
    // The size goes first, and if it fails the position is left alone, since the centre below is
    // computed for the new size.
    if (auto st = host.set_size(label, tw, th); !st) {
        VLOG_WARN(kTarget, "[window-geometry] {}: set_size(default) failed: {}", pass, st.error().text());
        return;
    }
    double x = mx + std::max((mw - tw) / 2, 0.0);
    double y = my + std::max((mh - th) / 2, 0.0);
    if (auto st = host.set_position(label, x, y); !st) {
        VLOG_WARN(kTarget, "[window-geometry] {}: set_position(default) failed: {}", pass, st.error().text());
        return;
    }
    VLOG_INFO(kTarget, "[window-geometry] {}: reset to default {}x{} at ({},{})", pass, px(tw), px(th), px(x),
              px(y));
}

void recenter_if_offscreen(WindowHost& host, std::string_view label, std::string_view pass, double mx,
                           double my, double mw, double mh) {
    auto s = host.scale_factor(label);
    // Both are divisors below, so a missing, zero, negative or NaN scale ends the check without
    // moving the window.
    if (!s || !(*s > 0)) return;
    auto pos = host.outer_position(label);
    auto size = host.outer_size(label);
    if (!pos || !size) return;
    double left = pos->x / *s, top = pos->y / *s, width = size->width / *s, height = size->height / *s;
    // Length of the overlap on each axis, negative when the two do not touch. A window 1280 wide
    // at left 1900 on a monitor spanning 0 to 1920 shows only 20, less than kMinVisible, and is
    // recentered.
    double visible_w = std::min(left + width, mx + mw) - std::max(left, mx);
    double visible_h = std::min(top + height, my + mh) - std::max(top, my);
    if (visible_w >= kMinVisible && visible_h >= kMinVisible) return;
    // A window larger than the monitor would get a negative offset; the floor of 0 puts its top
    // left corner on the monitor's instead.
    double x = mx + std::max((mw - width) / 2, 0.0);
    double y = my + std::max((mh - height) / 2, 0.0);
    if (auto st = host.set_position(label, x, y); !st) {
        VLOG_WARN(kTarget, "[window-geometry] {}: recenter failed: {}", pass, st.error().text());
        return;
    }
    VLOG_INFO(kTarget, "[window-geometry] {}: recentered off-screen window to ({},{})", pass, px(x), px(y));
}

void run_geometry_pass(WindowHost& host, std::string_view label, std::string_view pass) {
    if (label != "main") return;
    auto s = host.scale_factor(label);
    if (!s) {
        VLOG_WARN(kTarget, "[window-geometry] {}: scale_factor failed: {}", pass, s.error().text());
        return;
    }
    if (!std::isfinite(*s) || !(*s > 0)) {
        VLOG_WARN(kTarget, "[window-geometry] {}: invalid scale_factor={}", pass, *s);
        return;
    }
    auto inner = host.inner_size(label);
    if (!inner) {
        VLOG_WARN(kTarget, "[window-geometry] {}: inner_size failed: {}", pass, inner.error().text());
        return;
    }
    double w = inner->width / *s, h = inner->height / *s;
    std::optional<platform::webview::Monitor> monitor;
    // The current monitor is used if the host names one, else the primary; a failed call and an
    // empty answer count the same.
    if (auto cur = host.current_monitor(label); cur && *cur)
        monitor = **cur;
    else if (auto prim = host.primary_monitor(label); prim && *prim)
        monitor = **prim;
    if (!monitor) {
        VLOG_WARN(kTarget, "[window-geometry] {}: no monitor — applying defaults", pass);
        // An assumed 1920x1080 area at the origin, which yields 1280x800 at (320,140).
        reset_to_default_geometry(host, label, pass, 0, 0, 1920, 1080);
        return;
    }
    // The monitor is scaled by its own factor, not the window's; a factor that is not positive is
    // replaced by 1 to keep the divisions valid.
    double ms = monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;
    double mx = monitor->position.x / ms, my = monitor->position.y / ms;
    double mw = monitor->size.width / ms, mh = monitor->size.height / ms;
    GeometryFix fix = decide_geometry_fix(w, h, mw, mh, *s);
    VLOG_INFO(kTarget, "[window-geometry] {}: outer_logical={}x{} monitor_logical={}x{} scale={:.2f} fix={}",
              pass, px(w), px(h), px(mw), px(mh), *s, geometry_fix_name(fix));
    if (fix == GeometryFix::ResetDefault || fix == GeometryFix::ClampToMonitor) {
        reset_to_default_geometry(host, label, pass, mx, my, mw, mh);
        return;
    }
    if (fix == GeometryFix::DivideByScale) {
        double nw = w / *s, nh = h / *s;
        if (auto st = host.set_size(label, nw, nh); !st)
            VLOG_WARN(kTarget, "[window-geometry] {}: set_size(DivideByScale) failed: {}", pass,
                      st.error().text());
        else
            VLOG_INFO(kTarget, "[window-geometry] {}: corrected physical-as-logical → {}x{}", pass, px(nw),
                      px(nh));
    }
    // Runs for Keep too, and even after a failed set_size, because it reads the outer size from
    // the host anew.
    recenter_if_offscreen(host, label, pass, mx, my, mw, mh);
}

std::jthread start_deferred_geometry_passes(WindowHost& host, std::string_view window_label,
                                            const GeometryTimings& timings) {
    try {
        // The label is copied because the thread may outlive the caller's string, while host is
        // held by reference.
        return core::spawn_named_thread(
            "window-geometry", [&host, label = std::string(window_label), timings](std::stop_token st) {
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock lk(m);
                // The predicate is constantly false, so only the timeout or a stop request ends
                // the wait, and stop_requested tells them apart.
                if (cv.wait_for(lk, st, timings.first_deferred, [] { return false; }) || st.stop_requested())
                    return;
                run_geometry_pass(host, label, "boot-deferred-350ms");
                // Counted from the end of the first pass: 350 ms plus 650 ms, plus the time that
                // pass took.
                if (cv.wait_for(lk, st, timings.second_deferred, [] { return false; }) || st.stop_requested())
                    return;
                run_geometry_pass(host, label, "boot-deferred-1s");
            });
    } catch (const std::system_error&) {
        throw std::runtime_error("failed to spawn thread");
    }
}

}  // namespace velmora::shell
