// The page's library maintenance on a real catalog and real audio files:
// sources added, watched, scanned and removed; track and artist edits;
// album removal against deletion; the scan-skip ledger; scan cancel and
// force-retry; and the catalog reset through its wipe marker.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/catalog_wipe_markers.hpp"
#include "app/desktop_library.hpp"
#include "app/library_engine_services.hpp"
#include "app/library_maintenance.hpp"
#include "app/library_rig.hpp"
#include "app/library_sources_file.hpp"
#include "commands/app_handle.hpp"
#include "commands/invocation.hpp"
#include "core/runtime.hpp"
#include "core/state_file.hpp"
#include "daemon/service_control.hpp"
#include "daemon/service_watch.hpp"
#include "engine/db/sqlite.hpp"
#include "engine/tags/warn_session.hpp"
#include "library/read/boot_snapshot.hpp"
#include "service_stand_in.hpp"
#include "shell/app_state_lock.hpp"
#include "shell/dispatcher.hpp"
#include "shell/setup_tasks.hpp"
#include "support/audio_fixtures.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// The page: records every event sent to it.
struct Page final : commands::AppHandle {
    // Events are added by whatever thread emits them while the test thread polls through named(),
    // so both sides take this lock before they touch the list.
    std::mutex m;
    std::vector<std::pair<std::string, core::Json>> events;
    void emit(std::string_view e, const core::Json& p) override {
        std::lock_guard lk(m);
        events.emplace_back(std::string(e), p);
    }
    // The window label is dropped, so an event sent to one window and an event sent to all of them
    // are found the same way by named().
    void emit_to(std::string_view, std::string_view e, const core::Json& p) override { emit(e, p); }
    // Returns copies in order of arrival. The caller can index them or count them after the lock
    // is released, while later events are still being added.
    std::vector<core::Json> named(const std::string& name) {
        std::lock_guard lk(m);
        std::vector<core::Json> out;
        for (const auto& [e, p] : events)
            if (e == name) out.push_back(p);
        return out;
    }
};

struct NoSetupHost : shell::SetupHost {
    // subsystems() hands out a reference to this table, so the host has to live as long as
    // whatever the boot code keeps of it.
    shell::SubsystemTable table;
    shell::SubsystemTable& subsystems() override { return table; }
    // The parameter is taken by value and dropped at once. Destroying a running std::jthread asks
    // it to stop and joins it, so a thread handed over here has ended before the calling
    // expression is finished.
    void keep_thread(std::jthread) override {}
    bool emit_boot_status(commands::AppHandle&, std::string_view, std::string_view) override { return true; }
};

