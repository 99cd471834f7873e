// The main window's road from the start page to the web application, end to
// end under X: the cloud-shell launch at proxy ready, boot-status events on
// the start page, the boot watchdog's relaunches and dialog, and recovery
// from a killed web process. The web application is a local HTTPS stub that
// the web view reaches through a CONNECT proxy under its trusted name, its
// certificate accepted through the testing build's switch.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <regex>

#include "core/json.hpp"
#include "gui_harness.hpp"
#include "support/connect_proxy.hpp"
#include "support/https_stub.hpp"
#include "support/temp_env.hpp"

namespace velmora::test {
namespace {

constexpr const char* kPaintedPage =
    "<!DOCTYPE html><html><head><title>Velmora</title></head><body><div id=\"root\"><p>app</p></div>"
    "</body></html>";

// Children of `parent` whose command name starts with `comm`.
std::vector<pid_t> children_named(pid_t parent, std::string_view comm) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const auto name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_text(e.path() / "stat");
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state != "Z" && stat.substr(open + 1, close - open - 1).starts_with(comm))
            out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

class GuiBootRoad : public ::testing::Test {
  protected:
    void SetUp() override {
#ifndef VELMORA_TESTING_BUILD
        GTEST_FAIL() << "build with VELMORA_TESTING_BUILD=ON";
#endif
        if (!TestDisplay::get().ok()) GTEST_SKIP() << "no X display (Xvfb missing)";
        dpy_ = TestDisplay::get().dpy();
        eventually_polled([&] { return !find_window(dpy_, "Velmora"); }, kHang);
        // Relaunched programs become our children when the one that started them ends.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    void TearDown() override {
        // Programs a relaunch left behind.
        for (pid_t pid : children_named(::getpid(), "velmora")) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    fs::path log_path() const {
        return env_.root() / "data" / "Velmora" / "logs" / "VelmoraConnector_rCURRENT.log";
    }
    std::string log() const {
        return read_text(log_path());
    }
    bool wait_log(const std::string& text, std::size_t times = 1) const {
        return eventually_polled([&] { return count(log(), text) >= times; }, kHang);
    }
    static std::size_t count(const std::string& all, const std::string& text) {
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
    // The program on its start page with the boot road on, the web
    // application served by `stub` under its production name.
    std::unique_ptr<Program> start(HttpsStub& stub, ConnectProxy& proxy,
                                   std::map<std::string, std::string> extra = {}, ProgramFile file = {}) {
        std::map<std::string, std::string> env{{"VELMORA_TEST_NO_BOOT_ROAD", "0"},
                                               {"VELMORA_TEST_TLS_CERT", stub.ca_file().string()},
                                               {"VELMORA_TEST_TLS_HOST", "app.velmora.example"},
                                               {"VELMORA_TEST_PROXY", proxy.url()}};
        for (auto& [k, v] : extra) env[k] = v;
        return std::make_unique<Program>(env_.root() / "out", std::move(env), std::move(file));
    }
    fs::path local_data() const {
        return env_.root() / "data" / "com.orvanta.velmora-connector";
    }

    TempEnv env_;
    Display* dpy_ = nullptr;
};

TEST_F(GuiBootRoad, ProxyReadyLaunchesTheCloudShellOnceWithAClearedCache) {
    std::atomic<int> shell_loads{0};
    HttpsStub stub([&](const HttpsStub::Request& r) {
        if (r.target.starts_with("/?b=")) ++shell_loads;
        return HttpsStub::Response{200, kPaintedPage, false, "text/html; charset=utf-8"};
    });
    ConnectProxy proxy(stub.port());
    // The clear is answered once the web engine's processes run: on a busy
    // machine that comes after the production wait, and this test is about
    // the clear, not its speed.
    auto p = start(stub, proxy, {{"VELMORA_TEST_CACHE_CLEAR_WAIT_MS", "60000"}});
    ASSERT_TRUE(wait_log("[WebView] HTTP cache cleared (WebView2 disk cache; cookies/auth preserved)"))
        << log();
    ASSERT_TRUE(wait_log("[WebViewBoot] boot paint reported (js)")) << log();
    const std::string all = log();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        all, m,
        std::regex(
            R"(\[WebView\] cloud shell ready \(reason=transport-ready\) url=(https://app\.velmora\.example/\?b=\d+))")))
        << all;
    EXPECT_EQ(count(all, "[WebView] cloud shell ready"), 1u);
    EXPECT_NE(all.find("[WebViewBoot] pre-webview boot beacon url=" + m[1].str() +
                       " retry=false cloud_shell_launched=true"),
              std::string::npos);
    EXPECT_NE(all.find("[WebView] launch url=" + m[1].str()), std::string::npos);
    EXPECT_NE(all.find("[webview] reload cause=initial_launch count=1 this session detail=" + m[1].str()),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("[WebViewBoot] boot paint OK (native page_load_finished) url=" + m[1].str()),
              std::string::npos);
    EXPECT_EQ(shell_loads.load(), 1);
    const auto targets = proxy.targets();
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets.front(), "app.velmora.example:443");
    ASSERT_TRUE(wait_log("[WebViewBoot] boot healthy — paint/navigation success reported")) << log();
    p->signal(SIGTERM);
    EXPECT_TRUE(p->wait(kHang));
}

