// The enrichment jobs and their runner against a real catalog file and our
// own loopback servers standing in for the metadata mirror, the streaming
// catalog, the page summaries and the cover archive (with a second image
// host behind its redirect). Waits of the pacing gate are on a fake clock.
#include "library/enrichment/enrichment_jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "catalog_fixture.hpp"
#include "core/diagnostic_log.hpp"
#include "core/elastic_pool.hpp"
#include "library/enrichment/enrichment_matching.hpp"
#include "library/enrichment/enrichment_pacing.hpp"
#include "support/audio_fixtures.hpp"
#include "support/captured_log.hpp"
#include "support/http_server.hpp"
#include "support/https_stub.hpp"

namespace velmora::library::test {
namespace {

namespace asio = boost::asio;
using velmora::test::HttpServer;
using velmora::test::HttpServerRequest;
using velmora::test::HttpServerResponse;

// Has the shape of a MusicBrainz id, which matters: a release whose id is just `x` is not accepted
// below.
constexpr const char* kRelease = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr const char* kArtistMbid = "11111111-2222-3333-4444-555555555555";

// Runs one coroutine to its end on an event loop of its own and returns its result. `io.run()`
// comes back when no work is left, so the future is ready by then, and `get()` rethrows an
// exception from the coroutine.
template <class T>
T run(asio::awaitable<T> a) {
    asio::io_context io;
    auto f = asio::co_spawn(io, std::move(a), asio::use_future);
    io.run();
    return f.get();
}

// Answers from a script, one per request, the last repeated.
struct Script {
    std::mutex m;
    std::deque<HttpServerResponse> answers;
    // The handler keeps a pointer to this script, so a later `set()` changes the answers of a
    // route that is already registered. At least one answer must be set before a request arrives,
    // because `front()` needs a non-empty queue. The lock covers a handler running while the test
    // sets new answers.
    HttpServer::Handler handler() {
        return [this](const HttpServerRequest&) {
            std::lock_guard lk(m);
            auto r = answers.front();
            // Keeping the last answer lets a single scripted 503 serve a first send and its
            // retries alike.
            if (answers.size() > 1) answers.pop_front();
            return r;
        };
    }
    void set(std::initializer_list<HttpServerResponse> list) {
        std::lock_guard lk(m);
        answers.assign(list);
    }
};

// Joins one catalog, the scripted services and the jobs under test. The pacer and the route
// handlers hold pointers into this object, so it must stay where it was built. `jobs` is declared
// last and therefore destroyed first, before the queue, pacer and pool it works with.
struct Rig {
    TestCatalog cat;
    HttpServer services;
    HttpServer images;
    Script mirror, streaming, wiki, archive;
    core::SteadyTime now{std::chrono::hours(3)};
    std::vector<long> sleeps;
    core::ElasticPool pool{"enrich-test", 0, 4};
    EnrichmentQueue queue{cat.catalog->writer(), cat.catalog->write_path(), now_rfc3339};
    // Time stands still except when the pacer sleeps: a sleep is recorded, moves `now` on by its
    // full length and returns at once. The pacer thus sees the wait as served without the test
    // spending it.
    EnrichmentPacer pacer{{},
                          [this] { return now; },
                          [this](core::Millis d) -> asio::awaitable<void> {
                              sleeps.push_back(d.count());
                              now += d;
                              co_return;
                          }};
    EnrichmentSettings settings;
    std::optional<EnrichmentJobs> jobs;

