// The stream producer against a server on 127.0.0.1: what a session learns
// of the source (rate, channels, bits, length), mono played on both
// channels, and the reason it gives up on a bad answer, a refused address,
// an oversized body, something that is not audio or too many channels.
#include "exclusive_audio/pcm_producer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "core/runtime.hpp"
#include "support/audio_fixtures.hpp"
#include "support/captured_log.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"

namespace velmora::exclusive_audio {
namespace {

namespace fs = std::filesystem;

// flac() encodes a file into the temporary directory, `web` serves that directory under /f/, and
// run() fetches from it and hands back the cells for the test to inspect.
class PcmProducer : public ::testing::Test {
  protected:
    void SetUp() override {
        web.route_prefix("GET", "/f/", [this](const velmora::test::HttpServerRequest& r) {
            // Cuts the "/f/" prefix, so "/f/src2.flac" becomes "src2.flac". The slash has to go
            // too, since appending an absolute path would replace the root.
            const auto path = env.root() / r.path.substr(3);
            if (!fs::exists(path)) return velmora::test::HttpServerResponse::text(404, "missing");
            const auto b = velmora::test::read_bytes(path);
            return velmora::test::HttpServerResponse::file(
                r, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), "audio/flac");
        });
    }
    // Runs the producer to its end over a ring large enough for the source.
    std::shared_ptr<EngineCells> run(const std::string& url, ProducerLimits limits = {}) {
        // Nothing reads the ring until the producer has returned, so it must hold the whole
        // source. The tests that play to the end need 6000 samples.
        auto cells = std::make_shared<EngineCells>(1 << 20);
        // Overrides whatever the caller's limits say, so a wait on a full ring stays short in
        // every case.
        limits.full_wait = std::chrono::milliseconds(1);
        // get() blocks the test thread until the coroutine ends on the runtime's io context, and
        // rethrows an exception that escapes it.
        boost::asio::co_spawn(runtime.io(), pcm_fetch_decode_producer(runtime, url, cells, limits),
                              boost::asio::use_future)
            .get();
        return cells;
    }
    fs::path flac(const std::string& name, int rate, int channels, int frames) {
        const auto raw = env.root() / (name + ".raw"), out = env.root() / (name + ".flac");
        std::string bytes(static_cast<std::size_t>(frames) * channels * 2, '\0');
        // Sets only the high byte of each little-endian 16-bit sample, giving 256, 512 and so on
        // up to 25600 before it repeats. No sample is zero, so lost or shifted audio can't pass
        // for silence.
        for (std::size_t i = 0; i < bytes.size(); i += 2) bytes[i + 1] = static_cast<char>(1 + (i / 2) % 100);
        std::ofstream(raw, std::ios::binary) << bytes;
        // Raw input has no header, so byte order, sign, width, channels and rate must all be given
        // and agree with the bytes written above.
        const auto r = velmora::test::run_tool({"flac", "-s", "-f", "--force-raw-format", "--endian=little",
                                                "--sign=signed", "--channels=" + std::to_string(channels),
                                                "--bps=16", "--sample-rate=" + std::to_string(rate), "-o",
                                                out.string(), raw.string()});
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_TRUE(r.ok()) << r.err;
        return out;
    }

    // Declared before `web`, whose handler reads env.root(), so the server is destroyed first.
    velmora::test::TempEnv env;
    core::Runtime runtime{"producer-test", 1, 2};
    velmora::test::HttpServer web;
};

TEST_F(PcmProducer, PublishesTheSourceFormatAndPlaysMonoOnBothChannels) {
    struct Case {
        int channels;
        std::uint32_t rate;
    };
    for (const Case c : {Case{2, 48000}, Case{1, 88200}}) {
        const auto f = flac("src" + std::to_string(c.channels), static_cast<int>(c.rate), c.channels, 3000);
        auto cells = run(web.url("/f/" + f.filename().string()));
        EXPECT_TRUE(cells->producer_done.load());
        EXPECT_FALSE(cells->producer_failed.load());
        EXPECT_FALSE(cells->buffering.load());
        EXPECT_EQ(cells->sample_rate.load(), c.rate);
        EXPECT_EQ(cells->channels.load(), 2u);
        EXPECT_EQ(cells->bit_depth.load(), 16u);
        // Counts samples after mono is doubled: 3000 frames give 6000 for both sources, and
        // `channels` reads 2 even for the mono one.
        EXPECT_EQ(cells->total_samples.load(), 6000u);
        std::vector<float> out(6000);
        ASSERT_EQ(cells->ring.read_some(out), 6000u);
        for (std::size_t i = 0; i < 6; i += 2) {
            // Works out the source sample behind output frame i / 2. For i = 4, stereo gives 1 + 4
            // = 5 and mono 1 + 2 = 3, so 1280 / 32768 and 768 / 32768. Dividing by a power of two
            // is exact, so the floats can be compared directly.
            const int first = 1 + static_cast<int>(i / 2 * c.channels) % 100;
            EXPECT_EQ(out[i], static_cast<float>(first * 256) / 32768.0f);
            if (c.channels == 1) {
                EXPECT_EQ(out[i + 1], out[i]);
            }
        }
    }
}

TEST_F(PcmProducer, GivesUpWithTheReasonLogged) {
    std::ofstream(env.root() / "page.txt") << "<html>not audio</html>";
    const auto six = flac("six", 48000, 6, 1000);
    ProducerLimits small;
    // The "big" file has to stay above 1000 bytes even after compression for this limit to
    // trigger.
    small.max_body = 1000;
    const auto big = flac("big", 48000, 2, 10000);
    struct Case {
        std::string url;
        ProducerLimits limits;
        std::string line;
        std::optional<std::string> stream_error;
    };
    // Only the unsupported channel count also sets the session's error; the other reasons reach
    // just the log. The "Probe: " line is a prefix, matched without the text that follows it.
    const std::vector<Case> cases = {
        {web.url("/f/none.flac"), {}, "[ExclusiveAudioWin] Decode error: HTTP 404 Not Found", std::nullopt},
        {"file:///etc/passwd",
         {},
         "[ExclusiveAudioWin] Decode error: HTTP: only http and https sources are fetched",
         std::nullopt},
        {web.url("/f/" + big.filename().string()), small,
         "[ExclusiveAudioWin] Decode error: Body: request or response body error: body too large",
         std::nullopt},
        {web.url("/f/page.txt"), {}, "[ExclusiveAudioWin] Decode error: Probe: ", std::nullopt},
        {web.url("/f/" + six.filename().string()),
         {},
         "[ExclusiveAudioWin] Decode error: exclusive_format_unsupported: Format not supported in exclusive "
         "mode: "
         "48000Hz/16bit (6 channels)",
         "exclusive_format_unsupported: Format not supported in exclusive mode: 48000Hz/16bit (6 channels)"},
    };
    for (const auto& c : cases) {
        auto cells = run(c.url, c.limits);
        EXPECT_TRUE(cells->producer_failed.load()) << c.url;
        // A failed producer is not a finished one: `producer_done` stays false, `buffering` stays
        // true and the ring is left empty.
        EXPECT_FALSE(cells->producer_done.load());
        EXPECT_TRUE(cells->buffering.load());
        EXPECT_EQ(cells->ring.fill(), 0u);
        EXPECT_EQ(cells->error(), c.stream_error);
        EXPECT_NE(velmora::test::captured_text_log().find(c.line), std::string::npos) << c.line;
    }
}

}  // namespace
}  // namespace velmora::exclusive_audio