TEST_F(GuiBootRoad, BootStatusReachesTheStartPageInOrder) {
    auto page = env_.root() / "start.html";
    std::ofstream(page) << R"(<!DOCTYPE html><html><head><title>start</title></head><body><script>
var seen = [];
window.__VELMORA_BOOT_STATUS__ = { setStatus: function (p, m) { console.log("BOOT-STATUS overlay " + p + " " + m); } };
window.__VELMORA__.event.listen("boot-status", function (ev) {
  console.log("BOOT-STATUS event " + ev.payload.phase + " " + ev.payload.message);
});
</script></body></html>)";
    Program p(env_.root() / "out", {{"VELMORA_TEST_PAGE_FILE", page.string()},
                                    {"VELMORA_TEST_PAGE_URL", "velmora://localhost/index.html"}});
    ASSERT_TRUE(eventually_polled(
        [&] {
            return p.err().find("loading_sources Loading library sources…") != std::string::npos &&
                   p.err().find(" service_repair Service install incomplete — Repair required") !=
                       std::string::npos;
        },
        kHang))
        << p.err() << log();
    const std::vector<std::string> order = {"starting", "loading_interface", "checking_library",
                                            "loading_sources"};
    std::istringstream out(p.err());
    std::size_t rank = 0;
    std::size_t lines = 0;
    for (std::string line; std::getline(out, line);) {
        const auto at = line.find("BOOT-STATUS ");
        if (at == std::string::npos) continue;
        std::istringstream fields(line.substr(at + 12));
        std::string kind, phase;
        fields >> kind >> phase;
        // Not a start-up phase: the notice that the service copy could not
        // be staged (a build folder ships none). The page hears it as an
        // event when it listens by then, else from its own load's replay.
        if (phase == "service_repair") continue;
        const auto r = std::find(order.begin(), order.end(), phase) - order.begin();
        ASSERT_LT(static_cast<std::size_t>(r), order.size()) << line;
        EXPECT_GE(static_cast<std::size_t>(r), rank) << "phase out of order: " << line;
        rank = static_cast<std::size_t>(r);
        ++lines;
    }
    EXPECT_GE(lines, 1u);
    EXPECT_EQ(rank, 3u);
    // Every phase was emitted, in the specified order.
    const std::string all = log();
    std::size_t prev = 0;
    for (const auto& phase : order) {
        const auto at = all.find("[boot_status] phase=" + phase);
        ASSERT_NE(at, std::string::npos) << phase;
        EXPECT_GE(at, prev) << phase;
        prev = at;
    }
    p.signal(SIGTERM);
    EXPECT_TRUE(p.wait(kHang));
}

