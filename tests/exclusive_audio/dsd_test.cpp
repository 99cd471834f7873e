// DSD files as the producers meet them: the container parse (checked with
// ffprobe), the walk that hands back exactly the file's bits per channel,
// the decimation filter's answer to steady and alternating input, and the
// decimation producer over a server on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "core/runtime.hpp"
#include "dsd_fixtures.hpp"
#include "exclusive_audio/dsd_demuxer.hpp"
#include "exclusive_audio/dsd_producer.hpp"
#include "support/audio_fixtures.hpp"
#include "support/captured_log.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"

namespace velmora::exclusive_audio {
namespace {

using test::dff_file;
using test::dsf_file;

// A view into the string, not a copy: the string must outlive the span and anything built on it,
// such as a DsdWalk.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Gives each channel its own run of bytes, so that swapped channels, shifted positions or reversed
// bits show up. Channel 0 starts 1, 8, 15 and channel 1 starts 32, 39, 46; values wrap at 256.
std::vector<std::vector<std::uint8_t>> sound(std::size_t channels, std::size_t bytes) {
    std::vector<std::vector<std::uint8_t>> out(channels);
    for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t i = 0; i < bytes; ++i)
            out[c].push_back(static_cast<std::uint8_t>(i * 7 + c * 31 + 1));
    return out;
}

TEST(DsdContainer, ParsesDsfAndDffAsFfprobeReadsThem) {
    velmora::test::TempEnv env;
    const auto ch = sound(2, 5000);
    struct Case {
        std::string name;
        std::string file;
        DsdFormat format;
        std::uint64_t data_size;
        const char* codec;
    };
    // DSF counts its padding: 5000 bytes take two blocks of 4096, so 8192 per channel. DSDIFF has
    // none and gives 2 * 5000. The third file has its PROP chunk after the sound, so the parser
    // must go past the sound data to learn the rate and channels.
    const std::vector<Case> cases = {
        {"a.dsf", dsf_file(ch), DsdFormat::Dsf, 2 * 8192, "dsd_lsbf_planar"},
        {"b.dff", dff_file(ch), DsdFormat::Dff, 10000, "dsd_msbf"},
        {"c.dff", dff_file(ch, 2822400, false), DsdFormat::Dff, 10000, "dsd_msbf"},
    };
    for (const auto& c : cases) {
        auto info = parse_dsd_container(as_bytes(c.file));
        ASSERT_TRUE(info) << c.name << ": " << info.error().message;
        EXPECT_EQ(info->format, c.format);
        EXPECT_EQ(info->sample_rate, 2822400u);
        EXPECT_EQ(info->channels, 2u);
        EXPECT_EQ(info->data_size, c.data_size);
        // The sound data starts with channel 0's first byte, then channel 1's (DFF) or channel 0's next.
        EXPECT_EQ(static_cast<std::uint8_t>(c.file[info->data_offset]), ch[0][0]);
        EXPECT_EQ(static_cast<std::uint8_t>(c.file[info->data_offset + 1]),
                  c.format == DsdFormat::Dff ? ch[1][0] : ch[0][1]);
        // The temporary stream is closed at the end of this statement, so the whole file is on
        // disk before ffprobe opens it.
        std::ofstream(env.root() / c.name, std::ios::binary) << c.file;
        const auto probe =
            velmora::test::run_tool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,channels",
                                     "-of", "csv=p=0", (env.root() / c.name).string()});
        EXPECT_EQ(probe.out, std::string(c.codec) + ",2\n") << c.name << probe.err;
    }
}

