// The desktop program's library object at start-up against a real catalog:
// the boot machinery's phases in order, the read gates before and after the
// warm start, and the catalog read commands and the album edit through the
// dispatcher (one library per process: commands bind once).
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "app/desktop_library.hpp"
#include "app/library_engine_services.hpp"
#include "app/library_rig.hpp"
#include "app/library_sources_file.hpp"
#include "app/source_health_commands.hpp"
#include "commands/app_handle.hpp"
#include "commands/invocation.hpp"
#include "core/runtime.hpp"
#include "core/state_file.hpp"
#include "engine/db/sqlite.hpp"
#include "engine/tags/warn_session.hpp"
#include "shell/dispatcher.hpp"
#include "shell/setup_tasks.hpp"
#include "support/audio_fixtures.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;

// Drops the events for the page, so the tests that use it judge a command by its answer alone.
class TestApp : public commands::AppHandle {
  public:
    void emit(std::string_view, const core::Json&) override {}
    void emit_to(std::string_view, std::string_view, const core::Json&) override {}
};

// Records the boot phases announced to the page, with the machinery phase
// and engine state seen at that moment.
struct RecordingHost : shell::SetupHost {
    shell::SubsystemTable table;
    shell::SubsystemTable& subsystems() override { return table; }
    // Phases are added by the boot machinery while the test polls for them, so both sides take
    // this lock.
    std::mutex m;
    std::vector<std::string> phases;
    // Has to be set before the machinery starts, since calling an empty std::function throws. It
    // runs while the lock is held, so it must not call seen(), which would wait for the same lock.
    std::function<std::string()> observe;
    // The thread is passed by value and not kept. A std::jthread asks its thread to stop and joins
    // it when destroyed, so the call does not return before a thread handed over here has ended.
    void keep_thread(std::jthread) override {}
    bool emit_boot_status(commands::AppHandle&, std::string_view phase, std::string_view) override {
        std::lock_guard lk(m);
        // An entry has the form "phase@observed", for example "checking_library@1-busy", which
        // ties each announcement to the state at that very moment.
        phases.push_back(std::string(phase) + "@" + observe());
        return true;
    }
    std::vector<std::string> seen() {
        std::lock_guard lk(m);
        return phases;
    }
};

// Dispatches one command and waits for its answer; an answer that never
// comes fails the test instead of hanging it.
commands::Answer call(const shell::Dispatcher& dispatcher, TestApp& app, std::string name, core::Json payload,
                      std::string window = "main") {
    // The promise is shared with the answer callback. If the wait below times out and this
    // function returns, a late answer still finds a live promise to set.
    auto p = std::make_shared<std::promise<commands::Answer>>();
    auto f = p->get_future();
    commands::CommandInvocation inv;
    // The name is copied and not moved, because the timeout message still needs it.
    inv.name = name;
    inv.window_label = std::move(window);
    inv.payload = std::move(payload);
    inv.answer = commands::AnswerChannel([p](commands::Answer a) { p->set_value(std::move(a)); });
    dispatcher.dispatch(app, std::move(inv));
    if (f.wait_for(120s) != std::future_status::ready) {
        // ADD_FAILURE marks the test as failed without leaving it, and the caller gets an error
        // answer, so its own check of ok ends the step.
        ADD_FAILURE() << name << " got no answer within 120 s";
        return commands::Answer::error("no answer");
    }
    return f.get();
}

// Rows for the album edit, written on a catalog write connection.
struct Seeder {
    // A reference only: the connection has to outlive the Seeder.
    engine::db::Database& db;
    // The id of the folder row that tracks() links its files to. It has to be set before the first
    // call of tracks().
    std::int64_t folder = 0;
    // Counts over all calls, so file names do not repeat: two tracks, then three, then one give f1
    // to f2, f3 to f5 and f6, even where the folder is the same.
    int files = 0;
    // Throws on an SQL error, so a test does not go on with half its rows. The result is the last
    // inserted row id of the connection and means something after an INSERT only; after UPDATE or
    // DELETE it is a leftover.
    std::int64_t exec(const std::string& sql, std::initializer_list<engine::db::SqlValue> p = {}) {
        auto r = db.execute(sql, p);
        if (!r) throw std::runtime_error(r.error().message);
        return db.last_insert_rowid();
    }
    std::int64_t album(const std::string& title) {
        return exec(
            "INSERT INTO albums (title, sort_title, created_at, updated_at) VALUES (?1, ?1, 't0', 't0')",
            {title});
    }
    // Writes a file row and a track row per track, the track pointing at the file by the id just
    // returned. The folder name in the path matters, as the album edit tells fragments of one
    // album from an album of the same name elsewhere by it.
    void tracks(std::int64_t album, const std::string& dir, int n) {
        for (int i = 0; i < n; ++i) {
            const std::string path = "/music/" + dir + "/f" + std::to_string(++files) + ".flac";
            auto file = exec(
                "INSERT INTO files (folder_id, absolute_path, path_key, relative_path, file_name, extension, "
                "size_bytes, modified_at) VALUES (?1, ?2, ?2, ?2, ?2, '.flac', 1, 't0')",
                {folder, path});
            exec(
                "INSERT INTO tracks (file_id, title, sort_title, album_id, status, created_at, updated_at) "
                "VALUES (?1, ?2, ?2, ?3, 'present', 't0', 't0')",
                {file, path, album});
        }
        // The stored count is taken from the track rows themselves, so it also fits when tracks
        // are added to one album in several calls.
        exec(
            "UPDATE albums SET track_count = (SELECT COUNT(*) FROM tracks WHERE album_id = ?1) WHERE id = ?1",
            {album});
    }
    // NULL and a missing row give different markers, and integers come back as decimal text, so
    // the checks compare plain strings.
    std::string text(const std::string& sql) {
        auto v = db.query_value(sql, {});
        if (!v || !*v) return "<none>";
        if (auto* t = std::get_if<std::string>(&**v)) return *t;
        if (auto* i = std::get_if<std::int64_t>(&**v)) return std::to_string(*i);
        return "<null>";
    }
};

