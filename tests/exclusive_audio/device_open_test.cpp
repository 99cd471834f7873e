// The device open: which rungs are tried in which order, which layout a
// device that refuses some of them ends up with, and the texts for a device
// in use, one that may not be opened, a missing one and a refused format.
#include "exclusive_audio/device_open.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "fake_output.hpp"

namespace velmora::exclusive_audio {
namespace {

using namespace std::chrono_literals;
using K = OutputSampleKind;

std::vector<std::string> names(const std::vector<FormatRung>& l) {
    std::vector<std::string> out;
    for (const auto& r : l) out.push_back(r.name);
    return out;
}

// Content depth picks the starting order, the hints reorder or shorten it, and a verified rung
// goes in front if its rate fits.
TEST(FormatLadder, OrderFollowsContentDepthHintsAndVerifiedFormat) {
    struct Case {
        std::uint32_t bits;
        // With the first member true, pcm32plain leads for 24-bit content, while 16-bit content
        // still starts with its two pcm16 rungs. A second member of 24 drops pcm32, pcm32plain and
        // float32.
        LadderHints hints;
        // A usable record adds a rung named with the prefix "verified-" at the front. The plain
        // rung of the same name keeps its usual place, so that layout appears twice in the ladder.
        std::optional<VerifiedRung> verified;
        std::vector<std::string> expect;
    };
    const std::vector<Case> cases = {
        {16,
         {},
         {},
         {"pcm16", "pcm16plain", "pcm24in32", "pcm24packed", "pcm24plain", "pcm32", "pcm32plain", "float32"}},
        {24,
         {},
         {},
         {"pcm24in32", "pcm24packed", "pcm24plain", "pcm32", "pcm32plain", "float32", "pcm16", "pcm16plain"}},
        {24,
         {true, {}},
         {},
         {"pcm32plain", "pcm24plain", "pcm24in32", "pcm24packed", "float32", "pcm32", "pcm16", "pcm16plain"}},
        {16,
         {true, {}},
         {},
         {"pcm16", "pcm16plain", "pcm24plain", "pcm24in32", "pcm24packed", "pcm32plain", "float32", "pcm32"}},
        {24, {false, 24u}, {}, {"pcm24in32", "pcm24packed", "pcm24plain", "pcm16", "pcm16plain"}},
        {24,
         {},
         VerifiedRung{"pcm24plain", 96000, 24},
         {"verified-pcm24plain", "pcm24in32", "pcm24packed", "pcm24plain", "pcm32", "pcm32plain", "float32",
          "pcm16", "pcm16plain"}},
        // A record made at another rate would play at the wrong speed.
        {24,
         {},
         VerifiedRung{"pcm24plain", 44100, 24},
         {"pcm24in32", "pcm24packed", "pcm24plain", "pcm32", "pcm32plain", "float32", "pcm16", "pcm16plain"}},
    };
    for (const auto& c : cases) {
        const auto ladder = build_format_ladder(c.bits, 96000, c.hints, c.verified);
        EXPECT_EQ(names(ladder), c.expect);
        // Rungs differ in sample layout only; each one keeps the content's rate.
        for (const auto& r : ladder) EXPECT_EQ(r.rate, 96000u);
    }
}

TEST(FormatLadder, ExhaustedLadderTextNamesTheCause) {
    struct Case {
        std::vector<OpenAttempt> attempts;
        std::string expect;
    };
    // The attempts are judged together. Two refusals with EINVAL give
    // exclusive_format_unsupported, but one EIO among them changes the code to
    // exclusive_open_failed. An empty list has its own text, and a refused permission adds advice
    // about the "audio" group.
    const std::vector<Case> cases = {
        {{},
         "exclusive_format_unsupported: No renderable exclusive format at 44100Hz/16bit (closest-match was "
         "not convertible)."},
        {{{"init:pcm24in32", kUnsupportedFormat, -EINVAL}, {"init:pcm32", kUnsupportedFormat, -EINVAL}},
         "exclusive_format_unsupported: Format not supported in exclusive mode: 44100Hz/16bit "
         "(init:pcm24in32: Invalid argument, init:pcm32: Invalid argument)"},
        {{{"init:pcm32", kUnsupportedFormat, -EINVAL}, {"init:float32", code_of_errno(-EIO), -EIO}},
         "exclusive_open_failed: Could not open exclusive stream at 44100Hz/16bit (init:pcm32: Invalid "
         "argument, init:float32: Input/output error)"},
        {{{"init:pcm32", kExclusiveNotAllowed, -EACCES}},
         "exclusive_mode_not_allowed: Device does not allow exclusive ALSA access at 44100Hz/16bit. "
         "(init:pcm32: Permission denied) Linux does not let this user open the device: add your account to "
         "the \"audio\" group and sign in again."},
    };
    for (const auto& c : cases) EXPECT_EQ(ladder_exhausted_text("DAC", 44100, 16, c.attempts), c.expect);
}

// Runs the real open coroutine against scripted devices. The script stays as it was left between
// calls to open, so each loop sets the fields it depends on before calling.
class DeviceOpen : public ::testing::Test {
  protected:
    // Blocks on the future until the coroutine has ended, so the runtime must be running its io
    // context on another thread. It also means that incidents is complete, and can be read without
    // a lock, once this returns.
    core::Result<OpenedDevice> open(std::string name, std::uint32_t rate, std::uint32_t bits) {
        DeviceOpenTimings t;
        // Three waits allow four tries in all, the first one and one after each wait. They are 1
        // ms long to keep the busy cases quick.
        t.in_use_waits = {1ms, 1ms, 1ms};
        return boost::asio::co_spawn(
                   runtime.io(),
                   open_exclusive_device(
                       runtime, devices, {std::move(name), rate, bits, {}, {}}, t,
                       [this](std::string_view trigger) { incidents.emplace_back(trigger); }),
                   boost::asio::use_future)
            .get();
    }
    // Declared first and so destroyed last, after the devices and the incident list that the
    // coroutine refers to.
    core::Runtime runtime{"open-test", 1, 1};
    test::FakeDevices devices;
    std::vector<std::string> incidents;  // the incident uploads asked for
};

// The fake accepts only the listed formats, so the rung that opens shows how far down the ladder
// the walk went. For 16-bit content on a device with Int24Packed alone, pcm16, pcm16plain and
// pcm24in32 are refused first, and the device then runs at 24 valid bits.
TEST_F(DeviceOpen, FirstAcceptedRungAtTheContentRateWins) {
    struct Case {
        std::set<K> formats;
        std::uint32_t bits;
        std::string rung;
        K format;
        std::uint32_t valid_bits;
        // Bytes per stereo frame, two containers each: 2 * 2 = 4 for Int16, 2 * 3 = 6 for packed
        // 24 and 2 * 4 = 8 for the 32-bit containers.
        std::uint16_t block;
    };
    const std::vector<Case> cases = {
        {{K::Int16, K::Int24In32}, 16, "pcm16", K::Int16, 16, 4},
        {{K::Int16, K::Int24In32}, 24, "pcm24in32", K::Int24In32, 24, 8},
        {{K::Int24Packed}, 16, "pcm24packed", K::Int24Packed, 24, 6},
        {{K::Float32}, 24, "float32", K::Float32, 32, 8},
    };
    for (const auto& c : cases) {
        devices.script.formats = c.formats;
        auto o = open("test dac", 96000, c.bits);  // by name, case aside
        ASSERT_TRUE(o) << o.error().message;
        EXPECT_EQ(o->rung, c.rung);
        EXPECT_EQ(o->format, c.format);
        EXPECT_EQ(o->bit_depth, c.valid_bits);
        EXPECT_EQ(o->block_align, c.block);
        EXPECT_EQ(o->sample_rate, 96000u);
        // 480 frames at 96000 Hz last 5 ms.
        EXPECT_EQ(o->buffer_frames, 480u);
    }
}

TEST_F(DeviceOpen, BusyForbiddenMissingAndRefusedDevicesAnswerTheirTexts) {
    struct Case {
        // Errors the device gives to successive opens, in order; once they are used up it opens.
        // Four EBUSY entries outlast the three waits, one does not. The single EACCES is answered
        // at once, since another try would have succeeded.
        std::deque<int> open_errors;
        std::string name;
        std::set<std::uint32_t> rates;
        std::string expect;  // empty: opens
    };
    const std::set<std::uint32_t> all{44100, 96000};
    // In the last case the device runs only at 48000 Hz while 44100 Hz is asked for, so the
    // layouts are refused for their rate. The expected text names the six rungs from pcm24in32 to
    // float32 and not the pcm16 ones.
    const std::vector<Case> cases = {
        // In use at first, free after the first wait.
        {{-EBUSY}, "Test DAC", all, ""},
        {{-EBUSY, -EBUSY, -EBUSY, -EBUSY},
         "Test DAC",
         all,
         "exclusive_device_busy: Device \"Test DAC\" is in use by another audio stream (ALSA: Device or "
         "resource busy). Stop other playback and retry. (44100Hz/24bit)"},
        {{-EACCES},
         "Test DAC",
         all,
         "exclusive_mode_not_allowed: Device does not allow exclusive ALSA access (ALSA: Permission denied) "
         "at 44100Hz/24bit."},
        {{}, "Other", all, "Device not found: Other"},
        {{},
         "Test DAC",
         {48000},
         "exclusive_format_unsupported: Format not supported in exclusive mode: 44100Hz/24bit "
         "(init:pcm24in32: Invalid argument, init:pcm24packed: Invalid argument, init:pcm24plain: Invalid "
         "argument, init:pcm32: Invalid argument, init:pcm32plain: Invalid argument, init:float32: Invalid "
         "argument)"},
    };
    for (const auto& c : cases) {
        devices.open_errors = c.open_errors;
        devices.script.rates = c.rates;
        auto o = open(c.name, 44100, 24);
        if (c.expect.empty()) {
            EXPECT_TRUE(o) << o.error().message;
        } else {
            // Stops the test here if the open succeeded, because there would be no error to read
            // below.
            ASSERT_FALSE(o);
            EXPECT_EQ(o.error().message, c.expect);
        }
    }
}

TEST_F(DeviceOpen, ConfigureFailingTwiceIsClassified) {
    // The rung is accepted, but configuring it fails, and the value stays set, so the second try
    // on a fresh open fails in the same way. Both results appear in the text.
    devices.script.configure_rc = -EINVAL;
    auto o = open("Test DAC", 44100, 16);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().message,
              "exclusive_format_unsupported: ALSA rejected the format 44100Hz 16-bit in 16 container (ALSA: "
              "Invalid argument; on a fresh open: Invalid argument)");
    // Two failed tries ask for one incident upload, not two.
    EXPECT_EQ(incidents, std::vector<std::string>{"exclusive_init_failed"});
}

// What each refusal of the chosen format tells the page: the code it parses,
// then ALSA's own words for both tries.
TEST(ConfigureFailure, NamesTheCodeAndAlsasErrorTexts) {
    const FormatRung rung{.name = "pcm24", .rate = 48000, .container_bits = 32, .valid_bits = 24};
    // Each pair holds the error of the first try, then that of the fresh open. The EIO and ENOSPC
    // case uses different values so that swapping them in the text would show.
    const std::pair<std::pair<int, int>, std::string> cases[] = {
        {{-EBUSY, -EBUSY},
         "exclusive_device_busy: the ALSA device \"hw:1\" is in use (ALSA: Device or resource busy; on a "
         "fresh "
         "open: Device or resource busy). Another program may be playing through it. Close the other audio "
         "app "
         "using this DAC, then retry — the device is in use."},
        {{-EIO, -ENOSPC},
         "exclusive_init_failed: ALSA could not configure the device \"hw:1\" (ALSA: Input/output error; on "
         "a "
         "fresh open: No space left on device)"},
    };
    for (const auto& [errs, text] : cases)
        EXPECT_EQ(classify_initialize_failure("hw:1", "IsFormatSupported", rung, errs.first, errs.second),
                  text);
}

}  // namespace
}  // namespace velmora::exclusive_audio