// One whole application library without a window. A test constructs it, calls boot(), and then
// sends commands by name through call(), the way a page would. What comes back outside an answer
// is read from the recorded events in page.
struct Rig {
    // `service`: the background service control a reset may restart.
    explicit Rig(const velmora::test::TempEnv& env, daemon::ServiceControl* service = nullptr)
        : library(rt, env.support(), io, library_engine_services(artwork), artwork, owner, {}, {}, nullptr,
                  service) {
        // The commands are bound and the page is set as the event target inside the constructor,
        // so a command sent right after construction already finds its handler, and no event from
        // boot() is missed.
        library.bind_commands(bindings);
        library.engine().events().set_event_handle(page);
        page.manage(std::string(commands::kAppStateName),
                    std::make_shared<shell::AppStateLock>(shell::AppState{}));
    }
    // A destructor's body runs before the members are destroyed. The runtime is therefore stopped
    // while library, page and bindings still exist, and no task of it can reach them half
    // destroyed.
    ~Rig() { rt.stop(); }
    void boot() {
        library.start_boot_library_machinery(host, page, nullptr);
        ASSERT_TRUE(velmora::test::eventually(
            [&] {
                return library.governance().boot_machinery_phase() == library::BootMachineryPhase::GateOpen;
            },
            120s));
    }
    // Turns the asynchronous dispatch into a plain call: the answer channel fulfils a promise and
    // this thread waits on its future. A command therefore has to be answered at most once,
    // because a second set_value on the same promise throws.
    commands::Answer call(std::string name, core::Json payload = core::Json::object()) {
        // The promise is shared with the answer callback, not owned by this frame alone. If the
        // wait below times out and call() returns, a late answer still writes to a live promise.
        auto p = std::make_shared<std::promise<commands::Answer>>();
        auto f = p->get_future();
        commands::CommandInvocation inv;
        inv.name = std::move(name);
        inv.window_label = "main";
        inv.payload = std::move(payload);
        inv.answer = commands::AnswerChannel([p](commands::Answer a) { p->set_value(std::move(a)); });
        dispatcher.dispatch(page, std::move(inv));
        // A command that never answers is recorded as a failure and also returned as an error
        // answer, so a caller that checks ok stops there and the test does not hang.
        if (f.wait_for(120s) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return commands::Answer::error("no answer");
        }
        return f.get();
    }
    // Sorted, so comparisons do not depend on the order in which the scan stored the albums. A
    // refused call gives an empty list, which lets the polls below that wait for certain titles
    // simply try again while the catalog is busy.
    std::vector<std::string> album_titles() {
        auto a = call("local_library_get_albums", core::Json{{"params", {{"limit", 50}}}});
        std::vector<std::string> out;
        if (a.ok)
            for (const auto& album : a.value["albums"]) out.push_back(album["title"].get<std::string>());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Declaration order matters from here on: members are built top to bottom and destroyed in
    // reverse. The library's initializer uses rt, io, artwork and owner, artwork uses warnings and
    // io, and dispatcher uses rt and bindings, so each of them has to stand above its user.
    core::Runtime rt{"maint-rt", 2, 4};
    Page page;
    NoSetupHost host;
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

// One settled audio file (a file modified within the scan's second counts as changed).
void make_track(const fs::path& dir, const std::string& album, velmora::test::AudioFormat format) {
    velmora::test::AudioSpec spec;
    spec.format = format;
    spec.seconds = 0.2;
    // The artist is derived from the album: album "Delta" gets artist "Delta Band". Later queries
    // look artists up by that name, so changing this pattern breaks them.
    spec.tags = {{"title", "One"}, {"artist", album + " Band"}, {"album", album}, {"track", "1"}};
    auto file = velmora::test::make_audio(dir, "01", spec);
    fs::last_write_time(file, fs::file_time_type::clock::now() - 1h);
}

// Reads through a new LibrarySourcesFile, so the result is what is on disk and not what a running
// library holds in memory. The file's order is kept, and a list that fails to load comes back
// empty.
std::vector<std::string> source_paths(const fs::path& support) {
    auto list = LibrarySourcesFile(support).load_library_sources();
    std::vector<std::string> out;
    if (list)
        for (const auto& s : *list) out.push_back(s.path);
    return out;
}

TEST(IntegrationLibraryMaintenance, AddedFoldersAreScannedThroughTheWatcherAndRemovedWithTheirTracks) {
    velmora::test::TempEnv env;
    // The root is made canonical because the tests compare paths as strings. A symbolic link in
    // the temporary directory's path would otherwise make two spellings of the same folder differ.
    const auto music = fs::canonical(env.root()) / "music";
    make_track(music / "Alpha", "Alpha", velmora::test::AudioFormat::Flac);
    make_track(music / "Beta", "Beta", velmora::test::AudioFormat::Mp3);
    Rig rig(env);
    rig.boot();
    // The add below must be written while the watcher is already running, since this test wants
    // the scan to be started by the watcher seeing the file change.
    ASSERT_TRUE(velmora::test::eventually([&] { return rig.library.maintenance().sources_watcher(); }, 60s));

    auto added =
        rig.call("local_library_add_source", core::Json{{"input", {{"path", (music / "Alpha").string()}}}});
    ASSERT_TRUE(added.ok) << added.text();
    EXPECT_EQ(added.value["reused"], false);
    EXPECT_EQ(added.value["scan_path"], nullptr);
    EXPECT_EQ(added.value["source"]["label"], "Alpha");
    EXPECT_TRUE(added.value["source"]["id"].get<std::string>().starts_with("src-"));
    // The write left no temporary file behind.
    for (const auto& e : fs::directory_iterator(env.support()))
        EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
    // The watcher sees the write and the boot catalog scan walks the new source.
    ASSERT_TRUE(velmora::test::eventually(
        [&] { return rig.album_titles() == std::vector<std::string>{"Alpha"}; }, 120s));
    // The same folder with a trailing slash. It has to be recognised as the source already listed,
    // so the answer reports it as reused and carries the first id instead of a new one.
    auto again =
        rig.call("local_library_add_source", core::Json{{"input", {{"path", (music / "Alpha/").string()}}}});
    ASSERT_TRUE(again.ok) << again.text();
    EXPECT_EQ(again.value["reused"], true);
    EXPECT_EQ(again.value["source"]["id"], added.value["source"]["id"]);

    ASSERT_TRUE(
        velmora::test::eventually([&] { return !rig.library.boot_catalog_scan().in_flight(); }, 120s));
    // Another process replaces the file through a temporary file and a rename.
    auto list = LibrarySourcesFile(env.support()).load_library_sources();
    // The generated id of the one listed source is needed twice: it is written back unchanged in
    // the text below, and it names the source to remove later.
    ASSERT_TRUE(list && list->size() == 1);
    // Alpha keeps its id, so to the library it stays the same source, while Beta arrives with the
    // fixed id "beta". The Beta entry leaves out everything except id, path and label.
    const std::string text = R"({"sources":[{"id":")" + (*list)[0].id + R"(","path":")" +
                             (music / "Alpha").string() + R"(","label":"Alpha"},{"id":"beta","path":")" +
                             (music / "Beta").string() + R"(","label":"Beta"}]})";
    // In the shell command the second "sh" becomes $0 and the path becomes $1, while the JSON text
    // is what cat reads from its input. The new file lies beside the old one, so mv is a rename
    // within one directory and a reader sees either the old list or the new one, never half of it.
    const auto other = velmora::test::run_tool({"sh", "-c", "cat > \"$1.new\" && mv \"$1.new\" \"$1\"", "sh",
                                                (env.support() / "library_sources.json").string()},
                                               text);
    ASSERT_TRUE(other.ok()) << other.err;
    ASSERT_TRUE(velmora::test::eventually(
        [&] {
            return rig.album_titles() == std::vector<std::string>{"Alpha", "Beta"};
        },
        120s));

    auto listed = rig.call("local_library_list_sources");
    ASSERT_TRUE(listed.ok) << listed.text();
    ASSERT_EQ(listed.value["sources"].size(), 2u);
    // The whole object is compared, so a missing or extra key fails as much as a wrong value. The
    // file gave only id, path and label; machineId, sourceType and status are filled in by the
    // listing.
    EXPECT_EQ(core::Json(listed.value["sources"][1]), (core::Json{{"id", "beta"},
                                                                  {"label", "Beta"},
                                                                  {"machineId", nullptr},
                                                                  {"path", (music / "Beta").string()},
                                                                  {"sourceType", "local"},
                                                                  {"status", "online"}}));

    // Clearing keeps the source; removing takes its tracks, the others stay.
    auto removed = rig.call("local_library_remove_source", core::Json{{"id", (*list)[0].id}});
    ASSERT_TRUE(removed.ok) << removed.text();
    // The count is the number of sources taken out of the list, here one.
    EXPECT_EQ(core::Json(removed.value), (core::Json{{"removed", 1}, {"success", true}}));
    // Checked without polling: by the time the removal is answered, its tracks must already be
    // gone from the catalog.
    EXPECT_EQ(rig.album_titles(), std::vector<std::string>{"Beta"});
    EXPECT_EQ(source_paths(env.support()), std::vector<std::string>{(music / "Beta").string()});
    // text() gives the answer as JSON, so an error string appears with its quotes. The checks on
    // value further down compare the same kind of message without them.
    auto missing = rig.call("local_library_clear_source", core::Json{{"sourceId", "nope"}});
    EXPECT_EQ(missing.text(), "\"source not found: nope\"");
    auto none = rig.call("local_library_rescan_source", core::Json{{"id", "nope"}});
    EXPECT_EQ(none.text(), "\"source nope not found\"");

    // The last source goes: the file is written empty (allowed for a removal).
    auto last = rig.call("local_library_remove_source", core::Json{{"id", "beta"}});
    ASSERT_TRUE(last.ok) << last.text();
    EXPECT_TRUE(source_paths(env.support()).empty());
    EXPECT_TRUE(rig.album_titles().empty());

    // 21 sibling folders chosen at once are one source, their parent; 20 stay 20.
    const auto many = fs::canonical(env.root()) / "many";
    // The two sizes sit on either side of the limit: the folders d00 to d19 are added one by one,
    // while d00 to d20 become the single source many/21.
    for (int n : {20, 21}) {
        const auto parent = many / std::to_string(n);
        core::Json inputs = core::Json::array();
        for (int i = 0; i < n; ++i) {
            // The folders are created but stay empty. Only the entries in the sources list matter
            // here, not anything a scan would find in them.
            fs::create_directories(parent / fmt::format("d{:02}", i));
            inputs.push_back({{"path", (parent / fmt::format("d{:02}", i)).string()}});
        }
        auto batch = rig.call("local_library_add_sources", core::Json{{"input", {{"sources", inputs}}}});
        ASSERT_TRUE(batch.ok) << batch.text();
        EXPECT_EQ(batch.value["count"], n == 21 ? 1 : 20);
        if (n == 21) {
            EXPECT_EQ(batch.value["results"][0]["source"]["path"], parent.string());
        }
    }
    // 20 entries from the first batch plus 1 parent from the second. Both music sources were
    // removed before, so nothing else is in the list.
    EXPECT_EQ(source_paths(env.support()).size(), 21u);

    // set_library_paths rebuilds the file from the folders that exist.
    auto set = rig.call("set_library_paths",
                        core::Json{{"paths", {(music / "Beta").string(), (music / "gone").string()}}});
    // "gone" was never created, so it is dropped, and the 21 entries of the batches are replaced,
    // not added to. One path is left.
    ASSERT_TRUE(set.ok) << set.text();
    EXPECT_EQ(source_paths(env.support()), std::vector<std::string>{(music / "Beta").string()});
}

