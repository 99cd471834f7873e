#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <fmt/core.h>

#include "proxy/multizone_buffer.hpp"
#include "proxy/proxy_fixture.hpp"
#include "proxy/sessions.hpp"
#include "proxy/upstream_warmup.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

namespace velmora::proxy {
namespace {
namespace fs = std::filesystem;

class IntegrationMultizone : public ::testing::Test {
  protected:
    velmora::test::TempEnv env;
    const test::Server& srv = test::server();
    // The token does not cover the host: fetch the group URL over loopback.
    std::string loopback(const std::string& url) {
        auto path = url.substr(url.find("/stream/"));
        return fmt::format("http://127.0.0.1:{}{}", srv.port, path);
    }
};

TEST_F(IntegrationMultizone, OneUpstreamFetchServesEveryZone) {
    const fs::path root = env.root() / "www";
    fs::create_directories(root);
    std::string song(3 * 1024 * 1024 + 5, '\0');
    for (std::size_t i = 0; i < song.size(); ++i) song[i] = static_cast<char>(i ^ (i >> 11));
    std::ofstream(root / "group.flac", std::ios::binary) << song;
    test::Nginx nginx(root);

    const auto url = register_multizone_session(*srv.sessions, srv.keys(), srv.local->primary_lan(),
                                                srv.local->multizone_buffers(), nginx.url("/group.flac"),
                                                "127.0.0.1", srv.port);
    ASSERT_FALSE(url.empty());
    const auto id = session_id_from_proxy_url(url).value();
    std::shared_ptr<MultizoneBuffer> buffer = (*srv.local->multizone_buffers().lock_take_over())[id];
    ASSERT_TRUE(buffer);
    EXPECT_FALSE(buffer->fetch_started);

    auto a = std::async(std::launch::async, [&] { return test::curl({}, loopback(url)); });
    auto b = std::async(std::launch::async, [&] { return test::curl({}, loopback(url)); });
    auto ra = a.get(), rb = b.get();
    EXPECT_EQ(ra.status, 200);
    EXPECT_EQ(rb.status, 200);
    EXPECT_TRUE(ra.body == song);
    EXPECT_TRUE(rb.body == song);
    EXPECT_TRUE(buffer->fetch_started);
    EXPECT_EQ(buffer->progress().bytes, song.size());
    // The fetch marks itself finished once the upstream has closed, which
    // can come after both zones took the last byte.
    EXPECT_TRUE(velmora::test::eventually([&] { return buffer->progress().finished; }));

    auto late = test::curl({}, loopback(url));  // after the fetch finished: the whole buffer
    EXPECT_TRUE(late.body == song);
    auto ranged = test::curl({"-H", "Range: bytes=0-9"}, loopback(url));  // relayed, not buffered
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.body, song.substr(0, 10));

    // A new group drops the previous group's buffer.
    ASSERT_FALSE(register_multizone_session(*srv.sessions, srv.keys(), srv.local->primary_lan(),
                                            srv.local->multizone_buffers(), nginx.url("/group.flac"),
                                            "127.0.0.1", srv.port)
                     .empty());
    EXPECT_EQ(srv.local->multizone_buffers().lock_take_over()->count(id), 0u);
}

TEST_F(IntegrationMultizone, RefusedUpstreamAnswers502) {
    const auto url = register_multizone_session(
        *srv.sessions, srv.keys(), srv.local->primary_lan(), srv.local->multizone_buffers(),
        fmt::format("http://127.0.0.1:{}/x.mp3", test::free_port()), "127.0.0.1", srv.port);
    ASSERT_FALSE(url.empty());
    auto r = test::curl({}, loopback(url));
    EXPECT_EQ(r.status, 502);
    EXPECT_TRUE(r.body.empty());
}

}  // namespace
}  // namespace velmora::proxy
