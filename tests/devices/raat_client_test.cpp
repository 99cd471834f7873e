// The RAAT control client against a fake device on 127.0.0.1: the reply
// number reader, the codes of a failed exchange, the get-volume scripts in
// order, and set_volume with its update_volume fallback.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "devices/raat_client.hpp"
#include "support/fake_raat.hpp"
#include "support/loopback_listener.hpp"
#include "support/loopback_peers.hpp"

namespace velmora::devices {
namespace {

using test::RaatAnswer;
using test::RaatRequest;

// A player connection opens to a checked endpoint only, through device_connect.
template <class Player>
concept OpensTo = requires(const Player& p) {
    // Sits in a requires expression, so only overload resolution happens: no socket is opened and
    // the one millisecond never runs.
    RaatConnection::connect(p, core::Millis{1});
};
// Checked while compiling. An overload or implicit conversion that let connect take a host string
// would break the build here, before any test runs.
static_assert(OpensTo<renderers::DeviceEndpoint>);
static_assert(!OpensTo<std::string> && !OpensTo<std::string_view> && !OpensTo<const char*>);

// Gives the text between the opening quote of the script value and the next quote, so a script
// holding an escaped quote would come back cut short. A payload without a script key comes back
// whole, which makes a wrong request show up in the failure text.
std::string script_of(const RaatRequest& r) {
    const auto at = r.payload.find("\"script\":\"");
    if (at == std::string::npos) return r.payload;
    // The searched key, with its colon and the opening quote of the value, is 10 characters long.
    const auto from = at + 10;
    return r.payload.substr(from, r.payload.find('"', from) - from);
}

TEST(RaatReplyNumber, ReadsTheVolumeOutOfAReply) {
    // Each row holds one rule. 42.5 rounds to 43, -3 and 250 are clamped to 0 and 100, and objects
    // and arrays are searched at depth. A value that is a string is passed over, so the result of
    // 7 is taken instead. With b written before a, the 9 under a still wins, so the order in the
    // text does not decide. A bare 17 is no reply object and gives nothing.
    const std::pair<const char*, std::optional<int>> cases[] = {
        {R"({"value":42})", 42},
        {R"({"value":42.5})", 43},
        {R"({"value":"42","result":7})", 7},
        {R"({"result":{"state":{"value":30}}})", 30},
        {R"([{"value":12}])", 12},
        {R"({"value":-3})", 0},
        {R"({"value":250})", 100},
        {R"({"b":{"value":5},"a":{"value":9}})", 9},
        {"17", std::nullopt},
        {"not json", std::nullopt},
        {R"({"status":"Success"})", std::nullopt},
    };
    for (const auto& [body, want] : cases) {
        const auto got = raat_reply_number(body);
        // Turned into a plain optional so that a missing number and a wrong number fail through
        // the same comparison.
        const std::optional<int> number = got ? std::optional<int>(*got) : std::nullopt;
        EXPECT_EQ(number, want) << body;
    }
    // Pins the payload byte for byte, key order and the lower-case hex digest included.
    EXPECT_EQ(raat_load_script_payload("return raat.get_volume()"),
              R"x({"request":"load_script","script":"return raat.get_volume()","sha256":")x"
              R"x(9aa84295bb133c4d0ae4f02d3ae7bc4c2e13419f4415acaa56c8fe7c9849c576"})x");
}

TEST(RaatClientVolume, GetVolumeTriesTheScriptsInOrder) {
    test::LoopbackPeers loopback;  // the fake players listen on loopback
    test::FakeRaatDevice device({}, [](const RaatRequest& r) {
        const auto s = script_of(r);
        // The first two scripts fail in different ways, one by a refusing status and one by a lost
        // reply. Both must lead on to the next script, and the third gives 42, so the fourth is
        // not sent.
        if (s == "return raat.volume.state.value") return RaatAnswer::reply(R"({"status":"ScriptError"})");
        if (s == "return raat.volume.get_volume()") return RaatAnswer::drop();
        return RaatAnswer::reply(R"({"status":"Success","result":42})");
    });
    RaatClient raat;
    const auto v = raat.raat_get_volume("127.0.0.1", device.port());
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(*v, 42);
    const auto reqs = device.requests();
    ASSERT_EQ(reqs.size(), 3u);
    const char* scripts[] = {"return raat.volume.state.value", "return raat.volume.get_volume()",
                             "return raat.get_volume()"};
    // The assertion on three requests comes first because it keeps the index inside the scripts
    // array.
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        EXPECT_TRUE(reqs[i].keepalive_first);
        EXPECT_EQ(reqs[i].type, 0x80000001u);
        EXPECT_EQ(script_of(reqs[i]), scripts[i]);
        if (i > 0) {
            // Numbers are compared with their neighbour, not with a fixed start, since other tests
            // in the process may have moved the counter.
            EXPECT_EQ(reqs[i].sequence, reqs[i - 1].sequence + 1);
        }
    }

    // No script gives a number: all four are tried.
    device.set_script([](const RaatRequest&) { return RaatAnswer::reply(R"({"status":"Success"})"); });
    const auto none = raat.raat_get_volume("127.0.0.1", device.port());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message,
              "RAAT: all get_volume scripts failed for 127.0.0.1:" + std::to_string(device.port()));
    // The device keeps its list of requests across both calls: three from the first and four from
    // the second.
    EXPECT_EQ(device.requests().size(), 7u);
}