// A folder inside another listed folder is walked with it. A list that
// holds both (as one written before they were collapsed) loses the inner
// one without the rows the outer one still lists, so the user's edits of
// an album there stay through the removal and the next scan; and the page's
// path list, in either order, keeps only the outer folder.
TEST(IntegrationLibraryMaintenance, ANestedSourceGoesWithoutTheRowsAndEditsItsParentHolds) {
    // The outcome must not depend on which of the two entries comes first, so everything is run
    // once for each order, each time with a new environment.
    for (const bool inner_first : {false, true}) {
        SCOPED_TRACE(inner_first ? "inner folder listed first" : "outer folder listed first");
        velmora::test::TempEnv env;
        const auto music = fs::canonical(env.root()) / "music";
        make_track(music / "Trio", "Three Discs", velmora::test::AudioFormat::Flac);
        make_track(music / "Solo", "Solo", velmora::test::AudioFormat::Flac);
        // Both entries reach the Trio folder: "outer" by walking into it, "trio" directly. The
        // fixed ids let the steps below name either one.
        std::vector<library::LibrarySourceEntry> nested{{.id = "outer", .path = music.string()},
                                                        {.id = "trio", .path = (music / "Trio").string()}};
        if (inner_first) std::swap(nested[0], nested[1]);
        // The list is written straight to the file before the library exists, so no command gets
        // the chance to collapse the two folders into one first.
        ASSERT_TRUE(LibrarySourcesFile(env.support()).write_sources_json(nested, false));
        Rig rig(env);
        rig.boot();
        // Trio can be reached through both sources, yet its album must be listed once.
        ASSERT_TRUE(velmora::test::eventually(
            [&] {
                return rig.album_titles() == std::vector<std::string>{"Solo", "Three Discs"};
            },
            120s));
        ASSERT_TRUE(
            velmora::test::eventually([&] { return !rig.library.boot_catalog_scan().in_flight(); }, 120s));
        // The album's id is kept because its title is about to change; every later lookup goes by
        // this id.
        std::string id;
        const auto albums = rig.call("local_library_get_albums", core::Json{{"params", {{"limit", 50}}}});
        ASSERT_TRUE(albums.ok) << albums.text();
        for (const auto& a : albums.value["albums"])
            if (a["title"] == "Three Discs") id = a["id"].get<std::string>();
        ASSERT_FALSE(id.empty());
        // The scans the sources file's watcher starts end first.
        commands::Answer edit = commands::Answer::error("not sent");
        // An edit is refused while a scan runs, so that one refusal is retried. Any other error
        // ends the poll at once and is then shown by the check below, instead of being repeated
        // until the time runs out.
        ASSERT_TRUE(velmora::test::eventually(
            [&] {
                edit = rig.call("local_library_update_album",
                                core::Json{{"id", id}, {"title", "My Trio"}, {"year", 1977}});
                return edit.ok || edit.text().find("scan in progress") == std::string::npos;
            },
            120s, 50ms));
        ASSERT_TRUE(edit.ok) << edit.text();
        // Gives the pair of title and year, or the error text if the lookup failed. A failed
        // comparison then prints why the album could not be read.
        auto edited = [&] {
            auto d = rig.call("local_library_get_album", core::Json{{"id", id}});
            return d.ok ? core::Json{d.value["album"]["title"], d.value["album"]["year"]}
                        : core::Json(d.text());
        };
        ASSERT_EQ(edited(), (core::Json{"My Trio", 1977}));

        auto removed = rig.call("local_library_remove_source", core::Json{{"id", "trio"}});
        ASSERT_TRUE(removed.ok) << removed.text();
        EXPECT_EQ(source_paths(env.support()), std::vector<std::string>{music.string()});
        // The file's own tag still says "Three Discs". Had the removal deleted the rows and a scan
        // added them again, the old title would be back, so the edited one shows that the rows
        // themselves were kept.
        EXPECT_EQ(edited(), (core::Json{"My Trio", 1977}));
        ASSERT_TRUE(
            velmora::test::eventually([&] { return !rig.library.boot_catalog_scan().in_flight(); }, 120s));
        commands::Answer scan = commands::Answer::error("not sent");
        // The same kind of retry as for the edit: only a refusal because a scan is in progress is
        // repeated.
        ASSERT_TRUE(velmora::test::eventually(
            [&] {
                scan = rig.call("local_library_scan_sources",
                                core::Json{{"sources", {{{"id", "outer"}, {"path", music.string()}}}}});
                return scan.ok || scan.text().find("in progress") == std::string::npos;
            },
            120s, 50ms));
        ASSERT_TRUE(scan.ok) << scan.text();
        EXPECT_EQ(edited(), (core::Json{"My Trio", 1977}));
        // The scan has read a file whose tag differs from the edited title, and the edit still
        // wins. Both albums are listed once, in sorted order.
        EXPECT_EQ(rig.album_titles(), (std::vector<std::string>{"My Trio", "Solo"}));

        // The page's list follows the order of this round, so the inner folder is also sent ahead
        // of the folder that contains it.
        const std::vector<std::string> paths =
            inner_first ? std::vector<std::string>{(music / "Trio").string(), music.string()}
                        : std::vector<std::string>{music.string(), (music / "Trio").string()};
        auto set = rig.call("set_library_paths", core::Json{{"paths", paths}});
        ASSERT_TRUE(set.ok) << set.text();
        EXPECT_EQ(source_paths(env.support()), std::vector<std::string>{music.string()});
        EXPECT_EQ(edited(), (core::Json{"My Trio", 1977}));
    }
}

// Removing a source the list does not hold is an error, not a success.
TEST(IntegrationLibraryMaintenance, RemovingAnUnknownSourceIsAnError) {
    velmora::test::TempEnv env;
    const auto music = fs::canonical(env.root()) / "music";
    make_track(music / "Solo", "Solo", velmora::test::AudioFormat::Flac);
    ASSERT_TRUE(LibrarySourcesFile(env.support())
                    .write_sources_json({{.id = "solo", .path = music.string()}}, false));
    Rig rig(env);
    rig.boot();
    // The list does hold a source, "solo". The refusal is therefore about the unknown id and not
    // about an empty list.
    auto removed = rig.call("local_library_remove_source", core::Json{{"id", "nope"}});
    EXPECT_FALSE(removed.ok) << removed.text();
    EXPECT_EQ(removed.text(), "\"source not found: nope\"");
    // The refused removal must leave the file's only entry in place.
    EXPECT_EQ(source_paths(env.support()), std::vector<std::string>{music.string()});
}

// A second connection to the catalog file, as another reader sees it.
struct Reader {
    explicit Reader(const fs::path& db) {
        // Opened read-only, so the checks cannot change what they look at. A constructor has no
        // return value for an error, so a failed open is thrown, and the test framework reports
        // the exception as a failure.
        auto d = engine::db::Database::open(db.string(), SQLITE_OPEN_READONLY);
        if (!d) throw std::runtime_error(d.error().message);
        conn = std::move(*d);
    }
    // Gives the first value of a query as text. An error, a missing row and a NULL each get their
    // own marker, so a comparison that fails prints what went wrong instead of stopping inside the
    // helper.
    std::string text(const std::string& sql) {
        auto v = conn.query_value(sql, {});
        if (!v) return "<error " + v.error().message + ">";
        if (!*v) return "<none>";
        if (auto* t = std::get_if<std::string>(&**v)) return *t;
        // Integers become decimal text. That is why counts are compared with strings such as "0",
        // and why an id read here can be put straight into the next SQL statement.
        if (auto* i = std::get_if<std::int64_t>(&**v)) return std::to_string(*i);
        return "<null>";
    }
    engine::db::Database conn;
};

// The catalog scanned from one source without the watcher, for the commands
// that act on its rows.
struct ScannedRig {
    // The environment variable is set after the rig is constructed but ahead of rig.boot(), so it
    // is in place before the boot work starts.
    explicit ScannedRig(const velmora::test::TempEnv& env) : rig(env) {
        ::setenv("VELMORA_SOURCE_HEALTH", "0", 1);
        music = fs::canonical(env.root()) / "music";
        make_track(music / "Gamma" / "cd", "Gamma", velmora::test::AudioFormat::Flac);
        velmora::test::AudioSpec spec;
        spec.seconds = 0.2;
        // A second track of the same album and artist in the same folder. The music folder thus
        // holds three files in two albums: two for Gamma and one for Delta.
        spec.tags = {{"title", "Two"}, {"artist", "Gamma Band"}, {"album", "Gamma"}, {"track", "2"}};
        auto second = velmora::test::make_audio(music / "Gamma" / "cd", "02", spec);
        fs::last_write_time(second, fs::file_time_type::clock::now() - 1h);
        make_track(music / "Delta", "Delta", velmora::test::AudioFormat::Mp3);
        // Boot comes before the sources list is written, so it finds no source to scan. The tests
        // fill the catalog themselves with a rescan command for the source "s".
        rig.boot();
        library::LibrarySourceEntry s{.id = "s", .path = music.string(), .label = "Music"};
        // EXPECT and not ASSERT, because a fatal assertion returns from the function, which the
        // test framework does not allow in a constructor.
        EXPECT_TRUE(rig.library.sources().write_sources_json({s}, false));
    }
    // The variable belongs to the whole process. Left set, it would also reach tests that run
    // later in the same program.
    ~ScannedRig() { ::unsetenv("VELMORA_SOURCE_HEALTH"); }
    Rig rig;
    fs::path music;
};