// The library object of the desktop program over a support folder, with
// its commands bound in a dispatcher.
struct LibraryRig {
    // The members are built in the order of their declaration: the runtime, the helper threads,
    // the artwork services and the service lock have to stand before the library, which takes them
    // in its constructor. The commands are bound in the body because bindings comes after the
    // library and does not exist while that is built.
    explicit LibraryRig(const velmora::test::TempEnv& env, library::ShareMountCommand mount = {},
                        DesktopLibraryTimings t = {})
        : library(rt, env.support(), io, library_engine_services(artwork), artwork, owner, t,
                  std::move(mount)) {
        library.bind_commands(bindings);
    }
    // No task of the library outlives it, on every way out of a test.
    ~LibraryRig() { rt.stop(); }
    core::Runtime rt{"lib-app-rt", 2, 4};
    TestApp app;
    engine::scanner::HelperThreads io{engine::scanner::kIoHelperThreadName,
                                      engine::scanner::IoHelperTimings{}.stop_wait};
    std::shared_ptr<engine::tags::TagWarningSession> warnings =
        std::make_shared<engine::tags::TagWarningSession>();
    engine::artwork::ArtworkServices artwork{warnings, io};
    test::FakeServiceLock owner;
    DesktopLibrary library;
    commands::CommandBindings bindings;
    const shell::Dispatcher dispatcher{rt, bindings};
};

// The steps of the boot-and-commands test over one library, in their
// order. Each is called through ASSERT_NO_FATAL_FAILURE, so a fatal
// failure in a step ends the test as it would inline.
struct BootAndCommands {
    // Keeps references into the rig, so the rig has to be created first and destroyed last.
    BootAndCommands(const velmora::test::TempEnv& e, LibraryRig& rig)
        : env(e), app(rig.app), warnings(*rig.warnings), library(rig.library), dispatcher(rig.dispatcher) {}
    const velmora::test::TempEnv& env;
    TestApp& app;
    engine::tags::TagWarningSession& warnings;
    DesktopLibrary& library;
    const shell::Dispatcher& dispatcher;
    RecordingHost host;
    // The write connection the album edit seeds through, open to the end.
    std::optional<engine::db::Database> conn;
    std::optional<Seeder> seed;
    // Set by the album edit step to the row that survives the merge. The enrichment step works on
    // that id and so cannot run before it.
    std::int64_t fragment = 0;

    // Before start-up the engine is not running: the album overview is busy.
    void is_busy_before_start_up() {
        // The command's error is a string that itself holds JSON, and text() encodes it once more,
        // hence the outer quotes and the escaped inner ones.
        const std::string busy =
            R"("{\"code\":\"library_busy\",\"message\":\"Library catalog is busy — try again shortly\",\"scan_active\":false}")";
        auto early = call(dispatcher, app, "local_library_get_albums", core::Json::object());
        EXPECT_FALSE(early.ok);
        EXPECT_EQ(early.text(), busy);
    }

    void boot_machinery_opens_the_gate() {
        // Records the machinery's phase as a number and whether a read would be turned away. The
        // expected pair says that the gate is still shut when the catalog check is announced and
        // already open when the sources are.
        host.observe = [&] {
            return std::to_string(static_cast<int>(library.governance().boot_machinery_phase())) +
                   (library.governance().busy_answer_if_catalog_unavailable() ? "-busy" : "-open");
        };
        library.start_boot_library_machinery(host, app, nullptr);
        EXPECT_EQ(library.governance().boot_machinery_phase(), library::BootMachineryPhase::Running);
        // The result of the wait is ignored on purpose of a better message: after a timeout the
        // comparison that follows prints the phases that did arrive.
        velmora::test::eventually([&] { return host.seen().size() >= 2; }, std::chrono::seconds(120));
        EXPECT_EQ(host.seen(),
                  (std::vector<std::string>{"checking_library@1-busy", "loading_sources@2-open"}));
        // The start-up stable-id pass has run (on the empty catalog) before the test writes rows.
        auto conn = library.catalog().write_path().open_catalog_write_connection();
        ASSERT_TRUE(conn) << conn.error().message;
        Seeder meta{*conn};
        ASSERT_TRUE(velmora::test::eventually(
            [&] {
                return meta.text("SELECT value FROM library_meta WHERE key = 'stable_ids_backfilled'") == "1";
            },
            std::chrono::seconds(120)));
    }

    void catalog_reads_answer() {
        auto albums =
            call(dispatcher, app, "local_library_get_albums", core::Json{{"params", {{"limit", 10}}}});
        ASSERT_TRUE(albums.ok) << albums.text();
        EXPECT_TRUE(albums.value.contains("albums"));
        // Shows that the answer comes from the catalog itself now that the gate is open, where the
        // same command was turned away as busy before.
        EXPECT_EQ(albums.value["catalog_live"], true);

        auto version = call(dispatcher, app, "local_library_get_version", core::Json::object());
        ASSERT_TRUE(version.ok) << version.text();
        EXPECT_TRUE(version.value.contains("version"));

        auto missing = call(dispatcher, app, "local_library_get_album", core::Json{{"id", "nope"}});
        EXPECT_FALSE(missing.ok);
        EXPECT_EQ(missing.value, "album not found for id 'nope'");
        auto no_art =
            call(dispatcher, app, "local_library_get_artwork_bytes", core::Json{{"artworkId", "nope"}});
        EXPECT_FALSE(no_art.ok);
        EXPECT_EQ(no_art.value, "artwork not found: nope");
    }

    // The scan commands: live walk counters, and a re-read of an unknown album.
    void scan_commands_answer() {
        // The dump is compared as a whole, which pins the order of the keys as well as the zero
        // values.
        auto walk = call(dispatcher, app, "local_library_get_scan_walk_progress", core::Json::object());
        ASSERT_TRUE(walk.ok) << walk.text();
        EXPECT_EQ(
            walk.value.dump(),
            R"({"phase":"idle","entries_seen":0,"audio_files":0,"iso_skipped":0,"elapsed_secs":0,"current_path":"","scan_in_progress":false})");
        // The counters are those of the scan progress the engine's owner keeps.
        auto& progress = library.engine().local_core().scan_progress();
        // No scan runs here. The progress is filled by hand, and setting a phase other than idle
        // is enough for the answer to report a scan in progress.
        progress.set_phase("walk");
        progress.set_current_path("/music/A");
        progress.counters().entries_seen = 3;
        auto walking = call(dispatcher, app, "local_library_get_scan_walk_progress", core::Json::object());
        // Reset before the first check, so a failing ASSERT cannot leave a made-up walk behind.
        progress.reset();
        ASSERT_TRUE(walking.ok) << walking.text();
        EXPECT_EQ(walking.value["phase"], "walk");
        EXPECT_EQ(walking.value["entries_seen"], 3);
        EXPECT_EQ(walking.value["current_path"], "/music/A");
        EXPECT_EQ(walking.value["scan_in_progress"], true);
        auto reread = call(dispatcher, app, "local_library_reread_album", core::Json{{"id", "nope"}});
        EXPECT_FALSE(reread.ok);
        EXPECT_EQ(reread.value, "album not found for id 'nope'");
        // Without any skipped files the retry is still a success, with both counts at zero.
        auto retry_all = call(dispatcher, app, "local_library_retry_all_scan_skips", core::Json::object());
        ASSERT_TRUE(retry_all.ok) << retry_all.text();
        EXPECT_EQ(retry_all.value["total_retried"], 0);
        EXPECT_EQ(retry_all.value["drain_processed"], 0);
    }

