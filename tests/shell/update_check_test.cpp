/*
 * Runs the update check against a local HTTP server and compares what it emits and logs with a
 * table of tag responses. The run passes its events to a recording app handle and its details to
 * the captured logs, so each outcome is checked on both sides. Further tests point the check at a
 * server that has gone away, call the version parser, comparer and download URL builder directly,
 * and check the default cloud base with its environment variable cleared. The table expects
 * 11.0.280 as the running version, so its rows and the log assertions have to change together with
 * that number.
 */
#include "shell/update_check.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <variant>

#include "commands/app_handle.hpp"
#include "context/application_context.hpp"
#include "core/json.hpp"
#include "support/captured_log.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"

namespace velmora::shell {
namespace {

// Stands in for the app and keeps events in the order they were emitted. The mutex covers writes
// only; the tests read the list without it once run_update_check has returned.
struct RecordingApp : commands::AppHandle {
    std::mutex m;
    std::vector<std::pair<std::string, core::Json>> events;
    void emit(std::string_view e, const core::Json& p) override {
        std::lock_guard lk(m);
        events.emplace_back(std::string(e), p);
    }
    // The target is dropped, so a targeted event lands in the same list and counts towards the
    // expected total.
    void emit_to(std::string_view, std::string_view e, const core::Json& p) override { emit(e, p); }
};

// One server response and the outcome it must lead to. An empty version or failure_detail means
// the row skips that group of checks.
struct Case {
    int status;
    std::string body;
    std::string event;           // outcome event after update-checking
    std::string version;         // for update-available
    std::string failure_detail;  // for update-check-failed
};

TEST(UpdateCheck, OutcomeEventsAgainstFakeTagEndpoint) {
    // Rows cover JSON objects, a JSON string and bare text. In the second row the tag is only
    // blanks, so the version field has to supply 12.0.0; a body of quotes around a blank counts as
    // empty, not as a malformed version.
    const std::vector<Case> cases = {
        {200, R"({"tag":"v11.0.281"})", "velmora://update-available", "11.0.281", ""},
        {200, R"({"tag":"   ","version":"12.0.0"})", "velmora://update-available", "12.0.0", ""},
        {200, R"({"connector_latest_tag":"V11.1.0"})", "velmora://update-available", "11.1.0", ""},
        {200, "11.0.280", "velmora://update-up-to-date", "", ""},
        {200, "\"11.0.280\"", "velmora://update-up-to-date", "", ""},
        {200, "10.9.999\n", "velmora://update-up-to-date", "", ""},
        {200, "11.0", "velmora://update-check-failed", "",
         "remote: '11.0' (expected major.minor.patch, got '11.0')"},
        {200, "v11.0.281-beta", "velmora://update-check-failed", "",
         "remote: 'v11.0.281-beta' (invalid patch in '11.0.281-beta')"},
        {200, R"({"other":1})", "velmora://update-check-failed", "",
         R"(remote: '{"other":1}' (expected major.minor.patch, got '{"other":1}'))"},
        {200, "", "velmora://update-check-failed", "", "empty tag response"},
        {200, "\" \"  ", "velmora://update-check-failed", "", "empty tag response"},
        {200, "\"\"", "velmora://update-check-failed", "", "empty tag response"},
        {503, "down", "velmora://update-check-failed", "", "tag endpoint returned 503 Service Unavailable"},
    };
    test::TempEnv env;
    test::HttpServer srv;
    for (const auto& c : cases) {
        // The same path is registered again on each pass, so the table relies on the latest
        // handler answering. Capturing c by reference works because cases is declared before the
        // server and outlives it.
        srv.route("GET", "/api/config/connector-latest-tag", [&](const test::HttpServerRequest&) {
            return test::HttpServerResponse::text(c.status, c.body);
        });
        RecordingApp app;
        UpdateCheckConfig cfg;
        cfg.cloud_api_base = srv.base_url();
        // The captured log grows across rows. Searching from this offset keeps a row from passing
        // on an earlier row's text, which matters because "empty tag response" is expected three
        // times.
        const auto diag_before = test::captured_diagnostic_log().size();
        run_update_check(app, UpdateCheckTrigger::Manual, cfg);
        // Fatal on purpose: the lines below index both events.
        ASSERT_EQ(app.events.size(), 2u) << c.body;
        EXPECT_EQ(app.events[0].first, "velmora://update-checking");
        EXPECT_TRUE(app.events[0].second.is_null());
        EXPECT_EQ(app.events[1].first, c.event) << c.body;
        if (!c.version.empty()) {
            EXPECT_EQ(app.events[1].second["version"], c.version);
            EXPECT_EQ(app.events[1].second["downloadUrl"],
                      srv.base_url() + "/api/velmora/updates/download/velmora_" + c.version + "_amd64.deb");
        }
        if (!c.failure_detail.empty()) {
            // The event carries one fixed sentence whatever went wrong; the precise cause is
            // looked for in the diagnostic log only.
            EXPECT_EQ(app.events[1].second, core::Json("Couldn't check for updates right now."));
            core::Json detail = core::Json::object();
            detail["detail"] = c.failure_detail;
            // Building the expected text with dump_compact gives it JSON escaping, which the row
            // whose detail itself contains quotes needs in order to match.
            EXPECT_NE(test::captured_diagnostic_log().substr(diag_before).find(core::dump_compact(detail)),
                      std::string::npos)
                << c.failure_detail;
        }
    }
    auto reqs = srv.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].header("accept"), "application/json");
    // Checked once after the loop, since these lines come from different rows. The log shows the
    // tag as received, v11.0.281, while the event carries 11.0.281.
    const auto log = test::captured_text_log();
    EXPECT_NE(log.find("[updater] manual check current=11.0.280 trigger=Manual"), std::string::npos);
    EXPECT_NE(log.find("[updater] update available remote=v11.0.281 download="), std::string::npos);
    EXPECT_NE(log.find("[updater] up to date (11.0.280)"), std::string::npos);
    EXPECT_NE(log.find("[updater] check failed: tag endpoint returned 503 Service Unavailable"),
              std::string::npos);
}

