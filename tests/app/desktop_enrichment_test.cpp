// The desktop program's library runs the enrichment worker once a scan has
// settled the catalog: a first-install walk of a real tagged file, then the
// album and its artist enriched from our own loopback services. A live
// background service keeps the worker idle; the retry of every enrichment
// failure is answered through the dispatcher with the failure picture.
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/library_rig.hpp"
#include "app/library_sources_file.hpp"
#include "support/audio_fixtures.hpp"
#include "support/captured_log.hpp"
#include "support/http_server.hpp"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using velmora::test::HttpServer;
using velmora::test::HttpServerRequest;
using velmora::test::HttpServerResponse;

// Both identifiers exist nowhere but in the answers of the services below. Finding them in the
// catalog afterwards proves that the worker asked and stored what it was told.
constexpr const char* kRelease = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr const char* kMbid = "11111111-2222-3333-4444-555555555555";

// One local server plays all outside services, told apart by path prefix, and timings() points the
// endpoints at it. The tests create it before the rig, so it is destroyed after it and still
// answers for as long as the worker can ask.
struct Services {
    HttpServer http;
    Services() {
        // The single release matches the album and artist tags that configure_source writes. Its
        // country goes into the album row as it is, and of the date "2011-04-02" the catalog keeps
        // the year 2011.
        http.route("GET", "/mirror/releases", [](const HttpServerRequest&) {
            return HttpServerResponse::json(
                200, core::Json{{"releases",
                                 core::Json::array({core::Json{
                                     {"id", kRelease},
                                     {"title", "First Light"},
                                     {"artist-credit", core::Json::array({core::Json{{"name", "Kestrel"}}})},
                                     {"country", "NO"},
                                     {"date", "2011-04-02"}}})}}
                         .dump());
        });
        http.route("GET", "/mirror/artists", [](const HttpServerRequest&) {
            return HttpServerResponse::json(
                200,
                core::Json{{"artists", core::Json::array({core::Json{{"mbid", kMbid}, {"name", "Kestrel"}}})}}
                    .dump());
        });
        // The "extract" text is what must end up as the artist's biography; the shorter
        // "description" differs from it on purpose of the check, so a mix-up would show.
        http.route("GET", "/wiki/Kestrel", [](const HttpServerRequest&) {
            return HttpServerResponse::json(
                200, R"({"type":"standard","description":"Norwegian band","extract":"A band."})");
        });
        // Whatever has no route, such as the streaming and cover paths, gets an empty 404.
        // Enrichment of the album and the artist has to succeed without them.
        http.fallback([](const HttpServerRequest&) { return HttpServerResponse::text(404, ""); });
    }
    DesktopLibraryTimings timings() {
        DesktopLibraryTimings t;
        t.enrichment.mirror_endpoint = http.url("/mirror");
        t.enrichment.streaming_endpoint = http.url("/streaming");
        t.enrichment.streaming_app_id = "123456789";
        t.enrichment.wiki_endpoint = http.url("/wiki");
        t.enrichment.cover_archive_endpoint = http.url("/caa");
        // Cycle and pacing are a few milliseconds, so the time a test takes is that of the work
        // and not of the pauses between requests.
        t.enrichment_worker.cycle = 5ms;
        t.enrichment_worker.pacing.idle_interval = 1ms;
        t.enrichment_worker.pacing.interactive_interval = 1ms;
        return t;
    }
};

// Writes a real tagged file and names its folder as a source, which has to be done before boot. It
// returns void because it uses ASSERT; a failure there leaves this function only, not the calling
// test.
void configure_source(const velmora::test::TempEnv& env) {
    const auto root = env.home() / "Music";
    velmora::test::AudioSpec spec;
    spec.tags = {{"title", "Dawn"}, {"artist", "Kestrel"}, {"album", "First Light"}, {"track", "1"}};
    velmora::test::make_audio(root / "First Light", "01", spec);
    library::LibrarySourceEntry music;
    music.id = "music";
    music.path = root.string();
    music.label = "Music";
    ASSERT_TRUE(LibrarySourcesFile(env.support()).write_sources_json({music}, false));
}

