// The desktop program end to end, under X: its menus, clicked and reached by
// their shortcuts.
#include "gui_program_fixture.hpp"

namespace velmora::test {
namespace {

// The window's menu bar carries the Help menu, whose items are activated as
// a user does: "Open Logs Folder" shows the current text log with the
// opener, "Save Logs to Desktop…" writes the support archive.
TEST_F(GuiProgram, TheHelpMenuItemsOpenTheLogsFolderAndSaveTheLogs) {
    const auto bin = env_.root() / "bin";
    const auto opened = env_.root() / "opened.txt";
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho \"$@\" >> '" << opened.string() << "'\n";
    ::chmod((bin / "xdg-open").c_str(), 0755);
    auto p = start({{"PATH", bin.string() + ":" + std::getenv("PATH")}});
    auto w = wait_window(dpy_, "Velmora", kHang);
    ASSERT_TRUE(w) << p->err() << log();
    ASSERT_TRUE(eventually_polled([&] { return log_has("[Proxy] stream proxy ready on port "); }, kHang))
        << log();
    // The page starts below the menu bar.
    EXPECT_TRUE(eventually_polled([&] { return page_top(dpy_, *w) > 0; }, kHang));
    auto g = geometry(dpy_, *w);
    // The menu titles, left to right: File, Edit, Window, Help.
    auto titles = menu_titles(dpy_, *w, page_top(dpy_, *w));
    ASSERT_EQ(titles.size(), 4u);
    const auto popups = mapped_popups(dpy_);
    click(dpy_, g.x + titles[3], g.y + page_top(dpy_, *w) / 2);
    ASSERT_TRUE(eventually_polled([&] { return mapped_popups(dpy_) > popups; }, kHang))
        << "the Help menu did not open";
    // Down selects the first item of the open menu, "Open Logs Folder".
    press(dpy_, XK_Down);
    save_screenshot(dpy_, fs::path(VELMORA_TEST_ARTIFACTS) / "help-menu.png");
    press(dpy_, XK_Return);
    ASSERT_TRUE(eventually_polled([&] { return fs::exists(opened) && !read_text(opened).empty(); }, kHang))
        << log();
    EXPECT_NE(read_text(opened).find((env_.root() / "data" / "Velmora" / "logs").string()), std::string::npos)
        << read_text(opened);
    EXPECT_FALSE(log_has("reveal_logs failed")) << log();

    // "Save Logs to Desktop…", the second item, exports the logs; without a
    // Desktop folder the archive goes to the home folder.
    ASSERT_TRUE(eventually_polled([&] { return mapped_popups(dpy_) == popups; }, kHang))
        << "the Help menu stayed open";
    click(dpy_, g.x + titles[3], g.y + page_top(dpy_, *w) / 2);
    ASSERT_TRUE(eventually_polled([&] { return mapped_popups(dpy_) > popups; }, kHang))
        << "the Help menu did not open again";
    press(dpy_, XK_Down);
    press(dpy_, XK_Down);
    press(dpy_, XK_Return);
    fs::path archive;
    ASSERT_TRUE(eventually_polled(
        [&] {
            std::error_code ec;
            for (fs::directory_iterator it(env_.home(), ec), end; !ec && it != end; ++it)
                if (it->path().filename().string().starts_with("velmora-diag-") &&
                    it->path().extension() == ".zip")
                    archive = it->path();
            return !archive.empty() && log_has("[HelpMenu] logs exported to: " + archive.string());
        },
        kHang))
        << log();
    EXPECT_FALSE(log_has("[HelpMenu] export failed")) << log();
    close_and_expect_exit(*p);
}

// "Search", first in the Edit menu, and its shortcut Ctrl+F tell the page to
// open its search.

// "Search", first in the Edit menu, and its shortcut Ctrl+F tell the page to
// open its search.
TEST_F(GuiProgram, SearchInTheEditMenuAndItsShortcutReachThePage) {
    const std::string script = R"JS(
  // Dark like the start page, so the page's top edge shows below the menu bar.
  document.documentElement.style.background = '#0a0a1a';
  let finds = 0;
  window.addEventListener('velmora:find-shortcut', function () {
    finds++;
    api.core.invoke('ipc_transport_probe', { probeId: 'fs|find ' + finds }).catch(function () {});
  });
  await api.core.invoke('ipc_transport_probe', { probeId: 'fs|listening' });)JS";
    auto p = start_page(script, "https://app.velmora.example/");
    auto w = wait_window(dpy_, "Velmora", kHang);
    ASSERT_TRUE(w) << p->err() << log();
    ASSERT_TRUE(eventually_polled([&] { return log_has("probe_id=fs|listening"); }, kHang))
        << log() << p->err();
    ASSERT_TRUE(eventually_polled([&] { return page_top(dpy_, *w) > 0; }, kHang));
    const auto g = geometry(dpy_, *w);
    const auto titles = menu_titles(dpy_, *w, page_top(dpy_, *w));
    ASSERT_EQ(titles.size(), 4u);

    // The shortcut, with the pointer (and so the keyboard) on the window.
    XTestFakeMotionEvent(dpy_, -1, g.x + g.width / 2, g.y + g.height / 2, CurrentTime);
    press(dpy_, XK_f, XK_Control_L);
    ASSERT_TRUE(eventually_polled([&] { return log_has("probe_id=fs|find 1"); }, kHang)) << log();

    // The menu item, as a user picks it.
    const auto popups = mapped_popups(dpy_);
    click(dpy_, g.x + titles[1], g.y + page_top(dpy_, *w) / 2);
    ASSERT_TRUE(eventually_polled([&] { return mapped_popups(dpy_) > popups; }, kHang))
        << "the Edit menu did not open";
    press(dpy_, XK_Down);
    press(dpy_, XK_Return);
    ASSERT_TRUE(eventually_polled([&] { return log_has("probe_id=fs|find 2"); }, kHang)) << log();
    EXPECT_FALSE(log_has("[HelpMenu] find-shortcut eval failed")) << log();
    close_and_expect_exit(*p);
}

}  // namespace
}  // namespace velmora::test
