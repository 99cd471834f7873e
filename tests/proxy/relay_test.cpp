/*
 * Runs whole relays: curl or a raw socket asks a proxy server for a signed stream URL, and the
 * proxy fetches the body from an upstream on loopback. Each test gets its own server with short
 * upstream limits and its own 300000-byte file, so no sessions carry over. session_on ties the two
 * sides together by storing a session for the upstream URL and signing the URL the client asks
 * for. nginx gives the ordinary replies, redirects and TLS, while two small socket servers give a
 * stall or a reply held back until the test releases it.
 */
#include <gtest/gtest.h>

#include <future>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/core.h>

#include "core/diagnostic_log.hpp"
#include "proxy/proxy_fixture.hpp"
#include "proxy/routes.hpp"
#include "proxy/server.hpp"
#include "proxy/sessions.hpp"
#include "proxy/tokens.hpp"
#include "proxy/upstream_warmup.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

namespace velmora::proxy {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A TCP upstream that accepts and then sends only `prefix` before going silent.
class StallingUpstream {
  public:
    // The socket listens before the thread starts, so url() is valid at once and an early client
    // waits in the backlog. Only one connection is served.
    explicit StallingUpstream(std::string prefix) : prefix_(std::move(prefix)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            ::recv(c, buf, sizeof buf, 0);
            ::send(c, prefix_.data(), prefix_.size(), MSG_NOSIGNAL);
            while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::close(c);
        });
    }
    ~StallingUpstream() {
        // The flag ends the sleep loop of a served connection; the shutdown wakes a thread still
        // blocked in accept. Without both, the join could wait forever.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/live.mp3", port_); }

  private:
    std::string prefix_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A TCP upstream that takes one request and answers `reply` only once the
// test opens the gate, then closes.
class GatedUpstream {
  public:
    // The thread serves one connection, which also keeps received_ from being set twice; a second
    // set_value would throw.
    explicit GatedUpstream(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            ::recv(c, buf, sizeof buf, 0);
            // Set once request bytes are in and before the wait at the gate, so a test that sees
            // it knows the proxy is still without an answer.
            received_.set_value();
            gate_.get_future().wait();
            ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            ::close(c);
        });
    }
    ~GatedUpstream() {
        // The gate opens first, since a thread waiting there would otherwise never reach its end
        // and the join would hang. The shutdown covers the case where nobody connected.
        open();
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/late.mp3", port_); }
    // Whether the request arrived within `limit` (a hang's bound).
    bool wait_received(std::chrono::seconds limit) {
        return received_future_.wait_for(limit) == std::future_status::ready;
    }
    void open() {
        // Both the test and the destructor call this, and a promise can be set only once, so the
        // exchange lets just the first call through.
        if (!opened_.exchange(true)) gate_.set_value();
    }

  private:
    std::string reply_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::promise<void> received_, gate_;
    // get_future may be called only once per promise, so the future is kept for repeated waits.
    // Its initialiser needs received_ declared above it.
    std::future<void> received_future_ = received_.get_future();
    std::atomic<bool> opened_{false};
    std::thread thread_;
};

// The member order is part of the set-up: root is derived from env, and srv refers into own, so
// each must follow what it uses.
class IntegrationRelay : public ::testing::Test {
  protected:
    velmora::test::TempEnv env;
    // Upstream requests with short limits, and a CA file when given.
    static ProxyServerConfig relay_config(std::string ca_file = {}) {
        auto c = test::test_config();
        c.upstream.timings.connect_timeout = std::chrono::milliseconds(2000);
        // Bounds how long a silent upstream can hold a relay; the stall test depends on it being
        // short.
        c.upstream.timings.low_speed_time = std::chrono::seconds(2);
        // Leaves room for the two hops of /r1 and still ends /loop.
        c.upstream.timings.max_redirects = 5;
        c.upstream.ca_file = std::move(ca_file);
        return c;
    }
    test::OwnServer own{relay_config()};
    const test::Server& srv = own.get();
    fs::path root = env.root() / "www";
    std::string song;

