/*
 * Exercises the single-instance claim between processes, the saved window geometry and the
 * transport's fallback answer. The claim tests share a lock and a socket in one folder: whoever
 * holds them is primary, and a later claim passes its arguments and working directory over the
 * socket to the primary's callback. A forked peer under another uid checks that this hand-over is
 * refused across users. The store tests write a file, read it back by window label, then overwrite
 * it with unusable entries.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/webview/single_instance.hpp"
#include "platform/webview/transport_scheme.hpp"
#include "platform/webview/window_state_store.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

namespace velmora::platform::webview {
namespace {

TEST(SingleInstance, SecondClaimHandsItsArgumentsToTheFirst) {
    test::TempEnv env;
    std::mutex m;
    std::vector<std::string> got_args;
    std::string got_cwd;
    std::atomic<int> calls{0};
    // The callback may run on another thread, hence the mutex and the atomic. It raises calls
    // last, so once the wait below sees a nonzero count both strings are already filled in.
    auto first =
        SingleInstance::claim(env.root() / "rt", "desktop", {"velmora"}, "/", [&](auto args, auto cwd) {
            std::lock_guard lk(m);
            got_args = args;
            got_cwd = cwd;
            ++calls;
        });
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(first->primary);

    auto second =
        SingleInstance::claim(env.root() / "rt", "desktop", {"velmora", "--flag"}, "/work", nullptr);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_TRUE(second->handed_over);
    EXPECT_FALSE(second->primary);
    velmora::test::eventually([&] { return calls.load() != 0; });
    std::lock_guard lk(m);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(got_args, (std::vector<std::string>{"velmora", "--flag"}));
    EXPECT_EQ(got_cwd, "/work");
}

TEST(SingleInstance, ALaterProcessBecomesFirstOnceTheHolderIsGone) {
    test::TempEnv env;
    {
        // The claim is held by the returned object, so leaving this scope gives it up and the next
        // claim on the same folder can become primary.
        auto first = SingleInstance::claim(env.root() / "rt", "desktop", {}, "/", nullptr);
        ASSERT_TRUE(first && first->primary);
    }
    auto again = SingleInstance::claim(env.root() / "rt", "desktop", {}, "/", nullptr);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->primary);
}

// Another user's process holding the lock and the socket gets neither our
// arguments nor our working directory.
TEST(SingleInstance, NoHandOverToAnotherUsersProcess) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    char tmpl[] = "/tmp/velmora-si-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    ::chmod(dir.c_str(), 0777);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        // The group is dropped before the user, because after setuid the process no longer has the
        // right to change its gid. Failures leave through _exit so that the forked copy never runs
        // on into the test framework.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        int lock = ::open((dir / "desktop.lock").c_str(), O_RDWR | O_CREAT, 0666);
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0) ::_exit(1);
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, (dir / "desktop.sock").c_str(), sizeof a.sun_path - 1);
        if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) ::_exit(1);
        (void)!::write(report[1], "r", 1);
        for (;;) {
            int c = ::accept(s, nullptr, nullptr);
            if (c < 0) continue;
            char buf[256];
            if (::read(c, buf, sizeof buf) > 0) {
                (void)!::write(report[1], "h", 1);
                (void)!::write(c, "ok\n", 3);
            }
            ::close(c);
        }
    }
    ::close(report[1]);
    char ready = 0;
    // The peer writes its byte after it has the lock and is listening, so the claim below is sure
    // to meet both. If the peer's setup failed, the pipe closes, read returns 0 and the test stops
    // here.
    ASSERT_EQ(::read(report[0], &ready, 1), 1);
    auto claim = SingleInstance::claim(dir, "desktop", {"velmora", "--flag"}, "/work", nullptr);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::string seen;
    // With the peer killed and the parent's write end closed, this loop reaches end of file
    // instead of blocking. The ready byte is already consumed, so an "h" here would mean that the
    // peer had received data.
    for (char c; ::read(report[0], &c, 1) == 1;) seen += c;
    ::close(report[0]);
    std::filesystem::remove_all(dir);
    ASSERT_FALSE(claim);
    EXPECT_EQ(claim.error().text(), "instance socket belongs to another user (uid 65534)");
    EXPECT_EQ(seen, "");
}

TEST(WindowStateStore, RoundTripsAndRefusesUnusableEntries) {
    test::TempEnv env;
    auto file = env.support() / "window-state.json";
    EXPECT_FALSE(load_window_state(file, "main"));
    ASSERT_TRUE(save_window_state(file, "main", SavedWindowState{10, -20, 1000, 700, false}));
    auto s = load_window_state(file, "main");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->x, 10);
    EXPECT_EQ(s->y, -20);
    EXPECT_EQ(s->width, 1000);
    EXPECT_EQ(s->height, 700);
    EXPECT_FALSE(load_window_state(file, "other"));
    // Opening the stream truncates the file, so this entry replaces the saved one. A zero width
    // makes it unusable, as does the x given as a string further down.
    std::ofstream(file) << R"({"main": {"x": 1, "y": 2, "width": 0, "height": 700}})";
    EXPECT_FALSE(load_window_state(file, "main"));
    std::ofstream(file) << R"({"main": {"x": "1", "y": 2, "width": 10, "height": 700}})";
    EXPECT_FALSE(load_window_state(file, "main"));
}

TEST(TransportScheme, AnswerWithoutAHandlerIsUnavailable) {
    auto r = scheme_handler_missing();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "velmora-transport handler not registered");
}

}  // namespace
}  // namespace velmora::platform::webview
