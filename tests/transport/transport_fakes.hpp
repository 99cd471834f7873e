/*
 * Do-nothing versions of the halt hooks and the waiter, for tests that must construct transport
 * commands but check something else; the wait finishes at once, so retries and reloads cost no
 * time.
 */
#pragma once
// Collaborators of the transport commands that tests leave inert.
#include <string>

#include "transport/transport_commands.hpp"

namespace velmora::transport::test {

struct NoHalts : TransportHalts {
    void halt_requested(const std::string&) override {}
    void halt_answered(const std::string&) override {}
    void note_user_pause(const std::string&) override {}
    void note_user_stop(const std::string&) override {}
    void stop_renderer_monitors(const std::string&) override {}
    void end_listening_session(const std::string&) override {}
};
struct NoWait : Waiter {
    boost::asio::awaitable<void> wait(core::Millis) override { co_return; }
};

}  // namespace velmora::transport::test