    // Folder browsing answers the main window only; the stats leave the read pool idle.
    void folder_browsing_and_stats_answer() {
        auto other_window =
            call(dispatcher, app, "local_library_list_directory", core::Json{{"path", "/"}}, "mini");
        EXPECT_FALSE(other_window.ok);
        EXPECT_EQ(other_window.value, "Command local_library_list_directory not found");
        // An empty path asks for the top of the file system, so the first entry is "/".
        auto top = call(dispatcher, app, "local_library_list_directory", core::Json{{"path", ""}});
        ASSERT_TRUE(top.ok) << top.text();
        EXPECT_EQ(top.value["entries"][0]["path"], "/");

        auto stats = call(dispatcher, app, "local_library_get_stats", core::Json::object());
        EXPECT_TRUE(stats.ok) << stats.text();
        EXPECT_EQ(library.governance().read_pool_counters(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
        // Every read has to take its mark back when it ends. One left behind would count as a page
        // still reading and keep later scans on their small batches.
        EXPECT_EQ(library.governance().interactive_reads_in_flight().load(), 0u);
    }

    // The album edit on a real catalog.
    void album_edit_folds_the_fragments() {
        auto opened = library.catalog().write_path().open_catalog_write_connection();
        ASSERT_TRUE(opened) << opened.error().message;
        conn.emplace(std::move(*opened));
        seed.emplace(Seeder{*conn});
        seed->folder = seed->exec("INSERT INTO folders (path) VALUES ('/music')");
        // Two albums in the folder "q" differ in article, case and spacing but mean the same
        // title; the third has that title too but lives in "other". The edit has to join the first
        // two and leave the third alone.
        const auto quiet = seed->album("The Quiet Room");
        fragment = seed->album("quiet  room");
        const auto elsewhere = seed->album("Quiet Room");
        seed->tracks(quiet, "q", 2);
        seed->tracks(fragment, "q", 3);
        seed->tracks(elsewhere, "other", 1);
        // MAX over no rows still returns a row holding NULL, and COALESCE makes it '0', so
        // std::stoll gets digits even when no version has been written yet.
        const auto version_before = std::stoll(
            seed->text("SELECT COALESCE(MAX(value), '0') FROM library_meta WHERE key = 'catalog_version'"));

        // The edit names the album with two tracks, but the answer carries the id of the one with
        // three. A caller must go on with the returned id, as the one it sent no longer exists.
        auto edited = call(dispatcher, app, "local_library_update_album",
                           core::Json{{"id", std::to_string(quiet)},
                                      {"title", "Quiet Room (Live)"},
                                      {"albumArtist", "Ärger Band"},
                                      {"discCount", 2},
                                      {"genre", "Jazz"},
                                      {"enrichmentAttemptedAt", "2026-01-02T00:00:00Z"}});
        ASSERT_TRUE(edited.ok) << edited.text();
        // The row with more tracks keeps the edit; the other fragment folds in.
        EXPECT_EQ(edited.value["id"], fragment);
        // The fields are listed by their column names, so "albumArtist" comes back as
        // "album_artist", in the order shown here.
        EXPECT_EQ(edited.value["fields_updated"],
                  (core::Json{"title", "album_artist", "disc_count", "genre", "enrichment_attempted_at"}));
        EXPECT_GT(edited.value["new_catalog_version"].get<std::int64_t>(), version_before);
        EXPECT_FALSE(edited.value.contains("cover_hash"));
        EXPECT_EQ(seed->text("SELECT COUNT(*) FROM albums WHERE id = " + std::to_string(quiet)), "0");
        // The surviving row shows the whole merge at once: the new title, two discs, the mark of a
        // user's edit, 2 + 3 = 5 tracks and the given time. The next checks confirm that five
        // track rows really point to it.
        EXPECT_EQ(
            seed->text(
                "SELECT title || '|' || disc_count || '|' || user_edited || '|' || track_count || '|' || "
                "enrichment_attempted_at FROM albums WHERE id = " +
                std::to_string(fragment)),
            "Quiet Room (Live)|2|1|5|2026-01-02T00:00:00Z");
        // The artist is created from the name in the edit, and its sort name is lower-cased beyond
        // ASCII: "Ä" becomes "ä".
        EXPECT_EQ(seed->text("SELECT ar.name || '|' || ar.sort_name FROM albums a JOIN artists ar ON ar.id = "
                             "a.album_artist_id WHERE a.id = " +
                             std::to_string(fragment)),
                  "Ärger Band|ärger band");
        EXPECT_EQ(seed->text("SELECT COUNT(*) FROM tracks WHERE album_id = " + std::to_string(fragment)),
                  "5");
        EXPECT_EQ(seed->text("SELECT title FROM albums WHERE id = " + std::to_string(elsewhere)),
                  "Quiet Room");
    }

    // Enrichment that ended in a terminal failure is queued again.
    void terminal_enrichment_failures_are_queued_again() {
        // Puts the merged album into the state of a final failure by hand: a failure count, a
        // reason and the time of the attempt.
        seed->exec(
            "UPDATE albums SET enrichment_failure_count = 3, enrichment_terminal_reason = 'not_found', "
            "enrichment_attempted_at = 't' WHERE id = " +
            std::to_string(fragment));
        // The queue is emptied of enrichment jobs first, so the one pending job counted at the end
        // can only have come from the retry.
        seed->exec("DELETE FROM scan_jobs WHERE file_path LIKE 'enrich:%'");
        auto retried =
            call(dispatcher, app, "local_library_retry_all_enrichment_failures", core::Json::object());
        ASSERT_TRUE(retried.ok) << retried.text();
        EXPECT_EQ(retried.value["success"], true);
        // At least one, since other rows may be queued as well; the job for this album is checked
        // exactly further down.
        EXPECT_GE(retried.value["requeued"].get<std::int64_t>(), 1);
        // NULL is shown as "-", because a plain NULL would swallow the whole joined text. "0|-|-"
        // means that count, reason and time have all been cleared.
        EXPECT_EQ(seed->text("SELECT enrichment_failure_count || '|' || COALESCE(enrichment_terminal_reason, "
                             "'-') || '|' || "
                             "COALESCE(enrichment_attempted_at, '-') FROM albums WHERE id = " +
                             std::to_string(fragment)),
                  "0|-|-");
        EXPECT_EQ(
            seed->text(
                "SELECT COUNT(*) FROM scan_jobs WHERE status = 'pending' AND file_path = 'enrich:album:" +
                std::to_string(fragment) + "'"),
            "1");
    }

    // Argument errors come from the wrapper, before the body runs; an
    // unknown album is not found.
    void album_edit_refuses_bad_arguments() {
        auto no_id = call(dispatcher, app, "local_library_update_album", core::Json{{"title", "X"}});
        EXPECT_FALSE(no_id.ok);
        EXPECT_EQ(no_id.value,
                  "invalid args `id` for command `local_library_update_album`: command "
                  "local_library_update_album missing required key id");
        auto bad_year =
            call(dispatcher, app, "local_library_update_album", core::Json{{"id", "1"}, {"year", "soon"}});
        // The id "1" is well formed, so the year is the first argument at fault. The message
        // quotes the text that was sent and names the type expected.
        EXPECT_FALSE(bad_year.ok);
        EXPECT_EQ(bad_year.value,
                  "invalid args `year` for command `local_library_update_album`: invalid type: "
                  "string \"soon\", expected i32");
        auto unknown =
            call(dispatcher, app, "local_library_update_album", core::Json{{"id", "999999"}, {"title", "X"}});
        EXPECT_FALSE(unknown.ok);
        EXPECT_EQ(unknown.value, "album not found (999999)");
        // The first and the last call both carried the title "X", so a count of zero shows that
        // neither refusal wrote anything.
        EXPECT_EQ(seed->text("SELECT COUNT(*) FROM albums WHERE title = 'X'"), "0");
    }

    // A finished scan stamps its end and leaves the grid for the next start.
    void finished_scan_stamps_its_end() {
        const auto snapshot_file = library.boot_snapshot().path();
        // The snapshot from start-up is removed, so its presence after the scan proves that the
        // scan wrote a new one.
        std::filesystem::remove(snapshot_file);
        const auto empty_source = env.home() / "empty-music";
        std::filesystem::create_directories(empty_source);
        // Warnings from walk-time artwork are reported (and dropped) when the scan ends.
        warnings.record_tag_warning("tag_reader_parse", std::string_view("/music/a/cover-in.mp3"),
                                    "bad APIC frame");
        // The configured source keeps what its walk found.
        ASSERT_TRUE(core::write_file_atomic(
            env.support() / "library_sources.json",
            R"({"sources":[{"id":"s1","path":")" + empty_source.string() + R"(","label":"Empty"}]})"));
        // Clears what the check at start-up recorded, so the single row expected at the end comes
        // from the check after the scan.
        seed->exec("DELETE FROM local_library_health");
        auto scanned = call(dispatcher, app, "local_library_scan_sources",
                            core::Json{{"sources", {{{"id", "s1"}, {"path", empty_source.string()}}}}});
        EXPECT_TRUE(scanned.ok) << scanned.text();
        // Where the scan spent its time comes with its summary.
        for (const char* key : {"walk_ms", "metadata_parse_ms", "db_write_ms", "enrich_ms", "materialize_ms",
                                "mutex_wait_ms", "quiescence_ms", "retry_pass_ms", "fence_abandoned_jobs"})
            EXPECT_TRUE(scanned.value[key].is_number_unsigned()) << key;
        EXPECT_NE(seed->text("SELECT value FROM library_meta WHERE key = 'last_scan_complete_at'"), "<none>");
        EXPECT_TRUE(std::filesystem::exists(snapshot_file));
        EXPECT_FALSE(warnings.entry("tag_reader_parse"));
        auto walked = core::read_json_file(env.support() / "library_sources.json");
        ASSERT_TRUE(walked && *walked);
        // The source has no files and the catalog knows of none under it, so the walk is recorded
        // as "empty". A source whose files were indexed before and that is then found empty is
        // treated differently; the test of the hollow mount below covers that.
        EXPECT_EQ((**walked)["sources"][0]["last_walk_outcome"], "empty");
        // The health check runs again after the scan and records its row.
        velmora::test::eventually(
            [&] { return seed->text("SELECT COUNT(*) FROM local_library_health") != "0"; });
        EXPECT_EQ(seed->text("SELECT COUNT(*) FROM local_library_health"), "1");
    }
};

TEST(IntegrationDesktopLibrary, BootMachineryOpensTheGateAndCommandsReadAndEditTheCatalog) {
    velmora::test::TempEnv env;
    LibraryRig rig(env);
    BootAndCommands steps(env, rig);
    // The steps build on each other: the gate has to open before the reads, and the album edit has
    // to set up the connection and the fragment before the three steps after it.
    ASSERT_NO_FATAL_FAILURE(steps.is_busy_before_start_up());
    ASSERT_NO_FATAL_FAILURE(steps.boot_machinery_opens_the_gate());
    ASSERT_NO_FATAL_FAILURE(steps.catalog_reads_answer());
    ASSERT_NO_FATAL_FAILURE(steps.scan_commands_answer());
    ASSERT_NO_FATAL_FAILURE(steps.folder_browsing_and_stats_answer());
    ASSERT_NO_FATAL_FAILURE(steps.album_edit_folds_the_fragments());
    ASSERT_NO_FATAL_FAILURE(steps.terminal_enrichment_failures_are_queued_again());
    ASSERT_NO_FATAL_FAILURE(steps.album_edit_refuses_bad_arguments());
    ASSERT_NO_FATAL_FAILURE(steps.finished_scan_stamps_its_end());
    // Stopped here although the rig's destructor does it as well: steps, with the boot host
    // inside, is destroyed before the rig, and no task may still be using that host then.
    rig.rt.stop();
}

TEST(IntegrationDesktopLibrary, StartUpGivesStableIdsToACatalogScannedBeforeThemAndTheListedIdResolves) {
    velmora::test::TempEnv env;
    std::int64_t album = 0;
    {
        // A catalog whose rows were written without stable identifiers.
        LibraryRig first(env);
        RecordingHost host;
        host.observe = [] { return std::string(); };
        first.library.start_boot_library_machinery(host, first.app, nullptr);
        velmora::test::eventually([&] { return host.seen().size() >= 2; }, std::chrono::seconds(120));
        {
            auto conn = first.library.catalog().write_path().open_catalog_write_connection();
            ASSERT_TRUE(conn) << conn.error().message;
            Seeder meta{*conn};
            // The start-up pass has to finish on the empty catalog first. If it were still running
            // it could hand out identifiers to the rows written below.
            ASSERT_TRUE(velmora::test::eventually(
                [&] {
                    return meta.text("SELECT value FROM library_meta WHERE key = 'stable_ids_backfilled'") ==
                           "1";
                },
                std::chrono::seconds(120)));
        }
        // With the runtime stopped no background task can add identifiers between the inserts and
        // the DELETE.
        first.rt.stop();
        auto conn = first.library.catalog().write_path().open_catalog_write_connection();
        ASSERT_TRUE(conn) << conn.error().message;
        Seeder seed{*conn};
        seed.folder = seed.exec("INSERT INTO folders (path) VALUES ('/music')");
        album = seed.album("Old Catalog");
        seed.tracks(album, "old", 2);
        // The rows lose their identifiers while the marker 'stable_ids_backfilled' from the first
        // start stays at '1'. The second start therefore has to fill the gap although the marker
        // says the work was done.
        seed.exec("DELETE FROM stable_ids");
    }
    LibraryRig rig(env);
    RecordingHost host;
    host.observe = [] { return std::string(); };
    rig.library.start_boot_library_machinery(host, rig.app, nullptr);
    auto conn = rig.library.catalog().write_path().open_catalog_write_connection();
    ASSERT_TRUE(conn) << conn.error().message;
    Seeder seed{*conn};
    // Counts the identifier of this one album by its row id, so rows for its tracks or other
    // entities do not disturb the check.
    const std::string stored =
        "SELECT COUNT(*) FROM stable_ids WHERE entity_type = 'album' AND row_id = " + std::to_string(album);
    velmora::test::eventually([&] { return seed.text(stored) == "1"; }, std::chrono::seconds(120));
    auto albums =
        call(rig.dispatcher, rig.app, "local_library_get_albums", core::Json{{"params", {{"limit", 10}}}});
    ASSERT_TRUE(albums.ok) << albums.text();
    ASSERT_EQ(albums.value["albums"].size(), 1u) << albums.text();
    // The id is taken from the list as the page would take it and handed back unchanged to the
    // single-album command, which has to find the same album.
    const auto id = albums.value["albums"][0]["id"].get<std::string>();
    auto one = call(rig.dispatcher, rig.app, "local_library_get_album", core::Json{{"id", id}});
    ASSERT_TRUE(one.ok) << one.text();
    EXPECT_EQ(seed.text("SELECT value FROM library_meta WHERE key = 'stable_ids_backfilled'"), "1");
}

// Positions of `needles` in `text`, in the order given; npos when missing.
std::vector<std::size_t> positions(const std::string& text, const std::vector<std::string>& needles) {
    std::vector<std::size_t> out;
    // Finds the first occurrence of each text. npos is the largest value of its type, so a missing
    // last text would still look sorted; callers therefore rule out npos before they check the
    // order.
    for (const auto& n : needles) out.push_back(text.find(n));
    return out;
}

TEST(IntegrationDesktopLibrary, BootCanonicalizesSourcesAndTheQuietOpenPassWalksAFirstInstall) {
    velmora::test::TempEnv env;
    const auto root = env.home() / "Music";
    velmora::test::AudioSpec spec;
    spec.tags = {{"title", "Dawn"}, {"artist", "Kestrel"}, {"album", "First Light"}, {"track", "1"}};
    velmora::test::make_audio(root / "First Light", "01", spec);
    library::LibrarySourceEntry music;
    music.id = "music";
    music.path = root.string();
    music.label = "Music";
    ASSERT_TRUE(LibrarySourcesFile(env.support()).write_sources_json({music}, false));
    // Both logs are shared by all tests in the process, so the searches below start from these
    // lengths.
    const auto diag_before = velmora::test::captured_diagnostic_log().size();
    const auto log_before = velmora::test::captured_text_log().size();

    LibraryRig rig(env);
    // std::tie makes a tuple of references, so these names are the rig's own members and not
    // copies.
    auto [rt, app, library, dispatcher] = std::tie(rig.rt, rig.app, rig.library, rig.dispatcher);

    RecordingHost host;
    // Adds the quiet-open phase to each announcement. It is 0 in both expected entries, so that
    // pass must not have begun when the gate opens.
    host.observe = [&] {
        return std::to_string(static_cast<int>(library.governance().boot_machinery_phase())) +
               "/quiet-open=" + std::to_string(static_cast<int>(library.quiet_open().quiet_open_phase()));
    };
    library.start_boot_library_machinery(host, app, nullptr);
    // Waits for the end of a pass rather than for a phase, and the ASSERT that follows demands
    // exactly one pass.
    velmora::test::eventually([&] { return library.quiet_open().passes_ended() != 0; },
                              std::chrono::seconds(240));
    ASSERT_EQ(library.quiet_open().passes_ended(), 1u);

    EXPECT_EQ(host.seen(), (std::vector<std::string>{"checking_library@1/quiet-open=0",
                                                     "loading_sources@2/quiet-open=0"}));
    // After the gate opened: the sources, the quiet-open pass, settled as changed by its first-install walk.
    const auto diag = velmora::test::captured_diagnostic_log().substr(diag_before);
    const auto at =
        positions(diag, {"\"msg\":\"Library sources loaded: 1 path(s)\"", "\"msg\":\"quiet_open_begin\"",
                         "\"data\":{\"unchanged\":false},\"level\":\"info\",\"msg\":\"quiet_open_settled\""});
    ASSERT_TRUE(std::ranges::none_of(at, [](auto p) { return p == std::string::npos; })) << diag;
    EXPECT_TRUE(std::ranges::is_sorted(at)) << diag;
    const auto log = velmora::test::captured_text_log().substr(log_before);
    const auto steps =
        positions(log, {"[boot] library machinery complete — IPC gate open (catalog-ready)",
                        "[quiet-open] empty catalog — starting first-install walk for 1 source(s)"});
    ASSERT_TRUE(std::ranges::none_of(steps, [](auto p) { return p == std::string::npos; })) << log;
    EXPECT_TRUE(std::ranges::is_sorted(steps));
    // The three counts have to agree: the one configured source was resolved and none is left
    // waiting.
    EXPECT_NE(
        log.find("[Setup] background source canonicalize finished configured=1 canonicalized=1 pending=0"),
        std::string::npos);

    EXPECT_EQ(library.quiet_open().quiet_open_phase(), library::QuietOpenPhase::SettledChanged);
    // The library works with the resolved path, so the expected value goes through
    // std::filesystem::canonical; it would differ from root wherever the home folder is reached
    // through a symbolic link.
    EXPECT_EQ(library.canonicalizer().library_roots(),
              std::vector<std::string>{std::filesystem::canonical(root).string()});
    EXPECT_EQ(library.canonicalizer().registry().source_canon_registry_lookup("music")->state,
              library::SourceCanonState::Ready);
    auto albums = call(dispatcher, app, "local_library_get_albums", core::Json{{"params", {{"limit", 10}}}});
    ASSERT_TRUE(albums.ok) << albums.text();
    ASSERT_EQ(albums.value["albums"].size(), 1u) << albums.text();
    EXPECT_EQ(albums.value["albums"][0]["title"], "First Light");
    rt.stop();
}

// Records the page events sent to it.
struct RecordingApp final : commands::AppHandle {
    // Events can arrive while the test reads, so both the recording and the comparison take this
    // lock.
    std::mutex m;
    std::vector<std::string> events;
    void emit(std::string_view, const core::Json&) override {}
    void emit_to(std::string_view, std::string_view, const core::Json&) override {}
    // Ordered events alone are kept, as name, blank and compact JSON. The later comparison
    // therefore also fixes the order of the keys.
    void emit_ordered(std::string_view event, const core::OrderedJson& payload) override {
        std::lock_guard lk(m);
        events.push_back(std::string(event) + " " + core::dump_compact(payload));
    }
};

// A network mount that answers with an empty tree while the catalog holds
// its files: the walk is not taken as the truth. Both sources are marked
// unmounted; only the one on an SMB share is remounted, and the page and the
// play-time remount see that same wake.
TEST(IntegrationDesktopLibrary, AWalkThatFindsAPopulatedSourceEmptyMarksItUnmountedAndWakesItsShare) {
    velmora::test::TempEnv env;
    // Resolved at the start because the paths appear word for word in the log lines expected
    // below.
    const auto root = std::filesystem::canonical(env.root());
    const auto mounter = root / "mount.sh";
    const auto runs = root / "mount-runs.log";
    {
        std::ofstream script(mounter);
        // Instead of mounting anything the script adds its arguments to a file, one line per run,
        // so the number of mounts and their targets can be read back. The block closes the stream
        // so that the text is on disk before the script is run.
        script << "#!/bin/sh\necho \"$*\" >> '" << runs.string() << "'\n";
    }
    std::filesystem::permissions(mounter, std::filesystem::perms::owner_all);
    const auto local_dir = root / "home" / "local-music";
    const auto nas_dir = root / "home" / "nas-music";
    for (const auto& dir : {local_dir, nas_dir}) {
        velmora::test::AudioSpec spec;
        spec.seconds = 0.2;
        // The two files differ in their artist, which is the name of the folder, so the catalog
        // holds two distinct tracks.
        spec.tags = {
            {"title", "Song"}, {"artist", dir.filename().string()}, {"album", "Record"}, {"track", "1"}};
        auto file = velmora::test::make_audio(dir / "Record", "01", spec);
        // Settled: a file modified within the scan's own second counts as changed.
        std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - 1h);
    }
    library::LibrarySourceEntry local{.id = "local", .path = local_dir.string(), .label = "Local"};
    library::LibrarySourceEntry nas{.id = "nas", .path = nas_dir.string(), .label = "Den NAS"};
    // Server and share are what make a source remountable. The local source has neither, so there
    // is nothing to wake for it.
    nas.smb_server = "nas";
    nas.smb_share = "music";
    ASSERT_TRUE(LibrarySourcesFile(env.support()).write_sources_json({local, nas}, false));

    LibraryRig rig(env, library::ShareMountCommand{{mounter.string(), "mount"}});
    RecordingApp page;
    rig.library.attach_nas_wake_page(page);
    const std::vector<library::ScanSource> request{{"local", local_dir.string(), std::nullopt},
                                                   {"nas", nas_dir.string(), std::nullopt}};
    auto first = rig.library.scan_library_sources(request);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_EQ((*first)["total_tracks"], 2);

    // The album folders go but the source folders stay. Each source can still be opened and listed
    // and merely holds nothing, as a mount point does when its share is gone.
    std::filesystem::remove_all(local_dir / "Record");
    std::filesystem::remove_all(nas_dir / "Record");
    const auto diag_before = velmora::test::captured_diagnostic_log().size();
    (void)rig.library.scan_library_sources(request);

    auto file = core::read_json_file(env.support() / "library_sources.json");
    ASSERT_TRUE(file && *file);
    EXPECT_EQ((**file)["sources"][0]["status"], "unmounted");
    EXPECT_EQ((**file)["sources"][1]["status"], "unmounted");
    std::ifstream in(runs);
    std::stringstream mounted;
    mounted << in.rdbuf();
    // One line for two empty sources: the scan tried to mount the share and did nothing of the
    // kind for the local folder.
    EXPECT_EQ(mounted.str(), "mount smb://nas/music\n");
    const auto diag = velmora::test::captured_diagnostic_log().substr(diag_before);
    for (const auto& dir : {local_dir, nas_dir})
        EXPECT_NE(diag.find("\"msg\":\"Walk found 0 files on populated source '" + dir.string() +
                            "' (1 indexed files) — mount likely hollow; marking offline\""),
                  std::string::npos)
            << diag;
    EXPECT_NE(diag.find("{\"cat\":\"library\",\"data\":{\"path\":\"" + nas_dir.string() +
                        "\",\"prior_catalog_files\":1,\"source_id\":\"nas\"},\"level\":\"error\""),
              std::string::npos)
        << diag;
    {
        std::lock_guard lk(page.m);
        // A pair of events frames the wake, the second with active false and an empty message so
        // the page can take its notice down. The local source adds none.
        EXPECT_EQ(
            page.events,
            (std::vector<std::string>{
                R"(velmora://nas-wake-progress {"active":true,"message":"Waking your music drive…","server":"nas","share":"music"})",
                R"(velmora://nas-wake-progress {"active":false,"message":"","server":"nas","share":"music"})"}));
    }

    // The local-file play's remount peer wakes the same share through the
    // same service; a file that still does not answer is an error.
    ShareRemountPeer remount(rig.library.nas_wake());
    // As the script mounts nothing, the file is put back by hand beforehand. The peer reports
    // success when the file answers after the mount command has run.
    std::filesystem::create_directories(nas_dir / "Record");
    std::ofstream(nas_dir / "Record" / "back.flac") << "x";
    EXPECT_TRUE(remount.remount_share_for((nas_dir / "Record" / "back.flac").string()));
    // A successful wake refreshes every source's mount status: both folders answer again.
    auto refreshed = core::read_json_file(env.support() / "library_sources.json");
    ASSERT_TRUE(refreshed && *refreshed);
    EXPECT_EQ((**refreshed)["sources"][0]["status"], "online");
    EXPECT_EQ((**refreshed)["sources"][1]["status"], "online");
    // Here the share is mounted again but the file is still absent, so the answer is false. For
    // the local file the answer is false without a mount, as no share belongs to it.
    EXPECT_FALSE(remount.remount_share_for((nas_dir / "Record" / "missing.flac").string()));
    EXPECT_FALSE(remount.remount_share_for((local_dir / "a.flac").string()));
    std::ifstream again(runs);
    std::stringstream all;
    all << again.rdbuf();
    // Three runs in all: one by the scan, one for back.flac and one for missing.flac.
    EXPECT_EQ(all.str(), "mount smb://nas/music\nmount smb://nas/music\nmount smb://nas/music\n");
    // The page is declared after the rig and destroyed before it, so the library has to let go of
    // it first.
    rig.library.detach_nas_wake_page();
    rig.rt.stop();
}

// The other side of the hollow mount: deleting one album folder of a source
// that keeps others is a change, not an empty mount. The rescan walks only
// the changed root, finds no file there, and must still leave the source
// online and keep the other album.
TEST(IntegrationDesktopLibrary, ADeletedAlbumFolderBesideOthersIsRemovedAndTheSourceStaysOnline) {
    velmora::test::TempEnv env;
    const auto dir = std::filesystem::canonical(env.root()) / "home" / "music";
    const auto settled = std::filesystem::file_time_type::clock::now() - 1h;
    // More files in the kept album than the freshness check samples, listed
    // first, so the gone album lies outside the sample and the rescan walks
    // the changed root alone.
    constexpr int kKept = 40;
    for (const char* album : {"A Kept", "Z Gone"}) {
        velmora::test::AudioSpec spec;
        spec.seconds = 0.2;
        spec.tags = {{"title", "Song"}, {"artist", "A"}, {"album", album}, {"track", "1"}};
        auto file = velmora::test::make_audio(dir / album, "01", spec);
        // The first character limits the copies to "A Kept": 02 to 09 with a leading zero, then 10
        // to 40, beside the original 01. That makes 40 files there and one in "Z Gone".
        for (int i = 2; album[0] == 'A' && i <= kKept; ++i)
            std::filesystem::copy_file(
                file, dir / album / ((i < 10 ? "0" : "") + std::to_string(i) + file.extension().string()));
        // Times are set from the inside out: files, then their folder, then the source root.
        // Creating a file or folder updates the time of the folder around it, so an earlier
        // setting would be overwritten.
        for (const auto& entry : std::filesystem::directory_iterator(dir / album))
            std::filesystem::last_write_time(entry.path(), settled);
        std::filesystem::last_write_time(dir / album, settled);
    }
    std::filesystem::last_write_time(dir, settled);
    library::LibrarySourceEntry source{.id = "music", .path = dir.string(), .label = "Music"};
    ASSERT_TRUE(LibrarySourcesFile(env.support()).write_sources_json({source}, false));
    LibraryRig rig(env);
    const std::vector<library::ScanSource> request{{"music", dir.string(), std::nullopt}};
    // The second scan finds nothing new and leaves the tree the rescan
    // compares with.
    for (int i = 0; i < 2; ++i) {
        auto first = rig.library.scan_library_sources(request);
        ASSERT_TRUE(first) << first.error().message;
        // 40 kept files and the one in the other album make 41, in both rounds.
        ASSERT_EQ((*first)["total_tracks"], kKept + 1);
    }

    std::filesystem::remove_all(dir / "Z Gone");
    // Removing the folder has already set the root's time to now. Half an hour ago is still newer
    // than the hour-old time the scans saw, so the root counts as changed, but it is not so recent
    // that it falls within the scan's own second.
    std::filesystem::last_write_time(dir, std::filesystem::file_time_type::clock::now() - 30min);
    const auto diag_before = velmora::test::captured_diagnostic_log().size();
    auto second = rig.library.scan_library_sources(request);
    ASSERT_TRUE(second) << second.error().message;
    auto opened = rig.library.catalog().write_path().open_catalog_write_connection();
    ASSERT_TRUE(opened) << opened.error().message;
    // The file of the removed album must no longer be present, which leaves 40, and the album
    // beside it must survive.
    for (const auto& [sql, expected] : std::vector<std::pair<std::string, std::int64_t>>{
             {"SELECT COUNT(*) FROM files WHERE status = 'present'", kKept},
             {"SELECT COUNT(*) FROM albums WHERE title = 'A Kept'", 1}}) {
        auto n = opened->query_int(sql);
        ASSERT_TRUE(n) << sql;
        EXPECT_EQ(*n, expected) << sql;
    }
    auto file = core::read_json_file(env.support() / "library_sources.json");
    ASSERT_TRUE(file && *file);
    EXPECT_NE((**file)["sources"][0]["status"], "unmounted");
    const auto diag = velmora::test::captured_diagnostic_log().substr(diag_before);
    EXPECT_EQ(diag.find("mount likely hollow"), std::string::npos) << diag;
    rig.rt.stop();
}

// A page read in flight while a scan walks: each walk batch is capped at 25
// files and the scan takes the pacing pause between them. The page's own
// window, opened and closed through the dispatcher, presses the same way.
TEST(IntegrationDesktopLibrary, APageReadInFlightCapsTheScansWalkBatchesAndPausesThem) {
    velmora::test::TempEnv env;
    const auto root = env.home() / "Music";
    for (int i = 0; i < 60; ++i) {
        // The files go round three folders, 20 in each, so a batch of 25 cannot be the content of
        // one folder.
        const auto file = root / ("d" + std::to_string(i % 3)) / (std::to_string(i) + ".mp3");
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << "data";
    }
    DesktopLibraryTimings t;
    // The pacing values are handed to the rig at construction. They are a millisecond long where
    // the scan pauses, so three or more pauses cost the test next to nothing.
    t.pacing = {std::chrono::minutes(10), std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
    LibraryRig rig(env, {}, t);
    auto [rt, app, library, dispatcher] = std::tie(rig.rt, rig.app, rig.library, rig.dispatcher);

    // Opening the window lowers a wish for 100 files to 25, and closing it gives the 100 back. The
    // loop ends with the window closed, so the scan below is pressed by the read in flight alone.
    for (bool active : {true, false}) {
        auto set = call(dispatcher, app, "local_library_set_interactive", core::Json{{"active", active}});
        ASSERT_TRUE(set.ok) << set.text();
        EXPECT_EQ(set.value, nullptr);
        EXPECT_EQ(library.pacing().interactive_read_pending(), active);
        EXPECT_EQ(library.pacing().interactive_batch_cap(100), active ? 25u : 100u);
    }
    auto missing = call(dispatcher, app, "local_library_set_interactive", core::Json::object());
    EXPECT_FALSE(missing.ok);

    RecordingHost host;
    host.observe = [] { return std::string(); };
    library.start_boot_library_machinery(host, app, nullptr);
    velmora::test::eventually([&] { return host.seen().size() >= 2; }, std::chrono::seconds(120));
    const auto log_before = velmora::test::captured_text_log().size();
    // Pauses taken so far are subtracted later, so what happened during start-up does not count.
    const auto pauses_before = library.pacing().pauses_taken();
    // In flight from before the sources change: the sources watcher's own
    // scan of the added source, when it starts first, walks under it too.
    ++library.governance().interactive_reads_in_flight();
    // Configured after start-up: the first-install pass has nothing to walk.
    ASSERT_TRUE(core::write_file_atomic(
        env.support() / "library_sources.json",
        R"({"sources":[{"id":"m","path":")" + root.string() + R"(","label":"Music"}]})"));
    auto scanned = call(dispatcher, app, "local_library_scan_sources",
                        core::Json{{"sources", {{{"id", "m"}, {"path", root.string()}}}}});
    // If the watcher's scan came first, the command is refused. That is accepted, and the test
    // waits until no scan is running, since either scan walks the same files under the same
    // pressure and leaves the same log lines.
    if (!scanned.ok && scanned.text().find("library scan already in progress") != std::string::npos) {
        EXPECT_TRUE(velmora::test::eventually([&] { return library.scan().active_scan_runs() == 0; },
                                              std::chrono::seconds(120)));
    } else {
        ASSERT_TRUE(scanned.ok) << scanned.text();
    }
    // Takes back the mark set by hand above. Left in place, it would hold the batch limit at 25
    // and the wait at the end of the test could not succeed.
    --library.governance().interactive_reads_in_flight();
    // The walk's batches as the log names them: two full ones of 25, the rest final.
    const auto log = velmora::test::captured_text_log().substr(log_before);
    auto count = [&log](std::string_view needle) {
        std::size_t n = 0;
        for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("walk: committing full batch batch_count=25 batch_limit=25"), 2u) << log;
    // The count without a size equals the one for size 25, so no full batch of another size was
    // committed. 25 + 25 + 10 accounts for the 60 files.
    EXPECT_EQ(count("walk: committing full batch"), 2u);
    EXPECT_EQ(count("walk: committing partial final batch batch_count=10"), 1u);
    // One pause after each committed batch at least.
    EXPECT_GE(library.pacing().pauses_taken() - pauses_before, 3u);
    // Once no read is in flight (the after-scan health check reads too), full batches again.
    EXPECT_TRUE(
        velmora::test::eventually([&] { return library.pacing().interactive_batch_cap(100) == 100u; }));
    rt.stop();
}

// The program's scan starts its local-art pass only where it wrote: none
// after a rescan that changed nothing, one over a folder that gained a cover.
TEST(IntegrationDesktopLibrary, TheLocalArtPassFollowsOnlyTheFoldersAScanChanged) {
    velmora::test::TempEnv env;
    const auto root = std::filesystem::canonical(env.home()) / "Music";
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    for (int a = 0; a < 2; ++a) {
        velmora::test::AudioSpec spec;
        spec.tags = {
            {"title", "Song"}, {"artist", "Band"}, {"album", "Record " + std::to_string(a)}, {"track", "1"}};
        const auto dir = root / ("Album" + std::to_string(a));
        // The file gets its old time first, then its folder, then the root, as each write inside a
        // folder renews that folder's time. The first scan then sees a tree that has long been
        // still.
        std::filesystem::last_write_time(velmora::test::make_audio(dir, "01", spec), old);
        std::filesystem::last_write_time(dir, old);
    }
    std::filesystem::last_write_time(root, old);
    LibraryRig rig(env);
    auto& library = rig.library;
    // The engine is warmed directly and the boot machinery is left out, so no start-up pass adds
    // to the number of sweeps counted below.
    library.engine().local_core().warm_local_core_init();
    const std::vector<library::ScanSource> sources{{"m", root.string(), std::nullopt}};
    const std::string event = "\"context\":\"post_materialize_sweep\"";
    // Counts the sweep's entries in the whole process log. The number includes earlier tests, so
    // the checks use the difference from the first reading.
    const auto passes = [&] {
        const auto diag = velmora::test::captured_diagnostic_log();
        std::size_t n = 0;
        for (auto at = diag.find(event); at != std::string::npos; at = diag.find(event, at + 1)) ++n;
        return n;
    };
    // Joining the scan's background passes and then waiting for the local-art worker to be idle
    // makes the count final. Without that, a sweep still under way could be missed or be counted
    // for the next scan.
    const auto scan = [&] {
        auto r = library.scan().scan_sources(sources, false);
        ASSERT_TRUE(r) << r.error().message;
        library.scan().join_background_passes();
        ASSERT_TRUE(velmora::test::eventually([&] { return !library.local_art().busy(); }));
    };
    const auto before = passes();
    // The expected sweeps are one after the first scan, still one after the unchanged rescan, and
    // two after the cover is added.
    ASSERT_NO_FATAL_FAILURE(scan());
    EXPECT_EQ(passes(), before + 1);
    ASSERT_NO_FATAL_FAILURE(scan());
    EXPECT_EQ(passes(), before + 1) << "a rescan that changed nothing ran the local-art pass";
    // The new picture renews the time of Album1, which had been set an hour back, so the next scan
    // finds that folder changed while Album0 stays as it was.
    velmora::test::make_jpeg(root / "Album1", "cover", 64, 64, "green");
    ASSERT_NO_FATAL_FAILURE(scan());
    EXPECT_EQ(passes(), before + 2);
    // One candidate although the catalog holds two albums: the sweep looked at the album whose
    // folder changed, and took its cover from there.
    EXPECT_NE(velmora::test::captured_diagnostic_log().find(
                  "\"candidates\":1,\"context\":\"post_materialize_sweep\",\"covers_from_local\":1"),
              std::string::npos);
    rig.rt.stop();
}

}  // namespace
}  // namespace velmora::app
