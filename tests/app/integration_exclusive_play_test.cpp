// Exclusive playback on ALSA devices the test defines itself (no sound card
// here): a `file` PCM over `null` records every byte the device is given,
// a one-channel `multi` PCM refuses every stereo layout. FLACs made with sox
// are served on 127.0.0.1 and played through the dispatcher as the page
// does; what reached the device is compared with ffmpeg's decode.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "app/desktop_harness.hpp"
#include "app/desktop_playback.hpp"
#include "app/exclusive_alsa.hpp"
#include "app/exclusive_commands.hpp"
#include "app/page_call.hpp"
#include "commands/app_handle.hpp"
#include "commands/registry.hpp"
#include "core/runtime.hpp"
#include "exclusive_audio/output_device.hpp"
#include "library/sources/library_file_access.hpp"
#include "platform/audio_out/alsa_devices.hpp"
#include "proxy/local_server.hpp"
#include "shell/app_state_lock.hpp"
#include "shell/dispatcher.hpp"
#include "support/audio_fixtures.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::NoLibraryRoots;
using test::PageApp;

// The directory where the test's recording PCMs leave their bytes: out.raw for the ordinary
// output, dop.raw for the DoP one.
const fs::path& alsa_dir() {
    return test::exclusive_alsa_dir();
}

// Declared ahead because the fixture's dop_heard() uses it before its definition.
std::string audible_frames(const std::string& raw, std::size_t container, std::size_t width);

// Sends page commands through a real dispatcher to one DesktopPlayback, with `web` serving the
// audio files a test writes to its temporary root. Tests compare those files with what the ALSA
// devices recorded.
class IntegrationExclusivePlay : public ::testing::Test {
  protected:
    void SetUp() override {
        // Called for its effect, with the result dropped, before anything can open a device.
        alsa_dir();
        shell::AppState s;
        s.renderer_state = std::make_shared<renderers::RendererState>();
        renderers::Renderer out;  // the machine's own device as the registry shows it
        out.id = "local-native:0123456789abcdef";
        out.name = "Test Out";
        out.ip = "127.0.0.1";
        out.transport_type = renderers::Family::LocalNative;
        // The ALSA name behind the renderer's id: play_uri is given the id, while exclusive_play
        // is given this name directly.
        out.audio_device_id = "velmora_out";
        out.can_play = true;
        s.renderer_state->lock_or_terminate()->renderers[out.id] = out;
        // The same object is changed and stored again; address, family and can_play carry over to
        // the second renderer, and the first entry is a copy that stays as it was.
        out.id = "local-native:00000000000000d0";
        out.name = "DoP Out";
        out.audio_device_id = "velmora_dop";
        s.renderer_state->lock_or_terminate()->renderers[out.id] = out;
        state = std::make_shared<shell::AppStateLock>(std::move(s));
        page.manage(std::string(commands::kAppStateName), state);
        playback =
            std::make_shared<DesktopPlayback>(page, state, server, get_volume, file_gate, verified_formats);
        // The commands fetch the playback through the lambda when they need it, so the bindings do
        // not keep it alive themselves.
        bind_exclusive_commands(bindings, [this] { return playback; });
        bind_playback_commands(bindings, [this] { return playback; });
        bind_transport_commands(bindings, [this] { return playback; });
        web.route_prefix("GET", "/audio/", [this](const velmora::test::HttpServerRequest& r) {
            // "/audio/" is seven characters long, so "/audio/noise.dsf" becomes "noise.dsf" under
            // the temporary root. DSF files also go out as audio/flac, so the content type does
            // not tell the formats apart.
            const auto path = env.root() / r.path.substr(7);
            if (!fs::exists(path)) return velmora::test::HttpServerResponse::text(404, "missing");
            const auto bytes = velmora::test::read_bytes(path);
            return velmora::test::HttpServerResponse::file(
                r, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "audio/flac");
        });
    }
    void TearDown() override {
        // The proxy server is stopped while the playback built on it still exists; the members
        // themselves are then destroyed in reverse order of declaration.
        server.stop();
        playback.reset();
    }

