// The RAAT control client against a fake device on 127.0.0.1: the reply
// number reader, the get-volume scripts in order, and set_volume with its
// update_volume fallback.
#include <gtest/gtest.h>

#include "devices/raat_client.hpp"
#include "support/fake_raat.hpp"
#include "support/loopback_peers.hpp"

namespace velmora::devices {
namespace {

using test::RaatAnswer;
using test::RaatRequest;

// A player connection opens to a checked endpoint only, through device_connect.
template <class Player>
concept OpensTo = requires(const Player& p) {
    RaatConnection::connect(p, core::Millis{1});
};
static_assert(OpensTo<renderers::DeviceEndpoint>);
static_assert(!OpensTo<std::string> && !OpensTo<std::string_view> && !OpensTo<const char*>);

std::string script_of(const RaatRequest& r) {
    const auto at = r.payload.find("\"script\":\"");
    if (at == std::string::npos) return r.payload;
    const auto from = at + 10;
    return r.payload.substr(from, r.payload.find('"', from) - from);
}

TEST(RaatReplyNumber, ReadsTheVolumeOutOfAReply) {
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
        const std::optional<int> number = got ? std::optional<int>(*got) : std::nullopt;
        EXPECT_EQ(number, want) << body;
    }
    EXPECT_EQ(raat_load_script_payload("return raat.get_volume()"),
              R"x({"request":"load_script","script":"return raat.get_volume()","sha256":")x"
              R"x(9aa84295bb133c4d0ae4f02d3ae7bc4c2e13419f4415acaa56c8fe7c9849c576"})x");
}

TEST(RaatClientVolume, GetVolumeTriesTheScriptsInOrder) {
    test::LoopbackPeers loopback;  // the fake players listen on loopback
    test::FakeRaatDevice device({}, [](const RaatRequest& r) {
        const auto s = script_of(r);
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
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        EXPECT_TRUE(reqs[i].keepalive_first);
        EXPECT_EQ(reqs[i].type, 0x80000001u);
        EXPECT_EQ(script_of(reqs[i]), scripts[i]);
        if (i > 0) {
            EXPECT_EQ(reqs[i].sequence, reqs[i - 1].sequence + 1);
        }
    }

    // No script gives a number: all four are tried.
    device.set_script([](const RaatRequest&) { return RaatAnswer::reply(R"({"status":"Success"})"); });
    const auto none = raat.raat_get_volume("127.0.0.1", device.port());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message,
              "RAAT: all get_volume scripts failed for 127.0.0.1:" + std::to_string(device.port()));
    EXPECT_EQ(device.requests().size(), 7u);

    // A refused port ends at once, named by its code.
    std::uint16_t port = 0;
    {
        test::FakeRaatDevice gone;
        port = gone.port();
    }
    RaatClient fresh;
    const auto refused = fresh.raat_get_volume("127.0.0.1", port);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "RAAT connect failed (127.0.0.1:" + std::to_string(port) + "): Connection refused");
    EXPECT_EQ(refused.error().code, renderers::kConnectFailed);
}

TEST(RaatClientSequence, EveryClientOfTheProcessContinuesOneCounter) {
    test::LoopbackPeers loopback;  // the fake players listen on loopback
    // The program holds several clients (discovery, devices, playback); a
    // player must never see a sequence number twice.
    test::FakeRaatDevice device({}, [](const RaatRequest&) {
        return RaatAnswer::reply(R"({"status":"Success","result":{"name":"x"}})");
    });
    RaatClient first, second;
    ASSERT_TRUE(first.get_device_info("127.0.0.1", device.port()));
    ASSERT_TRUE(first.validate_raat_port("127.0.0.1", device.port()));
    ASSERT_TRUE(second.get_device_info("127.0.0.1", device.port()));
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
        std::string code;
    };
    const std::string script =
        R"x({"request":"load_script","script":"raat.volume.set_volume(100)","sha256":")x";
    const std::string update = R"({"request":"update_volume","value":100})";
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
         kRaatScriptRefused},
    };
    for (const auto& c : cases) {
        std::size_t n = 0;
        test::FakeRaatDevice device({}, [&](const RaatRequest&) { return c.answers.at(n++); });
        RaatClient raat;
        const auto st = raat.raat_set_volume("127.0.0.1", device.port(), 150);
        const std::optional<std::string> error =
            st ? std::nullopt : std::optional<std::string>(st.error().message);
        EXPECT_EQ(error, c.error) << c.name;
        if (!st) {
            EXPECT_EQ(st.error().code, c.code) << c.name;
        }
        const auto reqs = device.requests();
        ASSERT_EQ(reqs.size(), c.payloads.size()) << c.name;
        for (std::size_t i = 0; i < reqs.size(); ++i)
            EXPECT_TRUE(reqs[i].payload.starts_with(c.payloads[i])) << c.name;
    }
}

}  // namespace
}  // namespace velmora::devices