TEST(DsdContainer, RefusesWhatItCannotPlay) {
    const auto ch = sound(2, 100);
    std::string no_rate = dff_file(ch);
    // The new id has the same length, so the chunk sizes still add up and the parser sees a
    // well-formed file with an unknown chunk in place of the rate.
    no_rate.replace(no_rate.find("FS  "), 4, "XX  ");
    std::string bad_fmt = dsf_file(ch);
    // The leading DSD chunk is 28 bytes long, so the id of the fmt chunk starts at offset 28.
    bad_fmt.replace(28, 4, "fmx ");
    // Cutting the DSF file at 40 bytes leaves the 28-byte first chunk and the 12-byte fmt header
    // but none of the fmt body. The last entry is a DSDIFF form header with no chunks in it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"DS", "Read magic: failed to fill whole buffer"},
        {"RIFF0000", "Not a DSD file (bad magic)"},
        {dff_file(ch, 2822400, true, "DST "), "DST-compressed DFF not supported"},
        {no_rate, "Missing sample rate in DFF"},
        {bad_fmt, "Missing fmt chunk"},
        {dsf_file(ch).substr(0, 40), "fmt data: failed to fill whole buffer"},
        {"FRM8" + std::string(8, '\0') + "DSD ", "Missing sample rate in DFF"},
    };
    for (const auto& [file, text] : cases) {
        auto info = parse_dsd_container(as_bytes(file));
        ASSERT_FALSE(info) << text;
        EXPECT_EQ(info.error().message, text);
    }
}

TEST(DsdContainer, WalkHandsBackEachChannelsBytesBitForBit) {
    for (std::size_t channels : {1u, 2u, 6u}) {
        // 9000 bytes need three DSF blocks per channel, 12288 bytes, so the walk has to cross
        // block borders and then stop 3288 bytes before the end of the last one.
        const auto ch = sound(channels, 9000);
        for (bool dsf : {true, false}) {
            // dsf_file writes the stereo channel type for anything but mono, so six channels are
            // tried in DSDIFF only.
            if (dsf && channels == 6) continue;
            const std::string file = dsf ? dsf_file(ch) : dff_file(ch);
            auto info = parse_dsd_container(as_bytes(file));
            ASSERT_TRUE(info);
            DsdWalk walk(as_bytes(file), *info);
            std::vector<std::vector<std::uint8_t>> back(channels);
            // Earliest bit first: DSF stores it in the least significant place.
            while (walk.next_unit([&](std::size_t c, std::uint8_t bits) {
                // The walk hands DSF bytes over already reversed, so a stored 0x01 arrives as
                // 0x80. Reversing once more gives the stored byte to compare with the input.
                back[c].push_back(dsf ? kReversedBits[bits] : bits);
            })) {
            }
            // The DSF padding past the declared sample count is not sound.
            for (std::size_t c = 0; c < channels; ++c) {
                EXPECT_EQ(back[c], ch[c]) << "channels=" << channels << " dsf=" << dsf << " c=" << c;
            }
        }
    }
}

TEST(DsdDecimation, SteadyOnesGiveFullScaleAlternationGivesSilence) {
    const auto& t = FirDecimator::taps();
    // The filter has 64 taps; this one is next to the middle, where the weight is large, and tap 0
    // is at the edge, where it is almost nothing.
    EXPECT_NEAR(t[31], 0.124020, 1e-6);
    EXPECT_NEAR(t[0], -1.18e-7, 1e-8);
    // One output per byte, the first after the first eight bits.
    FirDecimator ones, alternating;
    // The filter looks at 64 bits, which is 8 bytes. Up to then part of its history is still the
    // 0.0 it starts with, so only later outputs are checked.
    for (int byte = 1; byte <= 100; ++byte) {
        // 0xFF is a run of +1.0, so the output is the sum of the taps, which must be 1. 0xAA
        // alternates +1.0 and -1.0, which the filter reduces to nearly nothing, hence the wider
        // tolerance.
        const double one = ones.feed_byte(0xFF), zero = alternating.feed_byte(0xAA);
        if (byte > 8) {
            EXPECT_NEAR(one, 1.0, 1e-12) << byte;
            EXPECT_NEAR(zero, 0.0, 1e-3) << byte;
        }
    }
}

