// The field report's listening counters on a fake clock, and its one report
// per renderer against a maker's API of our own on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "diagnostics/field_report.hpp"
#include "renderers/renderer_registry.hpp"
#include "renderers/renderer_state.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"

namespace velmora::diagnostics {
namespace {
using test::HttpServer;
using test::HttpServerRequest;
using test::HttpServerResponse;

// Only id and model vary between tests. An empty model is what later has to appear as null in the
// report.
renderers::Renderer renderer(std::string id, std::string model = "") {
    renderers::Renderer r;
    r.id = std::move(id);
    r.name = "Kitchen";
    r.manufacturer = "Maker";
    r.model = std::move(model);
    return r;
}

// Runs the registry against a local HTTP server, with a clock that moves only when a test sets
// now_. Tests call the registry directly and then read its counters or the bodies the server
// received.
class FieldReports : public ::testing::Test {
  protected:
    void SetUp() override {
        srv_.route("POST", std::string(kFieldReportPath),
                   [](const HttpServerRequest&) { return HttpServerResponse::json(202, "{}"); });
    }
    // Puts the renderer into the shared state that the registry looks up by id when a session is
    // reported. The lock lasts for this one statement.
    void add(const renderers::Renderer& r) { state_->tables.lock_take_over()->renderers[r.id] = r; }
    // Parses into ordered JSON so that a test can check the order of the keys. A body that does
    // not parse fails the test and is left out of the result.
    std::vector<core::OrderedJson> reports() const {
        std::vector<core::OrderedJson> out;
        for (const auto& r : srv_.requests()) {
            auto j = core::parse_ordered_json(r.body);
            EXPECT_TRUE(j) << r.body;
            if (j) out.push_back(*j);
        }
        return out;
    }

