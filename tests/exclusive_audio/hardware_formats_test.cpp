// The device hardware-format probe over ALSA PCMs the test defines with a
// plugin that takes only the formats, rates and channel counts listed for
// it: which candidates a device takes, how a device is matched by name, a
// device held by a player, and the log of each candidate.
#include "exclusive_audio/hardware_formats.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "exclusive_audio/output_device.hpp"
#include "support/captured_log.hpp"
#include "support/temp_env.hpp"

namespace velmora::exclusive_audio {
namespace {

// Expected stereo PCM entry. The last field stays empty here because only the "dsd" entries carry
// a label.
AudioFormatSpec pcm(double rate, std::uint32_t bits) {
    return {rate, bits, 2, "pcm", std::nullopt};
}

// Each test writes its own ALSA configuration and reaches it through one AlsaOutputDevices.
// Members are built before SetUp runs, so `devices` already exists when the configuration path is
// set, and the tests query it only afterwards.
class IntegrationHardwareFormats : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto conf = env.root() / "asound.conf";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before ALSA_CONFIG_PATH points ALSA at it.
        std::ofstream(conf)
            << "pcm_type.velmora_test { lib \"" << VELMORA_TEST_ALSA_PCM_PLUGIN << "\" }\n"
            << "pcm.null { type null }\n"
            << "pcm.dac_one { type velmora_test; formats [ \"S16_LE\" \"S32_LE\" ]; rates [ 48000 44100 ] "
               "hint { show on; description \"Bench DAC One\" } }\n"
            << "pcm.dac_two { type velmora_test; formats [ \"S24_3LE\" ]; rates [ 1411200 ] "
               "hint { show on; description \"Bench DAC Two\" } }\n"
            << "pcm.mono { type velmora_test; formats [ \"S16_LE\" ]; rates [ 44100 ]; channels [ 1 ] "
               "hint { show on; description \"Mono Speaker\" } }\n"
            << "pcm.wide { type velmora_test; formats [ \"S24_3LE\" \"S32_LE\" ]; "
               "rates [ 44100 176400 352800 705600 768000 ] hint { show on; description \"Wide DAC\" } }\n";
        ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    }

    // Must stay above `devices`, whose initializer calls env.root(). Destruction runs in reverse,
    // so the directory outlives the devices.
    velmora::test::TempEnv env;
    AlsaOutputDevices devices{env.root() / "claims"};
};

TEST_F(IntegrationHardwareFormats, ListsWhatTheDeviceTakesPcmFirstByRateThenDepth) {
    // The rate is that of the DoP carrier, not of the DSD stream. Each 24-bit carrier sample holds
    // 16 DSD bits, so 176400 * 16 = 2822400 Hz, 64 times 44100, is labelled DSD64, and 1411200
    // gives DSD512.
    const auto dsd = [](double rate, const char* label) {
        return AudioFormatSpec{rate, 24, 2, "dsd", label};
    };
    // Sorted by rate and then depth, although the configuration for this device lists 48000 before
    // 44100.
    const std::vector<AudioFormatSpec> one = {pcm(44100, 16), pcm(44100, 32), pcm(48000, 16), pcm(48000, 32)};
    // "Wide" takes five rates at two depths, hence ten PCM entries. Three of those rates are also
    // DoP carriers and appear again as DSD. It lacks 1411200, so no DSD512 follows. For "Bench DAC
    // Two" that rate is reported as DSD only, never as 24-bit PCM.
    const std::vector<std::pair<std::string, std::vector<AudioFormatSpec>>> cases = {
        {"Bench DAC One", one},
        {"bench dac one", one},                       // names compare lower-cased
        {"", one},                                    // the first device
        {"Bench DAC One USB Audio", one},             // an id holding the whole name
        {"Bench DAC", one},                           // two devices match: the first
        {"Bench DAC Two", {dsd(1411200, "DSD512")}},  // a DoP carrier only
        {"Mono Speaker", {}},                         // no stereo at all: nothing probed
        {"Wide",
         {pcm(44100, 24), pcm(44100, 32), pcm(176400, 24), pcm(176400, 32), pcm(352800, 24), pcm(352800, 32),
          pcm(705600, 24), pcm(705600, 32), pcm(768000, 24), pcm(768000, 32), dsd(176400, "DSD64"),
          dsd(352800, "DSD128"), dsd(705600, "DSD256")}},
    };
    for (const auto& [id, want] : cases) {
        auto got = probe_device_hardware_formats(devices, id);
        ASSERT_TRUE(got) << id << ": " << got.error().message;
        EXPECT_EQ(*got, want) << id;
    }
    // An id that matches no device is an error, unlike the mono speaker above, which is found and
    // answers with an empty list.
    const auto missing = probe_device_hardware_formats(devices, "Studio Monitor");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Device not found: Studio Monitor");
}

TEST_F(IntegrationHardwareFormats, LogsEveryCandidateAndTheSummary) {
    ASSERT_TRUE(probe_device_hardware_formats(devices, "Bench DAC One"));
    // The log is searched for whole substrings, so other candidates may be logged around these. A
    // refusal shows the negative ALSA code as 32 bits: 0xffffffea is -22, -EINVAL.
    const std::string log = velmora::test::captured_text_log();
    for (const char* line : {
             "[WasapiProbe] isf_ladder device=\"Bench DAC One\" context=hardware-probe "
             "candidate=extensible-pcm32 "
             "tag=EXTENSIBLE valid_bits=32 container_bits=32 rate=48000 channel_mask=0x00000003 "
             "closest_mask=0x00000000 isf_hr=0x00000000 accepted=true",
             "[WasapiProbe] isf_ladder device=\"Bench DAC One\" context=hardware-probe "
             "candidate=extensible-pcm24 "
             "tag=EXTENSIBLE valid_bits=24 container_bits=24 rate=44100 channel_mask=0x00000003 "
             "closest_mask=0x00000000 isf_hr=0xffffffea accepted=false",
             "[WasapiProbe] isf_ladder device=\"Bench DAC One\" context=hardware-probe candidate=dop-DSD512 "
             "tag=EXTENSIBLE valid_bits=24 container_bits=24 rate=1411200 channel_mask=0x00000003 "
             "closest_mask=0x00000000 isf_hr=0xffffffea accepted=false",
             "[wasapi_probe] 'Bench DAC One' => 4 PCM + 0 DSD formats, max=48000Hz/32bit",
         })
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

// A busy device counts as a success with no formats, so callers can't tell it from one that takes
// nothing.
TEST_F(IntegrationHardwareFormats, ADeviceHeldByAPlayerIsNotProbed) {
    int error = 0;
    auto held = devices.open("dac_one", error);
    ASSERT_TRUE(held) << error;
    auto got = probe_device_hardware_formats(devices, "Bench DAC One");
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
    // Releasing the handle must make the device available again, and the second probe then finds
    // all four formats, two rates by two depths.
    held.reset();
    got = probe_device_hardware_formats(devices, "Bench DAC One");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 4u);
}

}  // namespace
}  // namespace velmora::exclusive_audio
