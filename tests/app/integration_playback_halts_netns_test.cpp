// The desktop program's transport commands through its own object graph,
// against scripted renderers on the test's namespace link: a renderer
// polled while a pause or stop of it is in flight is heard once, by the
// command's answer; a renderer that moved to another address while paused,
// without a byebye, is followed there by discovery and resumed where it is
// now, its track's end reaching the page once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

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

// Two addresses past the harness's own, added to its host side: where a
// renderer is first and where it moves to.
std::pair<std::string, std::string> add_two_addresses(velmora::test::NetnsHarness& ns) {
    const std::pair<std::string, std::string> out{address_after(ns.host_address(), 2),
                                                  address_after(ns.host_address(), 3)};
    for (const auto& a : {out.first, out.second}) {
        const auto added =
            velmora::test::run_tool({"ip", "addr", "add", a + "/32", "dev", ns.host_interface()});
        EXPECT_TRUE(added.ok()) << added.err;
    }
    return out;
}

// Discovery over `registry` with one quick start-up search, then a pass
// every `period`.
void start_discovery(RendererList& list, renderers::RendererState& registry, core::Millis period) {
    discovery::DiscoveryTimings quick;
    quick.startup_delays = {core::Millis{0}};
    quick.maintenance_period = period;
    quick.listen_window = core::Millis{500};
    list.attach(registry, quick);
    list.discovery->start();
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

// A renderer that does not announce itself but answers each search from
// `from` with `location` (USN `udn`), as it is heard on the host side.
class SearchAnswers {
  public:
    SearchAnswers(const std::string& from, std::string location, std::string udn)
        : rx_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)),
          tx_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        const int one = 1, zero = 0;
        EXPECT_EQ(::setsockopt(rx_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
        ::setsockopt(rx_, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(1900);
        EXPECT_EQ(::bind(rx_, reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << std::strerror(errno);
        ip_mreq join{};
        ::inet_pton(AF_INET, "239.255.255.250", &join.imr_multiaddr);
        ::inet_pton(AF_INET, from.c_str(), &join.imr_interface);
        EXPECT_EQ(::setsockopt(rx_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0)
            << std::strerror(errno);
        sockaddr_in own{};
        own.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &own.sin_addr);
        EXPECT_EQ(::bind(tx_, reinterpret_cast<sockaddr*>(&own), sizeof own), 0) << std::strerror(errno);
        answer_ = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: " + location +
                  "\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\nUSN: " + udn +
                  "::urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n";
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~SearchAnswers() {
        thread_ = {};
        ::close(rx_);
        ::close(tx_);
    }
    int answered() const { return answered_.load(); }

  private:
    void serve(std::stop_token stop) {
        char buf[2048];
        while (!stop.stop_requested()) {
            pollfd p{rx_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            sockaddr_in sender{};
            socklen_t len = sizeof sender;
            const auto n = ::recvfrom(rx_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sender), &len);
            if (n <= 0 || std::string_view(buf, static_cast<std::size_t>(n)).substr(0, 8) != "M-SEARCH")
                continue;
            ::sendto(tx_, answer_.data(), answer_.size(), 0, reinterpret_cast<sockaddr*>(&sender), len);
            ++answered_;
        }
    }
    int rx_, tx_;
    std::string answer_;
    std::atomic<int> answered_{0};
    std::jthread thread_;
};

// A renderer that moves while it plays, after discovery's start-up search,
// is followed within seconds, long before the next discovery pass: one
// that announces a new location (a restart on another port) is described
// there at once; one that moves to another address without a word (a new
// lease) is searched for as soon as a poll of it fails. Its monitor reads
// it where it is now, the page never hears it stopped while it plays, and
// its end reaches the page once.
TEST_F(IntegrationDesktopPlaybackNetns, ARendererThatMovesWhilePlayingIsFollowedAndNotShownStopped) {
    VELMORA_NETNS_OR_SKIP(ns, velmora::test::NetnsOptions{.prefix = 29});
    const auto [first, moved] = add_two_addresses(ns);
    for (const bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "announced a new port" : "moved to another address unannounced");
        velmora::test::FakeAvTransport dev(first);
        const std::string udn = "uuid:velmora-playing-mover-" + std::to_string(::getpid());
        dev.set_udn(udn);
        dev.on_action("Play", {"PLAYING"});
        auto described = upnp::fetch_device_description(velmora::test::checked_url(dev.description_url()));
        ASSERT_TRUE(described) << described.error().message;
        RendererList list(ns, runtime, page);
        Program program(*this, {*described}, &list.reachability);
        auto& registry = *program.state->lock()->renderer_state;
        // One start-up search; the next pass far beyond the test.
        start_discovery(list, registry, core::Millis{600000});
        ASSERT_TRUE(velmora::test::eventually_polled([&] {
            for (const auto& [name, payload] : page.events())
                if (name == "discovery-status" && payload.value("phase", "") == "ssdp_complete") return true;
            return false;
        }));
        const std::string id = described->id;
        const auto played = program.playback->local_transport().dispatch(
            "play_uri", track(id, "http://" + ns.host_address() + ":9/song.flac", "Song", 60));
        ASSERT_EQ(played.status, 200) << played.body.dump();
        ASSERT_TRUE(velmora::test::eventually_polled(
            [&] { return states_of(id) == std::vector<std::string>{"PLAYING"}; }));

        std::optional<SearchAnswers> searched;
        if (announced) {
            dev.move_to(first, 0);
            announce(first, dev.description_url(), udn);
        } else {
            dev.move_to(moved);
            searched.emplace(moved, dev.description_url(), udn);
        }
        const auto control = [&] {
            auto g = registry.lock_or_terminate();
            auto it = g->renderers.find(id);
            return it != g->renderers.end() && it->second.control_url ? it->second.control_url->text() : "";
        };
        ASSERT_TRUE(velmora::test::eventually_polled([&] { return control() == dev.control_url(); },
                                                     std::chrono::seconds(10)))
            << "the registry kept " << control();
        // Polled where it is now, then its track ends there.
        const auto polls = dev.arrivals("GetTransportInfo").size();
        ASSERT_TRUE(velmora::test::eventually_polled(
            [&] { return dev.arrivals("GetTransportInfo").size() > polls; }, std::chrono::seconds(10)));
        dev.set_states({"STOPPED"});
        ASSERT_TRUE(velmora::test::eventually_polled(
            [&] { return !page.named("renderer-track-ended", id).empty(); }, std::chrono::seconds(20)));
        EXPECT_EQ(page.named("renderer-track-ended", id).size(), 1u);
        EXPECT_EQ(states_of(id), (std::vector<std::string>{"PLAYING", "STOPPED"}));
        if (searched) {
            EXPECT_GT(searched->answered(), 0);
        }
        list.discovery->stop();
        program.playback.reset();
        page.clear();
    }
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

// Two commands for one paused renderer whose answers cross: the renderer
// takes the first, then the second, and answers the second first, the
// first's answer held until the second's command is done. What the program
// keeps follows what the renderer does: one left playing is watched, one
// left paused is not, the page last hears the renderer's state, and the
// track's end (after a resume where it was left paused) reaches the page
// once. So too a pause the renderer takes only after its track ended, and
// answers with success while STOPPED: the end is not swallowed, and the
// page does not hear PAUSED_PLAYBACK.
TEST_F(IntegrationDesktopPlaybackNetns, CommandsWhoseAnswersCrossLeaveTheRendererWatchedAsItPlays) {
    VELMORA_NETNS_OR_SKIP(ns);
    struct Command {
        std::string name;
        bool relayed = false;
    };
    struct Row {
        Command lagging, second;  // no second: the pause lands after the track's end
        std::string left;         // the renderer's state once both were answered
    };
    std::shared_ptr<DesktopPlayback> current;
    bind_transport_commands(bindings, [&] { return current; });
    const Row rows[] = {
        {{"pause", true}, {"play", false}, "PLAYING"},
        {{"pause", false}, {"play", true}, "PLAYING"},
        {{"play", false}, {"pause", true}, "PAUSED_PLAYBACK"},
        {{"stop", true}, {"play", false}, "PLAYING"},
        {{"pause", true}, {}, "STOPPED"},
        {{"pause", false}, {}, "STOPPED"},
    };
    for (const Row& row : rows) {
        const auto road = [](const Command& c) { return c.name + (c.relayed ? " (relayed)" : " (page)"); };
        SCOPED_TRACE(road(row.lagging) +
                     (row.second.name.empty() ? " after the end" : " / " + road(row.second)));
        velmora::test::FakeAvTransport dev(ns.host_address());
        dev.on_action("Play", {"PLAYING"});
        dev.on_action("Pause", {row.second.name.empty() ? "STOPPED" : "PAUSED_PLAYBACK"});
        dev.on_action("Stop", {"STOPPED"});
        auto described = upnp::fetch_device_description(velmora::test::checked_url(dev.description_url()));
        ASSERT_TRUE(described) << described.error().message;
        Program program(*this, {*described});
        current = program.playback;
        auto& relayed = program.playback->local_transport();
        auto& monitors = program.playback->engine().monitors();
        const std::string id = described->id;
        const auto run = [&](const Command& c) {
            if (c.relayed) return relayed.dispatch(c.name, core::Json{{"rendererId", id}}).status == 200;
            return answer(c.name, core::Json{{"rendererId", id}}).ok;
        };
        const auto played = relayed.dispatch(
            "play_uri", track(id, "http://" + ns.host_address() + ":9/song.flac", "Song", 60));
        ASSERT_EQ(played.status, 200) << played.body.dump();
        ASSERT_TRUE(velmora::test::eventually_polled(
            [&] { return states_of(id) == std::vector<std::string>{"PLAYING"}; }));
        const auto action = [](const std::string& name) {
            return name == "play" ? "Play" : name == "pause" ? "Pause" : "Stop";
        };
        const auto taken = [&](const std::string& name) {
            const auto a = dev.actions();
            return std::count(a.begin(), a.end(), action(name));
        };
        std::atomic<bool> second_done{false};
        if (row.second.name.empty()) {
            // The pause reaches the renderer after the track ended there,
            // and after the monitor polled that end with the pause in flight.
            dev.hold_next("Pause", [&] {
                const auto polls = dev.arrivals("GetTransportInfo").size();
                dev.set_states({"STOPPED"});
                velmora::test::eventually([&] { return dev.arrivals("GetTransportInfo").size() > polls; },
                                          std::chrono::seconds(10));
            });
        } else {
            ASSERT_TRUE(relayed.dispatch("pause", core::Json{{"rendererId", id}}).status == 200);
            ASSERT_FALSE(monitors.has_transport_monitor(id));
            dev.hold_answer_next(action(row.lagging.name), [&] {
                velmora::test::eventually([&] { return second_done.load(); }, std::chrono::seconds(10));
            });
        }
        const auto before = taken(row.lagging.name);
        auto lagging = std::async(std::launch::async, [&] { return run(row.lagging); });
        if (!row.second.name.empty()) {
            ASSERT_TRUE(velmora::test::eventually([&] { return taken(row.lagging.name) > before; }));
            EXPECT_TRUE(run(row.second));
            second_done = true;
        }
        EXPECT_TRUE(lagging.get());
        EXPECT_EQ(monitors.has_transport_monitor(id), row.left != "PAUSED_PLAYBACK");
        // The end a late pause met is the monitor's to tell, below.
        if (!row.second.name.empty()) {
            EXPECT_EQ(states_of(id).back(), row.left);
        }

        // The track plays on to its end.
        if (row.left == "PAUSED_PLAYBACK") {
            dev.on_action("Play", {"PLAYING", "PLAYING", "STOPPED"});
            EXPECT_TRUE(answer("play", core::Json{{"rendererId", id}}).ok);
        } else if (row.left == "PLAYING") {
            dev.set_states({"PLAYING", "STOPPED"});
        }
        EXPECT_TRUE(velmora::test::eventually_polled(
            [&] { return !page.named("renderer-track-ended", id).empty(); }, std::chrono::seconds(30)));
        EXPECT_EQ(page.named("renderer-track-ended", id).size(), 1u);
        const auto heard = states_of(id);
        EXPECT_EQ(heard.back(), "STOPPED");
        if (row.second.name.empty()) {
            EXPECT_EQ(std::count(heard.begin(), heard.end(), "PAUSED_PLAYBACK"), 0);
        }
        current.reset();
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
    const auto [first, moved] = add_two_addresses(ns);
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
    start_discovery(list, registry, core::Millis{300});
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
