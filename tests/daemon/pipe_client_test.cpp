/*
 * Exercises the client that sends one request over a Unix socket and turns the reply line into
 * JSON or an error. A local line server plays the service, and a table pairs each way of answering
 * with the result the caller must see. Other tests cover sockets that cannot be reached and the
 * event relay. Throughout, errors meaning that the channel itself failed are told apart from bad
 * replies by the error's code, not by its wording.
 */
#include "daemon/pipe_client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "core/runtime.hpp"
#include "stand_in.hpp"
#include "support/captured_log.hpp"
#include "support/line_socket_server.hpp"
#include "support/temp_env.hpp"

namespace velmora::daemon {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using boost::asio::local::stream_protocol;
using test::run_on;

using velmora::test::LineSocketServer;
using velmora::test::write_all;

struct Observer final : IpcReplyObserver {
    std::vector<std::string> seen;
    void on_daemon_reply(std::string_view r) override { seen.emplace_back(r); }
};

TEST(IntegrationPipeClient, RepliesAndFailuresAsThePageSeesThem) {
    velmora::test::TempEnv env;
    core::Runtime rt{"pipe-test", 1, 1};
    const fs::path sock = env.root() / "svc.sock";
    PipeClientTimings t;
    // The short wait limits the case that never answers to half a second. The 4096-byte limit is
    // what the 5000-byte reply below must exceed.
    t.reply_wait = 500ms;
    t.max_reply_bytes = 4096;
    // Of the nine cases below four succeed, and one of those is "version", so the observer ends up
    // with three entries. It receives the request's name, not the reply.
    Observer observer;
    DaemonClient client(sock, t, &observer);
    // Holds connections open without an answer. If the socket were dropped, the client would see
    // the end of the stream and report "no response" instead of a timeout.
    std::vector<std::shared_ptr<stream_protocol::socket>> kept;
    std::mutex kept_mutex;

    struct Case {
        std::string request;
        std::function<void(stream_protocol::socket&)> answer;
        std::string result;        // the JSON text, or "error: <text>"
        bool unavailable = false;  // an error that means the channel itself failed
    };
    // A reply ends at the first newline, so a second line is ignored, and a carriage return before
    // it does no harm. The end of the stream also completes a reply, as the "tail" case shows.
    // Closing with no bytes, or keeping silent, is a channel failure; text that is not JSON, too
    // long or not UTF-8 is only a bad reply.
    std::vector<Case> cases{
        {"status", [](auto& s) { write_all(s, "{\"ok\":true}\r\n"); }, R"({"ok":true})"},
        {"version", [](auto& s) { write_all(s, "42\n"); }, "42"},
        {"status", [](auto& s) { write_all(s, "{\"a\":1}\n{\"b\":2}\n"); }, R"({"a":1})"},
        {"status", [](auto& s) { write_all(s, "{\"tail\":true}"); }, R"({"tail":true})"},
        {"status", [](auto& s) { write_all(s, "plain text\n"); }, "error: parse daemon response: "},
        {"status", [](auto&) {}, "error: no response from daemon", true},
        {"status",
         [&](auto& s) {
             std::lock_guard lk(kept_mutex);
             kept.push_back(std::make_shared<stream_protocol::socket>(std::move(s)));
         },
         "error: daemon response timed out", true},
        {"status", [](auto& s) { write_all(s, std::string(5000, 'x')); },
         "error: daemon response is longer than 4096 bytes"},
        {"status", [](auto& s) { write_all(s, "\"\xff\"\n"); }, "error: daemon response is not valid UTF-8"},
    };
    // The server's handler picks its answer through this index. That works because a request is
    // finished before the loop moves on, so request and case stay in step.
    std::size_t next = 0;
    std::vector<std::string> requests;
    LineSocketServer svc(sock, [&](LineSocketServer::Socket& s, const std::string& req) {
        requests.push_back(req);
        cases[next].answer(s);
    });
    for (next = 0; next < cases.size(); ++next) {
        const auto& c = cases[next];
        auto r = run_on(rt, client.send_daemon_request(c.request));
        // Error texts are compared by their beginning, since a parser's or system's own words may
        // follow. The 7 skips the "error: " marker, which belongs to the table and not to the
        // message.
        if (c.result.starts_with("error: ")) {
            ASSERT_FALSE(r) << next;
            EXPECT_TRUE(r.error().text().starts_with(c.result.substr(7))) << next << ": " << r.error().text();
            EXPECT_EQ(is_ipc_unavailable(r.error()), c.unavailable) << next;
        } else {
            ASSERT_TRUE(r) << next << ": " << r.error().text();
            EXPECT_EQ(r->dump(), c.result) << next;
        }
    }
    EXPECT_EQ(requests.front(), "status");
    // Only answered requests other than "version" are reported.
    EXPECT_EQ(observer.seen, (std::vector<std::string>{"status", "status", "status"}));
    // A service's own error name is read once into the code; the branch follows the code alone.
    const std::pair<const char*, bool> names[] = {
        {"ipc_channel_unavailable: connect to daemon pipe: busy", true},
        {"Daemon response TIMED OUT", true},
        {"session_expired", false},
        {"parse daemon response: syntax error", false}};
    for (auto [name, down] : names) EXPECT_EQ(is_ipc_unavailable(ipc_reply_error(name)), down) << name;
    // The same name once as code and once as mere text: only the code makes the error count as
    // unavailable.
    EXPECT_TRUE(is_ipc_unavailable(core::Error("reworded", "ipc_channel_unavailable")));
    EXPECT_FALSE(is_ipc_unavailable(core::Error("ipc_channel_unavailable: no code")));
}

TEST(IntegrationPipeClient, NoServiceFailsAtOnceAndARefusingSocketIsBusy) {
    velmora::test::TempEnv env;
    core::Runtime rt{"pipe-test", 1, 1};
    DaemonClient missing(env.root() / "none.sock");
    auto r = run_on(rt, missing.send_daemon_request("status"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("ipc_channel_unavailable: connect to daemon pipe: "))
        << r.error().text();
    EXPECT_TRUE(is_ipc_unavailable(r.error()));

    // A socket that is bound but not listening refuses every connection.
    const fs::path sock = env.root() / "refusing.sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying at most one byte less than the array, into a structure that starts zeroed, leaves a
    // terminating zero even for a long path.
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    PipeClientTimings t;
    // Keeps the pauses between connection attempts short, so the busy result arrives quickly.
    t.busy_retry = 5ms;
    DaemonClient busy(sock, t);
    r = run_on(rt, busy.send_daemon_request("status"));
    ::close(fd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "ipc_channel_unavailable: connect to daemon pipe: busy");
    EXPECT_TRUE(is_ipc_unavailable(r.error()));

    // A path longer than a socket address holds is refused before connecting.
    DaemonClient longer(env.root() / std::string(120, 'p'));
    // sun_path holds 108 bytes on Linux, so the 120-character name alone is already too long,
    // whatever the folder in front of it.
    r = run_on(rt, longer.send_daemon_request("status"));
    EXPECT_EQ(r.error().text(), "ipc_channel_unavailable: connect to daemon pipe: socket path too long");
    EXPECT_TRUE(is_ipc_unavailable(r.error()));

    // A relay that fails logs once and sends nothing again.
    run_on(rt, missing.relay_transport_event_to_daemon("transport:state", core::Json{{"a", 1}}));
    EXPECT_NE(velmora::test::captured_text_log().find(
                  "[TransportEvent] daemon IPC relay failed for transport:state: ipc_channel_unavailable"),
              std::string::npos);
}

// A service's reply names its error; the name is read into the code once.
TEST(PipeClient, UnavailableReplyNamesByPhraseInAnyCase) {
    // A phrase counts wherever it stands and in any case: "read Timed Out" matches on its ending.
    // "shutdown write: bad" does not match, because the word "write" alone is not the phrase
    // "write to daemon".
    for (auto [text, unavailable] : std::vector<std::pair<std::string, bool>>{
             {"CONNECT TO DAEMON pipe: x", true},
             {"read Timed Out", true},
             {"ipc_channel_unavailable: connect to daemon pipe: busy", true},
             {"write to daemon: broken pipe", true},
             {"shutdown write: bad", false},
             {"parse daemon response: bad", false}})
        EXPECT_EQ(is_ipc_unavailable(ipc_reply_error(text)), unavailable) << text;
}

}  // namespace
}  // namespace velmora::daemon
