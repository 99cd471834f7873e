// Exclusive playback on a desktop whose sound server holds the card: before
// the device is opened the card is reserved on the session bus (a private
// dbus-daemon here), the holder is asked to let go, and once playback ends
// it takes the card back; a holder that keeps the card leaves the device
// busy. The card is the test ALSA plugin, named with a CARD argument as a
// hw: device is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "app/exclusive_alsa.hpp"
#include "app/exclusive_commands.hpp"
#include "app/page_call.hpp"
#include "app/playback_rig.hpp"
#include "core/runtime.hpp"
#include "platform/audio_out/device_reservation.hpp"
#include "shell/dispatcher.hpp"
#include "support/audio_fixtures.hpp"
#include "support/eventually.hpp"
#include "support/fake_logind.hpp"
#include "support/fake_reservation_holder.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;

// Each test gets a private session bus, a local server with a one-second tone, a playback rig and
// a dispatcher over the exclusive commands. A test puts a fake holder of one card on the bus,
// plays through the page's command, and watches who owns the card. The bus address travels through
// the process environment, so SetUp sets it before anything plays and TearDown puts the former
// state back.
class IntegrationExclusiveReservation : public ::testing::Test {
  protected:
    void SetUp() override {
        // Called for its side effect: the first call writes the test configuration and points
        // ALSA_CONFIG_PATH at it. That has to happen before anything in the process makes ALSA
        // read its configuration. Later calls just return the same directory.
        test::exclusive_alsa_dir();
        // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to play
        // without the private bus.
        ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
        // Copied into a string because setenv may invalidate the pointer getenv returned. Left
        // empty when the variable was unset, which tells TearDown to remove it rather than set it
        // to an empty value.
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_address = old;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        bind_exclusive_commands(bindings, [this] { return rig.playback; });
        const auto flac = velmora::test::make_audio(env.root(), "tone", {.seconds = 1.0});
        const auto bytes = velmora::test::read_bytes(flac);
        // The handler owns its copy of the body, since the local bytes are gone once SetUp
        // returns.
        web.route(
            "GET", "/tone.flac",
            [body = std::string(bytes.begin(), bytes.end())](const velmora::test::HttpServerRequest& r) {
                return velmora::test::HttpServerResponse::file(r, body, "audio/flac");
            });
    }
    void TearDown() override {
        if (old_address)
            ::setenv("DBUS_SESSION_BUS_ADDRESS", old_address->c_str(), 1);
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    commands::Answer answer(std::string name, core::Json args = core::Json::object()) {
        auto fut = test::page_call(dispatcher, page, std::move(name), std::move(args));
        // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions
        // returning void.
        EXPECT_EQ(fut.wait_for(120s), std::future_status::ready);
        return fut.get();
    }
    // The format is one the velmora_card definition accepts: 44100 is in its rates and 16 bits
    // correspond to S16_LE.
    commands::Answer play_on(const std::string& device) {
        return answer("exclusive_play", {{"deviceName", device},
                                         {"url", web.url("/tone.flac")},
                                         {"sampleRate", 44100},
                                         {"bitDepth", 16}});
    }

    // Members are built from here down and destroyed in reverse, so the bus outlives the playback
    // rig and the dispatcher, and the runtime outlives what is constructed on it.
    velmora::test::PrivateBus bus;
    std::optional<std::string> old_address;
    velmora::test::TempEnv env;
    core::Runtime runtime{"reservation-rt", 2, 4};
    test::PageApp page;
    test::PlaybackRig rig{runtime, page, {}};
    commands::CommandBindings bindings;
    shell::Dispatcher dispatcher{runtime, bindings};
    velmora::test::HttpServer web;
};

// Ownership of card 7 is followed through the whole cycle: held, lost when playback opens the
// device, still lost when the tone has run out, and regained after the stop.
TEST_F(IntegrationExclusiveReservation, TheCardIsTakenFromAHolderThatReleasesItAndGivenBackAfterPlayback) {
    velmora::test::FakeReservationHolder server(bus.address(), 7, true);
    ASSERT_TRUE(server.owns());
    const auto a = play_on("velmora_card:CARD=7");
    ASSERT_TRUE(a.ok) << a.text();
    // Comparing the whole vector also fails on a second request, not just on a wrong priority.
    EXPECT_EQ(server.requests(), std::vector<std::int32_t>{platform::kReservationPriority});
    EXPECT_FALSE(server.owns());
    // The end of the tone is polled through the page's own state command, as the answer to
    // exclusive_play comes back before the stream has ended.
    ASSERT_TRUE(velmora::test::eventually(
        [&] { return core::Json::parse(answer("exclusive_get_state").text())["ended"].get<bool>(); }));
    EXPECT_FALSE(server.owns());  // the device stays open until the stop
    EXPECT_EQ(answer("exclusive_stop").text(), "null");
    // Polled, since the holder takes the card back over the bus and may do so after the stop has
    // been answered.
    EXPECT_TRUE(velmora::test::eventually([&] { return server.owns(); }));
}

// The card is named by position here and as CARD=7 in the test above, so both spellings go through
// the reservation.
TEST_F(IntegrationExclusiveReservation, AHolderThatKeepsTheCardLeavesTheDeviceBusy) {
    velmora::test::FakeReservationHolder server(bus.address(), 8, false);
    const auto a = play_on("velmora_card:8");
    EXPECT_FALSE(a.ok);
    // The entire text is compared: the code before the first colon, the device name, ALSA's
    // wording for EBUSY and the requested format.
    EXPECT_EQ(a.value,
              "exclusive_device_busy: Device \"velmora_card:8\" is in use by another audio stream (ALSA: "
              "Device or resource busy). Stop other playback and retry. (44100Hz/16bit)");
    // Shows that the holder was asked and kept the card, so the busy answer did not come from
    // skipping the request.
    EXPECT_FALSE(server.requests().empty());
    EXPECT_TRUE(server.owns());
    // A card nobody holds is reserved for the playback alone.
    const auto free_card = play_on("velmora_card:9");
    // Card 9 has no holder on this bus. Its success also shows that the refused attempt before it
    // did not block the next playback.
    ASSERT_TRUE(free_card.ok) << free_card.text();
    EXPECT_EQ(answer("exclusive_stop").text(), "null");
}

// The card is found by its key wherever it stands: "surround51:DEV=0,CARD=5" gives 5, not the 0 of
// DEV. Quotes around the number are dropped. In "hw:NoSuchCard,0" the 0 is the device, so an
// unknown card name gives no value, as does a name with no argument at all.
TEST(AlsaCardOf, TheCardArgumentOfAPcmName) {
    const struct {
        const char* name;
        std::optional<int> card;
    } cases[] = {
        {"hw:1,0", 1},
        {"hw:CARD=2,DEV=0", 2},
        {"plughw:3", 3},
        {"front:CARD=\"4\",DEV=0", 4},
        {"surround51:DEV=0,CARD=5", 5},
        {"default", std::nullopt},
        {"velmora_out", std::nullopt},
        {"hw:NoSuchCard,0", std::nullopt},
        {"dmix:", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::alsa_card_of(c.name), c.card) << c.name;
}

}  // namespace
}  // namespace velmora::app
