// The tunnel supervision with a tunnel client script of the test's own: the
// address it prints is published and announced to a cloud API of the test's
// own (HTTPS on 127.0.0.1), a rate-limit line holds the restart back, stop
// kills the client's whole process group, and the stale sweep ends only
// children this program recorded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>

#include "core/runtime.hpp"
#include "platform/process/group_child.hpp"
#include "remote/tunnel_registration.hpp"
#include "remote/tunnel_supervisor.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/https_stub.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"

namespace velmora::remote {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* kUrlLine =
    "2026-01-01T00:00:00Z INF |  https://quiet-fox-1.trycloudflare.com                   |";

fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body,
                      mode_t mode = 0700) {
    const fs::path p = dir / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), mode);
    return p;
}

using velmora::test::read_text;

bool gone(int pid) {
    // A killed child not yet reaped by its new parent counts as gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    return text.empty() || text.find(") Z ") != std::string::npos;
}

TEST(TunnelUrl, TheAddressIsTakenFromTheClientsBoxedLine) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {kUrlLine, "https://quiet-fox-1.trycloudflare.com"},
        {"INF |https://a.trycloudflare.com/stream/x/|", "https://a.trycloudflare.com"},
        {"INF https://a.trycloudflare.com\xC2\xA0next", "https://a.trycloudflare.com"},
        {"INF https://example.com/", std::nullopt},
        {"INF Requesting new quick Tunnel on trycloudflare.com...", std::nullopt},
    };
    for (const auto& [line, url] : cases)
        EXPECT_EQ(extract_tunnel_url(line, ".trycloudflare.com"), url) << line;
}

TEST(TunnelClient, OnlyTheConfiguredProgramOfThisUserRunsAndOnlyWhenOthersCannotWriteIt) {
    velmora::test::TempEnv env;
    const auto good = write_script(env.root(), "good", "exit 0\n");
    const auto shared = write_script(env.root(), "shared", "exit 0\n", 0775);
    const std::pair<std::string, std::string> cases[] = {
        {"", kNoTunnelClientText},
        {"good", "tunnel client refused: good is not an absolute path"},
        {shared.string(), "tunnel client refused: " + shared.string() + " is writable by others"},
        {(env.root() / "missing").string(), "tunnel client not found: " + (env.root() / "missing").string()},
        {env.root().string(), "tunnel client refused: " + env.root().string() + " is not a file"},
        {good.string(), ""},
    };
    for (const auto& [path, error] : cases) {
        auto ok = check_tunnel_client(path);
        EXPECT_EQ(ok ? "" : ok.error().text(), error) << path;
    }
}

// A folder someone else can change could have the program replaced under
// it; a sticky shared folder (as /tmp) keeps each user's files their own.
TEST(TunnelClient, AProgramInAFolderOthersCanChangeIsRefused) {
    velmora::test::TempEnv env;
    const std::tuple<std::string, mode_t, bool> folders[] = {
        {"private", 0700, true},
        {"shared", 0777, false},
        {"group", 0770, false},
        {"sticky", 01777, true},
    };
    for (const auto& [name, mode, accepted] : folders) {
        const fs::path dir = env.root() / name;
        fs::create_directories(dir);
        const auto client = write_script(dir, "client", "exit 0\n");
        ::chmod(dir.c_str(), mode);
        auto ok = check_tunnel_client(client.string());
        EXPECT_EQ(ok.has_value(), accepted) << name;
        if (!accepted) {
            EXPECT_EQ(ok.error().text(), "tunnel client refused: " + client.string() + " lies in " +
                                             dir.string() + ", which others can change");
        }
    }
    // A link is judged by the folders it lies in as well as by its target's:
    // someone who can change the link's folder can point it elsewhere.
    const fs::path good = env.root() / "private" / "client";
    fs::create_symlink(good, env.root() / "shared" / "to-good");
    fs::create_symlink(good, env.root() / "sticky" / "to-good");
    fs::create_symlink(good, env.root() / "private" / "to-good");
    fs::create_symlink(env.root() / "shared" / "to-good", env.root() / "private" / "via-shared");
    fs::create_symlink(env.root() / "shared", env.root() / "private" / "shared-dir");
    fs::create_symlink("../private/client", env.root() / "sticky" / "relative");
    const std::pair<fs::path, std::string> links[] = {
        {env.root() / "shared" / "to-good", "shared"},
        {env.root() / "private" / "via-shared", "shared"},  // a link on the way through one
        {env.root() / "private" / "shared-dir" / "to-good", "shared"},
        {env.root() / "private" / "to-good", ""},
        {env.root() / "sticky" / "to-good", ""},
        {env.root() / "sticky" / "relative", ""},
    };
    for (const auto& [link, folder] : links) {
        auto ok = check_tunnel_client(link.string());
        EXPECT_EQ(ok ? "" : ok.error().text(),
                  folder.empty() ? ""
                                 : "tunnel client refused: " + link.string() + " lies in " +
                                       (env.root() / folder).string() + ", which others can change")
            << link;
    }
}

