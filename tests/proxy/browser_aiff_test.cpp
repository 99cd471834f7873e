// The page's AIFF and AIFC played through the stream proxy arrive as WAV
// whose samples are the ones sox makes of the same file: 8-bit (signed in
// AIFF, unsigned in WAV), 16-bit big-endian, AIFC "NONE" and "sowt", and a
// file whose sound data starts after an SSND offset.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "proxy/aiff_browser.hpp"
#include "proxy/proxy_fixture.hpp"
#include "proxy/sessions.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"

namespace velmora::proxy {
namespace {
namespace fs = std::filesystem;

using velmora::test::read_text;
using velmora::test::wav_chunks;

// Moves the sound data `pad` bytes further into the file through the SSND offset field.
void add_ssnd_offset(const fs::path& p, std::uint32_t pad) {
    std::string f = read_text(p);
    const auto at = f.find("SSND");
    ASSERT_NE(at, std::string::npos);
    auto be32 = [&](std::size_t i) {
        return (std::uint32_t(static_cast<unsigned char>(f[i])) << 24) |
               (std::uint32_t(static_cast<unsigned char>(f[i + 1])) << 16) |
               (std::uint32_t(static_cast<unsigned char>(f[i + 2])) << 8) |
               static_cast<unsigned char>(f[i + 3]);
    };
    auto put = [&](std::size_t i, std::uint32_t v) {
        for (int k = 0; k < 4; ++k) f[i + k] = static_cast<char>((v >> (24 - 8 * k)) & 0xFF);
    };
    put(at + 4, be32(at + 4) + pad);
    put(4, be32(4) + pad);
    put(at + 8, pad);
    f.insert(at + 16, std::string(pad, '\x5A'));
    std::ofstream(p, std::ios::binary | std::ios::trunc) << f;
}

struct Case {
    std::string name;
    std::vector<std::string> make;  // the command that writes {out}
    std::uint32_t ssnd_pad = 0;
};

TEST(IntegrationBrowserAiff, RewrapSamplesEqualSoxConversion) {
    velmora::test::TempEnv env;
    const auto& srv = test::server();
    const std::vector<Case> cases = {
        {"pcm8.aiff",
         {"sox", "-n", "-b", "8", "-e", "signed", "-c", "2", "-r", "22050", "{out}", "synth", "0.5", "sine",
          "300", "sine", "500"}},
        {"pcm16.aiff",
         {"sox", "-n", "-b", "16", "-c", "2", "-r", "44100", "{out}", "synth", "0.5", "sine", "440"}},
        {"pcm24.aif",
         {"sox", "-n", "-b", "24", "-c", "1", "-r", "48000", "{out}", "synth", "0.3", "sine", "1000"}},
        {"none16.aifc",
         {"sox", "-n", "-b", "16", "-e", "signed", "-c", "2", "-r", "44100", "-t", "aifc", "{out}", "synth",
          "0.5", "sine", "440"}},
        {"none8.aifc",
         {"sox", "-n", "-b", "8", "-e", "signed", "-c", "1", "-r", "8000", "-t", "aifc", "{out}", "synth",
          "0.5", "sine", "440"}},
        {"sowt16.aifc",
         {"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
          "sine=frequency=440:duration=0.5:sample_rate=44100", "-ac", "2", "-c:a", "pcm_s16le", "-f", "aiff",
          "{out}"}},
        {"offset16.aiff",
         {"sox", "-n", "-b", "16", "-c", "2", "-r", "44100", "{out}", "synth", "0.5", "sine", "660"},
         40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path src = env.root() / c.name;
        auto argv = c.make;
        for (auto& a : argv)
            if (a == "{out}") a = src.string();
        auto made = velmora::test::run_tool(argv);
        ASSERT_EQ(made.exit_code, 0) << made.err;
        if (c.ssnd_pad) add_ssnd_offset(src, c.ssnd_pad);
        const fs::path ref = env.root() / (c.name + ".sox.wav");
        auto converted = velmora::test::run_tool({"sox", src.string(), ref.string()});
        ASSERT_EQ(converted.exit_code, 0) << converted.err;

        auto url = register_local_file_stream(*srv.sessions, srv.keys(), srv.local->primary_lan(),
                                              srv.local->network_session_watch(), src.string(), "", srv.port,
                                              StreamConsumer::Browser, std::nullopt);
        ASSERT_TRUE(url) << url.error().text();
        auto got = test::curl({}, *url);
        ASSERT_EQ(got.status, 200) << got.headers;
        EXPECT_NE(got.headers.find("Content-Type: audio/wav"), std::string::npos);
        const auto ours = wav_chunks(got.body);
        const auto theirs = wav_chunks(read_text(ref));
        // sox tags 24-bit as the extensible format; the rest of fmt is the same.
        ASSERT_EQ(ours.fmt.size(), 16u);
        EXPECT_EQ(ours.fmt.substr(0, 2), std::string("\x01\x00", 2));
        EXPECT_EQ(ours.fmt.substr(2), theirs.fmt.substr(2));
        ASSERT_FALSE(theirs.data.empty());
        EXPECT_TRUE(ours.data == theirs.data) << ours.data.size() << " vs " << theirs.data.size();

        // Any byte range is the same slice of that body, a sample split by its edges included.
        const std::size_t from = 45, to = 45 + 1001;
        auto part =
            test::curl({"-H", "Range: bytes=" + std::to_string(from) + "-" + std::to_string(to)}, *url);
        ASSERT_EQ(part.status, 206) << part.headers;
        EXPECT_TRUE(part.body == got.body.substr(from, to - from + 1));
    }
}

TEST(BrowserAiffHeader, RefusesWhatIsNoAiff) {
    velmora::test::TempEnv env;
    const auto bad = env.root() / "bad.aiff";
    std::ofstream(bad, std::ios::binary) << "RIFF0000WAVEfmt ";
    EXPECT_EQ(parse_aiff_header(bad.string()).error().text(), "not FORM");
    std::ofstream(bad, std::ios::binary | std::ios::trunc) << "FORM0000WAVE";
    EXPECT_EQ(parse_aiff_header(bad.string()).error().text(), "unsupported FORM type");
    EXPECT_EQ(parse_aiff_header((env.root() / "gone.aiff").string()).error().text(),
              "No such file or directory (os error 2)");
}

// A minimal AIFF: COMM with `rate` as an 80-bit float, then a short SSND.
std::string aiff_with_rate(std::uint64_t rate) {
    auto be = [](std::uint64_t v, int bytes) {
        std::string out;
        for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
        return out;
    };
    std::string ext(10, '\0');
    if (rate > 0) {
        const int msb = 63 - __builtin_clzll(rate);
        ext = be(16383 + msb, 2) + be(rate << (63 - msb), 8);
    }
    const std::string comm = "COMM" + be(18, 4) + be(2, 2) + be(4, 4) + be(16, 2) + ext;
    const std::string ssnd = "SSND" + be(8 + 16, 4) + be(0, 4) + be(0, 4) + std::string(16, '\0');
    return "FORM" + be(4 + comm.size() + ssnd.size(), 4) + "AIFF" + comm + ssnd;
}

// A header claiming an absurd rate is refused at once, before any
// conversion could allocate for it.
TEST(BrowserAiffHeader, SampleRatesAboveWhatAudioUsesAreRefused) {
    velmora::test::TempEnv env;
    const auto file = env.root() / "rate.aiff";
    struct Case {
        std::uint64_t rate;
        std::string error;  // empty: accepted
    } cases[] = {
        {44'100, ""},
        {768'000, ""},
        {768'001, "unsupported sample rate 768001"},
        {999'999'999, "unsupported sample rate 999999999"},
        {0, "unusable sample rate"},
    };
    for (const auto& c : cases) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << aiff_with_rate(c.rate);
        auto info = parse_aiff_header(file.string());
        if (c.error.empty()) {
            ASSERT_TRUE(info) << c.rate << ": " << info.error().text();
            EXPECT_EQ(info->sample_rate, c.rate);
        } else {
            ASSERT_FALSE(info) << c.rate;
            EXPECT_EQ(info.error().text(), c.error);
        }
    }
}

}  // namespace
}  // namespace velmora::proxy
