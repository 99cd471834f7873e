// The log commands through the page's dispatcher, on real files and a real
// zip archive read back with unzip.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include "app/log_commands.hpp"
#include "commands/app_handle.hpp"
#include "commands/invocation.hpp"
#include "commands/registry.hpp"
#include "core/diagnostic_log.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/text_log.hpp"
#include "core/version.hpp"
#include "diagnostics/log_export.hpp"
#include "proxy/local_server.hpp"
#include "shell/dispatcher.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"

namespace velmora::diagnostics {
namespace {
namespace fs = std::filesystem;

constexpr std::string_view kCanary = "CANARY-d41d8cd98f00";

class QuietPage : public commands::AppHandle {
  public:
    void emit(std::string_view, const core::Json&) override {}
    void emit_to(std::string_view, std::string_view, const core::Json&) override {}
};

void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

using velmora::test::read_text;

using velmora::test::run_command;

// A test program's environment: a Desktop named in user-dirs.dirs, an
// opener that records what it was asked to show, and the page's dispatcher.
struct Harness {
    Harness() {
        write(env.root() / "config" / "user-dirs.dirs",
              "# written by xdg-user-dirs-update\n"
              "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
        write(opener, "#!/bin/sh\nprintf '%s' \"$1\" > \"" + (env.root() / "opened").string() + "\"\n");
        ::chmod(opener.c_str(), 0755);
        app::bind_log_commands(bindings, exporter, [this] { return server.port(); });
    }
    std::future<commands::Answer> start(std::string name, core::Json payload = core::Json::object()) {
        auto done = std::make_shared<std::promise<commands::Answer>>();
        auto fut = done->get_future();
        commands::CommandInvocation inv;
        inv.name = std::move(name);
        inv.payload = std::move(payload);
        inv.answer = commands::AnswerChannel([done](commands::Answer a) { done->set_value(std::move(a)); });
        dispatcher.dispatch(page, std::move(inv));
        return fut;
    }
    commands::Answer call(std::string name, core::Json payload = core::Json::object()) {
        return start(std::move(name), std::move(payload)).get();
    }
    std::string opened() const { return read_text(env.root() / "opened"); }

    velmora::test::TempEnv env;
    fs::path opener = env.root() / "opener.sh";
    std::mutex mu;
    std::vector<std::string> notes;
    std::function<void()> before_snapshot = [] {};
    core::Runtime runtime{"logcmd-test", 1, 2};
    LogExporter exporter{runtime, LogExportHooks{.version = std::string(core::kVelmoraVersion),
                                                 .snapshot =
                                                     [this] {
                                                         before_snapshot();
                                                         SupportBundleInput in;
                                                         in.gui_version = std::string(core::kVelmoraVersion);
                                                         in.renderer_snapshot = R"([{"id":"r1"}])";
                                                         return in;
                                                     },
                                                 .sources = default_bundle_sources,
                                                 .notify =
                                                     [this](std::string_view body) {
                                                         std::lock_guard lk(mu);
                                                         notes.emplace_back(body);
                                                     },
                                                 .opener = opener.string()}};
    // A stream proxy on an ephemeral port, started by the test that needs it.
    proxy::LocalServer server{runtime, proxy::ProxyServerConfig{.first_port = 0, .last_port = 0}};
    QuietPage page;
    commands::CommandBindings bindings;
    shell::Dispatcher dispatcher{runtime, bindings};
};

TEST(LogCommands, ExportWritesOneSanitisedEntryOnTheDesktop) {
    Harness h;
    const auto support = core::support_dir();
    write(support / "auth.json", std::string(R"({"refresh_token":")") + std::string(kCanary) + "\"}");
    write(support / "auth_token", kCanary);
    write(support / "library_sources.json", R"({"sources":[]})");
    write(support / "local-core" / "velmora-local.sqlite", kCanary);
    write(support / "crash.DMP", kCanary);
    fs::create_directories(support / "Thumbs");
    write(core::logs_dir() / "VelmoraConnector_rCURRENT.log",
          "[gui:11] hello from the window\n"
          "[service:12] hello from the service\n");
    write(core::logs_dir() / "VelmoraConnector_r00001.log", "[gui:11] older\n");

    auto answer = h.call("export_logs_zip");
    ASSERT_TRUE(answer.ok) << answer.text();
    const fs::path zip = answer.value.get<std::string>();
    EXPECT_EQ(zip.parent_path(), h.env.home() / "Schreibtisch");
    EXPECT_TRUE(std::regex_match(
        zip.filename().string(),
        std::regex("velmora-diag-" + std::string(core::kVelmoraVersion) + "-[0-9]{8}-[0-9]{6}\\.zip")));
    EXPECT_EQ(h.opened(), zip.parent_path().string());

    // One entry, named after the machine id hash and the UTC time.
    const auto listing = run_command("unzip -Z1 '" + zip.string() + "'");
    EXPECT_TRUE(
        std::regex_match(listing, std::regex("velmora-diagnostics-m[0-9a-f]{16}-[0-9]{8}-[0-9]{6}Z\\.log\n")))
        << listing;
    const auto text = run_command("unzip -p '" + zip.string() + "'");
    EXPECT_EQ(text.find(kCanary), std::string::npos);

    std::vector<std::string> order;
    std::regex begin("=== BEGIN ([A-Z ]+?)( \\(.*\\))? ===");
    for (std::sregex_iterator it(text.begin(), text.end(), begin), end; it != end; ++it)
        order.push_back((*it)[1]);
    const std::vector<std::string> expected{"HEADER",
                                            "MANIFEST",
                                            "CURATED DIAGNOSTIC JSONL TAIL",
                                            "GUI LOG TAIL",
                                            "SERVICE LOG TAIL",
                                            "HEALTH SNAPSHOT",
                                            "SCAN STATE SUMMARY",
                                            "RENDERER DEVICE LIST",
                                            "CAPABILITY ACL SUMMARY",
                                            "CONFIG SANITIZED"};
    EXPECT_EQ(order, expected);
    auto section = [&](const std::string& name) {
        auto b = text.find("=== BEGIN " + name + " ===\n");
        auto e = text.find("\n=== END " + name + " ===");
        return b == std::string::npos || e == std::string::npos
                   ? std::string("<missing>")
                   : text.substr(b + name.size() + 15, e - b - name.size() - 15);
    };
    EXPECT_EQ(section("GUI LOG TAIL"), "[gui:11] hello from the window");
    EXPECT_EQ(section("SERVICE LOG TAIL"), "[service:12] hello from the service");
    EXPECT_EQ(section("RENDERER DEVICE LIST"), R"([{"id":"r1"}])");
    const auto manifest = section("MANIFEST");
    for (std::string note :
         {"auth.json (file, ", "auth_token (file, ", "crash.DMP (file, ", "local-core (directory, ",
          "(15 bytes): excluded — tail cap applies to active log only"})
        EXPECT_NE(manifest.find(note), std::string::npos) << note << "\n" << manifest;
    EXPECT_EQ(manifest.find("Thumbs"), std::string::npos);
    EXPECT_NE(section("CONFIG SANITIZED").find("--- library_sources.json ---\n{\"sources\":[]}"),
              std::string::npos);
    EXPECT_NE(section("HEADER").find("gui_version: " + std::string(core::kVelmoraVersion)),
              std::string::npos);
    std::lock_guard lk(h.mu);
    EXPECT_EQ(h.notes.back(),
              "Velmora logs ready in " + zip.parent_path().string() + ": " + zip.filename().string());
}

TEST(LogCommands, SecondExportAnswersEmptyWhileOneRuns) {
    Harness h;
    std::promise<void> release;
    auto gate = release.get_future().share();
    h.before_snapshot = [gate] { gate.wait(); };
    auto first = h.start("export_logs_zip");
    ASSERT_TRUE(velmora::test::eventually([&] { return h.exporter.in_progress(); }));
    EXPECT_EQ(h.call("export_logs_zip").text(), "\"\"");
    {
        std::lock_guard lk(h.mu);
        EXPECT_EQ(h.notes.back(), "Export already in progress");
    }
    release.set_value();
    auto done = first.get();
    ASSERT_TRUE(done.ok) << done.text();
    EXPECT_TRUE(fs::exists(done.value.get<std::string>()));
    EXPECT_FALSE(h.exporter.in_progress());
}

TEST(LogCommands, SnippetAndReveal) {
    Harness h;
    const auto logs = core::logs_dir();
    struct Case {
        std::string setup;  // text of the current log, "" for none
        core::Json args;
        std::string answer_contains;  // "" for an empty answer
    };
    const Case cases[] = {
        {"", core::Json::object(), ""},
        {"[gui:1] Player started\n", core::Json{{"maxBytes", 0}}, ""},
        {"[gui:1] Player started\n", core::Json::object(), "---\n[gui:1] Player started"},
    };
    for (const auto& c : cases) {
        fs::remove_all(logs);
        if (!c.setup.empty()) write(logs / "VelmoraConnector_rCURRENT.log", c.setup);
        auto a = h.call("read_support_log_snippet", c.args);
        ASSERT_TRUE(a.ok) << a.text();
        if (c.answer_contains.empty()) {
            EXPECT_EQ(a.value, "");
        } else {
            EXPECT_NE(a.value.get<std::string>().find(c.answer_contains), std::string::npos) << a.text();
        }
    }
    auto r = h.call("reveal_logs_in_finder");
    ASSERT_TRUE(r.ok) << r.text();
    EXPECT_EQ(h.opened(), logs.string());

    fs::remove(h.opener);
    r = h.call("reveal_logs_in_finder");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.value.get<std::string>().starts_with("Failed to open the file manager: ")) << r.text();
}

// The same tokens leave neither export, the page's snippet nor the bundle;
// the names support reads stay in both.
TEST(LogCommands, BothExportsRedactTheSameTokensAndKeepOurNames) {
    Harness h;
    const struct {
        std::string line, secret;
    } tokens[] = {
        {"refresh_token=RTa1b2", "RTa1b2"},
        {"access_token=ATc3d4 next", "ATc3d4"},
        {"retry with token=TKe5f6", "TKe5f6"},
        {"Refresh_Token: RTg7h8", "RTg7h8"},
        {"TOKEN=TKi9j0,x", "TKi9j0"},
        {R"(body {"token":"TKk1l2"})", "TKk1l2"},
        {R"(body {"refresh_token": "RTm3n4"})", "RTm3n4"},
        {"py {'access_token': 'ATo5p6'}", "ATo5p6"},
        {"Authorization: Bearer BRq7r8s9t0", "BRq7r8s9t0"},
        {"cb https://h/cb?code=1&token=TKu1v2", "TKu1v2"},
        // A query percent-encoded inside another address's path.
        {"go https://h/to/https%3A%2F%2Fa%2Fcb%3Faccess_token%3DATw3x4", "ATw3x4"},
        {"next=%2Fcb%3Frefresh_token%3dRTy5z6%26x%3D1", "RTy5z6"},
        {"twice https://h/r/https%253A%252F%252Fa%252Fcb%253Ftoken%253DTKa7b8", "TKa7b8"},
        // Short secrets in the other shapes they travel in.
        {"Cookie: sid=CKa1b2c3d4e5f6g7h8i9; theme=dark", "CKa1b2c3d4e5f6g7h8i9"},
        {"Set-Cookie: session=SSa1b2c3d4e5f6g7h8i9; Path=/", "SSa1b2c3d4e5f6g7h8i9"},
        {"h Bearer+BPa1b2c3d4e5f6g7h8i9", "BPa1b2c3d4e5f6g7h8i9"},
        {"f Authorization%3A+Bearer+BFa1b2c3d4e5f6g7h8i9&x=1", "BFa1b2c3d4e5f6g7h8i9"},
        {"access_token = ASa1b2c3d4e5f6g7h8i9 next", "ASa1b2c3d4e5f6g7h8i9"},
        {"access_token&#61;AEa1b2c3d4e5f6g7h8i9", "AEa1b2c3d4e5f6g7h8i9"},
        {R"(reply {"access_token":"AJa1b2c3d4e5f6g7h8i9"})", "AJa1b2c3d4e5f6g7h8i9"},
        {"q apikey%3DAKa1b2c3d4e5f6g7h8i9", "AKa1b2c3d4e5f6g7h8i9"},
        // Eight-byte secrets behind escapes, and in an Authorization header.
        {R"(q access_token\u003dAUa1b2c3)", "AUa1b2c3"},
        {R"(r {"access\u005ftoken":"AXa1b2c3"})", "AXa1b2c3"},
        {R"(m {\"refresh_token\":\"RDa1b2c3\"})", "RDa1b2c3"},
        // A key split by a line break, as the text log escapes it, at two lengths.
        {R"(q access_tok\x0aen=AZa1b2c3)", "AZa1b2c3"},
        {R"(q refresh_to\x0Dken=Rk9)", "Rk9"},
        {"Authorization: Basic QmFzaWMx", "QmFzaWMx"},
        // Pretty-printed: the value on the line after its name.
        {"reply {\"access_token\":\n    \"ANa1b2c3d4e5f6g7h8i9\"}", "ANa1b2c3d4e5f6g7h8i9"},
    };
    const std::string kept[] = {
        R"({"post_scan_gated_unstable_count":0})",
        "migrating version=032_album_full_text_held_inserts",
        "rotating VelmoraConnector_rCURRENT.log",
        "allow_permission_entries: 141",
    };
    // Each line in both logs: as the text log holds it, and inside a JSON
    // string of the diagnostic log.
    std::string log, diag;
    const auto ts = core::local_rfc3339_millis(std::chrono::system_clock::now());
    for (const auto& t : tokens) {
        log += "[gui:1] " + t.line + "\n";
        diag += core::serialize_diagnostic_event(ts, "info", "system", t.line, std::nullopt) + "\n";
    }
    for (const auto& k : kept) log += "[gui:1] " + k + "\n";
    write(core::logs_dir() / "VelmoraConnector_rCURRENT.log", log);
    write(core::diagnostic_log_path(), diag + R"({"cat":"system","msg":"hello"})"
                                              "\n");

    auto snippet = h.call("read_support_log_snippet");
    ASSERT_TRUE(snippet.ok) << snippet.text();
    auto export_answer = h.call("export_logs_zip");
    ASSERT_TRUE(export_answer.ok) << export_answer.text();
    const std::string outputs[] = {
        snippet.value.get<std::string>(),
        run_command("unzip -p '" + export_answer.value.get<std::string>() + "'"),
    };
    for (const auto& out : outputs) {
        for (const auto& t : tokens)
            EXPECT_EQ(out.find(t.secret), std::string::npos) << t.line << "\n" << out;
        for (const auto& k : kept) EXPECT_NE(out.find(k), std::string::npos) << k << "\n" << out;
    }
    EXPECT_NE(outputs[0].find("--- velmora-diagnostic.jsonl ---"), std::string::npos) << outputs[0];
    // The bundle's own section labels too.
    EXPECT_NE(outputs[1].find("capabilities_file: default.json\nallow_permission_entries: "),
              std::string::npos)
        << outputs[1];
}

// The page's question whether local files can be served: a listening proxy
// and a catalog file, both.
TEST(LogCommands, LocalFileServerIsHealthyWhileTheProxyListensOverACatalog) {
    Harness h;
    const auto catalog = core::support_dir() / "local-core" / "velmora-local.sqlite";
    const std::vector<std::uint8_t> secret(32, 7);
    const struct {
        std::string step;
        std::function<void()> act;
        std::string answer;
    } cases[] = {
        {"nothing yet", [] {}, "false"},
        {"catalog, proxy not started", [&] { write(catalog, "SQLite format 3"); }, "false"},
        {"proxy listening",
         [&] {
             ASSERT_NE(h.server.start(secret, std::make_shared<proxy::ProxySessions>(),
                                      std::make_shared<proxy::TunnelUrlSlot>()),
                       0);
         },
         "true"},
        {"catalog gone", [&] { fs::remove(catalog); }, "false"},
        {"catalog back", [&] { write(catalog, "SQLite format 3"); }, "true"},
        {"proxy stopped", [&] { h.server.stop(); }, "false"},
    };
    for (const auto& c : cases) {
        c.act();
        auto a = h.call("is_local_file_server_healthy");
        ASSERT_TRUE(a.ok) << c.step << ": " << a.text();
        EXPECT_EQ(a.text(), c.answer) << c.step;
    }
}

// The page's own lines land in the diagnostic log under its category.
TEST(LogCommands, ThePagesLineIsWrittenToTheDiagnosticLog) {
    Harness h;
    core::reset_diagnostic_log_writer();
    const auto r = h.call("diagnostic_log_js", core::Json{{"level", "warn"},
                                                          {"category", "transport"},
                                                          {"message", "stall"},
                                                          {"data", core::Json{{"ms", 1200}}}});
    ASSERT_TRUE(r.ok) << r.text();
    EXPECT_TRUE(r.value.is_null());
    std::vector<core::Json> written;
    std::istringstream lines(read_text(core::diagnostic_log_path()));
    for (std::string line; std::getline(lines, line);)
        if (auto j = core::Json::parse(line, nullptr, false);
            !j.is_discarded() && j.value("cat", "") == "js:transport")
            written.push_back(j);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]["level"], "warn");
    EXPECT_EQ(written[0]["msg"], "stall");
    EXPECT_EQ(written[0]["data"], (core::Json{{"ms", 1200}}));
    core::reset_diagnostic_log_writer();
}

}  // namespace
}  // namespace velmora::diagnostics
