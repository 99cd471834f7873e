// SOOD against a fake RAAT player in a network namespace.
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "devices/raat_client.hpp"
#include "discovery/discovery.hpp"
#include "discovery/network_interfaces.hpp"
#include "discovery/raat_probe.hpp"
#include "discovery/sood_messages.hpp"
#include "fakes.hpp"
#include "platform/netif/netif.hpp"
#include "renderers/renderer_state.hpp"
#include "support/captured_log.hpp"
#include "support/checked_url.hpp"
#include "support/fake_sood.hpp"
#include "support/netns.hpp"
#include "support/temp_env.hpp"

namespace velmora::discovery {
namespace {

// The fake player must not answer the sweeps of other tests' namespaces, nor
// ours reach theirs: these tests claim a whole /24 of their own (the harness
// waits while another run holds it).
#define SOOD_NETNS_OR_SKIP(var) VELMORA_NETNS_OR_SKIP(var, velmora::test::NetnsOptions{"198.19.7.0", 24})

// One complete Discovery wired to recording fakes, with the host end of the namespace as its only
// LAN interface. Members are built in the order they are declared and destroyed in reverse, so
// discovery stays last: all that is handed to it exists before it and outlives it.
struct SoodWorld {
    SoodWorld(velmora::test::NetnsHarness& ns, DiscoveryTimings timings)
        : lan({{ns.host_interface(), LanAddress{platform::netif::parse_ipv4(ns.host_address()).value(),
                                                static_cast<std::uint8_t>(ns.prefix())}}}),
          discovery(
              DiscoveryDeps{state, sink, &volumes, stores, lan, pinned, reclaim, runtime, clock, &raat_probe},
              std::move(timings)) {
        // The follow-up device-match lookup stays on this machine.
        state.settings.cloud_api_base = "http://127.0.0.1:9";
    }
    renderers::RendererState state;
    test::RecordingSink sink;
    test::RecordingVolumes volumes;
    test::RecordingStores stores;
    test::FixedPinned pinned;
    test::CountingReclaim reclaim;
    FixedLanInterfaces lan;
    core::Runtime runtime{"sood-test", 2, 4};
    core::Clock clock;
    devices::RaatClient raat;
    // Declared ahead of backoff, whose clock reads it. It is atomic so that a test can move the
    // time whichever thread the clock is read on.
    std::atomic<long> backoff_seconds{0};  // the volume probe's back-off clock
    // Time stands still unless a test writes backoff_seconds: 0 reads as one hour past the epoch
    // of SteadyTime, 11 as one hour and 11 seconds. No test has to sleep through a back-off.
    RaatProbeBackoff backoff{[this] {
        return core::SteadyTime{} + std::chrono::hours(1) + std::chrono::seconds(backoff_seconds.load());
    }};
    RaatCapabilityProbe raat_probe{runtime, raat, backoff, nullptr};
    Discovery discovery;
};

// Cuts the SOOD waits to fractions of a second and keeps the defaults for the rest. Tests that
// need another timing change the returned copy before they build a SoodWorld.
DiscoveryTimings sood_timings() {
    DiscoveryTimings t;
    t.sood.intelligence_delay = core::Millis{0};
    t.sood.reprobe_first_wait = core::Millis{300};
    t.sood.reprobe_second_wait = core::Millis{300};
    return t;
}

// Returns a copy made under the state lock, so callers read the entry without holding the lock and
// don't see later changes. An unknown id gives nullopt; look an entry up again after each step
// that may alter it.
std::optional<renderers::Renderer> find(renderers::RendererState& s, const std::string& id) {
    auto g = s.lock_or_terminate();
    auto it = g->renderers.find(id);
    if (it == g->renderers.end()) return std::nullopt;
    return it->second;
}

TEST(IntegrationSood, ScanRegistersTheAnsweringPlayerAndSendsTheExactQuery) {
    velmora::test::TempEnv env;
    SOOD_NETNS_OR_SKIP(ns);
    velmora::test::FakeSoodDevice dev(ns, env.root() / "sood", {"Study DAC", "a1b2c3", 9200, false});
    // The scan must not start before the fake listens, or its queries would go unanswered and the
    // count below would be 0.
    ASSERT_TRUE(dev.wait_ready());
    SoodWorld w(ns, sood_timings());
    EXPECT_EQ(w.discovery.run_sood_scan(), 1u);

    // The id is "raat-" followed by the unique id the device answers with, here a1b2c3.
    const auto r = find(w.state, "raat-a1b2c3");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "Study DAC");
    EXPECT_EQ(r->ip, ns.ns_address());
    EXPECT_EQ(r->raat_port, std::optional<std::uint16_t>(9200));
    EXPECT_EQ(r->transport_type.text(), "raat");
    EXPECT_EQ(r->model, "Fake Streamer");
    EXPECT_TRUE(r->can_play);
    EXPECT_TRUE(r->raat_probed);
    // The page's list is checked apart from the state: an entry that is stored but never published
    // would pass the checks above and fail here.
    EXPECT_TRUE(w.sink.wait_for_list([&](const auto& l) {
        return std::any_of(l.begin(), l.end(), [](const auto& x) { return x.id == "raat-a1b2c3"; });
    }));
    EXPECT_EQ(w.volumes.wait_for_count(1), 1u);
    // The volume fake notes a RAAT request as "raat:", the renderer id, "@", address and port, so
    // this line proves which entry was asked about and where.
    EXPECT_EQ(w.volumes.snapshot().at(0), "raat:raat-a1b2c3@" + ns.ns_address() + ":9200");