TEST_F(GuiBootRoad, APageThatNeverLoadsIsRelaunchedTwiceThenTheDialogStays) {
    HttpsStub stub([](const HttpsStub::Request&) {
        HttpsStub::Response r;
        r.stall = true;
        return r;
    });
    ConnectProxy proxy(stub.port());
    // The grace is the watchdog's time for the navigation to start and finish:
    // 4 s ended before a busy machine's web engine had even started it (the
    // cause was then navigation_never_started). The script boot heal, whose
    // reload would count as a load, is kept out of this test's time.
    auto first =
        start(stub, proxy,
              {{"VELMORA_TEST_CLOUD_SHELL_GRACE_MS", "12000"}, {"VELMORA_TEST_JS_BOOT_WINDOW_MS", "300000"}});
    ASSERT_TRUE(wait_log("[WebViewBoot] relaunching with --velmora-webview-boot-retry=1")) << log();
    EXPECT_EQ(read_text(local_data() / "pending_webview_cache_clear"), "1");
    EXPECT_TRUE(first->wait(kHang).has_value()) << "the first program did not end after its relaunch";
    ASSERT_TRUE(wait_log("[WebViewBoot] relaunching with --velmora-webview-boot-retry=2")) << log();
    ASSERT_TRUE(
        wait_log("[WebViewBoot] final boot failure stay_alive=true — visible error shown, no silent exit"))
        << log();
    const std::string all = log();
    EXPECT_NE(
        all.find(
            "[WebViewBoot] boot failure reason=page_never_finished retry=false retry_count=0 attempt=1 "),
        std::string::npos)
        << all;
    EXPECT_NE(
        all.find("[WebViewBoot] boot failure reason=page_never_finished retry=true retry_count=2 attempt=3 "
                 "close_main_window=false action=visible_error"),
        std::string::npos);
    EXPECT_NE(all.find("arg=--velmora-webview-boot-retry=2"), std::string::npos);
    EXPECT_NE(
        all.find(
            "[exit] reason=webview_boot_failure detail=relaunch_spawned attempt=1 cause=page_never_finished"),
        std::string::npos);
    EXPECT_NE(
        all.find(
            "[exit] reason=webview_boot_failure detail=relaunch_spawned attempt=2 cause=page_never_finished"),
        std::string::npos);
    // The dialog is up and the last program keeps its window.
    EXPECT_TRUE(wait_window(dpy_, "Velmora's display couldn't start", kHang));
    EXPECT_TRUE(find_window(dpy_, "Velmora"));
    const auto alive = children_named(::getpid(), "velmora");
    EXPECT_EQ(alive.size(), 1u);
}

// An upgrade replaces the program's file while it runs (the package
// manager renames the new one over it): the relaunch starts what is at the
// program's path now, here a new version that records how it was started.
TEST_F(GuiBootRoad, AnUpgradedProgramIsRelaunchedFromItsPath) {
    HttpsStub stub([](const HttpsStub::Request&) {
        HttpsStub::Response r;
        r.stall = true;
        return r;
    });
    ConnectProxy proxy(stub.port());
    const fs::path folder = env_.root() / "lib" / "velmora";
    fs::create_directories(folder);
    const fs::path exe = folder / "velmora";
    fs::copy_file(VELMORA_BIN, exe);
    auto first =
        start(stub, proxy,
              {{"VELMORA_TEST_CLOUD_SHELL_GRACE_MS", "12000"}, {"VELMORA_TEST_JS_BOOT_WINDOW_MS", "300000"}},
              {.exe = exe});
    const std::string running = "/proc/" + std::to_string(first->pid()) + "/exe";
    ASSERT_TRUE(eventually_polled(
        [&] {
            std::error_code ec;
            return fs::read_symlink(running, ec) == exe;
        },
        kHang));
    const fs::path ran = env_.root() / "new-version-ran";
    const fs::path next = folder / "velmora.dpkg-new";
    std::ofstream(next) << "#!/bin/sh\necho \"$@\" > " << ran.string() << "\n";
    fs::permissions(next, fs::perms::owner_all, fs::perm_options::replace);
    fs::rename(next, exe);
    ASSERT_TRUE(wait_log("[WebViewBoot] relaunching with --velmora-webview-boot-retry=1")) << log();
    EXPECT_TRUE(
        eventually_polled([&] { return read_text(ran) == "--velmora-webview-boot-retry=1\n"; }, kHang));
    EXPECT_TRUE(first->wait(kHang).has_value()) << "the first program did not end after its relaunch";
}