    commands::Answer answer(std::string name, core::Json args = core::Json::object()) {
        auto fut = test::page_call(dispatcher, page, std::move(name), std::move(args));
        // A command that takes longer than 120 s is recorded as a failure, but get() still waits
        // for its answer.
        EXPECT_EQ(fut.wait_for(120s), std::future_status::ready);
        return fut.get();
    }
    core::Json state_now() { return core::Json::parse(answer("exclusive_get_state").text()); }
    // The state once playback ended (null when it never does).
    core::Json state_when_ended() {
        core::Json st;
        // The lambda keeps the state it has just tested, so the caller gets the very answer in
        // which `ended` was true and not a later one.
        const bool ended = velmora::test::eventually([&] {
            st = state_now();
            return st["ended"].get<bool>();
        });
        return ended ? st : core::Json();
    }
    // What the DoP DAC was given, once its device is closed.
    std::string dop_heard() {
        // Stopping closes the device, so the recording is complete before it is read. Container
        // and width are both 4: the words stay whole, and since the marker byte is not zero, no
        // DoP frame is mistaken for silence.
        EXPECT_EQ(answer("exclusive_stop").text(), "null");
        return audible_frames(velmora::test::read_text(alsa_dir() / "dop.raw"), 4, 4);
    }

    // Random samples over the whole range, none of them zero, so silence
    // the device was given around or between the audio can be told apart.
    // Returns the FLAC and its raw little-endian PCM.
    std::pair<fs::path, std::string> noise_flac(int rate, int bits) {
        const auto raw_path = env.root() / fmt::format("noise-{}-{}.raw", rate, bits);
        const auto path = env.root() / fmt::format("noise-{}-{}.flac", rate, bits);
        // Two channels of 1.5 s each make rate * 3 samples: at 44100 Hz that is 132300 samples, or
        // 66150 frames. The tests' expected 1.5 s duration and position come from here.
        const std::size_t width = static_cast<std::size_t>(bits) / 8,
                          samples = static_cast<std::size_t>(rate) * 3;
        std::string raw(samples * width, '\0');
        // A fixed seed mixed with the rate makes the noise the same on each run but different
        // between rates. The generator below needs a state other than zero, since zero would stay
        // zero.
        std::uint64_t x = 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(rate);
        for (std::size_t i = 0; i < samples; ++i) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::uint32_t v = static_cast<std::uint32_t>(x >> 11);
            // Looks at just the low bits that will be stored: with 16 bits, 0x10000 would be
            // written as zero although v is not zero. The shift needs `bits` below 32.
            if ((v & ((1u << bits) - 1)) == 0) v = 1;
            // Writes the lowest byte first, matching the --endian=little given to flac.
            for (std::size_t b = 0; b < width; ++b) raw[i * width + b] = static_cast<char>(v >> (8 * b));
        }
        std::ofstream(raw_path, std::ios::binary) << raw;
        // The raw file has no header, so flac must be told its layout. The encoding is lossless,
        // so `raw` is also what a correct decode must return.
        const auto r = velmora::test::run_tool(
            {"flac", "-s", "-f", "--force-raw-format", "--endian=little", "--sign=signed", "--channels=2",
             "--bps=" + std::to_string(bits), "--sample-rate=" + std::to_string(rate), "-o", path.string(),
             raw_path.string()});
        EXPECT_TRUE(r.ok()) << r.err;
        return {path, raw};
    }

    // Declaration order matters: later members are built on earlier ones, such as the dispatcher
    // on the runtime and bindings, and file_gate on roots. `web` is last, so it is destroyed
    // first, while the directory it serves still exists.
    velmora::test::TempEnv env;
    core::Runtime runtime{"exclusive-it-rt", 2, 4};
    PageApp page;
    commands::CommandBindings bindings;
    shell::Dispatcher dispatcher{runtime, bindings};
    std::shared_ptr<shell::AppStateLock> state;
    proxy::LocalServer server{runtime, test::any_port()};
    NoLibraryRoots roots;
    library::LibraryFileAccess file_gate{roots};
    upnp::GetVolumeSupport get_volume;
    exclusive_audio::VerifiedFormatStore verified_formats;
    std::shared_ptr<DesktopPlayback> playback;
    velmora::test::HttpServer web;
};

