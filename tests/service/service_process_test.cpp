// The background service as the desktop program starts it: the version
// answer, one instance per support folder, a stale pid file cleaned, the
// request socket's commands, the hand-off at prepare_shutdown, the catalog
// it opens and walks, and the local API's catalog routes it answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "auth/credentials.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/state_file.hpp"
#include "daemon/service_files.hpp"
#include "daemon/service_source.hpp"
#include "engine/db/migration_lock.hpp"
#include "engine/db/sqlite.hpp"
#include "platform/autostart/autostart.hpp"
#include "service_rig.hpp"
#include "support/audio_fixtures.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/https_stub.hpp"
#include "support/own_network.hpp"
#include "support/temp_env.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Sends one command on a connection of its own and checks that the reply ends with a newline.
// Failures are returned as JSON strings rather than thrown, so they show up as a mismatch in the
// caller's comparison, and a polling caller can simply ask again.
core::Json ask_json(const std::string& line) {
    auto reply = test::ask_socket(test::service_socket_path(), line + "\n");
    if (!reply) return core::Json("no reply");
    EXPECT_TRUE(reply->ends_with("\n")) << *reply;
    return core::parse_json(*reply).value_or(core::Json("unparsable: " + *reply));
}

using test::ServiceEnv;

// Runs both spellings of the flag first and looks at the folders afterwards, so anything either
// run had created would be found.
TEST(IntegrationServiceProcess, VersionQueryPrintsTheLineAndCreatesNothing) {
    test::TempEnv env;
    for (const char* arg : {"--version", "-V"}) {
        auto r = test::run_tool({VELMORA_SERVICE_BIN, arg});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "velmora-service 11.0.280\n");
        EXPECT_EQ(r.err, "");
    }
    std::error_code ec;
    // With an error code, is_empty returns false for a missing folder instead of throwing. The
    // second half accepts that case: the folder may be empty or absent, but not hold anything.
    EXPECT_TRUE(fs::is_empty(env.support(), ec) || !fs::exists(env.support()));
    EXPECT_FALSE(fs::exists(core::logs_dir()));
    EXPECT_FALSE(fs::exists(env.root() / "runtime" / "velmora"));
}

// Three processes share one support folder. The second meets a living holder and must leave
// without touching its files; the third meets the files of a killed one and must take them over.
TEST(IntegrationServiceProcess, ASecondStartExitsAsADuplicateAndAStaleLockIsCleanedAtTheNextStart) {
    ServiceEnv s;
    auto first = std::make_unique<test::ServiceProcess>();
    ASSERT_TRUE(first->log_shows("[Service] all services running")) << first->own_log();
    // Two files hold the same pid: service.lock, which the service removes at a clean exit, and
    // service.instance.lock, whose holder decides which process may run.
    EXPECT_EQ(test::read_text(s.env.support() / "service.lock"), std::to_string(first->pid()));
    EXPECT_EQ(test::read_text(s.env.support() / "service.instance.lock"), std::to_string(first->pid()));

    test::ServiceProcess second;
    // Losing to a running instance is an ordinary outcome, so the exit code is 0 and only the log
    // tells it from a normal run.
    EXPECT_EQ(second.wait_exit(), 0);
    const auto dup = second.own_log();
    EXPECT_NE(
        dup.find("[ServiceInstance] service_instance_lock_lost holder_pid=" + std::to_string(first->pid())),
        std::string::npos)
        << dup;
    EXPECT_NE(dup.find("[ServiceInstance] service_duplicate_instance_exit holder_pid=" +
                       std::to_string(first->pid()) + " exiting_pid=" + std::to_string(second.pid())),
              std::string::npos);
    EXPECT_NE(dup.find("reason=service_duplicate_instance_exit"), std::string::npos) << dup;
    // The duplicate has to give up before it reaches the pid file. Had it written its own pid
    // there, the file would name a process that has already gone while the first service still
    // runs.
    EXPECT_EQ(dup.find("[Daemon] lockfile written"), std::string::npos);
    EXPECT_EQ(test::read_text(s.env.support() / "service.lock"), std::to_string(first->pid()));

    // Kept before the kill, because the third start is expected to name this pid in its log. The
    // hard kill gives the service no chance to clean up, which is what leaves service.lock behind.
    const auto dead = first->pid();
    first->kill_hard();
    ASSERT_TRUE(fs::exists(s.env.support() / "service.lock"));
    test::ServiceProcess third;
    ASSERT_TRUE(third.log_shows("[Service] all services running")) << third.own_log();
    EXPECT_NE(third.own_log().find("[Daemon] removing stale lockfile for dead pid=" + std::to_string(dead)),
              std::string::npos)
        << third.own_log();
    EXPECT_EQ(test::read_text(s.env.support() / "service.lock"), std::to_string(third.pid()));
    // A shorter pid leaves no digits of the longer one behind.
    EXPECT_EQ(test::read_text(s.env.support() / "service.instance.lock"), std::to_string(third.pid()));
}

