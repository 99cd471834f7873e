// Discovery against real gmediarender instances in a network namespace.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "discovery/discovery.hpp"
#include "discovery/discovery_health.hpp"
#include "discovery/network_interfaces.hpp"
#include "discovery/renderer_publisher.hpp"
#include "fakes.hpp"
#include "platform/netif/netif.hpp"
#include "renderers/renderer_registry.hpp"
#include "renderers/renderer_state.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/fake_openhome.hpp"
#include "support/loopback_peers.hpp"
#include "support/netns.hpp"
#include "support/temp_env.hpp"
#include "upnp/description_fetch.hpp"

namespace velmora::discovery {
namespace {

using test::FixedPinned;
using test::RecordingSink;
using test::RecordingStores;
using test::RecordingVolumes;

bool has_uuid(const std::vector<renderers::Renderer>& list, const std::string& uuid) {
    return std::any_of(list.begin(), list.end(),
                       [&](const auto& r) { return renderers::normalize_renderer_id(r.id) == uuid; });
}

struct World {
    explicit World(velmora::test::NetnsHarness& ns, DiscoveryTimings timings,
                   std::vector<std::string> pins = {}, unsigned blocking_threads = 4,
                   upnp::DescriptionFetchOptions fetch = {})
        : pinned(std::move(pins)),
          lan({{ns.host_interface(), LanAddress{platform::netif::parse_ipv4(ns.host_address()).value(),
                                                static_cast<std::uint8_t>(ns.prefix())}}}),
          runtime("disc-test", 2, blocking_threads),
          discovery(DiscoveryDeps{state, sink, &volumes, stores, lan, pinned, reclaim, runtime, clock},
                    std::move(timings), std::move(fetch)) {}
    renderers::RendererState state;
    RecordingSink sink;
    RecordingVolumes volumes;
    RecordingStores stores;
    FixedPinned pinned;
    test::CountingReclaim reclaim;
    FixedLanInterfaces lan;
    core::Runtime runtime;
    core::Clock clock;
    Discovery discovery;
};

DiscoveryTimings quick_loop() {
    DiscoveryTimings t;
    t.startup_delays = {core::Millis{0}, core::Millis{200}, core::Millis{200}, core::Millis{200}};
    t.maintenance_period = core::Millis{500};
    return t;  // the 3 s listen window stays: renderers answer within MX = 2 s
}

// One namespace claims a whole /24 (the first pass and the direct probe sweep
// it) in the benchmarking range 198.18.0.0/15, which no other test uses; the
// sweeping checks share this one test.
TEST(IntegrationDiscovery, FindsRenderersFollowsByebyeAndReturnPinnedAndDirectProbes) {
    velmora::test::TempEnv env;
    // The harness waits while another run of this suite holds the /24.
    VELMORA_NETNS_OR_SKIP(ns, velmora::test::NetnsOptions{"198.18.7.0", 24});
    std::vector<velmora::test::Renderer> rs;
    for (int i = 0; i < 3; ++i) {
        velmora::test::RendererOptions o;
        o.friendly_name = "Velmora Room " + std::to_string(i);
        o.port = 49500 + i;
        auto r = ns.start_gmediarender(o);
        ASSERT_TRUE(r) << r.error();
        rs.push_back(*r);
    }
    World w(ns, quick_loop());
    w.discovery.start();

    // Only what answers from our namespace counts.
    auto mine = [&](const std::vector<renderers::Renderer>& l) {
        return static_cast<std::size_t>(
            std::count_if(l.begin(), l.end(), [&](const auto& r) { return r.ip == ns.ns_address(); }));
    };
    auto all = w.sink.wait_for_list([&](const auto& l) {
        return mine(l) == 3 && has_uuid(l, rs[0].uuid) && has_uuid(l, rs[1].uuid) && has_uuid(l, rs[2].uuid);
    });
    ASSERT_TRUE(all) << "no published list held all three renderers";
    for (const auto& r : *all) EXPECT_TRUE(r.can_play) << r.name;
    // Each new renderer got its volume monitor (gmediarender has RenderingControl).
    EXPECT_EQ(w.volumes.wait_for_count(3), 3u);

    // SIGTERM makes gmediarender say byebye: the list is republished without it.
    rs[1].process->stop();
    auto without = w.sink.wait_for_list([&](const auto& l) {
        return mine(l) == 2 && has_uuid(l, rs[0].uuid) && !has_uuid(l, rs[1].uuid) && has_uuid(l, rs[2].uuid);
    });
    ASSERT_TRUE(without) << "the byebye did not remove the stopped renderer";

    // The same device started again comes back.
    velmora::test::RendererOptions again;
    again.friendly_name = rs[1].friendly_name;
    again.uuid = rs[1].uuid;
    again.port = rs[1].port;
    auto restarted = ns.start_gmediarender(again);
    ASSERT_TRUE(restarted) << restarted.error();
    auto back = w.sink.wait_for_list([&](const auto& l) { return mine(l) == 3 && has_uuid(l, rs[1].uuid); });
    EXPECT_TRUE(back) << "the restarted renderer did not come back";
    w.discovery.stop();
    for (auto& rr : rs) rr.process->stop();
    restarted->process->stop();

    // A renderer nobody searches for by multicast is found through its pinned
    // address (unicast M-SEARCH) and through the direct description probe.
    velmora::test::RendererOptions o;
    o.friendly_name = "Pinned Room";
    o.port = 49152;  // one of the direct probe's candidate ports
    auto r = ns.start_gmediarender(o);
    ASSERT_TRUE(r) << r.error();
    DiscoveryTimings t;
    t.pinned_send_gap = core::Millis{20};
    t.pinned_listen = core::Millis{3000};
    t.direct_probe_delay = core::Millis{0};
    t.direct_probe_deadline = core::Millis{300};
    {
        World pin(ns, t, {"pinned.example", ns.ns_address()});
        EXPECT_EQ(pin.discovery.run_pinned_probe(), 1u);
        auto list = pin.sink.wait_for_list([&](const auto& l) { return has_uuid(l, r->uuid); });
        ASSERT_TRUE(list);
        // A pinned address that is already a renderer's is not probed again.
        EXPECT_EQ(pin.discovery.run_pinned_probe(), 0u);
    }
    {
        World direct(ns, t);
        EXPECT_EQ(direct.discovery.run_direct_probe(), 1u);
        auto list = direct.sink.wait_for_list([&](const auto& l) { return has_uuid(l, r->uuid); });
        ASSERT_TRUE(list);
        EXPECT_EQ(list->front().name, "Pinned Room");
        EXPECT_EQ(direct.volumes.wait_for_count(1), 1u);
        // Known hosts are left out: nothing new the second time.
        EXPECT_EQ(direct.discovery.run_direct_probe(), 0u);
    }
    r->process->stop();

    // Recovery with nothing on the network: single-flight, then the back-off
    // table (fake monotonic clock; the burst's passes are short).
    DiscoveryTimings rt;
    rt.listen_window = core::Millis{100};
    rt.msearch_repeat_gap = core::Millis{10};
    rt.recovery_scan_gap = core::Millis{10};
    rt.direct_probe_delay = std::chrono::hours(1);  // the bursts' direct probes stay asleep
    World rec(ns, rt);
    core::SteadyTime now = std::chrono::steady_clock::now();
    rec.clock.steady = [&now] { return now; };
    RecoveryOutcome first{}, second{};
    {
        std::jthread a([&] { first = rec.discovery.warm_local_network_access(); });
        std::jthread b([&] { second = rec.discovery.warm_local_network_access(); });
    }
    std::multiset<RecoveryOutcome> both{first, second};
    EXPECT_EQ(both, (std::multiset{RecoveryOutcome::CompletedUnresolved, RecoveryOutcome::Coalesced}));
    EXPECT_EQ(rec.reclaim.calls.load(), 1);
    EXPECT_EQ(rec.discovery.warm_local_network_access(), RecoveryOutcome::SkippedBackoff);
    EXPECT_EQ(rec.discovery.recovery_backoff_remaining(), core::Millis{10000});
    for (int secs : {20, 40, 60, 60}) {
        now += *rec.discovery.recovery_backoff_remaining();
        EXPECT_EQ(rec.discovery.warm_local_network_access(), RecoveryOutcome::CompletedUnresolved);
        EXPECT_EQ(rec.discovery.recovery_backoff_remaining(), core::Millis{secs * 1000}) << secs;
    }
    EXPECT_EQ(rec.reclaim.calls.load(), 5);
}

// A description server that answers 404 after a second, writing the
// highest number of requests it had open at once into `peak`: one line
// "<tag> <peak>" per tag, the tag being what `tag_of(path)` makes of a
// request's path.
constexpr const char* kSlowDescriptions = R"(lock = threading.Lock()
state = {}
class Slow(BaseHTTPRequestHandler):
    def do_GET(self):
        tag = tag_of(self.path)
        with lock:
            s = state.setdefault(tag, {"open": 0, "peak": 0})
            s["open"] += 1
            s["peak"] = max(s["peak"], s["open"])
            open(peak, "w").write("".join("%s %d\n" % (k, v["peak"]) for k, v in state.items()))
        time.sleep(1.0)
        with lock:
            s["open"] -= 1
        self.send_error(404)
    def log_message(self, *a):
        pass
)";

// The peaks the slow server wrote, by tag.
std::map<std::string, int> read_peaks(const std::filesystem::path& file) {
    std::map<std::string, int> out;
    std::ifstream in(file);
    std::string tag;
    int n = 0;
    while (in >> tag >> n) out[tag] = n;
    return out;
}

// Answers every M-SEARCH with `count` renderers of distinct LOCATIONs on
// its own address and serves their descriptions slowly. Each searcher gets
// LOCATIONs of its own, and the server counts each searcher's requests apart:
// any program on this host that searches every LAN interface (a service or
// window run by a test beside this one) reaches the namespace too.
const std::string kFloodScript = std::string(R"(import socket, struct, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
addr, port, count, peak, ready = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
def tag_of(path):
    return path.split("/")[1]
)") + kSlowDescriptions + R"(ThreadingHTTPServer.request_queue_size = 256
httpd = ThreadingHTTPServer((addr, port), Slow)
threading.Thread(target=httpd.serve_forever, daemon=True).start()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", 1900))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(addr)))
open(ready, "w").close()
while True:
    data, peer = s.recvfrom(4096)
    if not data.startswith(b"M-SEARCH"):
        continue
    for i in range(count):
        s.sendto(("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nLOCATION: http://%s:%d/s%d/d%d.xml\r\n"
                  "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\nUSN: uuid:flood-%d::urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n"
                  % (addr, port, peer[1], i, i)).encode(), peer)
)";

// However many renderers answer at once, a pass fetches at most 16 of their
// descriptions at a time.
TEST(IntegrationDiscovery, AFloodOfAnswersIsDescribedSixteenAtATime) {
    velmora::test::TempEnv env;
    VELMORA_NETNS_OR_SKIP(ns);
    const auto script = env.root() / "flood.py";
    std::ofstream(script) << kFloodScript;
    const auto peak = env.root() / "peak";
    const auto ready = env.root() / "ready";
    ns.run({"python3", script.string(), ns.ns_address(), "49720", "40", peak.string(), ready.string()});
    ASSERT_TRUE(velmora::test::eventually([&] { return std::filesystem::exists(ready); }))
        << "the flood responder did not start";
    DiscoveryTimings t;
    t.listen_window = core::Millis{1000};
    t.msearch_repeat_gap = core::Millis{10};
    // Threads enough for every fetch at once, and no fetch given up early:
    // only the pass's own bound can hold them back.
    upnp::DescriptionFetchOptions fetch;
    fetch.timings.fetch = std::chrono::seconds(60);
    World w(ns, t, {}, 48, fetch);
    auto r = w.discovery.run_pass(false);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_GE(r->locations, 40u);
    // Every searcher ran this discovery code: none may pass the bound, and
    // this pass, with 40 to fetch, must reach it.
    const auto peaks = read_peaks(peak);
    int most = 0;
    for (const auto& [tag, n] : peaks) {
        EXPECT_LE(n, 16) << tag;
        most = std::max(most, n);
    }
    EXPECT_EQ(most, 16);
}

// Announces `count` renderers by NOTIFY from its own address and counts the
// description requests that reach it.
constexpr const char* kNotifyFloodScript = R"(import socket, sys, threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
addr, port, count, seen, go = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
lock = threading.Lock()
paths = set()
class Count(BaseHTTPRequestHandler):
    def do_GET(self):
        with lock:
            paths.add(self.path)
            open(seen, "w").write(str(len(paths)))
        self.send_error(404)
    def log_message(self, *a):
        pass
httpd = ThreadingHTTPServer((addr, port), Count)
threading.Thread(target=httpd.serve_forever, daemon=True).start()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(addr))
s.bind((addr, 0))
import os, time
while not os.path.exists(go):
    time.sleep(0.02)
