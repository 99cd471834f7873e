// Plays and source probes of a folder that never answers (a FUSE mount whose
// requests nobody reads) beside the desktop library: the library's blocking
// pool still serves a catalog read, and the threads stuck on that folder
// stay within the deadline runner's bound.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/library_rig.hpp"
#include "core/deadline_runner.hpp"
#include "library/sources/library_file_access.hpp"
#include "library/sources/share_probe.hpp"
#include "playback/engine_on_fakes.hpp"
#include "playback/local_file_playback.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace velmora::app::test {
namespace {

// A FUSE mount that nobody serves: every call under it waits in the kernel
// until the connection is aborted (its descriptor closed), then fails.
class SilentFuseMount {
  public:
    explicit SilentFuseMount(fs::path dir) : dir_(std::move(dir)) {
        fs::create_directories(dir_);
        fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd_ < 0) {
            why_not_ = fmt::format("/dev/fuse cannot be opened: {}", std::strerror(errno));
            return;
        }
        const auto opts = fmt::format("fd={},rootmode=40000,user_id=0,group_id=0", fd_);
        if (::mount("velmora-silent", dir_.c_str(), "fuse", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
            why_not_ = fmt::format("a FUSE mount needs CAP_SYS_ADMIN here: {}", std::strerror(errno));
            release();
            return;
        }
        mounted_ = true;
    }
    ~SilentFuseMount() { release(); }
    SilentFuseMount(const SilentFuseMount&) = delete;
    SilentFuseMount& operator=(const SilentFuseMount&) = delete;

    const std::string& why_not() const { return why_not_; }
    // Every stuck call returns (ENOTCONN) and the mount goes.
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
        mounted_ = false;
    }

  private:
    fs::path dir_;
    int fd_ = -1;
    bool mounted_ = false;
    std::string why_not_;
};

// Threads of this process waiting for an answer of a FUSE mount.
std::size_t threads_stuck_on_fuse() {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "wchan");
        std::string where;
        in >> where;
        if (where.starts_with("fuse") || where == "request_wait_answer") ++n;
    }
    return n;
}

struct NoStreams final : playback::LocalFileStreams {
    std::uint16_t state_proxy_port() override { return 8888; }
    std::uint16_t live_bound_port() override { return 8888; }
    void sync_app_state_proxy_port() override {}
    core::Status ensure_stream_proxy_running(core::Millis) override { return {}; }
    core::Result<std::string> register_local_file_stream(const std::string&, std::string_view, std::uint16_t,
                                                         proxy::StreamConsumer,
                                                         std::optional<proxy::TranscodeKind>) override {
        return core::fail("not reached");
    }
    std::optional<std::string> cover_url(const std::optional<std::string>&, std::string_view,
                                         std::uint16_t) override {
        return std::nullopt;
    }
    void note_stream_session_renderer(const std::string&, const std::string&) override {}
    void network_renderer_fetch_check(const std::string&, const std::string&, std::optional<std::string>,
                                      proxy::ProxiedStreamSpec) override {}
};

struct NoRoots final : library::LibraryRoots {
    core::Result<std::vector<std::string>> library_roots() override { return std::vector<std::string>{}; }
};

// The local-file play of the desktop program over the library's runtime.
struct PlayRig : playback::test::EngineOnFakes {
    explicit PlayRig(core::Runtime& rt)
        : local(rt, registry, engine, streams, files, clock, {},
                playback::LocalFileTimings{.transport_probe_bound = core::Millis{200}}) {}
    NoStreams streams;
    NoRoots roots;
    library::LibraryFileAccess files{roots};
    playback::LocalFilePlayback local;
};

TEST(IntegrationHungPath, PlaysAndProbesOfAFolderThatNeverAnswersLeaveTheLibraryPoolFree) {
    velmora::test::TempEnv env;
    DesktopLibraryRig rig(env);
    ASSERT_NO_FATAL_FAILURE(rig.boot());
    PlayRig play(rig.rt);
    const auto dead = env.root() / "dead-share";
    // Declared last: released first on every way out, so every stuck call
    // returns before the objects above stop.
    SilentFuseMount mount(dead);
    if (!mount.why_not().empty()) GTEST_SKIP() << mount.why_not();
    const std::size_t bound = core::HelperLimits{}.max_outstanding_per_source;

    // Plays from the local HTTP API: each answers at its bound, more of
    // them than the library's pool has threads.
    const std::size_t stuck_before = threads_stuck_on_fuse();
    for (std::size_t i = 0; i < bound + 4; ++i) {
        playback::LocalFilePlayRequest req;
        req.file_path = (dead / "album" / fmt::format("{}.flac", i)).string();
        req.renderer_id = "r1";
        auto r = play.local.play_local_file(req, true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "file unavailable — check that your music share is connected");
    }
    // The page's stream registrations of files there answer too, on the
    // pool thread the command runs on.
    for (std::size_t i = 0; i < 4; ++i) {
        auto registered = std::async(std::launch::async, [&, i] {
            return play.local.register_file_url((dead / "album" / fmt::format("r{}.flac", i)).string());
        });
        if (registered.wait_for(30s) != std::future_status::ready) {
            mount.release();  // the stuck call returns, and the test can end
            FAIL() << "a registration waits on the folder";
        }
        auto r = registered.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "file unavailable — check that your music share is connected");
    }
    const std::size_t after_plays = threads_stuck_on_fuse();
    ASSERT_GT(after_plays, stuck_before) << "the folder answered";
    EXPECT_LE(after_plays - stuck_before, bound);

    // The source probes of that folder, as the health monitor, the scan's
    // access check and the page's check send them, on the library's runner.
    std::vector<std::future<library::BoundedProbe>> probes;
    for (std::size_t i = 0; i < bound + 4; ++i)
        probes.push_back(boost::asio::co_spawn(rig.rt.io(), library::await_bounded_probe(rig.io, dead, 200ms),
                                               boost::asio::use_future));
    std::size_t answered = 0;
    for (auto& p : probes) {
        ASSERT_EQ(p.wait_for(60s), std::future_status::ready);
        if (p.get().end == library::BoundedProbe::End::Answered) ++answered;
    }
    EXPECT_EQ(answered, 0u);
    EXPECT_LE(threads_stuck_on_fuse() - after_plays, bound);

    // A catalog read still finds a thread of the library's pool.
    const auto started = std::chrono::steady_clock::now();
    auto albums = rig.call("local_library_get_albums", core::Json{{"params", {{"limit", 10}}}});
    EXPECT_TRUE(albums.ok) << albums.text();
    EXPECT_TRUE(albums.value.contains("albums")) << albums.text();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    mount.release();
    EXPECT_TRUE(velmora::test::eventually([&] { return threads_stuck_on_fuse() == 0; }, 60s));
}

}  // namespace
}  // namespace velmora::app::test
