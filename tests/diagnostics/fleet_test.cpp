// The fleet report body and its uploads, against a fleet service of our own
// on 127.0.0.1.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "diagnostics/fleet_report.hpp"
#include "diagnostics/fleet_upload.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"

namespace velmora::diagnostics {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpServer;
using test::HttpServerRequest;
using test::HttpServerResponse;

constexpr std::string_view kKey = "fleet-test-key-of-26-chars";

void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> keys_of(const core::OrderedJson& o) {
    std::vector<std::string> out;
    for (const auto& [k, v] : o.items()) out.push_back(k);
    return out;
}

FleetHostInfo host() {
    return {.platform = "linux",
            .arch = "x86_64",
            .primary_lan_ip = "192.168.1.20",
            .machine_id = "machine-1",
            .proxy_port = 8888};
}

FleetVersionState versions() {
    return {.connector_version = "11.0.280", .service_version = "0.0.0", .versions_match = false};
}

// Files of our own for the report's two log sources.
struct Logs {
    test::TempEnv env;
    fs::path diag = env.root() / "diag" / "velmora-diagnostic.jsonl";
    fs::path dir = env.root() / "logs";
    FleetFacts facts() const {
        FleetFacts f;
        f.host = host;
        f.versions = versions;
        f.diagnostic_logs = {diag};
        f.logs_dir = dir;
        return f;
    }
};

TEST(FleetSnapshot, KeysStandInByteOrderAndOptionalKeysAppearOnlyWithTheirFacts) {
    FleetFacts facts;
    auto bare = core::parse_ordered_json(build_fleet_snapshot(host(), versions(), facts, {}, {}));
    ASSERT_TRUE(bare) << bare.error().text();
    EXPECT_EQ(keys_of(*bare), (std::vector<std::string>{"cat", "data", "level", "msg", "ts"}));
    EXPECT_EQ((*bare)["cat"], "meta");
    EXPECT_EQ((*bare)["msg"], "fleet snapshot");
    const auto& d = (*bare)["data"];
    auto k = keys_of(d);
    EXPECT_TRUE(std::is_sorted(k.begin(), k.end()));
    EXPECT_EQ(k.front(), "arch");
    EXPECT_EQ(k.back(), "webview_reload_session_total");
    EXPECT_FALSE(d.contains("scan_parallel_workers"));
    EXPECT_FALSE(d.contains("exclusive_init_failed_debounced_total"));
    EXPECT_FALSE(d.contains("auth_reauth_required_count"));
    EXPECT_TRUE(d["firewall_install_verified"].is_null());
    EXPECT_EQ(d["gui_service_version_mismatch"], true);
    EXPECT_EQ(d["machine_id_hash"].get<std::string>().size(), 17u);

    facts.scan = [] { return FleetScanFacts{true, -3, 4, 2}; };
    facts.auth_reauth_required_count = [] { return std::uint64_t{2}; };
    auto full = core::parse_json(build_fleet_snapshot(host(), versions(), facts, {{"dac-1", 3}}, {}));
    ASSERT_TRUE(full);
    const auto& f = (*full)["data"];
    EXPECT_EQ(f["scan_reconciliation_delta"], -3);
    EXPECT_EQ(f["scan_parallel_workers"], 4);
    EXPECT_EQ(f["exclusive_init_failed_debounced_total"]["dac-1"], 3);
    EXPECT_EQ(f["auth_reauth_required_count"], 2);
}

TEST(FleetReportBody, OverBudgetTheLinesAreRegroupedByLevelAndShorterLinesStillFit) {
    const std::string err = R"({"level":"error","msg":"e"})";
    const std::string warn = R"({"level":"warn","msg":"w"})";
    const std::string play = R"({"cat":"js:playback","level":"info","msg":"p"})";
    const std::string info = "plain text line";
    const std::string big(100, 'x');
    struct Case {
        std::vector<std::string> lines;
        std::size_t budget;
        std::string expected;
    } cases[] = {
        {{info, err}, 1000, info + "\n" + err},
        {{info, play, warn, err}, 1000, info + "\n" + play + "\n" + warn + "\n" + err},
        // Over budget: errors, warnings, playback, then the rest.
        {{info, big, play, warn, err}, 120, err + "\n" + warn + "\n" + play + "\n" + info},
        {{big, err}, 50, err},
    };
    for (const auto& c : cases) EXPECT_EQ(join_lines_within_budget(c.lines, c.budget), c.expected);
}

TEST(FleetReportBody, TakesTheNewestMatchingTextLinesAndSanitisesEveryLineThatLeaves) {
    Logs logs;
    std::string text;
    for (int i = 0; i < 500; ++i) text += "[gui:1] 2026-01-01 WARN [Proxy] line " + std::to_string(i) + "\n";
    text += "[gui:1] nothing to see here\n";
    write(logs.dir / "VelmoraConnector_rCURRENT.log", text);
    write(
        logs.diag,
        R"({"cat":"system","data":{"path":"/home/alice/Music/a.flac","ip":"10.1.2.3"},"level":"info","msg":"from 10.1.2.3","ts":"t"})"
        "\nnot json from /home/alice/x\n");

    auto lines = collect_text_log_lines(logs.dir, 400, {});
    ASSERT_EQ(lines.size(), 400u);
    EXPECT_NE(lines.front().find("line 100\""), std::string::npos) << lines.front();
    EXPECT_NE(lines.back().find("line 499\""), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find("\"level\":\"warn\""), std::string::npos);

    auto diag = read_diagnostic_log_lines({logs.diag});
    ASSERT_EQ(diag.size(), 2u);
    for (const auto& l : diag) {
        EXPECT_EQ(l.find("alice"), std::string::npos) << l;
        EXPECT_EQ(l.find("10.1.2.3"), std::string::npos) << l;
    }
    auto parsed = core::parse_json(diag[0]);
    ASSERT_TRUE(parsed) << diag[0];
    EXPECT_TRUE((*parsed)["data"].contains("path"));
    EXPECT_EQ((*parsed)["cat"], "system");
}

class FleetUpload : public ::testing::Test {
  protected:
    core::Runtime rt_{"fleet-test", 2, 2};
    Logs logs_;
    HttpServer srv_;

