// What play_uri tells the page when no strategy worked, through the
// dispatcher, against renderers in the test's network namespace: one that
// is switched off, one whose SOAP answers come after the request limit, and
// one that answers every action with HTTP 500.
#include <gtest/gtest.h>

#include <future>

#include "app/desktop_harness.hpp"
#include "app/page_call.hpp"
#include "app/playback_rig.hpp"
#include "commands/registry.hpp"
#include "core/runtime.hpp"
#include "shell/dispatcher.hpp"
#include "support/checked_url.hpp"
#include "support/fake_avtransport.hpp"
#include "support/netns.hpp"
#include "support/netns_renderer/described_renderer.hpp"
#include "support/temp_env.hpp"
#include "upnp/description_fetch.hpp"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using test::PageApp;

class IntegrationPlaybackFailureTexts : public ::testing::Test {
  protected:
    // play_uri to `r` as the page sends it; the answer.
    commands::Answer play_to(const renderers::Renderer& r, const std::string& host) {
        test::PlaybackRig rig(runtime, page, {r});
        commands::CommandBindings bindings;
        bind_playback_commands(bindings, [&] { return rig.playback; });
        shell::Dispatcher dispatcher{runtime, bindings};
        auto fut = test::page_call(dispatcher, page, "play_uri",
                                   {{"rendererId", r.id},
                                    {"uri", "http://" + host + ":9/a.flac"},
                                    {"title", "T"},
                                    {"artist", "A"},
                                    {"album", "B"},
                                    {"formatId", 6},
                                    {"durationSecs", 30}});
        EXPECT_EQ(fut.wait_for(120s), std::future_status::ready);
        return fut.get();
    }

    velmora::test::TempEnv env;
    core::Runtime runtime{"failure-text-rt", 2, 4};
    PageApp page;
};

TEST_F(IntegrationPlaybackFailureTexts, ARendererThatIsOffIsNotReachableNotBehindAFirewall) {
    VELMORA_NETNS_OR_SKIP(ns);
    auto started = ns.start_gmediarender({.friendly_name = "Porch", .port = 49498});
    ASSERT_TRUE(started) << started.error();
    auto described = velmora::test::describe(*started);
    ASSERT_TRUE(described) << described.error().message;
    started->process->stop();  // switched off: its port refuses

    const auto a = play_to(*described, ns.host_address());
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "'Porch' is not reachable — is it switched on and on the same network?");
}

TEST_F(IntegrationPlaybackFailureTexts, SilenceNamesNoFormatsAnAnswerThatRefusedDoes) {
    VELMORA_NETNS_OR_SKIP(ns);
    using velmora::test::HttpServerRequest;
    using velmora::test::HttpServerResponse;
    struct Case {
        const char* what;
        std::function<HttpServerResponse()> answer;
        std::string starts;
    };
    const Case cases[] = {
        {"answers after the 3 s limit",
         [] {
             auto r = HttpServerResponse::text(200, "");
             r.delay = 5s;
             return r;
         },
         "'Fake Renderer' is not responding — check that it is switched on and on the same network."},
        {"answers HTTP 500", [] { return HttpServerResponse::text(500, ""); },
         "Cannot play to 'Fake Renderer'. The device rejected the audio stream after "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        velmora::test::FakeAvTransport dev(ns.host_address());
        auto described = upnp::fetch_device_description(velmora::test::checked_url(dev.description_url()));
        ASSERT_TRUE(described) << described.error().message;
        dev.server().route("POST", "/AVTransport/control",
                           [&](const HttpServerRequest&) { return c.answer(); });
        const auto a = play_to(*described, ns.host_address());
        EXPECT_FALSE(a.ok);
        ASSERT_TRUE(a.value.is_string()) << a.text();
        EXPECT_TRUE(a.value.get<std::string>().starts_with(c.starts)) << a.text();
        if (c.starts.starts_with("Cannot")) {
            EXPECT_NE(a.value.get<std::string>().find("attempts with different formats"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace velmora::app
