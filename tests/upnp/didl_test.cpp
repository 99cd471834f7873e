// DIDL-Lite as written to renderers and read back from them.
#include <gtest/gtest.h>

#include "support/temp_env.hpp"
#include "upnp/didl.hpp"

namespace velmora::upnp {
namespace {

// Pins the XML that build_didl_lite_metadata and build_simple_didl write, as whole documents in
// two tests and as fragments in the others, then reads titles and artists back through
// parse_didl_title_artist. Each DidlItem is filled with raw text; escaping and dropping characters
// is the builder's work, so the expected strings hold the escaped form. didl_duration_attr returns
// a finished attribute, leading space included, which the item carries into its res element.
TEST(Didl, FullItemGolden) {
    test::TempEnv env;
    DidlItem it;
    it.title = "Rock & Roll";
    it.artist = "A <B>";
    it.album = "X's";
    it.album_art_url = "http://h/c.jpg?a=1&b=2";
    it.protocol_info =
        "http-get:*:audio/flac:DLNA.ORG_PN=FLAC;DLNA.ORG_FLAGS=01500000000000000000000000000000";
    // 3725 s is 3600 + 2 * 60 + 5, so res gets 1:02:05.000: hours unpadded, minutes and seconds
    // two digits wide.
    it.duration_attr = didl_duration_attr(3725);
    it.resource_url = "http://10.0.0.2:8888/s?x=1&y=2";
    it.sample_frequency = 44100;
    it.bits_per_sample = 16;
    it.channels = 2;
    it.size = 123;
    EXPECT_EQ(
        build_didl_lite_metadata(it),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
        "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\">"
        "<item id=\"1\" parentID=\"0\" restricted=\"1\">"
        "<dc:title>Rock &amp; Roll</dc:title><dc:creator>A &lt;B&gt;</dc:creator>"
        "<upnp:artist>A &lt;B&gt;</upnp:artist><upnp:album>X&apos;s</upnp:album>"
        "<upnp:albumArtURI dlna:profileID=\"JPEG_TN\">http://h/c.jpg?a=1&amp;b=2</upnp:albumArtURI>"
        "<upnp:class>object.item.audioItem.musicTrack</upnp:class>"
        "<res protocolInfo=\"http-get:*:audio/flac:DLNA.ORG_PN=FLAC;DLNA.ORG_FLAGS="
        "01500000000000000000000000000000\" duration=\"1:02:05.000\" sampleFrequency=\"44100\" "
        "bitsPerSample=\"16\" nrAudioChannels=\"2\" size=\"123\">http://10.0.0.2:8888/s?x=1&amp;y=2</res>"
        "</item></DIDL-Lite>");
}

TEST(Didl, OptionalPartsAndHostileAttributes) {
    test::TempEnv env;
    DidlItem it;
    it.item_id = "2";
    // Copied raw, the quote and bracket after audio/x would end the attribute and let evil become
    // an element of its own.
    it.protocol_info = "http-get:*:audio/x\"><evil/>:*";  // from a renderer's list
    it.album_art_url = "";
    auto text = build_didl_lite_metadata(it);
    EXPECT_EQ(text.find("albumArtURI"), std::string::npos);
    EXPECT_NE(text.find("<item id=\"2\""), std::string::npos);
    // The bracket directly after the quoted value also shows that unset duration, sample rate, bit
    // depth, channels and size leave no attributes behind.
    EXPECT_NE(text.find("<res protocolInfo=\"http-get:*:audio/x&quot;&gt;&lt;evil/&gt;:*\">"),
              std::string::npos);
    EXPECT_EQ(text.find("<evil/>"), std::string::npos);
    EXPECT_EQ(didl_duration_attr(205), " duration=\"0:03:25.000\"");
    // Zero yields no attribute at all, not 0:00:00.000.
    EXPECT_EQ(didl_duration_attr(0), "");
}

// A renderer stores what it receives: the metadata must be a well-formed XML 1.0 document.
TEST(Didl, CharactersXmlDoesNotAllowAreDropped) {
    test::TempEnv env;
    DidlItem it;
    // The explicit length 14 is needed because the literal contains a NUL, where construction from
    // a plain C string would stop and lose the exclamation mark. The appended bytes are U+FFFE and
    // U+FFFF: well-formed UTF-8, yet outside the XML 1.0 character range.
    it.title = std::string("Bell\x07 \x01Song\x1f\x00!", 14) + "\xEF\xBF\xBE\xEF\xBF\xBF";
    // Tab, CR and LF are the only characters below U+0020 that XML 1.0 allows, so a filter that
    // dropped that whole range would fail here.
    it.artist = "Tab\there\r\nnext";
    it.album = "Caf\xC3\xA9 \xEF\xBF\xBD";  // é and U+FFFD stay
    const auto text = build_didl_lite_metadata(it);
    EXPECT_NE(text.find("<dc:title>Bell Song!</dc:title>"), std::string::npos) << text;
    EXPECT_NE(text.find("<dc:creator>Tab\there\r\nnext</dc:creator>"), std::string::npos);
    EXPECT_NE(text.find("<upnp:album>Caf\xC3\xA9 \xEF\xBF\xBD</upnp:album>"), std::string::npos);
    EXPECT_EQ(build_simple_didl("A\x0b\x0c", "http://h/a"), build_simple_didl("A", "http://h/a"));
}

TEST(Didl, SimpleItem) {
    EXPECT_EQ(
        build_simple_didl("T&", "http://h/a?b=1&c=2"),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
        "<item id=\"1\" parentID=\"0\" restricted=\"1\"><dc:title>T&amp;</dc:title>"
        "<upnp:class>object.item.audioItem.musicTrack</upnp:class>"
        "<res protocolInfo=\"http-get:*:audio/flac:*\">http://h/a?b=1&amp;c=2</res></item></DIDL-Lite>");
}

TEST(Didl, TitleAndArtistReadBack) {
    struct Case {
        std::string text;
        // nullopt covers blank as well as missing text, with Unicode spaces trimmed like ASCII
        // ones. A blank dc:title does not fall back to a plain title element, and a tag with
        // attributes is not matched.
        std::optional<std::string> title, artist;
    } cases[] = {
        {"", std::nullopt, std::nullopt},
        {"   ", std::nullopt, std::nullopt},
        {"&lt;dc:title&gt; Song &lt;/dc:title&gt;&lt;upnp:artist&gt;Band&lt;/upnp:artist&gt;", "Song",
         "Band"},
        {"<dc:title>  </dc:title><title>Other</title>", std::nullopt, std::nullopt},
        {"<title>Plain</title><dc:creator>Maker</dc:creator>", "Plain", "Maker"},
        {"<dc:title>A &amp;lt; B</dc:title>", "A &lt; B", std::nullopt},
        {"<dc:title id=\"x\">Attr</dc:title>", std::nullopt, std::nullopt},
        {"\u3000", std::nullopt, std::nullopt},
        {"<dc:title>\u00A0Song\u00A0</dc:title><upnp:artist>\u2003</upnp:artist>", "Song", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = parse_didl_title_artist(c.text);
        EXPECT_EQ(r.title, c.title) << c.text;
        EXPECT_EQ(r.artist, c.artist) << c.text;
    }
    EXPECT_EQ(extract_element_text("<NewId>42</NewId>", "NewId"), "42");
    // Without the closing tag there is no value, not even the partial 42.
    EXPECT_EQ(extract_element_text("<NewId>42", "NewId"), std::nullopt);
}

}  // namespace
}  // namespace velmora::upnp