    // What reached the device is the 98-byte query: header, service id, fresh _tid.
    const auto queries = dev.queries();
    // Without this check an empty list would let the loop below pass with nothing compared.
    ASSERT_FALSE(queries.empty());
    const auto reference = build_sood_query();
    for (const auto& q : queries) {
        ASSERT_EQ(q.size(), 98u);
        // Only the first 62 bytes are fixed. The other 36 of the 98 belong to the _tid, which
        // differs between the reference and each query sent.
        EXPECT_TRUE(std::equal(q.begin(), q.begin() + 62, reference.begin()));
        EXPECT_EQ(parse_sood_properties(q).at("service_id"), kSoodServiceId);
    }

    // Known now: a second scan adds nothing and leaves the entry alone.
    EXPECT_EQ(w.discovery.run_sood_scan(), 0u);
    EXPECT_EQ(find(w.state, "raat-a1b2c3")->name, "Study DAC");
}

// A player found by SOOD that also serves a UPnP description on the same
// address: once described, the page is handed its control endpoints and its
// volume is watched.
TEST(IntegrationSood, PlayerAlsoServingUpnpIsRepublishedAndItsVolumeWatched) {
    velmora::test::TempEnv env;
    SOOD_NETNS_OR_SKIP(ns);
    velmora::test::RendererOptions o;
    o.friendly_name = "Den Player";
    o.port = 49152;  // a description port the upgrade tries
    auto upnp_side = ns.start_gmediarender(o);
    ASSERT_TRUE(upnp_side) << upnp_side.error();
    // The RAAT port is 0 here, so the volume request expected below goes to the UPnP side on port
    // 49152 instead of a RAAT port.
    velmora::test::FakeSoodDevice dev(ns, env.root() / "sood", {"Den Player", "d3n", 0, false});
    ASSERT_TRUE(dev.wait_ready());
    SoodWorld w(ns, sood_timings());
    EXPECT_EQ(w.discovery.run_sood_scan(), 1u);
    // Both conditions are needed: a list published before the description is fetched can already
    // hold raat-d3n, but without a control_url.
    auto described = w.sink.wait_for_list([](const auto& l) {
        return std::any_of(l.begin(), l.end(),
                           [](const auto& x) { return x.id == "raat-d3n" && x.control_url.has_value(); });
    });
    ASSERT_TRUE(described) << "the page kept the SOOD-only entry";
    ASSERT_EQ(w.volumes.wait_for_count(1), 1u);
    // rfind with position 0 tests for a prefix. The path after the port is the UPnP renderer's own
    // choice and is left open.
    EXPECT_EQ(w.volumes.snapshot().at(0).rfind("getvolume:raat-d3n@http://" + ns.ns_address() + ":49152/", 0),
              0u)
        << w.volumes.snapshot().at(0);
    upnp_side->process->stop();
}

TEST(IntegrationSood, ScanNamesANamelessPlayerFromItsGetInfoReply) {
    velmora::test::TempEnv env;
    SOOD_NETNS_OR_SKIP(ns);
    // The SOOD name is empty and the last option is the name given by get_info, so "Loft Player"
    // can come from that reply alone.
    velmora::test::FakeSoodDevice dev(ns, env.root() / "sood",
                                      {"", "c0ffee", 9200, false, true, "Loft Player"});
    ASSERT_TRUE(dev.wait_ready());
    SoodWorld w(ns, sood_timings());
    EXPECT_EQ(w.discovery.run_sood_scan(), 1u);
    // Read straight after the scan with no wait: run_sood_scan has to finish the get_info lookup
    // before it returns.
    const auto r = find(w.state, "raat-c0ffee");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "Loft Player");
}