// A program whose file was removed while it ran (the package is gone) is
// not started again: the watchdog says why and shows its dialog instead.
TEST_F(GuiBootRoad, ARemovedProgramIsNotRelaunched) {
    HttpsStub stub([](const HttpsStub::Request&) {
        HttpsStub::Response r;
        r.stall = true;
        return r;
    });
    ConnectProxy proxy(stub.port());
    const fs::path exe = env_.root() / "gone" / "lib" / "velmora" / "velmora";
    fs::create_directories(exe.parent_path());
    fs::copy_file(VELMORA_BIN, exe);
    auto program =
        start(stub, proxy,
              {{"VELMORA_TEST_CLOUD_SHELL_GRACE_MS", "12000"}, {"VELMORA_TEST_JS_BOOT_WINDOW_MS", "300000"}},
              {.exe = exe, .removed = true});
    ASSERT_TRUE(wait_log("[WebViewBoot] the program at " + exe.string() + " is gone (removed): no relaunch"))
        << log();
    EXPECT_TRUE(wait_window(dpy_, "Velmora's display couldn't start", kHang));
    for (const char* started : {"[WebViewBoot] relaunching with", "[WebViewBoot] relaunch spawn failed"})
        EXPECT_EQ(log().find(started), std::string::npos) << log();
    EXPECT_FALSE(program->wait(0ms).has_value());
}

// A web application whose address cannot be reached: the engine closes the
// failed load as it closes a finished one, which is no boot paint. The
// watchdog finds the page never finished and relaunches.
TEST_F(GuiBootRoad, APageWhoseLoadFailsIsNoBootPaintAndIsRelaunched) {
    HttpsStub stub([](const HttpsStub::Request&) {
        return HttpsStub::Response{200, kPaintedPage, false, "text/html; charset=utf-8"};
    });
    std::uint16_t closed = 0;
    {
        // A port nobody listens on once this socket is gone.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        closed = ntohs(addr.sin_port);
        ::close(fd);
    }
    ConnectProxy proxy(closed);
    // The grace must outlast the web engine's start on a loaded machine, or
    // the watchdog ends the boot before the load could fail (the cause is
    // then navigation_never_started): twice the production 20 s.
    auto first =
        start(stub, proxy,
              {{"VELMORA_TEST_CLOUD_SHELL_GRACE_MS", "40000"}, {"VELMORA_TEST_JS_BOOT_WINDOW_MS", "300000"}});
    ASSERT_TRUE(wait_log("[webview] page load failed label=main url=https://app.velmora.example/")) << log();
    ASSERT_TRUE(wait_log("[WebViewBoot] relaunching with --velmora-webview-boot-retry=1")) << log();
    const std::string all = log();
    EXPECT_EQ(
        all.find("[WebViewBoot] boot paint OK (native page_load_finished) url=https://app.velmora.example"),
        std::string::npos)
        << all;
    EXPECT_NE(
        all.find(
            "[WebViewBoot] boot failure reason=page_never_finished retry=false retry_count=0 attempt=1 "),
        std::string::npos)
        << all;
    EXPECT_TRUE(first->wait(kHang).has_value()) << "the first program did not end after its relaunch";
}

