/*
 * Asks logind for an inhibitor lock over a D-Bus connection that lives for one call, and hands
 * back a descriptor that the caller owns. The reply's descriptor is copied before the reply and
 * the connection go away, so the lock outlives both. InhibitLock then closes that copy on release,
 * on destruction or when another lock is moved into it.
 */
#include "platform/power/logind_inhibit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <systemd/sd-bus.h>

#include <fmt/format.h>

namespace velmora::platform {

InhibitLock& InhibitLock::operator=(InhibitLock&& o) noexcept {
    // Without this check a self-move would close the descriptor and lose the lock.
    if (this != &o) {
        release();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void InhibitLock::release() noexcept {
    if (fd_ >= 0) ::close(fd_);
    // Back to -1, so a second release, or the destructor after it, closes nothing.
    fd_ = -1;
}

namespace {

struct BusCloser {
    sd_bus* bus = nullptr;
    ~BusCloser() {
        if (bus) sd_bus_flush_close_unref(bus);
    }
};

std::string errno_text(const char* what, int r) {
    return fmt::format("logind inhibit: {}: {}", what, std::strerror(-r));
}

}  // namespace

core::Result<InhibitLock> logind_inhibit(const InhibitRequest& req, const std::string& bus_address) {
    BusCloser b;
    int r = 0;
    if (bus_address.empty()) {
        r = sd_bus_open_system(&b.bus);
        if (r < 0) return core::fail(errno_text("open system bus", r));
    } else {
        r = sd_bus_new(&b.bus);
        if (r < 0) return core::fail(errno_text("new bus", r));
        // The address and the bus-client flag have to be set before the start, which connects with
        // them.
        if ((r = sd_bus_set_address(b.bus, bus_address.c_str())) < 0)
            return core::fail(errno_text("bus address", r));
        if ((r = sd_bus_set_bus_client(b.bus, 1)) < 0) return core::fail(errno_text("bus client", r));
        if ((r = sd_bus_start(b.bus)) < 0) return core::fail(errno_text("connect", r));
    }
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(b.bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "Inhibit", &err, &reply, "ssss",
                           req.what.c_str(), req.who.c_str(), req.why.c_str(), req.mode.c_str());
    if (r < 0) {
        // The text is built before the error is freed, since name and message belong to it.
        std::string text =
            err.name ? fmt::format("logind inhibit: {}: {}", err.name, err.message ? err.message : "")
                     : errno_text("call", r);
        sd_bus_error_free(&err);
        return core::fail(std::move(text));
    }
    int fd = -1;
    r = sd_bus_message_read(reply, "h", &fd);
    // The descriptor read belongs to the reply and is closed with it, so the copy comes before the
    // unref. The minimum of 3 keeps it off the standard streams.
    int own = r >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    if (r < 0) return core::fail(errno_text("read reply", r));
    if (own < 0) return core::fail(errno_text("dup descriptor", -errno));
    return InhibitLock(own);
}

}  // namespace velmora::platform
