#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "proxy/local_api_handlers.hpp"
#include "proxy/proxy_fixture.hpp"
#include "proxy/routes.hpp"
#include "proxy/stream_host.hpp"
#include "proxy/tokens.hpp"
#include "proxy/transport_beacons.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

namespace velmora::proxy {
namespace {

// A client socket connected to 127.0.0.1:port; -1 when the connect failed.
int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return fd;
    ::close(fd);
    return -1;
}

// Sends `bytes` to 127.0.0.1:port (then ends the sending side when
// `close_write`) and returns everything the server writes until it closes.
std::string exchange(std::uint16_t port, const std::string& bytes, bool close_write) {
    const int fd = connect_loopback(port);
    if (fd < 0) return "<no connection>";
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (close_write) ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// A request head padded with one header line to `size` bytes in all; `end`
// closes the head (it counts towards the size).
std::string padded_head(std::string_view start, std::size_t size, std::string_view end) {
    std::string head(start);
    head += "X-Pad: ";
    head.append(size - head.size() - end.size(), 'a');
    head += end;
    return head;
}

// The cover eviction answers what `answer` makes of the dry-run flag; the
// skip retries are not asked here.
struct FakeLibrary final : EnrichmentCoverEviction, ScanSkipRetry, ScanSkipBulkRetry {
    std::function<core::OrderedJson(bool)> answer;
    boost::asio::awaitable<core::Result<core::OrderedJson>> evict_enrichment_covers(bool dry_run) override {
        co_return answer(dry_run);
    }
    boost::asio::awaitable<core::Result<core::Json>> retry_scan_skip(std::int64_t) override {
        co_return core::fail("not asked");
    }
    boost::asio::awaitable<core::Result<core::Json>> retry_all_scan_skips() override {
        co_return core::fail("not asked");
    }
};

// Answers with the command name it was given: the request text as the server read it.
struct EchoCommand final : LocalTransportDispatch {
    std::atomic<int> calls{0};
    boost::asio::awaitable<LocalTransportReply> dispatch_local_transport_command(std::string command,
                                                                                 core::Json) override {
        ++calls;
        core::Json body = core::Json::object();
        body["ok"] = true;
        body["result"] = command;
        co_return LocalTransportReply{200, std::move(body)};
    }
};

class IntegrationLocalServer : public ::testing::Test {
  protected:
    // A test that serves the library or transport routes gets a listener of
    // its own with them, and `port` names it.
    void serve_routes() {
        own_.emplace(
            test::server().local->runtime(), test::test_config(),
            LocalServerPeers{.routes = {.transport_invoke = &transport_, .maintenance = &maintenance_}});
        std::array<std::uint8_t, 32> secret{};
        core::random_bytes(secret);
        port = own_->start(secret, std::make_shared<ProxySessions>(), std::make_shared<TunnelUrlSlot>());
        ASSERT_NE(port, 0);
    }
    // The transport route's answer to a command named `text`, as a raw request body.
    static std::string command_body(std::string_view text) {
        return fmt::format(R"({{"command":"{}"}})", text);
    }
    static std::string echoed(std::string_view text) {
        return fmt::format(R"({{"ok":true,"result":"{}"}})", text);
    }
    FakeLibrary library_;
    EchoCommand echo_;
    LibraryMaintenanceRoutes maintenance_{library_, library_, library_};
    core::Clock clock_;
    TransportBeacons beacons_{clock_};
    TransportInvokeRoute transport_{echo_, beacons_};
    velmora::test::TempEnv env;
    std::uint16_t port = test::server().port;
    std::optional<LocalServer> own_;
    std::string get(const std::string& method, const std::string& target, const std::string& extra = {}) {
        // `extra` carries its own end of head (and body) when given.
        // The guarded routes want a Host of this machine and the session token.
        return test::raw_request(
            port, fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
                              "{}\r\n{}",
                              method, target,
                              (own_ ? *own_ : *test::server().local).keys().transport_session_token(),
                              extra.empty() ? std::string("\r\n") : extra));
    }
};

TEST_F(IntegrationLocalServer, FixedAnswersByRoute) {
    struct Case {
        const char* method;
        const char* target;
        std::string_view want;
    };
    const Case cases[] = {
        {"GET", "/health", kHealthAnswer},
        {"GET", "/health/", kPlain404},
        {"HEAD", "/health", kPlain404},
        {"GET", "/stream/", kPlain404},
        {"GET", "/api/catalog/albums", kPlain404},  // no catalog handler registered
        {"GET", "/cover/", kPlain404},
        {"GET", "/thumb/0123456789abcdef", kNoStore404},  // valid key, nothing cached
        {"GET", "/thumb/0123456789ABCDEF", kNoStore404},
        {"GET", "/thumb/abc", kNoStore404},
        {"GET", "/stream/nosuch", kPlain403},  // no credentials
        {"GET", "/x/stream/abc?token=t&exp=1", kPlain403},
        {"DELETE", "/anything", kPlain404},
    };
    for (const auto& c : cases) EXPECT_EQ(get(c.method, c.target), c.want) << c.method << " " << c.target;
    EXPECT_EQ(kHealthAnswer.size(), 85u);
}

TEST_F(IntegrationLocalServer, PreflightAndHandOverAnswers) {
    auto pre = get("OPTIONS", "/api/transport/invoke");
    EXPECT_TRUE(pre.starts_with(
        "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: https://velmora.example\r\n"))
        << pre;
    auto yield = get("POST", "/instance/yield-canonical", "Content-Length: 2\r\n\r\n{}");
    auto body = yield.substr(yield.find("\r\n\r\n") + 4);
    auto j = core::Json::parse(body);
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["will_yield"], false);
    EXPECT_EQ(j["pid"], static_cast<int>(::getpid()));
    EXPECT_EQ(get("GET", "/health"), kHealthAnswer);  // the listener stays
    auto inst = get("GET", "/instance");
    EXPECT_TRUE(inst.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n")) << inst;
}

TEST_F(IntegrationLocalServer, HandOverAnswersOnlyLoopbackPeers) {
    const std::string lan = test::server().local->primary_lan().read();
    if (lan.empty()) GTEST_SKIP() << "no LAN address on this machine";
    // Connecting to our own LAN address makes that address the peer.
    EXPECT_EQ(test::raw_request(port, "GET /instance HTTP/1.1\r\n\r\n", lan), kPlain403);
    EXPECT_EQ(test::raw_request(port, "POST /instance/yield-canonical HTTP/1.1\r\n\r\n", lan), kPlain403);
    EXPECT_EQ(test::raw_request(port, "GET /health HTTP/1.1\r\n\r\n", lan), kHealthAnswer);
}

TEST_F(IntegrationLocalServer, MaintenanceRouteAnswersWithTheLibrarysReply) {
    library_.answer = [](bool dry_run) {
        core::OrderedJson body = core::OrderedJson::object();
        body["dry_run"] = dry_run;
        return body;
    };
    serve_routes();
    auto out = get("POST", "/api/local-library/evict-enrichment-covers",
                   "Content-Length: 16\r\n\r\n{\"dry_run\":true}");
    EXPECT_TRUE(
        out.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: "))
        << out;
    EXPECT_NE(out.find("\r\nVary: Origin\r\n"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("{\"dry_run\":true}")) << out;
}

// Replies go through the house writer: a file name that is not UTF-8 still
// gets an answer, and floats keep the house form.
TEST_F(IntegrationLocalServer, JsonRepliesUseTheHouseWriter) {
    library_.answer = [](bool) {
        core::OrderedJson body = core::OrderedJson::object();
        body["gain"] = 1e-7;
        body["path"] = std::string("/m/caf\xe9.flac");
        return body;
    };
    serve_routes();
    auto out = get("POST", "/api/local-library/evict-enrichment-covers", "Content-Length: 0\r\n\r\n");
    EXPECT_TRUE(out.ends_with("{\"gain\":1e-7,\"path\":\"/m/caf\xEF\xBF\xBD.flac\"}")) << out;
    core::Json body = core::Json::object();
    body["path"] = std::string("caf\xe9");
    body["ratio"] = 0.5;
    EXPECT_TRUE(
        local_json_200(body).ends_with("Content-Length: 29\r\nConnection: close\r\n\r\n"
                                       "{\"path\":\"caf\xEF\xBF\xBD\",\"ratio\":0.5}"))
        << local_json_200(body);
}

// A head ended by LF LF is complete: answered at once, not at the read deadline.
TEST_F(IntegrationLocalServer, HeadEndedByBareLineFeedsIsAnswered) {
    EXPECT_EQ(test::raw_request(port, "GET /health HTTP/1.1\nHost: x\n\n"), kHealthAnswer);
    serve_routes();
    const auto out = get("POST", "/api/transport/invoke", "Content-Length: 17\n\n" + command_body("abc"));
    EXPECT_TRUE(out.ends_with(echoed("abc"))) << out;
}

TEST_F(IntegrationLocalServer, RequestTextIsLossyUtf8) {
    serve_routes();
    struct Case {
        std::string body, want;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"ok \xC3\xA9", "ok \xC3\xA9"},  // valid two-byte sequence kept
        {"a\xFF"
         "b",
         "a" + fffd + "b"},  // invalid byte
        {"a\xE2\x82"
         "b",
         "a" + fffd + "b"},                        // cut sequence: one replacement
        {"\xED\xA0\x80", fffd + fffd + fffd},      // surrogate: each byte replaced
        {"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},  // four-byte sequence kept
    };
    for (const auto& c : cases) {
        const auto body = command_body(c.body);
        const auto out = get("POST", "/api/transport/invoke",
                             fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body));
        EXPECT_TRUE(out.ends_with(echoed(c.want))) << out;
    }
}

TEST_F(IntegrationLocalServer, SplitRequestIsReadWhole) {
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    ::send(fd, "GET /hea", 8, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::send(fd, "lth HTTP/1.1\r\n\r\n", 16, 0);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_EQ(out, kHealthAnswer);
}

TEST_F(IntegrationLocalServer, SilentClientIsDroppedAfterReadDeadline) {
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    // The server closes (read returns 0) rather than the 20 s receive time-out (-1).
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
    ::close(fd);
}

// Half a request and then silence: closed at the read deadline with no
// answer, and its place (the server's and its peer's) is free again after.
TEST(IntegrationLocalServerDeadline, HalfARequestIsClosedUnansweredAndFreesItsPlace) {
    auto cfg = test::test_config();
    cfg.timings.read_deadline = std::chrono::milliseconds(200);
    cfg.max_connections_per_loopback = 1;  // a place not given back refuses the next request
    test::OwnServer own(cfg);
    const auto port = own.get().port;
    const auto& local = *own.get().local;
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    const std::string half = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ASSERT_EQ(::send(fd, half.data(), half.size(), 0), static_cast<ssize_t>(half.size()));
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_EQ(n, 0) << "not closed by the server";
    EXPECT_EQ(out, "");
    EXPECT_TRUE(velmora::test::eventually([&] { return local.open_connection_count() == 0; }))
        << local.open_connection_count();
    EXPECT_EQ(test::raw_request(port, "GET /health HTTP/1.1\r\n\r\n"), kHealthAnswer);
    EXPECT_TRUE(velmora::test::eventually([&] { return local.open_connection_count() == 0; }))
        << local.open_connection_count();
}

// Only a whole, well-formed head is routed: one the read buffer cannot hold
// answers 431, one cut by the client or malformed answers 400, and neither
// reaches a route.
TEST_F(IntegrationLocalServer, CutOrMalformedHeadsAreRefusedUnrouted) {
    serve_routes();
    const std::string token = own_->keys().transport_session_token();
    const std::string invoke =
        "POST /api/transport/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
        "\r\nContent-Length: 17\r\n";
    const std::string unframed = invoke.substr(0, invoke.find("Content-Length"));
    const std::string body = command_body("abc");
    struct Case {
        const char* what;
        std::string bytes;
        bool close_write;
        std::string_view want;
    };
    const Case cases[] = {
        {"9 KB head", padded_head("GET /health HTTP/1.1\r\n", 9000, "\r\n\r\n"), false, kHeadTooLarge431},
        {"command behind a 9 KB head", padded_head(invoke, 9000, "\r\n\r\n") + body, false, kHeadTooLarge431},
        {"last header line cut at the buffer's end", padded_head("GET /health HTTP/1.1\r\n", 8192, ""), false,
         kHeadTooLarge431},
        {"head end cut at the buffer's end", padded_head("GET /health HTTP/1.1\r\n", 8192, "\r\n\r"), false,
         kHeadTooLarge431},
        {"last header line cut by the client", invoke + "X-Ha", true, kPlain400},
        {"request line cut by the client", "GET /hea", true, kPlain400},
        {"no version", "GET /health\r\n\r\n", false, kPlain400},
        {"two spaces", "GET  /health HTTP/1.1\r\n\r\n", false, kPlain400},
        {"fourth word", "GET /health HTTP/1.1 x\r\n\r\n", false, kPlain400},
        {"not a version", "GET /health HTTQ/1.1\r\n\r\n", false, kPlain400},
        {"control in method", "G\x01T /health HTTP/1.1\r\n\r\n", false, kPlain400},
        {"control in target", "GET /he\x7flth HTTP/1.1\r\n\r\n", false, kPlain400},
        {"header without colon", "GET /health HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", false, kPlain400},
        {"space before colon", "GET /health HTTP/1.1\r\nHost : x\r\n\r\n", false, kPlain400},
        {"empty name", "GET /health HTTP/1.1\r\n: x\r\n\r\n", false, kPlain400},
        {"folded line", "GET /health HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n", false, kPlain400},
        {"control in value", "GET /health HTTP/1.1\r\nX-A: a\x01b\r\n\r\n", false, kPlain400},
        {"bare CR in a value", "GET /health HTTP/1.1\r\nX-A: a\rb\r\n\r\n", false, kPlain400},
        {"bare CR before a line's CR LF", "GET /health HTTP/1.1\r\nX-A: b\r\r\nX-B: c\r\n\r\n", false,
         kPlain400},
        {"bare CR before the last line's CR LF", "GET /health HTTP/1.1\r\nX-A: b\r\r\n\r\n", false,
         kPlain400},
        {"bare CR ending the request line", "GET /health HTTP/1.1\r\r\n\r\n", false, kPlain400},
        {"bare CR before a command's end", invoke + "X-A: b\r\r\n\r\n" + body, false, kPlain400},
        {"malformed line before a command", invoke + "Bad Name: x\r\n\r\n" + body, false, kPlain400},
        // Two readers of one request could disagree on where its body ends.
        {"two different lengths", invoke + "Content-Length: 5\r\n\r\n" + body, false, kPlain400},
        {"two lengths in one field", invoke + "content-length: 17, 5\r\n\r\n" + body, false, kPlain400},
        {"length and chunked", invoke + "Transfer-Encoding: chunked\r\n\r\n" + body, false, kPlain400},
        // A length is digits alone, and no route takes a coded body.
        {"signed length", unframed + "Content-Length: +5\r\n\r\n" + body, false, kPlain400},
        {"negative length", unframed + "Content-Length: -1\r\n\r\n" + body, false, kPlain400},
        {"hex length", unframed + "Content-Length: 0x5\r\n\r\n" + body, false, kPlain400},
        {"word length", unframed + "Content-Length: abc\r\n\r\n" + body, false, kPlain400},
        {"two numbers in one length", unframed + "Content-Length: 5 5\r\n\r\n" + body, false, kPlain400},
        {"empty length", unframed + "Content-Length:\r\n\r\n" + body, false, kPlain400},
        {"chunked alone", unframed + "Transfer-Encoding: chunked\r\n\r\n" + body, false, kPlain400},
        {"unknown coding", unframed + "Transfer-Encoding: xchunked\r\n\r\n" + body, false, kPlain400},
        // A body that cannot fit the read buffer is refused at once, not waited for.
        {"length past the buffer", unframed + "Content-Length: 1048576\r\n\r\n" + body, false,
         kContentTooLarge413},
        {"length past 64 bits", unframed + "Content-Length: 99999999999999999999\r\n\r\n" + body, false,
         kContentTooLarge413},
        // 2^64 + 17: wrapped, it would read as the 17 bytes the body has.
        {"length 17 past 64 bits", unframed + "Content-Length: 18446744073709551633\r\n\r\n" + body, false,
         kContentTooLarge413},
        // "Content-Length: dddd\r\n\r\n" takes 24 bytes of the buffer.
        {"length one past the buffer's room",
         unframed + fmt::format("Content-Length: {}\r\n\r\n", 8192 - unframed.size() - 24 + 1) + body, false,
         kContentTooLarge413},
        // Neither head end follows a bare LF before CR LF: refused at once.
        {"bare LF before the blank line", unframed + "Content-Length: 17\n\r\n" + body, false, kPlain400},
        // Within bounds: a head of exactly the buffer's size is routed.
        {"8,192-byte head", padded_head("GET /health HTTP/1.1\r\n", 8192, "\r\n\r\n"), false, kHealthAnswer},
        {"tab in value", "GET /health HTTP/1.1\r\nX-A: a\tb\r\n\r\n", false, kHealthAnswer},
        // A CR LF line before a bare LF blank line ends the head as lenient readers take it.
        {"CR LF line before an LF blank line", "GET /health HTTP/1.1\r\nX-A: b\r\n\n", false, kHealthAnswer},
    };
    for (const auto& c : cases) EXPECT_EQ(exchange(port, c.bytes, c.close_write), c.want) << c.what;
    EXPECT_EQ(echo_.calls.load(), 0);
    // The same command with a whole head reaches the route.
    EXPECT_TRUE(exchange(port, invoke + "\r\n" + body, false).ends_with(echoed("abc")));
    EXPECT_EQ(echo_.calls.load(), 1);
    // The same length twice leaves no doubt.
    EXPECT_TRUE(exchange(port, invoke + "Content-Length: 17\r\n\r\n" + body, false).ends_with(echoed("abc")));
    EXPECT_EQ(echo_.calls.load(), 2);
}

TEST_F(IntegrationLocalServer, ClosedAtOnceGetsPlain404) {
    EXPECT_EQ(test::raw_request(port, ""), "");  // nothing sent: the read deadline ends it, no answer
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    ::shutdown(fd, SHUT_WR);  // the client sends nothing and closes its side
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_EQ(out, kPlain404);
}

}  // namespace
}  // namespace velmora::proxy
