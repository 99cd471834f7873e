// The library's side of the cloud against an HTTPS API of the test's own:
// the track counts asked before a scan, the manual reconcile of one source
// through the page's dispatcher, and the post-scan run a scan starts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "app/cloud_library.hpp"
#include "app/library_rig.hpp"
#include "auth/access_token_file.hpp"
#include "commands/registry.hpp"
#include "shell/app_state.hpp"
#include "shell/app_state_lock.hpp"
#include "support/audio_fixtures.hpp"
#include "support/eventually.hpp"
#include "support/https_stub.hpp"
#include "support/temp_env.hpp"

namespace velmora::app {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The cloud API: records each request and answers with the scripted reply.
struct CloudApi {
    struct Seen {
        std::string method, target, headers, body;
    };
    std::vector<Seen> requests() {
        std::lock_guard lk(mutex);
        return seen;
    }
    void answer(int status, std::string body) {
        std::lock_guard lk(mutex);
        reply = {status, std::move(body)};
    }
    std::mutex mutex;
    std::vector<Seen> seen;
    velmora::test::HttpsStub::Response reply{200, "{}"};
    std::function<velmora::test::HttpsStub::Response(const velmora::test::HttpsStub::Request&)> route;
    velmora::test::HttpsStub stub{[this](const velmora::test::HttpsStub::Request& r) {
        std::lock_guard lk(mutex);
        seen.push_back({r.method, r.target, r.headers, r.body});
        return route ? route(r) : reply;
    }};
    CloudLibrarySettings settings() const { return {stub.base_url(), stub.ca_file().string()}; }
};

class RecordingPage final : public commands::AppHandle {
  public:
    void emit(std::string_view event, const core::Json& payload) override {
        std::lock_guard lk(mutex_);
        events_.emplace_back(std::string(event), payload);
    }
    void emit_to(std::string_view, std::string_view, const core::Json&) override {}
    std::vector<core::Json> named(std::string_view name) {
        std::lock_guard lk(mutex_);
        std::vector<core::Json> out;
        for (auto& [n, p] : events_)
            if (n == name) out.push_back(p);
        return out;
    }

