/*
 * Plays the holder of a reserved audio card on a message bus, from one thread that makes every bus
 * call. The constructor starts that thread and waits until its setup has ended; the thread then
 * serves callbacks that record release requests and follow the owner of the name. Callbacks and
 * test share requests_ and owns_ under m_.
 */
#include "support/fake_reservation_holder.hpp"

#include <chrono>
#include <cstring>

#include "support/fake_logind.hpp"

namespace velmora::test {

using namespace std::chrono_literals;

FakeReservationHolder::FakeReservationHolder(const std::string& address, int card, bool release)
    : name_("org.freedesktop.ReserveDevice1.Audio" + std::to_string(card)),
      path_("/org/freedesktop/ReserveDevice1/Audio" + std::to_string(card)),
      release_(release) {
    // Started in the body, once the other members are built, since run() reads name_ and path_ at
    // once. The address is captured by value, so the thread does not lean on the caller's string.
    thread_ = std::jthread([this, address](std::stop_token st) { run(address, st); });
    std::unique_lock lk(m_);
    // ready_ is set after a failed setup too, so a failure ends this wait early and shows as
    // owns() being false.
    ready_cv_.wait_for(lk, 120s, [&] { return ready_; });
}

FakeReservationHolder::~FakeReservationHolder() {
    thread_.request_stop();
    thread_.join();
}

std::vector<std::int32_t> FakeReservationHolder::requests() {
    std::lock_guard lk(m_);
    return requests_;
}

bool FakeReservationHolder::owns() {
    std::lock_guard lk(m_);
    return owns_;
}

int FakeReservationHolder::on_request_release(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeReservationHolder*>(userdata);
    std::int32_t priority = 0;
    if (sd_bus_message_read(m, "i", &priority) < 0) return -EINVAL;
    {
        std::lock_guard lk(self->m_);
        self->requests_.push_back(priority);
    }
    // The answer leaves owns_ alone: the name moves when the requester replaces us, and
    // on_owner_changed() records that.
    return sd_bus_reply_method_return(m, "b", self->release_ ? 1 : 0);
}

// NameOwnerChanged of our name: replaced means the card went to the
// requester; a new owner of "" means it came free, and we take it back.
int FakeReservationHolder::on_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeReservationHolder*>(userdata);
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    const char* me = nullptr;
    sd_bus_get_unique_name(self->bus_, &me);
    bool owns = me && std::strcmp(new_owner, me) == 0;
    // The request does not queue, so it fails, and owns_ becomes false, when another client took
    // the name first.
    if (!*new_owner)
        owns = sd_bus_request_name(self->bus_, self->name_.c_str(), SD_BUS_NAME_ALLOW_REPLACEMENT) >= 0;
    std::lock_guard lk(self->m_);
    self->owns_ = owns;
    return 0;
}

void FakeReservationHolder::run(const std::string& address, std::stop_token st) {
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("RequestRelease", "i", "b", &FakeReservationHolder::on_request_release,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    sd_bus_slot *slot = nullptr, *match = nullptr;
    const std::string rule =
        "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" + name_ + "'";
    // The chain stops at the first failure. The name comes last, so whoever sees it owned finds
    // the object already there to answer.
    bool ok =
        connect_to_bus(&bus_, address) &&
        sd_bus_add_object_vtable(bus_, &slot, path_.c_str(), "org.freedesktop.ReserveDevice1", vtable,
                                 this) >= 0 &&
        sd_bus_add_match(bus_, &match, rule.c_str(), &FakeReservationHolder::on_owner_changed, this) >= 0 &&
        sd_bus_request_name(bus_, name_.c_str(), SD_BUS_NAME_ALLOW_REPLACEMENT) >= 0;
    {
        std::lock_guard lk(m_);
        owns_ = ok;
        ready_ = true;
    }
    ready_cv_.notify_all();
    if (ok) serve_bus(bus_, st);
    sd_bus_slot_unref(match);
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus_);
}

}  // namespace velmora::test
