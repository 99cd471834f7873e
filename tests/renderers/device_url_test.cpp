// Only the endpoint rule builds a DeviceUrl: a strict http URL on the host of
// the description it came from, rebuilt from the parts read.
#include "renderers/device_url.hpp"

#include <string>
#include <string_view>
#include <type_traits>

#include <gtest/gtest.h>

namespace velmora::renderers {
namespace {

// These checks fail the build, not the run, if a public constructor from text is ever added. A
// private constructor used by the factory functions does not disturb them, as the traits see only
// what outside code may call.
static_assert(!std::is_constructible_v<DeviceUrl, std::string>);
static_assert(!std::is_constructible_v<DeviceUrl, std::string_view>);
static_assert(!std::is_constructible_v<DeviceUrl, const char*>);
static_assert(!std::is_convertible_v<std::string_view, DeviceUrl>);
static_assert(!std::is_convertible_v<std::string, DeviceUrl>);
// With no default constructor there is no blank DeviceUrl, so a refusal has to show as a false
// result from the factory.
static_assert(!std::is_default_constructible_v<DeviceUrl>);

struct Case {
    std::string_view url;
    std::string_view host;
    std::string_view text;  // "" = refused
    std::uint16_t port;
    std::string_view target;
};

// A missing port reads as 80 and a missing path as "/". The query stays and the fragment is cut.
// Port 99999 does not refuse the URL: the text keeps it but port() gives 0, so code that connects
// must handle 0.
TEST(DeviceUrl, OnlyAStrictUrlOnTheGivenHostIsBuilt) {
    const Case cases[] = {
        {"http://192.0.2.2:49152/avt", "192.0.2.2", "http://192.0.2.2:49152/avt", 49152, "/avt"},
        {"http://192.0.2.2", "192.0.2.2", "http://192.0.2.2/", 80, "/"},
        {"http://192.0.2.2/c?x=1#frag", "192.0.2.2", "http://192.0.2.2/c?x=1", 80, "/c?x=1"},
        {"http://[2001:db8::2]:8080/a", "[2001:db8::2]", "http://[2001:db8::2]:8080/a", 8080, "/a"},
        {"http://192.0.2.2:99999/avt", "192.0.2.2", "http://192.0.2.2:99999/avt", 0, "/avt"},
        {"http://192.0.2.2:49152/avt", "192.0.2.3", "", 0, ""},
        {"http://192.0.2.2.evil.example/", "192.0.2.2", "", 0, ""},
        {"http://user@192.0.2.2/avt", "192.0.2.2", "", 0, ""},
        {"http://192.0.2.2:/avt", "192.0.2.2", "", 0, ""},
        {"https://192.0.2.2/avt", "192.0.2.2", "", 0, ""},
        {"/avt", "192.0.2.2", "", 0, ""},
        {"", "192.0.2.2", "", 0, ""},
        {"http://192.0.2.2/avt", "", "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " on " + std::string(c.host));
        // The host must be equal as a whole. "192.0.2.2.evil.example" begins with the given host
        // and is still refused, and an empty given host matches nothing.
        const auto u = DeviceUrl::on_host(c.url, c.host);
        if (c.text.empty()) {
            EXPECT_FALSE(u);
            continue;
        }
        // This stops the test before an empty result is read; the refused rows have already left
        // through the continue above.
        ASSERT_TRUE(u);
        EXPECT_EQ(u->text(), c.text);
        EXPECT_EQ(u->host(), c.host);
        EXPECT_EQ(u->port(), c.port);
        EXPECT_EQ(u->target(), c.target);
    }
}

// Here the URL supplies the host itself, so there is no second host to compare with. The other
// rules still hold: a user and password before the host refuse the URL.
TEST(DeviceUrl, ALocationNamesItsOwnHost) {
    const auto loc = DeviceUrl::location("http://192.0.2.7:1400/xml/device_description.xml");
    ASSERT_TRUE(loc);
    EXPECT_EQ(loc->host(), "192.0.2.7");
    EXPECT_EQ(loc->port(), 1400);
    EXPECT_EQ(loc->target(), "/xml/device_description.xml");
    EXPECT_FALSE(DeviceUrl::location("http://u:p@192.0.2.7/d.xml"));
}

}  // namespace
}  // namespace velmora::renderers
