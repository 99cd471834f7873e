// Network-share wakes against a real mounting program: a script in a
// temporary folder that records each run and answers as the test tells it.
#include "library/sources/nas_wake.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/event_sink.hpp"
#include "core/runtime.hpp"
#include "library/sources/source_health.hpp"
#include "source_fixtures.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"

namespace fs = std::filesystem;

namespace velmora::library {
namespace {

using namespace std::chrono_literals;

// Threads started by a test may send events while the test thread reads them, so `seen` is touched
// only under `m`. A progress event through plain `emit` fails the test, because there the key
// order would not be fixed; `emit_to` is ignored.
struct RecordingEvents final : core::EventSink {
    std::mutex m;
    std::vector<std::string> seen;  // "event payload", payload keys in sent order
    void emit(std::string_view, const core::Json&) override {
        ADD_FAILURE() << "wake progress sent unordered";
    }
    void emit_to(std::string_view, std::string_view, const core::Json&) override {}
    void emit_ordered(std::string_view event, const core::OrderedJson& payload) override {
        std::lock_guard lk(m);
        seen.push_back(std::string(event) + " " + core::dump_compact(payload));
    }
    // Returns a copy made under the lock, so a caller can index or compare the result while
    // another thread is still sending.
    std::vector<std::string> all() {
        std::lock_guard lk(m);
        return seen;
    }
};

using velmora::test::read_text;

// Each run writes one line with `echo` before it does anything else, so the number of newlines is
// the number of runs started, a run still held included.
std::size_t line_count(const fs::path& p) {
    const auto text = read_text(p);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A mounting program: appends its arguments to runs.log, then waits while
// a "hold" file exists, and exits 0 from the run numbered `succeed_from`
// on (0: never).
struct MountScript {
    // Must stay the first member: the paths below are initialised from `env.root()` in declaration
    // order, and the folder has to exist before they are used.
    velmora::test::TempEnv env;
    fs::path dir = env.root() / "mounter";
    fs::path runs = dir / "runs.log";
    fs::path hold = dir / "hold";

    // A run counts its own line, since it logs before `wc -l` reads the file. With `succeed_from`
    // 3 the first two runs see 1 and 2 and exit 2, and the third sees 3 and exits 0.
    explicit MountScript(int succeed_from) {
        fs::create_directories(dir);
        // The stream is a temporary, so the script is flushed and closed at the end of this
        // statement, before a wake can start it.
        std::ofstream(dir / "mount.sh")
            << "#!/bin/sh\n"
            << "echo \"$*\" >> '" << runs.string() << "'\n"
            << "while [ -e '" << hold.string() << "' ]; do sleep 0.01; done\n"
            << "n=$(wc -l < '" << runs.string() << "')\n"
            << "[ " << succeed_from << " -ne 0 ] && [ \"$n\" -ge " << succeed_from << " ] && exit 0\n"
            << "echo 'mount failed' >&2\nexit 2\n";
        // The wake starts the script by its path, which needs the execute bit that a newly written
        // file lacks.
        fs::permissions(dir / "mount.sh", fs::perms::owner_all);
    }
    ShareMountCommand command() const { return {{(dir / "mount.sh").string(), "mount"}}; }
};

// Tests declare the rig before the `NasWake` built on it, so the wake is destroyed first and the
// rig's parts outlive it.
struct WakeRig {
    core::Runtime rt{"nas-wake-rt", 2, 2};
    core::HelperThreads probes{"nas-wake-probe", core::HelperLimits{}};
    test::MemorySourcesStore sources;
    RecordingEvents events;
    // The body runs before the members are destroyed, so the runtime is stopped while the event
    // sink, the sources and the probe threads still exist.
    ~WakeRig() { rt.stop(); }
};

TEST(IntegrationNasWake, RetriesTheMountUntilItSucceedsAndTellsThePageAroundTheWake) {
    // Two failures, then a success. The 5ms pause keeps the retries quick, and the 35s deadline is
    // far enough away not to end them.
    MountScript script(3);
    WakeRig rig;
    NasWake wake(rig.rt, rig.probes, rig.sources, rig.events, script.command(),
                 {.deadline = 35s, .pause = 5ms});
    // The captured log may already hold text from earlier tests; remembering its length lets the
    // checks look just at what this wake wrote.
    const auto log_before = velmora::test::captured_text_log().size();

    ASSERT_TRUE(wake.nas_wake_remount_blocking("nas", "music"));

    EXPECT_EQ(read_text(script.runs),
              "mount smb://nas/music\nmount smb://nas/music\nmount smb://nas/music\n");
    // Three attempts give two events: progress frames the whole wake, not the single attempts. The
    // strings also fix the key order the page receives.
    EXPECT_EQ(
        rig.events.all(),
        (std::vector<std::string>{
            R"(velmora://nas-wake-progress {"active":true,"message":"Waking your music drive…","server":"nas","share":"music"})",
            R"(velmora://nas-wake-progress {"active":false,"message":"","server":"nas","share":"music"})"}));
    const auto log = velmora::test::captured_text_log().substr(log_before);
    for (const char* line : {"[SourceHealth] NAS wake remount attempt 1 for smb://nas/music",
                             "[SourceHealth] NAS wake remount attempt 3 for smb://nas/music",
                             "[SourceHealth] direct remount: \\\\nas\\music"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // The first success ends the loop, although nearly all of the deadline is left.
    EXPECT_EQ(log.find("attempt 4 for"), std::string::npos);
}

// Names from the sources file reach the mounting program only when plain: an
// option-like server or a share with a "/" is refused before any run.
TEST(IntegrationNasWake, NamesThatAreNoServerAndShareAreNeverMounted) {
    MountScript script(1);
    WakeRig rig;
    NasWake wake(rig.rt, rig.probes, rig.sources, rig.events, script.command(),
                 {.deadline = 35s, .pause = 5ms});
    // One case for each refused form: a server starting with a dash, a share containing slashes,
    // and a server containing an at sign.
    for (const auto& [server, share] : std::vector<std::pair<std::string, std::string>>{
             {"-oProxyCommand=x", "music"}, {"nas", "music/../../etc"}, {"user@evil", "music"}}) {
        auto r = wake.nas_wake_remount_blocking(server, share);
        ASSERT_FALSE(r) << server << " " << share;
        EXPECT_EQ(r.error().message,
                  "Could not remount " + server + ":" + share + ": not a server and share name");
    }
    // The log file comes into being with the first run, so its absence shows that the program was
    // not started at all.
    EXPECT_FALSE(fs::exists(script.runs));
    // The names are checked before the first progress event, so the page is not told of a wake
    // that will not happen.
    EXPECT_TRUE(rig.events.all().empty());
}

// A share that never maps: the attempts stop at the first failure after the
// deadline, and the final text counts them.
TEST(IntegrationNasWake, GivesUpAfterTheDeadlineCountingTheAttempts) {
    struct Case {
        const char* name;
        bool missing_program;
        std::chrono::milliseconds deadline;
    };
    // The deadline is looked at after a failure, so even 0ms allows one attempt. A program that
    // cannot be started goes the same way as one that fails.
    for (const Case c : {Case{"fails at once, no time", false, 0ms},
                         Case{"fails, short deadline", false, 900ms}, Case{"cannot start", true, 0ms}}) {
        SCOPED_TRACE(c.name);
        MountScript script(0);
        WakeRig rig;
        auto command =
            c.missing_program ? ShareMountCommand{{(script.dir / "absent.sh").string()}} : script.command();
        NasWake wake(rig.rt, rig.probes, rig.sources, rig.events, command,
                     {.deadline = c.deadline, .pause = 5ms});

        auto r = wake.nas_wake_remount_blocking("nas", "music");

        ASSERT_FALSE(r);
        // A missing program leaves no log to count, yet the failed start is still reported as one
        // attempt.
        const auto runs = c.missing_program ? 1u : line_count(script.runs);
        if (c.deadline == 0ms) {
            EXPECT_EQ(runs, 1u);
        }
        // How many runs fit into 900ms depends on the machine, so the test asks for at least one
        // retry and builds the expected text from the counted runs.
        if (c.deadline > 0ms) {
            EXPECT_GE(runs, 2u);
        }
        const auto over = c.deadline == 0ms ? std::string("0s") : std::to_string(c.deadline.count()) + "ms";
        EXPECT_EQ(r.error().message,
                  "Could not remount nas:music after " + std::to_string(runs) + " attempts over " + over);
        // A failed wake must send its closing event too, or the page would go on showing the
        // waking message. The size is asserted first because the next line indexes the second
        // event.
        ASSERT_EQ(rig.events.all().size(), 2u);
        EXPECT_NE(rig.events.all()[1].find(R"("active":false)"), std::string::npos);
    }
}

// Two plays on one sleeping share: one wake, the second caller waits for it
// and then checks its own file.
TEST(IntegrationNasWake, PlayTimeRemountWakesAShareOnceForConcurrentCallers) {
    MountScript script(1);
    WakeRig rig;
    // The folder and both files exist from the start, so they answer as soon as the script reports
    // success; nothing is really mounted.
    const auto music = script.env.root() / "music";
    fs::create_directories(music / "a");
    std::ofstream(music / "a" / "1.flac") << "x";
    std::ofstream(music / "a" / "2.flac") << "x";
    auto source = test::source("nas-src", music.string(), "unmounted");
    source.smb_server = "nas";
    source.smb_share = "music";
    rig.sources.list = {source};
    NasWake wake(rig.rt, rig.probes, rig.sources, rig.events, script.command(),
                 {.deadline = 35s, .pause = 5ms});
    const auto log_before = velmora::test::captured_text_log().size();

    // Created before the first caller starts, so its run logs a line and then blocks, which keeps
    // the wake in flight for as long as the test needs.
    std::ofstream(script.hold) << "";
    auto first = std::async(std::launch::async,
                            [&] { return wake.play_time_remount((music / "a" / "1.flac").string()); });
    // The logged line proves that the first caller owns the wake. Starting the second caller
    // earlier would leave it open which of the two runs the program.
    ASSERT_TRUE(test::eventually([&] { return line_count(script.runs) == 1; }));
    auto second = std::async(std::launch::async,
                             [&] { return wake.play_time_remount((music / "a" / "2.flac").string()); });
    // The hold may go only once the second caller is known to be waiting. Released sooner, the
    // first wake could finish and the second caller would start a run of its own.
    ASSERT_TRUE(test::eventually([&] {
        return velmora::test::captured_text_log().find(
                   "[SourceHealth] NAS wake already in flight for smb://nas/music "
                   "— waiting",
                   log_before) != std::string::npos;
    }));
    fs::remove(script.hold);

    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(line_count(script.runs), 1u);
    const auto log = velmora::test::captured_text_log().substr(log_before);
    EXPECT_NE(log.find("[SourceHealth] play-time remount for " + (music / "a" / "1.flac").string() +
                       " (smb://nas/music)"),
              std::string::npos);
    EXPECT_NE(log.find("[SourceHealth] play-time remount succeeded for smb://nas/music"), std::string::npos);
    // The woken source reads as mounted again.
    EXPECT_EQ(rig.sources.snapshot()[0].status, "online");

    // The slot is idle again: a later play wakes the share anew, and a file
    // that still does not answer after the wake is reported.
    const auto gone = (music / "a" / "gone.flac").string();
    // The hold file is gone, so this run succeeds at once; the answer is still false because the
    // result depends on the file itself, not on the mount alone.
    EXPECT_FALSE(wake.play_time_remount(gone));
    EXPECT_EQ(line_count(script.runs), 2u);
    EXPECT_NE(
        velmora::test::captured_text_log().find(
            "[SourceHealth] play-time remount reported OK but " + gone + " still inaccessible", log_before),
        std::string::npos);
}

TEST(IntegrationNasWake, PlayTimeRemountOfAFileOnNoShareWakesNothing) {
    MountScript script(1);
    WakeRig rig;
    // Neither the path nor the source names a server, so there is no share to wake.
    rig.sources.list = {test::source("local", "/srv/music")};
    NasWake wake(rig.rt, rig.probes, rig.sources, rig.events, script.command());

    EXPECT_FALSE(wake.play_time_remount("/srv/music/a/1.flac"));

    EXPECT_FALSE(fs::exists(script.runs));
    EXPECT_TRUE(rig.events.all().empty());
    EXPECT_NE(velmora::test::captured_text_log().find(
                  "[SourceHealth] play-time remount skipped — no smb_server for /srv/music/a/1.flac"),
              std::string::npos);
}

TEST(ShareOfPath, UncPathsAndSourcesNameTheShare) {
    struct Case {
        const char* path;
        std::optional<ShareName> share;
    };
    // Slashes and backslashes count alike and repeated ones collapse: the third literal is four
    // backslashes, `nas`, two backslashes, `music`. A server without a share, a drive letter or a
    // single leading slash gives nothing.
    for (const auto& c :
         {Case{"\\\\nas\\music\\rock", ShareName{"nas", "music"}},
          Case{"//nas/music", ShareName{"nas", "music"}},
          Case{"\\\\\\\\nas\\\\music", ShareName{"nas", "music"}}, Case{"\\\\nas", std::nullopt},
          Case{"C:\\Music", std::nullopt}, Case{"/srv/music/a.flac", std::nullopt}})
        EXPECT_EQ(parse_unc_parts(c.path), c.share) << c.path;

    // One source without a share, one whose share is stored beside a local mount path, and one
    // whose share can be read from its own path.
    const std::vector<MonitoredSource> sources{
        {"local", "/srv/music", "Local", std::nullopt, std::nullopt},
        {"mapped", "/mnt/den", "Den", "den-nas", "flac"},
        {"unc", "//box/audio", "Box", std::nullopt, std::nullopt},
    };
    EXPECT_EQ(find_source_for_path("/mnt/den/a/1.flac", sources), (ShareName{"den-nas", "flac"}));
    EXPECT_EQ(find_source_for_path("//box/audio/x.flac", sources), (ShareName{"box", "audio"}));
    // No source covers this path, so its own leading parts name the share.
    EXPECT_EQ(find_source_for_path("//other/share/x.flac", sources), (ShareName{"other", "share"}));
    EXPECT_EQ(find_source_for_path("/srv/music/a/1.flac", sources), std::nullopt);
    // A source covers a path only up to a folder boundary: `/mnt/den2` begins with the text
    // `/mnt/den` but lies outside it.
    EXPECT_EQ(find_source_for_path("/mnt/den2/a.flac", sources), std::nullopt);
}

TEST(PersistSourceStatus, WritesOnlyAChangedStatusOfAKnownSource) {
    struct Case {
        const char* id;
        bool online;
        int writes;
        const char* first_status;
    };
    // Going offline is stored as `unmounted` with one write; a status that is already right and an
    // unknown id both cause none.
    for (const auto& c :
         {Case{"a", false, 1, "unmounted"}, Case{"a", true, 0, "online"}, Case{"zz", false, 0, "online"}}) {
        test::MemorySourcesStore store;
        store.list = {test::source("a", "/srv/a"), test::source("b", "/srv/b", "unmounted")};
        persist_source_status(store, c.id, c.online);
        EXPECT_EQ(store.writes, c.writes) << c.id;
        EXPECT_EQ(store.list[0].status, c.first_status) << c.id;
        EXPECT_EQ(store.list[1].status, "unmounted");
    }
    // When the list cannot be read, nothing may be written, or the stored sources would be
    // replaced by an incomplete list.
    test::MemorySourcesStore unreadable;
    unreadable.list = {test::source("a", "/srv/a")};
    unreadable.read_error = "parse library_sources.json: bad";
    persist_source_status(unreadable, "a", false);
    EXPECT_EQ(unreadable.writes, 0);
}

TEST(RefreshSourceMountStatus, EachSourceTakesTheStatusItsPathAnswersWithOneWrite) {
    velmora::test::TempEnv env;
    const auto here = env.root().string();
    const auto gone = (env.root() / "gone").string();
    test::MemorySourcesStore store;
    store.list = {test::source("back", here, "unmounted"), test::source("lost", gone, "online"),
                  test::source("same", here, "online"), test::source("old", here, "offline"),
                  test::source("still", gone, "unmounted")};

    auto changed = refresh_source_mount_status(store);

    ASSERT_TRUE(changed) << changed.error().message;
    // `back`, `lost` and `old` change while `same` and `still` already fit their paths. The three
    // changes share one write.
    EXPECT_EQ(*changed, 3u);
    EXPECT_EQ(store.writes, 1);
    std::vector<std::string> statuses;
    for (const auto& s : store.snapshot()) statuses.push_back(s.id + "=" + s.status);
    EXPECT_EQ(statuses, (std::vector<std::string>{"back=online", "lost=unmounted", "same=online",
                                                  "old=online", "still=unmounted"}));
    // Nothing changed: nothing written.
    EXPECT_EQ(refresh_source_mount_status(store), 0u);
    EXPECT_EQ(store.writes, 1);
    store.read_error = "parse library_sources.json: bad";
    auto unreadable = refresh_source_mount_status(store);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message, "parse library_sources.json: bad");
}

}  // namespace
}  // namespace velmora::library