// Four rounds are traced: answered and kept, silent and held, silent again and removed, answered
// and added back. One missed answer must not drop a player, since a single lost datagram would
// then make it vanish from the page.
TEST(IntegrationSood, KeepaliveRemovesASilentPlayerOnItsSecondDeadRoundAndReAddsIt) {
    velmora::test::TempEnv env;
    SOOD_NETNS_OR_SKIP(ns);
    DiscoveryTimings t = sood_timings();
    t.sood_alive_window = core::Millis{1000};
    SoodWorld w(ns, t);
    renderers::Renderer r;
    r.id = "raat-k1";
    r.name = "Porch Player";
    r.ip = ns.ns_address();
    r.transport_type = renderers::Family::Raat;
    // The entry is put in by hand instead of by a scan. Its id and address match those of the fake
    // below, whose unique id is k1, so the keepalive can tie the answer to it.
    w.state.lock_or_terminate()->renderers[r.id] = r;
    const auto present = [&] { return find(w.state, "raat-k1").has_value(); };

    // Port 80 is closed; the SOOD answer alone keeps it.
    auto dev = std::make_unique<velmora::test::FakeSoodDevice>(
        ns, env.root() / "sood1", velmora::test::FakeSoodOptions{"Porch Player", "k1"});
    ASSERT_TRUE(dev->wait_ready());
    w.discovery.run_keepalive_round();
    EXPECT_TRUE(present());

    // The process is stopped before the next round, so that neither of the two rounds below can
    // get a late answer from it.
    dev->process().stop();
    dev.reset();
    w.discovery.run_keepalive_round();  // first dead round: held
    EXPECT_TRUE(present());
    w.discovery.run_keepalive_round();  // second: removed and published
    EXPECT_FALSE(present());
    // raat-k1 was the only renderer, so its removal has to show up as an empty published list.
    EXPECT_TRUE(w.sink.wait_for_list([](const auto& l) { return l.empty(); }, std::chrono::seconds(5)));

    // The same unique id in a fresh folder: the player must come back under its old id, and a
    // single answered round is enough.
    dev = std::make_unique<velmora::test::FakeSoodDevice>(
        ns, env.root() / "sood2", velmora::test::FakeSoodOptions{"Porch Player", "k1"});
    ASSERT_TRUE(dev->wait_ready());
    w.discovery.run_keepalive_round();
    EXPECT_TRUE(present());
    EXPECT_EQ(find(w.state, "raat-k1")->name, "Porch Player");
}

