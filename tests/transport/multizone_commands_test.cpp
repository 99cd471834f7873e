// The multizone group commands over a fake group, through the page's body
// and through the local transport handler.
#include "transport/multizone_commands.hpp"

#include <gtest/gtest.h>

#include "transport_fakes.hpp"

#include "core/run_here.hpp"
#include "core/runtime.hpp"

#include "renderers/peer_policy.hpp"
#include "support/captured_log.hpp"
#include "support/checked_url.hpp"
#include "support/fake_avtransport.hpp"
#include "support/http_server.hpp"
#include "transport/local_transport.hpp"

namespace velmora::transport {
namespace {

// Records what the commands asked; its coroutines run on a runtime of its own.
struct FakeGroup : MultizoneGroup {
    core::Runtime runtime{"mz-fake-rt", 1, 1};
    std::vector<MultizonePlayRequest> plays;
    int cancels = 0;
    std::vector<std::vector<RendererStopTarget>> stops;
    boost::asio::awaitable<core::Result<std::vector<MultizoneMemberResult>>> multizone_play(
        MultizonePlayRequest r) override {
        // An empty request is recorded before it is refused, so plays holds refused calls as well
        // as answered ones.
        plays.push_back(r);
        if (r.renderers.empty()) co_return core::fail("No renderers provided");
        std::vector<MultizoneMemberResult> out;
        // The id "down" is the scripted failure: it comes back with success false and the error
        // "timeout". Any other id succeeds with no error, and the results keep the order of the
        // request.
        for (const auto& m : r.renderers)
            out.push_back({m.renderer_id, m.renderer_id != "down",
                           m.renderer_id == "down" ? std::optional<std::string>("timeout") : std::nullopt});
        co_return out;
    }
    void cancel_drift_monitor() override { ++cancels; }
    boost::asio::awaitable<void> stop_all_renderers(std::vector<RendererStopTarget> t) override {
        // Each call adds one entry, even for an empty list, so a stop with no targets can be told
        // from no stop at all.
        stops.push_back(std::move(t));
        co_return;
    }
    boost::asio::io_context& io_context() override { return runtime.io(); }
};

using test::NoHalts;
using test::NoWait;

// Members are built top to bottom and destroyed in reverse. The registry and the fakes must stay
// above the commands that take them, and the commands above the handler that is given them.
class MultizoneTest : public ::testing::Test {
  protected:
    // Puts a record straight into the registry under its lock, replacing one with the same id. An
    // empty control text ends as no control URL in the stop target, as renderer b shows in the
    // stop test.
    void add(const char* id, const char* type, const char* control) {
        renderers::Renderer r;
        r.id = id;
        r.name = std::string("Room ") + id;
        r.ip = "10.0.0.9";
        r.transport_type = renderers::TransportType::from_text(type);
        r.control_url = velmora::test::record_url(control);
        registry.lock_or_terminate()->renderers[id] = r;
    }
    renderers::RendererState registry;
    upnp::GetVolumeSupport get_volume;
    FakeGroup group;
    MultizoneCommands cmds{registry, group};
    NoHalts halts;
    NoWait wait;
    TransportCommands transport{registry, halts, nullptr, wait};
    VolumeCommands volume{registry, get_volume, nullptr};
    LocalTransportHandler handler{transport, volume, &cmds};
};

TEST_F(MultizoneTest, PauseEndsOnlyTheDriftCorrection) {
    add("a", "upnp", "http://10.0.0.9/ctl");
    cmds.multizone_pause();
    EXPECT_EQ(group.cancels, 1);
    EXPECT_TRUE(group.stops.empty());
    EXPECT_TRUE(group.plays.empty());
}

// The first stop runs the coroutine directly, the second goes through the handler by its command
// name. Both must end in the same group call.
TEST_F(MultizoneTest, StopTargetsEveryKnownRenderer) {
    ASSERT_TRUE(core::run_here(cmds.multizone_stop_on_group()));  // empty registry: an empty stop list
    ASSERT_EQ(group.stops.size(), 1u);
    EXPECT_TRUE(group.stops[0].empty());
    add("a", "upnp", "http://10.0.0.9/ctl");
    add("b", "bluesound", "");  // never in a group: stopped all the same
    ASSERT_TRUE(handler.run("multizone_stop", core::Json::object()));
    ASSERT_EQ(group.stops.size(), 2u);
    auto targets = group.stops[1];
    // The order of the targets is not part of the rule, so they are sorted by id before the
    // comparison.
    std::sort(targets.begin(), targets.end(), [](auto& x, auto& y) { return x.id < y.id; });
    EXPECT_EQ(targets, (std::vector<RendererStopTarget>{
                           {"a", "Room a", renderers::Family::Upnp,
                            velmora::test::record_url("http://10.0.0.9/ctl"), "10.0.0.9"},
                           {"b", "Room b", renderers::Family::Bluesound, std::nullopt, "10.0.0.9"}}));
    // Each stop also ends the drift correction once, the one with an empty registry included: 1 +
    // 1 = 2.
    EXPECT_EQ(group.cancels, 2);
}

TEST_F(MultizoneTest, StopWithAPoisonedStateFailsBeforeStopping) {
    // The exception leaves the block while the guard is still held, and that marks the lock as
    // poisoned. The catch swallows it so that the test can go on to use the registry.
    try {
        auto g = registry.tables.lock_take_over();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    // The failure comes back as an error result instead of an exception. Without a readable
    // registry there is no target list, so the group must not be asked.
    EXPECT_EQ(core::run_here(cmds.multizone_stop_on_group()).error().message,
              "poisoned lock: another task failed inside");
    EXPECT_TRUE(group.stops.empty());
}

TEST_F(MultizoneTest, PlayResultsInDeclaredKeyOrder) {
    MultizonePlayRequest req;
    req.renderers = {{"a", 30}, {"down", std::nullopt}};
    req.uri = "http://host/s.flac";
    auto r = core::run_here(cmds.multizone_play_on_group(req));
    ASSERT_TRUE(r);
    // The comparison is on the dumped text because the key order counts: renderer_id, success,
    // error. A missing error is written as null and not left out.
    EXPECT_EQ(multizone_results_to_json(*r).dump(),
              R"([{"renderer_id":"a","success":true,"error":null},)"
              R"({"renderer_id":"down","success":false,"error":"timeout"}])");
    req.renderers.clear();
    EXPECT_EQ(core::run_here(cmds.multizone_play_on_group(req)).error().message, "No renderers provided");
}

TEST_F(MultizoneTest, LocalHandlerDecodesThePlayArguments) {
    struct Case {
        core::Json args;
        std::string error;  // empty: played
    };
    // The first row leaves a volume out in both accepted ways, as null and as an absent key. The
    // last row gets past decoding: its error is the fake group's own answer to an empty list.
    const Case cases[] = {
        {{{"uri", "u"}, {"renderers", {{{"renderer_id", "a"}, {"volume", nullptr}}, {{"renderer_id", "b"}}}}},
         ""},
        {{{"uri", "u"}, {"renderers", "a"}}, "invalid renderers: expected an array of renderers"},
        {{{"uri", "u"}, {"renderers", {{{"volume", 3}}}}},
         "invalid renderers: renderers[0]: missing field `renderer_id`"},
        {{{"uri", "u"}, {"renderers", {{{"renderer_id", "a"}, {"volume", -1}}}}},
         "invalid renderers: renderers[0]: `volume` is not a 32-bit whole number"},
        {{{"renderers", {{{"renderer_id", "a"}}}}}, "missing uri"},
        {{{"uri", "u"}}, "No renderers provided"},  // absent means an empty list
    };
    for (const auto& c : cases) {
        auto r = handler.run("multizone_play", c.args);
        EXPECT_EQ(r ? std::string() : r.error().message, c.error) << c.args.dump();
    }
    // Calling front() on an empty vector is undefined, so the test stops here if nothing was
    // played. The first entry belongs to the first row, as the rows run in order.
    ASSERT_FALSE(group.plays.empty());
    const auto& first = group.plays.front();
    ASSERT_EQ(first.renderers.size(), 2u);
    EXPECT_FALSE(first.renderers[0].volume);
    EXPECT_EQ(first.format_id, 0u);  // defaults where the handler's table gives them
    EXPECT_EQ(first.title, "");
    // dispatch runs the same command but wraps the answer in a status and a body with "ok" and
    // "result". A command without a value, such as the pause below, gives a null result.
    auto ok = handler.dispatch("multizone_play", cases[0].args);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body["result"][1]["renderer_id"], "b");
    EXPECT_EQ(handler.dispatch("multizone_pause", nullptr).body.dump(), R"({"ok":true,"result":null})");
}

TEST_F(MultizoneTest, WithoutAGroupTheCommandsSayWhy) {
    // The group commands are left out of the constructor here, and the handler must answer with an
    // error where it would otherwise call them.
    LocalTransportHandler bare{transport, volume};
    EXPECT_EQ(bare.run("multizone_stop", core::Json::object()).error().message,
              "multizone playback is not available");
}

}  // namespace
}  // namespace velmora::transport
