// An AIFF whose header claims more than the file holds, played on a renderer
// without AIFF: the stream proxy's FLAC conversion answers an error without
// allocating for the claim, and a renderer's retry of the same stream is
// answered without converting again. Each request runs in a child process
// of its own, whose peak resident memory is measured around it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/hash.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "exclusive_audio/aiff_conversions.hpp"
#include "exclusive_audio/aiff_flac.hpp"
#include "proxy/local_server.hpp"
#include "proxy/routes.hpp"
#include "proxy/sessions.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"

namespace velmora::exclusive_audio {
namespace {
namespace fs = std::filesystem;

std::string be(std::uint64_t v, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

// A 124-byte AIFF at 44.1 kHz: COMM with the given layout, then an SSND
// chunk holding 70 bytes of samples.
std::string tiny_aiff(std::uint16_t channels, std::uint32_t frames, std::uint16_t bits) {
    const std::string rate = be(16383 + 15, 2) + be(std::uint64_t{44100} << 48, 8);
    const std::string comm = "COMM" + be(18, 4) + be(channels, 2) + be(frames, 4) + be(bits, 2) + rate;
    const std::string ssnd = "SSND" + be(8 + 70, 4) + be(0, 4) + be(0, 4) + std::string(70, '\x11');
    return "FORM" + be(4 + comm.size() + ssnd.size(), 4) + "AIFF" + comm + ssnd;
}

long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
    return -1;
}

// Counts the conversions the proxy asks for; the work is the real one.
struct Counted final : proxy::NetworkFlacTranscoder {
    LibavAiffConversions decoder;
    AiffFlacTranscoder real{decoder};
    std::atomic<int> calls{0};
    core::Result<std::vector<std::uint8_t>> transcode_aiff_to_flac(const std::string& path) override {
        ++calls;
        return real.transcode_aiff_to_flac(path);
    }
};

struct Measured {
    long first_status = -1, retry_status = -1, growth_kib = -1, conversions = -1;
};

// The body of the child: a proxy of its own, one request for `file` and
// the retry, the peak's growth over the first request.
Measured measure_in_this_process(const fs::path& file) {
    Measured m;
    core::Runtime runtime{"aiff-limit-rt", 2, 2};
    Counted flac;
    proxy::ProxyServerConfig cfg;
    cfg.first_port = 0;
    cfg.last_port = 0;
    proxy::LocalServer local(runtime, cfg, proxy::LocalServerPeers{.network_flac = &flac});
    auto sessions = std::make_shared<proxy::ProxySessions>();
    std::array<std::uint8_t, 32> secret{};
    core::random_bytes(secret);
    const auto port = local.start(secret, sessions, std::make_shared<proxy::TunnelUrlSlot>());
    const auto id = proxy::insert_session(
        *sessions,
        proxy::network_local_file_session(file.string(), "127.0.0.1", proxy::TranscodeKind::AiffToFlac));
    core::HttpRequest get;
    get.url =
        local.keys().build_signed_stream_url(fmt::format("http://127.0.0.1:{}/stream/{}", port, id), id);
    get.decode_text = false;
    get.timeout = std::chrono::minutes(2);
    // The peak starts again from what the process holds now.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = status_kib("VmRSS:");
    auto first = core::http_request(get);
    m.growth_kib = status_kib("VmHWM:") - before;
    m.first_status = first ? first->status : 0;
    auto retry = core::http_request(get);
    m.retry_status = retry ? retry->status : 0;
    m.conversions = flac.calls.load();
    local.stop();
    return m;
}

Measured measure_in_child(const fs::path& file) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // A conversion that still allocated for the claim fails here instead
        // of taking the machine's memory.
        const rlimit cap{4ul << 30, 4ul << 30};
        ::setrlimit(RLIMIT_AS, &cap);
        const Measured m = measure_in_this_process(file);
        const std::string line =
            fmt::format("{} {} {} {}\n", m.first_status, m.retry_status, m.growth_kib, m.conversions);
        (void)!::write(fds[1], line.data(), line.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    Measured m;
    std::istringstream in(text);
    in >> m.first_status >> m.retry_status >> m.growth_kib >> m.conversions;
    return m;
}

TEST(IntegrationAiffFlacLimits, AHeaderClaimingMoreThanTheFileIsAnErrorWithoutTheMemory) {
    velmora::test::TempEnv env;
    struct Case {
        std::string name;
        std::uint16_t channels;
        std::uint32_t frames;
        std::uint16_t bits;
    } cases[] = {
        // 64,256 channels of 12,824-bit samples: 10 GB of claimed samples.
        {"absurd layout", 64256, 100, 12824},
        // A plausible layout whose frame count the file does not hold (200 MB).
        {"frames beyond the file", 2, 50'000'000, 16},
        {"samples wider than 32 bits", 1, 1, 40},
        {"more than 32 channels", 33, 1, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = env.root() / "tiny.aiff";
        const std::string bytes = tiny_aiff(c.channels, c.frames, c.bits);
        ASSERT_EQ(bytes.size(), 124u);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        const Measured m = measure_in_child(file);
        EXPECT_EQ(m.first_status, 500);
        ASSERT_GE(m.growth_kib, 0) << "the child reported nothing";
        EXPECT_LT(m.growth_kib, 50 * 1024) << "resident memory grew by " << m.growth_kib << " KiB";
        // The renderer's retry is answered from the remembered failure.
        EXPECT_EQ(m.retry_status, 500);
        EXPECT_EQ(m.conversions, 1);
    }
}

}  // namespace
}  // namespace velmora::exclusive_audio