TEST_F(GuiBootRoad, KillingTheWebProcessReloadsThreeTimesThenTheFourthEndsTheProgram) {
    HttpsStub stub([](const HttpsStub::Request&) {
        return HttpsStub::Response{200, kPaintedPage, false, "text/html; charset=utf-8"};
    });
    ConnectProxy proxy(stub.port());
    auto p = start(stub, proxy);
    ASSERT_TRUE(
        wait_log("[WebViewBoot] boot paint OK (native page_load_finished) url=https://app.velmora.example/"))
        << log();
    for (std::size_t crash = 1; crash <= 4; ++crash) {
        SCOPED_TRACE(crash);
        std::vector<pid_t> web;
        ASSERT_TRUE(eventually_polled(
            [&] { return !(web = children_named(p->pid(), "WebKitWebProces")).empty(); }, kHang));
        for (pid_t pid : web) ::kill(pid, SIGKILL);
        if (crash < 4) {
            ASSERT_TRUE(wait_log("[webview] reload cause=renderer_crash count=", crash)) << log();
            ASSERT_TRUE(wait_log("[WebViewBoot] boot paint OK (native page_load_finished)", crash + 1))
                << log();
        }
    }
    // The message stays up, and the program with it, until it is answered.
    const auto message = wait_window(dpy_, "Velmora interface failed repeatedly", kHang);
    ASSERT_TRUE(message) << log();
    EXPECT_FALSE(p->wait(std::chrono::milliseconds(0)))
        << "the program ended before its message was answered";
    send_close(dpy_, *message);
    const auto code = p->wait(kHang);
    ASSERT_TRUE(code) << "the program did not end when its message was answered";
    EXPECT_EQ(*code, 1);
    const std::string all = log();
    EXPECT_EQ(count(all, "[WebView] renderer ProcessFailed — Reload() issued (kind=renderer)"), 3u);
    EXPECT_NE(all.find("[exit] reason=webview2_renderer_reload_exhausted detail=kind=renderer reloads>=3"),
              std::string::npos);
}

// The page paints but never reports its bundle: the script boot heal clears
// the web view's caches through the engine and loads a fresh address once;
// the second silence is only reported.
TEST_F(GuiBootRoad, APageThatNeverReportsItsBundleIsHealedOnceThenReportedExhausted) {
    std::atomic<int> shell_loads{0};
    HttpsStub stub([&](const HttpsStub::Request& r) {
        if (r.target.starts_with("/?b=")) ++shell_loads;
        return HttpsStub::Response{200, kPaintedPage, false, "text/html; charset=utf-8"};
    });
    ConnectProxy proxy(stub.port());
    auto p = start(stub, proxy, {{"VELMORA_TEST_JS_BOOT_WINDOW_MS", "8000"}});
    ASSERT_TRUE(wait_log("[WebViewBootHeal] stage=auto_heal_exhausted attempt=2")) << log();
    const std::string all = log();
    const auto timeout = all.find("[WebViewBootHeal] stage=js_boot_timeout attempt=1");
    const auto start_clear = all.find("[WebViewBootHeal] stage=cache_clear_start attempt=1");
    const auto cleared = all.find("[WebViewBoot] cleared web view caches for profile");
    const auto reload = all.find("[WebViewBootHeal] stage=cache_clear_reload attempt=1");
    const auto second = all.find("[WebViewBootHeal] stage=js_boot_timeout attempt=2");
    ASSERT_NE(reload, std::string::npos) << all;
    EXPECT_LT(timeout, start_clear);
    EXPECT_LT(start_clear, cleared);
    EXPECT_LT(cleared, reload);
    EXPECT_LT(reload, second);
    EXPECT_EQ(count(all, "stage=cache_clear_start"), 1u);
    EXPECT_EQ(all.find("stage=cache_clear_failed"), std::string::npos) << all;
    // The healed page was loaded again from a fresh address.
    EXPECT_GE(shell_loads.load(), 2);
    p->signal(SIGTERM);
    EXPECT_TRUE(p->wait(kHang));
}

}  // namespace
}  // namespace velmora::test