    Rig() {
        services.route_prefix("GET", "/api/mirror/search/", mirror.handler());
        services.route("GET", "/api.json/0.2/catalog/search", streaming.handler());
        services.route_prefix("GET", "/api/rest_v1/page/summary/", wiki.handler());
        services.route_prefix("HEAD", "/release/", archive.handler());
        settings.mirror_endpoint = services.url("/api/mirror/search");
        settings.streaming_endpoint = services.url("/api.json/0.2/catalog/search");
        // Needed for the streaming tests: with an empty id the job returns before it sends a
        // request.
        settings.streaming_app_id = "123456789";
        settings.wiki_endpoint = services.url("/api/rest_v1/page/summary");
        settings.cover_archive_endpoint = services.url("/release");
        settings.site_host = "velmora.test";
        // This is real time, unlike the pacing. It keeps a test with a hanging server short: three
        // timed-out sends take about 1.2 seconds.
        settings.request_timeout = std::chrono::milliseconds(400);
        cat.exec(
            "INSERT INTO artists(id, name, sort_name, created_at, updated_at) VALUES (7, 'The Beatles', "
            "'beatles', 'T', 'T');"
            "INSERT INTO albums(id, title, sort_title, album_artist_id, created_at, updated_at) VALUES "
            "(1, 'Abbey Road', 'abbey road', 7, 'T', 'T'), (2, 'Loose', 'loose', NULL, 'T', 'T');");
        build();
    }
    // Replaces the jobs object with one made from the current settings, so a test that edits
    // `settings` has to call this again. Catalog, queue and pacer stay, and with them the stored
    // rows and the failure streak.
    void build() {
        jobs.emplace(EnrichmentJobs::Collaborators{queue, pacer, cat.catalog->writer(),
                                                   cat.catalog->write_path(), cat.catalog->covers(), pool},
                     settings, CoverFetchSettings{.site = "https://velmora.test"});
    }
    // Reads one value as text, with integers in decimal. A missing row and an SQL NULL both read
    // as `NULL`, as does a failed query, which also fails the test. Other value types make
    // `std::get` throw, so a query should yield text or an integer.
    std::string text(const std::string& sql) {
        auto db = cat.read();
        auto r = db.query_value(sql);
        EXPECT_TRUE(r) << r.error().message;
        if (!r || !*r || std::holds_alternative<std::monostate>(**r)) return "NULL";
        if (auto* s = std::get_if<std::string>(&**r)) return *s;
        return std::to_string(std::get<std::int64_t>(**r));
    }
    // Lists an entity's jobs as `type:status` in id order. The entity key is kept in the
    // `file_path` column, and a deleted job simply drops out of the list.
    std::vector<std::string> jobs_of(const std::string& key) {
        std::vector<std::string> out;
        auto db = cat.read();
        auto st =
            db.prepare("SELECT job_type || ':' || status FROM scan_jobs WHERE file_path = ?1 ORDER BY id");
        (void)st->bind(1, key);
        while (*st->step()) out.push_back(st->text(0));
        return out;
    }
    // Keeps the order of arrival, so tests can use `front`, `back` and the count to tell which
    // request was sent when.
    std::vector<HttpServerRequest> requests_to(std::string_view prefix) {
        std::vector<HttpServerRequest> out;
        for (auto& r : services.requests())
            if (r.path.starts_with(prefix)) out.push_back(r);
        return out;
    }
};

// Builds one search hit in the mirror's shape. The spaces around the date are deliberate: the
// stored value is expected without them.
core::Json release(const std::string& title, const std::string& artist, const std::string& id = kRelease) {
    return core::Json{
        {"id", id},
        {"title", title},
        {"artist-credit", core::Json::array({core::Json{{"name", artist}}})},
        {"label-info", core::Json::array({core::Json{{"label", core::Json{{"name", "Apple"}}}}})},
        {"country", "GB"},
        {"date", " 1969-09-26 "}};
}

HttpServerResponse json(const core::Json& body) {
    return HttpServerResponse::json(200, body.dump());
}

TEST(EnrichmentJobsTest, AlbumLookupStoresTheReleaseKeepsEditedYearAndQueuesFollowUps) {
    Rig rig;
    // The edit flag protects only some columns: the year 2001 must survive, while the label `Old`
    // is replaced by the release's.
    rig.cat.exec("UPDATE albums SET user_edited = 1, year = 2001, label = 'Old' WHERE id = 1");
    // The hit says `Beatles` and the catalog `The Beatles`, yet the score is the full 100, so the
    // leading article does not count in the comparison.
    rig.mirror.set({json(core::Json{{"releases", core::Json::array({release("Abbey Road", "Beatles")})}})});
    auto out = run(rig.jobs->enrich_album_job("enrich:album:1"));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, (core::Json{{"job_type", "enrich_album"},
                                {"album_id", 1},
                                {"mbid_found", true},
                                {"score", 100},
                                {"musicbrainz_release_id", kRelease}}));
    // Joining with `||` gives NULL as soon as one column is NULL, so this one comparison also
    // proves that all five are filled.
    EXPECT_EQ(
        rig.text("SELECT musicbrainz_release_id || '|' || label || '|' || country || '|' || release_date || "
                 "'|' || year FROM albums WHERE id = 1"),
        std::string(kRelease) + "|Apple|GB|1969-09-26|2001");
    EXPECT_NE(rig.text("SELECT enrichment_attempted_at FROM albums WHERE id = 1"), "NULL");
    // Both follow-ups sit under the album's own key, in the order in which they were queued.
    EXPECT_EQ(rig.jobs_of("enrich:album:1"),
              (std::vector<std::string>{"enrich_album_qobuz:pending", "enrich_album_art:pending"}));
    auto seen = rig.requests_to("/api/mirror/search/");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/api/mirror/search/releases");
    // The query is made of quoted phrases and then percent-encoded, and it sends the artist's name
    // as stored, article included.
    EXPECT_EQ(seen[0].query,
              "query=release%3A%22Abbey%20Road%22%20AND%20artist%3A%22The%20Beatles%22&limit=5");
    EXPECT_EQ(seen[0].header("user-agent"), "Velmora-Connector/11.0");