for i in range(count):
    s.sendto(("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nLOCATION: http://%s:%d/n%d.xml\r\n"
              "NT: urn:schemas-upnp-org:device:MediaRenderer:1\r\nNTS: ssdp:alive\r\n"
              "USN: uuid:notify-%d::urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n" % (addr, port, i, i)).encode(),
             ("239.255.255.250", 1900))
    time.sleep(0.002)
threading.Event().wait()
)";

// A flood of NOTIFY announcements between two passes leaves at most 256
// locations for the next pass to describe.
TEST(IntegrationDiscovery, AFloodOfAnnouncementsIsCappedAt256Locations) {
    velmora::test::TempEnv env;
    VELMORA_NETNS_OR_SKIP(ns);
    const auto script = env.root() / "notify.py";
    std::ofstream(script) << kNotifyFloodScript;
    const auto seen = env.root() / "seen";
    const auto go = env.root() / "go";
    ns.run({"python3", script.string(), ns.ns_address(), "49730", "400", seen.string(), go.string()});
    DiscoveryTimings t;
    // The first pass waits while the announcements arrive; no other follows.
    t.startup_delays = {core::Millis{15000}, std::chrono::hours(1)};
    t.maintenance_period = std::chrono::hours(1);
    t.listen_window = core::Millis{200};
    t.msearch_repeat_gap = core::Millis{10};
    t.direct_probe_delay = std::chrono::hours(1);
    World w(ns, t);
    const auto log_offset = velmora::test::captured_text_log().size();
    const auto logged = [&](const std::string& text) {
        return velmora::test::captured_text_log().find(text, log_offset) != std::string::npos;
    };
    w.discovery.start();
    ASSERT_TRUE(velmora::test::eventually([&] { return logged("SSDP: NOTIFY listener started"); }));
    std::ofstream(go).close();
    ASSERT_TRUE(
        velmora::test::eventually([&] { return logged("SSDP complete:"); }, std::chrono::seconds(120)));
    std::string described;
    std::ifstream(seen) >> described;
    EXPECT_EQ(described, "256");
    w.discovery.stop();
}