// Each call opens its own connection and turns the value into text, so results compare as strings.
// The markers tell apart a failed open, a failed query or no row, and a value that is neither text
// nor integer, such as NULL.
std::string text(DesktopLibrary& library, const std::string& sql) {
    auto conn = library.catalog().write_path().open_catalog_write_connection();
    if (!conn) return "<no connection>";
    auto v = conn->query_value(sql);
    if (!v || !*v) return "<none>";
    if (auto* s = std::get_if<std::string>(&**v)) return *s;
    if (auto* i = std::get_if<std::int64_t>(&**v)) return std::to_string(*i);
    return "<null>";
}

TEST(IntegrationDesktopEnrichment, AFirstInstallWalkStartsTheWorkerWhichEnrichesTheAlbumAndItsArtist) {
    velmora::test::TempEnv env;
    configure_source(env);
    Services services;
    // The captured log belongs to the whole process, so its length is noted before the rig exists
    // and later searches begin there.
    const auto log_from = velmora::test::captured_text_log().size();
    test::DesktopLibraryRig rig(env, services.timings());
    rig.owner.lock_pid.reset();  // no service: this program owns the worker
    rig.owner.service_alive = false;
    rig.boot();
    // The wait is on the artist's biography alone. The album's fields are then read once without
    // waiting, so they have to be in place by the time the biography is.
    ASSERT_TRUE(velmora::test::eventually(
        [&] {
            return text(rig.library, "SELECT biography FROM artists WHERE name = 'Kestrel'") == "A band.";
        },
        240s));
    // In SQL, joining with || gives NULL as soon as one part is NULL, so a single missing field
    // turns the whole text into "<null>".
    EXPECT_EQ(text(rig.library,
                   "SELECT musicbrainz_release_id || '|' || country || '|' || year FROM albums WHERE title = "
                   "'First Light'"),
              std::string(kRelease) + "|NO|2011");
    EXPECT_EQ(text(rig.library, "SELECT musicbrainz_id FROM artists WHERE name = 'Kestrel'"), kMbid);
    // The worker is stopped before a cover job is set back to pending below; otherwise it could
    // take that job before the retry command looks at the queue.
    rig.library.enrichment().stop();
    const auto log = velmora::test::captured_text_log().substr(log_from);
    EXPECT_NE(log.find("[enrichment] background worker started pid="), std::string::npos);
    EXPECT_EQ(log.find("not available in this build"), std::string::npos);

    // The page's retry of every failure reports the picture that remains
    // (here a cover job put back in the queue).
    {
        auto conn = rig.library.catalog().write_path().open_catalog_write_connection();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(
            conn->execute("UPDATE scan_jobs SET status = 'pending' WHERE job_type = 'enrich_album_art'"));
    }
    const auto diag_from = velmora::test::captured_diagnostic_log().size();
    auto retried = rig.call("local_library_retry_all_enrichment_failures", core::Json::object());
    ASSERT_TRUE(retried.ok) << retried.text();
    EXPECT_EQ(retried.value["success"], true);
    EXPECT_NE(velmora::test::captured_diagnostic_log().substr(diag_from).find(
                  "\"msg\":\"enrichment_failure_tail\""),
              std::string::npos);
}

// The service's lock names a live service process: the desktop program's
// walk leaves the worker idle and says who owns it.
TEST(IntegrationDesktopEnrichment, ALiveServiceKeepsTheDesktopWorkerIdle) {
    velmora::test::TempEnv env;
    configure_source(env);
    Services services;
    // Noted before the rig is built, so a skip message from the start of the boot is not cut off.
    const auto diag_from = velmora::test::captured_diagnostic_log().size();
    test::DesktopLibraryRig rig(env, services.timings());  // its lock names a live service
    rig.boot();
    ASSERT_TRUE(velmora::test::eventually(
        [&] {
            return velmora::test::captured_diagnostic_log().substr(diag_from).find(
                       "\"msg\":\"enrichment_worker_skipped\"") != std::string::npos;
        },
        240s));
    const auto diag = velmora::test::captured_diagnostic_log().substr(diag_from);
    // The text ends right after "pid": because the number itself is not fixed.
    EXPECT_NE(diag.find(R"("data":{"owner":"service","pid":)"), std::string::npos) << diag;
    EXPECT_FALSE(rig.library.enrichment().running());
    // Jobs may have been queued by the walk, but none may have left the pending state: an idle
    // worker has to leave the queue as it is for the service.
    EXPECT_EQ(text(rig.library,
                   "SELECT COUNT(*) FROM scan_jobs WHERE job_type LIKE 'enrich%' AND status <> 'pending'"),
              "0");
}

}  // namespace
}  // namespace velmora::app
