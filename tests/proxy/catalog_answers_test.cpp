// Catalog answers through the real server on 127.0.0.1: a kept answer is
// sent again byte for byte, whether it goes out from its text or, large,
// from its in-memory file, and whether or not the socket takes it at once;
// a catalog that is not ready says why.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "proxy/catalog_api.hpp"
#include "proxy/local_server.hpp"
#include "proxy/sessions.hpp"
#include "proxy_fixture.hpp"

namespace velmora::proxy {
namespace {

// One album whose track list is `tracks` rows long; the other reads are empty.
class BigAlbumReads final : public CatalogApiReads {
  public:
    std::size_t tracks = 0;
    int album_reads = 0;

    boost::asio::awaitable<core::Result<core::Json>> get_albums(std::uint32_t, std::uint32_t) override {
        co_return core::Json::object();
    }
    boost::asio::awaitable<core::Result<core::Json>> get_album(std::string id) override {
        ++album_reads;
        core::Json list = core::Json::array();
        for (std::size_t i = 0; i < tracks; ++i)
            list.push_back(
                core::Json{{"id", fmt::format("{}-{}", id, i)}, {"title", fmt::format("Track {}", i)}});
        co_return core::Json{{"album", {{"id", id}}}, {"tracks", std::move(list)}};
    }
    boost::asio::awaitable<core::Result<core::Json>> get_stats() override { co_return core::Json::object(); }
    boost::asio::awaitable<core::Result<core::Json>> get_labels() override { co_return core::Json::array(); }
    boost::asio::awaitable<core::Result<core::Json>> get_composers() override {
        co_return core::Json::array();
    }
    boost::asio::awaitable<core::Result<core::Json>> list_scan_skips(std::uint32_t, std::uint32_t) override {
        co_return core::Json::object();
    }
    std::filesystem::path catalog_db_path() override { return "/"; }
    boost::asio::awaitable<CatalogView> catalog_view() override { co_return view; }
    std::string machine_id() override { return "m1"; }
    CatalogView view{true, 1};
};

TEST(IntegrationCatalogAnswers, AKeptAnswerIsSentAgainByteForByteFromTextOrFile) {
    BigAlbumReads reads;
    CatalogRoutes catalog(reads);
    test::OwnServer own(test::test_config(), LocalServerPeers{.routes = {.catalog = &catalog}});
    const auto& s = own.get();
    ASSERT_NE(s.port, 0);
    const std::string token = s.local->keys().transport_session_token();
    // Small (from its text), above the file size, and well above what a
    // socket's send buffer takes at once.
    for (std::size_t tracks : {10u, 2'000u, 120'000u}) {
        SCOPED_TRACE(tracks);
        reads.tracks = tracks;
        const int reads_before = reads.album_reads;
        const std::string request = fmt::format(
            "GET /api/catalog/album/a{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n",
            tracks, s.port, token);
        const std::string first = test::raw_request(s.port, request);
        const std::string again = test::raw_request(s.port, request);
        // A large answer gets its file when found again: the third is sent from the file made for the second.
        const std::string third = test::raw_request(s.port, request);
        EXPECT_EQ(reads.album_reads, reads_before + 1);  // the others were the kept answer
        ASSERT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first.substr(0, 200);
        const auto body_at = first.find("\r\n\r\n") + 4;
        const std::string body = first.substr(body_at);
        EXPECT_NE(first.find(fmt::format("\r\nContent-Length: {}\r\n", body.size())), std::string::npos);
        EXPECT_EQ(core::parse_json(body).value_or(core::Json())["tracks"].size(), tracks);
        EXPECT_EQ(again.size(), first.size());
        EXPECT_TRUE(again == first);
        EXPECT_TRUE(third == first);
    }
}

// A catalog that is not ready answers every catalog route 503 with the
// reason its reads give, beside the error code and this machine's id.
TEST(IntegrationCatalogAnswers, ACatalogNotReadyAnswersItsReason) {
    BigAlbumReads reads;
    reads.view = CatalogView{false, std::nullopt, "catalog read-only: no space left on device"};
    CatalogRoutes catalog(reads);
    test::OwnServer own(test::test_config(), LocalServerPeers{.routes = {.catalog = &catalog}});
    const auto& s = own.get();
    ASSERT_NE(s.port, 0);
    const std::string token = s.local->keys().transport_session_token();
    for (const char* path : {"/api/catalog/albums?limit=5", "/api/catalog/album/a1", "/api/catalog/stats"}) {
        SCOPED_TRACE(path);
        const std::string answer = test::raw_request(
            s.port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n",
                                path, s.port, token));
        ASSERT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer.substr(0, 200);
        EXPECT_EQ(core::parse_json(answer.substr(answer.find("\r\n\r\n") + 4)).value_or(core::Json()),
                  (core::Json{{"error", "catalog_not_ready"},
                              {"machine_id", "m1"},
                              {"reason", "catalog read-only: no space left on device"}}));
    }
    EXPECT_EQ(reads.album_reads, 0);
}

}  // namespace
}  // namespace velmora::proxy
