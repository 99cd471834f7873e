/*
 * PrivateBus starts a dbus-daemon child and reads its address from a pipe, and FakeLogind then
 * connects to that address and serves Inhibit on a thread of its own. Each accepted call creates a
 * pipe: the write end goes to the client as the inhibitor and the read end is kept in calls_. The
 * end of the client's hold then shows as a hang-up on the read end. The bus must outlive the
 * FakeLogind that uses it.
 */
#include "support/fake_logind.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <systemd/sd-bus.h>

extern char** environ;

namespace velmora::test {

using namespace std::chrono_literals;

PrivateBus::PrivateBus() {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout becomes the pipe's write end, which is where --print-address writes.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const char* argv[] = {"dbus-daemon", "--session", "--print-address", "--nofork", "--nopidfile", nullptr};
    if (::posix_spawnp(&pid_, "dbus-daemon", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // The parent's write end is closed by now, so a daemon that fails to start or exits gives end
    // of file here rather than a read that blocks for good.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
    ::close(out[0]);
}

PrivateBus::~PrivateBus() {
    // The guard matters: kill with a pid of -1 would signal every process the user may signal.
    // waitpid then reaps the child.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

// The steps stop at the first failure, which can leave a bus object in *bus. The caller has to
// release it whatever the result.
bool connect_to_bus(sd_bus** bus, const std::string& address) {
    return sd_bus_new(bus) >= 0 && sd_bus_set_address(*bus, address.c_str()) >= 0 &&
           sd_bus_set_bus_client(*bus, 1) >= 0 && sd_bus_start(*bus) >= 0;
}

void serve_bus(sd_bus* bus, std::stop_token st) {
    while (!st.stop_requested()) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        // More messages may already be queued, so process again before sleeping.
        if (r > 0) continue;
        sd_bus_wait(bus, 50'000);
    }
}

FakeLogind::FakeLogind(const std::string& address, bool refuse) : refuse_(refuse) {
    thread_ = std::jthread([this, address](std::stop_token st) { run(address, st); });
    std::unique_lock lk(m_);
    // Waits until setup has been tried, not until it has succeeded: ready_ is also set when the
    // bus could not be reached.
    ready_cv_.wait_for(lk, 120s, [&] { return ready_; });
}

FakeLogind::~FakeLogind() {
    thread_.request_stop();
    // Joined first, so that on_inhibit can no longer add to calls_ while the descriptors are
    // closed.
    thread_.join();
    for (auto& c : calls_) ::close(c.read_end);
}

std::size_t FakeLogind::calls() {
    std::lock_guard lk(m_);
    return calls_.size();
}

// Returns a copy, but its read_end is still owned and closed by FakeLogind. An index out of range
// throws.
FakeLogind::Call FakeLogind::call(std::size_t i) {
    std::lock_guard lk(m_);
    return calls_.at(i);
}

bool FakeLogind::held(std::size_t i) {
    pollfd p{call(i).read_end, POLLIN, 0};
    // Nothing is ever written to the pipe, so a poll result of 0 means a write end is still open.
    // Once the last one closes, poll reports a hang-up and returns 1.
    return ::poll(&p, 1, 0) == 0;
}

int FakeLogind::on_inhibit(sd_bus_message* m, void* userdata, sd_bus_error* err) {
    auto* self = static_cast<FakeLogind*>(userdata);
    const char *what, *who, *why, *mode;
    if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
    if (self->refuse_) {
        std::lock_guard lk(self->m_);
        // dup gives the record a descriptor of its own, so the destructor can close every entry
        // alike.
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
    // The message takes its own duplicate of the descriptor. Ours must be closed afterwards, or
    // the pipe would not hang up when the client lets go.
    int r = sd_bus_reply_method_return(m, "h", p[1]);
    ::close(p[1]);
    return r;
}

void FakeLogind::run(const std::string& address, std::stop_token st) {
    // Static because sd-bus keeps pointing at the table after registration.
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::on_inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    // The name is requested last, so a client that sees it on the bus finds the object already in
    // place.
    bool ok = connect_to_bus(&bus, address) &&
              sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", vtable, this) >= 0 &&
              sd_bus_request_name(bus, "org.freedesktop.login1", 0) >= 0;
    {
        std::lock_guard lk(m_);
        ready_ = true;
    }
    ready_cv_.notify_all();
    if (ok) serve_bus(bus, st);
    // Both calls accept null, so this also cleans up after a setup that failed halfway.
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
}

}  // namespace velmora::test
