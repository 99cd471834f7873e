/*
 * Runs the daemon probe functions against real files and shell scripts in a temporary folder, with
 * no daemon involved. Small scripts stand in for the service executable, so version parsing, the
 * timeout and the clean-up of a hung child go through real processes. Files of chosen sizes test
 * the choice of a shipped binary. The copy is tested up to its final rename, including retries
 * that run out and the temporary file they leave behind.
 */
#include "daemon/daemon_probe.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include "support/captured_log.hpp"
#include "support/temp_env.hpp"

namespace velmora::daemon {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The stream is a temporary that closes at the end of its own statement. That matters because
// Linux refuses to execute a file that is still open for writing.
fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
    fs::create_directories(dir);
    auto p = dir / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

TEST(DaemonProbe, VersionFromEitherStream) {
    test::TempEnv env;
    DaemonProbeTimings t;
    t.version_timeout = 2s;
    struct Case {
        std::string body;
        std::string version;
    };
    // Output on both streams counts: a 0.0.0 on stdout does not hide a real version on stderr.
    // "v11.0.280" loses its v, while "vVv1.2.3" still keeps one. The last case shows that output
    // without a version gives the fallback 0.0.0, here together with a failing exit code.
    for (const auto& c : std::vector<Case>{{"echo 'velmora-service v11.0.280'", "11.0.280"},
                                           {"echo 0.0.0; echo 'vVv1.2.3 x' >&2", "v1.2.3"},
                                           {"echo 0.0.0; echo 1.2.3 >&2", "1.2.3"},
                                           {"echo no version here; exit 3", "0.0.0"}}) {
        auto exe = script(env.root(), "probe", c.body);
        EXPECT_EQ(probe_service_version(exe, t), c.version) << c.body;
    }
    EXPECT_EQ(probe_service_version(env.root() / "missing", t), "0.0.0");
}

TEST(DaemonProbe, HangingExecutableTimesOut) {
    test::TempEnv env;
    DaemonProbeTimings t;
    t.version_timeout = 1s;
    const auto pid_file = env.root() / "hang.pid";
    // The shell writes its own pid and then execs sleep, which keeps that pid. The file therefore
    // names the very process that hangs, not a parent of it.
    auto exe = script(env.root(), "hang", "echo $$ > '" + pid_file.string() + "'; exec sleep 120");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_service_version(exe, t), "0.0.0");
    // Long before the child would have ended by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    // The hung child was ended and reaped, not left running.
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    // Signal 0 delivers nothing and only asks whether the pid exists. An ended but unreaped child
    // would still exist, so ESRCH proves the reaping too.
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_NE(test::captured_text_log().find("[daemon_manager] --version timed out — treating as outdated"),
              std::string::npos);
}

TEST(DaemonProbe, ShippedBinaryMustBeLargeEnough) {
    test::TempEnv env;
    const auto bin = env.root() / "app" / "binaries";
    fs::create_directories(bin);
    EXPECT_FALSE(find_shipped_service_binary(env.root() / "app"));
    // One byte below the size that is accepted further down, so the limit lies at exactly 100,000
    // bytes.
    std::ofstream(bin / "velmora-service-small") << std::string(99'999, 'x');
    EXPECT_FALSE(find_shipped_service_binary(env.root() / "app"));
    std::ofstream(bin / "velmora-service-x86_64") << std::string(100'000, 'x');
    // Larger than the match but wrongly named: size alone does not qualify a file.
    std::ofstream(bin / "other-big") << std::string(200'000, 'x');
    EXPECT_EQ(find_shipped_service_binary(env.root() / "app"), bin / "velmora-service-x86_64");
}

TEST(DaemonProbe, CopyPutsCompleteFileInPlaceOrReportsLastFailure) {
    test::TempEnv env;
    DaemonProbeTimings t;
    t.copy_backoff_step = 10ms;
    const auto src = env.root() / "src-service";
    std::ofstream(src) << "new build";
    const auto target = env.support() / "svc" / "velmora-service.bin";
    ASSERT_TRUE(copy_service_binary_with_retries(src, target, 5, t));
    std::ifstream in(target);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "new build");
    // The temporary copy sits beside the target with its extension replaced, so
    // velmora-service.bin is built as velmora-service.updating.
    EXPECT_FALSE(fs::exists(env.support() / "svc" / "velmora-service.updating"));

    // A target that cannot be replaced (a non-empty folder): every rename
    // fails, the temporary copy stays until the next call.
    const auto blocked = env.support() / "svc" / "blocked.bin";
    fs::create_directories(blocked / "inside");
    auto st = copy_service_binary_with_retries(src, blocked, 3, t);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("rename after copy: ")) << st.error().text();
    EXPECT_TRUE(fs::exists(env.support() / "svc" / "blocked.updating"));
    const auto log = test::captured_text_log();
    EXPECT_NE(log.find("[daemon_manager] rename attempt 1/3 failed: "), std::string::npos);
    EXPECT_NE(log.find("[daemon_manager] rename attempt 2/3 failed: "), std::string::npos);

    // With zero attempts nothing is tried, so there is no last failure to report and a fixed text
    // is returned.
    EXPECT_EQ(copy_service_binary_with_retries(src, target, 0, t).error().text(), "copy exhausted retries");
    EXPECT_TRUE(copy_service_binary_with_retries(env.root() / "nope", target, 1, t)
                    .error()
                    .text()
                    .starts_with("copy: "));
}

}  // namespace
}  // namespace velmora::daemon