TEST(DsdDecimation, EachOutputIsTheFilterOverTheLast64Bits) {
    // The plain filter, one bit at a time: history of +-1.0, 0.0 before the
    // first bit, newest bit against the first tap.
    const auto& taps = FirDecimator::taps();
    std::vector<double> bits;
    // A fixed seed gives the same bit pattern on each run; the unsigned multiplication below wraps
    // by definition.
    std::uint32_t x = 12345;
    FirDecimator filter;
    for (int byte = 0; byte < 300; ++byte) {
        x = x * 1103515245u + 12345u;
        const auto b = static_cast<std::uint8_t>(x >> 16);
        // The highest bit of a byte is the earliest, so it goes in first and the lowest bit ends
        // up newest.
        for (int i = 7; i >= 0; --i) bits.push_back(((b >> i) & 1) ? 1.0 : -1.0);
        double want = 0;
        // Bits before the start count as 0.0, so they are simply left out of the sum: after the
        // first byte only taps 0 to 7 contribute.
        for (std::size_t k = 0; k < 64 && k < bits.size(); ++k) want += taps[k] * bits[bits.size() - 1 - k];
        EXPECT_NEAR(filter.feed_byte(b), want, 1e-12) << byte;
    }
}

TEST(DsdDecimation, ProducerPushesStereoPcmAtAnEighthOfTheRate) {
    velmora::test::TempEnv env;
    velmora::test::HttpServer web;
    // Three whole blocks of mono sound, so this file has no padding to skip.
    std::vector<std::vector<std::uint8_t>> ones(1, std::vector<std::uint8_t>(4096 * 3, 0xFF));
    const std::string file = dsf_file(ones);
    web.route("GET", "/one.dsf", [&](const velmora::test::HttpServerRequest& r) {
        return velmora::test::HttpServerResponse::file(r, file, "audio/dsf");
    });
    core::Runtime runtime{"dsd-test", 1, 2};
    for (const auto& [url, error] : std::vector<std::pair<std::string, std::string>>{
             {web.url("/one.dsf"), ""}, {web.url("/none.dsf"), "DSD decimation error: HTTP 404 Not Found"}}) {
        // Nothing reads the ring until the producer has ended, so it needs room for the whole
        // output, here 24576 samples.
        auto cells = std::make_shared<EngineCells>(1 << 20);
        ProducerLimits limits;
        boost::asio::co_spawn(runtime.io(), dsd_decimation_producer(runtime, url, cells, limits),
                              boost::asio::use_future)
            .get();
        // A failed download does not come out of the future as an exception. The producer sets
        // producer_failed and logs the cause.
        if (!error.empty()) {
            EXPECT_TRUE(cells->producer_failed.load());
            EXPECT_NE(velmora::test::captured_text_log().find(error), std::string::npos);
            continue;
        }
        EXPECT_TRUE(cells->producer_done.load());
        // Eight DSD bits make one PCM frame, so 2822400 / 8 = 352800.
        EXPECT_EQ(cells->sample_rate.load(), 352800u);
        EXPECT_EQ(cells->bit_depth.load(), 32u);
        EXPECT_EQ(cells->channels.load(), 2u);
        EXPECT_EQ(cells->total_samples.load(), 2u * 4096 * 3);
        std::vector<float> out(2 * 4096 * 3);
        ASSERT_EQ(cells->ring.read_some(out), out.size());  // mono on both channels, one frame per 8 bits
        EXPECT_EQ(out[0], out[1]);
        EXPECT_NEAR(out.back(), 1.0f, 1e-6);
    }
}