// This check is also the setup for the steps that follow, which need the rows this scan creates.
void rescan_counts_every_file(Rig& rig) {
    // A scanPath of blanks counts as none, so the whole source is scanned: three files, two of
    // Gamma and one of Delta. All three are new to the catalog at this point.
    auto rescan = rig.call("local_library_rescan_source", core::Json{{"id", "s"}, {"scanPath", "   "}});
    ASSERT_TRUE(rescan.ok) << rescan.text();
    EXPECT_EQ(core::Json(rescan.value), (core::Json{{"files_new_or_changed", 3},
                                                    {"source_id", "s"},
                                                    {"success", true},
                                                    {"total_albums", 2},
                                                    {"total_tracks", 3}}));
}

// The steps after the rescan, in their order, with a second connection to
// the catalog as another reader. Each is called through
// ASSERT_NO_FATAL_FAILURE, so a fatal failure in a step ends the test as it
// would inline.
struct EditsAndRemovals {
    // The two ids are looked up by the names the tags gave, so this object has to be built after
    // the rescan and before the first edit. Renaming the track or the artist later does not affect
    // them.
    explicit EditsAndRemovals(Rig& r)
        : rig(r),
          other(rig.library.engine().catalog_db_path()),
          track(other.text(
              "SELECT t.id FROM tracks t JOIN albums a ON a.id = t.album_id WHERE a.title = 'Delta'")),
          artist(other.text("SELECT id FROM artists WHERE name = 'Delta Band'")) {}
    Rig& rig;
    // Has to be declared above track and artist, since their initializers run queries on it.
    Reader other;
    const std::string track;
    const std::string artist;
    long long version() {
        // If the row is missing, text() gives a marker that is not a number and std::stoll throws,
        // so a lost version fails the test and is not read as 0.
        return std::stoll(other.text("SELECT value FROM library_meta WHERE key = 'catalog_version'"));
    }

    // Track edit: only the fields sent, the sort title lower-cased, the version raised.
    void track_edit_writes_only_the_fields_sent() {
        // Read before the edit, so the new version can be required to be higher. The exact step is
        // left open.
        const auto before = version();
        auto edited = rig.call("local_library_update_track",
                               core::Json{{"id", track}, {"title", "Ärger Über"}, {"year", 1999}});
        ASSERT_TRUE(edited.ok) << edited.text();
        // Names exactly the fields that were sent. The sort title also changes in the row but is
        // not reported.
        EXPECT_EQ(edited.value["fields_updated"], (core::OrderedJson{"title", "year"}));
        EXPECT_GT(edited.value["new_catalog_version"].get<std::int64_t>(), before);
        // The title has capitals outside ASCII, which SQLite's built-in lower() would leave alone,
        // so "ärger über" shows that the lower-casing covers them. In SQL a NULL in any joined
        // column makes the whole text NULL, so an unset field is caught as well.
        EXPECT_EQ(other.text("SELECT title || '|' || sort_title || '|' || year || '|' || user_edited FROM "
                             "tracks WHERE id = " +
                             track),
                  "Ärger Über|ärger über|1999|1");
    }

    // Artist edits: the enrichment mark alone leaves the user mark as it was.
    void artist_edits_keep_or_set_the_user_mark() {
        // COALESCE is needed because the mark may be NULL on an artist nobody has edited, and a
        // NULL would swallow the date next to it. Expected are a mark of 0 and the date as it was
        // sent.
        auto marked = rig.call("local_library_update_artist",
                               core::Json{{"id", artist}, {"enrichmentAttemptedAt", "2026-01-01"}});
        ASSERT_TRUE(marked.ok) << marked.text();
        EXPECT_EQ(
            other.text(
                "SELECT COALESCE(user_edited, 0) || '|' || enrichment_attempted_at FROM artists WHERE id = " +
                artist),
            "0|2026-01-01");
        auto renamed =
            rig.call("local_library_update_artist", core::Json{{"id", artist}, {"name", "Delta Trio"}});
        ASSERT_TRUE(renamed.ok) << renamed.text();
        EXPECT_EQ(renamed.value["fields_updated"], (core::OrderedJson{"name"}));
        // Unlike a track's sort title, the artist's sort name does not follow the edit: the name
        // becomes "Delta Trio" and the sort name stays "Delta Band". The user mark now turns to 1.
        EXPECT_EQ(
            other.text("SELECT name || '|' || sort_name || '|' || user_edited FROM artists WHERE id = " +
                       artist),
            "Delta Trio|Delta Band|1");
    }

    // Rows that do not exist, and edits while a scan holds the catalog, are refused.
    void missing_rows_and_edits_during_a_scan_are_refused() {
        const struct {
            const char* command;
            core::Json args;
            std::string error;
        } refused[] = {
            {"local_library_update_track", {{"id", "999999"}, {"title", "X"}}, "track not found (999999)"},
            {"local_library_update_artist", {{"id", "999999"}, {"name", "X"}}, "artist not found (999999)"},
            {"local_library_remove_album", {{"id", "nope"}}, "album not found for id 'nope'"},
            {"local_library_delete_album", {{"id", "nope"}}, "album not found for id 'nope'"},
        };
        // The expected messages repeat the id that was sent, so they also show that it reached the
        // command unchanged.
        for (const auto& c : refused) {
            auto r = rig.call(c.command, c.args);
            EXPECT_FALSE(r.ok) << c.command;
            EXPECT_EQ(r.value, c.error) << c.command;
        }
        auto& progress = rig.library.engine().local_core().scan_progress();
        // No scan runs here. Setting the phase by hand makes the catalog look held, so the refusal
        // can be tested without racing a real scan.
        progress.set_phase("walk");
        // Each command gets the id and the field that fit it: the track with "title", the artist
        // with "name". The edits would be valid at any other time, so the scan is the only reason
        // to refuse them.
        for (const char* command : {"local_library_update_track", "local_library_update_artist"}) {
            auto r = rig.call(
                command,
                core::Json{{"id", command == std::string("local_library_update_track") ? track : artist},
                           {command == std::string("local_library_update_track") ? "title" : "name", "Y"}});
            EXPECT_EQ(r.value, "library scan in progress — edits unavailable until scan completes")
                << command;
        }
        // The phase has to be idle again, or the steps that follow would find a scan in progress
        // too. The loop above uses EXPECT, so this line is reached even when a check there fails.
        progress.mark_idle();
        // The title is still the one written by the track edit step, so the refused edit changed
        // nothing. This check depends on that step having run first.
        EXPECT_EQ(other.text("SELECT title FROM tracks WHERE id = " + track), "Ärger Über");
    }

