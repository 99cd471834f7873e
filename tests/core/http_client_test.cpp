/*
 * Drives the HTTP client in its blocking, streaming and multiplexed forms over real loopback
 * sockets, and checks both what the caller gets back and what the peer saw. A typical test sets
 * routes on an HttpServer, builds a request with get, changes the fields it is about, and compares
 * the answer or the error's message and code. Peers that stall, trickle, refuse or stay silent
 * bring out the failures, with limits chosen so that one cause can be told from another. The later
 * tests cover the fake server's routing, URL redaction, and TLS against an openssl child process.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/http_await.hpp"
#include "core/http_client.hpp"
#include "core/http_multi.hpp"
#include "core/json.hpp"
#include "core/run_here.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/silent_peer.hpp"
#include "support/system_program.hpp"
#include "support/temp_env.hpp"

namespace velmora::core {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using test::HttpServerRequest;
using test::HttpServerResponse;

// Gives each request a 2 s connect limit and a 5 s overall limit, so a hang ends as a failed test.
// Tests about time or cancellation replace these values.
HttpRequest get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    r.connect_timeout = 2000ms;
    r.timeout = 5000ms;
    return r;
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
    HttpServer srv;
    srv.route("POST", "/api/items", [](const HttpServerRequest& req) {
        // The received body is pasted into the answer, so the check of r->body also shows that the
        // upload arrived whole.
        auto r = HttpServerResponse::json(201, R"({"echo":)" + req.body + "}");
        r.headers.emplace_back("X-Item-Id", "17");
        return r;
    });
    auto req = get(srv.url("/api/items?x=1"));
    req.method = "POST";
    req.body = R"({"a":1})";
    req.headers = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}};
    auto r = http_request(req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, R"({"echo":{"a":1}})");
    // The server sent X-Item-Id; neither spelling here matches it exactly, so the lookup has to
    // ignore case.
    EXPECT_EQ(r->header("x-item-id"), "17");
    EXPECT_EQ(r->header("X-ITEM-ID"), "17");
    EXPECT_FALSE(r->header("missing"));
    // The effective URL keeps its query, unlike the URLs quoted in error messages.
    EXPECT_EQ(r->effective_url, srv.url("/api/items?x=1"));

    // at(0) throws when the server recorded nothing, which fails the test instead of reading past
    // the end.
    auto seen = srv.requests().at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/api/items");
    EXPECT_EQ(seen.query, "x=1");
    EXPECT_EQ(seen.body, R"({"a":1})");
    EXPECT_EQ(seen.header("authorization"), "Bearer t");
    EXPECT_EQ(seen.header("content-type"), "application/json");
    // Without an Expect header the body is sent at once, with no wait for a 100 Continue answer.
    EXPECT_FALSE(seen.header("expect"));
    EXPECT_EQ(seen.peer_address, "127.0.0.1");
}

TEST(HttpClient, RawBodyGetsNoContentTypeOfItsOwn) {
    HttpServer srv;
    srv.route("PUT", "/raw", [](const HttpServerRequest&) { return HttpServerResponse::text(200, "ok"); });
    auto req = get(srv.url("/raw"));
    req.method = "PUT";
    req.body = "bytes";
    ASSERT_TRUE(http_request(req));
    auto seen = srv.requests().at(0);
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.body, "bytes");
    // libcurl labels a body given as post fields as form data unless told otherwise, so the
    // absence of the header has to be checked.
    EXPECT_FALSE(seen.header("content-type"));
}

TEST(HttpClient, ErrorStatusIsAnAnswerNotAnError) {
    HttpServer srv;  // unrouted paths answer 404
    auto r = http_request(get(srv.url("/nothing")));
    // A result that holds a value means only that an answer arrived. Callers have to look at the
    // status themselves.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
}

TEST(HttpClient, TimeoutsNameTheStepAndHideTheQuery) {
    HttpServer srv;
    srv.route("GET", "/slow", [](const HttpServerRequest&) {
        auto r = HttpServerResponse::text(200, "late");
        // The 10 s delay holds back the whole answer, so the 300 ms limit below strikes before any
        // head arrives.
        r.delay = 10s;
        return r;
    });
    srv.route("GET", "/stall", [](const HttpServerRequest&) {
        auto r = HttpServerResponse::text(200, "never sent");
        // A stall sends the head and then nothing more, so the same limit strikes while the body
        // is being read.
        r.stall = true;
        return r;
    });
    struct Case {
        std::string path;
        std::string message;
        std::string code;
        bool body_error;
    };
    // The cases differ in how far the exchange got. Before the head the error is a send error that
    // quotes the URL without its query; after the head it is a body error that quotes no URL.
    // is_timeout holds for both, is_body_error for the second alone.
    const Case cases[] = {
        {"/slow?token=secret",
         "error sending request for url (" + srv.url("/slow") + "): operation timed out", "timeout", false},
        {"/stall?token=secret", "request or response body error: operation timed out", "body_timeout", true},
    };
    for (const auto& c : cases) {
        auto req = get(srv.url(c.path));
        req.timeout = 300ms;
        auto r = http_request(req);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_TRUE(is_timeout(r.error())) << c.path;
        EXPECT_EQ(is_body_error(r.error()), c.body_error) << c.path;
        EXPECT_EQ(r.error().message.find("secret"), std::string::npos);
    }
}

TEST(HttpClient, LowSpeedLimitAbortsATrickle) {
    HttpServer srv;
    srv.route("GET", "/trickle", [](const HttpServerRequest&) {
        auto r = HttpServerResponse::text(200, std::string(64, 'x'));
        // One byte every 500 ms is about 2 bytes a second, so the 64 bytes would take about 32 s.
        r.chunked = true;
        r.chunk_size = 1;
        r.chunk_delay = 500ms;
        return r;
    });
    auto req = get(srv.url("/trickle"));
    // The 5 s limit from get could also end in body_timeout, so it is set to 0 to leave the
    // low-speed rule as the cause.
    req.timeout = 0ms;
    req.low_speed_bytes = 1000;
    req.low_speed_time = 1s;
    auto r = http_request(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "body_timeout");
}

TEST(HttpClient, BodyCapRefusesLargerBodies) {
    HttpServer srv;
    srv.route("GET", "/big",
              [](const HttpServerRequest&) { return HttpServerResponse::text(200, std::string(1000, 'b')); });
    srv.route("GET", "/big-chunked", [](const HttpServerRequest&) {
        auto r = HttpServerResponse::text(200, std::string(1000, 'b'));
        r.chunked = true;
        r.chunk_size = 100;
        return r;
    });
    // The plain answer can announce its length up front, while a chunked one has none, so there
    // the cap must be applied as the data comes in.
    for (const char* path : {"/big", "/big-chunked"}) {
        auto req = get(srv.url(path));
        req.max_body = 999;
        auto r = http_request(req);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().message, "request or response body error: body too large");
        EXPECT_EQ(r.error().code, "body_too_large");
        // The cap is inclusive: a body of 1000 bytes fails at 999 and passes at 1000.
        req.max_body = 1000;
        auto ok = http_request(req);
        ASSERT_TRUE(ok) << path;
        EXPECT_EQ(ok->body.size(), 1000u);
    }
}

TEST(HttpClient, RedirectsOffByDefaultAndCappedWhenOn) {
    HttpServer srv;
    // /hop/N redirects to /hop/N-1; /hop/0 answers.
    srv.route_prefix("GET", "/hop/", [&](const HttpServerRequest& req) {
        // Drops the five characters of "/hop/", so "/hop/3" gives 3. The query is kept apart from
        // path, so "/hop/4?sig=abc" gives 4.
        int n = std::stoi(req.path.substr(5));
        if (n == 0) return HttpServerResponse::text(200, "landed");
        return HttpServerResponse::redirect(302, "/hop/" + std::to_string(n - 1));
    });
    srv.route("GET", "/to-ftp", [](const HttpServerRequest&) {
        return HttpServerResponse::redirect(302, "ftp://127.0.0.1/file");
    });

    auto off = http_request(get(srv.url("/hop/1")));
    ASSERT_TRUE(off);
    EXPECT_EQ(off->status, 302);
    EXPECT_EQ(off->header("location"), "/hop/0");

    auto on_req = get(srv.url("/hop/3"));
    // Going from /hop/3 to /hop/0 takes exactly three redirects, so a cap of 3 still lets the last
    // one through.
    on_req.max_redirects = 3;
    auto on = http_request(on_req);
    ASSERT_TRUE(on) << on.error().message;
    EXPECT_EQ(on->status, 200);
    EXPECT_EQ(on->body, "landed");
    EXPECT_EQ(on->effective_url, srv.url("/hop/0"));

    auto capped_req = get(srv.url("/hop/4?sig=abc"));
    // From /hop/4 a fourth redirect would be needed. The error names the URL the caller asked for,
    // not the hop where it stopped, and leaves out sig=abc.
    capped_req.max_redirects = 3;
    auto capped = http_request(capped_req);
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error().message,
              "error following redirect for url (" + srv.url("/hop/4") + "): too many redirects");
    EXPECT_EQ(capped.error().code, "redirect");

    auto ftp_req = get(srv.url("/to-ftp"));
    ftp_req.max_redirects = 3;
    auto ftp = http_request(ftp_req);
    ASSERT_FALSE(ftp);
    // The starting URL is fine and the scheme of the target is not, so this is a redirect error.
    // An ftp URL given directly is a builder error instead.
    EXPECT_EQ(ftp.error().code, "redirect");
}

TEST(HttpClient, TextBodiesAreDecodedByTheirCharset) {
    HttpServer srv;
    struct Case {
        const char* content_type;
        // A std::string, because the UTF-16 body contains zero bytes that a C string would end at;
        // its length of 4 is given explicitly.
        std::string body;
        bool decode;
        std::string expected;
    };
    // The rows also settle the edge cases: an invalid UTF-8 byte becomes U+FFFD, an unknown
    // charset leaves valid UTF-8 as it is, a byte order mark is dropped, and an image is left
    // alone. The first and last rows send the same bytes and differ only in the decode flag.
    const Case cases[] = {
        {"text/plain; charset=ISO-8859-1", "caf\xE9", true, "caf\xC3\xA9"},
        {"text/html; charset=\"windows-1252\"", "\x80 5", true, "\xE2\x82\xAC 5"},
        {"text/xml; charset=Shift_JIS", "\x83\x65\x83\x58\x83\x67", true,
         "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88"},
        {"text/plain; charset=utf-16le", std::string("h\0i\0", 4), true, "hi"},
        {"application/json", "{\"a\":\"\xFF\"}", true, "{\"a\":\"\xEF\xBF\xBD\"}"},
        {"text/plain; charset=no-such-charset", "ok\xC3\xA9", true, "ok\xC3\xA9"},
        {"text/plain; charset=utf-8",
         "\xEF\xBB\xBF"
         "bom",
         true, "bom"},
        {"image/png", "\x89PNG\xFF", true, "\x89PNG\xFF"},
        {"text/plain; charset=ISO-8859-1", "caf\xE9", false, "caf\xE9"},
    };
    for (const auto& c : cases) {
        // Setting the same route again replaces its handler, so each pass serves its own case. The
        // handler holds c by reference, which is valid because the request finishes within the
        // pass.
        srv.route("GET", "/doc", [&](const HttpServerRequest&) {
            return HttpServerResponse::text(200, c.body, c.content_type);
        });
        auto req = get(srv.url("/doc"));
        req.decode_text = c.decode;
        auto r = http_request(req);
        ASSERT_TRUE(r) << c.content_type;
        EXPECT_EQ(r->body, c.expected) << c.content_type;
    }
}

TEST(HttpClient, CancellationAbortsARunningRequest) {
    HttpServer srv;
    srv.route("GET", "/stall", [](const HttpServerRequest&) {
        auto r = HttpServerResponse::text(200, "x");
        r.stall = true;
        return r;
    });
    // Atomic because the canceller thread writes it while the request's thread reads it through
    // the callback.
    std::atomic<bool> cancel{false};
    auto req = get(srv.url("/stall"));
    req.timeout = 30000ms;
    req.cancelled = [&] { return cancel.load(); };
    // Waiting until the server has seen the request makes sure that a running transfer is
    // cancelled. After 10 s it cancels anyway, so the test cannot hang here. The thread joins
    // before cancel and srv are destroyed, as it is declared after them.
    std::jthread canceller([&] {
        srv.wait_for_requests(1, 10s);
        cancel = true;
    });
    auto started = std::chrono::steady_clock::now();
    auto r = http_request(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "cancelled");
    EXPECT_EQ(r.error().code, "cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // well before the 30 s limit

    // Cancelled before it starts: nothing is sent.
    srv.clear_requests();
    // The request log was cleared just before, so the final count of 0 speaks for this request
    // alone.
    auto pre = get(srv.url("/stall"));
    pre.cancelled = [] { return true; };
    auto r2 = http_request(pre);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().code, "cancelled");
    EXPECT_EQ(srv.request_count(), 0u);
}

TEST(HttpClient, JsonBodiesReadWithTheRecordReader) {
    HttpServer srv;
    srv.route("GET", "/good",
              [](const HttpServerRequest&) { return HttpServerResponse::json(200, R"({"tag":"v1.2.0"})"); });
    srv.route("GET", "/bad",
              [](const HttpServerRequest&) { return HttpServerResponse::text(200, "<html>"); });
    auto good = http_request(get(srv.url("/good")));
    ASSERT_TRUE(good);
    auto v = response_json(*good);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["tag"], "v1.2.0");
    auto bad = http_request(get(srv.url("/bad")));
    ASSERT_TRUE(bad);
    auto e = response_json(*bad);
    ASSERT_FALSE(e);
    // The body starts with '<', which cannot begin a JSON value, so the position is the very first
    // character.
    EXPECT_EQ(e.error().message, "error decoding response body: expected value at line 1 column 1");
    EXPECT_EQ(e.error().code, "decode");
}

TEST(HttpClient, RefusedConnectionText) {
    // A bound socket that does not listen refuses connections.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, so the kernel picks a free one; getsockname then reads back
    // which.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x?k=v";
    // The socket stays open during the request, so no other process can take the port and answer
    // on it.
    auto r = http_request(get(url));
    ::close(fd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "error sending request for url (http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                  "/x): error trying to connect: tcp connect error: Connection refused (os error 111)");
    EXPECT_EQ(r.error().code, "connect");
}

TEST(HttpClient, PeerClosingEarlyIsABodyError) {
    HttpServer srv;
    srv.route("GET", "/short", [](const HttpServerRequest&) {
        auto r = HttpServerResponse::text(200, "half");
        // The head promises 100 bytes but only the 4 of "half" follow, so the close comes in the
        // middle of the body.
        r.declared_length = 100;
        return r;
    });
    auto r = http_request(get(srv.url("/short")));
    ASSERT_FALSE(r);
    // Only the prefix is compared, as the rest is left to the reason given for the broken
    // transfer.
    EXPECT_TRUE(r.error().message.starts_with("request or response body error: ")) << r.error().message;
}

TEST(HttpClient, UnusableUrlsAreBuilderErrors) {
    struct Case {
        const char* url;
        const char* message;
    };
    // These fail before any connection is tried, so no server is needed and the code is "builder",
    // not "connect".
    const Case cases[] = {
        {"/relative/path", "builder error: relative URL without a base"},
        {"ftp://127.0.0.1/file", "builder error: URL scheme is not allowed"},
        {"file:///etc/passwd", "builder error: URL scheme is not allowed"},
    };
    for (const auto& c : cases) {
        auto r = http_request(get(c.url));
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(r.error().code, "builder");
    }
}

// Header values relayed from a client (a renderer's Range) go upstream only
// when they hold no control byte that could start another header line.
TEST(HttpClient, ControlBytesInHeaderValuesAreRefusedBeforeSending) {
    HttpServer srv;
    srv.route("GET", "/a", [](const HttpServerRequest&) { return HttpServerResponse::text(200, "ok"); });
    // The explicit length of 9 keeps the zero byte after the 8 visible characters. The last
    // literal is split because a hex escape would otherwise take in the 0 that follows.
    for (std::string value :
         {std::string("bytes=0-\rX-Injected: 1"), std::string("bytes=0-\nX: 1"), std::string("bytes=0-\0", 9),
          std::string("bytes=\x7f"
                      "0-")}) {
        auto req = get(srv.url("/a"));
        req.headers = {{"Range", value}};
        auto r = http_request(req);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "builder error: invalid header value");
    }
    // The server saw none of the four requests, so the refusal came before anything was sent.
    EXPECT_EQ(srv.request_count(), 0u);
    auto ok = get(srv.url("/a"));
    // A tab is the one control character allowed in a header value, so it has to pass.
    ok.headers = {{"Range", "bytes=0-\t"}};
    ASSERT_TRUE(http_request(ok));
}

// The connect policy sees the address curl is about to connect to, whatever
// spelling of the host the URL used.
TEST(HttpClient, ConnectPolicyJudgesTheResolvedAddress) {
    // Compares the text form of the numeric address, so the spelling of the host in the URL plays
    // no part.
    struct NoLoopback final : ConnectPolicy {
        bool allowed(const sockaddr& a) const noexcept override { return address_text(a) != "127.0.0.1"; }
    } policy;
    HttpServer srv;
    srv.route("GET", "/a", [](const HttpServerRequest&) { return HttpServerResponse::text(200, "ok"); });
    auto req = get("http://2130706433:" + std::to_string(srv.port()) + "/a");
    // The request holds only a pointer, so policy has to outlive the call.
    req.connect_policy = &policy;
    auto r = http_request(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "request refused: peer address not allowed (127.0.0.1)");
    EXPECT_EQ(r.error().code, "refused");
    EXPECT_EQ(srv.request_count(), 0u);
}

TEST(HttpStream, DeliversHeadThenChunksAndStopsOnRequest) {
    HttpServer srv;
    srv.route("GET", "/stream", [](const HttpServerRequest&) {
        auto r = HttpServerResponse::text(200, "abcdefghij", "audio/flac");
        r.chunked = true;
        r.chunk_size = 3;
        return r;
    });
    std::vector<std::string> events;
    std::string data;
    HttpStreamHandlers h;
    h.on_head = [&](int status, const HttpHeaders& headers) {
        events.push_back("head " + std::to_string(status));
        for (const auto& [k, v] : headers)
            if (k == "Content-Type") events.push_back("type " + v);
        return true;
    };
    h.on_data = [&](std::span<const char> chunk) {
        // Runs of data are recorded once, because the pieces delivered need not match the server's
        // chunks of 3. back() needs a non-empty list, which holds only because on_head runs first
        // and adds an entry.
        if (events.back() != "data") events.push_back("data");
        data.append(chunk.data(), chunk.size());
        return true;
    };
    auto st = http_stream(get(srv.url("/stream")), h);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(*st, 200);
    EXPECT_EQ(events, (std::vector<std::string>{"head 200", "type audio/flac", "data"}));
    EXPECT_EQ(data, "abcdefghij");

    // A stall after the head: stopping from on_head ends the call at once.
    srv.route("GET", "/stalled", [](const HttpServerRequest&) {
        auto r = HttpServerResponse::text(206, "x");
        r.stall = true;
        return r;
    });
    HttpStreamHandlers stop_at_head;
    stop_at_head.on_head = [](int, const HttpHeaders&) { return false; };
    auto req = get(srv.url("/stalled"));
    // With 30 s allowed, a stop that was ignored would end in a timeout error and fail the check
    // below.
    req.timeout = 30000ms;
    auto s2 = http_stream(req, stop_at_head);
    // Stopping from a handler is not an error: the call succeeds and still returns the status it
    // read.
    ASSERT_TRUE(s2) << s2.error().message;
    EXPECT_EQ(*s2, 206);
}

// The loopback fake server that other suites build on.
TEST(TestHttpServer, RoutesByExactThenLongestPrefixThenFallback) {
    HttpServer srv;
    auto answer = [](std::string text) {
        // The inner lambda takes its own copy of text, since the parameter is gone once answer
        // returns.
        return [text](const HttpServerRequest&) { return HttpServerResponse::text(200, text); };
    };
    srv.route("GET", "/a/b", answer("exact"));
    // The short prefix is registered before the long one, so the /a/b/c case shows that length
    // decides and not order.
    srv.route_prefix("GET", "/a/", answer("short prefix"));
    srv.route_prefix("GET", "/a/b/", answer("long prefix"));
    srv.route_prefix("*", "/any/", answer("any method"));
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* body;
    };
    // POST to /a/b ends in 404 although the path has a route, because the method must match as
    // well; only "*" accepts any method.
    const Case cases[] = {
        {"GET", "/a/b", 200, "exact"},        {"GET", "/a/b/c", 200, "long prefix"},
        {"GET", "/a/x", 200, "short prefix"}, {"DELETE", "/any/1", 200, "any method"},
        {"POST", "/a/b", 404, "not found"},   {"GET", "/elsewhere", 404, "not found"},
    };
    for (const auto& c : cases) {
        auto req = get(srv.url(c.path));
        req.method = c.method;
        auto r = http_request(req);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(r->body, c.body) << c.method << " " << c.path;
    }
    srv.fallback(
        [](const HttpServerRequest& req) { return HttpServerResponse::text(410, "gone " + req.path); });
    srv.route("GET", "/a/b", answer("replaced"));
    // The fallback now takes the place of the built-in 404 for unrouted paths, while the exact
    // route still goes first.
    EXPECT_EQ(http_request(get(srv.url("/zzz")))->body, "gone /zzz");
    EXPECT_EQ(http_request(get(srv.url("/a/b")))->body, "replaced");
    // The six cases and the two requests after them make 8; requests that matched no route are
    // counted too.
    EXPECT_EQ(srv.request_count(), std::size(cases) + 2);
}

TEST(TestHttpServer, IPv6LoopbackAndCleanStopWithAStalledClient) {
    std::unique_ptr<HttpServer> server;
    // Machines without IPv6 loopback cannot bind ::1. The constructor's exception then skips the
    // test instead of failing it.
    try {
        server = std::make_unique<HttpServer>(HttpServer::Options{.address = "::1"});
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    HttpServer& srv = *server;
    srv.route("GET", "/hang", [](const HttpServerRequest&) {
        auto r = HttpServerResponse::text(200, "x");
        r.stall = true;
        return r;
    });
    // A URL needs brackets around an IPv6 address to set off the port, while the peer address
    // below is reported without them.
    EXPECT_EQ(srv.base_url(), "http://[::1]:" + std::to_string(srv.port()));
    // Declared after server, so it joins before the server is destroyed. The join needs the
    // stalled request to end, which stop brings about by dropping the connection.
    std::jthread client([&] {
        auto req = get(srv.url("/hang"));
        req.timeout = 30000ms;
        (void)http_request(req);
    });
    ASSERT_TRUE(srv.wait_for_requests(1, 10s));
    EXPECT_EQ(srv.requests().at(0).peer_address, "::1");
    srv.stop();  // must not wait for the stalled answer
}

// Linux lists one directory for each live thread of the process under /proc/self/task.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

TEST(HttpMulti, RequestsWaitingOnASilentPeerHoldNoThreadAndDoNotDelayOthers) {
    HttpServer srv;
    srv.route("GET", "/ok", [](const HttpServerRequest&) { return HttpServerResponse::text(200, "ok"); });
    test::SilentPeer silent;
    HttpMulti multi("test-multi");
    // Counted once the server, the silent peer and multi exist, so their own threads belong to the
    // baseline and only threads added for requests would show.
    const std::size_t threads = thread_count();

    constexpr int kSilent = 8;
    std::atomic<int> silent_done{0};
    // Sized up front, so each callback writes to its own existing element and the vector never
    // grows.
    std::vector<std::string> silent_errors(kSilent);
    std::mutex m;
    for (int i = 0; i < kSilent; ++i) {
        auto req = get(silent.url("/ctl"));
        // Ten minutes, far beyond the test's run time, so these requests can end only through
        // stop.
        req.timeout = 600000ms;
        // i is captured by value because the loop moves on before the callback runs. The text is
        // stored before the counter goes up, so whoever sees the full count also sees all the
        // messages.
        multi.submit(std::move(req), [&, i](Result<HttpResponse> r) {
            std::lock_guard lk(m);
            silent_errors[i] = r ? "answered" : r.error().message;
            ++silent_done;
        });
    }
    // The thread count means something only once all eight requests are connected and waiting.
    ASSERT_TRUE(test::eventually([&] { return silent.take_connections() == kSilent; }));
    EXPECT_EQ(thread_count(), threads);

    // A request to a peer that answers completes while the eight still wait,
    // the same answer as the blocking client's, awaited from a coroutine.
    auto answer = run_here(http_request(multi, get(srv.url("/ok"))));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "ok");
    EXPECT_EQ(answer->effective_url, srv.url("/ok"));
    // Still 0, so the answer above did not have to wait for a silent request to finish.
    EXPECT_EQ(silent_done.load(), 0);

    // The blocking client's timeout text, word for word.
    auto slow = get(silent.url("/ctl?token=secret"));
    slow.timeout = 300ms;
    auto timed_out = run_here(http_request(multi, slow));
    ASSERT_FALSE(timed_out);
    // Runs the same request through the blocking client and compares the texts, so the two clients
    // cannot drift apart.
    EXPECT_EQ(timed_out.error().message, http_request(slow).error().message);
    EXPECT_EQ(timed_out.error().code, "timeout");

    multi.stop();
    // Read straight after stop without waiting, so stop must have run every pending callback
    // before it returns.
    EXPECT_EQ(silent_done.load(), kSilent);
    for (const auto& e : silent_errors) EXPECT_EQ(e, "cancelled");
    std::string after;
    multi.submit(get(srv.url("/ok")),
                 [&](Result<HttpResponse> r) { after = r ? "answered" : r.error().code; });
    // After stop, submit has to call back before it returns, since after is read here without any
    // wait.
    EXPECT_EQ(after, "cancelled");
}

TEST(RedactUrl, KeepsSchemeHostPortAndPathOnly) {
    struct Case {
        const char* url;
        const char* shown;
    };
    // User name, password, query and fragment are dropped. In the longer /stream/ path the segment
    // after the id is masked as well and the last number is kept; a path that ends at the id stays
    // as it is.
    const Case cases[] = {
        {"http://127.0.0.1:8888/stream/abc?sig=s3cr3t&exp=1", "http://127.0.0.1:8888/stream/abc"},
        {"https://user:pw@api.example.com/v1/x#frag", "https://api.example.com/v1/x"},
        {"https://api.example.com?token=t", "https://api.example.com"},
        {"http://[::1]:9000/a", "http://[::1]:9000/a"},
        {"/local/path?q=1", "/local/path"},
        {"http://10.0.0.5:40000/stream/ab12/9f8e7d/1766000000",
         "http://10.0.0.5:40000/stream/ab12/<redacted>/1766000000"},
        {"http://10.0.0.5:40000/stream/ab12", "http://10.0.0.5:40000/stream/ab12"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_url(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace velmora::core

namespace velmora::core {
namespace {

// `openssl s_server` with a fresh self-signed certificate for 127.0.0.1.
class TlsPeer {
  public:
    // Returns early when a step fails and leaves port_ at 0, which is how the caller learns that
    // no server is running.
    explicit TlsPeer(const std::filesystem::path& dir) {
        cert_ = dir / "cert.pem";
        auto key = dir / "key.pem";
        // The address has to be in subjectAltName, since clients match an IP host against that
        // entry. -nodes leaves the key without a passphrase, so the server does not stop to ask
        // for one.
        std::string cmd =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
            "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
            key.string() + "' -out '" + cert_.string() + "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return;
        int out[2];
        if (::pipe(out) != 0) return;
        // Looked up before the fork, so that the child has little to do but redirect its output
        // and call exec. Other threads may hold locks at the fork, and the child could then block
        // on an allocation.
        const std::string openssl = velmora::test::find_program("openssl").string();
        pid_ = ::fork();
        // The child's standard output becomes the pipe. Port 0 lets the kernel choose, so runs in
        // parallel do not collide. If exec fails, _exit ends the child without running the test
        // program's exit handlers.
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            int null_fd = ::open("/dev/null", O_WRONLY);
            if (null_fd >= 0) ::dup2(null_fd, STDERR_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execl(openssl.c_str(), "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert_.c_str(),
                    "-key", key.c_str(), "-www", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent has closed its write end by now, so a child that dies gives end of file here
        // instead of a read that never returns.
        std::string text;
        char c;
        // Reads byte by byte up to the end of the line with ACCEPT, as asking for more could block
        // while the server waits for clients. Before ACCEPT has arrived the inner find gives npos,
        // a search from there also gives npos, and the loop goes on.
        while (text.find('\n', text.find("ACCEPT")) == std::string::npos && ::read(out[0], &c, 1) == 1)
            text += c;
        ::close(out[0]);
        auto colon = text.rfind(':');
        if (text.find("ACCEPT") != std::string::npos && colon != std::string::npos)
            port_ = std::stoi(text.substr(colon + 1));
    }
    ~TlsPeer() {
        // The guard is essential: pid_ is -1 when no child was started, and kill with -1 signals
        // every process the user may signal. waitpid then reaps the child so that no zombie is
        // left.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    const std::filesystem::path& cert() const { return cert_; }

  private:
    pid_t pid_ = -1;
    // Stays 0 until the server has reported its port.
    int port_ = 0;
    std::filesystem::path cert_;
};

TEST(HttpClientTls, VerificationIsAlwaysOn) {
    test::TempEnv env;
    TlsPeer peer(env.root());
    ASSERT_GT(peer.port(), 0) << "openssl s_server did not start";
    std::string url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/";

    // No CA file is set, so the self-signed certificate has no trusted issuer and the handshake
    // must fail.
    auto untrusted = http_request(get(url));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().code, "tls");
    // Only the start is compared, because the reason after it is worded by the TLS library.
    EXPECT_TRUE(untrusted.error().message.starts_with("error sending request for url (" + url +
                                                      "): error trying to connect: "))
        << untrusted.error().message;

    auto req = get(url);
    // A self-signed certificate is its own issuer, so naming it as the CA is enough for the same
    // server to pass.
    req.ca_file = peer.cert().string();
    auto trusted = http_request(req);
    ASSERT_TRUE(trusted) << trusted.error().message;
    // The -www option makes s_server answer a GET with a status page, hence the 200.
    EXPECT_EQ(trusted->status, 200);
}

}  // namespace
}  // namespace velmora::core
