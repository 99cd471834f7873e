#pragma once
// A private D-Bus session bus (dbus-daemon) and a tiny
// org.freedesktop.login1 on it that hands out pipe ends as sleep-inhibitor
// descriptors, so a test sees when the program takes and drops its request.
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

namespace velmora::test {

// Stopped by its pid at destruction.
class PrivateBus {
  public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    // Empty when the daemon did not start.
    const std::string& address() const { return address_; }

  private:
    pid_t pid_ = -1;
    std::string address_;
};

// A client connection to the bus at `address`; false when it cannot be made.
bool connect_to_bus(sd_bus** bus, const std::string& address);
// Answers what arrives on `bus` until `st` is raised (50 ms to notice) or the bus fails.
void serve_bus(sd_bus* bus, std::stop_token st);

class FakeLogind {
  public:
    struct Call {
        std::string what, who, why, mode;
        int read_end;
    };

    // `refuse`: every Inhibit is answered with AccessDenied.
    FakeLogind(const std::string& address, bool refuse);
    ~FakeLogind();
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;
    std::size_t calls();
    Call call(std::size_t i);
    // The client still holds the inhibitor of call i.
    bool held(std::size_t i);

  private:
    static int on_inhibit(sd_bus_message* m, void* userdata, sd_bus_error* err);
    void run(const std::string& address, std::stop_token st);

    bool refuse_;
    std::mutex m_;
    std::condition_variable ready_cv_;
    bool ready_ = false;
    std::vector<Call> calls_;
    std::jthread thread_;
};

}  // namespace velmora::test
