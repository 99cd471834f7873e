// The ladder, the stored strategy text, error classes, user-facing texts,
// the playback request, the advance guard and boundary sample judgement.
#include <gtest/gtest.h>

#include "devices/bluesound_client.hpp"
#include "devices/run_here.hpp"
#include "playback/failure_message.hpp"
#include "playback/fakes.hpp"
#include "playback/playback_request.hpp"
#include "playback/setnext_boundary.hpp"
#include "playback/strategy.hpp"
#include "playback/transport_advance_guard.hpp"
#include "proxy/server.hpp"
#include "support/checked_url.hpp"
#include "support/fake_bluos.hpp"
#include "support/loopback_peers.hpp"
#include "upnp/control_url.hpp"
#include "upnp/failure_code.hpp"

namespace velmora::playback {
namespace {

using S = PlaybackStrategy;
using renderers::Renderer;

Renderer renderer(std::string control, std::string oh = {}, std::optional<std::string> intel = std::nullopt,
                  std::string transport = "upnp") {
    Renderer r;
    r.id = "uuid:r";
    r.name = "Den";
    r.ip = "192.0.2.9";
    r.control_url = velmora::test::record_url(std::move(control));
    r.openhome_playlist_url = velmora::test::record_url(std::move(oh));
    r.intelligence_transport = std::move(intel);
    r.transport_type = renderers::TransportType::from_text(std::move(transport));
    return r;
}

// The ladder is the order in which strategies are tried. A control URL brings in four strategies;
// a playlist URL adds OpenHome behind them, or in front of a shorter list when there is no control
// URL. A bluesound renderer gets BluesoundHttp instead of the usual rest. An
// intelligence_transport of openhome without a playlist URL adds nothing.
TEST(StrategyLadder, Table) {
    const std::string avt = "http://192.0.2.9/AVT", oh = "http://192.0.2.9/PL";
    struct Case {
        Renderer r;
        // A strategy known to work moves to the front and leaves its usual place, so it is not
        // tried twice: BareUriProxied goes from fourth to first.
        std::optional<S> known;
        StrategyLadder want;
    } cases[] = {
        {renderer(avt),
         std::nullopt,
         {S::FullMetadataProxied, S::FullMetadataDirectUrl, S::SimpleMetadataProxied, S::BareUriProxied}},
        {renderer(avt),
         S::BareUriProxied,
         {S::BareUriProxied, S::FullMetadataProxied, S::FullMetadataDirectUrl, S::SimpleMetadataProxied}},
        {renderer(avt, oh),
         std::nullopt,
         {S::FullMetadataProxied, S::FullMetadataDirectUrl, S::SimpleMetadataProxied, S::BareUriProxied,
          S::OpenHomePlaylist}},
        {renderer("", oh),
         std::nullopt,
         {S::OpenHomePlaylist, S::FullMetadataProxied, S::SimpleMetadataProxied}},
        {renderer(avt, "", "openhome", "bluesound"),
         S::FullMetadataProxied,
         {S::FullMetadataProxied, S::BluesoundHttp}},
        {renderer("", "", "openhome"),
         std::nullopt,
         {S::FullMetadataProxied, S::FullMetadataDirectUrl, S::SimpleMetadataProxied, S::BareUriProxied}},
        {renderer(avt, "", "upnp"),
         std::nullopt,
         {S::FullMetadataProxied, S::FullMetadataDirectUrl, S::SimpleMetadataProxied, S::BareUriProxied}},
    };
    for (const auto& c : cases) {
        // A fresh counter for each case, so that no earlier 501 can take OpenHome out of a ladder.
        OpenHome501Counter counter;
        EXPECT_EQ(build_strategy_ladder(c.r, c.known, counter), c.want)
            << renderers::url_text(c.r.control_url) << "|" << renderers::url_text(c.r.openhome_playlist_url);
    }
}

// One 501 leaves OpenHome at the end of the ladder; the second removes it. A known success
// outweighs the count and puts OpenHome first, since it has worked on this renderer.
TEST(StrategyLadder, TwoOpenHome501FailuresDemoteOpenHomeButNotAKnownGoodOne) {
    OpenHome501Counter counter;
    auto r = renderer("http://192.0.2.9/AVT", "http://192.0.2.9/PL");
    counter.record_openhome_501(r.id, r.name);
    EXPECT_EQ(build_strategy_ladder(r, std::nullopt, counter).back(), S::OpenHomePlaylist);
    counter.record_openhome_501(r.id, r.name);
    EXPECT_EQ(build_strategy_ladder(r, std::nullopt, counter),
              (StrategyLadder{S::FullMetadataProxied, S::FullMetadataDirectUrl, S::SimpleMetadataProxied,
                              S::BareUriProxied}));
    EXPECT_EQ(build_strategy_ladder(r, S::OpenHomePlaylist, counter),
              (StrategyLadder{S::OpenHomePlaylist, S::FullMetadataProxied, S::FullMetadataDirectUrl,
                              S::SimpleMetadataProxied, S::BareUriProxied}));
}

// The quotes belong to the stored value, as in JSON. BareUriProxied has 14 letters and is stored
// as 16 characters, SimpleMetadataProxied has 21 and is stored as 23.
TEST(StrategyText, StoredFormIsTheJsonStringWithQuotes) {
    EXPECT_EQ(strategy_json_text(S::BareUriProxied), "\"BareUriProxied\"");
    EXPECT_EQ(strategy_json_text(S::BareUriProxied).size(), 16u);
    EXPECT_EQ(strategy_json_text(S::SimpleMetadataProxied).size(), 23u);
    EXPECT_EQ(parse_strategy_json_text("\"OpenHomePlaylist\""), S::OpenHomePlaylist);
    // Blanks around the JSON string are accepted. A bare name, text after the closing quote and an
    // unknown name are refused, so an unreadable setting yields no strategy rather than a guess.
    EXPECT_EQ(parse_strategy_json_text(" \"BluesoundHttp\" "), S::BluesoundHttp);
    EXPECT_FALSE(parse_strategy_json_text("BareUriProxied"));
    EXPECT_FALSE(parse_strategy_json_text("\"BareUriProxied\" x"));
    EXPECT_FALSE(parse_strategy_json_text("\"Unknown\""));
}

// The class hinges on the code: a reworded text keeps its class, and a text
// that names a time-out or a fault decides nothing without the code.
TEST(PlaybackErrorClass, Table) {
    const struct {
        core::Error error;
        // 0 covers requests that got no answer, such as a failed connection, name look-up or
        // time-out; 2 means that the renderer answered with a UPnP error; 1 is the rest, including
        // an error without a code.
        int cls;
    } cases[] = {
        {{"SOAP error 500 Internal Server Error: timed out", "soap_http_500"}, 1},
        {{"SOAP error 500: <errorCode>716</errorCode>", "soap_http_500_upnp_716"}, 2},
        {{"SetAVTransportURI failed: the renderer said no", "soap_http_500_upnp_714"}, 2},
        {{"UPnP error: <UPnPError/>", "upnp_error"}, 2},
        {{"UPnP error: 701", "upnp_701"}, 2},
        {{"error sending request for url", "send"}, 0},
        {{"Play failed: nobody there", "connect"}, 0},
        {{"name did not resolve", "dns"}, 0},
        {{"builder error: relative URL without a base", "builder"}, 0},
        {{"slow", "timeout"}, 0},
        {{"Strategy timed out after 12 seconds", kStrategyTimedOut}, 0},
        {{"the attempt ran long", kStrategyTimedOut}, 0},
        {{"Proxy not started — timed out waiting", proxy::kProxyStartTimedOut}, 0},
        {{"Proxy not started", proxy::kProxyNotStarted}, 1},
        {{"Strategy timed out after 12 seconds", ""}, 1},
        {{"error sending request for url: UPnP error", ""}, 1},
        {{"request refused: peer address not allowed (x)", "refused"}, 1},
        {{"device_error: STOPPED", ""}, 1},
        // A step before the cause and the renderer's report behind it keep the class.
        {{"SetAVTransportURI failed: nobody there", "set_uri/connect"}, 0},
        {{"Play failed: slow", "play/timeout"}, 0},
        {{"SetAVTransportURI failed: UPnP error: x", "set_uri/upnp_714:peer_connection"}, 2},
        {{"UPnP error: <UPnPError/> playlist", "upnp_error:peer_openhome"}, 2},
        {{"SOAP error 500: refused", "soap_http_500:peer_refused"}, 1},
        {{}, 1},
    };
    // Codes have up to three parts: a step before the slash, the cause, and peer reports after a
    // colon. In set_uri/upnp_714:peer_connection the cause is upnp_714, which gives class 2; in
    // set_uri/connect it is connect, which gives 0. A plain soap_http_500 gives 1, and a UPnP
    // number appended to it raises that to 2.
    for (const auto& c : cases)
        EXPECT_EQ(classify_playback_error(c.error), c.cls) << c.error.message << " / " << c.error.code;
}

// Compares whole texts, because users see them as they are. Three things choose one: the error's
// code, the facts gathered around the failure, and the renderer's name and manufacturer.
TEST(PlaybackFailureText, ByteForByte) {
    Renderer r = renderer("http://x/");
    r.name = "Kitchen";
    r.manufacturer = "Acme";
    // Shared opening of the firewall texts. The numbered steps that follow it depend on the
    // firewall found.
    const std::string firewall_head =
        "Your computer's firewall is blocking 'Kitchen' from receiving audio. Velmora needs to accept "
        "incoming "
        "connections from your network devices.\n\nTo fix this:\n";
    const std::string firewall_tail = "\nAfter allowing Velmora through the firewall, try playing again.";
    // The step is set_uri and the cause is connect, so the renderer could not be reached. The
    // words Connection refused do not make it a firewall case, and the firewalld given with it
    // goes unmentioned.
    const core::Error refused{
        "SetAVTransportURI failed: error sending request for url (http://192.0.2.9:49494/ctl): error trying "
        "to "
        "connect: tcp connect error: Connection refused (os error 111)",
        "set_uri/connect"};
    const core::Error timed_out{
        "SetAVTransportURI failed: error sending request for url (http://192.0.2.9:49494/ctl): operation "
        "timed "
        "out",
        "set_uri/timeout"};
    // Each holds a firewall's name and a program path. An empty path drops the step about allowing
    // programs, as for nftables; an empty name says that no firewall runs here.
    const LocalFirewall firewalld{"firewalld", "/usr/lib/velmora/velmora"}, ufw{"ufw", "/opt/v/velmora"},
        nftables{"nftables", ""}, none{};
    struct Case {
        core::Error error;
        // Set when none of the strategies got an answer in time. With it a time-out yields the not
        // responding text; a later test passes set_uri/timeout without it and gets the text about
        // formats.
        bool every_timed_out;
        // Three situations: a named firewall, an empty one for a computer where none runs, and no
        // value at all when there is no way to look. The last gives the general step to allow
        // ports 8888 to 8900.
        std::optional<LocalFirewall> firewall;
        std::string text;
    };
    const Case cases[] = {
        // The renderer's own address refused or could not be reached: it is off or elsewhere.
        {refused, false, firewalld,
         "'Kitchen' is not reachable — is it switched on and on the same network?"},
        {{"Play failed: error sending request for url (http://192.0.2.9/x): error trying to connect: tcp "
          "connect error: No route to host (os error 113)",
          "play/connect"},
         false,
         none,
         "'Kitchen' is not reachable — is it switched on and on the same network?"},
        // The renderer reports a refusal or a firewall: the Linux firewall in use, by name.
        {{"os error 10061", "set_uri/soap_http_500:peer_refused"},
         false,
         firewalld,
         firewall_head +
             "1. Open a terminal\n2. Open Velmora's ports in firewalld: sudo firewall-cmd --permanent "
             "--add-port=8888-8900/tcp\n3. Apply the change: sudo firewall-cmd --reload\n4. If your firewall "
             "allows programs rather than ports, allow /usr/lib/velmora/velmora\n" +
             firewall_tail},
        {{"connect error: Connection refused (http://192.0.2.90:8888/stream)", "upnp_716:peer_refused"},
         false,
         ufw,
         firewall_head +
             "1. Open a terminal\n2. Open Velmora's ports in ufw: sudo ufw allow 8888:8900/tcp\n3. If your "
             "firewall allows programs rather than ports, allow /opt/v/velmora\n" +
             firewall_tail},
        {{"Permission denied (os error 13)", "play/soap_http_500:peer_refused"},
         false,
         nftables,
         firewall_head +
             "1. Add this rule to the input chain in /etc/nftables.conf: tcp dport 8888-8900 accept\n2. Load "
             "the ruleset again: sudo systemctl reload nftables\n" +
             firewall_tail},
        // No firewall runs here: none is named.
        {{"connect error: Connection refused (http://192.0.2.90:8888/stream)", "upnp_716:peer_refused"},
         false,
         none,
         "'Kitchen' could not connect to Velmora to receive audio. Velmora needs to accept incoming "
         "connections from your network devices on TCP ports 8888 to 8900; no firewall runs on this "
         "computer.\n\nCheck that your network lets its devices reach each other (a guest network or "
         "access-point isolation stops this), then try playing again."},
        {{"blocked by firewall", "upnp_error:peer_refused"},
         false,
         std::nullopt,
         firewall_head + "1. Allow incoming TCP connections on ports 8888 to 8900 in your firewall\n" +
             firewall_tail},
        // Never an answer on any strategy: no formats are named.
        {timed_out, true, none,
         "'Kitchen' is not responding — check that it is switched on and on the same network."},
        {{"Strategy timed out after 12 seconds", kStrategyTimedOut},
         true,
         none,
         "'Kitchen' is not responding — check that it is switched on and on the same network."},
        // An answer that refused names the formats tried.
        {{"SetAVTransportURI failed: SOAP error 500 Internal Server Error: ", "set_uri/soap_http_500"},
         false,
         none,
         "Cannot play to 'Kitchen'. The device rejected the audio stream after 4 attempts with different "
         "formats. Try restarting the device or choosing a different output. If this keeps happening with "
         "Acme devices, contact Velmora support."},
        {{"SetAVTransportURI failed: UPnP error: 714", "set_uri/upnp_714"},
         false,
         none,
         "Cannot play to 'Kitchen'. The device rejected the audio stream after 4 attempts with different "
         "formats. Try restarting the device or choosing a different output. If this keeps happening with "
         "Acme devices, contact Velmora support."},
        {{"OpenHome playback failed: x", "openhome/soap_http_500"},
         false,
         none,
         "Cannot play to 'Kitchen'. The OpenHome interface didn't respond as expected. Try restarting the "
         "device. If the problem persists, contact Velmora support."},
        {{"device_error: NO_MEDIA_PRESENT", upnp::kNoMediaPresent},
         false,
         none,
         "Cannot play to 'Kitchen'. The device accepted the connection but rejected the audio stream. This "
         "is "
         "usually a format compatibility issue. Your device report has been logged — our team will work on "
         "Acme compatibility."},
        {{},
         false,
         none,
         "Cannot play to 'Kitchen'. Velmora tried 4 different connection methods but none succeeded. Your "
         "device report has been logged — our team reviews these daily and will work on Acme compatibility."},
    };
    for (const auto& c : cases) {
        FailureFacts facts{c.every_timed_out, {}};
        // The fact is handed over as a function, so the builder can leave it uncalled for texts
        // that do not concern a firewall. It keeps its own copy of the value. Without a value in
        // the case, the function stays empty.
        if (c.firewall) facts.local_firewall = [fw = *c.firewall] { return fw; };
        EXPECT_EQ(build_playback_failure_message(r, c.error, 4, facts), c.text) << c.error.message;
    }
    // For this maker a connection that broke during play leads to the advice to restart the device
    // rather than to the general text.
    r.manufacturer = "Kestomir Audio";
    EXPECT_EQ(
        build_playback_failure_message(r, {"connection reset", "play/send"}, 1),
        "Cannot play to 'Kitchen'. The device's streaming service may need a restart. Try power cycling your "
        "Kitchen and wait 30 seconds before trying again.");
}

// The page's texts for 'Kitchen' after 4 strategies: made by Acme, and
// `restart` for a maker whose streaming service needs one.
struct KitchenTexts {
    std::string unreachable = "'Kitchen' is not reachable — is it switched on and on the same network?";
    std::string firewall = local_firewall_text("Kitchen", LocalFirewall{});
    std::string formats =
        "Cannot play to 'Kitchen'. The device rejected the audio stream after 4 attempts with different "
        "formats. Try restarting the device or choosing a different output. If this keeps happening with "
        "Acme devices, contact Velmora support.";
    std::string openhome =
        "Cannot play to 'Kitchen'. The OpenHome interface didn't respond as expected. Try restarting the "
        "device. If the problem persists, contact Velmora support.";
    std::string rejected =
        "Cannot play to 'Kitchen'. The device accepted the connection but rejected the audio stream. This is "
        "usually a format compatibility issue. Your device report has been logged — our team will work on "
        "Acme compatibility.";
    std::string other =
        "Cannot play to 'Kitchen'. Velmora tried 4 different connection methods but none succeeded. Your "
        "device report has been logged — our team reviews these daily and will work on Acme compatibility.";
    std::string restart =
        "Cannot play to 'Kitchen'. The device's streaming service may need a restart. Try power cycling your "
        "Kitchen and wait 30 seconds before trying again.";
};

// The text is chosen by the code alone: each situation keeps its text when
// the error's words change, and words with no code behind them choose
// nothing.
TEST(PlaybackFailureText, RewordedErrorsWithTheSameCodeKeepTheirText) {
    Renderer r = renderer("http://x/");
    r.name = "Kitchen";
    r.manufacturer = "Acme";
    const KitchenTexts t;
    // Binds by position: the names have to follow the order of the members in KitchenTexts, and a
    // new member there needs a name here. A swap would still compile, as the members are all
    // strings.
    const auto& [unreachable, firewall, formats, openhome, rejected, other, restart] = t;
    // Where a code carries several reports, the order of the checks decides. A refusal reported by
    // the renderer comes first (peer_openhome with peer_refused gives the firewall text), then a
    // rejected set_uri (upnp_714 with peer_openhome gives the formats text), then OpenHome, which
    // in turn goes ahead of peer_connection.
    const struct {
        core::Error error;
        // A reference into t, which therefore has to outlive the table.
        const std::string& text;
    } cases[] = {
        {{"the renderer is away", "set_uri/connect"}, unreachable},
        {{"nobody home", "connect"}, unreachable},
        {{"the renderer's answer", "set_uri/soap_http_500_upnp_716:peer_refused"}, firewall},
        {{"could not load", "set_uri/soap_http_500"}, formats},
        {{"could not load", "set_uri/timeout"}, formats},
        {{"wedge step broke", "set_uri/upnp_714"}, formats},
        {{"start went wrong", "openhome/send"}, openhome},
        {{"the answer", "soap_http_500:peer_openhome"}, openhome},
        {{"it stopped", upnp::kRejectedStream}, rejected},
        {{"it stopped", upnp::kNoMediaPresent}, rejected},
        {{"the answer", "play/upnp_error:peer_no_media"}, rejected},
        {{"the answer", "play/soap_http_500:peer_rejected_stream"}, rejected},
        // An answer that reports several things: each is read as its place in the order asks.
        {{"the answer", "play/soap_http_500:peer_connection:peer_openhome"}, openhome},
        {{"the answer", "upnp_error:peer_connection:peer_no_media"}, rejected},
        {{"the answer", "set_uri/upnp_714:peer_connection:peer_openhome"}, formats},
        {{"the answer", "soap_http_500:peer_openhome:peer_refused"}, firewall},
        // The old words, without the code: nothing is chosen by them.
        {{"Connection refused (os error 111) http://192.0.2.9:49494/", ""}, other},
        {{"blocked by firewall, actively refused 10061", ""}, other},
        {{"SetAVTransportURI failed: OpenHome playlist: rejected stream NO_MEDIA_PRESENT", "play/send"},
         other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(build_playback_failure_message(r, c.error, 4), c.text)
            << c.error.message << " / " << c.error.code;
    // The makers whose streaming service needs a restart: a broken or
    // refused connection and a rejected stream, by code.
    r.manufacturer = "Orvanta Audio";
    // The same code can lead to different advice by maker: peer_connection with peer_openhome gave
    // the OpenHome text above and gives the restart text here, so for this maker the connection is
    // looked at before OpenHome.
    for (const char* code :
         {"play/send", "body", "refused", upnp::kRejectedStream, "set_uri/upnp_714:peer_connection",
          "play/soap_http_500:peer_connection:peer_openhome"})
        EXPECT_EQ(build_playback_failure_message(r, {"x", code}, 4), restart) << code;
    // The words speak of a refused connection and a rejection, the code of a SOAP 500 while
    // setting the URI. The code wins, so the restart text is not chosen even for this maker.
    EXPECT_NE(build_playback_failure_message(r, {"connection refused, rejected", "set_uri/soap_http_500"}, 4),
              restart);
}

// A BluOS player's error reply is coded where it arrives: the words of its
// body choose the text they chose when the builder still searched the whole
// error ("Bluesound Play HTTP 500 Internal Server Error: <body>"), and a
// player nobody answers for is unreachable.
TEST(PlaybackFailureText, ABluosPlayersReplyChoosesTheTextItsWordsChose) {
    // Declared first, so it is in place before the fake player and the client and is destroyed
    // after them.
    velmora::test::LoopbackPeers loopback;
    velmora::test::FakeBluos player;
    devices::BluesoundClient client(player.port());
    Renderer r = renderer("");
    r.name = "Kitchen";
    r.ip = player.ip();
    const KitchenTexts t;
    const auto play = [&] {
        return devices::run_here(
            client.play_url_nowait(r.ip, "http://s/a.flac", "", "", "", std::nullopt, false));
    };
    // The maker matters as much as the body: connection lost gives the restart text for one maker
    // and the general text for the other. An empty body, or one without a word that is looked for,
    // also ends in the general text.
    const struct {
        const char* maker;
        std::string body;
        const std::string& text;
    } cases[] = {
        {"Acme", "<error>Connection refused</error>", t.firewall},
        {"Acme", "blocked by Windows Defender Firewall", t.firewall},
        {"Acme", "WSAECONNREFUSED (10061)", t.firewall},
        {"Orvanta Audio", "<error>connection lost</error>", t.restart},
        {"Orvanta Audio", "<error>rejected stream</error>", t.restart},
        {"Acme", "<error>connection lost</error>", t.other},
        {"Acme", "<error>rejected stream</error>", t.rejected},
        {"Acme", "<state>NO_MEDIA_PRESENT</state>", t.rejected},
        {"Acme", "<error>OpenHome playlist is full</error>", t.openhome},
        {"Acme", "<error>busy</error>", t.other},
        {"Acme", "", t.other},
    };
    for (const auto& c : cases) {
        player.answer_all();
        player.refuse("/Play", 500, c.body);
        r.manufacturer = c.maker;
        const auto st = play();
        ASSERT_FALSE(st) << c.body;
        // The body stays in the message for people to read, while the choice of text below rests
        // on the code that came with the error.
        EXPECT_EQ(st.error().message, "Bluesound Play HTTP 500 Internal Server Error: " + c.body);
        EXPECT_EQ(build_playback_failure_message(r, st.error(), 4), c.text)
            << c.body << " / " << st.error().code;
    }
    // With the player gone nobody answers on its port, so the same request now fails to connect:
    // there is no reply and no body, and the unreachable text is chosen.
    player.stop();
    const auto st = play();
    ASSERT_FALSE(st);
    EXPECT_TRUE(upnp::is_connection_error(st.error())) << st.error().code;
    EXPECT_EQ(build_playback_failure_message(r, st.error(), 4), t.unreachable) << st.error().message;
}

TEST(PlaybackRequest, FormatsAndProtocolInfo) {
    test::FakeRegistrar proxy;
    PlaybackTrack t{"http://h/a.flac", "T", "A", "B", std::nullopt, 27, 3725};
    Renderer sonos = renderer("http://x/");
    sonos.name = "Sonos Move";
    auto req = resolve_strategy_stream(sonos, t, proxy, 0, true);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->format_id, 6u);
    EXPECT_EQ(req->stream_url, "http://h/a.flac");
    EXPECT_EQ(req->protocol_info,
              "http-get:*:audio/flac:DLNA.ORG_PN=FLAC;DLNA.ORG_FLAGS=01500000000000000000000000000000");
    // 3725 s is 1 hour (3600), 2 minutes (120) and 5 s, written as 1:02:05 with milliseconds. The
    // leading blank lets the attribute follow another one directly.
    EXPECT_EQ(req->duration_attribute, " duration=\"1:02:05.000\"");

    t.format_id = 5;
    // This renderer has no sink protocols at first, and its MPEG stream is announced with a plain
    // * at the end. Once it lists an audio/mpeg entry, that entry is used as it stands.
    Renderer rygel = renderer("http://x/Rygel/AVT");
    req = resolve_strategy_stream(rygel, t, proxy, 0, true);
    EXPECT_EQ(req->protocol_info, "http-get:*:audio/mpeg:*");
    // Format 5 is MPEG audio, which has no fixed sample size to report.
    EXPECT_EQ(audio_parameters_for_format(5).bits_per_sample, std::nullopt);
    rygel.sink_protocols = {"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3"};
    EXPECT_EQ(resolve_strategy_stream(rygel, t, proxy, 0, true)->protocol_info,
              "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3");

    // An HTTPS source needs the proxy, and port 0 means that none runs. The check comes before
    // registration, as the empty call list shows, so no stream is registered that could not be
    // served.
    t.source_uri = "https://cdn/a.flac";
    EXPECT_EQ(resolve_strategy_stream(rygel, t, proxy, 0, true).error().message,
              "Proxy not started — cannot play HTTPS stream to network renderer");
    EXPECT_TRUE(proxy.calls.empty());
    req = resolve_strategy_stream(rygel, t, proxy, 8888, true);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->stream_url, "http://192.0.2.1:8888/stream/abc?ip=192.0.2.9");
    EXPECT_EQ(strategy_stream_url(S::FullMetadataDirectUrl, *req), "https://cdn/a.flac");
    EXPECT_EQ(strategy_stream_url(S::BareUriProxied, *req), req->stream_url);
}

TEST(AdvanceGuard, Table) {
    struct Case {
        // Switches the comparison off: two identical URLs then give no reason.
        bool bypass;
        const char* to_set;
        // The URI already loaded, as far as it is known. No value or only blanks gives no reason
        // to suppress.
        std::optional<std::string> current;
        bool reason;
    } cases[] = {
        {true, "http://a/x", "http://a/x", false},
        {false, "http://a/x", std::nullopt, false},
        {false, "http://a/x", "   ", false},
        {false, "http://192.0.2.1:8888/stream/ABC?exp=1&sig=2", "http://10.0.0.1:9/stream/abc?exp=9", true},
        {false, "HTTP://Host.Example/Music/", "http://host.example/Music", true},
        {false, "http://host/Music", "http://host/music", false},  // the path keeps its case
        {false, "http://h:80/a", "http://h/a", true},
        {false, "http://h/a?b=2&a=1", "http://h/a?a=1&b=2", true},
        {false, "http://h/a?a=X", "http://h/a?a=x", false},
        {false, "http://192.0.2.1:8888/stream/abc", "file:///music/a.flac", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(advance_guard_same_track(c.bypass, c.to_set, c.current).has_value(), c.reason) << c.to_set;
    // Texts that are not URLs still match when they are equal. The reason is this fixed text,
    // which also travels in the marker tested below.
    EXPECT_EQ(*advance_guard_same_track(false, "x", "x"), "same_track_already_loaded");
}

// The marker carries the news of a suppressed set inside the success text of a run. The reason
// ends at the first blank or colon, so r1 more and r1:more both give r1; an empty reason counts as
// no marker.
TEST(AdvanceGuard, SuppressedMarker) {
    EXPECT_EQ(
        split_set_uri_suppressed_marker("FullMetadataProxied:1:set_uri_suppressed=same_track_already_loaded"),
        "same_track_already_loaded");
    EXPECT_EQ(split_set_uri_suppressed_marker("x:set_uri_suppressed=r1 more"), "r1");
    EXPECT_EQ(split_set_uri_suppressed_marker("x:set_uri_suppressed=r1:more"), "r1");
    EXPECT_FALSE(split_set_uri_suppressed_marker("x:set_uri_suppressed="));
    EXPECT_FALSE(split_set_uri_suppressed_marker("FullMetadataProxied:1"));
    EXPECT_EQ(format_advance_guard_line("e", "r", "STOPPED", 1, 2, 3, 4),
              "e renderer=r state=STOPPED position=1 duration=2 wall_elapsed=3 since_play_uri=4");
}

// Decides whether a renderer has moved on to the expected track. The state comes first:
// PAUSED_PLAYBACK keeps waiting even though the reported URI is the expected u2.
TEST(BoundarySample, Table) {
    struct Case {
        BoundarySample s;
        // Matches after trimming, by an equal stream id on another host, or as the ending of the
        // reported URI (next.flac in x/next.flac).
        const char* expected_uri;
        // Second way to recognise the track when the URI differs. Outer blanks and case are
        // ignored, but case only for ASCII letters: Ä and ä stay different.
        std::optional<std::string> title;
        // Waiting time in ms. A stopped renderer is given up at 300, one that plays on with
        // another track at the limit of 5000 passed in the call; 299 and 4999 still wait, so both
        // limits are inclusive.
        std::uint64_t elapsed;
        BoundaryVerdict want;
    } cases[] = {
        {{"PLAYING", "  http://h/next  ", {}}, "http://h/next", {}, 0, BoundaryVerdict::advanced},
        {{"PLAYING", "http://a:1/stream/S1", {}}, "http://b:2/stream/S1", {}, 0, BoundaryVerdict::advanced},
        {{"PLAYING", "http://a:1/stream/S1", {}},
         "http://b:2/stream/S2",
         {},
         0,
         BoundaryVerdict::keep_waiting},
        {{"TRANSITIONING", "x/next.flac", {}}, "next.flac", {}, 0, BoundaryVerdict::advanced},
        {{"PLAYING", "u1", "Song Title"}, "u2", " song TITLE ", 0, BoundaryVerdict::advanced},
        {{"PLAYING", "u1", "Ä"}, "u2", "ä", 0, BoundaryVerdict::keep_waiting},
        {{"STOPPED", "u1", {}}, "u2", {}, 299, BoundaryVerdict::keep_waiting},
        {{"STOPPED", "u1", {}}, "u2", {}, 300, BoundaryVerdict::give_up},
        {{"PLAYING", "u1", {}}, "u2", {}, 4999, BoundaryVerdict::keep_waiting},
        {{"PLAYING", "u1", {}}, "u2", {}, 5000, BoundaryVerdict::give_up},
        {{"PAUSED_PLAYBACK", "u2", {}}, "u2", {}, 0, BoundaryVerdict::keep_waiting},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_boundary_sample(c.s, c.expected_uri, c.title, c.elapsed, 5000), c.want)
            << c.s.transport_state << " " << c.s.track_uri;
}

}  // namespace
}  // namespace velmora::playback