    // An album with no year of its own takes the release's.
    rig.cat.exec("UPDATE albums SET title = 'Say \"Hi\" \\o/' WHERE id = 2");
    // Inside a phrase, quotes and backslashes get a backslash first and are percent-encoded after
    // that: `"` becomes `%5C%22` and `\` becomes `%5C%5C`. In the other order the service would
    // read the quote as the end of the phrase. Having no artist, the album is searched as `Unknown
    // Artist`.
    rig.mirror.set(
        {json(core::Json{{"releases", core::Json::array({release("Say \"Hi\" \\o/", "Unknown Artist")})}})});
    auto loose = run(rig.jobs->enrich_album_job("enrich:album:2"));
    ASSERT_TRUE(loose) << loose.error().message;
    EXPECT_EQ(rig.text("SELECT year FROM albums WHERE id = 2"), "1969");
    EXPECT_EQ(
        rig.requests_to("/api/mirror/search/").back().query,
        "query=release%3A%22Say%20%5C%22Hi%5C%22%20%5C%5Co%2F%22%20AND%20artist%3A%22Unknown%20Artist%22&"
        "limit=5");
}

TEST(EnrichmentJobsTest, MirrorAnswersDecideTheAlbumsFate) {
    // Separates three outcomes: a settled album has a terminal reason, an unhealthy mirror raises
    // the streak, and an error with neither leaves the album open.
    struct Case {
        const char* name;
        HttpServerResponse answer;
        std::string error;     // the job's error text, empty when it succeeds
        std::string terminal;  // the album's terminal reason afterwards
        std::uint32_t streak;  // mirror failure streak afterwards
    };
    // The stored title is only contained in the longer one, which earns 44 where an exact title
    // brings the sum to 100. With 45 for the artist that makes 89, still too low to be accepted.
    const auto weak = release("Abbey Road (Super Deluxe Edition)", "The Beatles");  // 44 + 45
    // An empty list is an error but no mirror failure, since the mirror did answer; the streak
    // stays 0 and the album stays open. Hits nested under `release-groups` are accepted like a
    // plain list. A refusal passes on the service's own text when there is one and a general text
    // otherwise.
    const std::vector<Case> cases = {
        {"weak match", json(core::Json{{"releases", core::Json::array({weak})}}), "", "no_match", 0},
        {"no id",
         json(core::Json{{"releases", core::Json::array({release("Abbey Road", "The Beatles", "x")})}}), "",
         "no_match", 0},
        {"nothing", json(core::Json{{"releases", core::Json::array()}}), "no album match", "NULL", 0},
        {"release groups",
         json(core::Json{{"releases", core::Json{{"release-groups", core::Json::array({release(
                                                                        "Abbey Road", "The Beatles")})}}}}),
         "", "NULL", 0},
        {"refused", json(core::Json{{"success", false}}), "mirror search failed", "NULL", 1},
        {"refused with text", json(core::Json{{"success", false}, {"error", "quota"}}), "quota", "NULL", 1},
        {"server error", HttpServerResponse::text(503, "busy"), "mirror HTTP 503", "NULL", 1},
        {"not json", HttpServerResponse::text(200, "<html>"), "mirror JSON: error decoding response body",
         "NULL", 1},
    };
    for (const auto& c : cases) {
        // A fresh rig per case starts the streak at 0 and leaves no terminal reason from the case
        // before.
        Rig rig;
        rig.mirror.set({c.answer});
        auto out = run(rig.jobs->enrich_album_job("enrich:album:1"));
        if (c.error.empty()) {
            EXPECT_TRUE(out) << c.name << ": " << out.error().message;
        } else {
            ASSERT_FALSE(out) << c.name;
            EXPECT_TRUE(out.error().message.starts_with(c.error)) << c.name << ": " << out.error().message;
        }
        EXPECT_EQ(rig.text("SELECT enrichment_terminal_reason FROM albums WHERE id = 1"), c.terminal)
            << c.name;
        EXPECT_EQ(rig.pacer.mirror_failure_streak(), c.streak) << c.name;
    }
}

TEST(EnrichmentJobsTest, ArtistLookupKeepsAnEditedSortNameAndQueuesTheBiography) {
    Rig rig;
    // The edit flag guards the sort name, which stays `beatles` instead of becoming `Beatles,
    // The`. Country and begin area are overwritten all the same, both from the name of the hit's
    // area.
    rig.cat.exec("UPDATE artists SET user_edited = 1, country = 'XX', begin_area = 'Old' WHERE id = 7");
    // The id arrives under `mbid` here, whereas the release hits carry it under `id`.
    rig.mirror.set({json(core::Json{
        {"artists", core::Json::array({core::Json{{"mbid", kArtistMbid},
                                                  {"name", "The Beatles"},
                                                  {"sort-name", "Beatles, The"},
                                                  {"area", core::Json{{"name", "United Kingdom"}}}}})}})});
    auto out = run(rig.jobs->enrich_artist_job("enrich:artist:7"));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ((*out)["mbid_found"], true);
    EXPECT_EQ(
        rig.text("SELECT musicbrainz_id || '|' || sort_name || '|' || country || '|' || begin_area FROM "
                 "artists WHERE id = 7"),
        std::string(kArtistMbid) + "|beatles|United Kingdom|United Kingdom");
    EXPECT_EQ(rig.jobs_of("enrich:artist:7"), (std::vector<std::string>{"enrich_artist_wiki:pending"}));
    // Unlike the album search, the artist search sends the bare name without field names or
    // quotes.
    EXPECT_EQ(rig.requests_to("/api/mirror/search/").at(0).query, "query=The%20Beatles&limit=5");

    // Artist 7 exists, but the key is of the album kind, so it is refused by its prefix and the
    // number is not used.
    auto bad = run(rig.jobs->enrich_artist_job("enrich:album:7"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid artist entity key: enrich:album:7");
}

TEST(EnrichmentJobsTest, StreamingCatalogFillsLabelGenreAndDateOrSettlesTheAlbum) {
    Rig rig;
    // A genre of blanks counts as missing and may be filled.
    rig.cat.exec("UPDATE albums SET genre = '  ' WHERE id = 1");
    // The original date is blank on purpose, so the streaming date must step in; `1987-03-01` then
    // also supplies the year 1987.
    auto item = [](const std::string& title, const std::string& artist) {
        return core::Json{{"title", title},
                          {"artist", core::Json{{"name", artist}}},
                          {"label", core::Json{{"name", "Apple Records"}}},
                          {"genre", core::Json{{"name", "Rock"}}},
                          {"release_date_original", "  "},
                          {"release_date_stream", "1987-03-01"}};
    };
    // Hits come as `items` inside `albums` here and as a bare array further down; the job has to
    // read both forms.
    rig.streaming.set({json(
        core::Json{{"albums", core::Json{{"items", core::Json::array({item("Abbey Road", "Beatles")})}}}})});
    auto out = run(rig.jobs->enrich_album_qobuz_job("enrich:album:1"));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(
        *out,
        (core::Json{
            {"job_type", "enrich_album_qobuz"}, {"album_id", 1}, {"qobuz_match", true}, {"score", 100}}));
    EXPECT_EQ(
        rig.text(
            "SELECT label || '|' || genre || '|' || release_date || '|' || year FROM albums WHERE id = 1"),
        "Apple Records|Rock|1987-03-01|1987");
    auto seen = rig.requests_to("/api.json/");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].query, "query=Abbey%20Road%20The%20Beatles&type=albums&limit=5&app_id=123456789");
    EXPECT_EQ(seen[0].header("user-agent"), "Velmora/1.0 (velmora.test)");
    EXPECT_EQ(seen[0].header("accept"), "application/json");

    // Title and artist each only contained (44 + 36 = 80): too low. Nothing
    // like the album at all: no match.
    rig.streaming.set({json(
        core::Json{{"albums", core::Json::array({item("Abbey Road (2019 Mix)", "The Beatles Revival")})}})});
    // The job still succeeds. A low score is a result, which is reported in the outcome and
    // settles the album with its own reason.
    auto low = run(rig.jobs->enrich_album_qobuz_job("enrich:album:1"));
    ASSERT_TRUE(low) << low.error().message;
    EXPECT_EQ((*low)["score"], 80);
    EXPECT_EQ(rig.text("SELECT enrichment_terminal_reason FROM albums WHERE id = 1"), "qobuz_score_too_low");
    // The script repeats its last answer, so album 2, titled `Loose`, is compared with the same
    // unrelated hit and scores 0.
    auto none = run(rig.jobs->enrich_album_qobuz_job("enrich:album:2"));
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_EQ((*none)["score"], 0);
    EXPECT_EQ(rig.text("SELECT enrichment_terminal_reason FROM albums WHERE id = 2"), "no_qobuz_match");
}

TEST(EnrichmentJobsTest, StreamingServiceFailuresCountAgainstTheBudgetAfterRetries) {
    struct Case {
        const char* name;
        HttpServerResponse answer;
        // Number of requests the server must have seen, the first one included.
        int sends;
        std::string failure_prefix;
    };
    // The answer is held back for a minute, far beyond the 400 ms request timeout, so each send
    // ends in a timeout.
    auto slow = HttpServerResponse::json(200, "{}");
    slow.delay = std::chrono::minutes(1);
    // A 503 and a timeout may pass, so they are sent three times. A 403 or a body that cannot be
    // parsed is taken as it stands after one send.
    const std::vector<Case> cases = {
        {"503 three times", HttpServerResponse::text(503, "busy"), 3, "qobuz HTTP 503"},
        {"403", HttpServerResponse::text(403, "no"), 1, "qobuz HTTP 403"},
        {"slow", slow, 3, "request: "},
        {"not json", HttpServerResponse::text(200, "nope"), 1, "qobuz JSON: "},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.streaming.set({c.answer});
        auto out = run(rig.jobs->enrich_album_qobuz_job("enrich:album:1"));
        ASSERT_TRUE(out) << c.name << ": " << out.error().message;
        // The job itself succeeds although the service failed. The outcome says that there was no
        // match, and the failure is charged to the album's count instead.
        EXPECT_EQ(
            *out,
            (core::Json{
                {"job_type", "enrich_album_qobuz"}, {"album_id", 1}, {"qobuz_match", false}, {"score", 0}}))
            << c.name;
        EXPECT_EQ(rig.requests_to("/api.json/").size(), static_cast<std::size_t>(c.sends)) << c.name;
        // One job costs one failure however many sends it made: three 503 answers still count 1.
        EXPECT_EQ(rig.text("SELECT enrichment_failure_count FROM albums WHERE id = 1"), "1") << c.name;
        EXPECT_EQ(rig.text("SELECT enrichment_terminal_reason FROM albums WHERE id = 1"), "NULL") << c.name;
        // The handlers point into the scripts, which are declared after the servers and so
        // destroyed before them. Stopping here ends the serving while the whole rig still exists,
        // which matters most for the delayed answers.
        rig.services.stop();
    }
    // Without its application id (the shipped default) the service is not
    // asked at all, and the album keeps its whole failure budget.
    Rig rig;
    rig.settings.streaming_app_id.clear();
    rig.build();
    auto out = run(rig.jobs->enrich_album_qobuz_job("enrich:album:1"));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ((*out)["reason"], "app_id_not_configured");
    // The same through the job runner, which charges a failed job to its album.
    auto db = rig.cat.write();
    // The claim passed to the runner below carries the same id 7, so this is the row it completes.
    ASSERT_TRUE(
        db.execute("INSERT INTO scan_jobs(id, file_path, job_type, status) VALUES (7, 'enrich:album:1', "
                   "'enrich_album_qobuz', 'running')"));
    ASSERT_TRUE(run(rig.jobs->run_enrichment_job({7, "enrich_album_qobuz", "enrich:album:1"})));
    EXPECT_EQ(rig.jobs_of("enrich:album:1"), (std::vector<std::string>{"enrich_album_qobuz:complete"}));
    EXPECT_TRUE(rig.requests_to("/api.json/").empty());
    // Still 0 after the direct call and the runner: a service that is not configured costs the
    // album nothing.
    EXPECT_EQ(rig.text("SELECT enrichment_failure_count FROM albums WHERE id = 1"), "0");
    EXPECT_EQ(rig.text("SELECT enrichment_terminal_reason FROM albums WHERE id = 1"), "NULL");
}

TEST(EnrichmentJobsTest, BiographyIsStoredForMusiciansAndTransientFailuresAreCounted) {
    struct Case {
        const char* name;
        std::string artist_name;
        HttpServerResponse answer;
        std::string wiki_path;  // the page asked for
        // `domain_valid` tells that the page is about music, `wiki_found` that there is also text
        // to store. An empty `wiki_path` leaves the requested page unchecked.
        bool wiki_found, domain_valid;
        std::string terminal, failures, biography;
    };
    auto page = [](const char* type, const char* description, const char* extract) {
        return json(core::Json{{"type", type}, {"description", description}, {"extract", extract}});
    };
    // Blanks at the ends of a name are dropped and each inner one becomes an underscore, so two in
    // a row give `__`. A disambiguation page is refused by its type even though its description
    // says `band`. A page about music with a blank extract is valid but not found. A 404 settles
    // the artist, while a 503 or a broken body only counts a failure.
    const std::vector<Case> cases = {
        {"musician", "  The Beatles  Revival ", page("standard", "English rock band", " Four lads. "),
         "/api/rest_v1/page/summary/The_Beatles__Revival", true, true, "NULL", "0", "Four lads."},
        {"ampersand", "Simon & Garfunkel", page("standard", "American folk rock duo and singer", "Duo."),
         "/api/rest_v1/page/summary/Simon_%26_Garfunkel", true, true, "NULL", "0", "Duo."},
        {"painter", "Frida", page("standard", "Painter", "Art."), "", false, false, "no_match", "0", "NULL"},
        {"disambiguation", "Nirvana", page("disambiguation", "band", "Several."), "", false, false,
         "no_match", "0", "NULL"},
        {"empty extract", "Muse", page("standard", "rock band", "  "), "", false, true, "no_match", "0",
         "NULL"},
        {"404", "Nobody", HttpServerResponse::text(404, "none"), "", false, false, "no_match", "0", "NULL"},
        {"503 three times", "Busy", HttpServerResponse::text(503, "busy"), "", false, false, "NULL", "1",
         "NULL"},
        {"bad json", "Odd", HttpServerResponse::text(200, "[1"), "", false, false, "NULL", "1", "NULL"},
    };
    for (const auto& c : cases) {
        Rig rig;
        // The name is pasted into the statement as it is, so a new case must not contain a single
        // quote. The blanks around the id show that it is trimmed before it is judged usable.
        rig.cat.exec("UPDATE artists SET name = '" + c.artist_name + "', musicbrainz_id = ' " + kArtistMbid +
                     " ' WHERE id = 7");
        rig.wiki.set({c.answer});
        auto out = run(rig.jobs->enrich_artist_wiki_job("enrich:artist:7"));
        ASSERT_TRUE(out) << c.name << ": " << out.error().message;
        EXPECT_EQ((*out)["wiki_found"], c.wiki_found) << c.name;
        EXPECT_EQ((*out)["domain_valid"], c.domain_valid) << c.name;
        EXPECT_EQ(rig.text("SELECT enrichment_terminal_reason FROM artists WHERE id = 7"), c.terminal)
            << c.name;
        EXPECT_EQ(rig.text("SELECT enrichment_failure_count FROM artists WHERE id = 7"), c.failures)
            << c.name;
        EXPECT_EQ(rig.text("SELECT biography FROM artists WHERE id = 7"), c.biography) << c.name;
        auto seen = rig.requests_to("/api/rest_v1/");
        // Stops the test here if nothing was sent, because the checks below index the first
        // request.
        ASSERT_FALSE(seen.empty()) << c.name;
        if (!c.wiki_path.empty()) {
            EXPECT_EQ(seen[0].path, c.wiki_path) << c.name;
        }
        EXPECT_EQ(seen[0].header("accept-language"), "en") << c.name;
    }

    // No usable MusicBrainz id: settled before any request.
    Rig rig;
    // The fixture's artist has no MusicBrainz id, so the job ends with a reason and the wiki
    // server sees no request.
    auto out = run(rig.jobs->enrich_artist_wiki_job("enrich:artist:7"));
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["reason"], "no_musicbrainz_id");
    EXPECT_TRUE(rig.requests_to("/api/rest_v1/").empty());

