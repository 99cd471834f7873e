// Which pages may receive the local transport bootstrap.
#include <gtest/gtest.h>

#include "shell/ipc_transport.hpp"

namespace velmora::shell {
namespace {

// No value set here spells the `velmora-transport` scheme, yet the table expects it to be
// admitted, so that row does not rest on these settings.
TransportOrigins test_origins() {
    TransportOrigins o;
    o.page_scheme = "velmora";
    o.page_http_host = "velmora.localhost";
    o.web_app_origins = {"https://app.velmora.test"};
    return o;
}

struct OriginCase {
    const char* url;
    bool safe;
};

// Empty because rows arrive through GetParam(). The plain TEST further down can reuse the name,
// since the parameterized runs register under the `Table/` prefix.
class TransportOrigin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(TransportOrigin, OnlyTheApplicationsOwnOriginsAreSafe) {
    EXPECT_EQ(is_tier1_safe_origin(GetParam().url, test_origins()), GetParam().safe) << GetParam().url;
}

// Hosts must match as a whole: a longer name that merely begins with an admitted one is refused,
// as is an admitted name placed before `@` or in the query. The http page host passes on port
// 1430, but the web app origin is tied to https and its default port, so 443 passes and 8443 does
// not. Outer blanks, including a UTF-8 no-break space, and host letter case do not matter.
INSTANTIATE_TEST_SUITE_P(Table, TransportOrigin,
                         ::testing::Values(OriginCase{"velmora://localhost/index.html", true},
                                           OriginCase{" \t velmora://localhost/ \xC2\xA0", true},
                                           OriginCase{"http://velmora.localhost", true},
                                           OriginCase{"http://velmora.localhost:1430/index.html?x=1", true},
                                           OriginCase{"http://velmora.localhost.evil.test/", false},
                                           OriginCase{"https://velmora.localhost/", false},
                                           OriginCase{"velmora-transport://localhost/invoke", true},
                                           OriginCase{"https://app.velmora.test", true},
                                           OriginCase{"https://APP.velmora.test:443/library?q=1#x", true},
                                           OriginCase{"https://app.velmora.test:8443/", false},
                                           OriginCase{"http://app.velmora.test/", false},
                                           OriginCase{"https://app.velmora.test.evil.test/", false},
                                           OriginCase{"https://app.velmora.test@evil.test/", false},
                                           OriginCase{"https://evil.test/?https://app.velmora.test", false},
                                           // Any local process can serve a page on a loopback port.
                                           OriginCase{"http://localhost:5173/", false},
                                           OriginCase{"http://127.0.0.1:8888/", false},
                                           OriginCase{"http://[::1]:3000/", false},
                                           OriginCase{"http://127.0.0.2/", false},
                                           OriginCase{"http://localhost.evil.test/", false},
                                           OriginCase{"not a url", false}, OriginCase{"", false}));

// The same address flips from true to false once the settings are default-built, so the web app
// origin has to be configured, while the `velmora` scheme is admitted without any setup.
TEST(TransportOrigin, DefaultsAdmitOnlyTheShellsOwnPages) {
    EXPECT_TRUE(is_tier1_safe_origin("https://app.velmora.test/", test_origins()));
    EXPECT_FALSE(is_tier1_safe_origin("https://app.velmora.test/", TransportOrigins{}));
    EXPECT_TRUE(is_tier1_safe_origin("velmora://localhost/", TransportOrigins{}));
}

// An empty token leaves as null, not as an empty string, and the one port argument fills both
// `port` and `proxy_port`. The comparison covers the whole text, so moving a member breaks it.
TEST(IpcTransportConfigRecord, MembersInOrderAndDisabledUntilListeningWithAToken) {
    EXPECT_EQ(core::dump_compact(ipc_transport_config(0, "", "m1", std::nullopt, 0).to_json()),
              R"({"port":0,"token":null,"force_post_message":false,"macos_product_version":null,)"
              R"("platform":"linux","cloud_relay_enabled":false,"local_transport_enabled":false,)"
              R"("machine_id":"m1","relay_token":null,"proxy_port":0,"app_boot_unix_ms":0,)"
              R"("custom_scheme_registered":true,"tier1_loopback_safe":false})");
    // A port without a token and a token without a port both stay disabled; it takes 8889 together
    // with `abc` to enable the transport.
    struct Case {
        std::uint16_t port;
        std::string token;
        bool enabled;
    } cases[] = {{8888, "", false}, {0, "abc", false}, {8889, "abc", true}};
    for (const auto& c : cases) {
        auto j = ipc_transport_config(c.port, c.token, "m", std::string("r"), 7).to_json();
        EXPECT_EQ(j["local_transport_enabled"], c.enabled) << c.port << c.token;
        EXPECT_EQ(j["tier1_loopback_safe"], c.enabled);
        // The port is reported even when the transport is disabled: 8888 with an empty token still
        // gives 8888.
        EXPECT_EQ(j["proxy_port"], c.port);
        EXPECT_EQ(j["relay_token"], "r");
    }
}

}  // namespace
}  // namespace velmora::shell