// Gives the namespace every other address of its /24, then serves
// descriptions on all of them slowly.
const std::string kProbeFloodScript = std::string(R"(import subprocess, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
iface, prefix, skip, port, peak, ready = sys.argv[1], sys.argv[2], sys.argv[3].split(","), int(sys.argv[4]), sys.argv[5], sys.argv[6]
def tag_of(path):
    return "all"
for h in range(1, 255):
    a = "%s.%d" % (prefix, h)
    if a not in skip:
        subprocess.run(["ip", "addr", "add", a + "/32", "dev", iface], check=False)
)") + kSlowDescriptions + R"(ThreadingHTTPServer.request_queue_size = 512
httpd = ThreadingHTTPServer(("0.0.0.0", port), Slow)
open(ready, "w").close()
httpd.serve_forever()
)";

// Sweeping a /24 where every address answers, the direct probe has at most
// 64 description requests open at once.
TEST(IntegrationDiscovery, ADirectProbeOfAFullSubnetFetchesSixtyFourAtATime) {
    velmora::test::TempEnv env;
    VELMORA_NETNS_OR_SKIP(ns, velmora::test::NetnsOptions{"198.18.9.0", 24});
    const auto script = env.root() / "probe.py";
    std::ofstream(script) << kProbeFloodScript;
    const auto peak = env.root() / "peak";
    const auto ready = env.root() / "ready";
    const std::string prefix = ns.ns_address().substr(0, ns.ns_address().rfind('.'));
    ns.run({"python3", script.string(), ns.ns_interface(), prefix, ns.ns_address() + "," + ns.host_address(),
            "49152", peak.string(), ready.string()});
    ASSERT_TRUE(velmora::test::eventually([&] { return std::filesystem::exists(ready); }));
    DiscoveryTimings t;
    t.direct_probe_delay = core::Millis{0};
    t.direct_probe_deadline = core::Millis{30000};  // no request is given up early
    // Threads enough for every request at once: only the probe's own bound
    // can hold them back.
    World w(ns, t, {}, 128);
    EXPECT_EQ(w.discovery.run_direct_probe(), 0u);
    EXPECT_EQ(read_peaks(peak), (std::map<std::string, int>{{"all", 64}}));
}

