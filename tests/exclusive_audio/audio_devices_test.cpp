// The machine's own output devices: classification by name, and, over an
// ALSA configuration the test writes (PCMs with descriptions, no sound
// card), the device list, the local-native renderers made from it and the
// registry following the devices as the poll sees them come and go.
#include "exclusive_audio/audio_devices.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/hash.hpp"
#include "core/runtime.hpp"
#include "exclusive_audio/audio_device_poll.hpp"
#include "renderers/renderer_state.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

namespace velmora::exclusive_audio {
namespace {

namespace fs = std::filesystem;

TEST(AudioDevices, ClassifiedByName) {
    struct Case {
        const char* name;
        const char* type;
        bool dac;
    };
    // Several names hold more than one hint. "IntelliAmp" begins like Intel but is not built in,
    // "Realtek USB Audio" is built in despite the USB, and "Speakers (FiiO K5 Pro)" is a DAC where
    // plain "Studio Speakers" is not. A name without any hint counts as a DAC of unknown type.
    const Case cases[] = {
        {"Intel Display Audio", "built_in", false}, {"IntelliAmp", "unknown", true},
        {"Realtek USB Audio", "built_in", false},   {"Bluetooth Headset", "bluetooth", false},
        {"Studio Speakers", "unknown", false},      {"SCHIIT Modi", "usb", true},
        {"Speakers (FiiO K5 Pro)", "usb", true},    {"Generic USB Audio", "usb", true},
        {"Something Else", "unknown", true},
    };
    for (const auto& c : cases) {
        const auto [type, dac] = classify_output_device(c.name);
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(dac, c.dac) << c.name;
    }
}

// Works the id out separately from the code under test, so a change in the hashed bytes fails the
// test. The name has to come in trimmed and in lower case; the hash is padded to 16 hex digits.
std::string expected_id(const std::string& lower_name) {
    const std::string key = "name:" + lower_name + '\xFF';
    return fmt::format(
        "local-native:{:016x}",
        core::siphash13(0, 0, {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()}));
}

class RecordingSink final : public DeviceChangeSink {
  public:
    explicit RecordingSink(renderers::RendererState& r) : registry(r) {}
    void devices_changed(const std::vector<AudioOutputDevice>& devices) override {
        // The registry is refreshed before the event is recorded, so whoever sees an event in
        // seen() also finds the registry up to date. The mutex guards only `events`, which the
        // test reads from another thread.
        refresh_local_audio_renderers(registry, list_local_native_renderers(devices));
        std::lock_guard g(m);
        events.push_back(devices.size());
    }
    std::vector<std::size_t> seen() {
        std::lock_guard g(m);
        return events;
    }
    renderers::RendererState& registry;
    std::mutex m;
    std::vector<std::size_t> events;
};

TEST(IntegrationAudioDevices, ConfiguredPcmsBecomeLocalNativeRenderersThatFollowThePoll) {
    velmora::test::TempEnv env;
    const fs::path conf = env.root() / "asound.conf";
    // Rewrites the whole configuration. With `any` false only the null PCM is left, which has no
    // hint and so is not listed. The stream closes when the lambda returns, so the file is
    // complete by then.
    auto write_conf = [&](bool second, bool any) {
        std::ofstream out(conf);
        out << "pcm.null { type null }\n";
        if (!any) return;
        out << "pcm.dac_one { type null; hint { show on; description \"  Topping D10 USB DAC \" } }\n"
            << "pcm.speaker { type null; hint { show on; description \"Realtek HD Audio\" } }\n";
        if (second) out << "pcm.dac_two { type null; hint { show on; description \"Studio Box\" } }\n";
    };
    write_conf(true, true);
    ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    AlsaOutputDevices devices(env.root() / "claims");

    const auto list = get_audio_output_devices(devices);
    ASSERT_EQ(list.size(), 3u);
    // The description in the configuration has spaces around it; the name and id come out trimmed.
    EXPECT_EQ(list[0],
              (AudioOutputDevice{"Topping D10 USB DAC", "Topping D10 USB DAC", false, "usb", "", "", true}));
    EXPECT_EQ(list[1].transport_type, "built_in");
    EXPECT_EQ(list[2].name, "Studio Box");

    const auto found = list_local_native_renderers(list);
    // Three devices give two renderers: the Realtek one is classified as built in and gets none.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].id, expected_id("topping d10 usb dac"));
    EXPECT_EQ(found[1].id, expected_id("studio box"));
    EXPECT_EQ(found[0].audio_device_id, "Topping D10 USB DAC");
    EXPECT_EQ(found[0].transport_type.text(), "local-native");
    EXPECT_EQ(found[0].ip, "127.0.0.1");

    auto registry = std::make_shared<renderers::RendererState>();
    {
        // The block ends the hold on the registry before the refresh below works on it. The UPnP
        // entry has the name of one of the DACs, to show that a local refresh leaves other
        // families alone.
        auto t = registry->lock_or_terminate();
        t->renderers["upnp-1"] = renderers::Renderer{};
        t->renderers["upnp-1"].id = "upnp-1";
        t->renderers["upnp-1"].transport_type = renderers::Family::Upnp;
        t->renderers["upnp-1"].name = "Studio Box";
        auto stale = found[1];
        stale.id = "local-native:stale";  // the same device under an old id
        t->renderers[stale.id] = stale;
    }
    // The first call reports a change, since it adds one renderer and replaces the stale id. The
    // same list again changes nothing and reports false.
    EXPECT_TRUE(refresh_local_audio_renderers(*registry, found));
    EXPECT_FALSE(refresh_local_audio_renderers(*registry, found));  // announced once
    auto local_ids = [&] {
        std::set<std::string> ids;
        for (const auto& [id, r] : registry->lock_or_terminate()->renderers)
            if (r.transport_type == renderers::Family::LocalNative) ids.insert(id);
        return ids;
    };
    EXPECT_EQ(local_ids(), (std::set<std::string>{found[0].id, found[1].id}));

    core::Runtime runtime{"devices-test", 1, 1};
    RecordingSink sink(*registry);
    AudioDevicePoll poll(runtime, devices, sink, std::chrono::milliseconds(5));
    // The first listing is the poll's starting point. If the configuration changed before it, the
    // poll would start from the shorter list and the first event would be missing.
    ASSERT_TRUE(velmora::test::eventually([&] { return poll.listings() >= 1; }));  // the snapshot is taken
    write_conf(false, true);                                                       // the second DAC goes away
    ASSERT_TRUE(velmora::test::eventually([&] { return local_ids().size() == 1; }));
    EXPECT_EQ(local_ids(), std::set<std::string>{found[0].id});
    write_conf(false, false);  // nothing left
    ASSERT_TRUE(velmora::test::eventually([&] { return local_ids().empty(); }));
    poll.stop();
    // The counts are devices, not renderers: DAC and speaker after the first change, then none.
    // The starting list of three is not reported as a change.
    EXPECT_EQ(sink.seen(), (std::vector<std::size_t>{2, 0}));
    EXPECT_TRUE(registry->lock_or_terminate()->renderers.contains("upnp-1"));
}

// The cards are listed from ALSA again only after the folder of their device
// nodes changed: each change is seen by a later tick, and ticks over an
// unchanged folder answer from the listing kept.
TEST(IntegrationAudioDevices, PollListsTheCardsAgainOnlyAfterTheirDeviceFolderChanged) {
    velmora::test::TempEnv env;
    const fs::path conf = env.root() / "asound.conf";
    std::ofstream(conf) << "pcm.null { type null }\n";
    ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    const fs::path snd = env.root() / "dev" / "snd";
    // Only the parent is made, so the poll starts with the device folder missing.
    fs::create_directories(snd.parent_path());
    AlsaOutputDevices devices(env.root() / "claims", snd);
    auto registry = std::make_shared<renderers::RendererState>();
    core::Runtime runtime{"devices-test", 1, 1};
    RecordingSink sink(*registry);
    AudioDevicePoll poll(runtime, devices, sink, std::chrono::milliseconds(5));
    // Waits for `n` more listings counted from now, so that a test can let ticks pass without
    // relying on a fixed sleep.
    auto ticks = [&](std::size_t n) {
        const auto from = poll.listings();
        return velmora::test::eventually([&] { return poll.listings() >= from + n; });
    };
    // Settled, a few more ticks list nothing from ALSA.
    auto unchanged_lists_nothing = [&](const char* after) {
        // The first two ticks let a listing that was already under way finish, so the count is
        // taken at rest; the next four must leave it as it is.
        ASSERT_TRUE(ticks(2));
        const auto settled = devices.enumerations();
        ASSERT_TRUE(ticks(4));
        EXPECT_EQ(devices.enumerations(), settled) << after;
    };
    ASSERT_TRUE(ticks(1));
    unchanged_lists_nothing("the first listing, no folder");
    struct Step {
        const char* what;
        std::function<void()> change;
    };
    // Each step builds on the state the one before left, so the order is fixed. The folder, for
    // example, can only be removed once its node is gone, because fs::remove takes empty folders
    // only.
    const Step steps[] = {
        {"the folder is made", [&] { fs::create_directory(snd); }},
        {"a card's node appears", [&] { std::ofstream(snd / "controlC0") << ""; }},
        {"its permissions change", [&] { fs::permissions(snd / "controlC0", fs::perms::owner_read); }},
        {"the node goes", [&] { fs::remove(snd / "controlC0"); }},
        {"the folder goes", [&] { fs::remove(snd); }},
        {"the folder comes back", [&] { fs::create_directory(snd); }},
        {"a node in the new folder", [&] { std::ofstream(snd / "controlC1") << ""; }},
    };
    for (const auto& step : steps) {
        // Read before the change, as a tick may notice the change before the next line runs.
        const auto before = devices.enumerations();
        step.change();
        ASSERT_TRUE(velmora::test::eventually([&] { return devices.enumerations() > before; })) << step.what;
        unchanged_lists_nothing(step.what);
    }
    poll.stop();
    EXPECT_TRUE(sink.seen().empty());  // no card behind the nodes: the list stays empty
}

}  // namespace
}  // namespace velmora::exclusive_audio
