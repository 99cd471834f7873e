#include "shell/power.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include "support/captured_log.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

extern char** environ;

namespace velmora::shell {
namespace {
using namespace std::chrono_literals;

// A private session bus for the test (dbus-daemon), stopped by its pid.
class PrivateBus {
  public:
    PrivateBus() {
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        const char* argv[] = {"dbus-daemon", "--session",   "--print-address",
                              "--nofork",    "--nopidfile", nullptr};
        if (::posix_spawnp(&pid_, "dbus-daemon", &fa, nullptr, const_cast<char**>(argv), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
        ::close(out[0]);
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& address() const { return address_; }

  private:
    pid_t pid_ = -1;
    std::string address_;
};

// A tiny org.freedesktop.login1 that hands out pipe ends as inhibitor fds.
class FakeLogind {
  public:
    struct Call {
        std::string what, who, why, mode;
        int read_end;
    };

    FakeLogind(const std::string& address, bool refuse) : refuse_(refuse) {
        thread_ = std::jthread([this, address](std::stop_token st) { run(address, st); });
        std::unique_lock lk(m_);
        ready_cv_.wait_for(lk, 120s, [&] { return ready_; });
    }
    ~FakeLogind() {
        thread_.request_stop();
        thread_.join();
        for (auto& c : calls_) ::close(c.read_end);
    }
    std::size_t calls() {
        std::lock_guard lk(m_);
        return calls_.size();
    }
    Call call(std::size_t i) {
        std::lock_guard lk(m_);
        return calls_.at(i);
    }
    // The client still holds the inhibitor of call i.
    bool held(std::size_t i) {
        pollfd p{call(i).read_end, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

  private:
    static int on_inhibit(sd_bus_message* m, void* userdata, sd_bus_error* err) {
        auto* self = static_cast<FakeLogind*>(userdata);
        const char *what, *who, *why, *mode;
        if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
        if (self->refuse_) {
            std::lock_guard lk(self->m_);
            self->calls_.push_back({what, who, why, mode, ::dup(0)});
            return sd_bus_error_set(err, "org.freedesktop.DBus.Error.AccessDenied", "Permission denied");
        }
        int p[2];
        if (::pipe(p) != 0) return -errno;
        // Recorded before the reply: the client may look at the calls as
        // soon as its Inhibit returns.
        {
            std::lock_guard lk(self->m_);
            self->calls_.push_back({what, who, why, mode, p[0]});
        }
        int r = sd_bus_reply_method_return(m, "h", p[1]);
        ::close(p[1]);
        return r;
    }

    void run(const std::string& address, std::stop_token st) {
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::on_inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END,
        };
        sd_bus* bus = nullptr;
        sd_bus_slot* slot = nullptr;
        bool ok = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address.c_str()) >= 0 &&
                  sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
                  sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/login1",
                                           "org.freedesktop.login1.Manager", vtable, this) >= 0 &&
                  sd_bus_request_name(bus, "org.freedesktop.login1", 0) >= 0;
        {
            std::lock_guard lk(m_);
            ready_ = true;
        }
        ready_cv_.notify_all();
        while (ok && !st.stop_requested()) {
            int r = sd_bus_process(bus, nullptr);
            if (r < 0) break;
            if (r > 0) continue;
            sd_bus_wait(bus, 50'000);
        }
        sd_bus_slot_unref(slot);
        sd_bus_flush_close_unref(bus);
    }

    bool refuse_;
    std::mutex m_;
    std::condition_variable ready_cv_;
    bool ready_ = false;
    std::vector<Call> calls_;
    std::jthread thread_;
};

PowerTimings short_timings() {
    PowerTimings t;
    t.hold = 1000ms;
    t.watchdog_period = 100ms;
    return t;
}

// Wall time for the hold deadline, moved only by the test.
struct FakeWallClock {
    std::atomic<std::int64_t> ms{1'700'000'000'000};
    core::Clock clock;
    FakeWallClock() {
        clock.now = [this] { return core::SystemTime(std::chrono::milliseconds(ms.load())); };
    }
    void advance(std::chrono::milliseconds d) { ms += d.count(); }
};

// The bound is for a hang only: a loaded machine may take seconds.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 120s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return f();
}

std::size_t count(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

TEST(KeepAwake, PageHoldTakesInhibitorAndWatchdogReleasesIt) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    FakeLogind logind(bus.address(), false);
    FakeWallClock wall;
    KeepAwake k(make_logind_backend(bus.address()), short_timings(), wall.clock);
    k.start_watchdog();

    const auto log_before = test::captured_text_log().size();
    k.hold_awake();
    k.hold_awake();
    ASSERT_EQ(logind.calls(), 1u) << "a second hold while held asks nothing";
    EXPECT_TRUE(k.assertion_on());
    auto c = logind.call(0);
    EXPECT_EQ(c.what, "sleep");
    EXPECT_EQ(c.mode, "block");
    EXPECT_EQ(c.why, "Velmora — audio playback");
    EXPECT_TRUE(logind.held(0));

    // Within the hold it stays; not renewed, the watchdog ends it once the
    // hold has lapsed.
    wall.advance(1000ms);
    k.apply_keep_awake_policy();
    EXPECT_TRUE(k.assertion_on());
    wall.advance(1ms);
    ASSERT_TRUE(eventually([&] { return !k.assertion_on(); }));
    EXPECT_TRUE(eventually([&] { return !logind.held(0); }));
    const auto log = test::captured_text_log().substr(log_before);
    EXPECT_EQ(count(log, "[PowerManager] assertion ON — web=true native_monitors=0 exclusive=false"), 1u)
        << log;
    EXPECT_EQ(count(log, "[PowerManager] assertion OFF"), 1u);
}

TEST(KeepAwake, RenewedHoldAndOtherInputsKeepItOn) {
    PrivateBus bus;
    FakeLogind logind(bus.address(), false);
    FakeWallClock wall;
    KeepAwake k(make_logind_backend(bus.address()), short_timings(), wall.clock);
    k.start_watchdog();

    // Renewed every 300 ms, lapses after 1000 ms; each evaluation is what a
    // watchdog tick does.
    for (int i = 0; i < 4; ++i) {
        k.hold_awake();
        wall.advance(300ms);
        k.apply_keep_awake_policy();
        EXPECT_TRUE(k.assertion_on());
    }
    EXPECT_EQ(logind.calls(), 1u);

    k.transport_monitor_started();
    k.release_awake();
    wall.advance(5000ms);
    k.apply_keep_awake_policy();
    EXPECT_TRUE(k.assertion_on()) << "a running transport monitor keeps it";
    k.transport_monitor_ended();
    EXPECT_FALSE(k.assertion_on());
    EXPECT_TRUE(eventually([&] { return !logind.held(0); }));

    bool exclusive = true;
    k.set_exclusive_probe([&] { return exclusive; });
    k.apply_keep_awake_policy();
    EXPECT_TRUE(k.assertion_on());
    exclusive = false;
    k.apply_keep_awake_policy();
    EXPECT_FALSE(k.assertion_on());

    const auto log_before = test::captured_text_log().size();
    k.set_radio_session_waiting(true);
    k.set_radio_session_waiting(true);
    wall.advance(5000ms);
    k.apply_keep_awake_policy();
    EXPECT_TRUE(k.assertion_on()) << "radio waiting alone keeps it";
    k.shutdown();
    EXPECT_FALSE(k.assertion_on());
    const auto log = test::captured_text_log().substr(log_before);
    EXPECT_EQ(count(log, "[RadioSession] waiting=true — holding transport monitor + power assertion"), 1u);
    EXPECT_EQ(logind.calls(), 3u);
}

TEST(KeepAwake, RefusalIsRetriedButLoggedRateLimited) {
    PrivateBus bus;
    FakeLogind logind(bus.address(), true);
    KeepAwake k(make_logind_backend(bus.address()), short_timings());
    k.start_watchdog();
    const auto log_before = test::captured_text_log().size();
    k.set_radio_session_waiting(true);
    ASSERT_TRUE(eventually([&] { return logind.calls() >= 4; })) << "retried on watchdog ticks";
    EXPECT_FALSE(k.assertion_on());
    const auto log = test::captured_text_log().substr(log_before);
    EXPECT_EQ(count(log, "[PowerManager] keepawake failed (non-fatal): "), 1u) << log;
    EXPECT_NE(log.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos);
    k.set_radio_session_waiting(false);
}

}  // namespace
}  // namespace velmora::shell