// A connect the peer rules or the player's host refuse, or one that times
// out, ends get_volume at once (the text is not the end of the tries), with
// the connect's code.
TEST(RaatClientVolume, AConnectThatCannotSucceedEndsGetVolumeAtOnce) {
    std::uint16_t closed = 0;
    {
        // The fake device lives only for this block. Its port was just in use and has no listener
        // afterwards, so a connect to it is refused by the host.
        test::FakeRaatDevice gone;
        closed = gone.port();
    }
    // A listener whose queue is full drops further handshakes; fill it.
    std::uint16_t full = 0;
    const int listener = test::listen_on_loopback(full, "full");
    // A backlog of 0 leaves the smallest queue, and nothing in this test accepts from it, so a few
    // connections fill it.
    ASSERT_EQ(::listen(listener, 0), 0);
    // Keeps the filling connections open while the cases below run.
    std::vector<renderers::DeviceSocket> held;
    {
        // Must end with this block: the peer rules case needs loopback addresses to be refused
        // again.
        test::LoopbackPeers loopback;
        const auto to = renderers::DeviceEndpoint::at("127.0.0.1", full);
        ASSERT_TRUE(to);
        // Sixteen is only an upper bound. The first connect that fails within its 200 ms shows
        // that the queue is full.
        for (int i = 0; i < 16; ++i) {
            auto next = renderers::device_connect(*to, core::Millis(200));
            if (!next) break;
            held.push_back(std::move(*next));
        }
    }
    struct Case {
        const char* name;
        std::uint16_t port;
        bool loopback_peers;
        std::string message;
        std::string code;
    };
    const auto at = [](std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
    // The first two rows use the same closed port and differ only in whether loopback peers are
    // allowed. Without the allowance the peer rules answer, and the host's own refusal is not what
    // gets reported.
    const Case cases[] = {
        {"closed port", closed, true, "RAAT connect failed (" + at(closed) + "): Connection refused",
         renderers::kConnectionRefused},
        {"peer rules", closed, false,
         "RAAT connect failed (" + at(closed) + "): connect refused: peer address not allowed (127.0.0.1)",
         renderers::kPeerRefused},
        {"full queue", full, true, "RAAT connect timeout: " + at(full), renderers::kConnectTimedOut},
    };
    RaatTimings t;
    // Bounds the full queue case, which can end only by running out of time.
    t.volume_connect = core::Millis(200);
    for (const auto& c : cases) {
        std::optional<test::LoopbackPeers> loopback;
        // Lives for one pass of the loop, so the allowance of one case does not leak into the
        // next.
        if (c.loopback_peers) loopback.emplace();
        const auto v = RaatClient(t).raat_get_volume("127.0.0.1", c.port);
        ASSERT_FALSE(v) << c.name;
        // The text is the connect's own and not the one about all scripts having failed, which
        // shows that the remaining scripts were not tried.
        EXPECT_EQ(v.error().message, c.message) << c.name;
        EXPECT_EQ(v.error().code, c.code) << c.name;
    }
    ::close(listener);
}

// What the socket met is turned into a code where the frame read meets it;
// the text stays as it was.
TEST(RaatConnection, AFailedFrameReadAnswersWhatTheSocketMetAsItsCode) {
    test::LoopbackPeers loopback;  // the fake players listen on loopback
    struct Case {
        RaatAnswer answer;
        std::string_view code;
        const char* message;
    };
    // All four fail at the length field, before any frame body is read. A drop ends the stream in
    // order while a reset aborts it, and the two must keep separate codes.
    const Case cases[] = {
        {RaatAnswer::drop(), kRaatEarlyEof, "RAAT read length: early eof"},
        {RaatAnswer::reset(), kRaatConnectionReset, "RAAT read length: Connection reset by peer"},
        {RaatAnswer::silent(), kRaatReadTimeout, "RAAT read length timeout"},
        {RaatAnswer::bad_frame(), kRaatInvalidFrame, "RAAT invalid frame_len: 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        test::FakeRaatDevice device({}, [&](const RaatRequest&) { return c.answer; });
        const auto to = renderers::DeviceEndpoint::at("127.0.0.1", device.port());
        ASSERT_TRUE(to);
        auto conn = RaatConnection::connect(*to, core::Millis(1000));
        ASSERT_TRUE(conn) << conn.error().message;
        // The keepalive goes out ahead of the request, the same order the fake device checks for
        // in the get-volume test.
        ASSERT_TRUE(conn->write_all(kBeginKeepalive));
        ASSERT_TRUE(conn->write_all(encode_raat_frame(kRaatRequest, RaatClient::next_sequence(), {})));
        // The 300 ms matter to the silent case, which would otherwise hold the test up; the other
        // three answer at once.
        const auto frame = conn->read_frame(core::Millis(300));
        ASSERT_FALSE(frame);
        EXPECT_EQ(frame.error().code, c.code);
        EXPECT_EQ(frame.error().message, c.message);
    }
}

TEST(RaatClientSequence, EveryClientOfTheProcessContinuesOneCounter) {
    test::LoopbackPeers loopback;  // the fake players listen on loopback
    // The program holds several clients (discovery, devices, playback); a
    // player must never see a sequence number twice.
    test::FakeRaatDevice device({}, [](const RaatRequest&) {
        // One reply serves both kinds of call: it carries a success status and a result with a
        // name.
        return RaatAnswer::reply(R"({"status":"Success","result":{"name":"x"}})");
    });
    RaatClient first, second;
    ASSERT_TRUE(first.get_device_info("127.0.0.1", device.port()));
    ASSERT_TRUE(first.validate_raat_port("127.0.0.1", device.port()));
    ASSERT_TRUE(second.get_device_info("127.0.0.1", device.port()));
    // A temporary client takes part as well, so the counter cannot belong to an instance or start
    // again with a new one.
    ASSERT_TRUE(RaatClient{}.validate_raat_port("127.0.0.1", device.port()));
    const auto reqs = device.requests();
    ASSERT_EQ(reqs.size(), 4u);
    for (std::size_t i = 1; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].sequence, reqs[i - 1].sequence + 1) << i;
}

TEST(RaatClientVolume, SetVolumeFallsBackToUpdateVolume) {
    test::LoopbackPeers loopback;  // the fake players listen on loopback
    struct Case {
        const char* name;
        std::vector<RaatAnswer> answers;  // one per connection
        std::vector<std::string> payloads;
        std::optional<std::string> error;
        // Stays empty in the rows that expect success and is compared only when the call fails.
        std::string code;
    };
    // Stops just before the digest, which is why payloads are compared by their beginning. The 100
    // in both texts is the requested 150 after clamping.
    const std::string script =
        R"x({"request":"load_script","script":"raat.volume.set_volume(100)","sha256":")x";
    const std::string update = R"({"request":"update_volume","value":100})";
    // The length of payloads tells whether the fallback ran. One entry means the script's outcome
    // counted as success and update_volume must not follow; two mean that the script was refused
    // or its reply was malformed. When both fail, the error reported is that of the second
    // request.
    const Case cases[] = {
        {"script accepted", {RaatAnswer::reply(R"({"status":"Success"})")}, {script}, std::nullopt},
        {"dropped after the script", {RaatAnswer::drop()}, {script}, std::nullopt},
        {"script error, update accepted",
         {RaatAnswer::reply(R"({"status":"ScriptError"})"), RaatAnswer::reply(R"({"status":"Success"})")},
         {script, update},
         std::nullopt},
        {"script error, update dropped",
         {RaatAnswer::reply(R"({"status":"ScriptError"})"), RaatAnswer::drop()},
         {script, update},
         std::nullopt},
        {"both refused",
         {RaatAnswer::reply(R"({"status":"ScriptError"})"), RaatAnswer::reply(R"({"status":"ScriptError"})")},
         {script, update},
         R"(RAAT update_volume refused: {"status":"ScriptError"})",
         std::string(kRaatScriptRefused)},
        // A read that ends, resets or times out after the script means the
        // device took it; a malformed reply does not.
        {"reset after the script", {RaatAnswer::reset()}, {script}, std::nullopt},
        {"silence after the script", {RaatAnswer::silent()}, {script}, std::nullopt},
        {"malformed reply, update accepted",
         {RaatAnswer::bad_frame(), RaatAnswer::reply(R"({"status":"Success"})")},
         {script, update},
         std::nullopt},
        {"malformed replies to both",
         {RaatAnswer::bad_frame(), RaatAnswer::bad_frame()},
         {script, update},
         "RAAT read response failed: RAAT invalid frame_len: 4",
         std::string(kRaatInvalidFrame)},
    };
    RaatTimings t;
    // Keeps the silent case short, since it ends only when the read times out.
    t.volume_read = core::Millis(300);
    for (const auto& c : cases) {
        std::size_t n = 0;
        // Takes the next answer for each request. A request beyond the list makes at() throw
        // instead of repeating an answer. The counter is declared before the device, so it
        // outlives the handler that refers to it.
        test::FakeRaatDevice device({}, [&](const RaatRequest&) { return c.answers.at(n++); });
        RaatClient raat(t);
        const auto st = raat.raat_set_volume("127.0.0.1", device.port(), 150);
        const std::optional<std::string> error =
            st ? std::nullopt : std::optional<std::string>(st.error().message);
        EXPECT_EQ(error, c.error) << c.name;
        if (!st) {
            EXPECT_EQ(st.error().code, c.code) << c.name;
        }
        const auto reqs = device.requests();
        // Also catches an extra request, and it guards the index into payloads below.
        ASSERT_EQ(reqs.size(), c.payloads.size()) << c.name;
        for (std::size_t i = 0; i < reqs.size(); ++i)
            EXPECT_TRUE(reqs[i].payload.starts_with(c.payloads[i])) << c.name;
    }
}

}  // namespace
}  // namespace velmora::devices
