// OpenHome Playlist playback against the fake Playlist service.
#include <gtest/gtest.h>

#include "renderers/peer_policy.hpp"
#include "support/checked_url.hpp"
#include "support/fake_openhome.hpp"
#include "support/temp_env.hpp"
#include "upnp/openhome.hpp"

namespace velmora::upnp {
namespace {

using Actions = std::vector<std::string>;

// The loopback switch lives outside the fixture, so TearDown has to set it back to false;
// otherwise the next test in this process would start with loopback peers allowed.
class OpenHome : public ::testing::Test {
  protected:
    void SetUp() override { renderers::allow_loopback_peers_for_tests(true); }
    void TearDown() override { renderers::allow_loopback_peers_for_tests(false); }
    test::TempEnv env;
    test::FakeOpenHome oh;
};

TEST_F(OpenHome, SingleTrackReplacesThePlaylistInOrder) {
    // The fake hands this id out as its answer to Insert, and the SeekId body must carry the same
    // 42 back.
    oh.set_new_id_text("42");
    ASSERT_TRUE(
        play_single_track(test::checked_url(oh.control_url()), "http://10.0.0.2/a?x=1&y=2", "<DIDL-Lite/>"));
    EXPECT_EQ(oh.actions(), (Actions{"DeleteAll", "Insert", "SeekId", "Play"}));
    auto insert = oh.bodies("Insert").at(0);
    // URI and metadata travel as text inside an XML body, so both must arrive escaped: the & of
    // "a?x=1&y=2" as &amp; and the angle brackets of the DIDL as &lt; and &gt;.
    EXPECT_NE(insert.find("<AfterId>0</AfterId><Uri>http://10.0.0.2/a?x=1&amp;y=2</Uri>"
                          "<Metadata>&lt;DIDL-Lite/&gt;</Metadata>"),
              std::string::npos);
    EXPECT_NE(oh.bodies("SeekId").at(0).find("<Value>42</Value>"), std::string::npos);
}

// An id that is empty or no number does not fail the call: playback goes on and seeks id 1
// instead.
TEST_F(OpenHome, UnusableNewIdSeeksIdOne) {
    for (std::string text : {"", "abc"}) {
        // A new fake for each text keeps at(0) on the SeekId of this round.
        test::FakeOpenHome dev;
        dev.set_new_id_text(text);
        ASSERT_TRUE(play_single_track(test::checked_url(dev.control_url()), "http://h/a", ""));
        EXPECT_NE(dev.bodies("SeekId").at(0).find("<Value>1</Value>"), std::string::npos) << text;
    }
}

TEST_F(OpenHome, DeleteAllFaultStopsTheSequence) {
    oh.fail_next("DeleteAll", 500);
    auto r = play_single_track(test::checked_url(oh.control_url()), "http://h/a", "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("SOAP error 500 Internal Server Error: "));
    // The fake lists the failed call too, so a list of exactly one entry shows that Insert, SeekId
    // and Play were not sent.
    EXPECT_EQ(oh.actions(), (Actions{"DeleteAll"}));
}

TEST_F(OpenHome, TransportActions) {
    ASSERT_TRUE(openhome_pause(test::checked_url(oh.control_url())));
    ASSERT_TRUE(openhome_stop(test::checked_url(oh.control_url())));
    ASSERT_TRUE(openhome_seek_second_absolute(test::checked_url(oh.control_url()), 0));
    EXPECT_EQ(oh.actions(), (Actions{"Pause", "Stop", "SeekSecondAbsolute"}));
    auto seek = oh.bodies("SeekSecondAbsolute").at(0);
    EXPECT_NE(seek.find("<Value>0</Value>"), std::string::npos);
    // InstanceID is an argument of the AVTransport actions; the Playlist seek carries only its
    // value, and a value of 0 is written out, not dropped.
    EXPECT_EQ(seek.find("InstanceID"), std::string::npos);
}

}  // namespace
}  // namespace velmora::upnp