    // The skip ledger: pages clamped to 1..500, one skip retried.
    void the_skip_ledger_pages_and_retries() {
        {
            // The connection lives only in this inner block, so it is closed before the commands
            // below use the catalog.
            auto w = rig.library.catalog().write_path().open_catalog_write_connection();
            ASSERT_TRUE(w) << w.error().message;
            // One skip names a file the catalog knows; the other two point to files that do not
            // exist. The known one is inserted first and so gets the smallest id.
            const auto gamma_file = other.text(
                "SELECT f.absolute_path FROM files f JOIN tracks t ON t.file_id = f.id JOIN albums a ON "
                "a.id = t.album_id WHERE a.title = 'Gamma' LIMIT 1");
            for (const auto& path :
                 {gamma_file, std::string("/nowhere/a.flac"), std::string("/nowhere/b.flac")})
                ASSERT_TRUE(
                    w->execute("INSERT INTO scan_skips (file_path, reason_code, category, first_seen_at, "
                               "last_seen_at) VALUES (?1, 'tag_read_failed', 'tag_error', 't', 't')",
                               {path}));
        }
        // Three skips are stored. Without a limit the page size is 500. A limit of 0 is raised to
        // 1, so one skip is returned and more remain; 100000 is cut to 500. An offset of 5 lies
        // past the end: nothing is returned and nothing remains.
        const struct {
            core::Json args;
            int limit, returned;
            bool has_more;
        } pages[] = {{core::Json::object(), 500, 3, false},
                     {{{"limit", 0}}, 1, 1, true},
                     {{{"limit", 100000}}, 500, 3, false},
                     {{{"limit", 2}, {"offset", 5}}, 2, 0, false}};
        for (const auto& p : pages) {
            auto page = rig.call("local_library_list_scan_skips", p.args);
            ASSERT_TRUE(page.ok) << page.text();
            EXPECT_EQ(page.value["limit"], p.limit) << p.args;
            EXPECT_EQ(page.value["returned"], p.returned) << p.args;
            EXPECT_EQ(page.value["has_more"], p.has_more) << p.args;
            // The summary counts the whole ledger and not the page: it says 3 even for the page
            // that returns nothing.
            EXPECT_EQ(page.value["summary"]["tag_error"], 3) << p.args;
        }
        // The smallest id belongs to the first row inserted, the skip of the real Gamma file.
        const auto first_skip = other.text("SELECT MIN(id) FROM scan_skips");
        // The same skip is retried twice: the second time there is nothing left to retry. That,
        // like the unknown id 999, is a successful answer with retried false and not an error.
        for (const auto& [skip, retried] : std::vector<std::pair<std::string, bool>>{
                 {first_skip, true}, {first_skip, false}, {"999", false}}) {
            auto r = rig.call("local_library_retry_scan_skip", core::Json{{"skipId", std::stoll(skip)}});
            ASSERT_TRUE(r.ok) << r.text();
            EXPECT_EQ(r.value["retried"], retried) << skip;
            // A retried read is queued for the next scan, and the answer says so.
            EXPECT_EQ(r.value["waits_for_next_scan"], retried) << skip;
        }
    }

    // Remove takes the files' jobs and the tracks' ids; delete leaves them.
    void remove_and_delete_take_different_rows() {
        // The album commands take the stable id and not the row id, so it is looked up in
        // stable_ids. The lookup goes through the album's row and therefore works only while the
        // album exists.
        const auto ids = [&](const std::string& album) {
            return other.text(
                "SELECT s.stable_id FROM stable_ids s JOIN albums a ON a.id = s.row_id AND s.entity_type = "
                "'album' WHERE a.title = '" +
                album + "'");
        };
        // Both ids, and the row id of Delta below, are read before the first removal, because
        // afterwards the titles no longer lead to them.
        const auto gamma = ids("Gamma"), delta = ids("Delta");
        const auto delta_row = other.text("SELECT id FROM albums WHERE title = 'Delta'");
        auto removed = rig.call("local_library_remove_album", core::Json{{"id", gamma}});
        ASSERT_TRUE(removed.ok) << removed.text();
        EXPECT_EQ(removed.value["tracksDeleted"], 2);
        EXPECT_EQ(removed.value["filesDeleted"], 2);
        EXPECT_GE(removed.value["scanJobsCleared"].get<std::int64_t>(), 1);
        // version() reads over the second connection, so equal numbers mean that the removal was
        // already committed when the command answered.
        EXPECT_EQ(removed.value["catalogVersion"], version());
        auto deleted = rig.call("local_library_delete_album", core::Json{{"id", delta}});
        ASSERT_TRUE(deleted.ok) << deleted.text();
        // The whole answer is compared, which also checks that it has no further fields. Delta has
        // one file with one track, and version() is read after the deletion.
        EXPECT_EQ(core::Json(deleted.value), (core::Json{{"albumId", delta},
                                                         {"artworkPruned", 0},
                                                         {"catalogVersion", version()},
                                                         {"filesDeleted", 1},
                                                         {"tracksDeleted", 1}}));
        EXPECT_FALSE(deleted.value.contains("scanJobsCleared"));
        EXPECT_EQ(other.text("SELECT COUNT(*) FROM albums"), "0");
        EXPECT_EQ(other.text("SELECT COUNT(*) FROM files"), "0");
        // Both commands drop the album's own stable id, so none are left. They differ in the
        // tracks' ids: Gamma's two are gone with the removal, and Delta's one stays after the
        // deletion.
        EXPECT_EQ(other.text("SELECT COUNT(*) FROM stable_ids WHERE entity_type = 'album'"), "0");
        EXPECT_EQ(other.text("SELECT COUNT(*) FROM stable_ids WHERE entity_type = 'track'"), "1");  // Delta's
        EXPECT_EQ(other.text("SELECT COUNT(*) FROM albums WHERE id = " + delta_row), "0");
    }

    // Force-retry of a source without a backoff; cancel with no scan clears and tells the page.
    void force_retry_and_cancel_answer() {
        auto retry = rig.call("local_library_force_retry_source", core::Json{{"sourceId", "s"}});
        ASSERT_TRUE(retry.ok) << retry.text();
        // No read of this source has failed, so there is no backoff to clear. The command still
        // succeeds and says so in backoff_cleared.
        EXPECT_EQ(core::Json(retry.value), (core::Json{{"backoff_cleared", false},
                                                       {"session_backoffs", core::Json::array()},
                                                       {"source_id", "s"}}));
        auto cancel = rig.call("local_library_cancel_scan");
        ASSERT_TRUE(cancel.ok) << cancel.text();
        EXPECT_TRUE(cancel.value.is_null());
        // The event may arrive after the command has answered, so it is polled for. The whole list
        // is searched because other progress events can lie before or after it, and value()
        // supplies a default for events without these fields.
        ASSERT_TRUE(velmora::test::eventually([&] {
            for (const auto& p : rig.page.named("local-core:scan-progress"))
                if (p.value("phase", "") == "cancelled" && p.value("terminal", false)) return true;
            return false;
        }));
    }
};

// The order of the steps is part of the test. The rescan creates the rows, the refused edits
// compare with the title the first edit wrote, the skip ledger needs a Gamma file, and the
// removals empty the catalog, so they come after everything that needs its rows.
TEST(IntegrationLibraryMaintenance, EditsRemovalsAndScanSkipsChangeTheRowsAnotherReaderSees) {
    velmora::test::TempEnv env;
    ScannedRig scanned(env);
    auto& rig = scanned.rig;
    ASSERT_NO_FATAL_FAILURE(rescan_counts_every_file(rig));
    EditsAndRemovals steps(rig);
    ASSERT_NO_FATAL_FAILURE(steps.track_edit_writes_only_the_fields_sent());
    ASSERT_NO_FATAL_FAILURE(steps.artist_edits_keep_or_set_the_user_mark());
    ASSERT_NO_FATAL_FAILURE(steps.missing_rows_and_edits_during_a_scan_are_refused());
    ASSERT_NO_FATAL_FAILURE(steps.the_skip_ledger_pages_and_retries());
    ASSERT_NO_FATAL_FAILURE(steps.remove_and_delete_take_different_rows());
    ASSERT_NO_FATAL_FAILURE(steps.force_retry_and_cancel_answer());
}

