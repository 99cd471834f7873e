// The local API's small rules, as tables: the query-string reader, the
// catalog stamping, the limit reader, the Host check and the beacon windows.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "proxy/catalog_answer_cache.hpp"
#include "proxy/catalog_api.hpp"
#include "proxy/local_api_access.hpp"
#include "proxy/local_api_handlers.hpp"
#include "proxy/transport_beacons.hpp"
#include "proxy/transport_scheme.hpp"
#include "renderers/renderer_state.hpp"
#include "support/captured_log.hpp"

namespace velmora::proxy {
namespace {

// Pairs split at "&" and then at the first "=", so k=a=b keeps "a=b" as its value. A pair with an
// empty key is dropped, while a key without "=" gets an empty value. A plus sign stays a plus
// sign, and an incomplete or non-hex escape such as %4 or %zz is kept as written beside those that
// decode.
TEST(LocalApiParts, QueryParamsTrimDecodeAndKeepTheLaterKey) {
    struct Case {
        std::string query;
        QueryParams expected;
    } cases[] = {
        {"a=1&a=2", {{"a", "2"}}},
        {" a = x y ", {{"a", "x y"}}},
        {"=v&b", {{"b", ""}}},
        {"q=a+b", {{"q", "a+b"}}},
        {"q=%41%zz%4", {{"q", "A%zz%4"}}},
        {"q=%ff", {{"q", "%ff"}}},  // not UTF-8 once decoded: kept as written
        {"k=a=b", {{"k", "a=b"}}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_query_params(c.query), c.expected) << c.query;
}

// A value that does not fit gives nothing; it is neither wrapped nor cut to the maximum.
// 4294967295 is the last one accepted and 4294967296 the first refused. A leading plus is allowed,
// but a minus, a fraction or an empty value is not.
TEST(LocalApiParts, LimitsReadAsUnsigned32BitDecimals) {
    struct Case {
        std::string value;
        std::optional<std::uint32_t> expected;
    } cases[] = {{"25", 25},         {"+7", 7},  {"4294967295", 4294967295u},
                 {"4294967296", {}}, {"-1", {}}, {"abc", {}},
                 {"", {}},           {"1.5", {}}};
    for (const auto& c : cases)
        EXPECT_EQ(parse_u32_param(QueryParams{{"limit", c.value}}, "limit"), c.expected) << c.value;
    EXPECT_EQ(parse_i64_decimal("-9223372036854775808"), INT64_MIN);
    // One past the largest signed 64-bit value: refused in the same way, while the smallest value
    // above is still read.
    EXPECT_EQ(parse_i64_decimal("9223372036854775808"), std::nullopt);
    EXPECT_EQ(parse_i64_decimal("+7"), 7);
}

TEST(LocalApiParts, StampingAddsMachineIdSourceAndTunnelCovers) {
    const std::string hash(64, 'c');
    // The rows cover one rule each: an empty machine_id is filled in and a foreign one kept,
    // source is overwritten whatever it was, and a row that is no object (the 5) stays as it is.
    // The albums vary the cover hash and an address already present.
    core::Json v = {
        {"tracks", {{{"machine_id", ""}, {"source", "x"}}, {{"machine_id", "other"}}, 5}},
        {"albums",
         {{{"embedded_cover_hash", hash}},
          {{"embedded_cover_hash", std::string(63, 'c')}},
          {{"embedded_cover_hash", std::string(64, 'C')}},
          {{"embedded_cover_hash", hash}, {"cover_art_url", "http://x/y"}}}},
        {"album", {{"embedded_cover_hash", hash}}},
    };
    auto out = stamp_catalog_json(v, "m1", std::string(" https://t.example/stream/abc/// "));
    EXPECT_EQ(out["machine_id"], "m1");
    EXPECT_EQ(out["tracks"][0], (core::Json{{"machine_id", "m1"}, {"source", "local_library"}}));
    EXPECT_EQ(out["tracks"][1], (core::Json{{"machine_id", "other"}, {"source", "local_library"}}));
    EXPECT_EQ(out["tracks"][2], 5);
    EXPECT_EQ(out["albums"][0]["cover_art_url"], "https://t.example/cover/" + hash);
    // A hash must be exactly 64 characters and in lower case; with 63, or in capitals, the row
    // gets no cover address.
    EXPECT_FALSE(out["albums"][1].contains("cover_art_url"));
    EXPECT_FALSE(out["albums"][2].contains("cover_art_url"));
    // An address the row already carries wins over one made from its hash.
    EXPECT_EQ(out["albums"][3]["cover_art_url"], "http://x/y");
    EXPECT_EQ(out["album"]["cover_art_url"], "https://t.example/cover/" + hash);
    // The source is stamped on track rows, not on the single album object, though that object does
    // get its cover.
    EXPECT_FALSE(out["album"].contains("source"));
    // Without a tunnel no cover address is made; a non-object passes through.
    EXPECT_FALSE(stamp_catalog_json(v, "m1", std::nullopt)["albums"][0].contains("cover_art_url"));
    EXPECT_EQ(stamp_catalog_json(core::Json::array(), "m1", std::nullopt), core::Json::array());
}

// A rendered answer is served while its generation holds; a newer
// generation drops every entry, and an answer rendered for an older one is
// not kept.
TEST(LocalApiParts, AnswerCacheKeepsOneGeneration) {
    // The cap is in bytes: 64 is ample for the short texts here and too little for the 80-byte one
    // at the end.
    CatalogAnswerCache cache(64);
    auto text = [](std::string t) { return std::make_shared<const std::string>(std::move(t)); };
    EXPECT_EQ(cache.find("albums", 1), nullptr);
    cache.store("albums", 1, text("[1]"));
    cache.store("albums|tunnel", 1, text("[1t]"));
    ASSERT_NE(cache.find("albums", 1), nullptr);
    EXPECT_EQ(*cache.find("albums", 1), "[1]");
    EXPECT_EQ(*cache.find("albums|tunnel", 1), "[1t]");
    // The look-up itself moves the cache on: asking for generation 2 empties it before anything of
    // that generation is stored, as the count of zero shows.
    EXPECT_EQ(cache.find("albums", 2), nullptr);  // the catalog changed
    EXPECT_EQ(cache.entries(), 0u);
    cache.store("albums", 1, text("[late]"));  // rendered before the change
    // Asked for as generation 2, the current one, to show that the late text is not passed off as
    // a newer answer.
    EXPECT_EQ(cache.find("albums", 2), nullptr);
    cache.store("albums", 2, text("[2]"));
    EXPECT_EQ(*cache.find("albums", 2), "[2]");
    cache.store("big", 2, text(std::string(80, 'x')));  // over the budget
    // 80 bytes could never fit into 64, so the answer is turned away without evicting anything,
    // and the entry for albums survives.
    EXPECT_EQ(cache.find("big", 2), nullptr);
    EXPECT_EQ(*cache.find("albums", 2), "[2]");
}

// Within its byte cap the cache makes room by dropping what was used least
// recently; a look-up counts as a use.
TEST(LocalApiParts, AnswerCacheEvictsLeastRecentlyUsedWithinItsCap) {
    // Three ten-byte texts fill the cap of 30 exactly. Only the texts are counted: with the keys
    // added, three entries would not fit together.
    CatalogAnswerCache cache(30);
    auto text = [](char c) { return std::make_shared<const std::string>(10, c); };
    ASSERT_EQ(cache.find("a", 1), nullptr);
    cache.store("a", 1, text('a'));
    cache.store("b", 1, text('b'));
    cache.store("c", 1, text('c'));
    ASSERT_NE(cache.find("a", 1), nullptr);  // b is now the least recent
    cache.store("d", 1, text('d'));
    EXPECT_EQ(cache.find("b", 1), nullptr);
    for (const char* kept : {"a", "c", "d"}) {
        // These look-ups are uses as well, so their order a, c, d sets the order of eviction for
        // the next step.
        ASSERT_NE(cache.find(kept, 1), nullptr) << kept;
        EXPECT_EQ(*cache.find(kept, 1), std::string(10, kept[0]));
    }
    // After those look-ups a is the least recent: a larger answer takes two places.
    cache.store("e", 1, std::make_shared<const std::string>(20, 'e'));
    // Adding 20 bytes to the 30 held makes 50, so a and then c must go. That leaves d and e at
    // exactly 30, which is still within the cap.
    EXPECT_EQ(cache.find("a", 1), nullptr);
    EXPECT_EQ(cache.find("c", 1), nullptr);
    EXPECT_NE(cache.find("d", 1), nullptr);
    EXPECT_NE(cache.find("e", 1), nullptr);
    EXPECT_EQ(cache.entries(), 2u);
}

TEST(LocalApiParts, HostHeaderMustNameThisMachineOrTheTunnel) {
    const std::optional<std::string> tunnel = "https://abc.tunnel.example/stream/x";
    struct Case {
        std::string host;
        bool allowed;
    } cases[] = {
        {"localhost:8888", true},
        {"LOCALHOST", true},
        {"127.0.0.1:8888", true},
        {"127.9.9.9", true},
        {"[::1]:8888", true},
        {"abc.tunnel.example", true},
        {"evil.example:8888", false},
        {"", false},
        {"localhost.evil.example", false},
        {"tunnel.example", false},
        {"203.0.113.77:8888", false},
        {"::1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_allowed_host_header(c.host, tunnel), c.allowed) << c.host;
    // The tunnel's host is allowed only while a tunnel is given; the same name passed above.
    EXPECT_FALSE(is_allowed_host_header("abc.tunnel.example", std::nullopt));
}

TEST(LocalApiParts, HeaderValueStopsAtTheEndOfTheHead) {
    // The last "Host:" stands after the blank line and so belongs to the body. The name is matched
    // without regard to case, blanks around the value are trimmed, and the quotes stay, being part
    // of an entity tag.
    const std::string req = "GET / HTTP/1.1\r\nIf-None-Match:  \"abc\" \r\n\r\nHost: body";
    EXPECT_EQ(header_value(req, "if-none-match"), "\"abc\"");
    EXPECT_EQ(header_value(req, "host"), std::nullopt);
}

// The window belongs to the pair of reason and command. It lasts 60 seconds, but 300 for
// get_volume, matched by its exact name: get_volume_x gets the 60. A beacon exactly at the end of
// the window is recorded again.
TEST(LocalApiParts, FailureBeaconsAreLetThroughOncePerWindow) {
    core::Clock clock;
    core::SteadyTime now{};
    // The clock reads the local variable by reference, so assigning now moves time for the beacons
    // without any sleeping.
    clock.steady = [&] { return now; };
    TransportBeacons beacons(clock);
    using std::chrono::seconds;
    struct Step {
        int at;
        std::string reason, command;
        // At 61 s the beacon passes because the refused one at 30 s did not restart the window;
        // had it done so, only 31 s would have gone by.
        bool recorded;
    } steps[] = {
        {0, "transport_command_failed", "play", true},
        {30, "transport_command_failed", "play", false},
        {30, "baton_ws_transport_command", "play", true},  // another key
        {61, "transport_command_failed", "play", true},    // window counts from 0 s, not 30 s
        {0, "transport_command_failed", "get_volume", true},
        {299, "transport_command_failed", "get_volume", false},
        {300, "transport_command_failed", "get_volume", true},
        {0, "transport_command_failed", "get_volume_x", true},
        {60, "transport_command_failed", "get_volume_x", true},
    };
    // Each command gets its own clock origin: its steps are in order.
    core::SteadyTime base{};
    std::string last_command;
    for (const auto& s : steps) {
        // A new command that starts at 0 jumps an hour ahead, past the longest window, so time
        // never runs backwards between groups. The second reason for play comes at 30 s and stays
        // on the same origin.
        if (s.command != last_command && s.at == 0) base += std::chrono::hours(1);
        last_command = s.command;
        now = base + seconds(s.at);
        EXPECT_EQ(beacons.should_record_transport_beacon(s.reason, s.command), s.recorded)
            << s.reason << " " << s.command << " at " << s.at;
    }
}

}  // namespace
}  // namespace velmora::proxy

namespace velmora::proxy {
namespace {

// Echoes the arguments of "play" and fails any other command, so an answer shows which command and
// arguments arrived. The counter is atomic because the coroutine may run on a runtime thread while
// the test thread reads it.
struct CountingDispatch final : LocalTransportDispatch {
    std::atomic<int> calls{0};
    boost::asio::awaitable<LocalTransportReply> dispatch_local_transport_command(std::string command,
                                                                                 core::Json args) override {
        ++calls;
        if (command == "play") co_return LocalTransportReply{200, core::Json{{"ok", true}, {"result", args}}};
        co_return LocalTransportReply{500, core::Json{{"error", "no " + command}, {"ok", false}}};
    }
};

TEST(TransportSchemeAnswers, ProbePreflightAndInvocations) {
    core::Runtime rt("scheme-rt", 1, 1);
    core::Clock clock;
    TransportBeacons beacons(clock);
    CountingDispatch dispatch;
    TransportScheme scheme(rt, dispatch, beacons, "https://app.velmora.example");
    // Turns the callback interface into a blocking call. The callback holds p by reference, so
    // ask() must not return before the reply is set; f.get() goes on waiting even if the
    // 120-second check has failed.
    auto ask = [&](std::string method, std::string uri, std::string body) {
        std::promise<SchemeReply> p;
        auto f = p.get_future();
        scheme.handle_transport_scheme_request(method, uri, std::move(body),
                                               [&p](SchemeReply r) { p.set_value(std::move(r)); });
        EXPECT_EQ(f.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        return f.get();
    };
    using H = std::vector<std::pair<std::string, std::string>>;
    const H json_headers{{"Content-Type", "application/json"},
                         {"Access-Control-Allow-Origin", "https://app.velmora.example"}};
    // A GET is a probe that returns its path without the query, and the method may be in lower
    // case. An invocation does not depend on the path: PUT to /elsewhere runs its command just as
    // POST to /invoke does. The body has to be valid JSON and an object with a non-empty command,
    // or the answer is 400.
    struct Case {
        std::string method, uri, body;
        int status;
        std::string answer;
    } cases[] = {
        {"get", "velmora-transport://localhost/any/path?x=1", "", 200,
         R"({"ok":true,"path":"/any/path","scheme":"velmora-transport"})"},
        {"POST", "velmora-transport://localhost/invoke", "{", 400, R"({"error":"invalid json","ok":false})"},
        {"POST", "velmora-transport://localhost/invoke", "[1]", 400,
         R"({"error":"missing command","ok":false})"},
        {"POST", "velmora-transport://localhost/invoke", R"({"command":""})", 400,
         R"({"error":"missing command","ok":false})"},
        {"PUT", "velmora-transport://localhost/elsewhere", R"({"command":"play","args":{"v":1}})", 200,
         R"({"ok":true,"result":{"v":1}})"},
        {"POST", "velmora-transport://localhost/invoke", R"({"command":"stop"})", 500,
         R"({"error":"no stop","ok":false})"},
    };
    for (const auto& c : cases) {
        auto r = ask(c.method, c.uri, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.body;
        EXPECT_EQ(r.body, c.answer) << c.method << " " << c.body;
        EXPECT_EQ(r.headers, json_headers) << c.method << " " << c.body;
    }
    // Only "play" and "stop" reached the dispatcher; the probe and the three bad bodies were
    // answered before it.
    EXPECT_EQ(dispatch.calls.load(), 2);
    auto pre = ask("OPTIONS", "velmora-transport://localhost/invoke", "");
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.body, "");
    // The preflight answer carries the usual two headers and adds the allowed methods and request
    // headers.
    EXPECT_EQ(pre.headers, (H{{"Content-Type", "application/json"},
                              {"Access-Control-Allow-Origin", "https://app.velmora.example"},
                              {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                              {"Access-Control-Allow-Headers", "Content-Type, Authorization"}}));
    // An origin setting that is no header value: empty answers.
    TransportScheme broken(rt, dispatch, beacons, "https://x\r\nSet-Cookie: a");
    std::promise<SchemeReply> p;
    broken.handle_transport_scheme_request("GET", "velmora-transport://localhost/", "",
                                           [&p](SchemeReply r) { p.set_value(std::move(r)); });
    auto r = p.get_future().get();
    // The request is a valid probe, so the origin alone causes the 500. A CR LF inside a header
    // value would end that line and begin another header, hence no headers are given at all.
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.headers.empty());
    // The runtime is declared first and so destroyed last; stopping it here ends its work before
    // the dispatcher and beacons that work refers to are destroyed.
    rt.stop();
}

}  // namespace
}  // namespace velmora::proxy

namespace velmora::proxy {
namespace {

struct RecordingPacing final : CommandPacing {
    std::vector<std::string> calls;
    std::chrono::milliseconds record_command_in_flight(const std::string& r, const std::string& c) override {
        calls.push_back("record " + r + " " + c);
        // The call just recorded is counted already, so the first one returns zero and later ones
        // 1 ms.
        return std::chrono::milliseconds(calls.size() > 1 ? 1 : 0);
    }
    void clear_command_in_flight(const std::string& r, const std::string& c) override {
        calls.push_back("clear " + r + " " + c);
    }
};

// Replies are handed out in script order whatever the command. The list must hold at least one
// reply for each call, since front() on an empty vector is undefined; the test below scripts six
// for six calls.
struct ScriptedDispatch final : LocalTransportDispatch {
    std::vector<LocalTransportReply> replies;
    boost::asio::awaitable<LocalTransportReply> dispatch_local_transport_command(std::string,
                                                                                 core::Json) override {
        auto r = replies.front();
        replies.erase(replies.begin());
        co_return r;
    }
};

// A renderer that is gone counts one attempt more, told by the reply's code:
// reworded it still counts, the words without the code do not.
TEST(TransportBridgePacing, FailuresCountAttemptsAndASuccessClearsThem) {
    core::Runtime rt("bridge-rt", 1, 1);
    core::Clock clock;
    TransportBeacons beacons(clock);
    RecordingPacing pacing;
    ScriptedDispatch dispatch;
    const std::string gone(renderers::kRendererNotFound);
    dispatch.replies = {
        {500, core::Json{{"error", "Renderer r1 not found"}, {"ok", false}}, gone},
        {500, core::Json{{"error", "that speaker left"}, {"ok", false}}, gone},
        {500, core::Json{{"error", "Renderer r1 not found"}, {"ok", false}}},
        {500, core::Json{{"error", "timeout"}, {"ok", false}}, "timeout"},
        {200, core::Json{{"ok", true}, {"result", 12}}},
        {200, core::Json{{"ok", true}, {"result", nullptr}}},
    };
    TransportBridge bridge(dispatch, pacing, beacons);
    // Runs the bridge on the runtime and blocks for its result. The coroutine uses p, command and
    // args by reference, so this frame has to last until the value is set, which get() waits for.
    auto call = [&](std::string command, core::Json args) {
        std::promise<core::Result<core::Json>> p;
        boost::asio::co_spawn(
            rt.io(),
            [&]() -> boost::asio::awaitable<void> {
                p.set_value(co_await bridge.local_transport_bridge(command, args));
            },
            boost::asio::detached);
        return p.get_future().get();
    };
    // A failed reply becomes an error made of the body's "error" text and the reply's code.
    EXPECT_EQ(call("seek", core::Json{{"rendererId", "r1"}}).error(),
              core::Error("Renderer r1 not found", gone));
    EXPECT_EQ(call("seek", core::Json{{"rendererId", "r1"}}).error(), core::Error("that speaker left", gone));
    EXPECT_EQ(call("seek", core::Json{{"rendererId", "r1"}}).error(), core::Error("Renderer r1 not found"));
    // The id is read from renderer_id as well as rendererId; both count towards the same renderer
    // in the list below.
    EXPECT_EQ(call("seek", core::Json{{"renderer_id", "r1"}}).error(), core::Error("timeout", "timeout"));
    // On success the caller gets only the "result" value, without the wrapper around it.
    EXPECT_EQ(call("seek", core::Json{{"rendererId", "r1"}}).value(), 12);
    // No renderer id (or not a string): no pacing.
    EXPECT_EQ(call("play", core::Json{{"rendererId", 5}}).value(), nullptr);
    // Each of the five seeks records once before its outcome is known, and the two with the gone
    // code record once more, which makes seven. Only the success clears, and play with the numeric
    // id left no trace, though its null result still counted as a success.
    EXPECT_EQ(pacing.calls, (std::vector<std::string>{"record r1 seek", "record r1 seek",  // gone: twice
                                                      "record r1 seek", "record r1 seek",  // gone, reworded
                                                      "record r1 seek",                    // the words alone
                                                      "record r1 seek", "record r1 seek", "clear r1 seek"}));
    rt.stop();
}

}  // namespace
}  // namespace velmora::proxy

namespace velmora::proxy {
namespace {

TEST(TransportPageScripts, PortScriptAssignsThePortAndToken) {
    // The port goes in as a number and the token as a quoted string, and the text is compared
    // exactly because the page runs it as it stands.
    EXPECT_EQ(transport_port_script(8888, "ab12"),
              R"(window.__VELMORA_TRANSPORT_PORT__=8888;window.__VELMORA_TRANSPORT_TOKEN__="ab12";)");
    // With port 0 and an empty token both names are still assigned, so the page reads defined
    // values and the script stays valid.
    EXPECT_EQ(transport_port_script(0, ""),
              R"(window.__VELMORA_TRANSPORT_PORT__=0;window.__VELMORA_TRANSPORT_TOKEN__="";)");
}

}  // namespace
}  // namespace velmora::proxy