    void SetUp() override {
        fs::create_directories(root);
        song.resize(300'000);
        // The first term repeats every 256 bytes and the second adds one every 512, so a body cut
        // at a wrong offset of that size does not match: byte 0 is 0, byte 512 is 1.
        for (std::size_t i = 0; i < song.size(); ++i) song[i] = static_cast<char>(i * 7 + (i >> 9));
        // The temporary stream closes at the end of the statement, so the file is complete before
        // nginx serves it.
        std::ofstream(root / "song.flac", std::ios::binary) << song;
    }
    // A remote session served on loopback (the route, not the host choice, is under test here).
    std::string session_for(const std::string& upstream) { return session_on(srv, upstream); }
    // Takes the server as an argument because a session and its signature belong to one server's
    // store and keys; the TLS test uses a second server.
    static std::string session_on(const test::Server& on, const std::string& upstream) {
        const auto id = insert_session(*on.sessions, network_stream_session(upstream, "127.0.0.1"));
        return on.keys().build_signed_stream_url(fmt::format("http://127.0.0.1:{}/stream/{}", on.port, id),
                                                 id);
    }
    // Takes the last match, so the final head counts when there are several. The name is matched
    // by case, and a missing header gives an empty string. For "Content-Type: audio/flac" at 0 the
    // line ends at 24, and 24 - 12 - 2 leaves the 10 characters of the value.
    static std::string header(const std::string& head, const std::string& name) {
        auto at = head.rfind(name + ": ");
        if (at == std::string::npos) return {};
        auto end = head.find("\r\n", at);
        return head.substr(at + name.size() + 2, end - at - name.size() - 2);
    }
};

// Placed in both the plain and the TLS server. /r1 reaches the file after two redirects, /loop
// never does, and /tofile points away from HTTP.
const char* kLocations = R"(
    location = /r1 { return 302 /r2; }
    location = /r2 { return 302 /song.flac; }
    location = /loop { return 302 /loop; }
    location = /tofile { return 302 file:///etc/passwd; }
)";

TEST_F(IntegrationRelay, RelaysBodyTypeAndRanges) {
    test::Nginx nginx(root, kLocations);
    const auto url = session_for(nginx.url("/song.flac"));
    auto full = test::curl({}, url);
    ASSERT_EQ(full.exit_code, 0);
    EXPECT_EQ(full.status, 200);
    EXPECT_EQ(header(full.headers, "Content-Type"), "audio/flac");
    EXPECT_EQ(header(full.headers, "Content-Length"), "300000");
    // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 binary bytes.
    EXPECT_TRUE(full.body == song);

    // The spaces around the value are deliberate: the range must still be understood. Both ends
    // are included, so 1000-1999 is 1000 bytes.
    auto part = test::curl({"-H", "Range:   bytes=1000-1999  "}, url);
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(header(part.headers, "Content-Range"), "bytes 1000-1999/300000");
    EXPECT_EQ(header(part.headers, "Content-Length"), "1000");
    EXPECT_TRUE(part.body == song.substr(1000, 1000));

    // A suffix range counts from the end: the last 10 bytes, 299990 to 299999.
    auto suffix = test::curl({"-H", "Range: bytes=-10"}, url);
    EXPECT_EQ(suffix.status, 206);
    EXPECT_TRUE(suffix.body == song.substr(song.size() - 10));
}

TEST_F(IntegrationRelay, RedirectsFollowedAndFinalUrlCached) {
    test::Nginx nginx(root, kLocations);
    const auto url = session_for(nginx.url("/r1"));
    auto r = test::curl({}, url);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == song);
    // The relay writes the address it ended at into the stored session, which is found again
    // through the id in the signed URL.
    auto s = lookup_session(*srv.sessions, session_id_from_proxy_url(url).value());
    ASSERT_TRUE(s && s->warmed_url);
    // The end of the chain, not /r1 or the /r2 in between.
    EXPECT_EQ(*s->warmed_url, nginx.url("/song.flac"));

    EXPECT_EQ(test::curl({}, session_for(nginx.url("/loop"))).status, 502);    // capped
    EXPECT_EQ(test::curl({}, session_for(nginx.url("/tofile"))).status, 502);  // leaves http(s)
}

// The upstream's error status is replaced by 502, but its content type and page still reach the
// client.
TEST_F(IntegrationRelay, Upstream404IsBadGatewayWithItsBody) {
    test::Nginx nginx(root, kLocations);
    auto r = test::curl({}, session_for(nginx.url("/missing.flac")));
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(header(r.headers, "Content-Type"), "text/html");
    EXPECT_NE(r.body.find("404 Not Found"), std::string::npos);
}

