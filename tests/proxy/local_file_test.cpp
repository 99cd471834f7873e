#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/core.h>

#include "proxy/local_file_stream.hpp"
#include "proxy/proxy_fixture.hpp"
#include "proxy/routes.hpp"
#include "proxy/sessions.hpp"
#include "proxy/tokens.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

namespace velmora::proxy {
namespace {
namespace fs = std::filesystem;

class IntegrationLocalFile : public ::testing::Test {
  protected:
    velmora::test::TempEnv env;
    const test::Server& srv = test::server();

    fs::path write_file(const std::string& name, const std::string& bytes) {
        auto p = env.root() / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    std::string register_file(const fs::path& p) {
        auto url = register_local_file_stream(*srv.sessions, srv.keys(), srv.local->primary_lan(),
                                              srv.local->network_session_watch(), p.string(), "", srv.port,
                                              StreamConsumer::Browser, std::nullopt);
        EXPECT_TRUE(url) << url.error().message;
        return url.value_or("");
    }
    static std::string header(const std::string& head, const std::string& name) {
        auto at = head.find(name + ": ");
        if (at == std::string::npos) return {};
        auto end = head.find("\r\n", at);
        return head.substr(at + name.size() + 2, end - at - name.size() - 2);
    }
};

// A FIFO (like a file on a share that hangs) must not hold the server's
// network threads: more such requests than it has threads, then /health.
TEST_F(IntegrationLocalFile, AFifoIsRefusedAndTheServerKeepsAnswering) {
    const auto fifo = env.root() / "stuck.flac";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto url = register_file(fifo);
    const std::size_t before = srv.local->open_connection_count();
    std::vector<std::future<test::CurlResult>> gets;
    for (int i = 0; i < 8; ++i)
        gets.push_back(std::async(std::launch::async, [&] { return test::curl({"-m", "60"}, url); }));
    auto all_done = [&] {
        return std::all_of(gets.begin(), gets.end(), [](auto& g) {
            return g.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
    };
    // Every request answered, or all of them in the server at once.
    velmora::test::eventually([&] { return all_done() || srv.local->open_connection_count() >= before + 8; },
                              std::chrono::seconds(30), std::chrono::milliseconds(10));
    const auto health = test::curl({"-m", "20"}, fmt::format("http://127.0.0.1:{}/health", srv.port));
    EXPECT_EQ(health.status, 200);
    for (auto& g : gets) EXPECT_EQ(g.get().status, 404);
}

TEST_F(IntegrationLocalFile, RangesAnswerAsSpecified) {
    std::string bytes;
    for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    const auto url = register_file(write_file("song.flac", bytes));
    ASSERT_TRUE(url.starts_with(fmt::format("http://127.0.0.1:{}/stream/", srv.port))) << url;
    struct Case {
        const char* range;  // nullptr: none
        int status;
        std::uint64_t start, end;
    };
    const Case cases[] = {
        {nullptr, 200, 0, 999},       {"0-", 206, 0, 999},     {"100-199", 206, 100, 199},
        {"-500", 206, 500, 999},      {"990-", 206, 990, 999}, {"5000-", 206, 999, 999},
        {"5000-6000", 206, 999, 999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range ? c.range : "(none)");
        std::vector<std::string> args;
        if (c.range) args = {"-H", fmt::format("Range: bytes={}", c.range)};
        auto r = test::curl(args, url);
        ASSERT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, bytes.substr(c.start, c.end - c.start + 1));
        EXPECT_EQ(header(r.headers, "Content-Length"), std::to_string(c.end - c.start + 1));
        EXPECT_EQ(header(r.headers, "Content-Type"), "audio/flac");
        EXPECT_EQ(header(r.headers, "Accept-Ranges"), "bytes");
        if (c.status == 206) {
            EXPECT_EQ(header(r.headers, "Content-Range"), fmt::format("bytes {}-{}/1000", c.start, c.end));
        } else {
            EXPECT_EQ(header(r.headers, "Content-Range"), "");
        }
    }
}

TEST_F(IntegrationLocalFile, HeadAnswersHeadOnly) {
    const auto url = register_file(write_file("a.mp3", std::string(4096, 'x')));
    const auto path = url.substr(url.find("/stream/"));
    auto out = test::raw_request(srv.port, fmt::format("HEAD {} HTTP/1.1\r\nHost: x\r\n\r\n", path));
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
    EXPECT_EQ(header(out, "Content-Length"), "4096");
    EXPECT_EQ(header(out, "Content-Type"), "audio/mpeg");
    EXPECT_TRUE(out.ends_with("\r\n\r\n")) << "a HEAD answer carries no body";
}

TEST_F(IntegrationLocalFile, RefusalsByStatus) {
    const auto good = register_file(write_file("ok.flac", "0123456789"));
    const std::string path_part = good.substr(good.find("/stream/"));
    // path_part: /stream/<id>/<token>/<exp>
    const auto id = session_id_from_proxy_url(good).value();
    const auto prefix = fmt::format("http://127.0.0.1:{}/stream/{}", srv.port, id);
    const auto token = good.substr(prefix.size() + 1, 64);
    const auto exp = good.substr(prefix.size() + 66);
    std::string tampered = token;
    tampered[10] = tampered[10] == '0' ? '1' : '0';
    const std::uint64_t past = 1'000'000'000;
    struct Case {
        std::string url;
        int status;
    };
    const Case cases[] = {
        {good, 200},
        {fmt::format("{}?token={}&exp={}", prefix, token, exp), 200},  // query layout
        {fmt::format("{}/{}/{}", prefix, tampered, exp), 403},
        {fmt::format("{}/{}/{}", prefix, token, std::stoull(exp) + 1), 403},
        {fmt::format("{}/{}/{}", prefix, srv.keys().sign_stream_token(id, past), past), 403},  // expired
        {prefix, 403},  // no credentials
        {fmt::format("http://127.0.0.1:{}/stream/nosuch/{}/{}", srv.port,
                     srv.keys().sign_stream_token("nosuch", 4'000'000'000), 4'000'000'000),
         404},
    };
    for (const auto& c : cases) EXPECT_EQ(test::curl({}, c.url).status, c.status) << c.url;

    const auto text = register_file(write_file("notes.txt", "secret"));
    auto r = test::curl({}, text);
    EXPECT_EQ(r.status, 403);
    EXPECT_TRUE(r.body.empty());

    const auto gone_path = write_file("gone.flac", "x");
    const auto gone = register_file(gone_path);
    fs::remove(gone_path);
    EXPECT_EQ(test::curl({}, gone).status, 404);
}

TEST_F(IntegrationLocalFile, AiffForRendererConvertedOncePerSession) {
    struct CountingTranscoder final : NetworkFlacTranscoder {
        std::atomic<int> conversions{0};
        core::Result<std::vector<std::uint8_t>> transcode_aiff_to_flac(const std::string& path) override {
            ++conversions;
            // Judged by what it reads: the path it is given names the
            // opened file, not the registered one.
            std::ifstream in(path, std::ios::binary);
            const std::string head((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!head.starts_with("FORM")) return core::fail("read PCM: broken");
            return std::vector<std::uint8_t>{'f', 'L', 'a', 'C', '0', '1', '2', '3', '4', '5'};
        }
    } transcoder;
    const test::OwnServer own(test::test_config(), LocalServerPeers{.network_flac = &transcoder});
    const test::Server& with = own.get();
    auto& conversions = transcoder.conversions;
    auto url_for = [&](const fs::path& p) {
        const auto id = insert_session(
            *with.sessions, network_local_file_session(p.string(), "127.0.0.1", TranscodeKind::AiffToFlac));
        return with.keys().build_signed_stream_url(
            fmt::format("http://127.0.0.1:{}/stream/{}", with.port, id), id);
    };
    const auto url = url_for(write_file("tone.aiff", "FORM-not-really"));
    auto first = test::curl({}, url);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(header(first.headers, "Content-Type"), "audio/flac");
    EXPECT_EQ(first.body, "fLaC012345");
    auto ranged = test::curl({"-H", "Range: bytes=4-"}, url);
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.body, "012345");
    EXPECT_EQ(conversions.load(), 1);  // the second request came from the cache

    auto bad = test::curl({}, url_for(write_file("bad.aiff", "x")));
    EXPECT_EQ(bad.status, 500);
    // The shared listener has no transcoder: the same stream fails there.
    const auto id =
        insert_session(*srv.sessions, network_local_file_session(write_file("none.aiff", "x").string(),
                                                                 "127.0.0.1", TranscodeKind::AiffToFlac));
    EXPECT_EQ(test::curl({}, srv.keys().build_signed_stream_url(
                                 fmt::format("http://127.0.0.1:{}/stream/{}", srv.port, id), id))
                  .status,
              500);
    EXPECT_EQ(conversions.load(), 2);
}

TEST_F(IntegrationLocalFile, LargeFileStreamsIntact) {
    std::string bytes(8 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 24);
    const auto url = register_file(write_file("big.wav", bytes));
    auto r = test::curl({}, url);
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == bytes);
    auto tail = test::curl({"-H", "Range: bytes=-100"}, url);
    EXPECT_TRUE(tail.body == bytes.substr(bytes.size() - 100));
}

}  // namespace
}  // namespace velmora::proxy