TEST(DsdProducers, StopAtTheDeclaredSampleCountNotThePaddedBlock) {
    // 5000 bytes of steady silence per channel in 4096-byte blocks: the
    // last block's 3192 zero bytes would play as -1.0 (and reach a DoP DAC).
    velmora::test::TempEnv env;
    velmora::test::HttpServer web;
    const std::vector<std::vector<std::uint8_t>> silence(2, std::vector<std::uint8_t>(5000, 0xAA));
    const std::string file = dsf_file(silence);
    web.route("GET", "/pad.dsf", [&](const velmora::test::HttpServerRequest& r) {
        return velmora::test::HttpServerResponse::file(r, file, "audio/dsf");
    });
    core::Runtime runtime{"dsd-pad-test", 1, 2};
    struct Case {
        bool dop;
        std::uint64_t samples;  // both channels
    };
    // Decimation makes one frame per DSD byte, 5000 frames of two samples. DoP packs two bytes of
    // a channel into each word and so makes 2500. With the padding played, the totals would be
    // 16384 and 8192.
    for (const Case& k : {Case{false, 2 * 5000}, Case{true, 2 * 2500}}) {
        auto cells = std::make_shared<EngineCells>(1 << 20);
        auto producer = k.dop
                            ? dop_encoder_producer(runtime, web.url("/pad.dsf"), cells, ProducerLimits{})
                            : dsd_decimation_producer(runtime, web.url("/pad.dsf"), cells, ProducerLimits{});
        // The coroutine object can only be moved, and it does not start until it is spawned here.
        boost::asio::co_spawn(runtime.io(), std::move(producer), boost::asio::use_future).get();
        ASSERT_TRUE(cells->producer_done.load()) << k.dop;
        EXPECT_EQ(cells->total_samples.load(), k.samples) << k.dop;
        // Large enough for the padded output as well, so surplus samples would raise the count
        // read below instead of being cut off.
        std::vector<float> out(2 * 8192);
        ASSERT_EQ(cells->ring.read_some(out), k.samples) << k.dop;
        if (!k.dop) {
            // Played padding would pull the end towards -1.0. DoP samples are marker words, not
            // amplitudes, so this check applies to decimation only.
            EXPECT_NEAR(out[k.samples - 1], 0.0f, 1e-3);
        }
    }
}

TEST(DsdOverPcm, WordsCarryAlternatingMarkersAndTheDsdBitsIntact) {
    velmora::test::TempEnv env;
    velmora::test::HttpServer web;
    const auto ch = sound(2, 4096);
    const std::string file = dsf_file(ch);
    web.route("GET", "/a.dsf", [&](const velmora::test::HttpServerRequest& r) {
        return velmora::test::HttpServerResponse::file(r, file, "audio/dsf");
    });
    core::Runtime runtime{"dop-test", 1, 2};
    auto cells = std::make_shared<EngineCells>(1 << 20);
    boost::asio::co_spawn(runtime.io(),
                          dop_encoder_producer(runtime, web.url("/a.dsf"), cells, ProducerLimits{}),
                          boost::asio::use_future)
        .get();
    EXPECT_TRUE(cells->producer_done.load());
    EXPECT_FALSE(cells->buffering.load());
    // Each DoP word carries 16 DSD bits of one channel, so 2822400 / 16 = 176400.
    EXPECT_EQ(cells->sample_rate.load(), 176400u);
    EXPECT_EQ(cells->bit_depth.load(), 24u);
    EXPECT_EQ(cells->total_samples.load(), 4096u);  // half the sound bytes
    std::vector<float> out(4096);
    ASSERT_EQ(cells->ring.read_some(out), 4096u);
    // Through the 24-bit device layout and back: marker byte, then the
    // channel's 16 bits, first DSD bit highest.
    std::vector<std::uint8_t> dev(out.size() * 3);
    // A float holds 24 significant bits, so a 24-bit word can pass through it without loss. A
    // rounding or scaling error of a single step would change DSD bits.
    requantize_samples(dev, out, OutputSampleKind::Int24Packed);
    std::vector<std::vector<std::uint8_t>> back(2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint8_t* w = dev.data() + 3 * i;
        // The marker is the top byte, last in the little-endian layout. Both channels of a frame
        // carry the same one, and it changes from frame to frame, starting with 0x05.
        EXPECT_EQ(w[2], (i / 2) % 2 == 0 ? 0x05 : 0xFA) << i;
        const std::uint16_t payload = static_cast<std::uint16_t>(w[0] | (w[1] << 8));
        for (int byte = 0; byte < 2; ++byte) {
            std::uint8_t b = 0;  // DSF bytes are least-significant bit first
            // Turns the word back into file order. Channel 0 begins with 0x01 and 0x08, which read
            // from the lowest bit give the payload 0x8010; bit 15 returns to bit 0 of the first
            // byte, and bit 4 to bit 3 of the second.
            for (int k = 0; k < 8; ++k)
                b = static_cast<std::uint8_t>(b | (((payload >> (15 - (8 * byte + k))) & 1) << k));
            back[i % 2].push_back(b);
        }
    }
    EXPECT_EQ(back[0], ch[0]);
    EXPECT_EQ(back[1], ch[1]);
}

}  // namespace
}  // namespace velmora::exclusive_audio