TEST(IntegrationDiscovery, FiveEmptyPassesReportDegradedOnce) {
    velmora::test::TempEnv env;
    VELMORA_NETNS_OR_SKIP(ns);
    DiscoveryTimings t;
    t.listen_window = core::Millis{150};
    t.msearch_repeat_gap = core::Millis{10};
    World w(ns, t);
    for (int i = 1; i <= 7; ++i) {
        auto r = w.discovery.run_pass(false);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->locations, 0u);
        EXPECT_EQ(w.sink.degraded().size(), i < 5 ? 0u : 1u) << "after pass " << i;
    }
    const auto d = w.sink.degraded().at(0);
    EXPECT_EQ(d["consecutive_zero_responses"], 5);
    EXPECT_EQ(d["recovery"], "restart_discovery");
    EXPECT_EQ(d["message"], std::string(kDegradedMessage));
}

// Probes that give up quickly on a renderer that stopped answering.
DiscoveryTimings quick_keepalive() {
    DiscoveryTimings t;
    t.location_probe_timeout = core::Millis{500};
    t.manual.msearch_gap = core::Millis{10};
    t.manual.msearch_listen = core::Millis{300};
    return t;
}

// The registry id of the renderer with this UUID once passes found it.
std::optional<std::string> registered_id(World& w, const std::string& uuid) {
    auto find = [&]() -> std::optional<std::string> {
        for (const auto& [id, r] : w.state.lock_or_terminate()->renderers)
            if (renderers::normalize_renderer_id(id) == uuid) return id;
        return std::nullopt;
    };
    for (int i = 0; i < 10 && !find(); ++i)
        if (!w.discovery.run_pass(false)) break;
    return find();
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The loops started on their own run their rounds on the period: the
// renderer that stopped answering is taken out after its third failing
// round, one answering at another address stays, and the first is put back
// once it answers again.
TEST(IntegrationDiscovery, KeepaliveLoopsTakeOutOnlyTheRendererThatStoppedAnswering) {
    velmora::test::TempEnv env;
    VELMORA_NETNS_OR_SKIP(ns);
    velmora::test::RendererOptions o;
    o.friendly_name = "Loop Room";
    o.port = 49620;
    auto r = ns.start_gmediarender(o);
    ASSERT_TRUE(r) << r.error();
    velmora::test::FakeOpenHome shelf;  // an OpenHome player on loopback
    velmora::test::LoopbackPeers loopback;
    DiscoveryTimings t = quick_keepalive();
    t.keepalive_recovery_period = core::Millis{100};
    t.keepalive_period = core::Millis{100};
    World w(ns, t);
    const auto silent = registered_id(w, r->uuid);
    ASSERT_TRUE(silent);
    renderers::Renderer answering;
    answering.id = "uuid:shelf-player";
    answering.name = "Shelf Player";
    answering.ip = "127.0.0.1";
    answering.location = renderers::DeviceUrl::location(shelf.description_url());
    answering.transport_type = renderers::Family::OpenHome;
    w.state.lock_or_terminate()->renderers[answering.id] = answering;
    const auto present = [&](const std::string& id) {
        return w.state.lock_or_terminate()->renderers.contains(id);
    };
    const auto description_reads = [&] {
        const auto reqs = shelf.server().requests();
        return std::count_if(reqs.begin(), reqs.end(),
                             [](const auto& q) { return q.path == "/description.xml"; });
    };

    const auto log_offset = velmora::test::captured_text_log().size();
    w.discovery.start_keepalive();
    r->process->stop();
    ASSERT_TRUE(velmora::test::eventually([&] { return !present(*silent); }));
    EXPECT_TRUE(present(answering.id));
    const auto listed = [&](const std::vector<renderers::Renderer>& l, const std::string& id) {
        return std::any_of(l.begin(), l.end(), [&](const auto& x) { return x.id == id; });
    };
    // Only the removal and the re-add publish a list that holds the shelf player.
    EXPECT_TRUE(
        w.sink.wait_for_list([&](const auto& l) { return listed(l, answering.id) && !listed(l, *silent); },
                             std::chrono::seconds(5)));
    EXPECT_GE(description_reads(), 3);  // probed in each of those rounds
    const std::string log = velmora::test::captured_text_log().substr(log_offset);
    const std::string room = "[Keepalive/UPnP] Loop Room @ " + ns.ns_address();
    for (const auto& line :
         {room + " — probe failed (1/3): location probe and unicast rescue failed (network_error)",
          room + " — probe failed (2/3): location probe and unicast rescue failed (network_error)",
          room + " — removing after 3 failed probes (network_error)"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("[Keepalive/UPnP] Shelf Player @ 127.0.0.1 — "), std::string::npos) << log;

    velmora::test::RendererOptions again = o;
    again.uuid = r->uuid;
    auto back = ns.start_gmediarender(again);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(velmora::test::eventually([&] { return present(*silent); }));
    EXPECT_TRUE(
        w.sink.wait_for_list([&](const auto& l) { return listed(l, answering.id) && listed(l, *silent); },
                             std::chrono::seconds(5)));
    w.discovery.stop_keepalive();
}

// The renderer playing now is never taken out; the one the user listens to
// goes through the loss path, which keeps the page's zone waiting for it.
TEST(IntegrationDiscovery, KeepaliveSparesTheActiveRendererAndReportsTheLossOfTheListenedOne) {
    velmora::test::TempEnv env;
    VELMORA_NETNS_OR_SKIP(ns);
    velmora::test::RendererOptions o;
    o.friendly_name = "Den Player";
    o.port = 49630;
    auto r = ns.start_gmediarender(o);
    ASSERT_TRUE(r) << r.error();
    World w(ns, quick_keepalive());
    std::vector<std::pair<std::string, core::Json>> zone_events;
    w.state.emit = [&](std::string_view event, const core::Json& payload) {
        zone_events.emplace_back(std::string(event), payload);
    };
    const auto id = registered_id(w, r->uuid);
    ASSERT_TRUE(id);
    const auto present = [&] { return w.state.lock_or_terminate()->renderers.contains(*id); };
    w.state.lock_or_terminate()->active_renderer_id = *id;
    r->process->stop();

    const auto log_offset = velmora::test::captured_text_log().size();
    for (int round = 1; round <= 4; ++round) {
        w.discovery.run_keepalive_recovery_round();
        EXPECT_TRUE(present()) << "after failing round " << round;
    }
    // From the third failure on each round skips, its count set back to two.
    const std::string skip = "[Keepalive/UPnP] Den Player @ " + ns.ns_address() +
                             " — 3 failed probes but skipping removal (active playback)";
    EXPECT_EQ(occurrences(velmora::test::captured_text_log().substr(log_offset), skip), 2u);
    EXPECT_TRUE(zone_events.empty());

    w.state.lock_or_terminate()->active_renderer_id.reset();
    renderers::set_active_listening_renderer(w.state, *id);
    w.discovery.run_keepalive_recovery_round();
    EXPECT_FALSE(present());
    EXPECT_TRUE(w.state.tombstones.lock_or_terminate()->contains(*id));
    ASSERT_EQ(zone_events.size(), 1u);
    EXPECT_EQ(zone_events[0].first, "zone-reconnecting");
    EXPECT_EQ(zone_events[0].second["rendererId"], *id);
    EXPECT_NE(velmora::test::captured_text_log().find(
                  "[RendererRegistry] registry_orphan_detected stale_id=" + *id + " reason=UPnP"),
              std::string::npos);
}

// One of the maker's renderers is held while its rescue is pending and then
// through the grace that runs from its first loss, on the discovery clock.
TEST(IntegrationDiscovery, KeepaliveHoldsTheMakersRendererUntilItsGraceHasPassed) {
    velmora::test::TempEnv env;
    VELMORA_NETNS_OR_SKIP(ns);
    velmora::test::RendererOptions o;
    o.friendly_name = "Palomek Study";  // named like one of the maker's devices
    o.port = 49640;
    auto r = ns.start_gmediarender(o);
    ASSERT_TRUE(r) << r.error();
    World w(ns, quick_keepalive());
    std::atomic<std::int64_t> ahead_s{0};
    w.clock.steady = [&] { return std::chrono::steady_clock::now() + std::chrono::seconds(ahead_s.load()); };
    const auto id = registered_id(w, r->uuid);
    ASSERT_TRUE(id);
    const auto present = [&] { return w.state.lock_or_terminate()->renderers.contains(*id); };
    r->process->stop();

    const auto log_offset = velmora::test::captured_text_log().size();
    const std::string who = "[Keepalive/UPnP] Palomek Study @ " + ns.ns_address();
    const struct {
        std::int64_t ahead_s;
        bool present;
        std::string line;
    } rounds[] = {
        {0, true, who + " — unicast rescue pending (holding in zone)"},
        {0, true, who + " — probe failed (1/3)"},
        {0, true, who + " — probe failed (2/3)"},
        {60, true, who + " — 3 failed probes; holding in zone (orvanta unseen grace 90s)"},
        {90, false, who + " — removing after 3 failed probes (network_error)"},
    };
    std::size_t at = 0;
    for (std::size_t i = 0; i < std::size(rounds); ++i) {
        ahead_s = rounds[i].ahead_s;
        w.discovery.run_keepalive_recovery_round();
        EXPECT_EQ(present(), rounds[i].present) << "round " << i + 1;
        const std::string log = velmora::test::captured_text_log().substr(log_offset);
        const auto found = log.find(rounds[i].line, at);
        EXPECT_NE(found, std::string::npos) << "round " << i + 1 << ": " << rounds[i].line << "\n" << log;
        if (found != std::string::npos) at = found;
    }
}

// Answers each M-SEARCH, and announces by NOTIFY, LOCATIONs that fail the
// check (another host, one it holds itself; forms URL readers take
// differently) and one that passes; logs each path asked of it, on either
// address.
constexpr const char* kCheckedLocationsScript = R"(import socket, struct, subprocess, sys, threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
iface, addr, other, port, seen, ready = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], sys.argv[6]
subprocess.run(["ip", "addr", "add", other + "/32", "dev", iface], check=True)
lock = threading.Lock()
class Record(BaseHTTPRequestHandler):
    def do_GET(self):
        with lock, open(seen, "a") as f:
            f.write(self.path + "\n")
        self.send_error(404)
    def log_message(self, *a):
        pass
httpd = ThreadingHTTPServer(("", port), Record)
threading.Thread(target=httpd.serve_forever, daemon=True).start()
def locations(kind):
    at = "%s:%d" % (addr, port)
    return ["http://%s:%d/%s-other-host.xml" % (other, port, kind), "http://x@%s/%s-user-info.xml" % (at, kind),
            "http://%s/%s-bar.xml?a|b" % (at, kind), "http://%s.:%d/%s-trailing-dot.xml" % (addr, port, kind),
            "http://%s/%s-checked.xml" % (at, kind)]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", 1900))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(addr)))
open(ready, "w").close()
# Everything is sent from the namespace's own address, whichever one was searched.
out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
out.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(addr))
out.bind((addr, 0))
for data, peer in iter(lambda: s.recvfrom(4096), None):
    if not data.startswith(b"M-SEARCH"):
        continue
    for i, loc in enumerate(locations("answer")):
        out.sendto(("HTTP/1.1 200 OK\r\nLOCATION: %s\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
                    "USN: uuid:answer-%d::urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n" % (loc, i)).encode(), peer)
    for i, loc in enumerate(locations("notify")):
        out.sendto(("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nLOCATION: %s\r\n"
                    "NT: urn:schemas-upnp-org:device:MediaRenderer:1\r\nNTS: ssdp:alive\r\n"
                    "USN: uuid:notify-%d::urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n" % (loc, i)).encode(),
                   ("239.255.255.250", 1900))
)";