// Packed little-endian samples of `width` bytes from the device's containers
// of `container` bytes (the top bytes carry the sample), all-silent frames
// left out.
std::string audible_frames(const std::string& raw, std::size_t container, std::size_t width) {
    std::string packed;
    // With container 4 and width 3, the bytes 00 11 22 33 yield 11 22 33: the copy starts at
    // offset 4 - 3 = 1. An incomplete container at the end is left out.
    for (std::size_t at = 0; at + container <= raw.size(); at += container)
        packed.append(raw, at + container - width, width);
    std::string out;
    // Two samples make a stereo frame. A frame is dropped when both channels are zero, so one with
    // a single silent channel is kept.
    const std::size_t frame = 2 * width;
    for (std::size_t at = 0; at + frame <= packed.size(); at += frame) {
        std::string_view f(packed.data() + at, frame);
        if (f.find_first_not_of('\0') != std::string_view::npos) out.append(f);
    }
    return out;
}

// Follows the same noise through three stages: the generated PCM, ffmpeg's decode of the FLAC, and
// the bytes the device recorded. All three must agree at each rate.
TEST_F(IntegrationExclusivePlay, PlaysFlacBitForBitAtTheNegotiatedLayout) {
    struct Case {
        int rate;
        int bits;
        std::size_t container;  // bytes per sample on the device: pcm16, pcm24in32
        const char* ffmpeg_format;
    };
    const Case cases[] = {{44100, 16, 2, "s16le"}, {96000, 24, 4, "s24le"}, {192000, 24, 4, "s24le"}};
    // The state before anything has played. Comparing the whole text fixes the field names as well
    // as the default values.
    EXPECT_EQ(state_now().dump(),
              R"({"bit_depth":0,"channels":0,"dsd_output_mode":"none","duration_secs":0.0,"ended":false,)"
              R"("is_buffering":false,"is_playing":false,"playback_started":false,"position_secs":0.0,)"
              R"("sample_rate":0,"source_dsd_rate_hz":0,"stream_error":null})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const auto [flac, raw_source] = noise_flac(c.rate, c.bits);
        const auto reference = velmora::test::run_tool(
            {"ffmpeg", "-v", "error", "-i", flac.string(), "-f", c.ffmpeg_format, "-"});
        ASSERT_TRUE(reference.ok()) << reference.err;
        // Checks the fixture first, so a later mismatch points to playback and not to the
        // encoding. A plain comparison is used because ASSERT_EQ would print megabytes of binary
        // on failure.
        ASSERT_TRUE(reference.out == raw_source);
        const std::size_t width = c.bits / 8;

        const auto played = answer("exclusive_play", {{"deviceName", "velmora_out"},
                                                      {"url", web.url("/audio/" + flac.filename().string())},
                                                      {"sampleRate", c.rate},
                                                      {"bitDepth", c.bits}});
        ASSERT_TRUE(played.ok) << played.text();
        EXPECT_EQ(played.text(), "null");
        core::Json st;
        ASSERT_TRUE(velmora::test::eventually([&] {
            st = state_now();
            return st["ended"].get<bool>();
        }));
        EXPECT_FALSE(st["is_playing"].get<bool>());
        EXPECT_TRUE(st["playback_started"].get<bool>());
        EXPECT_EQ(st["sample_rate"], c.rate);
        EXPECT_EQ(st["bit_depth"], c.bits);
        EXPECT_EQ(st["channels"], 2);
        EXPECT_DOUBLE_EQ(st["duration_secs"].get<double>(), 1.5);
        EXPECT_DOUBLE_EQ(st["position_secs"].get<double>(), 1.5);
        EXPECT_TRUE(st["stream_error"].is_null());

        EXPECT_EQ(answer("exclusive_stop").text(), "null");  // closes the device: its file is complete
        EXPECT_FALSE(state_now()["playback_started"].get<bool>());
        const auto raw = velmora::test::read_text(alsa_dir() / "out.raw");
        // The recording must consist of whole stereo frames: 4 bytes for the 16-bit case, 8 for
        // the 24-bit ones.
        ASSERT_EQ(raw.size() % (2 * c.container), 0u);
        if (c.container == 4) {  // 24 bits in the top of 32: the low byte stays zero
            for (std::size_t i = 0; i < raw.size(); i += 4) ASSERT_EQ(raw[i], '\0') << i;
        }
        const auto heard = audible_frames(raw, c.container, width);
        // The sizes agree only if the recording holds this round's audio alone, with no frame lost
        // or repeated. Checked before the content because a size difference is readable in the
        // failure text.
        ASSERT_EQ(heard.size(), reference.out.size());
        EXPECT_TRUE(heard == reference.out);
    }
}

