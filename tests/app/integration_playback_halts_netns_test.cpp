// The desktop program's transport commands through its own object graph,
// against scripted renderers on the test's namespace link: a renderer
// polled while a pause or stop of it is in flight is heard once, by the
// command's answer; a renderer that moved to another address while paused,
// without a byebye, is followed there by discovery and resumed where it is
// now, its track's end reaching the page once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include "app/playback_netns_fixture.hpp"
#include "support/audio_fixtures.hpp"
#include "support/checked_url.hpp"
#include "support/eventually.hpp"
#include "support/fake_avtransport.hpp"
#include "upnp/description_fetch.hpp"

namespace velmora::app {
namespace {

using namespace playback_netns;

// The address `step` past `address` (its last octet), inside the harness's block.
std::string address_after(const std::string& address, int step) {
    in_addr a{};
    ::inet_pton(AF_INET, address.c_str(), &a);
    a.s_addr = htonl(ntohl(a.s_addr) + static_cast<std::uint32_t>(step));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// One SSDP alive announcement of `location`, sent from `from`.
void announce(const std::string& from, const std::string& location, const std::string& udn) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    in_addr out = local.sin_addr;
    EXPECT_EQ(::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out), 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(1900);
    ::inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
    const std::string text = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nLOCATION: " + location +
                             "\r\nNT: urn:schemas-upnp-org:device:MediaRenderer:1\r\nNTS: ssdp:alive\r\n"
                             "USN: " +
                             udn + "::urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n";
    EXPECT_EQ(::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group),
              static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// A renderer polled while a pause or stop from outside the page is being
// sent already answers the state it reaches: the page hears it once, from
// the command. The renderer's poll is held until the halt has reached it,
// and its answer to the halt until the page heard of that poll (1 s at most).
TEST_F(IntegrationDesktopPlaybackNetns, APollDuringAHaltIsNotHeardBesideTheHaltsOwnAnswer) {
    VELMORA_NETNS_OR_SKIP(ns);
    struct Row {
        std::string command, action, state;
    };
    for (const Row& row : {Row{"stop", "Stop", "STOPPED"}, Row{"pause", "Pause", "PAUSED_PLAYBACK"}}) {
        SCOPED_TRACE(row.command);
        velmora::test::FakeAvTransport dev(ns.host_address());
        dev.on_action("Play", {"PLAYING"});
        auto described = upnp::fetch_device_description(velmora::test::checked_url(dev.description_url()));
        ASSERT_TRUE(described) << described.error().message;
        Program program(*this, {*described});
        auto& relayed = program.playback->local_transport();
        const std::string id = described->id;
        const auto played = relayed.dispatch(
            "play_uri", track(id, "http://" + ns.host_address() + ":9/song.flac", "Song", 60));
        ASSERT_EQ(played.status, 200) << played.body.dump();
        ASSERT_TRUE(velmora::test::eventually_polled(
            [&] { return states_of(id) == std::vector<std::string>{"PLAYING"}; }));

        std::atomic<bool> poll_held{false}, halt_arrived{false};
        dev.hold_next("GetTransportInfo", [&] {
            poll_held = true;
            velmora::test::eventually([&] { return halt_arrived.load(); });
        });
        dev.hold_next(row.action, [&] {
            dev.set_states({row.state});
            halt_arrived = true;
            velmora::test::eventually([&] { return states_of(id).size() > 1; }, std::chrono::seconds(1));
        });
        ASSERT_TRUE(velmora::test::eventually([&] { return poll_held.load(); }));
        const auto halted = relayed.dispatch(row.command, core::Json{{"rendererId", id}});
        EXPECT_EQ(halted.status, 200) << halted.body.dump();
        EXPECT_EQ(states_of(id), (std::vector<std::string>{"PLAYING", row.state}));
        EXPECT_FALSE(program.playback->engine().monitors().has_transport_monitor(id));
        program.playback.reset();
        page.clear();
    }
}

// A renderer whose address moves while it is paused (a new lease), with no
// byebye: discovery finds its id described at the new address, takes that
// address and its endpoints and tells the page; the resume reaches it there,
// and so does the resumed monitor, which reports its end once.
TEST_F(IntegrationDesktopPlaybackNetns, ARendererThatMovedWhilePausedIsResumedWhereItIsNow) {
    VELMORA_NETNS_OR_SKIP(ns, velmora::test::NetnsOptions{.prefix = 29});
    const std::string first = address_after(ns.host_address(), 2),
                      moved = address_after(ns.host_address(), 3);
    for (const auto& a : {first, moved}) {
        const auto added =
            velmora::test::run_tool({"ip", "addr", "add", a + "/32", "dev", ns.host_interface()});
        ASSERT_TRUE(added.ok()) << added.err;
    }
    velmora::test::FakeAvTransport dev(first);
    const std::string udn = "uuid:velmora-moving-renderer-" + std::to_string(::getpid());
    dev.set_udn(udn);
    dev.on_action("Play", {"PLAYING"});
    dev.on_action("Pause", {"PAUSED_PLAYBACK"});
    auto described = upnp::fetch_device_description(velmora::test::checked_url(dev.description_url()));
    ASSERT_TRUE(described) << described.error().message;
    Program program(*this, {*described});
    bind_transport_commands(bindings, [&] { return program.playback; });
    auto& registry = *program.state->lock()->renderer_state;
    RendererList list(ns, runtime, page);
    discovery::DiscoveryTimings quick;
    quick.startup_delays = {core::Millis{0}};
    quick.maintenance_period = core::Millis{300};
    quick.listen_window = core::Millis{500};
    list.attach(registry, quick);
    list.discovery->start();
    const std::string id = described->id;
    const auto played =
        answer("play_uri", track(id, "http://" + ns.host_address() + ":9/song.flac", "Song", 60));
    ASSERT_TRUE(played.ok) << played.text();
    ASSERT_TRUE(velmora::test::eventually_polled(
        [&] { return states_of(id) == std::vector<std::string>{"PLAYING"}; }));
    const auto paused = answer("pause", core::Json{{"rendererId", id}});
    ASSERT_TRUE(paused.ok) << paused.text();

    dev.move_to(moved);
    const auto control_host = [&] {
        auto g = registry.lock_or_terminate();
        auto it = g->renderers.find(id);
        return it != g->renderers.end() && it->second.control_url ? it->second.control_url->host() : "";
    };
    auto announced = std::chrono::steady_clock::time_point{};
    ASSERT_TRUE(velmora::test::eventually_polled([&] {
        if (std::chrono::steady_clock::now() - announced > std::chrono::milliseconds(500)) {
            announce(moved, dev.description_url(), udn);
            announced = std::chrono::steady_clock::now();
        }
        return control_host() == moved;
    })) << "the registry kept "
        << control_host();
    const auto listed = RendererList::entries(page, id);
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.back()["ip"], moved) << listed.back().dump();

    dev.on_action("Play", {"PLAYING", "PLAYING", "STOPPED"});
    const auto resumed = answer("play", core::Json{{"rendererId", id}});
    ASSERT_TRUE(resumed.ok) << resumed.text();
    EXPECT_TRUE(program.playback->engine().monitors().has_transport_monitor(id));
    ASSERT_TRUE(
        velmora::test::eventually_polled([&] { return !page.named("renderer-track-ended", id).empty(); }));
    ASSERT_TRUE(velmora::test::eventually_polled(
        [&] { return !program.playback->engine().monitors().has_transport_monitor(id); }));
    const auto ended = page.named("renderer-track-ended", id);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["source"], "state");
    list.discovery->stop();
    program.playback.reset();
}

}  // namespace
}  // namespace velmora::app