    // An edited biography stays; the attempt is still recorded.
    Rig edited;
    edited.cat.exec(
        std::string("UPDATE artists SET user_edited = 1, biography = 'Mine', musicbrainz_id = '") +
        kArtistMbid + "' WHERE id = 7");
    edited.wiki.set({page("standard", "band", "Theirs")});
    auto kept = run(edited.jobs->enrich_artist_wiki_job("enrich:artist:7"));
    ASSERT_TRUE(kept);
    // The outcome tells what the page offered, not what was written: it says found although the
    // edited text stays.
    EXPECT_EQ((*kept)["wiki_found"], true);
    EXPECT_EQ(edited.text("SELECT biography FROM artists WHERE id = 7"), "Mine");
    EXPECT_NE(edited.text("SELECT enrichment_attempted_at FROM artists WHERE id = 7"), "NULL");
}

TEST(EnrichmentJobsTest, CoverArchiveRedirectStoresTheImageHostsAddressAndTheCover) {
    Rig rig;
    // The blanks around the id are carried along: the outcome repeats them and the request path
    // shows them as `%20`, so this job uses the id just as it is stored.
    rig.cat.exec(std::string("UPDATE albums SET musicbrainz_release_id = ' ") + kRelease + " ' WHERE id = 1");
    // A real JPEG is needed here, because the cover itself must end up in the catalog and not only
    // its address.
    const auto jpeg =
        velmora::test::read_bytes(velmora::test::make_jpeg(rig.cat.env.support(), "c.jpg", 250, 250));
    const std::string image(jpeg.begin(), jpeg.end());
    rig.images.route("*", "/img/front.jpg", [&](const HttpServerRequest& r) {
        return HttpServerResponse::file(r, image, "image/jpeg");
    });
    // The redirect leads to a second server with its own address, so the stored address shows
    // which of the two hosts was recorded.
    rig.archive.set({HttpServerResponse::redirect(307, rig.images.url("/img/front.jpg"))});
    auto out = run(rig.jobs->enrich_album_art_job("enrich:album:1"));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, (core::Json{{"job_type", "enrich_album_art"},
                                {"album_id", 1},
                                {"art_found", true},
                                {"mbid", std::string(" ") + kRelease + " "}}));
    // The address after the redirect is kept, not the archive's own.
    EXPECT_EQ(rig.text("SELECT cover_art_url FROM albums WHERE id = 1"), rig.images.url("/img/front.jpg"));
    EXPECT_NE(rig.text("SELECT artwork_id FROM albums WHERE id = 1"), "NULL");
    auto probe = rig.requests_to("/release/");
    // The archive is asked once, by `HEAD`; the image bytes then come from the redirect's target
    // without a second request here.
    ASSERT_EQ(probe.size(), 1u);
    EXPECT_EQ(probe[0].method, "HEAD");
    EXPECT_EQ(probe[0].path, std::string("/release/%20") + kRelease + "%20/front-250");
    EXPECT_EQ(probe[0].header("user-agent"), "Velmora/1.0 (velmora.test)");
}

