/*
 * Drives the real program from outside and judges it by its log, exit code, windows and screen
 * pixels. SetUp takes the shared X connection, start or start_page launches the program, and a
 * page script reports back through a probe command whose text is then looked up in the log. The
 * program runs on its own clock, so tests poll for log lines and pixels instead of reading them
 * once. The pixel helpers mostly read at window coordinates while clicks go to screen coordinates,
 * so callers add the window's origin before clicking.
 */
#pragma once
// The desktop program end to end, under X: the fixture that starts it and
// reads its log, and the X input and screen helpers its suites share.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <sstream>

#include "core/json.hpp"
#include "gui_harness.hpp"
#include "support/audio_fixtures.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"

// After the test headers: Xlib's macros clash with theirs.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <sys/stat.h>

namespace velmora::test {

// GoogleTest builds a new fixture object per test, so each test has its own env_. Tests hold the
// Program in a local variable, which is destroyed before env_.
class GuiProgram : public ::testing::Test {
  protected:
    void SetUp() override {
#ifndef VELMORA_TESTING_BUILD
        // A fatal failure in SetUp returns at once and keeps the test body from running.
        GTEST_FAIL() << "these suites drive the program through its test switches: build with "
                        "VELMORA_TESTING_BUILD=ON (bash scripts/test does)";
#endif
        if (!TestDisplay::get().ok()) GTEST_SKIP() << "no X display (Xvfb missing)";
        dpy_ = TestDisplay::get().dpy();
        // Earlier tests' windows must be gone before we look for ours.
        eventually_polled([&] { return !find_window(dpy_, "Velmora"); }, kHang);
    }
    fs::path log_path() const {
        return env_.root() / "data" / "Velmora" / "logs" / "VelmoraConnector_rCURRENT.log";
    }
    std::string log() const {
        return read_text(log_path());
    }
    // Rereads the whole log on each call, so it can be polled. Lines of an earlier start in the
    // same env_ match too, unless start_page removed the log.
    bool log_has(const std::string& text) const {
        return log().find(text) != std::string::npos;
    }
    // What the page reported through the probe command under `tag`, in order.
    std::vector<std::string> probe_reports(const std::string& tag) const {
        // The closing bar ends the tag, so "t" does not pick up reports of "ts". For tag "fs", the
        // line part "probe_id=fs|find 1" yields "find 1".
        const std::string key = "probe_id=" + tag + "|";
        std::vector<std::string> reports;
        std::istringstream in(log());
        for (std::string l; std::getline(in, l);)
            if (auto at = l.find(key); at != std::string::npos) reports.push_back(l.substr(at + key.size()));
        return reports;
    }
    std::size_t log_count(const std::string& text) const {
        std::string all = log();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
    // The last start-up geometry pass of the `run`th start has run: until
    // then a pass may still move the window.
    bool wait_geometry_passes(std::size_t run) const {
        // The count spans all starts that share a log: a second start is awaited with run 2, a
        // third with run 3.
        return eventually_polled([&] { return log_count("[window-geometry] boot-deferred-1s: ") >= run; },
                                 kHang);
    }
    std::unique_ptr<Program> start(std::map<std::string, std::string> extra = {},
                                   ProgramNetwork network = ProgramNetwork::Shared) {
        return std::make_unique<Program>(env_.root() / "out", std::move(extra), network);
    }
    // The body runs inside an async function, so it may use await, api and log. It must not
    // contain a literal closing script tag, which would end the script early. Each call overwrites
    // the same file.
    fs::path fixture(const std::string& body) {
        auto p = env_.root() / "fixture.html";
        std::ofstream(p)
            << "<!DOCTYPE html><html><head><title>fixture</title>"
            << "<script "
               "src=\"velmora://localhost/installer-download-url.js\"></script></head><body><script>\n"
            << "function log(s) { console.log('FIXTURE ' + s); }\n"
            << "(async function () {\n"
            << "  const api = window.__VELMORA__;\n"
            << "  if (!api) { log('no-api'); return; }\n"
            << body << "\n  log('done');\n})();\n</script></body></html>\n";
        return p;
    }
    // The fixture page on `url`, without network discovery; a fresh log.
    std::unique_ptr<Program> start_page(const std::string& script, const std::string& url) {
        // Without this, a line left by an earlier start could satisfy a wait at once. A missing
        // log is no error here.
        std::filesystem::remove(log_path());
        return start({{"VELMORA_TEST_PAGE_FILE", fixture(script).string()},
                      {"VELMORA_TEST_PAGE_URL", url},
                      {"VELMORA_TEST_NO_DISCOVERY", "1"}});
    }
    // The ASSERT macros return from this helper only; the calling test continues after a failure.
    void close_and_expect_exit(Program& p) {
        auto w = find_window(dpy_, "Velmora");
        ASSERT_TRUE(w);
        send_close(dpy_, *w);
        auto code = p.wait(kHang);
        ASSERT_TRUE(code) << "the program did not exit after the close request";
        EXPECT_EQ(*code, 0);
    }

    // The thread names written at exit hold none of ours (the toolkit's own
    // threads may be there).
    static void expect_no_thread_of_ours(const fs::path& threads_file) {
        const std::string names = read_text(threads_file);
        // An empty list would let the loop below pass without checking a single name.
        ASSERT_FALSE(names.empty()) << "no thread list written at exit";
        std::istringstream in(names);
        std::string name;
        while (std::getline(in, name)) {
            for (const char* ours : {"velmora-", "proxy-", "keep-awake", "window-geometry", "renderer-",
                                     "baton-", "single-instance", "discovery", "playback", "ssdp",
                                     "io-helper", "walk-io", "scan-", "post-scan-drain", "startup-pass"})
                EXPECT_FALSE(name.starts_with(ours)) << "thread of ours still alive at exit: " << name;
        }
    }

    TempEnv env_;
    Display* dpy_ = nullptr;
};

// Compares each channel on its own, bounds included, and expects 0xRRGGBB pixels. With tolerance
// 12, a wanted red of 10 accepts 0 to 22.
inline bool near(unsigned long pixel, int r, int g, int b, int tolerance = 12) {
    int pr = static_cast<int>((pixel >> 16) & 0xff), pg = static_cast<int>((pixel >> 8) & 0xff),
        pb = static_cast<int>(pixel & 0xff);
    return std::abs(pr - r) <= tolerance && std::abs(pg - g) <= tolerance && std::abs(pb - b) <= tolerance;
}

// Pixels of a window area that differ from the start page's background.
inline int foreground_pixels(Display* dpy, Window w, int x0, int y0, int width, int height) {
    XImage* img = XGetImage(dpy, w, x0, y0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                            AllPlanes, ZPixmap);
    // -1 keeps a failed read apart from 0, an area that is all background.
    if (!img) return -1;
    int n = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) n += near(XGetPixel(img, x, y), 0x0a, 0x0a, 0x1a) ? 0 : 1;
    XDestroyImage(img);
    return n;
}

// The first row of the page: below a menu bar when the window has one.
inline int page_top(Display* dpy, Window w) {
    for (int y = 0; y < 80; ++y) {
        XImage* img = XGetImage(dpy, w, 5, y, 1, 1, AllPlanes, ZPixmap);
        if (!img) return 0;
        unsigned long p = XGetPixel(img, 0, 0);
        XDestroyImage(img);
        // Relies on a light bar above a dark page: with 25 light rows, the first dark pixel is at
        // y = 25. 0 means no bar, no dark pixel in 80 rows or a failed read, so callers poll for a
        // value above 0.
        if (((p >> 16) & 0xff) < 0x40 && ((p >> 8) & 0xff) < 0x40 && (p & 0xff) < 0x50) return y;
    }
    return 0;
}

// The motion comes first because button events act where the pointer is. The flush sends the
// requests, but does not wait for the program to react.
inline void click(Display* dpy, int x, int y) {
    XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XFlush(dpy);
}

// The x centres of the menu bar's titles: runs of dark text pixels in the
// bar's middle rows, apart by more than a letter gap.
inline std::vector<int> menu_titles(Display* dpy, Window w, int bar_height) {
    std::vector<int> centres;
    // Two rows are cut at the top and two at the bottom, so a bar of 4 rows or less leaves nothing
    // to read.
    if (bar_height <= 4) return centres;
    XImage* img = XGetImage(dpy, w, 0, 2, 600, static_cast<unsigned>(bar_height - 4), AllPlanes, ZPixmap);
    if (!img) return centres;
    // -100 makes the first inked column open a run even at x = 0; start stays -1 until then.
    int start = -1, last = -100;
    for (int x = 0; x < 600; ++x) {
        bool ink = false;
        for (int y = 0; y < bar_height - 4 && !ink; ++y) {
            unsigned long p = XGetPixel(img, x, y);
            ink = ((p >> 16) & 0xff) < 0x80 && ((p >> 8) & 0xff) < 0x80 && (p & 0xff) < 0x80;
        }
        if (!ink) continue;
        // Ink in columns 10 to 30 and 45 to 70 gives 45 - 30 = 15, so the first run closes with
        // centre 20. A step of 8 or less stays within the same title.
        if (x - last > 8) {
            if (start >= 0) centres.push_back((start + last) / 2);
            start = x;
        }
        last = x;
    }
    // No gap follows the last title, so its run is closed here: 45 to 70 gives 57.
    if (start >= 0) centres.push_back((start + last) / 2);
    XDestroyImage(img);
    return centres;
}

// Mapped override-redirect windows (open menus) on the screen.
inline int mapped_popups(Display* dpy) {
    // Looks at direct children of the root window only. Other unmanaged windows, such as tooltips,
    // count as well, so callers compare with a count taken before the click.
    Window root_return, parent;
    Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_return, &parent, &children, &n)) return 0;
    int count = 0;
    for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(dpy, children[i], &a) && a.override_redirect && a.map_state == IsViewable)
            ++count;
    }
    if (children) XFree(children);
    return count;
}

