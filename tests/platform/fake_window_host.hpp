/*
 * Stands in for the real window system: commands are logged as short text lines, and queries are
 * answered from public fields or fixed values. A test sets the fields, runs the shell code, then
 * compares the log. Size and position commands also update the fields, so later queries see their
 * effect. The log is guarded by a mutex and the presence flag is atomic; the other fields have no
 * lock.
 */
#pragma once
// A window host that records what the shell asks of it.
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/webview/window_host.hpp"

namespace velmora::test {

using namespace velmora::platform::webview;

class FakeWindowHost : public WindowHost {
  public:
    double scale = 1.0;
    PhysicalSize inner{1280, 800};
    PhysicalPosition position{0, 0};
    // Left empty, the monitor queries still succeed but report that there is no monitor.
    std::optional<Monitor> current;
    std::optional<Monitor> primary;
    std::atomic<bool> window_present{true};
    std::mutex mutex;
    std::vector<std::string> calls;
    std::optional<int> exit_code;

    void record(std::string c) {
        std::lock_guard lk(mutex);
        calls.push_back(std::move(c));
    }
    // Returns a copy made under the lock, so a test can examine it while other threads go on
    // recording.
    std::vector<std::string> snapshot() {
        std::lock_guard lk(mutex);
        return calls;
    }

    std::vector<std::string> window_labels() override { return {"main"}; }
    bool has_window(std::string_view) override { return window_present.load(); }
    core::Result<double> scale_factor(std::string_view) override { return scale; }
    core::Result<PhysicalSize> inner_size(std::string_view) override { return inner; }
    core::Result<PhysicalSize> outer_size(std::string_view) override { return inner; }
    core::Result<PhysicalPosition> outer_position(std::string_view) override { return position; }
    core::Result<std::optional<Monitor>> current_monitor(std::string_view) override { return current; }
    core::Result<std::optional<Monitor>> primary_monitor(std::string_view) override { return primary; }
    core::Result<std::vector<Monitor>> available_monitors(std::string_view) override {
        return std::vector<Monitor>{};
    }
    core::Result<std::string> title(std::string_view) override { return std::string("Velmora"); }
    core::Result<bool> is_focused(std::string_view) override { return true; }
    core::Result<bool> is_visible(std::string_view) override { return true; }
    core::Result<bool> is_minimized(std::string_view) override { return false; }
    // Fails on purpose-built text, unlike the other queries, so callers meet a window state that
    // cannot be read.
    core::Result<bool> is_maximized(std::string_view) override { return core::fail("no answer"); }
    // Takes logical units, logs them unscaled and stores physical ones: 800x600 at scale 1.5 logs
    // "set_size main 800x600" and leaves inner at 1200x900.
    core::Status set_size(std::string_view l, double w, double h) override {
        record(fmt::format("set_size {} {:g}x{:g}", l, w, h));
        inner = {w * scale, h * scale};
        return {};
    }
    core::Status set_position(std::string_view l, double x, double y) override {
        record(fmt::format("set_position {} {:g},{:g}", l, x, y));
        position = {x * scale, y * scale};
        return {};
    }
    core::Status unminimize(std::string_view l) override { return note("unminimize", l); }
    core::Status show(std::string_view l) override { return note("show", l); }
    core::Status set_focus(std::string_view l) override { return note("set_focus", l); }
    core::Status close(std::string_view l) override { return note("close", l); }
    // The script text is dropped; only "eval" and the label reach the log.
    core::Status eval_script(std::string_view l, std::string) override { return note("eval", l); }
    core::Status navigate(std::string_view l, std::string) override { return note("navigate", l); }
    core::Result<std::string> current_url(std::string_view) override { return std::string(); }
    core::Status reload(std::string_view l) override { return note("reload", l); }
    core::Result<bool> web_view_alive(std::string_view) override { return window_present.load(); }
    // Calls done before returning, on the caller's thread, so the caller must not hold a lock that
    // done needs.
    core::Status clear_website_data(std::uint32_t kinds, std::function<void(core::Status)> done) override {
        record(fmt::format("clear_website_data {}", kinds));
        done({});
        return {};
    }
    // Returns to the caller instead of ending the process; the last code given is kept.
    void request_exit(int code) override {
        record(fmt::format("exit {}", code));
        exit_code = code;
    }
    // Runs the function at once on the calling thread, so its effects are visible on return.
    void run_on_ui(std::function<void()> fn) override { fn(); }

  private:
    core::Status note(const char* what, std::string_view l) {
        record(std::string(what) + " " + std::string(l));
        return {};
    }
};

// Arguments are logical and the stored values physical: monitor(1920, 0, 1280, 800, 1.5) sits at
// 2880,0 and measures 1920x1200.
inline Monitor monitor(double x, double y, double w, double h, double s = 1.0) {
    return Monitor{"fake", {x * s, y * s}, {w * s, h * s}, s};
}

}  // namespace velmora::test