TEST(EnrichmentJobsTest, CoverArchiveAnswersSettleOrCountTheAlbum) {
    struct Case {
        const char* name;
        HttpServerResponse answer;
        std::string terminal, failures;
        std::string reason;  // of the outcome, "" when absent
        std::string failure_text;
    };
    // A 404 is final and settles the album. A 403 or 503 adds one failure and leaves the album
    // open. The portrait case answers 200 without a redirect, so the address found is the archive
    // address itself.
    const std::vector<Case> cases = {
        {"404", HttpServerResponse::text(404, ""), "cover_not_found", "0", "", ""},
        {"403", HttpServerResponse::text(403, ""), "NULL", "1", "", "cover art HEAD 403 Forbidden"},
        {"503 three times", HttpServerResponse::text(503, ""), "NULL", "1", "",
         "cover art HEAD 503 Service Unavailable"},
        {"portrait", HttpServerResponse::text(200, ""), "artist_portrait_rejected", "0",
         "artist_portrait_rejected", ""},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.cat.exec(std::string("UPDATE albums SET musicbrainz_release_id = '") + kRelease +
                     "' WHERE id = 1");
        // Gives the artist's picture the very address the album's probe will use. Only the 200
        // case gets far enough to compare them; the leading blank must not hide the match.
        rig.cat.exec("UPDATE artists SET image_url = ' " + rig.services.url("/release/") + kRelease +
                     "/front-250' WHERE id = 7");
        rig.archive.set({c.answer});
        // The captured log keeps growing, so its length is noted first and only text written by
        // this case is searched.
        const auto log_from = velmora::test::captured_text_log().size();
        auto out = run(rig.jobs->enrich_album_art_job("enrich:album:1"));
        ASSERT_TRUE(out) << c.name << ": " << out.error().message;
        EXPECT_EQ((*out)["art_found"], false) << c.name;
        EXPECT_EQ(out->value("reason", std::string()), c.reason) << c.name;
        EXPECT_EQ(rig.text("SELECT enrichment_terminal_reason FROM albums WHERE id = 1"), c.terminal)
            << c.name;
        EXPECT_EQ(rig.text("SELECT enrichment_failure_count FROM albums WHERE id = 1"), c.failures) << c.name;
        // The outcome does not carry the failure, since the job succeeds, so the log is where its
        // text can be checked.
        if (!c.failure_text.empty()) {
            EXPECT_NE(velmora::test::captured_text_log().substr(log_from).find(c.failure_text),
                      std::string::npos)
                << c.name;
        }
    }

    // Local art beside the files: nothing is asked.
    Rig local;
    const auto folder = local.cat.env.support() / "music";
    std::filesystem::create_directories(folder);
    velmora::test::make_jpeg(folder, "cover", 64, 64);
    local.cat.exec(
        "INSERT INTO folders(id, path, label, created_at, updated_at) VALUES (1, '/m', 'm', 'T', 'T')");
    // The track's path is what ties the album to the folder that holds the picture.
    local.cat.add_track(1, folder / "01.flac");
    auto out = run(local.jobs->enrich_album_art_job("enrich:album:1"));
    ASSERT_TRUE(out);
    // This album has no release id either, yet the reason given is the local art.
    EXPECT_EQ((*out)["reason"], "local_art_present");
    EXPECT_TRUE(local.requests_to("/release/").empty());
}