// The child runs the file that was checked: one put in its place after the
// check never runs.
TEST(TunnelClient, TheCheckedFileIsTheOneThatRuns) {
    velmora::test::TempEnv env;
    const auto client = write_script(env.root(), "client", "echo checked >&2\n");
    auto checked = open_tunnel_client(client.string());
    ASSERT_TRUE(checked);
    const auto swapped = write_script(env.root(), "swapped", "echo swapped >&2\n");
    fs::rename(swapped, client);
    auto child = platform::spawn_group_child({client.string(), "tunnel"}, checked->fd());
    ASSERT_TRUE(child);
    std::string err;
    char buf[256];
    for (ssize_t n; (n = ::read(child->stderr_fd, buf, sizeof buf)) > 0;)
        err.append(buf, static_cast<std::size_t>(n));
    ::close(child->stderr_fd);
    int status = 0;
    ::waitpid(child->pid, &status, 0);
    EXPECT_EQ(err, "checked\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Its owner re-points a link between a program in a private folder and one
// in a folder others can change while the check runs: a client the check
// passes is always the private one, and the check did see both targets.
TEST(TunnelClient, ALinkFlippedDuringTheCheckNeverYieldsTheRefusedProgram) {
    velmora::test::TempEnv env;
    fs::create_directories(env.root() / "private");
    fs::create_directories(env.root() / "shared");
    const auto safe = write_script(env.root() / "private", "client", "exit 0\n");
    const auto refused = write_script(env.root() / "shared", "client", "exit 0\n");
    ::chmod((env.root() / "shared").c_str(), 0777);
    struct stat refused_st {};
    ASSERT_EQ(::stat(refused.c_str(), &refused_st), 0);
    const fs::path link = env.root() / "private" / "current";
    fs::create_symlink(safe, link);
    std::atomic<bool> done{false};
    std::thread flipper([&] {
        const fs::path next = env.root() / "private" / "next";
        for (bool to_refused = true; !done; to_refused = !to_refused) {
            std::error_code ec;
            fs::create_symlink(to_refused ? refused : safe, next, ec);
            fs::rename(next, link, ec);
        }
    });
    int passed = 0, wrong = 0, refusals = 0;
    for (int i = 0; i < 20000; ++i) {
        auto file = open_tunnel_client(link.string());
        if (!file) {
            ++refusals;
            continue;
        }
        ++passed;
        struct stat st {};
        if (::fstat(file->fd(), &st) == 0 && st.st_ino == refused_st.st_ino && st.st_dev == refused_st.st_dev)
            ++wrong;
    }
    done = true;
    flipper.join();
    EXPECT_EQ(wrong, 0) << passed << " passed";
    EXPECT_GT(passed, 0);
    EXPECT_GT(refusals, 0);
}

// Without a set path the client is the extracted copy, else one beside the
// program (copied there first), else the first on PATH that answers
// --version, whose full path is what runs; else the tunnel is disabled.
TEST(TunnelClientSearch, TheCopyThenBesideTheProgramThenPathThenNone) {
    velmora::test::TempEnv env;
    const fs::path data = env.root() / "data" / "Velmora";
    const fs::path program = env.root() / "program";
    const fs::path bin = env.root() / "bin";
    const fs::path empty_bin = env.root() / "empty-bin";
    for (const auto& d : {program, bin, empty_bin}) fs::create_directories(d);
    const std::string version = "echo 'cloudflared version 2099.1.0 (stand-in)'\n";
    write_script(bin, kTunnelClientName, version);
    const TunnelClientSearch everywhere{data, {program}, empty_bin.string() + ":" + bin.string()};
    const TunnelClientSearch nowhere{data, {program}, empty_bin.string()};
    constexpr auto wait = 10s;

    // On PATH: the full path of the first one found, not the bare name.
    EXPECT_EQ(resolve_tunnel_client(everywhere, wait), (bin / kTunnelClientName).string());
    EXPECT_NE(velmora::test::captured_text_log().find(
                  "[Tunnel] using system cloudflared: cloudflared version 2099.1.0 (stand-in)"),
              std::string::npos);
    // One in a folder others can change is refused before it is ever run,
    // and the next entry is tried.
    const fs::path shared_bin = env.root() / "shared-bin";
    fs::create_directories(shared_bin);
    write_script(shared_bin, kTunnelClientName, "touch " + (env.root() / "ran").string() + "\n");
    ::chmod(shared_bin.c_str(), 0777);
    EXPECT_EQ(resolve_tunnel_client({data, {program}, shared_bin.string() + ":" + bin.string()}, wait),
              (bin / kTunnelClientName).string());
    EXPECT_NE(
        velmora::test::captured_text_log().find(
            "[Tunnel] tunnel client refused: " + (shared_bin / kTunnelClientName).string() + " lies in " +
            shared_bin.string() + ", which others can change — trying the next PATH entry"),
        std::string::npos);
    EXPECT_FALSE(fs::exists(env.root() / "ran"));
    // A PATH client whose --version fails is no client.
    write_script(bin, kTunnelClientName, "exit 3\n");
    auto none = resolve_tunnel_client(everywhere, wait);
    EXPECT_EQ(none ? "" : none.error().text(), kTunnelClientNotFoundText);
    none = resolve_tunnel_client(nowhere, wait);
    EXPECT_EQ(none ? "" : none.error().text(), kTunnelClientNotFoundText);
    EXPECT_NE(velmora::test::captured_text_log().find(
                  "[Tunnel] cloudflared binary not found — checked Application Support, bundled sidecar (" +
                  program.string() + "), and system PATH. Run download-cloudflared before building."),
              std::string::npos);
    EXPECT_FALSE(fs::exists(data));

    // Beside the program: copied to the data folder, which is used from then on.
    write_script(program, kTunnelClientName, "echo sidecar\n");
    EXPECT_EQ(resolve_tunnel_client(nowhere, wait), (data / kTunnelClientName).string());
    EXPECT_EQ(read_text(data / kTunnelClientName), read_text(program / kTunnelClientName));
    EXPECT_TRUE(check_tunnel_client((data / kTunnelClientName).string()));
    EXPECT_NE(velmora::test::captured_text_log().find("[Tunnel] extraction complete: " +
                                                      (data / kTunnelClientName).string()),
              std::string::npos);
    fs::remove(program / kTunnelClientName);
    EXPECT_EQ(resolve_tunnel_client(nowhere, wait), (data / kTunnelClientName).string());
    EXPECT_NE(velmora::test::captured_text_log().find("[Tunnel] using extracted binary: " +
                                                      (data / kTunnelClientName).string()),
              std::string::npos);
}

struct CloudApi {
    struct Seen {
        std::string target, headers, body;
    };
    std::vector<Seen> requests() {
        std::lock_guard lk(mutex);
        return seen;
    }
    std::mutex mutex;
    std::vector<Seen> seen;
    velmora::test::HttpsStub stub{[this](const velmora::test::HttpsStub::Request& r) {
        std::lock_guard lk(mutex);
        seen.push_back({r.target, r.headers, r.body});
        return velmora::test::HttpsStub::Response{r.target == "/api/peers/register" ? 204 : 401, "{}"};
    }};
};

TEST(TunnelSupervisor, PublishesAndAnnouncesTheAddressAndStopKillsTheClientsGroup) {
    velmora::test::TempEnv env;
    CloudApi cloud;
    TunnelRegistrations registrations(
        RegistrationSettings{cloud.stub.base_url(), cloud.stub.ca_file().string()},
        RegistrationPeers{[] { return std::string("m-1"); },
                          [] { return std::optional<std::string>("acc-1"); }, [] { return true; },
                          [] { return std::string("host-1"); }, "11.0.280"});
    const auto dir = env.root();
    const auto client =
        write_script(dir, "tunnel-client",
                     "echo \"$@\" >> " + (dir / "starts").string() + "\nsleep 1000 &\necho $! > " +
                         (dir / "helper").string() +
                         "\necho 'INF Requesting new quick Tunnel on trycloudflare.com...' >&2\n"
                         "echo '" +
                         kUrlLine + "' >&2\nwait\n");
    core::Runtime runtime{"tunnel-test", 2, 1};
    TunnelSupervisor tunnel(
        runtime, TunnelSettings{client.string(), ".trycloudflare.com", env.support() / "tunnel.pids"},
        &registrations);
    auto slot = std::make_shared<proxy::TunnelUrlSlot>();
    std::mutex mutex;
    std::vector<std::string> published;
    ASSERT_TRUE(tunnel.start(48123, slot, [&](const std::string& url) {
        std::lock_guard lk(mutex);
        published.push_back(url);
    }));
    ASSERT_TRUE(velmora::test::eventually([&] { return cloud.requests().size() == 2; }));
    const auto pid = tunnel.child_pid();
    ASSERT_TRUE(pid);
    EXPECT_EQ(*slot->lock_or_error().value(), "https://quiet-fox-1.trycloudflare.com");
    {
        std::lock_guard lk(mutex);
        EXPECT_EQ(published, std::vector<std::string>{"https://quiet-fox-1.trycloudflare.com"});
    }
    EXPECT_EQ(read_text(dir / "starts"), "tunnel --url http://127.0.0.1:48123\n");
    // A second start reuses the running supervision.
    ASSERT_TRUE(tunnel.start(48123, slot));
    EXPECT_EQ(tunnel.child_pid(), pid);

    auto requests = cloud.requests();
    std::sort(requests.begin(), requests.end(), [](auto& a, auto& b) { return a.target < b.target; });
    EXPECT_EQ(requests[0].target, "/api/library/tunnel");
    EXPECT_EQ(requests[0].body,
              R"({"machine_id":"m-1","tunnel_url":"https://quiet-fox-1.trycloudflare.com"})");
    EXPECT_EQ(requests[1].target, "/api/peers/register");
    EXPECT_EQ(requests[1].body,
              R"({"app_version":"11.0.280","has_local_library":true,"machine_id":"m-1",)"
              R"("machine_name":"host-1","tunnel_url":"https://quiet-fox-1.trycloudflare.com"})");
    for (const auto& r : requests)
        EXPECT_NE(r.headers.find("Authorization: Bearer acc-1"), std::string::npos);
    ASSERT_TRUE(velmora::test::eventually([&] {
        const auto log = velmora::test::captured_text_log();
        return log.find("[Peers] registered (machine_id_len=3)") != std::string::npos &&
               log.find("[Tunnel] Tessolan registration returned 401 (has_auth=true)") != std::string::npos;
    }));
    EXPECT_EQ(velmora::test::captured_text_log().find("acc-1"), std::string::npos);

    const int helper = std::stoi(read_text(dir / "helper"));
    tunnel.stop();
    EXPECT_FALSE(tunnel.running());
    EXPECT_FALSE(tunnel.child_pid());
    EXPECT_FALSE(*slot->lock_or_error().value());
    EXPECT_TRUE(velmora::test::eventually([&] { return gone(*pid) && gone(helper); }));
    EXPECT_EQ(read_text(env.support() / "tunnel.pids"), "");
}

TEST(TunnelSupervisor, ARateLimitedRunWaitsTheLongDelayAndStopEndsTheWait) {
    velmora::test::TempEnv env;
    const auto client = write_script(env.root(), "limited", "echo 'ERR 429 Too Many Requests' >&2\nexit 1\n");
    core::Runtime runtime{"tunnel-test", 2, 1};
    TunnelTimings timings;
    timings.rate_limited_backoff = 3600s;
    TunnelSupervisor tunnel(runtime,
                            TunnelSettings{client.string(), ".trycloudflare.com", env.support() / "t.pids"},
                            nullptr, timings);
    ASSERT_TRUE(tunnel.start(48124, std::make_shared<proxy::TunnelUrlSlot>()));
    ASSERT_TRUE(velmora::test::eventually([] {
        return velmora::test::captured_text_log().find("[Tunnel] restarting in 3600s (backoff=3600s)") !=
               std::string::npos;
    }));
    const auto log = velmora::test::captured_text_log();
    EXPECT_NE(log.find("[Tunnel] tunnel client rate limited — backing off"), std::string::npos);
    EXPECT_NE(log.find("[Tunnel] tunnel client: ERR 429 Too Many Requests"), std::string::npos);
    tunnel.stop();
    EXPECT_FALSE(tunnel.running());
}

// How many times `what` occurs in `text` from `from` on.
std::size_t count_of(const std::string& text, const std::string& what, std::size_t from) {
    std::size_t n = 0;
    for (auto at = text.find(what, from); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// The end of a scripted client: its address line, then it stays.
std::string address_then_stay(const std::string& url) {
    return "echo 'INF |  " + url + "  |' >&2\nexec sleep 1000\n";
}

// The supervision of a scripted client, on a runtime of its own.
struct ScriptedTunnel {
    ScriptedTunnel(const fs::path& client, const fs::path& pids, TunnelTimings timings, std::uint16_t port)
        : tunnel(runtime, TunnelSettings{client.string(), ".trycloudflare.com", pids}, nullptr, timings) {
        started = tunnel.start(port, slot).has_value();
    }
    std::optional<std::string> address() { return *slot->lock_or_error().value(); }
    core::Runtime runtime{"tunnel-test", 2, 1};
    TunnelSupervisor tunnel;
    std::shared_ptr<proxy::TunnelUrlSlot> slot = std::make_shared<proxy::TunnelUrlSlot>();
    bool started = false;
};

// A line past the 8 KiB buffer is logged as its first 8 KiB and the address
// line after it is still read, from the same client, which lives on; a line
// that is not UTF-8 ends the reading, and the address after it is never seen.
TEST(TunnelSupervisor, ALongLineIsReadInPiecesAndALineThatIsNotTextEndsTheReading) {
    velmora::test::TempEnv env;
    const std::string long_line = "INF " + std::string(20000, 'x');
    const struct {
        std::string name, first_line;
        bool address_read;
    } cases[] = {
        {"long", long_line, true},
        {"not-text", "INF caf\351 n\377t text", false},
    };
    for (const auto& c : cases) {
        const std::string url = "https://" + c.name + "-line-1.trycloudflare.com";
        const auto client = write_script(
            env.root(), c.name,
            "printf '%s\\n' \"$(printf '" + c.first_line + "')\" >&2\n" + address_then_stay(url));
        const std::size_t from = velmora::test::captured_text_log().size();
        TunnelTimings timings;
        timings.first_backoff = 3600s;
        ScriptedTunnel run(client, env.support() / "t.pids", timings, 48125);
        ASSERT_TRUE(run.started);
        ASSERT_TRUE(velmora::test::eventually([&] { return run.tunnel.child_pid().has_value(); })) << c.name;
        const int pid = *run.tunnel.child_pid();
        if (c.address_read) {
            EXPECT_TRUE(velmora::test::eventually([&] { return run.address() == url; }))
                << c.name << "\n"
                << velmora::test::captured_text_log().substr(from);
            const std::string log = velmora::test::captured_text_log();
            EXPECT_NE(log.find("[Tunnel] tunnel client: " + long_line.substr(0, 8192) + "\n", from),
                      std::string::npos);
            EXPECT_EQ(run.tunnel.child_pid(), pid);
            EXPECT_FALSE(gone(pid));
            EXPECT_EQ(log.find("[Tunnel] tunnel client exited", from), std::string::npos) << log.substr(from);
        } else {
            // The reading ended: the client's own end comes only from the stop.
            ::kill(pid, SIGTERM);
            EXPECT_TRUE(velmora::test::eventually([&] {
                return velmora::test::captured_text_log().find("[Tunnel] tunnel client exited", from) !=
                       std::string::npos;
            })) << c.name;
            EXPECT_FALSE(run.address());
            EXPECT_EQ(velmora::test::captured_text_log().find("[Tunnel] URL acquired", from),
                      std::string::npos);
        }
        run.tunnel.stop();
    }
}

// A client flooding its output with one line (its time and count aside) is
// logged once for it; the lines of other shapes around it are each logged.
TEST(TunnelSupervisor, AFloodOfOneLineIsLoggedOnceBesideTheOthers) {
    velmora::test::TempEnv env;
    constexpr int kSent = 20000;
    const std::string url = "https://flood-1.trycloudflare.com";
    const auto client = write_script(
        env.root(), "flood",
        "echo 'INF Requesting new quick Tunnel on trycloudflare.com...' >&2\ni=0\nwhile [ $i -lt " +
            std::to_string(kSent) +
            " ]; do\n  echo \"2026-01-01T00:00:0$((i % 10))Z INF Retrying connection attempt=$i\"\n"
            "  i=$((i + 1))\ndone >&2\n" +
            address_then_stay(url));
    const std::size_t from = velmora::test::captured_text_log().size();
    TunnelTimings timings;
    timings.client_line_interval = 3600s;
    ScriptedTunnel run(client, env.support() / "f.pids", timings, 48126);
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(velmora::test::eventually([&] { return run.address() == url; }));
    const std::string log = velmora::test::captured_text_log();
    run.tunnel.stop();
    EXPECT_EQ(count_of(log, "INF Retrying connection attempt=", from), 1u) << kSent << " sent";
    EXPECT_EQ(count_of(log, "[Tunnel] tunnel client: INF Requesting new quick Tunnel", from), 1u);
    EXPECT_EQ(count_of(log, "[Tunnel] tunnel client: INF |  " + url, from), 1u);
}

TEST(TunnelSweep, EndsOnlyRecordedTunnelChildrenOfThisUser) {
    velmora::test::TempEnv env;
    const auto client = write_script(env.root(), "stale", "sleep 1000 &\nwait\n");
    auto stale = platform::spawn_group_child({client.string(), "tunnel", "--url", "http://127.0.0.1:1"});
    ASSERT_TRUE(stale);
    ::close(stale->stderr_fd);
    // Recorded too, but not a tunnel child: left alone.
    auto other = platform::spawn_group_child({"/bin/sleep", "1000"});
    ASSERT_TRUE(other);
    ::close(other->stderr_fd);
    const auto pids = env.support() / "tunnel.pids";
    std::ofstream(pids) << stale->pid << '\n' << other->pid << '\n';
    sweep_stale_tunnel_children(pids);
    int status = 0;
    EXPECT_TRUE(
        velmora::test::eventually([&] { return ::waitpid(stale->pid, &status, WNOHANG) == stale->pid; }));
    EXPECT_TRUE(WIFSIGNALED(status));
    if (!WIFSIGNALED(status)) platform::kill_group(stale->pid);
    EXPECT_EQ(::waitpid(other->pid, &status, WNOHANG), 0);
    ::kill(other->pid, SIGKILL);
    ::waitpid(other->pid, &status, 0);
    EXPECT_EQ(read_text(pids), "");
}

}  // namespace
}  // namespace velmora::remote
