#include "remote/release_manifest.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "support/captured_log.hpp"
#include "support/http_server.hpp"

namespace velmora::remote {
namespace {
using namespace std::chrono_literals;
using Kind = ReleaseManifestError::Kind;

const std::string kGood = R"({"version":"2026.12.1","channel":"production","status":"live","description":null,
  "released_at":"2026-12-01T10:00:00Z","released_by":"ci","extra":{"x":[1,2]},
  "frontend":{"bundle_hash":"bh1","pages_deployment_id":"pd","git_sha":"f1"},
  "tessolan":{"worker_version_id":"w7","git_sha":"t1"},
  "connector":{"version":"11.0.280","mac_arm64_url":"a","mac_intel_url":"b","windows_url":"c","git_sha":"c1","more":1},
  "ios":{}})";

std::string with(std::string body, const std::string& from, const std::string& to) {
    body.replace(body.find(from), from.size(), to);
    return body;
}

TEST(ReleaseManifest, ReadsStrictlyByTheRecordRules) {
    auto good = parse_release_manifest(kGood);
    ASSERT_TRUE(std::holds_alternative<ReleaseManifest>(good));
    const auto& m = std::get<ReleaseManifest>(good);
    EXPECT_EQ(m.connector.version, "11.0.280");
    EXPECT_EQ(m.tessolan.worker_version_id, "w7");
    EXPECT_FALSE(m.description);
    EXPECT_FALSE(m.ios.app_store_build);

    struct Case {
        std::string body;
        std::string error_part;
    };
    for (const auto& c : std::vector<Case>{
             {with(kGood, R"(,
  "ios":{})",
                   ""),
              "missing field `ios`"},
             {with(kGood, R"("ios":{})", R"("ios":null)"), "expected struct Ios"},
             {with(kGood, R"("released_at":"2026-12-01T10:00:00Z")", R"("released_at":5)"), "invalid type"},
             {with(kGood, R"("version":"2026.12.1",)", R"("version":"a","version":"b",)"),
              "duplicate field `version`"},
             {kGood + " x", "trailing characters"},
             {"", "EOF"}}) {
        auto r = parse_release_manifest(c.body);
        ASSERT_TRUE(std::holds_alternative<ReleaseManifestError>(r)) << c.error_part;
        const auto& e = std::get<ReleaseManifestError>(r);
        EXPECT_EQ(e.kind, Kind::ParseError);
        EXPECT_NE(e.detail.find(c.error_part), std::string::npos) << e.detail;
        EXPECT_TRUE(e.display().starts_with("manifest parse error: "));
    }
}

TEST(IntegrationReleaseManifest, AnswersOfTheReleaseServiceEndInTheirTextWithinTheirLimit) {
    test::HttpServer srv;
    core::Runtime rt{"manifest-test", 1, 1};
    ReleaseManifestSettings s;
    s.base_url = srv.url("");
    s.fetch_timeout = 1500ms;
    s.startup_timeout = 1500ms;
    ReleaseManifestChecks checks(rt, s);

    struct Case {
        test::HttpServerResponse answer;
        Kind kind;
        std::string display_prefix;
    };
    test::HttpServerResponse stalled_head = test::HttpServerResponse::text(200, kGood);
    stalled_head.delay = 60s;
    test::HttpServerResponse stalled_body = test::HttpServerResponse::json(200, kGood);
    stalled_body.stall = true;
    std::vector<Case> cases{
        {test::HttpServerResponse::json(200, kGood), Kind::NetworkError, ""},
        {test::HttpServerResponse::text(404, "{}"), Kind::NoCurrentManifest,
         "no current manifest for channel"},
        {test::HttpServerResponse::text(500, "oops"), Kind::BadStatus, "unexpected HTTP status: 500"},
        {test::HttpServerResponse::text(200, ""), Kind::ParseError, "manifest parse error: "},
        {stalled_head, Kind::Timeout, "request timed out after 5s"},
        {stalled_body, Kind::NetworkError, "network error: read body: "},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        srv.route("GET", "/current", [&, i](const test::HttpServerRequest& r) {
            EXPECT_EQ(r.query, "channel=production");
            return cases[i].answer;
        });
        auto r = checks.fetch_release_manifest("production");
        if (i == 0) {
            ASSERT_TRUE(std::holds_alternative<ReleaseManifest>(r));
            EXPECT_NE(
                ReleaseManifestChecks::success_record(std::get<ReleaseManifest>(r)).find(R"("matches":true)"),
                std::string::npos);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<ReleaseManifestError>(r)) << i;
        const auto& e = std::get<ReleaseManifestError>(r);
        EXPECT_EQ(e.kind, cases[i].kind) << i << " " << e.display();
        EXPECT_TRUE(e.display().starts_with(cases[i].display_prefix)) << i << " " << e.display();
    }
    // At start a silent service is a network error, never a timeout.
    srv.route("GET", "/current", [&](const test::HttpServerRequest&) { return stalled_head; });
    auto r = checks.fetch_at_startup("production");
    ASSERT_TRUE(std::holds_alternative<ReleaseManifestError>(r));
    EXPECT_EQ(std::get<ReleaseManifestError>(r).kind, Kind::NetworkError);

    // The start-up check logs one failure record in key order.
    srv.route("GET", "/current",
              [&](const test::HttpServerRequest&) { return test::HttpServerResponse::text(503, ""); });
    boost::asio::co_spawn(rt.io(), checks.startup_manifest_check(), boost::asio::use_future).get();
    const std::string log = velmora::test::captured_text_log();
    EXPECT_NE(
        log.find(
            R"({"connector_version":"11.0.280","error_kind":"bad_status","event":"release_manifest_check",)"
            R"("http_status":503,"success":false,"timestamp":")"),
        std::string::npos);
}

TEST(ReleaseManifest, SuccessRecordComparesTheDesktopVersionAsText) {
    auto m = std::get<ReleaseManifest>(parse_release_manifest(kGood));
    for (auto [v, matches] : std::vector<std::pair<std::string, bool>>{{"11.0.280", true},
                                                                       {"11.0.281", false},
                                                                       {"11.0.28", false},
                                                                       {" 11.0.280", false},
                                                                       {"v11.0.280", false}}) {
        m.connector.version = v;
        auto rec = ReleaseManifestChecks::success_record(m);
        EXPECT_NE(rec.find(matches ? R"("matches":true)" : R"("matches":false)"), std::string::npos) << v;
        EXPECT_TRUE(rec.starts_with(R"({"channel":"production","connector_version":"11.0.280","event":)"))
            << rec;
    }
}

}  // namespace
}  // namespace velmora::remote
