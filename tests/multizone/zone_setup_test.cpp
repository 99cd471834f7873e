// Zone setup by device family and format, and the two ways a group starts:
// staggered by offsets, or all at once.
#include "multizone/zone_setup.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include <fmt/format.h>

#include "group_rig.hpp"
#include "support/captured_log.hpp"
#include "support/checked_url.hpp"
#include "support/fake_avtransport.hpp"
#include "support/fake_bluos.hpp"
#include "upnp/didl.hpp"

namespace velmora::multizone {
namespace {

using velmora::test::FakeAvTransport;

std::string unescape(std::string s) {
    // The ampersand entity comes last so that one level of escaping comes off and no more:
    // &amp;lt; must become &lt;, and decoding the ampersand first would turn it into a bare
    // bracket.
    const std::pair<const char*, const char*> ents[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    // Each replacement is a single character, so searching on from p + 1 steps past it and does
    // not decode it again.
    for (const auto& [from, to] : ents)
        for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + 1))
            s.replace(p, strlen(from), to);
    return s;
}

// The <res ...> start tag of the metadata a SetAVTransportURI body carried.
std::string res_tag(const std::string& body) {
    // The metadata is XML escaped inside XML, so the tag can be found only after decoding. A body
    // without the element makes find return npos and substr throw std::out_of_range, which fails
    // the test.
    const auto meta = unescape(body.substr(body.find("<CurrentURIMetaData>")));
    const auto start = meta.find("<res ");
    return meta.substr(start, meta.find('>', start) - start + 1);
}

// Maker and model stay unset, so the family of a renderer built here follows from its id, name and
// control URL unless the test fills in more.
renderers::Renderer upnp_renderer(std::string id, std::string name, const FakeAvTransport& dev) {
    renderers::Renderer r;
    r.id = std::move(id);
    r.name = std::move(name);
    r.ip = "127.0.0.1";
    r.control_url = velmora::test::record_url(dev.control_url());
    r.volume_url = velmora::test::record_url(dev.volume_url());
    return r;
}

TEST(ZoneFormat, MimeTypeAndAnnouncedPropertiesFollowTheFormatAndTheFamily) {
    struct Case {
        std::uint32_t format;
        bool sonos;
        const char* mime;
        std::uint32_t effective, rate;
        // An empty value means that no bit depth is announced; the setup test below then expects a
        // res tag without bitsPerSample.
        std::optional<std::uint32_t> bits;
    };
    // The first two rows differ in the family alone: format 27 is lowered to 6 for Sonos,
    // announced as 44.1 kHz and 16 bits, while the other device keeps 27 with 192 kHz and 24 bits.
    // Formats 5 and 7 are both audio/mpeg, yet the row for 5 has no bit depth and the row for 7
    // has 16.
    const Case cases[] = {
        {27, true, "audio/flac", 6, 44100, 16},
        {27, false, "audio/flac", 27, 192000, 24},
        {7, true, "audio/mpeg", 7, 44100, 16},
        {5, false, "audio/mpeg", 5, 44100, std::nullopt},
        {18, false, "audio/flac", 18, 96000, 24},
        {101, false, "application/x-dsf", 101, 44100, 16},
        {100, false, "application/x-dsf", 100, 44100, 16},
        {102, true, "application/x-dsf", 102, 44100, 16},
        {201, false, "audio/wav", 201, 44100, 16},
        {50, false, "audio/wav", 50, 44100, 16},
        {200, false, "audio/wav", 200, 44100, 16},
        {202, false, "audio/wav", 202, 44100, 16},
        {6, false, "audio/flac", 6, 44100, 16},
        {0, false, "audio/flac", 0, 44100, 16},
    };
    for (const auto& c : cases) {
        const auto z = zone_format(c.format, c.sonos);
        EXPECT_EQ(z.mime, c.mime) << c.format;
        EXPECT_EQ(z.effective_format, c.effective) << c.format;
        EXPECT_EQ(z.sample_frequency, c.rate) << c.format;
        EXPECT_EQ(z.bits_per_sample, c.bits) << c.format;
    }
}

TEST(ZoneFormat, DeviceFamiliesByNameMakerModelIdAndControlUrl) {
    struct Case {
        const char *name, *maker, *model, *id, *url;
        bool maker_family, sonos, rygel;
    };
    // The first row is the baseline that matches nothing. Sonos is recognised in the name and the
    // maker in different capitalisation, while RINCON in an id counts in capitals only and Rygel
    // in the control URL needs its capital R. No row sets more than one flag.
    const Case cases[] = {
        {"Den", "", "", "den", "http://h/ctl", false, false, false},
        {"Den", "ORVANTA Audio", "", "den", "", true, false, false},
        {"Den", "Hembrali", "", "den", "", true, false, false},
        {"Den", "", "Audio Bridge 2", "den", "", true, false, false},
        {"Den", "", "TQVX-1", "den", "", true, false, false},
        {"Tolvique Hall", "", "", "den", "", true, false, false},
        {"KIVO73", "", "", "den", "", true, false, false},
        {"Marnesse", "", "", "den", "", true, false, false},
        {"Living Sonos", "", "", "den", "", false, true, false},
        {"Rincon", "", "", "den", "", false, true, false},
        {"Den", "SONOS, Inc.", "", "den", "", false, true, false},
        {"Den", "", "", "uuid:RINCON_000E58", "", false, true, false},
        {"Den", "", "", "uuid:rincon_000e58", "", false, false, false},
        {"Den", "", "", "den", "http://h/Rygel/ctl", false, false, true},
        {"Den", "", "", "den", "http://h/rygel/ctl", false, false, false},
        {"Den", "", "GstRenderer", "den", "", false, false, true},
        {"Den", "", "Rygel", "den", "", false, false, true},
        {"RYGEL", "", "", "den", "", false, false, false},  // the name is not tested for Rygel
    };
    for (const auto& c : cases) {
        const auto f = device_family(c.name, c.maker, c.model, c.id, c.url);
        EXPECT_EQ(f.maker, c.maker_family) << c.name << "/" << c.maker << "/" << c.model << "/" << c.id;
        EXPECT_EQ(f.sonos, c.sonos) << c.name << "/" << c.maker << "/" << c.id;
        EXPECT_EQ(f.rygel, c.rygel) << c.model << "/" << c.url;
    }
}

TEST(ZoneFormat, DurationTexts) {
    // 3725 s is 1 h, 2 min and 5 s; the hours are not padded. A duration of 0 gives no attribute
    // at all, and the leading space lets the text follow the attribute before it directly.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, ""},
        {59, " duration=\"0:00:59.000\""},
        {3725, " duration=\"1:02:05.000\""},
        {36000, " duration=\"10:00:00.000\""},
    };
    for (const auto& [secs, text] : cases) EXPECT_EQ(upnp::didl_duration_attr(secs), text) << secs;
}