TEST(IntegrationLibraryMaintenance, ResetEmptiesTheCatalogThroughItsMarkerAndRebuildsFromTheSources) {
    velmora::test::TempEnv env;
    ScannedRig scanned(env);
    auto& rig = scanned.rig;
    ASSERT_TRUE(rig.call("local_library_rescan_source", core::Json{{"id", "s"}}).ok);
    ASSERT_EQ(rig.album_titles(), (std::vector<std::string>{"Delta", "Gamma"}));

    // Both requests are answered while the reset is still to be carried out; its end is reported
    // later by an event. The second asks for a reset under another command name, straight after
    // the first.
    auto first = rig.call("local_library_wipe_all");
    auto joined = rig.call("local_library_reset_catalog");
    ASSERT_TRUE(first.ok) << first.text();
    EXPECT_EQ(first.value["status"], "restarting_library");
    EXPECT_EQ(first.value["scope"], "full_wipe");
    // A request while the reset runs joins it (or, once it ended, starts the next).
    ASSERT_TRUE(joined.ok) << joined.text();
    ASSERT_TRUE(velmora::test::eventually(
        [&] {
            return rig.page.named("catalog-reset-complete").size() >=
                   (joined.value["requestId"] == first.value["requestId"] ? 1u : 2u);
        },
        120s));
    const auto complete = rig.page.named("catalog-reset-complete");
    EXPECT_EQ(complete[0]["requestId"], first.value["requestId"].get<std::string>());
    EXPECT_EQ(complete[0]["success"], true) << complete[0];
    EXPECT_EQ(complete[0]["result"]["albumsDeleted"], 0);
    // The read has two levels: it can fail, or succeed without finding a file. Both are checked
    // before the content is used.
    const auto done = core::read_json_file(env.support() / "local-core" / "wipe-done.json");
    ASSERT_TRUE(done && *done);
    // The marker on disk holds the latest finished reset. It is compared with the last event and
    // not the first, because the second request may have run as a reset of its own.
    EXPECT_EQ((**done)["requestId"], complete.back()["requestId"]);
    EXPECT_FALSE(fs::exists(env.support() / "local-core" / "wipe-pending.json"));
    // The rebuild scan walks the sources that stayed.
    ASSERT_TRUE(velmora::test::eventually(
        [&] {
            return rig.album_titles() == std::vector<std::string>{"Delta", "Gamma"};
        },
        120s));

    // Remove-all takes the sources with the catalog; nothing is rebuilt.
    ASSERT_TRUE(velmora::test::eventually(
        [&] {
            // All three have to be quiet before the next request. A reset of another scope is
            // refused while one is in flight, and a scan still running could add rows while the
            // catalog is being removed.
            return !rig.library.wipe_markers().reset_in_flight() &&
                   !rig.library.boot_catalog_scan().in_flight() &&
                   !rig.library.scan().scan_command_in_flight();
        },
        120s));
    // The events of the earlier resets stay in the list, so the end of this one shows only as a
    // higher count.
    const auto before = rig.page.named("catalog-reset-complete").size();
    auto all = rig.call("local_library_remove_all");
    ASSERT_TRUE(all.ok) << all.text();
    EXPECT_EQ(all.value["scope"], "remove_all");
    ASSERT_TRUE(velmora::test::eventually(
        [&] { return rig.page.named("catalog-reset-complete").size() > before; }, 120s));
    EXPECT_EQ(rig.page.named("catalog-reset-complete").back()["success"], true);
    // In contrast to the wipe above, the sources list is empty too, so there is nothing from which
    // the catalog could be filled again.
    EXPECT_TRUE(source_paths(env.support()).empty());
    EXPECT_TRUE(rig.album_titles().empty());
}

// From the wipe's answer until the reset completes, every album list is
// refused or shows nothing of the wiped catalog; the renamed artist exists
// only there (the rebuild reads the tags again).
TEST(IntegrationLibraryMaintenance, AnAlbumListRightAfterAWipeServesNothingOfTheWipedCatalog) {
    velmora::test::TempEnv env;
    ScannedRig scanned(env);
    auto& rig = scanned.rig;
    ASSERT_TRUE(rig.call("local_library_rescan_source", core::Json{{"id", "s"}}).ok);
    Reader other(rig.library.engine().catalog_db_path());
    const std::string artist = other.text("SELECT id FROM artists WHERE name = 'Delta Band'");
    // The new name exists in the catalog alone; the tags in the files still say "Delta Band". A
    // list that shows "Delta Trio" after the wipe can therefore come only from the old data.
    ASSERT_TRUE(
        rig.call("local_library_update_artist", core::Json{{"id", artist}, {"name", "Delta Trio"}}).ok);
    auto shows_wiped = [&](const commands::Answer& a) {
        for (const auto& album : a.value["albums"])
            if (album["artist_name"] == "Delta Trio") return true;
        return false;
    };
    auto listed = rig.call("local_library_get_albums", core::Json{{"params", {{"limit", 50}}}});
    // Makes sure the list does show the name before the wipe. Without this the loop below could
    // pass without proving anything.
    ASSERT_TRUE(listed.ok && shows_wiped(listed)) << listed.text();

    ASSERT_TRUE(rig.call("local_library_wipe_all").ok);
    int rounds = 0;
    // Lists are requested back to back without a pause, to hit as many moments of the reset as
    // possible. The limit on the rounds ends the loop if the event never comes.
    while (rig.page.named("catalog-reset-complete").empty() && rounds < 100000) {
        auto a = rig.call("local_library_get_albums", core::Json{{"params", {{"limit", 50}}}});
        // A refusal ("rebuilding", "busy") serves nothing.
        if (a.ok) {
            ASSERT_FALSE(shows_wiped(a)) << "round " << rounds << ": " << a.text();
        }
        ++rounds;
    }
    // At least one list was requested before the completion event was seen; with none, the loop
    // would have checked nothing.
    EXPECT_GT(rounds, 0);
    ASSERT_TRUE(
        velmora::test::eventually([&] { return !rig.library.wipe_markers().reset_in_flight(); }, 120s));
}

// A folder gone from its source takes its tracks out of the track list and
// the search (as out of the grid); back, they return.
TEST(IntegrationLibraryMaintenance, TracksOfAGoneFolderLeaveTheTrackListAndSearchUntilItIsBack) {
    velmora::test::TempEnv env;
    ScannedRig scanned(env);
    auto& rig = scanned.rig;
    const fs::path folder = scanned.music / "Gamma";
    // Lies beside the music folder and not inside it, so a rescan of the source cannot find the
    // moved files under their new place.
    const fs::path away = fs::path(env.root()) / "Gamma-away";
    using Names = std::vector<std::string>;
    // Each track becomes "album/title", with a remark added if its file does not exist. A row left
    // over from the moved folder thus shows up in the comparison by its text. The total, where the
    // answer has one, must match the number of tracks returned.
    auto tracks = [&](const std::string& command, const core::Json& payload) {
        auto a = rig.call(command, payload);
        EXPECT_TRUE(a.ok) << a.text();
        Names out;
        if (a.ok)
            for (const auto& t : a.value["tracks"])
                out.push_back(t["album_title"].get<std::string>() + "/" + t["title"].get<std::string>() +
                              (fs::exists(t["file_path"].get<std::string>()) ? "" : " (no file)"));
        std::sort(out.begin(), out.end());
        if (a.ok && a.value.contains("total")) {
            EXPECT_EQ(a.value["total"], out.size()) << a.text();
        }
        return out;
    };
    // The first step moves nothing, which its empty paths express. The search is for "gamma", so
    // Delta never belongs to the found tracks, and with the folder gone nothing is found at all.
    const struct {
        const char* step;
        fs::path from, to;
        Names listed, found;
    } steps[] = {
        {"scanned", {}, {}, {"Delta/One", "Gamma/One", "Gamma/Two"}, {"Gamma/One", "Gamma/Two"}},
        {"folder gone", folder, away, {"Delta/One"}, {}},
        {"folder back", away, folder, {"Delta/One", "Gamma/One", "Gamma/Two"}, {"Gamma/One", "Gamma/Two"}},
    };
    for (const auto& s : steps) {
        if (!s.from.empty()) fs::rename(s.from, s.to);
        // The move alone is not expected to change the answers; the rescan after it is what
        // notices the missing or returned files.
        auto rescan = rig.call("local_library_rescan_source", core::Json{{"id", "s"}});
        ASSERT_TRUE(rescan.ok) << s.step << ": " << rescan.text();
        EXPECT_EQ(tracks("local_library_get_tracks", core::Json{{"params", {{"limit", 50}}}}), s.listed)
            << s.step;
        EXPECT_EQ(tracks("local_library_search", core::Json{{"params", {{"query", "gamma"}}}}), s.found)
            << s.step;
    }
}

