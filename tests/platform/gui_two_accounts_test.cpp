// Two accounts on one machine, each with the desktop program: the second to
// start finds the first one's service on the canonical port, and must still
// get a service of its own, which its page's requests reach. The accounts
// are users this test makes; both programs run in a network namespace of
// the test's own, so that the ports they take are theirs alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "gui_harness.hpp"
#include "support/audio_fixtures.hpp"
#include "support/foreign_copy.hpp"
#include "support/netns.hpp"

namespace velmora::test {
namespace {

// An account made for the test, removed with it.
struct TestUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    fs::path home;

    static std::optional<TestUser> make(const std::string& name, const fs::path& home) {
        auto r = run_tool({"useradd", "--system", "--user-group", "--no-create-home", "--home-dir",
                           home.string(), "--shell", "/usr/sbin/nologin", name});
        if (!r.ok()) return std::nullopt;
        TestUser u{name, 0, 0, home};
        u.uid = static_cast<uid_t>(std::stoul(run_tool({"id", "-u", name}).out));
        u.gid = static_cast<gid_t>(std::stoul(run_tool({"id", "-g", name}).out));
        for (auto sub : {"", "/data", "/config", "/cache", "/run"}) {
            fs::create_directories(home.string() + sub);
            ::chown((home.string() + sub).c_str(), u.uid, u.gid);
            ::chmod((home.string() + sub).c_str(), 0700);
        }
        return u;
    }
    fs::path log_path() const { return home / "data" / "Velmora" / "logs" / "VelmoraConnector_rCURRENT.log"; }
    std::string log() const { return read_text(log_path()); }
};

// The processes running as `uid`; with `exe_name`, only those whose program is so named.
std::vector<pid_t> processes_of(uid_t uid, std::string_view exe_name = {}) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const auto name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st {};
        if (::stat(e.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
        const std::string stat = read_text(e.path() / "stat");
        if (const auto close = stat.rfind(')');
            close == std::string::npos || stat.substr(close + 2, 1) == "Z")
            continue;
        std::error_code ec;
        if (exe_name.empty() || fs::read_symlink(e.path() / "exe", ec).filename() == exe_name)
            out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

// Running services: not a `--version` asked of the program by the staging.
std::vector<pid_t> services_of(uid_t uid) {
    std::vector<pid_t> out;
    for (pid_t pid : processes_of(uid, "velmora-service")) {
        const auto cmd = read_text(fs::path("/proc") / std::to_string(pid) / "cmdline");
        if (std::count(cmd.begin(), cmd.end(), '\0') == 1) out.push_back(pid);
    }
    return out;
}

// Each process's status line and command line, for a failure's message.
std::string describe(const std::vector<pid_t>& pids) {
    std::string out;
    for (pid_t pid : pids) {
        auto cmd = read_text(fs::path("/proc") / std::to_string(pid) / "cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        out += read_text(fs::path("/proc") / std::to_string(pid) / "stat").substr(0, 60) + " | " + cmd + "\n";
    }
    return out;
}

// The port a service logged it serves on, or 0.
unsigned service_port(const std::string& log) {
    const std::string key = "[Service] proxy ready on port ";
    const auto at = log.find(key);
    return at == std::string::npos ? 0 : static_cast<unsigned>(std::stoul(log.substr(at + key.size())));
}

// The page asks its program for the service's state until a service runs,
// and reports the pid it was told of.
constexpr const char* kStatusPage = R"(<!DOCTYPE html><html><head><title>accounts</title></head><body><script>
const api = window.__VELMORA__;
(async function () {
  for (;;) {
    const s = await api.core.invoke('get_daemon_status', {});
    if (s && s.running) {
      await api.core.invoke('ipc_transport_probe', { probeId: 'service|' + s.pid + '|' });
      return;
    }
    await new Promise(function (r) { setTimeout(r, 200); });
  }
})();
</script></body></html>)";

// Which of the two accounts starts its program first.
class GuiTwoAccounts : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
#ifndef VELMORA_TESTING_BUILD
        GTEST_FAIL() << "the program's test switches exist in testing builds only";
#endif
        if (::geteuid() != 0) GTEST_SKIP() << "making accounts and running as them needs root";
        if (!tool_available("useradd") || !tool_available("setpriv"))
            GTEST_SKIP() << "needs useradd, setpriv";
        if (!TestDisplay::get().ok()) GTEST_SKIP() << "no X display (Xvfb missing)";
        std::random_device rd;
        const std::string tag = std::to_string(rd() % 100000);
        root_ = fs::temp_directory_path() / ("velmora-accounts-" + tag);
        fs::create_directories(root_);
        ::chmod(root_.c_str(), 0755);
        std::ofstream(root_ / "page.html") << kStatusPage;
        ::chmod((root_ / "page.html").c_str(), 0644);
        // The display's key, when it has one, readable by both accounts.
        if (const char* xa = std::getenv("XAUTHORITY"); xa && fs::exists(xa)) {
            fs::copy_file(xa, root_ / "Xauthority", fs::copy_options::overwrite_existing);
            ::chmod((root_ / "Xauthority").c_str(), 0644);
        }
        // The accounts cannot enter a build folder in a private clone: they run a copy.
        auto copy = ForeignRunnableCopy::make(VELMORA_PROGRAM_WITH_SERVICE, {"binaries", "resources"});
        ASSERT_TRUE(copy) << copy.error();
        program_.emplace(std::move(*copy));
        for (auto letter : {"a", "b"}) {
            auto u = TestUser::make("vlm" + tag + letter, root_ / letter);
            if (!u) GTEST_SKIP() << "useradd failed";
            users_.push_back(*u);
        }
    }
    void TearDown() override {
        // The programs, their web processes and the services they started.
        for (const auto& u : users_) {
            eventually_polled(
                [&] {
                    for (pid_t pid : processes_of(u.uid)) ::kill(pid, SIGKILL);
                    return processes_of(u.uid).empty();
                },
                kHang);
            run_tool({"userdel", u.name});
        }
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }
    // The desktop program as `u`, from its copy with its service beside it, its discovery searching the
    // test's namespace; a page of the test's stands in for the web application.
    ChildProcess& start(NetnsHarness& ns, const TestUser& u) {
        std::vector<std::string> argv = {"setpriv",
                                         "--reuid=" + std::to_string(u.uid),
                                         "--regid=" + std::to_string(u.gid),
                                         "--clear-groups",
                                         "env",
                                         "-i",
                                         "PATH=/usr/bin:/bin",
                                         "USER=" + u.name,
                                         "LOGNAME=" + u.name,
                                         "HOME=" + u.home.string(),
                                         "XDG_DATA_HOME=" + (u.home / "data").string(),
                                         "XDG_CONFIG_HOME=" + (u.home / "config").string(),
                                         "XDG_CACHE_HOME=" + (u.home / "cache").string(),
                                         "XDG_RUNTIME_DIR=" + (u.home / "run").string(),
                                         std::string("DISPLAY=") + std::getenv("DISPLAY"),
                                         "VELMORA_TEST_NO_BOOT_ROAD=1",
                                         "VELMORA_TEST_PAGE_FILE=" + (root_ / "page.html").string()};
        if (fs::exists(root_ / "Xauthority")) argv.push_back("XAUTHORITY=" + (root_ / "Xauthority").string());
        argv.push_back(program_->program().string());
        return ns.run(argv);
    }
    // The pid a GET /instance on `port` inside the namespace answers with.
    std::optional<pid_t> instance_pid(NetnsHarness& ns, unsigned port) {
        auto r = run_tool({"ip", "netns", "exec", ns.name(), "curl", "-s", "--max-time", "10",
                           "http://127.0.0.1:" + std::to_string(port) + "/instance"});
        auto j = core::parse_json(r.out);
        if (!j || !j->is_object() || !j->contains("pid") || !(*j)["pid"].is_number()) return std::nullopt;
        return (*j)["pid"].get<pid_t>();
    }

    fs::path root_;
    std::optional<ForeignRunnableCopy> program_;
    std::vector<TestUser> users_;
};

TEST_P(GuiTwoAccounts, EachAccountGetsItsOwnServiceAndItsPageReachesIt) {
    if (!tool_available("curl")) GTEST_SKIP() << "needs curl";
    VELMORA_NETNS_OR_SKIP(ns, NetnsOptions{});
    const TestUser& first = users_[GetParam() ? 1 : 0];
    const TestUser& second = users_[GetParam() ? 0 : 1];

    ChildProcess& one = start(ns, first);
    ASSERT_TRUE(eventually_polled(
        [&] { return service_port(first.log()) != 0 && !services_of(first.uid).empty(); }, kHang))
        << read_text(one.log_path()) << first.log();
    const unsigned first_port = service_port(first.log());
    ASSERT_EQ(first_port, 8888u) << "the first account's service takes the canonical port";

    ChildProcess& two = start(ns, second);
    // The second program's setup has staged and probed when it logs its
    // last probe: what it found must be its own service.
    ASSERT_TRUE(eventually_polled(
        [&] { return second.log().find("[Setup] post-stage daemon probe") != std::string::npos; }, kHang))
        << read_text(two.log_path()) << second.log();
    ASSERT_NE(second.log().find("[Setup] post-stage daemon probe running=true source=lockfile"),
              std::string::npos)
        << second.log();
    ASSERT_TRUE(eventually_polled([&] { return service_port(second.log()) != 0; }, kHang)) << second.log();
    const auto mine = services_of(second.uid);
    ASSERT_EQ(mine.size(), 1u) << "the second account has no service of its own\n"
                               << describe(mine) << second.log();
    EXPECT_EQ(services_of(first.uid).size(), 1u);

    // Each service answers on its own port for itself.
    const unsigned second_port = service_port(second.log());
    EXPECT_NE(second_port, first_port);
    EXPECT_EQ(instance_pid(ns, second_port), mine.front());
    EXPECT_EQ(instance_pid(ns, first_port), services_of(first.uid).front());

    // The second account's page asks its program, which answers of its own service.
    const std::string report = "probe_id=service|" + std::to_string(mine.front()) + "|";
    EXPECT_TRUE(eventually_polled([&] { return second.log().find(report) != std::string::npos; }, kHang))
        << second.log();
}

INSTANTIATE_TEST_SUITE_P(BothOrders, GuiTwoAccounts, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "SecondUserFirst" : "FirstUserFirst");
                         });

}  // namespace
}  // namespace velmora::test
