// The page's AIFF transcode on its decoder and resampler ways, through the
// real stream proxy: a compressed AIFC (u-law, A-law, IMA4) decodes to the
// samples another decoder makes of it, a 176.4 or 192 kHz AIFF comes out at
// 96 kHz, and a player's Range requests reuse the session's WAV instead of
// converting the file again (counted), until the session is gone.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/hash.hpp"
#include "core/runtime.hpp"
#include "exclusive_audio/aiff_conversions.hpp"
#include "proxy/browser_transcode.hpp"
#include "proxy/local_server.hpp"
#include "proxy/routes.hpp"
#include "proxy/sessions.hpp"
#include "support/audio_fixtures.hpp"
#include "support/captured_log.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"

namespace velmora::exclusive_audio {
namespace {
namespace fs = std::filesystem;
namespace asio = boost::asio;

// Counts the conversions the proxy asks for; the work is the real one.
struct Counted final : proxy::AiffConversions {
    LibavAiffConversions real;
    // Atomic because the proxy converts on its runtime's threads while the test thread reads the
    // counts.
    std::atomic<int> decodes{0}, downsamples{0};
    core::Result<std::vector<std::uint8_t>> decode_aifc_to_wav(const std::string& p) override {
        // Counted before the work starts, so a conversion that fails counts too; the failure test
        // below expects 1 for a file that cannot be decoded.
        ++decodes;
        return real.decode_aifc_to_wav(p);
    }
    core::Result<std::vector<std::uint8_t>> downsample_aiff_to_wav(const std::string& p,
                                                                   const proxy::AiffInfo& i,
                                                                   std::uint32_t rate) override {
        ++downsamples;
        return real.downsample_aiff_to_wav(p, i, rate);
    }
};

// Port 0 at both ends of the range lets the system pick a free port. The one in use is known only
// from what start() returns.
proxy::ProxyServerConfig loopback_config() {
    proxy::ProxyServerConfig cfg;
    cfg.first_port = 0;
    cfg.last_port = 0;
    return cfg;
}

// A listener of its own whose transcode uses `conversions`.
struct Proxy {
    // The server keeps a pointer to `conversions`, so the caller's object has to outlive this one;
    // the tests declare their Counted first for that reason.
    explicit Proxy(proxy::AiffConversions& conversions)
        : local(runtime, loopback_config(), proxy::LocalServerPeers{.aiff = &conversions}) {
        std::array<std::uint8_t, 32> secret{};
        core::random_bytes(secret);
        port = local.start(secret, sessions, std::make_shared<proxy::TunnelUrlSlot>());
    }
    // The destructor's body runs before the members go, so the server stops while the runtime and
    // the session table still exist.
    ~Proxy() { local.stop(); }
    // A registration that fails marks the test as failed and gives an empty URL, which curl then
    // refuses as well.
    std::string browser_url(const fs::path& file) {
        auto url = proxy::register_local_file_stream(*sessions, local.keys(), local.primary_lan(),
                                                     local.network_session_watch(), file.string(), "", port,
                                                     proxy::StreamConsumer::Browser, std::nullopt);
        EXPECT_TRUE(url) << (url ? "" : url.error().text());
        return url ? *url : std::string();
    }
    // The order of these members matters: `local` is built on `runtime`, so it is declared after
    // it, and destruction in reverse order takes the server down first.
    core::Runtime runtime{"aiff-test-rt", 2, 2};
    std::shared_ptr<proxy::ProxySessions> sessions = std::make_shared<proxy::ProxySessions>();
    proxy::LocalServer local;
    std::uint16_t port = 0;
};

struct Answer {
    std::string head, body;
};
// Fetches with curl, a client independent of the proxy's own code. Without a fail option curl
// exits with 0 on a 4xx or 5xx answer too, so callers have to check the status line in `head`
// themselves.
Answer get(const std::string& url, const std::string& range = {}) {
    std::vector<std::string> argv{"curl", "-sS", "-i", "--max-time", "60"};
    if (!range.empty()) argv.insert(argv.end(), {"-H", "Range: " + range});
    argv.push_back(url);
    auto r = velmora::test::run_tool(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The first blank line ends the headers that -i puts before the body; audio data may hold the
    // same four bytes later on. Without a blank line everything counts as head.
    const auto end = r.out.find("\r\n\r\n");
    if (end == std::string::npos) return {r.out, {}};
    return {r.out.substr(0, end), r.out.substr(end + 4)};
}

using velmora::test::le32_at;
using velmora::test::read_text;

// The cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the higher
// ones: 00 00 AC 44 gives 44100.
std::uint32_t be32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

std::string data_chunk(const std::string& w) {
    return velmora::test::wav_chunks(w).data;
}

// The SSND sample bytes of an AIFC, as a raw stream for another decoder.
std::string ssnd_bytes(const std::string& aifc) {
    const auto at = aifc.find("SSND");
    if (at == std::string::npos) return {};
    // The chunk is id, size, offset and block size, four bytes each, then the samples, hence the
    // 16. The size counts the offset and block size fields, hence the 8 taken off: 44,100 sample
    // bytes with offset 0 are announced as 44,108.
    const std::uint32_t size = be32(aifc, at + 4), offset = be32(aifc, at + 8);
    return aifc.substr(at + 16 + offset, size - 8 - offset);
}

// ASSERT needs a function that returns void, and it leaves only this helper: the calling test goes
// on to its next line after a failed tool.
void make(const std::vector<std::string>& argv) {
    auto r = velmora::test::run_tool(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

// The second channel carries the tone at half level, so swapped or merged channels would not match
// the reference. The container is forced with -f, whatever the output file is called.
std::vector<std::string> ffmpeg_aifc(const std::string& codec, const fs::path& out) {
    return {"ffmpeg",    "-loglevel",
            "error",     "-y",
            "-f",        "lavfi",
            "-i",        "sine=frequency=440:duration=0.5:sample_rate=44100",
            "-af",       "pan=stereo|c0=c0|c1=0.5*c0",
            "-c:a",      codec,
            "-f",        "aiff",
            out.string()};
}

TEST(IntegrationAiffTranscode, CompressedAifcDecodesOnceToTheSamplesOfAnotherDecoder) {
    velmora::test::TempEnv env;
    struct Case {
        std::string name, codec;
        // How the reference WAV is made: sox from the raw sample bytes, or the ffmpeg program.
        std::string sox_raw_type;
    };
    const std::vector<Case> cases = {
        {"ulaw.aifc", "pcm_mulaw", "ul"},
        {"alaw.aifc", "pcm_alaw", "al"},
        {"ima4.aifc", "adpcm_ima_qt", ""},
    };
    Counted conv;
    Proxy proxy(conv);
    ASSERT_NE(proxy.port, 0);
    // One proxy and one counter serve all the cases, so the expected count runs on from case to
    // case.
    int decodes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto src = env.root() / c.name;
        make(ffmpeg_aifc(c.codec, src));
        const auto ref = env.root() / (c.name + ".ref.wav");
        // sox gets the bare sample bytes, so this reference does not depend on anyone's reading of
        // the AIFC header; rate and channel count have to be told to it. An empty type sends the
        // case to ffmpeg instead, which reads the container itself.
        if (!c.sox_raw_type.empty()) {
            const auto raw = env.root() / (c.name + ".raw");
            std::ofstream(raw, std::ios::binary) << ssnd_bytes(read_text(src));
            make({"sox", "-t", c.sox_raw_type, "-r", "44100", "-c", "2", raw.string(), "-e", "signed", "-b",
                  "16", ref.string()});
        } else {
            make({"ffmpeg", "-loglevel", "error", "-y", "-i", src.string(), "-c:a", "pcm_s16le",
                  ref.string()});
        }

        const std::string url = proxy.browser_url(src);
        const Answer whole = get(url);
        ASSERT_TRUE(whole.head.starts_with("HTTP/1.1 200 OK")) << whole.head;
        EXPECT_NE(whole.head.find("Content-Type: audio/wav"), std::string::npos);
        // Fixed places in a canonical WAV header: the rate at 24, the channel count at 22, the
        // bits per sample at 34. For the last two the low byte is enough, as the values are small.
        EXPECT_EQ(le32_at(whole.body, 24), 44100u);
        EXPECT_EQ(static_cast<unsigned char>(whole.body[22]), 2);
        EXPECT_EQ(static_cast<unsigned char>(whole.body[34]), 16);
        const std::string theirs = data_chunk(read_text(ref));
        ASSERT_FALSE(theirs.empty());
        // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not the binary
        // samples.
        EXPECT_TRUE(data_chunk(whole.body) == theirs)
            << data_chunk(whole.body).size() << " vs " << theirs.size();

        // The player's next requests are slices of the same WAV, converted no more.
        for (const std::string range : {"bytes=0-1", "bytes=1000-5999", "bytes=44-"}) {
            const Answer part = get(url, range);
            EXPECT_TRUE(part.head.starts_with("HTTP/1.1 206 Partial Content")) << range << part.head;
            // Skips "bytes=" and lets stoull stop at the dash, so "bytes=1000-5999" gives 1000.
            // The slice is cut to the length of the answer, and an empty answer would match any
            // slice; the check for a non-empty body rules that out.
            const auto from = std::stoull(range.substr(6));
            EXPECT_TRUE(part.body == whole.body.substr(from, part.body.size())) << range;
            EXPECT_FALSE(part.body.empty()) << range;
        }
        // Four requests, the whole file and three ranges, may add just one decode.
        EXPECT_EQ(conv.decodes.load(), ++decodes);
    }
    EXPECT_EQ(conv.downsamples.load(), 0);
}

// Largest difference of two little-endian sample streams away from the
// edges (the resamplers differ in how they start and end), and the peak.
std::pair<std::int64_t, std::int64_t> compare_samples(const std::string& a, const std::string& b, int bytes) {
    // Puts the bytes together from the highest down, then extends the sign, which works for 24-bit
    // samples too. At 16 bits FE FF reads as 0xFFFE; flipping the top bit gives 32766, and taking
    // off 32768 gives -2.
    auto sample = [&](const std::string& s, std::size_t i) {
        std::int64_t v = 0;
        for (int k = bytes - 1; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(s[i * bytes + k]);
        const std::int64_t sign = std::int64_t{1} << (8 * bytes - 1);
        return (v ^ sign) - sign;
    };
    // `n` counts single samples over all channels, within the shorter stream. Of 96,000 samples,
    // those from 9,600 to 86,399 are compared. With empty input the loop does not run and the peak
    // stays 0, which the caller checks for.
    const std::size_t n = std::min(a.size(), b.size()) / bytes;
    std::int64_t diff = 0, peak = 0;
    for (std::size_t i = n / 10; i < n - n / 10; ++i) {
        diff = std::max(diff, std::abs(sample(a, i) - sample(b, i)));
        peak = std::max(peak, std::abs(sample(b, i)));
    }
    return {diff, peak};
}

TEST(IntegrationAiffTranscode, HighRateAiffIsResampledTo96kHzOncePerSessionAndForgottenWithIt) {
    velmora::test::TempEnv env;
    struct Case {
        std::string name, rate, bits;
        int channels;
    };
    // 192 kHz is twice the target, while 176.4 kHz needs the ratio 147 to 80. The cases also
    // differ in depth and channel count, both of which have to come through unchanged.
    const std::vector<Case> cases = {{"hires192.aiff", "192000", "24", 2},
                                     {"hires176.aiff", "176400", "16", 1}};
    Counted conv;
    Proxy proxy(conv);
    ASSERT_NE(proxy.port, 0);
    int downsamples = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto src = env.root() / c.name;
        make({"sox", "-n", "-b", c.bits, "-c", std::to_string(c.channels), "-r", c.rate, src.string(),
              "synth", "1", "sine", "1000"});
        const auto ref = env.root() / (c.name + ".sox.wav");
        make({"sox", src.string(), "-r", "96000", ref.string()});

        const std::string url = proxy.browser_url(src);
        const Answer whole = get(url);
        ASSERT_TRUE(whole.head.starts_with("HTTP/1.1 200 OK")) << whole.head;
        const std::string& wav = whole.body;
        ASSERT_GE(wav.size(), 44u);
        EXPECT_EQ(le32_at(wav, 24), 96000u);
        EXPECT_EQ(static_cast<unsigned char>(wav[22]), c.channels);
        EXPECT_EQ(std::to_string(static_cast<unsigned char>(wav[34])), c.bits);
        // Bytes per sample, 3 or 2. Multiplied by the channels it gives the size of a frame:
        // 576,000 data bytes of 24-bit stereo, divided by 6, are 96,000 frames.
        const int bytes = std::stoi(c.bits) / 8;
        const std::string ours = data_chunk(wav), theirs = data_chunk(read_text(ref));
        // One second at the new rate, and the same waveform as sox's resampling.
        EXPECT_NEAR(static_cast<double>(ours.size() / (bytes * c.channels)), 96000.0, 200.0);
        // Two resamplers do not agree bit for bit, so the largest gap has to stay under one
        // percent of the reference's peak. A peak of 0 would mean that silence, or nothing, was
        // compared.
        const auto [diff, peak] = compare_samples(ours, theirs, bytes);
        EXPECT_GT(peak, 0);
        EXPECT_LT(static_cast<double>(diff), 0.01 * static_cast<double>(peak)) << diff << " of " << peak;

        const Answer part = get(url, "bytes=100-199");
        EXPECT_TRUE(part.head.starts_with("HTTP/1.1 206 Partial Content")) << part.head;
        // Both ends of a Range are inclusive, so 100-199 is 100 bytes.
        EXPECT_TRUE(part.body == wav.substr(100, 100));
        EXPECT_EQ(conv.downsamples.load(), ++downsamples);

        // The session leaves the table: its WAV goes; a new session converts anew.
        auto& transcoder = proxy.local.browser_transcoder();
        proxy.sessions->lock_take_over()->clear();
        const std::string again = proxy.browser_url(src);
        EXPECT_TRUE(get(again, "bytes=0-99").body == wav.substr(0, 100));
        EXPECT_EQ(conv.downsamples.load(), ++downsamples);
        // The count is one because the WAVs of the cleared sessions are gone. In the second pass
        // that includes the one left over from the first case.
        EXPECT_EQ(transcoder.cached_sessions(), 1u);
    }
    EXPECT_EQ(conv.decodes.load(), 0);
}

// Keeps the response in memory in place of a socket. Every write succeeds at once, so `bytes` ends
// up as the full answer, status line and headers included.
struct Collected final : proxy::ProxyConnection {
    std::string bytes;
    asio::awaitable<core::Status> write_all(std::string_view b) override {
        bytes.append(b);
        co_return core::Status{};
    }
};

// Runs one request to its end on this thread: run() returns once the coroutine has finished, and
// get() then hands over its status or rethrows its exception. An error answer that was written in
// full still counts as success here, as the 500 cases show.
std::string serve(proxy::BrowserAiffTranscoder& t, const proxy::BrowserTranscodeRequest& req,
                  proxy::ProxySessions& sessions) {
    asio::io_context io;
    Collected conn;
    auto done = asio::co_spawn(io, t.serve(conn, req, nullptr, &sessions), asio::use_future);
    io.run();
    EXPECT_TRUE(done.get());
    return conn.bytes;
}

TEST(AiffTranscodeCache, IsBoundedOldestFirst) {
    velmora::test::TempEnv env;
    const auto src = env.root() / "hires.aiff";
    // The rate is above 96 kHz so that each uncached request needs a downsample, which is what the
    // test counts. A tenth of a second keeps that short.
    make({"sox", "-n", "-b", "16", "-c", "1", "-r", "192000", src.string(), "synth", "0.1", "sine", "1000"});
    proxy::ProxySessions sessions;
    Counted conv;
    proxy::BrowserAiffTranscoder transcoder(&conv, proxy::BrowserTranscodeLimits{.max_entries = 2});
    std::vector<std::string> ids;
    // Three sessions share one file and still cost three conversions, as the cache goes by session
    // and not by path. With room for two, the third pushes out the first, leaving ids[1] and
    // ids[2].
    for (int i = 0; i < 3; ++i) {
        ids.push_back(proxy::insert_session(
            sessions, proxy::local_file_session(src.string(), proxy::StreamConsumer::Browser)));
        serve(transcoder, {src.string(), ids.back(), std::nullopt}, sessions);
    }
    EXPECT_EQ(transcoder.cached_sessions(), 2u);
    // The held session is asked for first, because converting ids[0] again stores another entry
    // and may push one out.
    serve(transcoder, {src.string(), ids[2], std::nullopt}, sessions);  // still held
    EXPECT_EQ(conv.downsamples.load(), 3);
    serve(transcoder, {src.string(), ids[0], std::nullopt}, sessions);  // dropped: converted again
    EXPECT_EQ(conv.downsamples.load(), 4);
}

// An IMA4 AIFC made over as a QDM2 one whose packets are shorter than the
// checksum its setup announces: the decoder refuses every packet.
std::string qdm2_with_short_packets(std::string bytes) {
    // Overwrites four bytes in place, highest first, so the string must already reach that far: 36
    // becomes 00 00 00 24 in hex.
    auto put32 = [](std::string& s, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
    };
    // The new name is as long as the old one, so no offset or chunk size changes here.
    bytes.replace(bytes.find("ima4"), 4, "QDM2");
    // After the id and the size, four bytes each, comes the two-byte big-endian channel count;
    // offset 9 is its low byte.
    bytes[bytes.find("COMM") + 9] = 1;  // mono
    std::string setup(64, '\0');
    setup.replace(8, 8, "frmaQDM2");
    // These 36 bytes run from offset 16 to 52, where the last of the six fields below ends.
    put32(setup, 16, 36);
    setup.replace(20, 4, "QDCA");
    // channels, rate, bit rate, group size, FFT size (the packet size), checksum size
    const std::uint32_t fields[] = {1, 22050, 64000, 2048, 256, 1000};
    for (std::size_t i = 0; i < 6; ++i) put32(setup, 28 + 4 * i, fields[i]);
    std::string chunk = "wave" + std::string(4, '\0') + setup;
    // Fills the four zero bytes after the id with 64, the length of the setup without the chunk's
    // own 8-byte header.
    put32(chunk, 4, static_cast<std::uint32_t>(setup.size()));
    // Placed before the sound data, so that a reader has the setup before it meets the first
    // packet. The length is even, so no pad byte is needed.
    bytes.insert(bytes.find("SSND"), chunk);
    // The FORM size counts everything after its first 8 bytes, so it can only be set once the
    // chunk is in; it grows by 72.
    put32(bytes, 4, static_cast<std::uint32_t>(bytes.size() - 8));
    return bytes;
}

// Refused, with a text that says the audio cannot be read rather than the
// decoder's bare error number.
TEST(AiffTranscodeFailure, AnUndecodableAifcAnswers500) {
    velmora::test::TempEnv env;
    const auto made = env.root() / "made.aifc";
    make(ffmpeg_aifc("adpcm_ima_qt", made));
    const std::string bytes = read_text(made);
    std::string no_codec = bytes;
    // The compression type names no codec any decoder knows.
    no_codec.replace(no_codec.find("ima4"), 4, "zzzz");
    const std::pair<const char*, std::string> cases[] = {
        {"no-codec.aifc", no_codec},
        {"short-packets.aifc", qdm2_with_short_packets(bytes)},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        const auto src = env.root() / name;
        std::ofstream(src, std::ios::binary | std::ios::trunc) << content;
        proxy::ProxySessions sessions;
        Counted conv;
        proxy::BrowserAiffTranscoder transcoder(&conv);
        const std::string id = proxy::insert_session(
            sessions, proxy::local_file_session(src.string(), proxy::StreamConsumer::Browser));
        // The whole response is compared, so the answer must carry no error text and no other
        // header.
        EXPECT_EQ(serve(transcoder, {src.string(), id, std::nullopt}, sessions),
                  "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(conv.decodes.load(), 1);
        // A failed conversion must leave nothing behind in the cache.
        EXPECT_EQ(transcoder.cached_sessions(), 0u);
        // Asks the real decoder directly, past the counter, because the HTTP answer does not carry
        // the reason for the failure.
        auto decoded = conv.real.decode_aifc_to_wav(src.string());
        ASSERT_FALSE(decoded);
        EXPECT_TRUE(decoded.error().text().starts_with("the file's audio cannot be read"))
            << decoded.error().text();
        const std::string log = velmora::test::captured_text_log();
        // The path in the expected line ties the entry to this case, as the log may still hold the
        // one before.
        EXPECT_NE(log.find("[Proxy] AIFC browser decode failed for " + src.string() +
                           ": the file's audio cannot be read"),
                  std::string::npos)
            << log;
    }
    // This is the system's text for error number 1. It is looked for after both cases, so neither
    // may have logged it.
    EXPECT_EQ(velmora::test::captured_text_log().find("Operation not permitted"), std::string::npos);
}

}  // namespace
}  // namespace velmora::exclusive_audio
