#pragma once
// Keep-awake on Linux: a logind inhibitor lock taken over D-Bus
// (org.freedesktop.login1.Manager.Inhibit). The lock lasts while the
// returned descriptor stays open; closing it releases the lock. Each call
// opens its own short-lived bus connection, so any thread may call.
#include <string>

#include "core/error.hpp"

namespace velmora::platform {

struct InhibitRequest {
    std::string what = "sleep";
    std::string who = "Velmora";
    std::string why;
    std::string mode = "block";
};

// Move-only owner of an inhibitor descriptor.
class InhibitLock {
  public:
    InhibitLock() = default;
    explicit InhibitLock(int fd) noexcept : fd_(fd) {}
    InhibitLock(InhibitLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    InhibitLock& operator=(InhibitLock&& o) noexcept;
    InhibitLock(const InhibitLock&) = delete;
    InhibitLock& operator=(const InhibitLock&) = delete;
    ~InhibitLock() { release(); }

    bool held() const noexcept { return fd_ >= 0; }
    void release() noexcept;

  private:
    int fd_ = -1;
};

// `bus_address` empty: the system bus. Errors carry the bus's error text
// ("logind inhibit: <name>: <message>").
core::Result<InhibitLock> logind_inhibit(const InhibitRequest& req, const std::string& bus_address = {});

}  // namespace velmora::platform
