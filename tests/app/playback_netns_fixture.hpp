#pragma once
// The desktop program's playback subsystem as the netns playback tests
// drive it: a page that records every event, the program's side for a set
// of renderers with the playback commands bound to the dispatcher, a tone
// served from the namespace's host side and discovery's renderer list over
// the program's registry.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/desktop_playback.hpp"
#include "app/page_call.hpp"
#include "app/renderer_reachability.hpp"
#include "commands/app_handle.hpp"
#include "commands/invocation.hpp"
#include "commands/registry.hpp"
#include "core/runtime.hpp"
#include "discovery/discovery.hpp"
#include "discovery/network_interfaces.hpp"
#include "discovery/page_events.hpp"
#include "library/sources/library_file_access.hpp"
#include "platform/netif/netif.hpp"
#include "proxy/local_server.hpp"
#include "shell/app_state_lock.hpp"
#include "shell/dispatcher.hpp"
#include "support/audio_fixtures.hpp"
#include "support/http_server.hpp"
#include "support/netns.hpp"
#include "support/netns_renderer/described_renderer.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"

namespace velmora::app::playback_netns {

using namespace std::chrono_literals;

// No library source: these tests play streams, never local files.
struct NoLibraryRoots final : library::LibraryRoots {
    core::Result<std::vector<std::string>> library_roots() override { return std::vector<std::string>{}; }
};

// The page: every event the program emits, in order.
class PageApp final : public commands::AppHandle {
  public:
    void emit(std::string_view event, const core::Json& payload) override {
        std::lock_guard lk(m_);
        events_.emplace_back(std::string(event), payload);
    }
    void emit_to(std::string_view, std::string_view, const core::Json&) override {}
    std::vector<std::pair<std::string, core::Json>> events() {
        std::lock_guard lk(m_);
        return events_;
    }
    void clear() {
        std::lock_guard lk(m_);
        events_.clear();
    }
    std::vector<core::Json> named(const std::string& name, const std::string& renderer_id) {
        std::vector<core::Json> out;
        for (auto& [n, p] : events())
            if (n == name && p.value("rendererId", "") == renderer_id) out.push_back(p);
        return out;
    }

  private:
    std::mutex m_;
    std::vector<std::pair<std::string, core::Json>> events_;
};

class IntegrationDesktopPlaybackNetns : public ::testing::Test {
  protected:
    velmora::test::TempEnv env;
    core::Runtime runtime{"pb-test-rt", 2, 4};
    PageApp page;
    commands::CommandBindings bindings;
    shell::Dispatcher dispatcher{runtime, bindings};

