// The BluOS client against a fake player on 127.0.0.1: the reply readers,
// the command URLs, and play_url's confirmation reads and fallbacks.
#include <gtest/gtest.h>

#include "devices/bluesound_client.hpp"
#include "devices/run_here.hpp"
#include "support/captured_log.hpp"
#include "support/fake_bluos.hpp"
#include "support/http_server.hpp"
#include "support/loopback_peers.hpp"

namespace velmora::devices {
namespace {

using namespace std::chrono_literals;
using test::BluosPlays;

// Short waits keep the tests fast. The second confirm delay, 5 ms, also appears in the log text
// that the play_url test searches for, so the two must change together.
BluesoundTimings quick() {
    BluesoundTimings t;
    t.confirm_delays = {0ms, 5ms, 10ms, 20ms};
    t.after_stop = 3ms;
    t.after_queue = 2ms;
    return t;
}

TEST(BluosReaders, StatusFieldsFromBodies) {
    struct Case {
        std::string body;
        std::string state;
        std::uint64_t position_ms;
        std::uint64_t duration_ms;
        std::optional<int> volume;
    };
    // 12.5 seconds become 12500 ms. streamSecs counts when secs is absent, but unreadable secs
    // give 0 although streamSecs says 42. A volume of 150 is capped at 100, while -3 and 70000
    // give none at all. A state tag with an attribute is not recognised.
    const Case cases[] = {
        {"<html>404</html>", "unknown", 0, 0, std::nullopt},
        {"<status><state>play</state><secs>0</secs><volume>35</volume></status>", "play", 0, 0, 35},
        {"<state>stream</state><secs>12.5</secs><totlen>200</totlen>", "stream", 12500, 200000, std::nullopt},
        {"<streamSecs>42</streamSecs><volume> 35 </volume>", "unknown", 42000, 0, 35},
        {"<secs>many</secs><streamSecs>42</streamSecs>", "unknown", 0, 0, std::nullopt},
        {"<volume>150</volume>", "unknown", 0, 0, 100},
        {"<volume>+7</volume>", "unknown", 0, 0, 7},
        {"<volume>-3</volume>", "unknown", 0, 0, std::nullopt},
        {"<volume>70000</volume>", "unknown", 0, 0, std::nullopt},
        {"<state id=\"1\">play</state>", "unknown", 0, 0, std::nullopt},
        {"<secs>-4</secs>", "unknown", 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto s = read_bluesound_status(c.body);
        EXPECT_EQ(s.state, c.state) << c.body;
        EXPECT_EQ(s.position_ms, c.position_ms) << c.body;
        EXPECT_EQ(s.duration_ms, c.duration_ms) << c.body;
        EXPECT_EQ(s.volume ? std::optional<int>(*s.volume) : std::nullopt, c.volume) << c.body;
    }
}

TEST(BluosReaders, TextHelpers) {
    // The accented letter is two bytes in UTF-8, C3 and A9, and is escaped byte by byte. The
    // percent sign is escaped too, so text that is already encoded gets encoded again.
    EXPECT_EQ(bluos_percent_encode("a b/%~é"), "a%20b%2F%25~%C3%A9");
    EXPECT_EQ(bluos_percent_encode("Plain-1._~"), "Plain-1._~");
    // Path and query are hidden, including a signature such as sig here, while scheme, host and
    // port survive. An address without a path stays as it is.
    EXPECT_EQ(redact_url_for_log("https://cdn.example/track.flac?sig=x"), "https://cdn.example/<redacted>");
    EXPECT_EQ(redact_url_for_log("http://10.0.0.2:8080"), "http://10.0.0.2:8080");
    EXPECT_EQ(redact_url_for_log("track.flac"), "<non-url>");
    const std::string sync =
        R"(<SyncStatus brand="Bluesound" modelName=" NODE 2i " name="x"><modelName>M</modelName>)";
    // The attribute reader trims the value and matches the element name by exact case. modelName
    // exists both as attribute and as element, and the two readers must keep them apart: NODE 2i
    // against M.
    EXPECT_EQ(bluesound_attr_text(sync, "SyncStatus", "brand"), "Bluesound");
    EXPECT_EQ(bluesound_attr_text(sync, "SyncStatus", "modelName"), "NODE 2i");
    EXPECT_EQ(bluesound_attr_text(sync, "syncstatus", "brand"), std::nullopt);
    EXPECT_EQ(bluesound_attr_text(sync, "SyncStatus", "icon"), std::nullopt);
    EXPECT_EQ(bluesound_tag_text(sync, "modelName"), "M");

    // The address has 9 + 191 = 200 characters, so the line shows its first 80 and the full
    // length. Absent fields such as secs show a question mark, and the escaped ampersand in the
    // title stays undecoded.
    const std::string long_url = "http://h/" + std::string(191, 'a');
    const auto line = parse_bluesound_status("<state>play</state><title1>A &amp; B</title1><streamUrl>" +
                                             long_url + "</streamUrl><error>gone</error>");
    EXPECT_EQ(line, "state=play secs=? totlen=? vol=? title='A &amp; B' service=? streamUrl='" +
                        long_url.substr(0, 80) + "…(200ch)' ERROR='gone'");
}

TEST(BluosClient, APlayerOnARefusedHostGetsNoRequest) {
    // No LoopbackPeers exists here, so the fake player's loopback address is refused. The other
    // client tests create one first for that reason.
    test::FakeBluos player;
    BluesoundClient client(player.port(), quick());
    EXPECT_FALSE(run_here(client.probe_bluesound_status(player.ip())));
    const auto stopped = run_here(client.bluesound_stop(player.ip()));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message,
              "Bluesound HTTP GET failed: request refused: peer address not allowed (" + player.ip() + ")");
    EXPECT_TRUE(player.commands().empty());
    // targets() also lists status reads, which commands() leaves out, so this is the check that
    // shows no request arrived at all.
    EXPECT_TRUE(player.targets().empty());
}

TEST(BluosClient, ReadsAndCommandsAgainstAPlayer) {
    test::LoopbackPeers loopback;
    test::FakeBluos player;
    BluesoundClient client(player.port(), quick());
    const auto ip = player.ip();

    EXPECT_TRUE(run_here(client.probe_bluesound_status(ip)));
    EXPECT_EQ(run_here(client.bluesound_get_volume(ip)), std::uint8_t{30});
    // 250 is beyond the scale and ends as 100 on the player; the 150 set further down is likewise
    // read back as 100.
    ASSERT_TRUE(run_here(client.bluesound_set_volume(ip, 250)));
    EXPECT_EQ(player.volume(), 100);
    player.set_volume(150);
    EXPECT_EQ(run_here(client.bluesound_get_volume(ip)), std::uint8_t{100});

    player.refuse("/Pause", 503);
    const auto paused = run_here(client.bluesound_pause(ip));
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error().message, "Bluesound HTTP 503 Service Unavailable: <error>refused</error>");
    // The status and what the player's words said, as the code: nobody reads the text.
    EXPECT_EQ(paused.error().code, "bluos_http_503:peer_connection");