// A pid file naming a live process that is not a service: that process is
// left alone and the file replaced. During a hand-off a new start waits
// for the old service to let go of the lock instead of exiting.
TEST(IntegrationServiceProcess, AForeignPidIsLeftAloneAndAHandOffStartWaitsForTheOldService) {
    // This test's own process serves as the foreign pid: it is certainly alive for the whole test
    // and is not the service. The file must be in place before the first start, which reads it.
    ServiceEnv s;
    fs::create_directories(s.env.support());
    ASSERT_TRUE(core::write_file_atomic(s.env.support() / "service.lock", std::to_string(::getpid())));
    auto old = std::make_unique<test::ServiceProcess>();
    ASSERT_TRUE(old->log_shows("[Service] all services running")) << old->own_log();
    EXPECT_NE(old->own_log().find("[Daemon] lockfile pid=" + std::to_string(::getpid()) +
                                  " is not velmora-service — removing stale lockfile"),
              std::string::npos)
        << old->own_log();
    EXPECT_EQ(test::read_text(s.env.support() / "service.lock"), std::to_string(old->pid()));

    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The record is stamped with the present time in milliseconds and names this living process as
    // its initiator. It is written while the old service runs and before the next one starts,
    // since that start is the one that must see it.
    const core::Json handoff{
        {"phase", "handoff"}, {"started_ms", now_ms}, {"initiator_pid", ::getpid()}, {"reason", "update"}};
    ASSERT_TRUE(core::write_file_atomic(s.env.support() / "instance_handoff.json", handoff.dump()));
    test::ServiceProcess next;
    // The new start keeps trying while the old one holds the lock.
    ASSERT_TRUE(next.log_shows("[Service] Background service pid=")) << next.own_log();
    // Without the hand-off record this start would have ended as a duplicate, as in the test
    // above. The check comes after the log line, so the process is known to have got going.
    EXPECT_FALSE(next.exited());
    // The old service still owns the socket here, so it is the one that receives the request and
    // exits; the waiting one then takes the instance lock.
    EXPECT_EQ(ask_json("prepare_shutdown"), (core::Json{{"draining", true}, {"ok", true}}));
    EXPECT_EQ(old->wait_exit(), 0);
    ASSERT_TRUE(
        next.log_shows("[ServiceInstance] service_instance_lock_acquired pid=" + std::to_string(next.pid())))
        << next.own_log();
    EXPECT_EQ(next.own_log().find("service_duplicate_instance_exit"), std::string::npos);
    ASSERT_TRUE(next.log_shows("[Service] all services running")) << next.own_log();
    // The same socket path now answers for the new process. Its handoff flag is true because it
    // started during a hand-off; a plain start reports false, as the table in the next test
    // expects.
    EXPECT_EQ(ask_json("instance").value("pid", 0), static_cast<int>(next.pid()));
    EXPECT_EQ(ask_json("instance").value("handoff", false), true);
}