TEST(ZoneSetup, TheRendererIsGivenTheTrackWithTheAttributesOfItsFamily) {
    multizone::test::GroupRig rig;
    FakeAvTransport dev;
    struct Case {
        const char *id, *name;
        std::uint32_t format, duration;
        const char* res;
    };
    const Case cases[] = {
        {"den", "Den", 27, 3725,
         R"(<res protocolInfo="http-get:*:audio/flac:*" duration="1:02:05.000" sampleFrequency="192000" bitsPerSample="24" nrAudioChannels="2">)"},
        {"den", "Den", 5, 0,
         R"(<res protocolInfo="http-get:*:audio/mpeg:*" sampleFrequency="44100" nrAudioChannels="2">)"},
        {"uuid:RINCON_1", "Kitchen", 27, 59,
         R"(<res protocolInfo="http-get:*:audio/flac:*" duration="0:00:59.000" sampleFrequency="44100" bitsPerSample="16" nrAudioChannels="2">)"},
        {"uuid:RINCON_1", "Kitchen", 7, 36000,
         R"(<res protocolInfo="http-get:*:audio/mpeg:*" duration="10:00:00.000" sampleFrequency="44100" bitsPerSample="16" nrAudioChannels="2">)"},
        {"den", "Den", 101, 0,
         R"(<res protocolInfo="http-get:*:application/x-dsf:*" sampleFrequency="44100" bitsPerSample="16" nrAudioChannels="2">)"},
        {"den", "Den", 201, 0,
         R"(<res protocolInfo="http-get:*:audio/wav:*" sampleFrequency="44100" bitsPerSample="16" nrAudioChannels="2">)"},
    };
    for (const auto& c : cases) {
        // The device is shared by the cases, so its record is emptied to let the count of one
        // SetAVTransportURI below hold for each case.
        dev.clear();
        rig.add(upnp_renderer(c.id, c.name, dev));
        GroupTrack track{
            "http://127.0.0.1:9/s.flac?a=1&b=2", "T <1>", "A", "B", std::nullopt, c.format, c.duration};
        auto z = rig.run(setup_zone(rig.io, c.id, track));
        ASSERT_TRUE(z) << z.error().message;
        EXPECT_EQ(z->renderer_id, c.id);
        EXPECT_EQ(renderers::url_text(z->control_url), dev.control_url());
        // No maker or model is set, so RINCON in the id is what makes the device Sonos; that is
        // why its row with format 27 expects 44100 Hz and 16 bits.
        EXPECT_EQ(z->is_sonos, std::string(c.id).find("RINCON") != std::string::npos);
        ASSERT_EQ(dev.bodies("SetAVTransportURI").size(), 1u);
        const auto body = dev.bodies("SetAVTransportURI")[0];
        EXPECT_EQ(res_tag(body), c.res) << c.format;
        EXPECT_NE(body.find("<CurrentURI>http://127.0.0.1:9/s.flac?a=1&amp;b=2</CurrentURI>"),
                  std::string::npos);
        EXPECT_TRUE(dev.bodies("Play").empty());  // prepared, not started
        // The registry already names the new stream at this point, in its plain, unescaped form,
        // although Play has not been sent.
        const auto entry = rig.registry.copy_renderer(c.id);
        EXPECT_EQ(entry->current_stream_url, track.uri);
    }
    // A member the registry no longer holds is named by the look-up's code.
    auto gone = rig.run(setup_zone(rig.io, "gone", GroupTrack{"http://127.0.0.1:9/s.flac"}));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "Renderer gone not found");
    EXPECT_EQ(gone.error().code, renderers::kRendererNotFound);
}