TEST(UpdateCheck, UnreachableEndpointFailsWithFetchTag) {
    test::TempEnv env;
    std::string base;
    {
        // The server lives just long enough to give a base URL; leaving the block destroys it, so
        // the check then calls an address whose server has stopped.
        test::HttpServer gone;
        base = gone.base_url();
    }
    RecordingApp app;
    UpdateCheckConfig cfg;
    cfg.cloud_api_base = base;
    run_update_check(app, UpdateCheckTrigger::Manual, cfg);
    ASSERT_EQ(app.events.size(), 2u);
    EXPECT_EQ(app.events[1].first, "velmora://update-check-failed");
    // Matches the prefix alone, because the text after it depends on how the connection failed.
    EXPECT_NE(test::captured_text_log().find("[updater] check failed: fetch tag: "), std::string::npos);
}

TEST(UpdateCheck, ParseVersionBounds) {
    // Each part must fit 32 unsigned bits: 4294967295 is accepted and 4294967296, one more, is
    // rejected. A leading plus is allowed, a minus is not.
    EXPECT_EQ(parse_version("4294967295.0.1")->major, 4294967295u);
    EXPECT_EQ(parse_version("1.+2.3")->minor, 2u);
    EXPECT_EQ(parse_version(" v1.2.3 ")->patch, 3u);
    EXPECT_EQ(parse_version("4294967296.0.0").error().text(), "invalid major in '4294967296.0.0'");
    EXPECT_EQ(parse_version("1.-2.3").error().text(), "invalid minor in '1.-2.3'");
    EXPECT_EQ(parse_version("1..3").error().text(), "invalid minor in '1..3'");
    // Blanks and the v are stripped first, which leaves nothing to parse.
    EXPECT_EQ(parse_version("  v ").error().text(), "empty version string");
    // The error names the argument that failed to parse; "x" is the first one, hence "current".
    auto cmp = compare_versions("x", "1.2.3");
    ASSERT_TRUE(std::holds_alternative<VersionCompareError>(cmp));
    EXPECT_EQ(std::get<VersionCompareError>(cmp).side, "current");
    // The installer name comes from the parsed numbers, never the raw tag.
    EXPECT_EQ(*update_download_url("https://c", "v11.0.281"),
              "https://c/api/velmora/updates/download/velmora_11.0.281_amd64.deb");
    EXPECT_EQ(*update_download_url("https://c", " 1.+2.3"),
              "https://c/api/velmora/updates/download/velmora_1.2.3_amd64.deb");
}

}  // namespace
}  // namespace velmora::shell

namespace velmora::shell {
namespace {

// The check asks the cloud the deployment configures, like every other cloud call.
TEST(UpdateCheck, DefaultBaseIsTheConfiguredApiOrigin) {
    const char* saved = std::getenv("VELMORA_CLOUD_API_BASE");
    // Copied because the pointer from getenv may not stay valid once the environment changes. The
    // optional keeps "unset" apart from "set but empty" for the restore.
    std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::unsetenv("VELMORA_CLOUD_API_BASE");
    auto config = default_update_check_config();
    if (keep) ::setenv("VELMORA_CLOUD_API_BASE", keep->c_str(), 1);
    EXPECT_EQ(config.cloud_api_base, context::configured_api_origin());
    EXPECT_EQ(config.cloud_api_base, "https://api.velmora.example");
}

}  // namespace
}  // namespace velmora::shell