    FleetDiagnostics make(std::optional<std::string> key, FleetTimings t = {}) {
        return FleetDiagnostics(
            rt_,
            FleetSettings{.api_base_url = srv_.base_url(),
                          .fleet_key = key ? std::optional<std::string>(*key) : std::nullopt},
            logs_.facts(),
            []() -> boost::asio::awaitable<std::optional<std::string>> { co_return std::string("access-1"); },
            t);
    }
    core::Status upload(FleetDiagnostics& fleet, std::string trigger) {
        return boost::asio::co_spawn(rt_.io(), fleet.upload_fleet_snapshot(std::move(trigger), std::nullopt),
                                     boost::asio::use_future)
            .get();
    }
    std::vector<HttpServerRequest> uploads() const {
        std::vector<HttpServerRequest> out;
        for (auto& r : srv_.requests())
            if (r.path == kFleetUploadPath) out.push_back(r);
        return out;
    }
};

TEST_F(FleetUpload, PayloadKeepsItsFixedKeyOrderAndTheKeyTravelsOnlyInItsHeader) {
    write(logs_.diag, R"({"cat":"system","level":"info","msg":"hello","ts":"t"})");
    srv_.route("POST", std::string(kFleetUploadPath),
               [](const HttpServerRequest&) { return HttpServerResponse::json(200, "{}"); });
    auto fleet = make(std::string(kKey));
    ASSERT_TRUE(upload(fleet, "daily"));
    auto reqs = uploads();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("x-fleet-key"), std::string(kKey));
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    EXPECT_FALSE(reqs[0].header("authorization"));
    auto body = core::parse_ordered_json(reqs[0].body);
    ASSERT_TRUE(body) << reqs[0].body;
    EXPECT_EQ(keys_of(*body),
              (std::vector<std::string>{"machine_id", "connector_version", "gui_version", "service_version",
                                        "versions_match", "gui_service_version_mismatch", "heal_rung_used",
                                        "heal_outcome", "platform", "arch", "primary_lan_ip", "proxy_port",
                                        "trigger", "request_id", "user_id", "jsonl"}));
    EXPECT_EQ((*body)["trigger"], "daily");
    EXPECT_TRUE((*body)["request_id"].is_null());
    const auto jsonl = (*body)["jsonl"].get<std::string>();
    EXPECT_TRUE(jsonl.starts_with(R"({"cat":"meta","data":{"arch":)")) << jsonl;
    EXPECT_NE(jsonl.find("\n{\"cat\":\"system\""), std::string::npos) << jsonl;
    EXPECT_NE(test::captured_text_log().find("[FleetDiag] uploaded snapshot trigger=daily size="),
              std::string::npos);
    EXPECT_EQ(test::captured_text_log().find(kKey), std::string::npos);
}