    // Starts one gmediarender per port and reads its description.
    std::vector<renderers::Renderer> start_zones(velmora::test::NetnsHarness& ns, std::vector<int> ports) {
        std::vector<renderers::Renderer> out;
        for (int port : ports) {
            auto r = velmora::test::start_described_renderer(
                ns, {.friendly_name = "Zone " + std::to_string(port),
                     .uuid = "6f1c2a9e-0b7d-4c55-9e2a-velmora1" + std::to_string(port),
                     .port = port,
                     .realtime = true});
            EXPECT_TRUE(r) << r.error().message;
            if (r) out.push_back(*r);
        }
        return out;
    }
    std::shared_ptr<shell::AppStateLock> state_with(const std::vector<renderers::Renderer>& zones) {
        shell::AppState s;
        s.renderer_state = std::make_shared<renderers::RendererState>();
        for (const auto& z : zones) s.renderer_state->lock_or_terminate()->renderers[z.id] = z;
        auto state = std::make_shared<shell::AppStateLock>(std::move(s));
        page.manage(std::string(commands::kAppStateName), state);  // as the setup step does
        return state;
    }
    // The program's side for `zones`, with the playback commands bound.
    struct Program {
        Program(IntegrationDesktopPlaybackNetns& t, const std::vector<renderers::Renderer>& zones,
                playback::RendererReachability* reachability = nullptr)
            : state(t.state_with(zones)), server(t.runtime, proxy::ProxyServerConfig{}) {
            playback = std::make_shared<DesktopPlayback>(
                t.page, state, server, get_volume, file_gate, verified_formats, nullptr, nullptr,
                DeviceSettings{}, nullptr, nullptr, std::function<void(std::string_view)>{}, reachability);
            bind_playback_commands(t.bindings, [this] { return playback; });
        }
        std::shared_ptr<shell::AppStateLock> state;
        proxy::LocalServer server;
        NoLibraryRoots roots;
        library::LibraryFileAccess file_gate{roots};
        upnp::GetVolumeSupport get_volume;
        exclusive_audio::VerifiedFormatStore verified_formats;
        std::shared_ptr<DesktopPlayback> playback;
    };
    // Dispatches as the page does; the future holds the answer.
    std::future<commands::Answer> call(std::string name, core::Json args) {
        return test::page_call(dispatcher, page, std::move(name), std::move(args));
    }
    commands::Answer answer(std::string name, core::Json args) {
        auto fut = call(std::move(name), std::move(args));
        EXPECT_EQ(fut.wait_for(120s), std::future_status::ready);
        return fut.get();
    }
    // The renderer's states as the page heard them.
    std::vector<std::string> states_of(const std::string& id) {
        std::vector<std::string> out;
        for (const auto& e : page.named("transport-state-changed", id)) out.push_back(e["state"]);
        return out;
    }
    static core::Json track(const std::string& renderer_id, const std::string& uri, const std::string& title,
                            std::uint32_t duration) {
        return core::Json{{"rendererId", renderer_id}, {"uri", uri},       {"title", title},
                          {"artist", "Velmora"},       {"album", "Tests"}, {"formatId", 6},
                          {"durationSecs", duration}};
    }
};
// One generated tone, served from the namespace's host side.
struct ServedTone {
    ServedTone(velmora::test::NetnsHarness& ns, const std::filesystem::path& dir, double seconds)
        : media(velmora::test::HttpServer::Options{ns.host_address(), 0}) {
        const auto bytes = velmora::test::read_bytes(
            velmora::test::make_audio(dir, "tone", velmora::test::AudioSpec{.seconds = seconds}));
        body.assign(bytes.begin(), bytes.end());
        media.route("GET", "/tone.flac", [this](const velmora::test::HttpServerRequest& r) {
            return velmora::test::HttpServerResponse::file(r, body, "audio/flac");
        });
    }
    std::string url() const { return media.url("/tone.flac"); }
    std::string body;
    velmora::test::HttpServer media;
};

// Discovery's renderer list, fed the renderers the monitor loses and finds
// again, as the desktop program wires it.
struct RendererList {
    struct NoStores final : discovery::DeviceStoreWriter {
        void save_device_names(const std::unordered_map<std::string, std::string>&) override {}
        void save_device_settings(
            const std::unordered_map<std::string, renderers::DeviceSettings>&) override {}
    };
    struct NoPins final : discovery::PinnedAddresses {
        std::vector<std::string> load_pinned_ips() override { return {}; }
        void pin_device_ip(const std::string&) override {}
    };
    struct NoReclaim final : discovery::StaleInstanceReclaim {
        void reclaim_stale_instance() override {}
    };
    RendererList(velmora::test::NetnsHarness& ns, core::Runtime& runtime, PageApp& page)
        : events(page),
          lan({{ns.host_interface(),
                discovery::LanAddress{platform::netif::parse_ipv4(ns.host_address()).value(),
                                      static_cast<std::uint8_t>(ns.prefix())}}}),
          runtime_(runtime) {}
    // Discovery over the program's registry, made once the program is.
    void attach(renderers::RendererState& registry, discovery::DiscoveryTimings timings = {}) {
        std::lock_guard lk(mutex);
        discovery = std::make_unique<discovery::Discovery>(
            discovery::DiscoveryDeps{registry, events, nullptr, stores, lan, pins, reclaim, runtime_,
                                     core::default_clock()},
            std::move(timings));
    }
    // The renderer's entries in every list the page was sent, in order.
    static std::vector<core::Json> entries(PageApp& page, const std::string& id) {
        std::vector<core::Json> out;
        for (const auto& [name, list] : page.events())
            if (name == "renderers-updated")
                for (const auto& r : list)
                    if (r.value("id", "") == id) out.push_back(r);
        return out;
    }
    discovery::PageDiscoveryEvents events;
    NoStores stores;
    NoPins pins;
    NoReclaim reclaim;
    discovery::FixedLanInterfaces lan;
    std::mutex mutex;
    std::unique_ptr<discovery::Discovery> discovery;
    DiscoveryReachability reachability{[this](const std::function<void(discovery::Discovery&)>& fn) {
        std::lock_guard lk(mutex);
        if (discovery) fn(*discovery);
    }};

  private:
    core::Runtime& runtime_;
};
}  // namespace velmora::app::playback_netns