inline void press(Display* dpy, KeySym key, KeySym modifier = NoSymbol) {
    const KeyCode code = XKeysymToKeycode(dpy, key);
    // 0 is not a valid X keycode, so it can stand for "no modifier".
    const KeyCode mod = modifier == NoSymbol ? 0 : XKeysymToKeycode(dpy, modifier);
    // The modifier must be down before the key and released after it, or the program would see a
    // plain key press.
    if (mod) XTestFakeKeyEvent(dpy, mod, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    if (mod) XTestFakeKeyEvent(dpy, mod, False, CurrentTime);
    XFlush(dpy);
}

inline void save_screenshot(Display* dpy, const fs::path& file) {
    Window root = DefaultRootWindow(dpy);
    XWindowAttributes a{};
    XGetWindowAttributes(dpy, root, &a);
    XImage* img = XGetImage(dpy, root, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                            AllPlanes, ZPixmap);
    if (!img) return;
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, a.width, a.height);
    guchar* px = gdk_pixbuf_get_pixels(pb);
    // Rows may be padded, so offsets use the stride and not width * 3. With a stride of 16 for 5
    // pixels, pixel x = 2, y = 1 starts at byte 16 + 6 = 22.
    int stride = gdk_pixbuf_get_rowstride(pb);
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            unsigned long p = XGetPixel(img, x, y);
            guchar* d = px + y * stride + x * 3;
            d[0] = (p >> 16) & 0xff;
            d[1] = (p >> 8) & 0xff;
            d[2] = p & 0xff;
        }
    fs::create_directories(file.parent_path());
    gdk_pixbuf_save(pb, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(pb);
    XDestroyImage(img);
}

}  // namespace velmora::test