TEST_F(FleetUpload, ErrorTextsOfA503ATimeOutAndAMissingKey) {
    srv_.route("POST", std::string(kFleetUploadPath), [](const HttpServerRequest&) {
        return HttpServerResponse::text(503, std::string(150, 'a') + std::string(850, 'b'));
    });
    auto fleet = make(std::string(kKey));
    auto st = upload(fleet, "daily");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              "upload HTTP 503 Service Unavailable — " + std::string(150, 'a') + std::string(50, 'b'));

    srv_.route("POST", std::string(kFleetUploadPath), [](const HttpServerRequest&) {
        auto r = HttpServerResponse::json(200, "{}");
        r.delay = std::chrono::minutes(2);
        return r;
    });
    auto slow = make(std::string(kKey), FleetTimings{.upload_timeout = 300ms});
    st = upload(slow, "daily");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("upload request failed: ")) << st.error().text();
    EXPECT_NE(st.error().text().find("timed out"), std::string::npos) << st.error().text();

    srv_.clear_requests();
    auto off = make(std::nullopt);
    st = upload(off, "daily");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "fleet upload off (no fleet key)");
    EXPECT_EQ(srv_.request_count(), 0u);
}

TEST_F(FleetUpload, TheLoopAnswersAPendingRequestBeforeItsDailyReport) {
    std::atomic<int> polls{0};
    srv_.route("GET", std::string(kFleetPollPath), [&](const HttpServerRequest&) {
        // The first poll lists a request; later polls list none.
        return HttpServerResponse::json(
            200, polls++ == 0 ? R"({"pending_request":{"request_id":"r-1","user_id":"u-1","extra":1}})"
                              : R"({"pending_request":null})");
    });
    srv_.route("POST", std::string(kFleetUploadPath),
               [](const HttpServerRequest&) { return HttpServerResponse::json(200, "{}"); });
    auto fleet = make(std::string(kKey), FleetTimings{.start_delay = 0ms, .cycle = 20ms});
    fleet.start();
    ASSERT_TRUE(test::eventually([&] { return uploads().size() >= 2 && polls >= 3; }));
    fleet.stop();
    auto reqs = uploads();
    auto first = core::parse_json(reqs[0].body), second = core::parse_json(reqs[1].body);
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)["trigger"], "admin_request");
    EXPECT_EQ((*first)["request_id"], "r-1");
    EXPECT_EQ((*first)["user_id"], "u-1");
    EXPECT_EQ((*second)["trigger"], "daily");
    // One daily report per day, however many cycles run.
    EXPECT_EQ(reqs.size(), 2u);
    for (const auto& r : srv_.requests()) {
        if (r.path == kFleetPollPath) {
            EXPECT_EQ(r.header("authorization"), "Bearer access-1");
        }
    }
}

TEST(FleetPollAnswer, OnlyAWellFormedPendingRequestCounts) {
    const std::pair<std::string_view, bool> cases[] = {
        {R"({"pending_request":{"request_id":"a","user_id":"b"}})", true},
        {R"({"pending_request":null})", false},
        {R"({})", false},
        {R"(["x"])", false},
        {R"(not json)", false},
        {R"({"pending_request":{"request_id":"a"}})", false},
        {R"({"pending_request":{"request_id":"a","user_id":"b","request_id":"c"}})", false},
        {R"({"pending_request":{"request_id":"a","user_id":"b"},"pending_request":null})", false},
    };
    for (const auto& [body, pending] : cases)
        EXPECT_EQ(parse_fleet_poll_answer(body).has_value(), pending) << body;
}

TEST_F(FleetUpload, OneIncidentUploadPerHourAndNoDebounceWhenNothingWasSent) {
    srv_.route("POST", std::string(kFleetUploadPath),
               [](const HttpServerRequest&) { return HttpServerResponse::json(200, "{}"); });
    // Without a key nothing is sent, so nothing holds back the next incident.
    auto off = make(std::nullopt, FleetTimings{.incident_delay = 0ms});
    off.trigger_incident_upload("proxy_fetch_failed");
    off.trigger_incident_upload("exclusive_init_failed", std::string("dac-1"));
    EXPECT_EQ(off.incident_uids().snapshot().at("dac-1"), 1u);
    EXPECT_EQ(test::captured_text_log().find("skipping incident upload trigger=exclusive_init_failed"),
              std::string::npos);

    auto fleet = make(std::string(kKey), FleetTimings{.incident_delay = 0ms});
    fleet.trigger_incident_upload("proxy_fetch_failed");
    ASSERT_TRUE(test::eventually([&] { return uploads().size() == 1; }));
    ASSERT_TRUE(test::eventually([&] {
        return test::captured_text_log().find("[FleetDiag] incident upload OK trigger=proxy_fetch_failed") !=
               std::string::npos;
    }));
    fleet.trigger_incident_upload("exclusive_init_failed", std::string("dac-2"));
    EXPECT_NE(
        test::captured_text_log().find("skipping incident upload trigger=exclusive_init_failed (debounced)"),
        std::string::npos);
    // Counted although debounced.
    EXPECT_EQ(fleet.incident_uids().snapshot().at("dac-2"), 1u);
    EXPECT_EQ(uploads().size(), 1u);
    auto body = core::parse_json(uploads()[0].body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["trigger"], "proxy_fetch_failed");
}

}  // namespace
}  // namespace velmora::diagnostics
