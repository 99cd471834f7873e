// The shared test harnesses against the real tools they drive.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/http_client.hpp"
#include "support/audio_fixtures.hpp"
#include "support/netns.hpp"
#include "support/temp_env.hpp"

namespace velmora::test {
namespace {

// Compares only the first word of each line, because "ip netns list" may add "(id: N)" after a
// name. A plain search in the whole text would also accept a longer name that merely contains this
// one.
bool namespace_listed(const std::string& name) {
    const std::string list = run_tool({"ip", "netns", "list"}).out;
    std::size_t pos = 0;
    while (pos < list.size()) {
        const auto end = list.find('\n', pos);
        const std::string line = list.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // Without a space, find gives npos and substr keeps the whole line, so a name with no id
        // still matches.
        if (line.substr(0, line.find(' ')) == name) return true;
        // A last line without a newline has been compared by now; going on would set pos to npos +
        // 1, which is 0, and start over.
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return false;
}

TEST(IntegrationNetns, GmediarenderDescribes) {
    VELMORA_NETNS_OR_SKIP(ns);
    RendererOptions opts;
    opts.friendly_name = "Harness Renderer";
    auto renderer = ns.start_gmediarender(opts);
    ASSERT_TRUE(renderer) << renderer.error();
    EXPECT_EQ(renderer->description_url,
              "http://" + ns.ns_address() + ":" + std::to_string(renderer->port) + "/description.xml");

    core::HttpRequest req;
    req.url = renderer->description_url;
    // Bounds the wait, so a renderer that does not answer fails the test instead of hanging it.
    req.timeout = std::chrono::milliseconds(5000);
    auto resp = core::http_request(req);
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(resp->status, 200);
    const std::string& xml = resp->body;
    EXPECT_NE(xml.find("<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"),
              std::string::npos);
    EXPECT_NE(xml.find("urn:schemas-upnp-org:service:AVTransport:1"), std::string::npos);
    EXPECT_NE(xml.find("urn:schemas-upnp-org:service:RenderingControl:1"), std::string::npos);
    EXPECT_NE(xml.find("<friendlyName>Harness Renderer</friendlyName>"), std::string::npos);
    // The uuid reported by the harness must be the one the renderer announces, since UPnP control
    // points tell devices apart by UDN.
    EXPECT_NE(xml.find("<UDN>uuid:" + renderer->uuid + "</UDN>"), std::string::npos);
}

TEST(IntegrationNetns, TeardownRemovesNamespaceAndChildren) {
    // Copied out of the inner block, because ns is gone by the time the checks below need them.
    std::string name, host_if;
    pid_t pid = 0;
    {
        VELMORA_NETNS_OR_SKIP(ns);
        name = ns.name();
        host_if = ns.host_interface();
        pid = ns.run({"sleep", "600"}).pid();
        // Shows that the lookup can see the namespace while it exists; without this, the negative
        // check after teardown would also pass for a lookup that never matches.
        EXPECT_TRUE(namespace_listed(name));
    }
    EXPECT_FALSE(namespace_listed(name));
    EXPECT_FALSE(run_tool({"ip", "link", "show", host_if}).ok());
    // Signal 0 delivers nothing and only asks whether the process exists. An exited child that
    // nobody has waited for still answers 0, so teardown must reap the process as well as kill it.
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST(IntegrationNetns, ParallelHarnessesGetDistinctBlocks) {
    // Both harnesses stay alive to the end of the test, so the second has to pick its name and
    // addresses while the first still holds its own.
    VELMORA_NETNS_OR_SKIP(a);
    VELMORA_NETNS_OR_SKIP(b);
    EXPECT_NE(a.name(), b.name());
    EXPECT_NE(a.ns_address(), b.ns_address());
    // Each namespace only sees its own veth end.
    const ToolResult inside = run_tool({"ip", "-n", a.name(), "-o", "addr"});
    EXPECT_NE(inside.out.find(a.ns_address()), std::string::npos);
    EXPECT_EQ(inside.out.find(b.ns_address()), std::string::npos);
}

TEST(IntegrationAudioFixtures, FlacCarriesTagsAndPicture) {
    TempEnv env;
    const auto pic = make_png(env.root(), "cover", 32, 24);
    AudioSpec spec;
    spec.format = AudioFormat::Flac;
    spec.seconds = 0.5;
    spec.sample_rate = 96000;
    spec.bits = 24;
    spec.tags = {{"artist", "Ada"},
                 {"artist", "Grace"},
                 {"album", "Tests & Tones"},
                 {"track", "3"},
                 {"MUSICBRAINZ_ALBUMID", "8f9a4f2e-1c55-4c1b-8d3e-2b9a1e5f7c01"}};
    spec.picture = read_bytes(pic);
    const auto flac = make_audio(env.root(), "song", spec);

    const ToolResult tags = run_tool({"metaflac", "--export-tags-to=-", flac.string()});
    ASSERT_TRUE(tags.ok()) << tags.err;
    // Fixes three things at once: the two artists stay separate entries in the given order,
    // "track" is written under the Vorbis comment name TRACKNUMBER, and the ampersand arrives
    // unescaped.
    EXPECT_EQ(tags.out,
              "ARTIST=Ada\nARTIST=Grace\nALBUM=Tests & Tones\nTRACKNUMBER=3\n"
              "MUSICBRAINZ_ALBUMID=8f9a4f2e-1c55-4c1b-8d3e-2b9a1e5f7c01\n");

    const ToolResult info = run_tool({"metaflac", "--show-sample-rate", "--show-bps", flac.string()});
    // metaflac prints one value per line in the order of its options: sample rate, then bits per
    // sample.
    EXPECT_EQ(info.out, "96000\n24\n");

    const auto exported = env.root() / "exported.png";
    const ToolResult picture =
        run_tool({"metaflac", "--export-picture-to=" + exported.string(), flac.string()});
    ASSERT_TRUE(picture.ok()) << picture.err;
    // Compares whole files, so a picture that was re-encoded while embedding would fail even if it
    // looked the same.
    EXPECT_EQ(read_bytes(exported), read_bytes(pic));
}

TEST(IntegrationAudioFixtures, Mp3DurationAndTags) {
    TempEnv env;
    AudioSpec spec;
    spec.format = AudioFormat::Mp3;
    spec.seconds = 2.0;
    spec.tags = {{"title", "Probe"}, {"artist", "Fixture"}};
    const auto mp3 = make_audio(env.root(), "probe", spec);

    // With noprint_wrappers the output is bare key=value lines, and container tags carry the
    // prefix "TAG:".
    const ToolResult probe =
        run_tool({"ffprobe", "-v", "error", "-show_entries",
                  "format=duration:format_tags=title,artist:stream=codec_name,codec_type", "-of",
                  "default=noprint_wrappers=1", mp3.string()});
    ASSERT_TRUE(probe.ok()) << probe.err;
    const auto at = probe.out.find("duration=");
    ASSERT_NE(at, std::string::npos) << probe.out;
    // "duration=" is 9 characters long, so parsing starts right behind it and strtod stops at the
    // line end. The tolerance is needed because MP3 holds whole frames of 1152 samples, about 26
    // ms each at 44.1 kHz, plus encoder padding.
    EXPECT_NEAR(std::strtod(probe.out.c_str() + at + 9, nullptr), 2.0, 0.1);
    EXPECT_NE(probe.out.find("TAG:title=Probe"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("TAG:artist=Fixture"), std::string::npos) << probe.out;
}

// Every format the tools can make opens with the requested stream shape.
TEST(IntegrationAudioFixtures, EveryFormatHasRequestedShape) {
    TempEnv env;
    struct Case {
        AudioFormat format;
        bool alac;
        int rate, bits, channels;
        const char* codec;
    };
    // ffprobe is not asked for the bit depth; it shows only through the PCM codec names, such as
    // pcm_s24le for 24 bits little-endian. M4a appears twice because the alac flag picks between
    // two codecs in the same container.
    const Case cases[] = {
        {AudioFormat::Flac, false, 44100, 16, 2, "flac"},
        {AudioFormat::Wav, false, 48000, 24, 1, "pcm_s24le"},
        {AudioFormat::Aiff, false, 44100, 16, 2, "pcm_s16be"},
        {AudioFormat::M4a, false, 44100, 16, 2, "aac"},
        {AudioFormat::M4a, true, 88200, 24, 2, "alac"},
        {AudioFormat::Ogg, false, 48000, 16, 2, "vorbis"},
        {AudioFormat::Mp3, false, 44100, 16, 1, "mp3"},
    };
    int n = 0;
    for (const Case& c : cases) {
        AudioSpec spec;
        spec.format = c.format;
        spec.alac = c.alac;
        spec.sample_rate = c.rate;
        spec.bits = c.bits;
        spec.channels = c.channels;
        spec.seconds = 0.3;
        if (c.format != AudioFormat::Flac) spec.tags = {{"album", "Shapes"}};
        // The counter keeps the names apart; the two M4a cases share a format and could otherwise
        // land on one file.
        const auto file = make_audio(env.root(), "f" + std::to_string(n++), spec);
        // The album is requested at container and at stream level, because Ogg keeps its comments
        // in the stream while the other containers report them for the file.
        const ToolResult probe =
            run_tool({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                      "stream=codec_name,sample_rate,channels:format_tags=album:stream_tags=album", "-of",
                      "default=noprint_wrappers=1", file.string()});
        ASSERT_TRUE(probe.ok()) << probe.err;
        // The newline in the pattern forces a full match: "channels=1" alone would also be found
        // in "channels=16".
        EXPECT_NE(probe.out.find(std::string("codec_name=") + c.codec + "\n"), std::string::npos)
            << probe.out;
        EXPECT_NE(probe.out.find("sample_rate=" + std::to_string(c.rate) + "\n"), std::string::npos)
            << probe.out;
        EXPECT_NE(probe.out.find("channels=" + std::to_string(c.channels) + "\n"), std::string::npos)
            << probe.out;
        if (c.format != AudioFormat::Flac) {
            EXPECT_NE(probe.out.find("album=Shapes"), std::string::npos) << file << "\n" << probe.out;
        }
    }
}

TEST(IntegrationAudioFixtures, PicturesEmbedInFormatsThatHoldThem) {
    TempEnv env;
    const auto cover = read_bytes(make_jpeg(env.root(), "cover", 20, 20));
    int n = 0;
    for (AudioFormat f : {AudioFormat::Flac, AudioFormat::Mp3, AudioFormat::M4a, AudioFormat::Aiff}) {
        AudioSpec spec;
        spec.format = f;
        spec.seconds = 0.3;
        spec.picture = cover;
        const auto file = make_audio(env.root(), "p" + std::to_string(n++), spec);
        // ffprobe presents an embedded cover as a video stream, hence the selection "v", and names
        // JPEG data mjpeg.
        const ToolResult probe = run_tool({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                           "stream=codec_name,width:stream_disposition=attached_pic", "-of",
                                           "default=noprint_wrappers=1", file.string()});
        ASSERT_TRUE(probe.ok()) << probe.err;
        EXPECT_NE(probe.out.find("codec_name=mjpeg\n"), std::string::npos) << file << "\n" << probe.out;
        EXPECT_NE(probe.out.find("width=20\n"), std::string::npos) << file << "\n" << probe.out;
        // This flag tells a cover picture from an actual video track.
        EXPECT_NE(probe.out.find("DISPOSITION:attached_pic=1"), std::string::npos) << file << "\n"
                                                                                   << probe.out;
    }
    AudioSpec wav;
    wav.format = AudioFormat::Wav;
    wav.picture = cover;
    // A picture that the format cannot take is an error, not silently left out.
    EXPECT_THROW(make_audio(env.root(), "nopic", wav), std::runtime_error);
}

TEST(IntegrationAudioFixtures, RunToolPassesArgumentsVerbatimAndInput) {
    // Shell metacharacters reach the program untouched: no shell in between.
    const ToolResult echo = run_tool({"printf", "%s|", "a b", "$(x)", ";"});
    // printf repeats its format for each argument, so the bars mark the argument borders. Had "a
    // b" been split, the output would begin "a|b|".
    EXPECT_EQ(echo.out, "a b|$(x)|;|");
    // 200,000 bytes exceed the usual 64 KiB pipe buffer on Linux. Input and output must therefore
    // move at the same time, or cat would block writing while the caller blocks feeding it.
    EXPECT_EQ(run_tool({"cat"}, std::string(200000, 'z')).out.size(), 200000u);
    EXPECT_EQ(run_tool({"sh", "-c", "exit 3"}).exit_code, 3);
    // A program that cannot be started is reported as exit code 127, the shell's convention for
    // "command not found", and not by an exception.
    EXPECT_EQ(run_tool({"velmora-no-such-tool"}).exit_code, 127);
}

}  // namespace
}  // namespace velmora::test