TEST_F(IntegrationRelay, TlsUpstreamVerifiedAgainstGivenCa) {
    test::Nginx nginx(root, kLocations);
    // The fixture's server was given no CA file, so the certificate signed by the test CA is
    // refused. Unlike after a 404, there is no upstream body to pass on.
    auto without_ca = test::curl({}, session_for(nginx.tls_url("/song.flac")));
    EXPECT_EQ(without_ca.status, 502);
    EXPECT_TRUE(without_ca.body.empty());
    // The CA file is part of a server's configuration, so trusting it takes a second server.
    const test::OwnServer trusting(relay_config(nginx.ca_file().string()));
    auto with_ca = test::curl({}, session_on(trusting.get(), nginx.tls_url("/song.flac")));
    EXPECT_EQ(with_ca.status, 200);
    EXPECT_TRUE(with_ca.body == song);
}

TEST_F(IntegrationRelay, StalledUpstreamEndsWithinLowSpeedTime) {
    {
        // Accepts and then sends nothing. With no upstream head the proxy has not answered yet, so
        // it can still report 502.
        StallingUpstream silent("");
        const auto t0 = Clock::now();
        auto r = test::curl({}, session_for(silent.url()));
        EXPECT_EQ(r.status, 502);
        // Far above the 2-second limit, to leave room for a slow machine while still catching a
        // relay that hangs.
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(15));
    }
    {
        // The head promises 100000 bytes and 6 arrive. The 200 has gone out by the time of the
        // stall, so only the short body shows the failure.
        StallingUpstream partial(
            "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 100000\r\n\r\nabcdef");
        auto r = test::curl({}, session_for(partial.url()));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(header(r.headers, "Content-Type"), "audio/mpeg");
        EXPECT_EQ(r.body, "abcdef");  // the relay ends after the stall; the client sees a short body
    }
}

TEST_F(IntegrationRelay, ClientGoneBeforeHeadEndsAsConnectionError) {
    core::reset_diagnostic_log_writer();
    // Counts the log lines that contain the text, a line once at most. The file is opened anew on
    // each call, and a missing one gives 0.
    auto count = [](std::string_view what) {
        std::ifstream in(core::diagnostic_log_path());
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line.find(what) != std::string::npos;
        return n;
    };
    {
        GatedUpstream up("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
        const auto url = session_for(up.url());
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(srv.port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        // Cuts the scheme, host and port off the signed URL, leaving the path and whatever follows
        // it as the request target.
        const auto req = fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", url.substr(url.find("/stream/")));
        ::send(fd, req.data(), req.size(), 0);
        // The relay is waiting for the upstream's head when the client goes.
        ASSERT_TRUE(up.wait_received(std::chrono::seconds(120)));
        // Linger on with a time of 0 makes close send a reset. After an ordinary close the relay's
        // first write could still succeed.
        linger lg{1, 0};  // reset: the relay's head write fails
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        ::close(fd);
        // Only now does the upstream answer, so the relay gets a good head with no client left to
        // send it to.
        up.open();
    }
    // The relay has finished with the connection before its records are read.
    velmora::test::eventually([&] { return srv.local->open_connection_count() == 0; });
    // Stops here if the connection is still open after the wait, since the counts below would then
    // be read too early.
    ASSERT_EQ(srv.local->open_connection_count(), 0u);
    EXPECT_EQ(count("Proxy stream request from"), 1);
    EXPECT_EQ(count("Proxy stream complete"), 0);  // no completion for a request that failed at its head
    core::reset_diagnostic_log_writer();
}

// The other tests insert their sessions directly; this one goes through registration, which turns
// down an address by its scheme before anything is fetched.
TEST_F(IntegrationRelay, RegistrationRefusesNonHttpUpstreams) {
    for (const char* bad : {"file:///etc/passwd", "ftp://127.0.0.1/a.mp3"}) {
        auto r = srv.local->register_network_stream(*srv.sessions, bad, "192.0.2.10", srv.port,
                                                    ProxiedStreamSpec{});
        EXPECT_FALSE(r) << bad;
    }
}

}  // namespace
}  // namespace velmora::proxy