// Three failed jobs of one album: terminal with the last failure's text, and
// its pending jobs go; every row run is completed with one diagnostic event.
TEST(EnrichmentJobsTest, RunnerCountsFailuresUntilTheBudgetEndsInTheTerminalState) {
    Rig rig;
    rig.mirror.set({HttpServerResponse::text(503, "")});
    rig.streaming.set({HttpServerResponse::text(503, "")});
    auto db = rig.cat.write();
    // The third is a type the catalog cannot hold: only its claim exists.
    const std::vector<std::pair<std::int64_t, std::string>> rows = {
        {1, "enrich_album"}, {2, "enrich_album_qobuz"}, {4, "enrich_album_art"}, {3, "enrich_album_legacy"}};
    // Copies the first three pairs, which gives rows to ids 1, 2 and 4. The last pair, id 3, gets
    // none.
    for (const auto& [id, type] : std::vector(rows.begin(), rows.begin() + 3))
        ASSERT_TRUE(
            db.execute("INSERT INTO scan_jobs(id, file_path, job_type, status) VALUES (?1, 'enrich:album:1', "
                       "?2, 'running')",
                       {id, type}));
    // Turns the art job back into a waiting one; it is the job that must vanish when the album
    // becomes terminal.
    ASSERT_TRUE(db.execute("UPDATE scan_jobs SET status = 'pending' WHERE id = 4"));
    // Index 2 is left out because that job has to stay pending. The claims run are thus ids 1, 2
    // and 3, with the unknown type last so that its text becomes the terminal reason.
    const std::vector<std::size_t> run_order = {0, 1, 3};
    const auto diag_from = velmora::test::captured_diagnostic_log().size();
    for (std::size_t i : run_order) {
        auto st = run(rig.jobs->run_enrichment_job(
            ClaimedEnrichmentJob{rows[i].first, rows[i].second, "enrich:album:1"}));
        // The runner reports success even when the job failed; a failure shows up in the album's
        // count and in the diagnostic log.
        ASSERT_TRUE(st) << st.error().message;
    }
    // One failure per claim makes 3. The streaming job charges its own failure and then succeeds,
    // so the runner must not charge it again; otherwise the album would have ended before the last
    // job.
    EXPECT_EQ(rig.text("SELECT enrichment_failure_count FROM albums WHERE id = 1"), "3");
    EXPECT_EQ(rig.text("SELECT enrichment_terminal_reason FROM albums WHERE id = 1"),
              "unknown enrichment job type: enrich_album_legacy");
    // Id 4 was deleted with the terminal state and id 3 never had a row, so two completed jobs
    // remain.
    EXPECT_EQ(rig.jobs_of("enrich:album:1"),
              (std::vector<std::string>{"enrich_album:complete", "enrich_album_qobuz:complete"}));
    const auto diag = velmora::test::captured_diagnostic_log().substr(diag_from);
    // The closing quote right after 503 also checks that an empty response body adds nothing to
    // the error text.
    EXPECT_NE(diag.find(R"("entity_key":"enrich:album:1","error":"mirror HTTP 503")"), std::string::npos)
        << diag;
    EXPECT_NE(diag.find(R"("album_id":1,"elapsed_ms":)"), std::string::npos) << diag;

    // A key without an id: completed, nothing counted; a reset leaves rows alone.
    ASSERT_TRUE(
        db.execute("INSERT INTO scan_jobs(id, file_path, job_type, status) VALUES (9, 'enrich:album:x', "
                   "'enrich_album', 'running'), (10, 'enrich:album:2', 'enrich_album', 'running')"));
    // The `x` cannot be read as an album id, so there is no album to charge, but the row must
    // still be completed or it would stay running.
    ASSERT_TRUE(run(rig.jobs->run_enrichment_job({9, "enrich_album", "enrich:album:x"})));
    EXPECT_EQ(rig.jobs_of("enrich:album:x"), (std::vector<std::string>{"enrich_album:complete"}));
    rig.cat.catalog->writer().set_catalog_reset_parked(true);
    ASSERT_TRUE(run(rig.jobs->run_enrichment_job({10, "enrich_album", "enrich:album:2"})));
    rig.cat.catalog->writer().set_catalog_reset_parked(false);
    // While the reset is parked the runner returns success without touching the claim: the row
    // stays running and album 2 is charged nothing.
    EXPECT_EQ(rig.jobs_of("enrich:album:2"), (std::vector<std::string>{"enrich_album:running"}));
    EXPECT_EQ(rig.text("SELECT enrichment_failure_count FROM albums WHERE id = 2"), "0");
}