// A LOCATION that fails the check, in an answer to the search or in an
// announcement, is dropped where it comes in: only the one that passes is
// ever asked for a description.
TEST(IntegrationDiscovery, OnlyALocationThatPassesTheCheckIsFetched) {
    velmora::test::TempEnv env;
    VELMORA_NETNS_OR_SKIP(ns, velmora::test::NetnsOptions{"198.18.21.0", 24});
    const std::string other = "198.18.21.200";
    ASSERT_NE(other, ns.ns_address());
    ASSERT_NE(other, ns.host_address());
    const auto script = env.root() / "locations.py";
    std::ofstream(script) << kCheckedLocationsScript;
    const auto seen = env.root() / "seen";
    const auto ready = env.root() / "ready";
    ns.run({"python3", script.string(), ns.ns_interface(), ns.ns_address(), other, "49740", seen.string(),
            ready.string()});
    ASSERT_TRUE(velmora::test::eventually([&] { return std::filesystem::exists(ready); }));
    auto requested = [&] {
        std::set<std::string> out;
        std::ifstream in(seen);
        for (std::string line; std::getline(in, line);) out.insert(line);
        return out;
    };
    DiscoveryTimings t = quick_loop();
    t.listen_window = core::Millis{1000};
    World w(ns, t);
    w.discovery.start();
    ASSERT_TRUE(velmora::test::eventually([&] {
        const auto r = requested();
        return r.contains("/answer-checked.xml") && r.contains("/notify-checked.xml");
    })) << "the checked locations were never fetched";
    // Each was sent after the refused ones of its burst: once the pass that
    // fetched it is complete, the refused ones had their chance.
    const auto offset = velmora::test::captured_text_log().size();
    ASSERT_TRUE(velmora::test::eventually([&] {
        return velmora::test::captured_text_log().find("SSDP complete:", offset) != std::string::npos;
    }));
    w.discovery.stop();
    EXPECT_EQ(requested(), (std::set<std::string>{"/answer-checked.xml", "/notify-checked.xml"}));
}