TEST(IntegrationSood, ReprobeFindsTheRaatPortByGetInfoWhenSoodStaysSilent) {
    velmora::test::TempEnv env;
    SOOD_NETNS_OR_SKIP(ns);
    // With no name and no unique id the fake keeps quiet on SOOD, which leaves the get_info server
    // on port 9102 as the only way to find the port.
    velmora::test::FakeSoodDevice dev(ns, env.root() / "sood", {"", "", 9102, false, false, "Hall"});
    ASSERT_TRUE(dev.wait_ready());
    SoodWorld w(ns, sood_timings());
    // Marked Roon ready but without a RAAT port, this entry is what the re-probe looks for. Its
    // uuid id must survive: the port is added to the entry, and no second "raat-" one is expected.
    renderers::Renderer r;
    r.id = "uuid:roon-ready";
    r.name = "Hall Streamer";
    r.ip = ns.ns_address();
    r.is_roon_ready = true;
    w.state.lock_or_terminate()->renderers[r.id] = r;
    w.discovery.run_raat_reprobe();
    const auto after = find(w.state, r.id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->raat_port,
              std::optional<std::uint16_t>(9102));  // the refused ports before it were passed over
    EXPECT_TRUE(after->raat_probed);
    EXPECT_EQ(w.volumes.wait_for_count(1), 1u);
    EXPECT_EQ(w.volumes.snapshot().at(0), "raat:uuid:roon-ready@" + ns.ns_address() + ":9102");

    // The port's volume probe shares the description fetch's back-off: the
    // player answers no volume script, so the next re-probe within 10 s
    // sends none, and one after them counts a second failure.
    const std::string key = ns.ns_address() + ":9102";
    EXPECT_EQ(w.backoff.failures(key), std::optional<std::uint32_t>(1));
    struct Step {
        long at;  // seconds after the first failure
        std::uint32_t failures;
        std::string logged;
    };
    // The first failure happened at clock 0. At 5 s the 10 s wait still runs, so no probe is sent
    // and the count stays 1; at 11 s it is over, the probe fails again, the count becomes 2 and
    // the wait grows to 300 s.
    const Step steps[] = {
        {5, 1, "RAAT get_volume probe backoff active for " + key + " (failures=1)"},
        {11, 2, "[RAAT] get_volume probe failed for " + key + " (failures=2) — next probe after 300s"},
    };
    for (const auto& s : steps) {
        {
            // The inner block gives the lock back before run_raat_reprobe, which works on the same
            // state.
            auto g = w.state.lock_or_terminate();  // the port is forgotten: the re-probe runs again
            g->renderers[r.id].raat_port.reset();
            g->renderers[r.id].raat_probed = false;
        }
        w.backoff_seconds = s.at;
        w.discovery.run_raat_reprobe();
        EXPECT_EQ(w.backoff.failures(key), std::optional<std::uint32_t>(s.failures)) << s.at;
        // The two expected texts carry different failure counts, so the line logged by one step
        // can't satisfy the check of the other.
        EXPECT_NE(velmora::test::captured_text_log().find(s.logged), std::string::npos) << s.logged;
    }
}

TEST(IntegrationSood, AnnounceListenerRegistersANewPlayer) {
    velmora::test::TempEnv env;
    SOOD_NETNS_OR_SKIP(ns);
    DiscoveryTimings t = sood_timings();
    t.startup_delays = {std::chrono::hours(1)};  // no SSDP pass, hence no SOOD scan
    SoodWorld w(ns, t);
    // The listener is started before the device exists, so an announcement sent as the device
    // comes up is not missed. The wait for the list below also covers the device's start, hence no
    // wait_ready.
    w.discovery.start();
    velmora::test::FakeSoodDevice dev(ns, env.root() / "sood", {"Attic Streamer", "f00d", 9301, true});
    auto list = w.sink.wait_for_list([](const auto& l) {
        return std::any_of(l.begin(), l.end(), [](const auto& x) { return x.id == "raat-f00d"; });
    });
    ASSERT_TRUE(list) << "the announcement was not heard";
    const auto r = find(w.state, "raat-f00d");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "Attic Streamer");
    EXPECT_EQ(r->ip, ns.ns_address());
    EXPECT_EQ(r->raat_port, std::optional<std::uint16_t>(9301));
    EXPECT_TRUE(r->can_play);
    EXPECT_EQ(w.volumes.wait_for_count(1), 1u);
    w.discovery.stop();
}

// Builds a SOOD message of type 'R'. Each property is one byte of name length, the name, two bytes
// of value length with the high one first, and the value: tcp_port=9200 becomes 8, "tcp_port", 0,
// 4, "9200", 15 bytes in all. The high byte is fixed at 0, so names and values must stay within
// 255 bytes.
std::vector<std::uint8_t> announcement(const std::vector<std::pair<std::string, std::string>>& props) {
    std::vector<std::uint8_t> d{'S', 'O', 'O', 'D', 2, 'R'};
    for (const auto& [k, v] : props) {
        d.push_back(static_cast<std::uint8_t>(k.size()));
        d.insert(d.end(), k.begin(), k.end());
        d.push_back(0);
        d.push_back(static_cast<std::uint8_t>(v.size()));
        d.insert(d.end(), v.begin(), v.end());
    }
    return d;
}

