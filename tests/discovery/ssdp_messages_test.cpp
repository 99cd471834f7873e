#include "discovery/ssdp_messages.hpp"

#include <gtest/gtest.h>

namespace velmora::discovery {
namespace {

TEST(SsdpMessages, SearchTextsAreExact) {
    EXPECT_EQ(kRendererSearch.size(), 129u);
    EXPECT_EQ(kAllDevicesSearch.size(), 94u);
    EXPECT_EQ(unicast_search("10.0.0.7"),
              "M-SEARCH * HTTP/1.1\r\nHost: 10.0.0.7:1900\r\nMan: \"ssdp:discover\"\r\nMX: 2\r\nST: "
              "ssdp:all\r\n\r\n");
    EXPECT_EQ(sweep_prefix_log_form(0xC0A801), "192.168.1.1-254");
}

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
    const std::string raw = std::string("ok \xC3\xA9 \xFF x \xE2\x82", 11);
    EXPECT_EQ(decode_datagram(raw), "ok \xC3\xA9 \xEF\xBF\xBD x \xEF\xBF\xBD");
}

TEST(SsdpMessages, LocationMustBeHttpOnTheSendersAddress) {
    const std::uint32_t sender = 0xC6336402;  // 198.51.100.2
    struct Case {
        const char* location;
        std::uint32_t sender;
        bool ok;
    };
    const Case cases[] = {
        {"http://198.51.100.2:49494/description.xml", sender, true},
        {" HTTP://198.51.100.2/d.xml ", sender, true},
        {"http://198.51.100.3:49494/description.xml", sender, false},
        {"https://198.51.100.2/d.xml", sender, false},
        {"file:///etc/passwd", sender, false},
        {"http://127.0.0.1:8080/x", 0x7F000001, false},
        {"http://example.com/x", sender, false},
    };
    for (const auto& c : cases) EXPECT_EQ(location_from_sender(c.location, c.sender), c.ok) << c.location;
}

}  // namespace
}  // namespace velmora::discovery