TEST(ZoneSetup, RygelAndTheMakersDevicesSettleLongerAfterTheUri) {
    multizone::test::GroupRig rig;
    FakeAvTransport dev;
    struct Case {
        const char *id, *name, *model;
        bool long_settle;
    };
    // Model and name are matched without regard to capitals: gstrenderer and TOLVIQUE both count.
    // The third row has Rygel in the name only, and the name does not count for that.
    const Case cases[] = {
        {"g", "Gst Room", "gstrenderer 1.0", true},
        {"t", "TOLVIQUE Lounge", "", true},
        {"r", "My Rygel Room", "", false},
    };
    for (const auto& c : cases) {
        auto r = upnp_renderer(c.id, c.name, dev);
        r.model = c.model;
        rig.add(r);
        auto z = rig.run(setup_zone(rig.io, c.id, GroupTrack{"http://127.0.0.1:9/s.flac"}));
        ASSERT_TRUE(z);
        EXPECT_EQ(z->needs_long_settle, c.long_settle) << c.name;
        const auto log = velmora::test::captured_text_log();
        // Comparing the two booleans checks both directions: the delay line must be there for the
        // long settlers and absent for the other. Each line carries the device's own name, so
        // lines left from earlier cases cannot be mistaken for this one's.
        EXPECT_EQ(log.find(fmt::format("[Multizone:setup] '{}': Rygel post-SetURI delay", c.name)) !=
                      std::string::npos,
                  c.long_settle)
            << c.name;
        // The value logged as rygel is the whole long-settle decision: TOLVIQUE Lounge has no
        // Rygel model or address but is still logged with rygel=true.
        EXPECT_NE(log.find(fmt::format("[Multizone:setup] '{}': SetAVTransportURI (rygel={} sonos=false)",
                                       c.name, c.long_settle)),
                  std::string::npos);
    }
}

