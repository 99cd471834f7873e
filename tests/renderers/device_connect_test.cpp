// The one way to open a TCP connection to a device: it takes a checked
// endpoint, never text, opens nothing to an address a peer may not have,
// however it is spelled, and names a connect time-out by its code.
#include "renderers/device_connect.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_listener.hpp"
#include "support/loopback_peers.hpp"

namespace velmora::renderers {
namespace {

using namespace std::chrono_literals;

template <class Endpoint>
concept ConnectsTo = requires(const Endpoint& to) {
    device_connect(to, 100ms);
};
static_assert(ConnectsTo<DeviceEndpoint>);
static_assert(!ConnectsTo<std::string> && !ConnectsTo<std::string_view> && !ConnectsTo<const char*>);
static_assert(!std::is_constructible_v<DeviceEndpoint, std::string, std::uint16_t>);

// Connections the listener has taken (queued by the kernel, accepted here).
int connections(int listener) {
    ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
    int n = 0;
    for (int c; (c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0; ++n)
        ::close(c);
    return n;
}

TEST(DeviceConnect, NothingIsOpenedToARefusedPeerHowEverItsHostIsWritten) {
    std::uint16_t port = 0;
    const int listener = test::listen_on_loopback(port, "device");
    struct Case {
        std::string host;
        std::string refused;  // the address named in the refusal
    };
    // "127.1" passes the host text; it resolves to 127.0.0.1, which the
    // address check refuses.
    const Case cases[] = {{"127.0.0.1", "127.0.0.1"}, {"localhost", "localhost"}, {"127.1", "127.0.0.1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const auto to = DeviceEndpoint::at(c.host, port);
        ASSERT_TRUE(to);
        const auto sock = device_connect(*to, 1000ms);
        ASSERT_FALSE(sock);
        EXPECT_EQ(sock.error().message, "connect refused: peer address not allowed (" + c.refused + ")");
        EXPECT_EQ(sock.error().code, "refused");
    }
    EXPECT_EQ(connections(listener), 0);

    // The same listener is reached once loopback peers are let through.
    test::LoopbackPeers loopback;
    const auto to = DeviceEndpoint::at("127.0.0.1", port);
    ASSERT_TRUE(to);
    ASSERT_TRUE(device_connect(*to, 1000ms));
    ::close(listener);
}

TEST(DeviceConnect, EndpointsAreCheckedWhereTheyEnter) {
    EXPECT_FALSE(DeviceEndpoint::at("", 50505));
    EXPECT_FALSE(DeviceEndpoint::at("192.0.2.7", 0));
    EXPECT_FALSE(DeviceEndpoint::at("192.0.2.7/x", 50505));
    EXPECT_FALSE(DeviceEndpoint::at("user@192.0.2.7", 50505));
    const auto ok = DeviceEndpoint::at("192.0.2.7", 50505);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->text(), "192.0.2.7:50505");
}

// A listener whose queue is full drops further handshakes: the connect
// can only time out, and says so by its code.
TEST(DeviceConnect, AConnectThatDoesNotCompleteAnswersTheTimeOutCode) {
    test::LoopbackPeers loopback;
    std::uint16_t port = 0;
    const int listener = test::listen_on_loopback(port, "full");
    ASSERT_EQ(::listen(listener, 0), 0);
    const auto to = DeviceEndpoint::at("127.0.0.1", port);
    ASSERT_TRUE(to);
    std::vector<DeviceSocket> held;
    std::optional<core::Error> failed;
    // Fill the queue; the first connect that cannot complete is the one.
    for (int i = 0; i < 16 && !failed; ++i) {
        auto next = device_connect(*to, 200ms);
        if (next)
            held.push_back(std::move(*next));
        else
            failed = next.error();
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code, kConnectTimedOut);
    EXPECT_EQ(failed->message, "connect timeout");
    ::close(listener);
}

}  // namespace
}  // namespace velmora::renderers