// A fake engine for the marker step: its catalog file is deleted by a wipe.
struct FakeEngine final : WipeEngine {
    // In the initializer the outer db is the member and the inner one the parameter, which is
    // moved into it.
    explicit FakeEngine(fs::path db) : db(std::move(db)) {}
    fs::path catalog_db_path() override { return db; }
    void release_engine() override {}
    // Only records the call, so a test can check that a wipe announced the rebuild to its engine.
    void set_catalog_rebuilding() override { rebuilding = true; }
    fs::path db;
    bool rebuilding = false;
};

// While the rebuild scan after a wipe holds the catalog, the page's reads
// are answered from the held snapshot: once the wipe ran, that snapshot
// (edited titles and all) is gone with the catalog it showed.
TEST(WipeMarkers, AWipeDropsTheSnapshotTheHeldAnswersServe) {
    // Claims for the whole test that a scan holds the catalog. That is the condition under which
    // the held snapshot is used, so when it falls out of use below, the scan cannot be the reason.
    struct ScanHoldsTheCatalog final : library::ScanActivity {
        bool scan_command_in_flight() override { return true; }
        bool scan_blocks_interactive_reads() override { return true; }
        std::uint32_t interactive_batch_cap(std::uint32_t n) override { return n; }
        void scan_backoff_pause() override {}
    } scan;
    velmora::test::TempEnv env;
    const fs::path db = env.support() / "local-core" / "velmora-local.sqlite";
    fs::create_directories(db.parent_path());
    // The stream is a temporary and closes at the end of the statement, so the text is in the file
    // before anything else runs. Its content does not matter, since the fake engine never opens
    // it.
    std::ofstream(db) << "catalog";
    library::BootSnapshotState state;
    state.mark_catalog_live();
    library::CatalogBootSnapshot held;
    held.album_count = 1;
    held.albums.push_back(library::SnapshotAlbumTile::captured("album:1", "Edited Title", "Band", 2001, {}));
    state.publish_capture(held, library::SnapshotCounts{.albums = 1, .artists = 1, .tracks = 2});
    // The starting point: the snapshot is in use and shows its one album. The checks after the
    // wipe mean something only if this held before.
    ASSERT_TRUE(state.held_snapshot_in_use(scan));
    ASSERT_EQ(state.held_albums_answer(std::nullopt)["albums"].size(), 1u);

    LibrarySourcesFile sources(env.support());
    // The snapshot state is handed over as a pointer so that carrying out a marker can also clear
    // what the page is being shown.
    CatalogWipeMarkers markers(env.support(), sources, {}, &state);
    ASSERT_TRUE(markers.write_wipe_marker({commands::WipeScope::FullWipe{}}));
    FakeEngine engine(db);
    auto ran = markers.execute(engine);
    ASSERT_TRUE(ran) << ran.error().message;
    // execute() has three outcomes: an error, false when there was nothing for this caller to
    // wipe, and true when it carried out the wipe itself.
    ASSERT_TRUE(*ran);
    // The scan still claims the catalog, yet the snapshot is no longer used, and both held answers
    // are empty instead of showing "Edited Title".
    EXPECT_FALSE(state.held_snapshot_in_use(scan));
    EXPECT_TRUE(state.held_albums_answer(std::nullopt)["albums"].empty());
    EXPECT_EQ(state.held_stats_answer()["albums"], 0);
}

TEST(WipeMarkers, TwoProcessesRaceForOneClaimAndADeadClaimerIsResumed) {
    velmora::test::TempEnv env;
    const fs::path support = env.support();
    const fs::path db = support / "local-core" / "velmora-local.sqlite";
    LibrarySourcesFile sources(support);
    CatalogWipeMarkers markers(support, sources);
    // Puts a catalog and its write-ahead log in place. Both are plain text, as only their presence
    // is checked; a wipe has to remove the log together with the database.
    auto catalog = [&] {
        fs::create_directories(db.parent_path());
        std::ofstream(db) << "catalog";
        std::ofstream(db.string() + "-wal") << "wal";
    };

    // Two processes open their engines at once: one claims and wipes.
    for (int round = 0; round < 3; ++round) {
        catalog();
        ASSERT_TRUE(markers.write_wipe_marker({commands::WipeScope::FullWipe{}}));
        // The pipe is a starting gate. Both children block in read() until every write end is
        // closed, then see the end of the input together. Each child therefore closes its own copy
        // of the write end first, or it would wait for itself forever.
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        std::vector<pid_t> kids;
        for (int k = 0; k < 2; ++k) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                char c;
                ::close(go[1]);
                (void)::read(go[0], &c, 1);
                // Each child builds its own markers object, as separate programs would. The two
                // can meet only through the files on disk.
                CatalogWipeMarkers mine(support, sources);
                FakeEngine engine(db);
                // The result becomes the exit status: 2 for an error, 1 for a wipe carried out, 0
                // for nothing to do. _exit ends the child without running the test program's exit
                // handlers or destructors, so the temporary directory stays for the parent.
                auto r = mine.execute(engine);
                ::_exit(!r ? 2 : (*r ? 1 : 0));
            }
            kids.push_back(pid);
        }
        ::close(go[0]);
        ::close(go[1]);  // both start
        int wins = 0, errors = 0;
        for (pid_t pid : kids) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            ASSERT_TRUE(WIFEXITED(status));
            wins += WEXITSTATUS(status) == 1;
            errors += WEXITSTATUS(status) == 2;
        }
        // Exactly one child may carry out the wipe: none would leave the old catalog, two would
        // mean that the claim did not exclude the other.
        EXPECT_EQ(wins, 1) << "round " << round;
        EXPECT_FALSE(fs::exists(db));
        EXPECT_FALSE(fs::exists(db.string() + "-wal"));
        // The loser that came before the winner's claim was written may fail; the catalog stays closed until
        // done.
        EXPECT_LE(errors, 1);
        // Whatever the loser's outcome was, no marker is left, so the next round starts without a
        // wipe pending.
        EXPECT_FALSE(markers.wipe_marker_pending());
    }

    // A claim whose process died is taken over and carried out.
    catalog();
    auto m = markers.write_wipe_marker({commands::WipeScope::RemoveAll{}});
    ASSERT_TRUE(m);
    // The shell prints its own process id and exits. Once run_tool has returned, that id belongs
    // to a process that has ended.
    const auto dead = velmora::test::run_tool({"sh", "-c", "echo $$"});
    commands::WipePendingMarker claimed = *m;
    claimed.claimed_pid = static_cast<std::uint32_t>(std::stoul(dead.out));
    // Builds by hand the state a claimer leaves when it dies: the marker is in progress under its
    // process id and the pending one, removed next, is gone.
    ASSERT_TRUE(write_marker_file(markers.in_progress_path(), claimed.to_text()));
    fs::remove(markers.pending_path());
    // One source is listed so that the wider scope can be seen: resuming a RemoveAll must empty
    // the sources list as well as delete the catalog.
    library::LibrarySourceEntry s{.id = "a", .path = "/music", .label = "Music"};
    ASSERT_TRUE(sources.write_sources_json({s}, false));
    FakeEngine engine(db);
    auto resumed = markers.execute(engine);
    ASSERT_TRUE(resumed) << resumed.error().message;
    EXPECT_TRUE(*resumed);
    EXPECT_TRUE(engine.rebuilding);
    EXPECT_FALSE(fs::exists(db));
    EXPECT_TRUE(source_paths(support).empty());
    // The next open finds the wipe done and leaves the new catalog alone.
    catalog();
    auto again = markers.execute(engine);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_TRUE(fs::exists(db));

    // A claim held by a live process is not taken; a copy of a finished wipe is dropped.
    claimed.claimed_pid = static_cast<std::uint32_t>(::getpid());
    // A new request id is needed here. With the old one the claim would be a copy of the wipe that
    // has just finished and would be dropped for that reason, as the next case shows, and not left
    // alone because its process is alive.
    claimed.request_id = "live-claim";
    ASSERT_TRUE(write_marker_file(markers.in_progress_path(), claimed.to_text()));
    EXPECT_FALSE(*markers.execute(engine));
    EXPECT_TRUE(fs::exists(db));
    // The marker of the finished wipe is put back under its old request id. It is recognised as
    // done: the marker goes and the catalog file stays.
    ASSERT_TRUE(write_marker_file(markers.in_progress_path(), m->to_text()));
    EXPECT_FALSE(*markers.execute(engine));
    EXPECT_FALSE(markers.wipe_marker_pending());
    EXPECT_TRUE(fs::exists(db));

    // Coalescing: the same scope joins, another scope is refused.
    auto r1 = markers.request_catalog_reset({commands::WipeScope::FullWipe{}});
    // No marker is pending at this point, so the request before this one started a new reset. This
    // one has the same scope and gets the same request id back.
    auto r2 = markers.request_catalog_reset({commands::WipeScope::FullWipe{}});
    auto r3 = markers.request_catalog_reset({commands::WipeScope::RemoveAll{}});
    ASSERT_TRUE(r1 && r2);
    EXPECT_TRUE(r2->joined);
    EXPECT_EQ(r2->response.request_id, r1->response.request_id);
    ASSERT_FALSE(r3);
    // The message names the scope already in flight, FullWipe, and not the RemoveAll that was
    // refused.
    EXPECT_EQ(r3.error().message, "catalog reset already in flight (FullWipe) — retry after it completes");
}