  private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, core::Json>> events_;
};

TEST(CloudLibrary, TrackCountsAreAskedPerSourceAndAnyFailureMeansAFullScan) {
    velmora::test::TempEnv env;
    CloudApi cloud;
    CloudLibrary library(cloud.settings());
    EXPECT_FALSE(library.has_sign_in_token());
    auth::save_auth_token("abc");  // too short to be a token
    EXPECT_FALSE(library.has_sign_in_token());
    auth::save_auth_token("tok-1234");
    EXPECT_TRUE(library.has_sign_in_token());
    const struct {
        int status;
        const char* body;
        std::optional<std::uint64_t> count;
    } cases[] = {
        {200, R"({"trackCount":12})", 12}, {200, R"({"trackCount":-1})", 0}, {200, "[]", 0},
        {200, "not json", std::nullopt},   {503, "{}", std::nullopt},
    };
    for (const auto& c : cases) {
        cloud.answer(c.status, c.body);
        EXPECT_EQ(library.cloud_track_count("a b/c"), c.count) << c.body;
    }
    const auto seen = cloud.requests();
    ASSERT_EQ(seen.size(), std::size(cases));
    EXPECT_EQ(seen[0].target, "/api/library/source-summary/a%20b%2Fc");
    EXPECT_NE(seen[0].headers.find("Authorization: Bearer tok-1234"), std::string::npos);
}

TEST(CloudLibrary, AManualReconcileSendsTheSourcesAudioFilesAndThePageGetsTheReply) {
    velmora::test::TempEnv env;
    CloudApi cloud;
    ::setenv("VELMORA_CLOUD_API_BASE_URL", cloud.stub.base_url().c_str(), 1);
    ::setenv("VELMORA_CLOUD_CA_FILE", cloud.stub.ca_file().c_str(), 1);
    test::DesktopLibraryRig rig(env);
    ::unsetenv("VELMORA_CLOUD_API_BASE_URL");
    ::unsetenv("VELMORA_CLOUD_CA_FILE");
    RecordingPage page;
    page.manage(std::string(commands::kAppStateName),
                std::make_shared<shell::AppStateLock>(shell::AppState{}));
    const fs::path source = env.root() / "Music";
    fs::create_directories(source / "Disc");
    std::ofstream(source / "Disc" / "Song.FLAC") << "x";
    std::ofstream(source / "cover.jpg") << "x";
    auto reconcile = [&](std::string path) {
        return test::page_command(rig.dispatcher, page, "reconcile_source_manual",
                                  {{"sourceId", "src-1"}, {"sourcePath", path}});
    };

    EXPECT_EQ(reconcile(source.string()).value, "Not authenticated — please sign in first");
    EXPECT_TRUE(cloud.requests().empty());

    auth::save_auth_token("tok-1234");
    cloud.answer(200, R"({"outcome":"merged"})");
    auto ok = reconcile(source.string());
    ASSERT_TRUE(ok.ok) << ok.text();
    EXPECT_EQ(ok.text(), R"({"outcome":"merged"})");
    EXPECT_EQ(page.named("library://reconcile-result"),
              (std::vector<core::Json>{core::Json{{"outcome", "merged"}}}));
    const auto seen = cloud.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/api/library/scan/reconcile");
    EXPECT_NE(seen[0].headers.find("Authorization: Bearer tok-1234"), std::string::npos);
    auto body = core::parse_json(seen[0].body).value();
    EXPECT_EQ(body["scanned_file_paths"], core::Json::array({(source / "Disc" / "Song.FLAC").string()}));
    EXPECT_EQ(body["scan_id"].get<std::string>().size(), 36u);
    body.erase("scan_id");
    body.erase("scanned_file_paths");
    EXPECT_EQ(body, (core::Json{{"scan_completed_successfully", true},
                                {"source_id", "src-1"},
                                {"triggered_by", "manual"}}));

    cloud.answer(409, "conflict");
    EXPECT_EQ(reconcile(source.string()).value, "API returned 409 Conflict: conflict");
    cloud.answer(200, "not json");
    EXPECT_TRUE(
        reconcile(source.string()).value.get<std::string>().starts_with("Failed to parse response: "));
    EXPECT_EQ(page.named("library://reconcile-result").size(), 1u);
}

TEST(CloudLibrary, APostScanRunReconcilesEveryScannedSourceButTheSkippedOnesUnderOneScanId) {
    velmora::test::TempEnv env;
    CloudApi cloud;
    cloud.route = [](const velmora::test::HttpsStub::Request& r) {
        if (r.body.find("\"src-2\"") != std::string::npos)
            return velmora::test::HttpsStub::Response{500, "{}"};
        return velmora::test::HttpsStub::Response{200, R"({"outcome":"ok"})"};
    };
    CloudLibrary library(cloud.settings());
    RecordingPage page;
    auth::save_auth_token("tok-1234");
    library.post_scan_reconcile_task(
        {"src-3"}, {{"src-1", {"/m/a.flac"}}, {"src-2", {"/m/b.flac"}}, {"src-3", {"/m/c.flac"}}}, page);
    const auto seen = cloud.requests();
    ASSERT_EQ(seen.size(), 2u);
    auto first = core::parse_json(seen[0].body).value();
    auto second = core::parse_json(seen[1].body).value();
    EXPECT_EQ(first["source_id"], "src-1");
    EXPECT_EQ(second["source_id"], "src-2");
    EXPECT_EQ(first["scan_id"], second["scan_id"]);
    EXPECT_EQ(first["triggered_by"], "auto");
    EXPECT_EQ(page.named("library://reconcile-result"),
              (std::vector<core::Json>{core::Json{{"outcome", "ok"}}}));
}

}  // namespace
}  // namespace velmora::app