// The mirror over HTTPS with our own certificate handed to the client as CA.
TEST(EnrichmentJobsTest, MirrorOverTlsTrustsOnlyTheGivenAuthority) {
    // The stub gives a full match to each request, so whether the lookup succeeds depends on the
    // certificate alone.
    velmora::test::HttpsStub stub([](const velmora::test::HttpsStub::Request&) {
        return velmora::test::HttpsStub::Response{
            200, core::Json{{"releases", core::Json::array({release("Abbey Road", "The Beatles")})}}.dump()};
    });
    Rig rig;
    rig.settings.mirror_endpoint = stub.base_url() + "/api/mirror/search";
    rig.build();
    auto refused = run(rig.jobs->enrich_album_job("enrich:album:1"));
    ASSERT_FALSE(refused);
    // The prefix marks a request that got no HTTP answer, unlike the `mirror HTTP` text for a bad
    // status.
    EXPECT_TRUE(refused.error().message.starts_with("mirror request: ")) << refused.error().message;
    // The authority is part of the settings, so the jobs are built again before the same lookup is
    // repeated.
    rig.settings.ca_file = stub.ca_file().string();
    rig.build();
    auto out = run(rig.jobs->enrich_album_job("enrich:album:1"));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ((*out)["mbid_found"], true);
}

}  // namespace
}  // namespace velmora::library::test
