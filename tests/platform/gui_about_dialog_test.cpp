// The About dialog, opened from the Help menu as a user does, carries the
// program's installed icon rather than the toolkit's missing-image one.
#include <gtest/gtest.h>

#include <cstdlib>

#include <X11/keysym.h>

#include "support/temp_env.hpp"

// After the others: Xlib's macros clash with theirs.
#include <X11/extensions/XTest.h>

#include "gui_harness.hpp"

namespace velmora::test {
namespace {

void press(Display* dpy, KeySym key) {
    const KeyCode code = XKeysymToKeycode(dpy, key);
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    XFlush(dpy);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // let the menu follow each key
}

// Pixels of the icon's gold stroke in the window: the About dialog's logo
// is the program's icon, the toolkit's missing-image one has none.
int gold_pixels(Display* dpy, Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, w, &a)) return -1;
    XImage* img = XGetImage(dpy, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                            AllPlanes, ZPixmap);
    if (!img) return -1;
    int n = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            const unsigned long p = XGetPixel(img, x, y);
            const int r = static_cast<int>((p >> 16) & 0xff), g = static_cast<int>((p >> 8) & 0xff),
                      b = static_cast<int>(p & 0xff);
            n += std::abs(r - 0xf2) < 40 && std::abs(g - 0xb1) < 40 && std::abs(b - 0x34) < 60 ? 1 : 0;
        }
    XDestroyImage(img);
    return n;
}

TEST(GuiAboutDialog, ShowsTheInstalledIcon) {
    if (!TestDisplay::get().ok()) GTEST_SKIP() << "no X display (Xvfb missing)";
    Display* dpy = TestDisplay::get().dpy();
    TempEnv env;
    // The icon where an install puts it: the share folder's hicolor theme.
    const fs::path share = env.root() / "share";
    fs::create_directories(share / "icons" / "hicolor" / "scalable" / "apps");
    fs::copy_file(VELMORA_ICON_SVG, share / "icons" / "hicolor" / "scalable" / "apps" / "velmora.svg");
    Program program(env.root() / "out", {{"XDG_DATA_DIRS", share.string() + ":/usr/local/share:/usr/share"}});
    auto w = wait_window(dpy, "Velmora", kHang);
    ASSERT_TRUE(w) << program.err();
    XSetInputFocus(dpy, *w, RevertToParent, CurrentTime);
    // F10 opens the menu bar's first menu; Left wraps to Help; Up takes its
    // last item, "About Velmora".
    std::optional<Window> about;
    ASSERT_TRUE(eventually_polled(
        [&] {
            XSetInputFocus(dpy, *w, RevertToParent, CurrentTime);
            press(dpy, XK_F10);
            press(dpy, XK_Left);
            press(dpy, XK_Up);
            press(dpy, XK_Return);
            return (about = wait_window(dpy, "About Velmora", std::chrono::seconds(3))).has_value();
        },
        kHang))
        << "the About dialog did not open\n"
        << program.err();
    EXPECT_TRUE(eventually_polled([&] { return gold_pixels(dpy, *about) > 200; }, std::chrono::seconds(20)))
        << "the About dialog does not show the program's icon (gold pixels: " << gold_pixels(dpy, *about)
        << ")";
    program.signal(SIGTERM);
    EXPECT_TRUE(program.wait(kHang));
}

}  // namespace
}  // namespace velmora::test
