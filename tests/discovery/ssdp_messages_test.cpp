/*
 * Pins down the text side of SSDP without any socket: the search requests sent, the header lookup
 * and decoding applied to replies, and the check on the address a reply points to. The helpers are
 * called directly and share no state, so the tests can run in any order. Tables hold one input and
 * its expected result per row, and a failing row prints its input.
 */
#include "discovery/ssdp_messages.hpp"

#include <gtest/gtest.h>

namespace velmora::discovery {
namespace {

TEST(SsdpMessages, SearchTextsAreExact) {
    EXPECT_EQ(kRendererSearch,
              "M-SEARCH * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nMan: \"ssdp:discover\"\r\nMX: 2\r\n"
              "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n");
    EXPECT_EQ(kAllDevicesSearch,
              "M-SEARCH * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nMan: \"ssdp:discover\"\r\nMX: 2\r\n"
              "ST: ssdp:all\r\n\r\n");
    // The sizes guard against a stray or lost character. The two texts differ only in the ST
    // value, 43 characters against 8, which accounts for the 35 between 129 and 94.
    EXPECT_EQ(kRendererSearch.size(), 129u);
    EXPECT_EQ(kAllDevicesSearch.size(), 94u);
    EXPECT_EQ(unicast_search("10.0.0.7"),
              "M-SEARCH * HTTP/1.1\r\nHost: 10.0.0.7:1900\r\nMan: \"ssdp:discover\"\r\nMX: 2\r\nST: "
              "ssdp:all\r\n\r\n");
    // The prefix is the upper three bytes of an IPv4 address: C0, A8 and 01 are 192, 168 and 1.
    EXPECT_EQ(sweep_prefix_log_form(0xC0A801), "192.168.1.1-254");
}

// Names match in any letter case and values are trimmed. The first line that starts with the name
// decides: without a colon the result is nullopt even if a proper header follows, and a longer
// name such as LOCATIONX matches too. An empty value is found as "", which differs from a missing
// header.
TEST(SsdpMessages, FindHeaderTable) {
    struct Case {
        const char* text;
        const char* name;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nLocation:  http://a/x \r\n\r\n", "LOCATION", "http://a/x"},
        {"HTTP/1.1 200 OK\r\nLOCATION:\r\n", "location", ""},
        {"HTTP/1.1 200 OK\r\nLOCATION no colon\r\nLOCATION: http://b/\r\n", "LOCATION", std::nullopt},
        {"HTTP/1.1 200 OK\r\nLOCATIONX: http://c/\r\n", "LOCATION", "http://c/"},
        {"HTTP/1.1 200 OK\r\n Location: http://d/\r\n", "LOCATION", std::nullopt},
        {"NOTIFY * HTTP/1.1\nNTS: ssdp:alive", "nts", "ssdp:alive"},
        {"", "LOCATION", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_ssdp_header(c.text, c.name), c.want) << c.text;
}

TEST(SsdpMessages, DecodeReplacesInvalidUtf8) {
    // The valid two-byte character passes unchanged. The lone \xFF and the character cut off at
    // the end each become one U+FFFD, so a damaged datagram still yields valid UTF-8.
    const std::string raw = std::string("ok \xC3\xA9 \xFF x \xE2\x82", 11);
    EXPECT_EQ(decode_datagram(raw), "ok \xC3\xA9 \xEF\xBF\xBD x \xEF\xBF\xBD");
}

TEST(SsdpMessages, LocationIsFetchedOnlyFromTheSendersOwnAddress) {
    const std::uint32_t sender = 0xC6336402;  // 198.51.100.2
    struct Case {
        const char* location;
        std::uint32_t sender;
        std::optional<std::string> fetched;
    };
    // Accepted addresses come back normalised: spaces trimmed, scheme in lower case, "/" for an
    // empty path, the query kept and the fragment dropped. Loopback is refused even when it equals
    // the sender.
    const Case cases[] = {
        {"http://198.51.100.2:49494/description.xml", sender, "http://198.51.100.2:49494/description.xml"},
        {" HTTP://198.51.100.2/d.xml ", sender, "http://198.51.100.2/d.xml"},
        {"http://198.51.100.2:49494", sender, "http://198.51.100.2:49494/"},
        {"http://198.51.100.2/d.xml?x=1#frag", sender, "http://198.51.100.2/d.xml?x=1"},
        {"http://198.51.100.3:49494/description.xml", sender, std::nullopt},
        {"https://198.51.100.2/d.xml", sender, std::nullopt},
        {"file:///etc/passwd", sender, std::nullopt},
        {"http://127.0.0.1:8080/x", 0x7F000001, std::nullopt},
        {"http://example.com/x", sender, std::nullopt},
        // Forms that one URL reader takes for the sender and another for a
        // host name of the sender's choosing: refused, never fetched.
        {"http://198.51.100.2xyz/desc.xml", sender, std::nullopt},
        {"http://user@198.51.100.2_x/:49152/", sender, std::nullopt},
        {"http://198.51.100.2@evil.example/d.xml", sender, std::nullopt},
        {"http://evil.example@198.51.100.2/d.xml", sender, std::nullopt},
        {"http://198.51.100.2:80@evil.example/d.xml", sender, std::nullopt},
        {"http://198.51.100.2./d.xml", sender, std::nullopt},
        {"http://198.051.100.2/d.xml", sender, std::nullopt},
        {"http://0xC6.51.100.2/d.xml", sender, std::nullopt},
        {"http://198.51.100.2\\@evil.example/d.xml", sender, std::nullopt},
        {"http://198.51.100.2%2f@evil.example/d.xml", sender, std::nullopt},
        {"http://[::ffff:198.51.100.2]/d.xml", sender, std::nullopt},
        {"http://198.51.100.2:/d.xml", sender, std::nullopt},
        {"http://198.51.100.2 /d.xml", sender, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = location_from_sender(c.location, c.sender);
        EXPECT_EQ(got ? std::optional<std::string>(got->text()) : std::nullopt, c.fetched) << c.location;
    }
}

}  // namespace
}  // namespace velmora::discovery