TEST_F(IntegrationExclusivePlay, BusyRefusedAndIdleCommandsAnswerTheirTexts) {
    const auto flac = noise_flac(44100, 16).first;
    // Has no deviceName; the refusals below fill it in on a copy, so they differ in the device
    // alone.
    const core::Json play{
        {"url", web.url("/audio/" + flac.filename().string())}, {"sampleRate", 44100}, {"bitDepth", 16}};

    // Another opener holds the device.
    exclusive_audio::AlsaOutputDevices other(exclusive_audio::default_claim_dir());
    int err = 0;
    auto held = other.open("velmora_out", err);
    ASSERT_TRUE(held) << err;
    auto args = play;
    args["deviceName"] = "velmora_out";
    auto a = answer("exclusive_play", args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value.get<std::string>(),
              "exclusive_device_busy: Device \"velmora_out\" is in use by another audio stream (ALSA: "
              "Device or resource busy). Stop other playback and retry. (44100Hz/16bit)");
    // Releases the device, so the following refusals come from their own devices and not from this
    // one.
    held.reset();

    args["deviceName"] = "velmora_mono";
    a = answer("exclusive_play", args);
    EXPECT_FALSE(a.ok);
    // The one-channel device turns down every stereo layout listed, and the text names each with
    // its ALSA error, so the order of the list is fixed too.
    EXPECT_EQ(a.value.get<std::string>(),
              "exclusive_format_unsupported: Format not supported in exclusive mode: 44100Hz/16bit "
              "(init:pcm24in32: Invalid argument, init:pcm24packed: Invalid argument, init:pcm24plain: "
              "Invalid argument, init:pcm32: Invalid argument, init:pcm32plain: Invalid argument, "
              "init:float32: Invalid argument)");

    args["deviceName"] = "velmora_none";
    a = answer("exclusive_play", args);
    EXPECT_EQ(a.value.get<std::string>(), "Device not found: velmora_none");

    // Nothing plays: pause and resume refuse, stop succeeds.
    EXPECT_EQ(answer("exclusive_pause").value, "No active exclusive playback");
    // Three plays have been refused by now, so this also shows that a failed play leaves no active
    // playback behind.
    EXPECT_EQ(answer("exclusive_resume").value, "No active exclusive playback");
    EXPECT_EQ(answer("exclusive_stop").text(), "null");

    // The device list: the described PCM, classified by its name.
    EXPECT_EQ(
        answer("get_audio_output_devices").text(),
        R"([{"id":"Velmora Test DAC","name":"Velmora Test DAC","is_default":false,"transport_type":"unknown",)"
        R"("manufacturer":"","uid":"","is_likely_dac":true}])");

    // The named DAC is not in the device list above, so what is known of it comes from its name
    // alone.
    EXPECT_EQ(
        answer("get_dac_capability", {{"deviceName", "Topping E50"}}).text(),
        R"({"dop_support":true,"known":true,"max_dsd_rate":"DSD256","native_usb_dsd":false,"vendor":"Topping",)"
        R"("windows_exclusive_dop":true})");

    // The settings commands of the same family.
    EXPECT_EQ(answer("set_exclusive_mode", {{"deviceId", "x"}, {"enable", false}}).text(), "false");
    // Read before and after the change, so both the default and the stored value are shown.
    EXPECT_EQ(answer("get_force_pcm_for_dsd").text(), "false");
    EXPECT_EQ(answer("set_force_pcm_for_dsd", {{"enabled", true}}).text(), "null");
    EXPECT_EQ(answer("get_force_pcm_for_dsd").text(), "true");
    // The device is not listed on this machine, so no driver is found and the maker's page is
    // picked from the name.
    EXPECT_EQ(
        answer("check_usb_driver_status", {{"deviceName", "Topping D90"}}).text(),
        R"({"driver_name":null,"has_driver":false,"needs_install":true,"vendor_url":"https://www.toppingaudio.com/download"})");
}

TEST_F(IntegrationExclusivePlay, HardwareFormatsAreProbedOnTheDeviceOrFallBackWhileItIsHeld) {
    // The file PCM over null takes every stereo candidate of the ladders.
    const auto all =
        core::Json::parse(answer("get_device_hardware_formats", {{"deviceId", "velmora test dac"}}).text());
    EXPECT_EQ(all["source"], "alsa_exclusive (34 formats probed)");
    // The maximum counts PCM rates alone: the last DSD entry below is listed at 1411200 Hz, which
    // is higher.
    EXPECT_EQ(all["max_sample_rate"], 768000.0);
    EXPECT_EQ(all["max_bit_depth"], 32);
    ASSERT_EQ(all["formats"].size(), 34u);
    EXPECT_EQ(all["formats"][0].dump(),
              R"({"bit_depth":16,"channels":2,"format_type":"pcm","sample_rate":44100.0})");
    // DSD512 runs at 512 * 44100 = 22579200 Hz. DoP carries 16 of those bits in a 24-bit sample
    // per channel, so its frame rate is 22579200 / 16 = 1411200.
    EXPECT_EQ(
        all["formats"][33].dump(),
        R"({"bit_depth":24,"channels":2,"dsd_rate":"DSD512","format_type":"dsd","sample_rate":1411200.0})");

    // A player holds it: the device layer lists nothing here (no sound
    // card), so the one default answers.
    exclusive_audio::AlsaOutputDevices other(exclusive_audio::default_claim_dir());
    int err = 0;
    auto held = other.open("velmora_out", err);
    ASSERT_TRUE(held) << err;
    // The source reads "alsa" here and "alsa_exclusive" after a probe, which tells the two ways
    // apart.
    EXPECT_EQ(answer("get_device_hardware_formats", {{"deviceId", "Velmora Test DAC"}}).text(),
              R"({"formats":[{"sample_rate":48000.0,"bit_depth":16,"channels":2,"format_type":"pcm"}],)"
              R"("max_sample_rate":48000.0,"max_bit_depth":16,"source":"alsa"})");
    held.reset();

    // A name that matches no device is an error and does not get the default that a busy device
    // gets.
    const auto missing = answer("get_device_hardware_formats", {{"deviceId", "Studio Monitor"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "Device not found: Studio Monitor");
}

// Enters through the renderer's id instead of a device name, yet exclusive_get_state reports on
// it, so both ways lead to the same engine.
TEST_F(IntegrationExclusivePlay, LocalNativeRendererPlaysThroughPlayUriAndTakesTransportControls) {
    const auto [flac, raw] = noise_flac(44100, 16);
    const core::Json id{{"rendererId", "local-native:0123456789abcdef"}};
    const auto played = answer("play_uri", {{"rendererId", "local-native:0123456789abcdef"},
                                            {"uri", web.url("/audio/" + flac.filename().string())},
                                            {"title", "T"},
                                            {"artist", "A"},
                                            {"album", "B"},
                                            {"formatId", 6},
                                            {"durationSecs", 2}});
    ASSERT_TRUE(played.ok) << played.text();
    ASSERT_TRUE(velmora::test::eventually([&] { return state_now()["ended"].get<bool>(); }));
    // The page announced 2 s, but the position ends at 1.5 s, so it follows the audio itself.
    EXPECT_EQ(state_now()["position_secs"].get<double>(), 1.5);
    // The engine stays until stopped: pause and resume reach it.
    EXPECT_EQ(answer("pause", id).text(), "null");
    EXPECT_FALSE(state_now()["is_playing"].get<bool>());
    EXPECT_EQ(answer("play", id).text(), "null");
    // is_playing was already false once the track ended, so it is this change to true that shows
    // the transport commands reach the engine.
    EXPECT_TRUE(state_now()["is_playing"].get<bool>());
    EXPECT_EQ(answer("stop", id).text(), "null");
    EXPECT_FALSE(state_now()["playback_started"].get<bool>());
    // After the stop there is no engine left, and the renderer's pause gives the same refusal as
    // exclusive_pause.
    EXPECT_EQ(answer("pause", id).value, "No active exclusive playback");
    // Read after the extra pause and play, so it also shows that these put no further audible
    // frame on the device. 16-bit samples fill their 2-byte containers.
    const auto heard = audible_frames(velmora::test::read_text(alsa_dir() / "out.raw"), 2, 2);
    EXPECT_TRUE(heard == raw);
}

// A stereo DSD64 DSF of `groups` blocks per channel, each channel's bytes
// in file order.
struct Dsf {
    std::string file;
    // Each channel before it is cut into blocks, so the expected DoP words can be worked out
    // without parsing the file.
    std::string left, right;
};
Dsf dsf_of(std::size_t groups, bool noise) {
    // Nine groups give 9 * 4096 = 36864 bytes per channel, or 294912 one-bit samples: about 0.104
    // s at 2822400 Hz.
    const std::size_t block = 4096, bytes = block * groups;
    Dsf d;
    std::uint64_t x = 0x2545F4914F6CDD1Dull;
    auto next = [&] {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        // The constant variant sets every bit, the largest value DSD can express, so its decimated
        // level is known beforehand.
        return noise ? static_cast<char>(x >> 24) : '\xFF';
    };
    for (std::size_t i = 0; i < bytes; ++i) d.left.push_back(next()), d.right.push_back(next());
    // Appends the low n bytes of v, lowest first, as DSF stores its numbers.
    auto le = [&](std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) d.file.push_back(static_cast<char>(v >> (8 * i)));
    };
    d.file = "DSD ";
    // The second number is the whole file's size, made of the three chunk headers and both
    // channels: with nine groups, 92 + 73728 = 73820. The zero after it means there is no
    // metadata.
    le(28, 8), le(28 + 52 + 12 + 2 * bytes, 8), le(0, 8);
    d.file += "fmt ";
    // The single bit per sample also tells the reader that the earliest bit is the lowest in each
    // byte, which is why dop_words() reverses the bytes. The sample count is per channel, and
    // since the blocks are full, no padding has to be left out.
    le(52, 8), le(1, 4), le(0, 4), le(2, 4), le(2, 4), le(2822400, 4), le(1, 4), le(bytes * 8, 8),
        le(block, 4), le(0, 4);
    d.file += "data";
    // The chunk size includes its own 12-byte header.
    le(12 + 2 * bytes, 8);
    // The channels alternate by whole blocks, 4096 bytes of left and then 4096 of right, not byte
    // by byte.
    for (std::size_t g = 0; g < groups; ++g)
        d.file.append(d.left, g * block, block).append(d.right, g * block, block);
    return d;
}

// Mirrors the bits of a byte: bit i moves to bit 7 - i, so 0x06 becomes 0x60. DSF keeps the
// earliest bit lowest, while DoP sends it highest.
std::uint8_t reversed(char c) {
    std::uint8_t b = static_cast<std::uint8_t>(c), r = 0;
    for (int i = 0; i < 8; ++i) r = static_cast<std::uint8_t>(r | (((b >> i) & 1) << (7 - i)));
    return r;
}

// What a DoP DAC must receive on 32-bit words: per frame and channel the
// marker (0x05, 0xFA, ...) over the next two DSD bytes, earliest bit first,
// in the top 24 bits.
std::string dop_words(const Dsf& d) {
    std::string out;
    // A frame takes two bytes, 16 DSD bits, per channel, so the frame rate is 2822400 / 16 =
    // 176400 Hz. 36864 bytes per channel give 18432 frames of 8 bytes.
    for (std::size_t i = 0; 2 * i + 1 < d.left.size(); ++i) {
        // Changes with the frame and not with the channel, so both words of a frame carry the same
        // marker.
        const char marker = i % 2 == 0 ? '\x05' : '\xFA';
        for (const std::string* ch : {&d.left, &d.right}) {
            // The words are little-endian, so they are built from the bottom up: the zero byte,
            // the later DSD byte, the earlier one, and the marker on top.
            out.push_back('\0');
            out.push_back(static_cast<char>(reversed((*ch)[2 * i + 1])));
            out.push_back(static_cast<char>(reversed((*ch)[2 * i])));
            out.push_back(marker);
        }
    }
    return out;
}

TEST_F(IntegrationExclusivePlay, DsdPlaysBitExactOverDopOnADacThatTakesItAndDecimatedWhenPcmIsForced) {
    const auto noise = dsf_of(9, true);
    std::ofstream(env.root() / "noise.dsf", std::ios::binary) << noise.file;
    // Stored before the first play, so the device already counts as verified for DSD64 over DoP at
    // the 176400 Hz carrier rate.
    ASSERT_TRUE(verified_formats.save({"name:velmora_dop", 176400, 24, "dop", std::nullopt, "DSD64"}));
    auto a = answer("exclusive_play", {{"deviceName", "velmora_dop"},
                                       {"url", web.url("/audio/noise.dsf")},
                                       {"sampleRate", 2822400},
                                       {"bitDepth", 24}});
    ASSERT_TRUE(a.ok) << a.text();
    // Must come before dop_heard(), whose stop would otherwise cut the track short.
    auto st = state_when_ended();
    EXPECT_EQ(st["dsd_output_mode"], "dop");
    EXPECT_EQ(st["source_dsd_rate_hz"], 2822400);
    EXPECT_EQ(st["sample_rate"], 176400);
    EXPECT_EQ(st["bit_depth"], 24);
    const auto expected = dop_words(noise);
    auto heard = dop_heard();
    ASSERT_EQ(heard.size(), expected.size());
    EXPECT_TRUE(heard == expected);

    // The same file through play_uri to the DAC as a local-native renderer.
    a = answer("play_uri", {{"rendererId", "local-native:00000000000000d0"},
                            {"uri", web.url("/audio/noise.dsf")},
                            {"title", "T"},
                            {"artist", "A"},
                            {"album", "B"},
                            {"formatId", 6},
                            {"durationSecs", 1}});
    ASSERT_TRUE(a.ok) << a.text();
    // This request names no sample rate or bit depth, yet it must lead to the same DoP output,
    // byte for byte.
    EXPECT_EQ(state_when_ended()["dsd_output_mode"], "dop");
    heard = dop_heard();
    ASSERT_EQ(heard.size(), expected.size());
    EXPECT_TRUE(heard == expected);

    // 0.1 s of all ones, forced to PCM: decimated it settles at full scale.
    const auto ones = dsf_of(9, false);
    std::ofstream(env.root() / "ones.dsf", std::ios::binary) << ones.file;
    EXPECT_EQ(answer("set_force_pcm_for_dsd", {{"enabled", true}}).text(), "null");
    // Asks for 44100 Hz, but the state below reports 352800 = 2822400 / 8, so the output rate
    // follows from the DSD source.
    a = answer("exclusive_play", {{"deviceName", "velmora_out"},
                                  {"url", web.url("/audio/ones.dsf")},
                                  {"sampleRate", 44100},
                                  {"bitDepth", 24}});
    ASSERT_TRUE(a.ok) << a.text();
    st = state_when_ended();
    EXPECT_EQ(st["dsd_output_mode"], "decimated_pcm");
    EXPECT_EQ(st["source_dsd_rate_hz"], 2822400);
    EXPECT_EQ(st["sample_rate"], 352800);
    EXPECT_EQ(answer("exclusive_stop").text(), "null");
    // 32-bit content opens the 24-in-32 layout first; full scale once the filter has filled.
    const auto pcm = audible_frames(velmora::test::read_text(alsa_dir() / "out.raw"), 4, 4);
    // Decimation by 8 turns one DSD byte per channel into one PCM sample, so there are as many
    // frames as left has bytes: 36864 frames * 2 channels * 4 bytes = 294912.
    ASSERT_EQ(pcm.size(), 2u * 4 * ones.left.size());
    // The last frame holds 0x7FFFFF00 in both channels, the highest 24-bit value in the top of 32
    // bits. The explicit length 8 is needed because the literal contains zero bytes.
    EXPECT_EQ(pcm.substr(pcm.size() - 8), std::string("\0\xFF\xFF\x7F\0\xFF\xFF\x7F", 8));
}

// Gives the device listing directly to usb_driver_status(), so the result does not depend on the
// sound cards of the machine.
TEST(UsbDriverStatus, ListedDevicesHaveTheirCardsDriverOthersPointToTheirMaker) {
    struct Case {
        std::string name;
        std::vector<ListedOutput> listed;
        std::string expect;
    };
    const std::string none =
        R"({"driver_name":null,"has_driver":false,"needs_install":true,"vendor_url":null})";
    // A listed device counts as having a driver even when the driver's name is unknown, as in the
    // row with the empty name. An unlisted one needs an install, with a link if its name contains
    // a known maker. The name that holds two makers gets one link.
    const std::vector<Case> cases = {
        {"Topping D90",
         {{"Topping D90: USB Audio", "snd-usb-audio"}},
         R"({"driver_name":"snd-usb-audio","has_driver":true,"needs_install":false,"vendor_url":null})"},
        {"HDA Intel PCH",
         {{"HDA Intel PCH: HDMI 0", "snd_hda_intel"}},
         R"({"driver_name":"snd_hda_intel","has_driver":true,"needs_install":false,"vendor_url":null})"},
        {"",
         {{"Any: USB", std::nullopt}},
         R"({"driver_name":null,"has_driver":true,"needs_install":false,"vendor_url":null})"},
        {"Gadget", {}, none},
        {"iFi FiiO hybrid",
         {},
         R"({"driver_name":null,"has_driver":false,"needs_install":true,"vendor_url":"https://ifi-audio.com/download-hub/"})"},
        {"FiiO K5",
         {},
         R"({"driver_name":null,"has_driver":false,"needs_install":true,"vendor_url":"https://www.fiio.com/driver"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(usb_driver_status(c.name, c.listed).dump(), c.expect) << c.name;
}

// The driver is the one sysfs links the card to.
TEST(SoundCardDriver, IsReadFromTheCardsSysfsLink) {
    velmora::test::TempEnv env;
    // An imitation of the sysfs tree, passed as the root, so the machine's real cards play no
    // part.
    const auto sys = env.root() / "sys";
    for (auto [card, driver] : {std::pair{"0", "snd_hda_intel"}, std::pair{"1", "snd-usb-audio"}}) {
        const auto device = sys / "class" / "sound" / (std::string("card") + card) / "device";
        std::filesystem::create_directories(device);
        // The link's target is not created, so the driver's name has to come from the link itself
        // and not from anything behind it.
        std::filesystem::create_directory_symlink(sys / "bus" / "drivers" / driver, device / "driver");
    }
    // Card 2 has no entry, so there is no driver. "../1" is not a card number and must not be
    // followed as a path, and the plughw form gets no answer although card 1 exists.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"hw:0,3", "snd_hda_intel"}, {"hw:1,0", "snd-usb-audio"},  {"hw:2,0", std::nullopt},
        {"hw:../1,0", std::nullopt}, {"plughw:1,0", std::nullopt},
    };
    for (const auto& [id, driver] : cases) EXPECT_EQ(platform::sound_card_driver(id, sys), driver) << id;
}

}  // namespace
}  // namespace velmora::app