    // A web server that is not a player.
    test::HttpServer other;
    // The three reads judge this 404 page differently: the probe says no, the poll succeeds with
    // an unknown state, and the volume read fails because the tag is missing.
    other.fallback([](const test::HttpServerRequest&) {
        return test::HttpServerResponse::text(404, "<html>nope</html>", "text/html");
    });
    BluesoundClient at_other(other.port(), quick());
    EXPECT_FALSE(run_here(at_other.probe_bluesound_status("127.0.0.1")));
    auto polled = run_here(at_other.poll_bluesound_status("127.0.0.1", 3000ms));
    ASSERT_TRUE(polled);
    EXPECT_EQ(polled->state, "unknown");
    EXPECT_EQ(run_here(at_other.bluesound_get_volume("127.0.0.1")).error().message,
              "No <volume> tag in /Status for 127.0.0.1");
    // Nobody listening.
    const auto port = other.port();
    // The port is noted before the server stops, so the next client meets a closed port and the
    // error code is connect, not an HTTP status.
    other.stop();
    BluesoundClient nobody(port, quick());
    EXPECT_FALSE(run_here(nobody.probe_bluesound_status("127.0.0.1")));
    const auto unanswered = run_here(nobody.bluesound_stop("127.0.0.1"));
    ASSERT_FALSE(unanswered);
    EXPECT_TRUE(unanswered.error().message.starts_with("Bluesound HTTP GET failed: "));
    EXPECT_EQ(unanswered.error().code, "connect");
}

TEST(BluosClient, PlayUrlConfirmsOrFallsBack) {
    test::LoopbackPeers loopback;
    const std::string url = "http://s/a%20b.flac";
    // The address already holds %20, and its percent sign is encoded again as %25, giving %2520.
    // Decoding the query once then returns exactly the address in url.
    const std::string enc = "http%3A%2F%2Fs%2Fa%2520b.flac";
    // Empty artist and album are sent as empty parameters. The image differs: with nullopt, as in
    // the later call, its parameter is left out.
    const std::string primary =
        "/Play?url=" + enc + "&title=Song%20One&artist=&album=&image=http%3A%2F%2Fi%2Fc.jpg";
    struct Case {
        const char* name;
        BluosPlays plays;
        std::vector<std::pair<std::string, int>> refused;
        std::vector<std::string> commands;
        bool ok;
    };
    // Three attempts in order: play with details, then stop and play the bare address, then clear
    // the queue, add the address and play from there.
    const std::vector<std::string> all = {primary,  "/Stop",           "/Play?url=" + enc,
                                          "/Clear", "/Add?url=" + enc, "/Play"};
    // A case that plays ends the sequence at that attempt. With /Add refused, the final /Play is
    // not sent and the call fails.
    const Case cases[] = {
        {"primary plays", BluosPlays::Always, {}, {primary}, true},
        {"url alone plays", BluosPlays::UrlOnly, {}, {primary, "/Stop", "/Play?url=" + enc}, true},
        {"queue plays", BluosPlays::QueueOnly, {}, all, true},
        {"nothing plays", BluosPlays::Never, {}, all, false},
        {"add refused",
         BluosPlays::Never,
         {{"/Add", 500}},
         {primary, "/Stop", "/Play?url=" + enc, "/Clear", "/Add?url=" + enc},
         false},
    };
    for (const auto& c : cases) {
        test::FakeBluos player;
        player.set_plays(c.plays);
        for (auto& [p, s] : c.refused) player.refuse(p, s);
        BluesoundClient client(player.port(), quick());
        const auto st = run_here(client.play_url(player.ip(), url, "Song One", "", "", "http://i/c.jpg"));
        EXPECT_EQ(st.has_value(), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(st.error().message, "Bluesound did not play") << c.name;
        }
        EXPECT_EQ(player.commands(), c.commands) << c.name;
        EXPECT_EQ(player.state(), c.ok ? "play" : "stop") << c.name;
        EXPECT_EQ(player.targets().front(), "/Status") << c.name;  // the status before
    }

    // Confirmed at the second read: the first one still shows 0 seconds.
    test::FakeBluos player;
    BluesoundClient client(player.port(), quick());
    ASSERT_TRUE(run_here(client.play_url(player.ip(), url, "", "", "", std::nullopt)));
    // The first status read precedes the command; the two after it are the confirmation reads at 0
    // and 5 ms. State play alone is not enough: the seconds must have moved on, here from 0 to 1.
    EXPECT_EQ(player.targets(),
              (std::vector<std::string>{"/Status", "/Play?url=" + enc + "&title=&artist=&album=", "/Status",
                                        "/Status"}));
    const auto log = test::captured_text_log();
    EXPECT_NE(log.find("[BS:FALLBACK] PRIMARY state='play' but secs=0 — waiting for advance"),
              std::string::npos);
    EXPECT_NE(log.find("[BS:FALLBACK] PRIMARY ✓ confirmed playing at 5ms — secs=1"), std::string::npos);
    EXPECT_NE(log.find("[BS:DIAG] WARNING: stream_url already contains '%' — risk of double-encoding"),
              std::string::npos);

    // A refused PRIMARY reads no status before falling back.
    test::FakeBluos refusing;
    refusing.set_plays(BluosPlays::UrlOnly);
    // The title parameter occurs in the first attempt but not in the bare retry, so the refusal
    // hits the first and the retry can play.
    refusing.refuse("/Play?url=" + enc + "&title", 500);
    BluesoundClient at_refusing(refusing.port(), quick());
    ASSERT_TRUE(run_here(at_refusing.play_url(refusing.ip(), url, "", "", "", std::nullopt)));
    const auto t = refusing.targets();
    ASSERT_GE(t.size(), 3u);
    // Entry 0 is the status read before playing and entry 1 the refused command. A confirmation
    // read would stand at entry 2, where /Stop is expected.
    EXPECT_EQ(t[2], "/Stop");
}

TEST(BluosClient, PlayUrlNowaitSendsOneCommand) {
    test::LoopbackPeers loopback;
    test::FakeBluos player;
    BluesoundClient client(player.port(), quick());
    ASSERT_TRUE(
        run_here(client.play_url_nowait(player.ip(), "http://s/x", "T", "A", "B", "http://i/c", true)));
    // targets() would show status reads too, so a single entry proves there was none before or
    // after the command. The last argument, true, adds repeat=1.
    EXPECT_EQ(
        player.targets(),
        (std::vector<std::string>{
            "/Play?url=http%3A%2F%2Fs%2Fx&title=T&artist=A&album=B&image=http%3A%2F%2Fi%2Fc&repeat=1"}));
    player.refuse("/Play", 500);
    const auto refused =
        run_here(client.play_url_nowait(player.ip(), "http://s/x", "", "", "", std::nullopt, false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "Bluesound Play HTTP 500 Internal Server Error: <error>refused</error>");
    EXPECT_EQ(refused.error().code, "bluos_http_500:peer_connection");
    // The search uses the encoded form, because that is how the address stands in the request that
    // was refused.
    EXPECT_EQ(test::captured_text_log().find("s%2Fx"),
              std::string::npos);  // the stream URL stays out of the log
    const auto port = player.port();
    player.stop();
    BluesoundClient nobody(port, quick());
    const auto unanswered =
        run_here(nobody.play_url_nowait("127.0.0.1", "http://s/x", "", "", "", std::nullopt, false));
    ASSERT_FALSE(unanswered);
    EXPECT_TRUE(unanswered.error().message.starts_with("Bluesound Play failed: "));
    EXPECT_EQ(unanswered.error().code, "connect");
}

}  // namespace
}  // namespace velmora::devices
