#pragma once
// A desktop sound server as the device-reservation protocol sees it, on a
// private session bus: it holds org.freedesktop.ReserveDevice1.Audio<N>
// (replaceable, as holders below the top priority register it), answers
// RequestRelease with yes (letting go of the card) or no, and takes the
// name back as soon as its owner releases it. Served on its own thread.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

namespace velmora::test {

class FakeReservationHolder {
  public:
    FakeReservationHolder(const std::string& address, int card, bool release);
    ~FakeReservationHolder();
    FakeReservationHolder(const FakeReservationHolder&) = delete;
    FakeReservationHolder& operator=(const FakeReservationHolder&) = delete;

    // The priorities of the RequestRelease calls it answered, in order.
    std::vector<std::int32_t> requests();
    // It owns the name now (after its start, or after taking it back).
    bool owns();

  private:
    static int on_request_release(sd_bus_message* m, void* userdata, sd_bus_error* err);
    static int on_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error* err);
    void run(const std::string& address, std::stop_token st);

    const std::string name_, path_;
    const bool release_;
    std::mutex m_;
    std::condition_variable ready_cv_;
    bool ready_ = false;
    bool owns_ = false;
    std::vector<std::int32_t> requests_;
    sd_bus* bus_ = nullptr;  // the serving thread's alone
    std::jthread thread_;
};

}  // namespace velmora::test