// Works through the commands on one running service and asks for the shutdown last, because
// everything after it is read from the log, the cloud stub and the files that remain.
TEST(IntegrationServiceProcess, EverySocketCommandAnswersItsReplyAndPrepareShutdownHandsOver) {
    ServiceEnv s;
    test::ServiceProcess svc;
    ASSERT_TRUE(svc.log_shows("[IPC] listening on named pipe")) << svc.own_log();
    ASSERT_TRUE(test::eventually([&] { return svc.proxy_port() != 0; }));
    const auto pid = static_cast<int>(svc.pid());
    const auto port = static_cast<int>(svc.proxy_port());
    const auto endpoint = test::service_socket_path();
    // The mask drops any special bits, so the comparison is on the nine permission bits alone:
    // read and write for the owner and nothing for anybody else.
    EXPECT_EQ(fs::status(endpoint).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Pairs a request with its whole expected reply. The rows fix the parsing rules: blanks and a
    // carriage return around a command are ignored, case counts, and extra words make it unknown.
    // A relay_event needs a JSON object with a string "event" and nothing after it, while
    // "payload" may be null or absent.
    struct Case {
        std::string request;
        core::Json reply;
    } cases[] = {
        {"ping", {{"pong", true}}},
        {" ping \r", {{"pong", true}}},
        {"PING", {{"error", "unknown command"}}},
        {"status now", {{"error", "unknown command"}}},
        {"", {{"error", "unknown command"}}},
        {"subscribe_events", {{"error", "subscribe_events unsupported on named pipe"}}},
        {R"(relay_event {"event":"renderer-track-ended","payload":{"rendererId":"x"}})",
         {{"relayed", true}, {"subscribers", false}}},
        {R"(relay_event   {"event":"e"})", {{"relayed", true}, {"subscribers", false}}},
        {R"(relay_event {"event":"e","payload":null})", {{"relayed", true}, {"subscribers", false}}},
        {R"(relay_event {"payload":{}})", {{"error", "unknown command"}}},
        {R"(relay_event {"event":7})", {{"error", "unknown command"}}},
        {R"(relay_event ["e"])", {{"error", "unknown command"}}},
        {R"(relay_event {"event":"e"} x)", {{"error", "unknown command"}}},
        {"status",
         {{"authenticated", false},
          {"pid", pid},
          {"proxy_port", port},
          {"renderers", 0},
          {"running", true},
          {"tunnel_active", false}}},
        {"instance",
         {{"handoff", false}, {"ok", true}, {"pid", pid}, {"role", "service"}, {"version", "11.0.280"}}},
        {"renderers", {{"renderers", core::Json::array()}}},
        {"tunnel_url", {{"tunnel_url", nullptr}}},
        {"auth_reload", {{"ok", true}, {"refresh_fp", nullptr}, {"session_dead", false}}},
        {"clear_credentials", {{"ok", true}}},
    };
    for (const auto& c : cases) EXPECT_EQ(ask_json(c.request), c.reply) << c.request;
    const auto version = ask_json("version");
    EXPECT_EQ(version.size(), 2u);
    EXPECT_EQ(version.value("version", ""), "11.0.280");
    // The value changes from build to build, so only its shape is checked: seven lowercase
    // hexadecimal digits.
    const auto sha = version.value("git_sha", "");
    EXPECT_EQ(sha.size(), 7u);
    EXPECT_EQ(sha.find_first_not_of("0123456789abcdef"), std::string::npos) << sha;
    // Without stored credentials there is no token to give.
    const auto token = ask_json("ensure_fresh_token");
    // The wording of the error is left open, but it must be the only field, so no token field can
    // slip in beside it.
    EXPECT_EQ(token.size(), 1u);
    EXPECT_TRUE(token["error"].is_string()) << token;
    // Only the first line of a connection is answered; the bytes are compact.
    EXPECT_EQ(test::ask_socket(endpoint, "ping\nstatus\n"), std::string("{\"pong\":true}\n"));
    // A client that closes without a byte gets nothing.
    EXPECT_EQ(test::ask_socket(endpoint, ""), std::nullopt);

    // The marker the desktop program's probe looks for goes at exit.
    fs::create_directories(s.env.support());
    // The unnamed stream creates the file and closes it at the end of the statement, so the marker
    // is on disk before the shutdown is requested.
    std::ofstream(s.env.support() / "velmora.sock") << "";
    EXPECT_EQ(ask_json("prepare_shutdown"), (core::Json{{"draining", true}, {"ok", true}}));
    EXPECT_EQ(svc.wait_exit(), 0);
    EXPECT_FALSE(fs::exists(s.env.support() / "velmora.sock"));
    const auto log = svc.own_log();
    // This loop only checks that each line is present, in whatever order; the one order that
    // matters is compared below.
    for (const char* line :
         {"[ServiceShutdown] prepare reason=ipc_prepare_shutdown",
          "[local-core] prepare_service_shutdown_for_handoff — releasing catalog handles",
          "[Service] prepare_shutdown received", "[Service] shutting down...",
          "[Peers] unregistered (machine_id=", "[Daemon] lockfile removed", "[Service] shutdown complete",
          "reason=service_normal_shutdown detail=run_service_returned"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // Catalog handles must be released before the general shutdown begins. A text that is not
    // found gives npos, the largest position, so this comparison means something only together
    // with the presence checks above.
    EXPECT_LT(log.find("prepare_service_shutdown_for_handoff"), log.find("[Service] shutting down..."));
    // A stop that was asked for is no error.
    std::istringstream lines(log);
    // The log is split into lines so that the level and the exit reason are matched within the
    // same line. Each match adds 1, so the expected result is one INFO line and no ERROR line.
    int info = 0, error = 0;
    for (std::string l; std::getline(lines, l);)
        if (l.find("[exit] reason=service_normal_shutdown") != std::string::npos) {
            info += l.find(" INFO [") != std::string::npos;
            error += l.find(" ERROR [") != std::string::npos;
        }
    EXPECT_EQ(info, 1) << log;
    EXPECT_EQ(error, 0) << log;
    // Without credentials or a tunnel the run makes a single call to the cloud, the unregister at
    // shutdown. The ASSERT stops the test before an empty list is indexed.
    ASSERT_EQ(s.cloud.request_count(), 1u);
    const auto unregister = s.cloud.requests().at(0);
    EXPECT_EQ(unregister.method, "DELETE");
    EXPECT_EQ(unregister.header("authorization"), std::nullopt);
    // A body that does not parse becomes a null JSON value, whose "machine_id" is not a string, so
    // it fails the check like a missing field does.
    EXPECT_EQ(core::parse_json(unregister.body).value_or(core::Json())["machine_id"].is_string(), true);
    EXPECT_FALSE(fs::exists(s.env.support() / "service.lock"));
    EXPECT_FALSE(fs::exists(endpoint));
    // With an error code a missing folder gives an empty loop instead of an exception. In an
    // existing one, no file with "migrate" or "scan" in its name may be left after the exit.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(s.env.support() / "local-core", ec))
        EXPECT_TRUE(e.path().filename().string().find("migrate") == std::string::npos &&
                    e.path().filename().string().find("scan") == std::string::npos)
            << e.path();
}

// The service runs its own tunnel client once its proxy listens: the
// address is what the socket (and so the heartbeat's slot) holds, it is
// announced to the cloud, and the client ends with the service.
TEST(IntegrationServiceProcess, RunsItsOwnTunnelAnnouncesItsAddressAndEndsItAtShutdown) {
    // The cloud's routes are set before the service starts, so its first announcement and
    // registration already find an answer.
    ServiceEnv s;
    for (const char* path : {"/api/library/tunnel", "/api/peers/register"})
        s.cloud.route("POST", path, [](const test::HttpServerRequest&) {
            return test::HttpServerResponse::json(200, "{}");
        });
    const fs::path client = s.env.root() / "tunnel-client";
    std::ofstream(client) << "#!/bin/sh\necho 'INF |  https://quiet-fox-9.trycloudflare.com  |' >&2\n"
                             "exec sleep 1000\n";
    fs::permissions(client, fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("VELMORA_TUNNEL_CLIENT", client.c_str(), 1);
    test::ServiceProcess svc;
    ::unsetenv("VELMORA_TUNNEL_CLIENT");
    ASSERT_TRUE(svc.log_shows("[Service] all services running")) << svc.own_log();

    const core::Json url{{"tunnel_url", "https://quiet-fox-9.trycloudflare.com"}};
    ASSERT_TRUE(test::eventually([&] { return ask_json("tunnel_url") == url; })) << svc.own_log();
    EXPECT_EQ(ask_json("status").value("tunnel_active", false), true);
    // The socket may show the address before the announcement has reached the cloud, so the
    // request is waited for separately.
    ASSERT_TRUE(test::eventually([&] {
        for (const auto& r : s.cloud.requests())
            if (r.path == "/api/library/tunnel") return true;
        return false;
    })) << svc.own_log();
    // There may be more than one announcement by now, and every one of them has to carry the
    // address the socket reported.
    for (const auto& r : s.cloud.requests())
        if (r.path == "/api/library/tunnel") {
            EXPECT_EQ(core::parse_json(r.body).value_or(core::Json())["tunnel_url"], url["tunnel_url"])
                << r.body;
        }
    // Read while the service runs, so that the pid is known when its end is checked. The ASSERT is
    // needed because stoi throws on an empty text; on a longer one it stops at the first character
    // that is not part of the number.
    const auto pids = test::read_text(s.env.support() / "service-tunnel-client.pids");
    ASSERT_FALSE(pids.empty());
    const int child = std::stoi(pids);

    EXPECT_EQ(ask_json("prepare_shutdown"), (core::Json{{"draining", true}, {"ok", true}}));
    EXPECT_EQ(svc.wait_exit(), 0);
    // An ended process keeps its /proc entry until its parent, or whichever process inherits it,
    // has collected its exit status, so the entry may outlive the service for a moment.
    EXPECT_TRUE(test::eventually([&] { return !fs::exists("/proc/" + std::to_string(child)); }));
}

// With no client set, the service staged as the desktop program stages it
// (a copy in the support folder, recording the shipped file it came from)
// finds one where a package user puts it: beside the desktop program or
// beside the shipped service (copied into the data folder), or on PATH (the
// file the lookup found is what runs, after entries it refuses or that do
// not answer --version in time, and without holding the service's start);
// or nowhere (the tunnel is disabled, saying so).
TEST(IntegrationServiceProcess, FindsItsTunnelClientBesideItsProgramsOrOnPathOrDisablesTheTunnel) {
    // One value for each place the client can be, including the two where an unusable PATH entry
    // comes before the good one. The whole setup below is derived from it.
    enum class Where { desktop_folder, shipped_folder, path_after_refused, path_after_silent, nowhere };
    struct Case {
        const char* name;
        Where where;
    };
    for (const Case c : {Case{"beside the desktop program", Where::desktop_folder},
                         Case{"beside the shipped service", Where::shipped_folder},
                         Case{"on PATH after a refused entry", Where::path_after_refused},
                         Case{"on PATH after one that does not answer", Where::path_after_silent},
                         Case{"nowhere", Where::nowhere}}) {
        SCOPED_TRACE(c.name);
        // Built anew for every case, so that a client copied into the data folder by one case
        // cannot be found by the next.
        ServiceEnv s;
        for (const char* path : {"/api/library/tunnel", "/api/peers/register"})
            s.cloud.route("POST", path, [](const test::HttpServerRequest&) {
                return test::HttpServerResponse::json(200, "{}");
            });
        // The installed layout: lib/velmora/{velmora, binaries/<service>}.
        const fs::path app = s.env.root() / "lib" / "velmora";
        const fs::path shipped = app / "binaries" / "velmora-service";
        const fs::path bin = s.env.root() / "bin";
        const fs::path first_bin = s.env.root() / "first-bin";
        for (const auto& d : {app / "binaries", bin, first_bin}) fs::create_directories(d);
        std::error_code ec;
        // A hard link avoids copying the program but cannot cross file systems, so the copy takes
        // over when the temporary folder lies on another one.
        fs::create_hard_link(VELMORA_SERVICE_BIN, shipped, ec);
        if (ec) fs::copy_file(VELMORA_SERVICE_BIN, shipped);
        const fs::path program = s.env.support() / "velmora-service";
        fs::copy_file(VELMORA_SERVICE_BIN, program);
        // Written before the start, because this record is what ties the copy in the support
        // folder to the shipped layout, where two of the cases put the client.
        daemon::record_service_source(shipped);

        const bool beside = c.where == Where::desktop_folder || c.where == Where::shipped_folder;
        // The two host names differ, so the address the service reports also shows which kind of
        // client was run.
        const std::string url =
            std::string("https://") + (beside ? "beside" : "path") + "-fox.trycloudflare.com";
        // Writes a shell script that runs `on_version` when asked for --version and otherwise acts
        // as the tunnel. `on_version` has to end in exit or exec, or the script would fall through
        // to the tunnel part. The stream closes with its statement; a script still open for
        // writing could not be executed.
        auto write_client = [&](const fs::path& dir, const std::string& on_version) {
            std::ofstream(dir / "cloudflared")
                << "#!/bin/sh\nif [ \"$1\" = --version ]; then " << on_version << "; fi\necho 'INF |  " << url
                << "  |' >&2\nexec sleep 1000\n";
            fs::permissions(dir / "cloudflared", fs::perms::owner_all, fs::perm_options::replace);
        };
        const std::string answers = "echo 'cloudflared version 2099.1.0'; exit 0";
        // For the last case this also yields `bin`, but nothing is written there, so the folder
        // stays empty.
        const fs::path client_dir = c.where == Where::desktop_folder   ? app
                                    : c.where == Where::shipped_folder ? app / "binaries"
                                                                       : bin;
        if (c.where != Where::nowhere) write_client(client_dir, answers);
        // Exists only if the refused client was executed, since creating it is the first thing
        // that script does when asked for its version.
        const fs::path ran = s.env.root() / "first-ran";
        if (c.where == Where::path_after_refused) {
            write_client(first_bin, "touch " + ran.string() + "; exit 0");
            // Mode 777 on the folder, not on the file, is what causes the refusal: whoever can
            // write to the folder can replace the file in it, however strict the file's own mode
            // is.
            fs::permissions(first_bin, fs::perms::all, fs::perm_options::replace);
        }
        // The script never answers, so the lookup has to reach its limit of 10000 ms before it
        // moves on to `bin`.
        if (c.where == Where::path_after_silent) write_client(first_bin, "exec sleep 1000");

        // The folder with the unusable client comes before `bin`, so the lookup meets it first.
        // The changed PATH is needed only while the process starts, since the child receives its
        // own copy of the environment.
        const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (first_bin.string() + ":" + bin.string() + ":/usr/bin:/bin").c_str(), 1);
        test::ServiceProcess svc({}, program);
        ::setenv("PATH", path.c_str(), 1);
        ASSERT_TRUE(svc.log_shows("[Service] all services running")) << svc.own_log();
        if (c.where != Where::nowhere) {
            ASSERT_TRUE(test::eventually([&] {
                return ask_json("tunnel_url") == core::Json{{"tunnel_url", url}};
            })) << svc.own_log();
            const auto log = svc.own_log();
            if (beside) {
                // What runs is the copy in the data folder, not the file beside the program: the
                // contents have to match and the logged command has to name the copy.
                const fs::path copy = s.env.root() / "data" / "Velmora" / "cloudflared";
                EXPECT_EQ(test::read_text(copy), test::read_text(client_dir / "cloudflared"));
                EXPECT_NE(log.find("[Tunnel] starting: " + copy.string() + " tunnel --url"),
                          std::string::npos)
                    << log;
            } else {
                EXPECT_NE(log.find("[Tunnel] using system cloudflared: cloudflared version 2099.1.0"),
                          std::string::npos);
                // The full path shows that the file found in `bin` was started, also in the cases
                // where an earlier entry of the same name was skipped.
                EXPECT_NE(log.find("[Tunnel] starting: " + (bin / "cloudflared").string() + " tunnel --url"),
                          std::string::npos)
                    << log;
            }
            if (c.where == Where::path_after_refused) {
                EXPECT_NE(log.find("[Tunnel] tunnel client refused: " + (first_bin / "cloudflared").string() +
                                   " lies in " + first_bin.string() +
                                   ", which others can change — trying the next PATH entry"),
                          std::string::npos)
                    << log;
                // The refusal comes before anything is run, so not even the --version question may
                // reach this client.
                EXPECT_FALSE(fs::exists(ran));
            }
            if (c.where == Where::path_after_silent) {
                // The position is kept so that the time-out can be compared with the end of the
                // start-up. It is checked for presence first, because a missing line would
                // otherwise pass as the later one.
                const auto silent = log.find("[Tunnel] " + (first_bin / "cloudflared").string() +
                                             " did not answer --version within 10000 ms");
                EXPECT_NE(silent, std::string::npos) << log;
                // The socket and the catalog were serving before the wait ended.
                EXPECT_LT(log.find("[Service] all services running"), silent) << log;
            }
        } else {
            // The search ends after the start.
            EXPECT_TRUE(svc.log_shows("[Tunnel] cloudflared binary not found — tunnel disabled"))
                << svc.own_log();
            // The default is true, so a reply without the field fails too.
            EXPECT_EQ(ask_json("status").value("tunnel_active", true), false);
        }
        EXPECT_EQ(ask_json("prepare_shutdown"), (core::Json{{"draining", true}, {"ok", true}}));
        EXPECT_EQ(svc.wait_exit(), 0);
    }
}

// A staged copy whose shipped file is gone (the package was removed) goes
// at its next start and says what it removed: its autostart entry only when
// the user had turned the service on.
TEST(IntegrationServiceProcess, ACopyWhoseProgramIsGoneRemovesItselfAndSaysWhatItRemoved) {
    for (const bool entry : {false, true}) {
        SCOPED_TRACE(entry ? "turned on at sign-in" : "never turned on");
        test::TempEnv env;
        const fs::path program = env.support() / "velmora-service";
        fs::copy_file(VELMORA_SERVICE_BIN, program);
        // This file is never created: recording a path with nothing behind it gives the state
        // after the package was removed.
        const fs::path shipped = env.root() / "lib" / "velmora" / "binaries" / "velmora-service";
        daemon::record_service_source(shipped);
        // The two rounds differ only in this entry, and the expected log text follows it:
        // "autostart entry and copy" when it was there, "copy" alone when it was not.
        if (entry) {
            ASSERT_TRUE(platform::write_autostart_entry(daemon::kServiceAutostartName, "Velmora", program));
        }
        test::ServiceProcess svc({}, program);
        EXPECT_EQ(svc.wait_exit(), 0);
        EXPECT_NE(svc.own_log().find(
                      "[Service] the program this copy was installed from is gone (" + shipped.string() +
                      "): " + (entry ? "autostart entry and copy" : "copy") + " removed, exiting"),
                  std::string::npos)
            << svc.own_log();
        // The service deletes its own program while running, which Linux allows because the open
        // file lives on until the process ends. The record goes as well. In the round without an
        // entry, the last check shows that none was created.
        EXPECT_FALSE(fs::exists(program));
        EXPECT_FALSE(fs::exists(daemon::service_source_record_path()));
        EXPECT_FALSE(fs::exists(platform::autostart_entry_path(daemon::kServiceAutostartName)));
    }
}

// The credential commands over the socket, against a hosted auth service of
// our own behind HTTPS: a fresh token from the stored credentials (rotated
// and persisted), the reload's fingerprint and the cleared credentials.
TEST(IntegrationServiceProcess, CredentialCommandsAnswerFromTheStoredCredentials) {
    ServiceEnv s;
    // Grants a single exchange: the token ending in 0000 yields the one ending in 0001, and any
    // other, the new one included, gets the 400. A second refresh would therefore fail visibly.
    test::HttpsStub hosted([](const test::HttpsStub::Request& r) {
        auto body = core::parse_json(r.body).value_or(core::Json());
        if (body.value("refresh_token", "") != "v1.refresh-token-0000")
            return test::HttpsStub::Response{400, R"({"error_code":"refresh_token_already_used"})"};
        return test::HttpsStub::Response{
            200, R"({"access_token":"access-1","refresh_token":"v1.refresh-token-0001"})"};
    });
    ::setenv("VELMORA_HOSTED_AUTH_BASE_URL", hosted.base_url().c_str(), 1);
    ::setenv("VELMORA_HOSTED_AUTH_CA_FILE", hosted.ca_file().c_str(), 1);
    ::setenv("VELMORA_HOSTED_AUTH_API_KEY", "test-key", 1);
    const core::Json creds{
        {"refresh_token", "v1.refresh-token-0000"}, {"user_id", "user-1"}, {"email", "a@b"}};
    // The file has to exist before the start, because the service loads it then and logs the user
    // it found, which is checked below.
    ASSERT_TRUE(core::write_file_atomic(s.env.support() / "auth.json", creds.dump(),
                                        core::StateFileOptions{.private_file = true}));
    test::ServiceProcess svc;
    ::unsetenv("VELMORA_HOSTED_AUTH_CA_FILE");
    ::unsetenv("VELMORA_HOSTED_AUTH_API_KEY");
    ASSERT_TRUE(svc.log_shows("[IPC] listening on named pipe")) << svc.own_log();
    EXPECT_NE(svc.own_log().find("[Service] loaded credentials for user_id=user-1 fp="), std::string::npos);

    EXPECT_EQ(ask_json("ensure_fresh_token"), (core::Json{{"access_token", "access-1"},
                                                          {"refresh_token", "v1.refresh-token-0001"},
                                                          {"rotated", true}}))
        << svc.own_log();
    EXPECT_EQ(ask_json("status").value("authenticated", false), true);
    // The fingerprint is the SHA-256 of the rotated token, not of the one this test wrote to the
    // file, so the reload must have seen the result of the refresh.
    EXPECT_EQ(ask_json("auth_reload"), (core::Json{{"ok", true},
                                                   {"refresh_fp", auth::sha256_hex("v1.refresh-token-0001")},
                                                   {"session_dead", false}}));
    EXPECT_EQ(ask_json("clear_credentials"), (core::Json{{"ok", true}}));
    EXPECT_FALSE(fs::exists(s.env.support() / "auth.json"));
    // The default is the string "x", so a reply without the field fails as well: the field has to
    // be there and be null.
    EXPECT_EQ(ask_json("auth_reload").value("refresh_fp", core::Json("x")), nullptr);
    EXPECT_EQ(ask_json("prepare_shutdown"), (core::Json{{"draining", true}, {"ok", true}}));
    EXPECT_EQ(svc.wait_exit(), 0);
}

// While another program migrates the catalog the service waits and answers
// its socket; the catalog opens once the migration lock is released.
TEST(IntegrationServiceProcess, ThePeersMigrationIsWaitedOutWhileTheSocketAnswers) {
    ServiceEnv s;
    fs::create_directories(s.env.support() / "local-core");
    // Taken before the service starts, so the service finds the catalog locked from its first
    // attempt. The test plays the other program here.
    auto acquired =
        engine::db::MigrationLock::acquire(s.env.support() / "local-core" / "velmora-local.sqlite");
    ASSERT_TRUE(acquired);
    // Moved into an optional so that the lock can be released in the middle of the test; a plain
    // local would hold it to the end of the scope.
    std::optional<engine::db::MigrationLock> migrating(std::move(*acquired));
    test::ServiceProcess svc;
    ASSERT_TRUE(svc.log_shows("[Service] all services running")) << svc.own_log();
    EXPECT_EQ(ask_json("ping"), (core::Json{{"pong", true}}));
    // Checked after the ping was answered, so it shows a service that is up and still waiting for
    // its catalog, not one that has yet to start.
    EXPECT_EQ(svc.own_log().find("service catalog init ready"), std::string::npos);
    migrating.reset();
    ASSERT_TRUE(svc.log_shows("[local-core] service catalog init ready")) << svc.own_log();
    EXPECT_EQ(ask_json("prepare_shutdown"), (core::Json{{"draining", true}, {"ok", true}}));
    EXPECT_EQ(svc.wait_exit(), 0);
}

// prepare_shutdown during the first walk: the catalog is handed over only
// once the walk has ended and released its scan lock, so no scan of the
// service writes after its lock files are gone.
TEST(IntegrationServiceProcess, PrepareShutdownDuringAWalkHandsOverOnlyOnceTheWalkHasEnded) {
    ServiceEnv s;
    const fs::path music = s.env.root() / "music";
    fs::create_directories(music / "Album");
    // One file is encoded and then copied 799 times, giving 800 tracks with the same tags. That is
    // cheap to prepare, yet gives the walk enough to do that the shutdown request can arrive
    // before it ends.
    const auto one = test::make_audio(
        music / "Album", "t0", test::AudioSpec{.seconds = 0.1, .tags = {{"title", "T"}, {"album", "A"}}});
    for (int i = 1; i < 800; ++i) fs::copy_file(one, music / "Album" / ("t" + std::to_string(i) + ".flac"));
    fs::create_directories(s.env.support());
    const core::Json sources{
        {"sources", {{{"id", "src-1"}, {"path", music.string()}, {"label", "Music"}, {"status", "online"}}}}};
    ASSERT_TRUE(core::write_file_atomic(s.env.support() / "library_sources.json", sources.dump()));
    test::ServiceProcess svc;
    // The request must not be sent earlier: without a scheduled walk there would be nothing for
    // the shutdown to wait for.
    ASSERT_TRUE(svc.log_shows("scheduling first-install walk")) << svc.own_log();
    EXPECT_EQ(ask_json("prepare_shutdown"), (core::Json{{"draining", true}, {"ok", true}}));
    EXPECT_EQ(svc.wait_exit(), 0);
    const auto log = svc.own_log();
    // The request came while the walk ran.
    EXPECT_LT(log.find("[ServiceShutdown] prepare reason="), log.find("lock=scan-lock action=clean_release"));
    const auto walked = log.find("lock=scan-lock action=clean_release");
    const auto handed = log.find("[local-core] prepare_service_shutdown_for_handoff");
    ASSERT_NE(walked, std::string::npos) << log;
    ASSERT_NE(handed, std::string::npos) << log;
    // The order under test: the scan lock is released first and the catalog handed over after
    // that. The asserts above rule out a missing line on either side.
    EXPECT_LT(walked, handed);
    EXPECT_GT(log.find("[ServiceShutdown] prepare reason=ipc_prepare_shutdown"),
              log.find("first-install walk"));
}

// Holds a TCP port on all addresses for the test's life (another program
// on the canonical port).
struct PortHolder {
    // Stays -1 when the port could not be had, which the caller has to check; the destructor then
    // has nothing to close.
    int fd = -1;
    explicit PortHolder(std::uint16_t port) {
        // Another test's program may have it for a moment: take it once free.
        test::eventually([&] {
            // Each attempt uses a new socket, as the one from a failed attempt is closed below.
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            // Binding alone is not enough: on Linux two sockets that both set SO_REUSEADDR may
            // bind the same port as long as neither listens. Listening is what makes the service's
            // attempt fail.
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0)
                return true;
            ::close(fd);
            // Reset so that, after the last failed attempt, the destructor does not close a
            // descriptor number that may belong to something else by then.
            fd = -1;
            return false;
        });
    }
    ~PortHolder() {
        if (fd >= 0) ::close(fd);
    }
};

// Returns -1 while the catalog or its table is not there yet, which matches no expected count, so
// a poll goes on until the walk has written the rows.
std::int64_t catalog_tracks(const fs::path& support) {
    auto db = engine::db::Database::open((support / "local-core" / "velmora-local.sqlite").string(),
                                         SQLITE_OPEN_READONLY);
    if (!db) return -1;
    auto n = db->query_int("SELECT COUNT(*) FROM tracks");
    return n ? *n : -1;
}

// Without a session runtime folder, another account may create the shared
// temporary folder's name first: the service still starts, with a private
// folder in the user's home, where the desktop program finds it too.
TEST(IntegrationServiceProcess, ARuntimeNameTakenByAnotherAccountLeavesItTheFolderInItsHome) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another account needs root";
    ServiceEnv s;
    const fs::path tmp = s.env.root() / "tmp";
    fs::create_directories(tmp);
    // The mode of a shared temporary folder: everybody may create entries, but the sticky bit lets
    // only an entry's owner, the folder's owner or root remove them.
    fs::permissions(tmp, fs::perms(01777));
    // The name is built from the user id, so another account can work it out beforehand; for root,
    // who runs this test, it is velmora-0.
    const fs::path taken = tmp / ("velmora-" + std::to_string(::getuid()));
    fs::create_directories(taken);
    ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
    const char* old_tmp = std::getenv("TMPDIR");
    // Copied before the environment changes, because a later setenv may invalidate the pointer
    // from getenv. The optional keeps an unset variable apart from an empty one, so that it can be
    // restored exactly.
    const std::optional<std::string> saved_tmp = old_tmp ? std::optional<std::string>(old_tmp) : std::nullopt;
    const char* old_run = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved_run = old_run ? old_run : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    {
        // The service has to live and end inside this block: ask_json works out the socket path in
        // the test's own process, so both sides need the same environment until the last request.
        test::ServiceProcess svc;
        EXPECT_TRUE(svc.log_shows("[Service] proxy ready on port")) << svc.own_log();
        // Its pipe, in the home's runtime folder, answers once it is up.
        core::Json reply;
        // The shutdown request is itself the probe. It is repeated only while nobody answers, and
        // the first answer is kept, because the service is leaving after it and could not be asked
        // again.
        EXPECT_TRUE(test::eventually([&] {
            return (reply = ask_json("prepare_shutdown")) != core::Json("no reply");
        })) << svc.own_log();
        EXPECT_EQ(reply, (core::Json{{"draining", true}, {"ok", true}})) << svc.own_log();
        EXPECT_EQ(svc.wait_exit(), 0);
        EXPECT_TRUE(fs::is_directory(s.env.home() / ".velmora" / "run"));
    }
    ::setenv("XDG_RUNTIME_DIR", saved_run.c_str(), 1);
    if (saved_tmp)
        ::setenv("TMPDIR", saved_tmp->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

// Three stages over one catalog: a first start that walks an empty library, an edit of the closed
// database, and a second start that repairs it without walking again and then picks up a new
// source.
TEST(IntegrationServiceProcess, WalksANewLibraryOnceAndAnswersTheCatalogRoutesWhileTheDesktopIsClosed) {
    // The canonical port this test holds is its own, whatever else this
    // account runs on it: this thread, the services it starts and its
    // requests live in a network of their own.
    // (As another account, where threads already run, the machine's network.)
    if (::geteuid() == 0) {
        // Done before the port is taken and a service is started, because sockets and child
        // processes belong to the network their creator is in at that moment.
        ASSERT_EQ(test::enter_own_network(), "");
    }
    ServiceEnv s;
    const fs::path music = s.env.root() / "music";
    fs::create_directories(music / "Album");
    // Three tracks on one album, so the checks below expect three rows in the tracks table and one
    // album in the list.
    for (int i = 1; i <= 3; ++i)
        test::make_audio(music / "Album", "t" + std::to_string(i),
                         test::AudioSpec{.tags = {{"title", "Song " + std::to_string(i)},
                                                  {"artist", "The Band"},
                                                  {"album", "First Light"},
                                                  {"track", std::to_string(i)}}});
    fs::create_directories(s.env.support());
    const core::Json sources{
        {"sources", {{{"id", "src-1"}, {"path", music.string()}, {"label", "Music"}, {"status", "online"}}}}};
    ASSERT_TRUE(core::write_file_atomic(s.env.support() / "library_sources.json", sources.dump()));
    // Held before the service starts and until the test ends, so both starts find the canonical
    // port taken and have to move on.
    PortHolder canonical(8888);
    ASSERT_GE(canonical.fd, 0);
    const auto token_file = s.env.root() / "token";
    ::setenv("VELMORA_TEST_TOKEN_FILE", token_file.c_str(), 1);

    {
        test::ServiceProcess svc;
        ::unsetenv("VELMORA_TEST_TOKEN_FILE");
        ASSERT_TRUE(
            svc.log_shows("[quiet-open] empty catalog — scheduling first-install walk for 1 source(s)"))
            << svc.own_log();
        ASSERT_TRUE(test::eventually([&] { return catalog_tracks(s.env.support()) == 3; })) << svc.own_log();
        EXPECT_NE(svc.own_log().find("[local-core] service catalog init ready"), std::string::npos);
        ASSERT_TRUE(test::eventually([&] { return svc.proxy_port() != 0; }));
        const auto port = svc.proxy_port();
        // Only a range is checked, up to 8900, and not 8889 itself: without a network of its own,
        // the test may find further ports in use.
        EXPECT_NE(port, 8888u);
        EXPECT_LE(port, 8900u);
        EXPECT_NE(svc.own_log().find("[Proxy] port 8888 in use, trying 8889"), std::string::npos)
            << svc.own_log();

        // The catalog routes answer from the service's engine.
        std::string last;
        const auto albums = test::wait_listed_albums(port, token_file, 1, last);
        ASSERT_FALSE(albums.is_null()) << last << "\n" << svc.own_log();
        EXPECT_EQ(albums["albums"][0].value("title", ""), "First Light") << albums;
        // The walk started the service's own enrichment worker.
        ASSERT_TRUE(svc.log_shows("[enrichment] background worker started pid=")) << svc.own_log();

        EXPECT_EQ(ask_json("prepare_shutdown"), (core::Json{{"draining", true}, {"ok", true}}));
        EXPECT_EQ(svc.wait_exit(), 0);
    }
    // A job the service left running is put back by the next start's repairs;
    // as a catalog first scanned before stable ids existed, the rows have none.
    {
        // The first service has exited, so nobody else has the catalog open. The block closes this
        // connection again before the next start.
        auto db =
            engine::db::Database::open((s.env.support() / "local-core" / "velmora-local.sqlite").string(),
                                       engine::db::Database::kReadWrite);
        ASSERT_TRUE(db);
        // The first run may already have left a row for this job. ON CONFLICT covers both cases: a
        // missing row is inserted as running, an existing one is only set to running.
        ASSERT_TRUE(
            db->execute("INSERT INTO scan_jobs(file_path, job_type, status) VALUES ('enrich:album:1', "
                        "'enrich_album_art', "
                        "'running') ON CONFLICT DO UPDATE SET status = 'running'"));
        ASSERT_TRUE(db->execute_batch("DELETE FROM stable_ids;"));
    }
    ::setenv("VELMORA_TEST_TOKEN_FILE", token_file.c_str(), 1);
    test::ServiceProcess again;
    ::unsetenv("VELMORA_TEST_TOKEN_FILE");
    ASSERT_TRUE(again.log_shows("[local-core] startup reclaimed ")) << again.own_log();
    // The source has not changed and the catalog is no longer empty, so this start must not walk.
    // The count of 3 below shows that the repairs neither lost nor doubled a track.
    ASSERT_TRUE(again.log_shows("[quiet-open] source src-1 unchanged — zero rewalk")) << again.own_log();
    EXPECT_EQ(again.own_log().find("first-install walk"), std::string::npos);
    EXPECT_EQ(catalog_tracks(s.env.support()), 3);
    // The id the album list shows resolves: the service gave the rows their ids at start-up.
    ASSERT_TRUE(test::eventually([&] { return again.proxy_port() != 0; }));
    // Reads the port and the token file on each call, so it uses the values of the second service
    // and not those left from the first.
    const auto get = [&](const std::string& target) {
        core::HttpRequest req;
        req.url = "http://127.0.0.1:" + std::to_string(again.proxy_port()) + target;
        req.headers = {{"Authorization", "Bearer " + test::read_text(token_file)}};
        return core::http_request(req);
    };
    std::string album_answer;
    ASSERT_TRUE(test::eventually(
        [&] {
            // A failed request, another status or an incomplete list only means "not yet" and is
            // tried again. The album is then requested under the very id the list gave, which
            // works only once the deleted ids have been made again.
            auto list = get("/api/catalog/albums?limit=50");
            if (!list || list->status != 200) return false;
            const auto albums = core::parse_json(list->body).value_or(core::Json());
            if (!albums.contains("albums") || albums["albums"].size() != 1) return false;
            auto one = get("/api/catalog/album/" + albums["albums"][0].value("id", std::string()));
            // Keeps the last outcome, a status and body such as "200 {...}" or the transport
            // error, for the failure message and for the title check after the wait.
            album_answer = one ? std::to_string(one->status) + " " + one->body : one.error().message;
            return one && one->status == 200;
        },
        std::chrono::seconds(20)))
        << album_answer << "\n"
        << again.own_log();
    EXPECT_NE(album_answer.find("First Light"), std::string::npos) << album_answer;
    // A source added while it runs (the desktop program closed) is walked.
    const fs::path more = s.env.root() / "more";
    fs::create_directories(more / "Other");
    test::make_audio(
        more / "Other", "x1",
        test::AudioSpec{.tags = {{"title", "Lone"}, {"artist", "Solo"}, {"album", "Second Wind"}}});
    // The file is replaced as a whole, so src-1 has to be listed again beside src-2. The atomic
    // write keeps the running service from reading half a list.
    const core::Json two{
        {"sources",
         {{{"id", "src-1"}, {"path", music.string()}, {"label", "Music"}, {"status", "online"}},
          {{"id", "src-2"}, {"path", more.string()}, {"label", "More"}, {"status", "online"}}}}};
    ASSERT_TRUE(core::write_file_atomic(s.env.support() / "library_sources.json", two.dump()));
    // Three tracks from the first source and one from the second: 4 is reached only if the new
    // folder was walked and the old rows stayed.
    ASSERT_TRUE(test::eventually([&] { return catalog_tracks(s.env.support()) == 4; })) << again.own_log();
    EXPECT_EQ(ask_json("prepare_shutdown"), (core::Json{{"draining", true}, {"ok", true}}));
    EXPECT_EQ(again.wait_exit(), 0);
}

}  // namespace
}  // namespace velmora