// The announce handling on its own: known addresses are left alone, a
// missing RAAT port is filled in once, queries are not announcements.
TEST(SoodAnnounce, KnownAddressBackfillAndNewDevice) {
    velmora::test::TempEnv env;
    renderers::RendererState state;
    state.settings.cloud_api_base = "http://127.0.0.1:9";
    test::RecordingSink sink;
    test::RecordingVolumes volumes;
    test::RecordingStores stores;
    test::FixedPinned pinned;
    test::CountingReclaim reclaim;
    // No interfaces, and d is never started: the messages go straight into handle_announcement, so
    // this test needs no network namespace.
    FixedLanInterfaces lan({});
    core::Runtime runtime{"sood-unit", 1, 2};
    core::Clock clock;
    DiscoveryTimings t = sood_timings();
    Discovery d(DiscoveryDeps{state, sink, &volumes, stores, lan, pinned, reclaim, runtime, clock}, t);
    auto& sood = d.sood();
    {
        renderers::Renderer known;
        known.id = "uuid:kitchen";
        known.name = "Kitchen";
        known.ip = "127.0.2.10";
        known.transport_type = renderers::Family::Upnp;
        known.raat_port = 9100;
        // The lock guard is a temporary that ends with the statement, which lets the second insert
        // below take the lock again.
        state.lock_or_terminate()->renderers.emplace(known.id, known);
        renderers::Renderer bare = known;
        bare.id = "uuid:hall";
        bare.name = "Hall";
        bare.ip = "127.0.2.11";
        bare.raat_port.reset();
        state.lock_or_terminate()->renderers.emplace(bare.id, bare);
    }
    // One message is used for both senders. Its unique id zz belongs to no entry, so the sender's
    // address alone decides: .10 has port 9100 and keeps it, .11 has none and gets 9200.
    const auto msg = announcement({{"name", "Other"}, {"unique_id", "zz"}, {"tcp_port", "9200"}});
    EXPECT_EQ(sood.handle_announcement(msg, "127.0.2.10"), AnnounceOutcome::Known);
    EXPECT_EQ(state.lock_or_terminate()->renderers.size(), 2u);
    EXPECT_EQ(find(state, "uuid:kitchen")->raat_port, std::optional<std::uint16_t>(9100));

    EXPECT_EQ(sood.handle_announcement(msg, "127.0.2.11"), AnnounceOutcome::Backfilled);
    const auto hall = find(state, "uuid:hall");
    EXPECT_EQ(hall->raat_port, std::optional<std::uint16_t>(9200));
    EXPECT_TRUE(hall->raat_probed && hall->can_play);
    // The backfill above filled the port, so the same message now finds nothing left to do.
    EXPECT_EQ(sood.handle_announcement(msg, "127.0.2.11"), AnnounceOutcome::Known);

    // Sent from an address no entry has, so the outcome is due to the message type and not to a
    // known sender. The address stays unregistered for the next step.
    auto query = build_sood_query();
    EXPECT_EQ(sood.handle_announcement(query, "127.0.2.12"), AnnounceOutcome::NotAnnouncement);

    // No port and no name: registered without RAAT port, named after the address.
    const auto bare = announcement({{"_tid", "t-1"}});
    EXPECT_EQ(sood.handle_announcement(bare, "127.0.2.12"), AnnounceOutcome::Registered);
    // Without a unique_id the id is made from the _tid, here t-1.
    const auto added = find(state, "raat-t-1");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->name, "Network Player (127.0.2.12)");
    EXPECT_FALSE(added->raat_port);
    EXPECT_FALSE(added->can_play);
    // This covers the whole test: neither the backfill nor the new entry has led to a volume
    // request.
    EXPECT_TRUE(volumes.snapshot().empty());
    d.stop();
}

}  // namespace
}  // namespace velmora::discovery