// A background service that owns the engine: the reset stops it, starts a
// new one and leaves the marker to that one's engine open (the test plays
// that open, the stand-in service has no engine).
TEST(IntegrationLibraryMaintenance, AResetWhileTheServiceOwnsTheEngineRestartsTheServiceWhichRunsTheMarker) {
    velmora::test::TempEnv env;
    // The service control gets a runtime of its own. It is declared before the rig, so it still
    // runs while the rig, which holds a pointer to the control, is being destroyed.
    core::Runtime service_rt{"svc-rt", 1, 1};
    daemon::ServiceWatch watch;
    daemon::ServiceControl control(
        service_rt, watch,
        {.program_exe = test::ship_stand_in(env.root()), .timings = test::quick_service_timings()});
    // The coroutine runs on the service runtime's thread and the test thread waits on the future.
    // Blocking that runtime's only thread in its place would keep the coroutine from going on.
    auto installed = asio::co_spawn(service_rt.io(), control.install_background_service(), asio::use_future);
    ASSERT_TRUE(installed.get());
    // The first process id is kept so that the restart can be recognised later by a different one.
    const auto first = watch.read_service_lock_pid();
    ASSERT_TRUE(first && watch.is_service_pid(*first));
    // Ends whichever service holds the lock when the test is left, also after a failed assertion.
    // It looks the process id up at that moment, because the reset has replaced the first service,
    // and checks that it belongs to a service before killing it. It is declared before the rig and
    // so runs after the rig is gone.
    struct EndService {
        daemon::ServiceWatch& w;
        ~EndService() {
            if (auto pid = w.read_service_lock_pid(); pid && w.is_service_pid(*pid)) {
                w.force_kill_pid(*pid);
                (void)velmora::test::eventually([&] { return !w.is_pid_alive(*pid); });
            }
        }
    } end_service{watch};

    Rig rig(env, &control);
    rig.boot();
    const auto db = rig.library.engine().catalog_db_path();
    ASSERT_TRUE(fs::exists(db));
    auto reset = rig.call("local_library_wipe_all");
    ASSERT_TRUE(reset.ok) << reset.text();

    // The old service ended through its SIGTERM, a new one published its pid.
    std::optional<pid_t> second;
    ASSERT_TRUE(velmora::test::eventually(
        [&] {
            // Three things have to hold: a process id is published, it differs from the first, and
            // it belongs to a service. An old or half-finished lock thus does not end the wait.
            second = watch.read_service_lock_pid();
            return second && *second != *first && watch.is_service_pid(*second);
        },
        60s));
    EXPECT_FALSE(watch.is_pid_alive(*first));
    EXPECT_NE(velmora::test::captured_text_log().find(
                  "[library] wipe marker restart — daemon-owned engine, restarting velmora-service"),
              std::string::npos);
    // This program left the marker alone: the service's open claims it.
    LibrarySourcesFile sources(env.support());
    CatalogWipeMarkers service_markers(env.support(), sources);
    // The marker is still pending although the service has been restarted, so this program did not
    // carry out the wipe itself.
    ASSERT_TRUE(service_markers.wipe_marker_pending());
    // Stands for the engine the new service would open. Its path is the real catalog, which this
    // execute() deletes.
    FakeEngine service_engine(db);
    auto ran = service_markers.execute(service_engine);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_TRUE(*ran);

    // The wipe was carried out through another markers object, yet the page of this program must
    // still hear that its own request is complete.
    ASSERT_TRUE(
        velmora::test::eventually([&] { return !rig.page.named("catalog-reset-complete").empty(); }, 120s));
    const auto complete = rig.page.named("catalog-reset-complete").front();
    EXPECT_EQ(complete["requestId"], reset.value["requestId"]);
    EXPECT_EQ(complete["success"], true) << complete;
    // Still the second service: finishing the reset must not have restarted it once more.
    EXPECT_EQ(watch.read_service_lock_pid(), second);
}

TEST(LibrarySourcesFile, WritesAtomicallyRefusesAnEmptyNormalWriteAndHashesContent) {
    velmora::test::TempEnv env;
    LibrarySourcesFile file(env.support());
    // Without a file there is no hash at all, which keeps a missing list apart from an empty one.
    EXPECT_FALSE(file.library_sources_content_hash());
    library::LibrarySourceEntry s{.id = "a", .path = "/music", .label = "Music"};
    ASSERT_TRUE(file.write_sources_json({s}, SourcesWriteIntent::Normal));
    const auto h = file.library_sources_content_hash();
    ASSERT_TRUE(h);
    // Writing the same entries again must give the same hash, so the hash follows the content and
    // not the time of the write.
    ASSERT_TRUE(file.write_sources_json({s}, SourcesWriteIntent::Normal));
    EXPECT_EQ(file.library_sources_content_hash(), h);
    // The same empty list is written under each intent. Only the normal intent is refused; the
    // other two state that an empty list may be the result.
    const struct {
        SourcesWriteIntent intent;
        bool ok;
    } cases[] = {{SourcesWriteIntent::Normal, false},
                 {SourcesWriteIntent::MutationMayEmpty, true},
                 {SourcesWriteIntent::ExplicitWipe, true}};
    for (const auto& c : cases) {
        // Each case starts again from a list with one entry, because a permitted case before it
        // has emptied the file.
        ASSERT_TRUE(file.write_sources_json({s}, SourcesWriteIntent::Normal));
        auto r = file.write_sources_json({}, c.intent);
        EXPECT_EQ(bool(r), c.ok) << intent_name(c.intent);
        if (!r) {
            EXPECT_EQ(
                r.error().message,
                "refused empty library_sources.json write — use write_sources_json_wipe for remove_all");
        }
        // The list is empty exactly when the write was allowed. After the refusal the entry
        // written before it is still there.
        EXPECT_EQ(source_paths(env.support()).empty(), c.ok) << intent_name(c.intent);
    }
    // Runs after permitted and refused writes alike, and no temporary file may remain from either.
    for (const auto& e : fs::directory_iterator(env.support()))
        EXPECT_EQ(e.path().filename().string(), "library_sources.json");
}

}  // namespace
}  // namespace velmora::app
