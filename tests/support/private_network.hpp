#pragma once
// A network stack of the test's own for the calling thread and every thread
// it starts while this lives: a fresh namespace with only a loopback device,
// so a test can listen on fixed ports of 127.0.0.1 that nothing else on the
// machine uses or sees. The thread returns to its namespace on destruction
// (threads started meanwhile must have ended by then). Needs CAP_SYS_ADMIN;
// `available()` says whether it was made.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/own_network.hpp"

namespace velmora::test {

class PrivateNetwork {
  public:
    PrivateNetwork() {
        home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
            reason_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
            return;
        }
        entered_ = true;
        reason_ = bring_loopback_up();
        up_ = reason_.empty();
    }
    ~PrivateNetwork() {
        if (entered_) (void)::setns(home_, CLONE_NEWNET);
        if (home_ >= 0) ::close(home_);
    }
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    bool available() const noexcept { return up_; }
    const std::string& reason() const noexcept { return reason_; }

  private:
    int home_ = -1;
    bool entered_ = false;
    bool up_ = false;
    std::string reason_;
};

}  // namespace velmora::test