TEST(StaggeredPlay, MembersAreCommandedInScheduleOrderAtTheirDelays) {
    velmora::test::FakeBluos blu;
    multizone::test::GroupRig rig(blu.port());
    FakeAvTransport den, hall;
    rig.add(upnp_renderer("den", "Den", den));
    rig.add(upnp_renderer("hall", "Hall", hall));
    const SyncTarget den_t{"den", "Den", renderers::Family::Upnp,
                           velmora::test::record_url(den.control_url()), "127.0.0.1"};
    const SyncTarget hall_t{"hall", "Hall", renderers::Family::Upnp,
                            velmora::test::record_url(hall.control_url()), "127.0.0.1"};
    // Shelf is not in the registry and has no control URL. It can still succeed because a
    // Bluesound member skips the URI setup that needs them.
    const SyncTarget shelf_t{"shelf", "Shelf", renderers::Family::Bluesound, std::nullopt, "127.0.0.1"};
    // Gone has a control URL but no registry entry, so its setup fails at the look-up by id.
    const SyncTarget gone_t{"gone", "Gone", renderers::Family::Upnp,
                            velmora::test::record_url("http://127.0.0.1:9/ctl"), "127.0.0.1"};
    // Delays 0, 80 and 120: waits of 0, 80 and 40 ms before the commands.
    std::vector<StaggerEntry> schedule{{hall_t, 0}, {gone_t, 0}, {shelf_t, 80}, {den_t, 120}};
    auto out = rig.run(staggered_play(rig.io, schedule, GroupTrack{"http://127.0.0.1:9/s.flac", "Song"}));
    // One result comes back for each schedule entry, including the one that failed, so the fixed
    // indexes below are valid.
    ASSERT_EQ(out.size(), 4u);
    // A failed setup names its member (not "unknown") and comes first.
    EXPECT_EQ(out[0].renderer_id, "gone");
    EXPECT_FALSE(out[0].success);
    EXPECT_EQ(out[0].error, "Renderer gone not found");
    EXPECT_EQ(out[1].renderer_id, "hall");
    EXPECT_EQ(out[2].renderer_id, "shelf");
    EXPECT_EQ(out[3].renderer_id, "den");
    for (std::size_t i = 1; i < 4; ++i) EXPECT_TRUE(out[i].success) << out[i].renderer_id;
    EXPECT_EQ(den.actions(), (std::vector<std::string>{"SetAVTransportURI", "Play"}));
    EXPECT_EQ(hall.actions(), (std::vector<std::string>{"SetAVTransportURI", "Play"}));
    EXPECT_EQ(blu.stream_url(), "http://127.0.0.1:9/s.flac");
    // The Plays are at least as far apart as the schedule says.
    const auto spacing = den.arrivals("Play").at(0) - hall.arrivals("Play").at(0);
    // Hall is due at 0 and Den at 120. Only a lower bound is tested, since a loaded machine can
    // delay a command but nothing may bring it forward.
    EXPECT_GE(spacing, std::chrono::milliseconds(120));
    const auto log = velmora::test::captured_text_log();
    // The count of 4 includes Gone, since it is taken from the schedule and not from the members
    // that were set up.
    for (const char* line :
         {"[Multizone] staggered play: 4 devices in schedule",
          "[Multizone:stagger] Bluesound 'Shelf' — skipping URI setup (play_url_nowait handles both)",
          "[Sync] firing Play -> 'Shelf' (delay=80ms, type=bluesound)",
          "[Sync] firing Play -> 'Den' (delay=120ms, type=upnp)", "[Sync] Play OK for 'Den'"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST(SimultaneousPlay, EveryMemberStartsAtOnceAfterTheSlowestPreparation) {
    velmora::test::FakeBluos blu;
    multizone::test::GroupRig rig(blu.port());
    FakeAvTransport den, hall;
    // Hall's preparation succeeds and just its Play fails, so its result keeps its place among the
    // UPnP members instead of moving to the front as Gone's does.
    hall.fail_next("Play", 500, "701", "Transition not available");
    rig.add(upnp_renderer("den", "Den", den));
    rig.add(upnp_renderer("hall", "Hall", hall));
    // Shelf stands first here but last in the results: the failed preparation comes first, then
    // the UPnP members in target order, then Bluesound.
    std::vector<SyncTarget> targets{
        {"shelf", "Shelf", renderers::Family::Bluesound, std::nullopt, "127.0.0.1"},
        {"gone", "Gone", renderers::Family::Upnp, std::nullopt, "127.0.0.1"},
        {"den", "Den", renderers::Family::Upnp, velmora::test::record_url(den.control_url()), "127.0.0.1"},
        {"hall", "Hall", renderers::Family::Upnp, velmora::test::record_url(hall.control_url()),
         "127.0.0.1"}};
    const GroupTrack cal{"http://127.0.0.1:9/cal.flac", "Velmora Calibration", "", "", std::nullopt, 6, 10};
    auto out = rig.run(simultaneous_play(rig.io, targets, cal, true));
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].renderer_id, "gone");  // the failed preparation names its member
    EXPECT_EQ(out[0].error, "Renderer gone not found");
    EXPECT_EQ(out[1].renderer_id, "den");
    EXPECT_TRUE(out[1].success);
    EXPECT_EQ(out[2].renderer_id, "hall");
    EXPECT_FALSE(out[2].success);
    EXPECT_NE(out[2].error->find("Play failed for 'Hall': "), std::string::npos);
    EXPECT_EQ(out[3].renderer_id, "shelf");
    EXPECT_TRUE(out[3].success);
    // No Play went out before both preparations ended.
    EXPECT_GE(den.arrivals("Play").at(0), hall.arrivals("SetAVTransportURI").at(0));
    EXPECT_GE(hall.arrivals("Play").at(0), den.arrivals("SetAVTransportURI").at(0));
    bool repeat = false;
    for (const auto& t : blu.targets()) repeat = repeat || t.find("&repeat=1") != std::string::npos;
    EXPECT_TRUE(repeat);
    // Gone is counted among the 3 UPnP devices although its preparation failed.
    EXPECT_NE(velmora::test::captured_text_log().find("[Multizone:calibration] simultaneous play: 3 UPnP + 1 "
                                                      "Bluesound devices, url=http://127.0.0.1:9/cal.flac…"),
              std::string::npos);
}

}  // namespace
}  // namespace velmora::multizone