    core::Runtime rt_{"field-test", 1, 1};
    HttpServer srv_;
    // The clock, the state and the server are declared before the registry because its settings
    // and callbacks use them. Members are destroyed in reverse, so the registry goes first.
    std::atomic<std::uint64_t> now_{0};
    std::shared_ptr<renderers::RendererState> state_ = std::make_shared<renderers::RendererState>();
    FieldReportRegistry reg_{rt_, FieldReportSettings{.api_base_url = srv_.base_url()},
                             FieldReportPeers{.renderers = [this] { return state_; },
                                              .auth_token = [] { return std::optional<std::string>("tok"); },
                                              .machine_id = [] { return std::string("machine-1"); },
                                              .now_ms = [this] { return now_.load(); }}};
};

TEST_F(FieldReports, ListeningTimeCountsOnlyArmedPlayingSpans) {
    const std::string id = "uuid:one";
    now_ = 500;
    // Without an earlier successful outcome the state word is ignored, so neither the time nor the
    // armed flag changes.
    reg_.record_transport_state(id, "PLAYING");  // not armed
    EXPECT_EQ(reg_.listening_totals(id).first, 0u);
    EXPECT_FALSE(reg_.listening_session_armed(id));

    // A success arms the session and also makes this renderer the active listening one in the
    // shared state.
    reg_.record_outcome(renderer(id), true, "");
    EXPECT_TRUE(reg_.listening_session_armed(id));
    EXPECT_EQ(renderers::active_listening_renderer(*state_), id);
    now_ = 1000;
    reg_.record_transport_state(id, "PLAYING");
    now_ = 5000;
    // Had the second PLAYING restarted the span, the total below would be 9000 - 5000 = 4000
    // instead of 9000 - 1000 = 8000.
    reg_.record_transport_state(id, "PLAYING");  // keeps the span's start
    reg_.record_transport_state(id, "playing");  // not a state word
    // The lower-case word neither stopped nor restarted the clock.
    EXPECT_TRUE(reg_.listening_clock_running(id));
    now_ = 9000;
    reg_.record_transport_state(id, "PAUSED");
    EXPECT_FALSE(reg_.listening_clock_running(id));
    EXPECT_EQ(reg_.listening_totals(id).first, 8000u);

    reg_.note_track_end(id);
    reg_.note_track_end(id);
    EXPECT_EQ(reg_.listening_totals(id).second, 2u);
    reg_.note_user_stop(id);
    reg_.note_user_stop(id);
    // A user stop clears the run of completed tracks but keeps the 8000 ms and leaves the session
    // armed. A second stop changes nothing more.
    EXPECT_EQ(reg_.listening_totals(id), (std::pair<std::uint64_t, std::uint32_t>{8000u, 0u}));
    EXPECT_TRUE(reg_.listening_session_armed(id));
}

TEST_F(FieldReports, OneReportPerRendererWhicheverComesFirst) {
    // A failure first: the later session sends nothing.
    const auto failing = renderer("uuid:fail");
    add(failing);
    // This first failure uses up the renderer's one report, so its reason is the one expected
    // below. The success that follows does not even arm a session.
    reg_.record_outcome(failing, false, "no answer");
    reg_.record_outcome(failing, false, "no answer again");
    reg_.record_outcome(failing, true, "");
    reg_.field_report_for_renderer(failing.id);
    EXPECT_FALSE(reg_.listening_session_armed(failing.id));

    // A session first: a later failure sends nothing.
    const auto playing = renderer("bluesound-10.0.0.5", "Node");
    add(playing);
    reg_.record_outcome(playing, true, "");
    now_ = 1000;
    reg_.record_transport_state(playing.id, "PLAYING");
    now_ = 601'000;
    // Called while the renderer is still playing, so the open span has to be counted: 601000 -
    // 1000 = 600000 ms.
    reg_.field_report_for_renderer(playing.id);
    reg_.record_outcome(playing, false, "late failure");

    // Gone from the registry: the session only ends.
    reg_.record_outcome(renderer("raat-gone"), true, "");
    // This renderer was armed but not added to the state, so there is nothing to describe in a
    // report.
    reg_.field_report_for_renderer("raat-gone");
    EXPECT_FALSE(reg_.listening_session_armed("raat-gone"));

    // Reports arrive in the background, so the test waits for both and then sorts by renderer_udn,
    // as their order of arrival is not fixed. The id starting with bluesound sorts ahead of the
    // one starting with uuid.
    ASSERT_TRUE(test::eventually([&] { return srv_.request_count() >= 2; }));
    auto sent = reports();
    ASSERT_EQ(sent.size(), 2u);
    std::sort(sent.begin(), sent.end(),
              [](auto& a, auto& b) { return a["renderer_udn"] < b["renderer_udn"]; });
    const auto& session = sent[0];
    const auto& failure = sent[1];
    std::vector<std::string> keys;
    for (const auto& [k, v] : failure.items()) keys.push_back(k);
    // Compares names and order together, so adding, renaming or moving a field of the report
    // breaks this test.
    EXPECT_EQ(keys, (std::vector<std::string>{"renderer_name", "renderer_manufacturer", "renderer_model",
                                              "renderer_udn", "transport_type", "discovery_method",
                                              "playback_attempted", "playback_succeeded", "failure_reason",
                                              "connector_version", "machine_id_hash", "playback_duration_ms",
                                              "consecutive_track_completions", "has_listening_evidence"}));
    EXPECT_EQ(failure["failure_reason"], "no answer");
    EXPECT_EQ(failure["playback_succeeded"], false);
    EXPECT_TRUE(failure["renderer_model"].is_null());
    EXPECT_EQ(failure["discovery_method"], "ssdp");
    EXPECT_EQ(session["renderer_udn"], "bluesound-10.0.0.5");
    EXPECT_EQ(session["discovery_method"], "bluesound_http");
    EXPECT_EQ(session["renderer_model"], "Node");
    EXPECT_TRUE(session["failure_reason"].is_null());
    EXPECT_EQ(session["playback_duration_ms"], 600'000);
    // No track end was noted for this renderer; the ten minutes of playing alone are the evidence.
    EXPECT_EQ(session["has_listening_evidence"], true);
    for (const auto& r : srv_.requests()) EXPECT_EQ(r.header("authorization"), "Bearer tok");
    // No third report arrives for the renderer that was gone.
    EXPECT_EQ(srv_.request_count(), 2u);
}

TEST(FieldReportRecord, EvidenceAndDiscoveryMethodFollowTheirThresholds) {
    struct Case {
        std::string id;
        std::uint64_t ms;
        std::uint32_t completions;
        bool evidence;
        std::string method;
    } cases[] = {
        {"raat-1", 600'000, 0, true, "sood"},          {"bluesound-x", 599'999, 2, false, "bluesound_http"},
        {"Bluesound-x", 0, 3, true, "ssdp"},           {"raat", 0, 0, false, "ssdp"},
        {"uuid:abc", 0, 4'294'967'295u, true, "ssdp"},
    };
    for (const auto& c : cases) {
        auto f = build_field_report(renderer(c.id), true, std::nullopt, c.ms, c.completions, "m");
        EXPECT_EQ(f.has_listening_evidence, c.evidence) << c.id;
        EXPECT_EQ(f.discovery_method, c.method) << c.id;
    }
}

}  // namespace
}  // namespace velmora::diagnostics
