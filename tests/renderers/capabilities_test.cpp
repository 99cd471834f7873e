// Capability flags and format matching from real sink lists.
#include <gtest/gtest.h>

#include "renderers/renderer_capabilities.hpp"
#include "support/temp_env.hpp"

namespace velmora::renderers {
namespace {

using Sink = std::vector<std::string>;

// Seven sink strings give four entries, kept in list order. "http-get:*" has too few fields,
// "http-get:*: :*" has a blank MIME field, and the empty string has nothing to read, so these
// three are dropped without failing the rest.
TEST(Capabilities, DerivedRecord) {
    Sink sink{"http-get:*:audio/flac:*",
              "  http-get:*:AUDIO/FLAC:DLNA.ORG_PN=FLAC;rate=44100  ",
              "http-get:*",
              "http-get:*: :*",
              "",
              "http-get:*:audio/L16:rate=abc;channels=70000;bitsPerSample=-1",
              "http-get:*:audio/wav:rate=+48000;Rate=1;bitsPerSample=24;channels=2;DLNA.ORG_FLAGS=01"};
    auto caps = derive_caps_from_sink_protocols(sink);
    ASSERT_EQ(caps.entries.size(), 4u);
    // The raw text loses its outer spaces but keeps the device's own letter case, so it can be
    // sent back as the device wrote it.
    EXPECT_EQ(caps.entries[1].raw, "http-get:*:AUDIO/FLAC:DLNA.ORG_PN=FLAC;rate=44100");
    EXPECT_EQ(caps.entries[1].dlna_pn, "FLAC");
    EXPECT_EQ(caps.entries[1].rate, 44100u);
    // A parameter that can't be read leaves its field unset and does not drop the entry: "abc" is
    // no number, 70000 is more than 16 bits hold, and -1 is negative.
    EXPECT_FALSE(caps.entries[2].rate);
    EXPECT_FALSE(caps.entries[2].channels);
    EXPECT_FALSE(caps.entries[2].bits_per_sample);
    // A leading plus sign is accepted, and the later "Rate=1" does not replace the 48000 already
    // read.
    EXPECT_EQ(caps.entries[3].rate, 48000u);
    EXPECT_EQ(caps.entries[3].bits_per_sample, 24u);
    EXPECT_EQ(caps.entries[3].channels, 2u);
    EXPECT_EQ(caps.entries[3].dlna_flags, "01");
    // The types come out in byte order, not sink order: capitals sort before small letters, so
    // "audio/L16" precedes "audio/flac". "AUDIO/FLAC" and "audio/flac" stay two items, as no case
    // folding is done here.
    EXPECT_EQ(caps.mime_types,
              (std::vector<std::string>{"AUDIO/FLAC", "audio/L16", "audio/flac", "audio/wav"}));
    EXPECT_EQ(caps.dlna_profiles, std::vector<std::string>{"FLAC"});
    EXPECT_FALSE(caps.advertises_native_dsd);
    // The DSD flag does ignore case, and it is raised by a DSF or a DFF type, under audio/ as well
    // as application/.
    EXPECT_TRUE(derive_caps_from_sink_protocols(Sink{"http-get:*:Audio/X-DSF:*"}).advertises_native_dsd);
    EXPECT_TRUE(
        derive_caps_from_sink_protocols(Sink{"http-get:*:application/x-dff:*"}).advertises_native_dsd);
    // Unicode white space (no-break space, ideographic space) is trimmed too.
    auto padded = derive_caps_from_sink_protocols(Sink{"\u00A0http-get:*:audio/flac:rate=\u300096000\u3000"});
    ASSERT_EQ(padded.entries.size(), 1u);
    // Trimming happens twice. The whole string loses the outer no-break and ideographic spaces,
    // while the one after "rate=" stays in the raw text and is removed only when the number is
    // read, which still gives 96000.
    EXPECT_EQ(padded.entries[0].raw, "http-get:*:audio/flac:rate=\u300096000");
    EXPECT_EQ(padded.entries[0].rate, 96000u);
}

// The type asked for comes first and its aliases follow in a fixed order. An empty answer means
// that no aliases are known, not that the type is unplayable. The lookup is exact in case, so a
// caller with "AUDIO/FLAC" has to lower it first.
TEST(Capabilities, MimeCandidates) {
    EXPECT_EQ(mime_candidates("audio/x-flac"), (std::vector<std::string>{"audio/x-flac", "audio/flac"}));
    EXPECT_EQ(mime_candidates("audio/x-dsd"),
              (std::vector<std::string>{"audio/x-dsd", "application/x-dsf", "audio/dsf", "audio/x-dsf",
                                        "audio/dsd"}));
    EXPECT_TRUE(mime_candidates("audio/L16").empty());
    EXPECT_TRUE(mime_candidates("AUDIO/FLAC").empty());
}

TEST(Capabilities, MatchingTable) {
    test::TempEnv env;
    // The audio part of the sink list gmediarender 0.1 (GStreamer 1.20) reports.
    const Sink gmr{"http-get:*:application/ogg:*", "http-get:*:audio/*:*",
                   "http-get:*:audio/AMR:*",       "http-get:*:audio/L16;rate=44100;channels=2:*",
                   "http-get:*:audio/ac3:*",       "http-get:*:audio/alac:*",
                   "http-get:*:audio/m4a:*",       "http-get:*:audio/mp4:*",
                   "http-get:*:audio/mpeg:*",      "http-get:*:audio/ogg:*",
                   "http-get:*:audio/x-flac:*",    "http-get:*:audio/x-m4a:*",
                   "http-get:*:audio/x-wav:*",     "http-get:*:audio/x-wavpack:*"};
    // Two results are checked because they may be spelled differently: for a sink with
    // "audio/FLAC" the matched MIME is the lower-case alias "audio/flac", while the protocol info
    // repeats the device's own string. Without a match, the protocol info is built around the
    // file's own type.
    struct Case {
        std::string mime;
        Sink sink;
        std::string matched_mime;
        std::string protocol_info;
    } cases[] = {
        {"audio/x-flac", {"http-get:*:audio/FLAC:*"}, "audio/flac", "http-get:*:audio/FLAC:*"},
        {"audio/mp3", gmr, "audio/mpeg", "http-get:*:audio/mpeg:*"},
        {"audio/flac", gmr, "audio/x-flac", "http-get:*:audio/x-flac:*"},
        {"audio/wav", gmr, "audio/x-wav", "http-get:*:audio/x-wav:*"},
        {"audio/x-m4a", gmr, "audio/x-m4a", "http-get:*:audio/x-m4a:*"},
        // Its "audio/*" entry is no match: the announced type stays the file's own.
        {"audio/x-aiff", gmr, "audio/x-aiff", "http-get:*:audio/x-aiff:*"},
        {"audio/ogg", Sink(10, "http-get:*:audio/mpeg:*"), "audio/ogg", "http-get:*:audio/ogg:*"},
        {"audio/ogg", {}, "audio/ogg", "http-get:*:audio/ogg:*"},
    };
    for (const auto& c : cases) {
        std::optional<SinkProtocols> caps;
        // An empty list leaves caps unset, which stands for a renderer whose sink list is not
        // known. The last row shows that the matcher then still answers with a usable protocol
        // info.
        if (!c.sink.empty()) caps = derive_caps_from_sink_protocols(c.sink);
        auto m = match_sink_protocol(c.mime, caps, c.sink);
        EXPECT_EQ(m.mime, c.matched_mime) << c.mime;
        EXPECT_EQ(m.protocol_info, c.protocol_info) << c.mime;
    }
}

TEST(Capabilities, GmediarenderFlags) {
    const Sink gmr{"http-get:*:audio/L16;rate=44100;channels=2:*", "http-get:*:audio/x-flac:*",
                   "http-get:*:audio/mpeg:*"};
    auto caps = derive_caps_from_sink_protocols(gmr);
    ASSERT_EQ(caps.entries.size(), 3u);
    // The parameters sit inside the MIME field here, not in the fourth field.
    EXPECT_EQ(caps.entries[0].mime, "audio/L16;rate=44100;channels=2");
    // Rate is read from the fourth field, which is "*" in this entry, so the 44100 in the MIME
    // field does not count.
    EXPECT_FALSE(caps.entries[0].rate);
    EXPECT_FALSE(caps.advertises_native_dsd);
    // The L16 entry counts as one type with its parameters attached, so three sink strings give
    // three types.
    EXPECT_EQ(advertised_mime_count(caps, gmr), 3u);
}

// An unknown sink list and a list without a match are routed differently. AIFF with no list is
// transcoded to FLAC, while WAV goes out unchanged in both cases and only the routing text tells
// them apart. DSD that finds no match is rejected, not transcoded, even though the sink does list
// a DSF type.
TEST(Capabilities, RoutingTable) {
    test::TempEnv env;
    const Sink aiff{"http-get:*:audio/aiff:*"};
    const Sink dsf{"http-get:*:application/x-dsf:*"};
    const Sink mp3{"http-get:*:audio/mpeg:*"};
    struct Case {
        std::string path, mime;
        Sink sink;
        // The routing text is compared word for word, so a change of wording breaks these rows.
        // The served type differs from the file's type just in the row that transcodes.
        std::string routing, serve;
        bool rejected, transcode;
    } cases[] = {
        {"/m/a.AIFF", "audio/x-aiff", aiff, "direct", "audio/x-aiff", false, false},
        {"/m/a.AIFF", "audio/x-aiff", {}, "transcode AIFF → FLAC", "audio/flac", false, true},
        {"/m/a.dsf", "audio/dsf", dsf, "direct DSD", "audio/dsf", false, false},
        {"/m/a.dsf", "audio/x-unknown", dsf, "This device can't play DSD", "audio/x-unknown", true, false},
        {"/m/a.wav", "audio/wav", mp3, "direct passthrough", "audio/wav", false, false},
        {"/m/a.wav", "audio/wav", {}, "direct", "audio/wav", false, false},
    };
    for (const auto& c : cases) {
        std::optional<SinkProtocols> caps;
        if (!c.sink.empty()) caps = derive_caps_from_sink_protocols(c.sink);
        auto r = decide_transcode_for_renderer(c.path, c.mime, "R", caps, c.sink);
        EXPECT_EQ(r.routing, c.routing) << c.path << " " << c.mime;
        EXPECT_EQ(r.serve_mime, c.serve);
        // The rejection is optional and its presence is the signal: the rejected DSF row still
        // carries a served type, so that field alone does not show that playback is possible.
        EXPECT_EQ(r.rejection.has_value(), c.rejected);
        EXPECT_EQ(r.transcode_to_flac, c.transcode);
    }
}

TEST(Capabilities, DeviceFamilies) {
    // The maker text may hold more than the name, as in "Sonos, Inc.". The RINCON mark in the
    // third argument is compared with its case, so the lower-case form fails.
    EXPECT_TRUE(is_sonos_device("", "Sonos, Inc.", ""));
    EXPECT_FALSE(is_sonos_device("", "", "uuid:rincon_1"));
    EXPECT_TRUE(is_sonos_device("", "", "uuid:RINCON_1"));
    // The first argument has no say for this family: "lyngdorf" there is ignored, and the match
    // comes from the second.
    EXPECT_TRUE(is_lyngdorf_device("lyngdorf-id-ignored", "TDAI Lyngdorf", ""));
    EXPECT_FALSE(is_lyngdorf_device("lyngdorf", "", ""));
    // The start of the id outweighs the stored family: these two records say Upnp and are still
    // kept away from AVTransport.
    EXPECT_TRUE(is_non_avtransport_renderer("Bluesound-10-0-0-1", Family::Upnp));
    EXPECT_TRUE(is_non_avtransport_renderer("RAAT-1", Family::Upnp));
    EXPECT_FALSE(is_non_avtransport_renderer("raat", Family::Upnp));
    // False does not prove that a renderer speaks AVTransport, since LocalNative gets the same
    // answer as plain Upnp.
    EXPECT_FALSE(is_non_avtransport_renderer("x", Family::LocalNative));
    for (Family f : {Family::OpenHome, Family::Raat, Family::Bluesound, Family::Orvanta})
        EXPECT_TRUE(is_non_avtransport_renderer("x", f)) << family_text(f);
    // A text no family names is not polled as AVTransport either.
    EXPECT_TRUE(is_non_avtransport_renderer("x", TransportType::from_text("UPnP")));
    EXPECT_TRUE(is_orvanta_family_renderer("", "", "USB Bridge", ""));
    EXPECT_TRUE(is_orvanta_family_renderer("", "", "", "palomek-7"));
    // Full Unicode lower-casing: the Kelvin sign lowers to "k".
    EXPECT_TRUE(is_orvanta_family_renderer("PALOME\u212A", "", "", ""));
}

// This test is narrower than the family test above: "palomek" as a model and "orvanta player" as a
// name do not make a maker device, while the manufacturer text matches in capitals and with words
// after it. The last row needs Unicode lower-casing, because U+212A becomes a plain "k" and the
// name then reads as "kivo73".
TEST(MakerDevice, Table) {
    struct Case {
        const char *name, *model, *manufacturer;
        bool maker;
    } cases[] = {
        {"", "", "ORVANTA Audio", true}, {"", "", "Hembrali GmbH", true}, {"orvanta player", "", "", false},
        {"x", "TQVX-2", "y", true},      {"Kitchen RQF", "", "", true},   {"", "", "", false},
        {"Kivo73", "", "", true},        {"", "palomek", "", false},      {"\u212AIVO73", "", "", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_orvanta_device(c.name, c.model, c.manufacturer), c.maker) << c.name;
}

}  // namespace
}  // namespace velmora::renderers