// A media server (no AVTransport) answering the search is rejected and
// counted under its kind.
TEST(IntegrationDiscovery, MediaServerIsCountedAsRejected) {
    velmora::test::TempEnv env;
    VELMORA_NETNS_OR_SKIP(ns);
    const std::filesystem::path dir = env.home() / "mediaserver";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "description.xml") << R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType><friendlyName>Shelf NAS</friendlyName>
<manufacturer>Acme</manufacturer><modelName>NAS</modelName><UDN>uuid:nas-1</UDN>
<serviceList><service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>
<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId><controlURL>/cd</controlURL>
<eventSubURL>/cd/e</eventSubURL><SCPDURL>/cd.xml</SCPDURL></service></serviceList></device></root>)";
    // Answers every M-SEARCH with the description's LOCATION and serves it.
    std::ofstream(dir / "server.py") << R"(import http.server, socket, struct, sys, threading
addr = sys.argv[1]
def ssdp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", 1900))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(addr)))
    while True:
        data, peer = s.recvfrom(4096)
        if data.startswith(b"M-SEARCH"):
            s.sendto(("HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: http://%s:8200/description.xml\r\nUSN: uuid:nas-1::upnp:rootdevice\r\n\r\n" % addr).encode(), peer)
threading.Thread(target=ssdp, daemon=True).start()
http.server.ThreadingHTTPServer((addr, 8200), http.server.SimpleHTTPRequestHandler).serve_forever()
)";
    ns.run({"/bin/sh", "-c", "cd " + dir.string() + " && exec python3 server.py " + ns.ns_address()});
    DiscoveryTimings t;
    t.msearch_repeat_gap = core::Millis{50};
    World w(ns, t);
    std::optional<PassOutcome> seen;
    for (int attempt = 0; attempt < 20 && !seen; ++attempt) {
        auto r = w.discovery.run_pass(false);
        ASSERT_TRUE(r) << r.error().text();
        if (r->locations > 0) seen = *r;
    }
    ASSERT_TRUE(seen) << "the media server never answered";
    EXPECT_EQ(seen->rejections.total, 1u);
    EXPECT_EQ(seen->rejections.kinds, (std::map<std::string, std::uint32_t>{{"avtransport-service", 1}}));
    EXPECT_FALSE(seen->has_renderers);
}

}  // namespace
}  // namespace velmora::discovery
