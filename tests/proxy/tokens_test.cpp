/*
 * Checks the signatures and tokens that ProxyKeys hands out, and how a bearer token is read from
 * request text. The fixture gives its tests a key object with one fixed secret; they sign
 * something, then change one part at a time (session, expiry, letter case, length) and expect the
 * check to fail. Where the expiry boundary matters the current time is passed in as a number, so
 * those results do not depend on the machine's clock. A secret has to be set before the first
 * signing, and a second one is ignored.
 */
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>

#include "proxy/proxy_fixture.hpp"
#include "proxy/tokens.hpp"

namespace velmora::proxy {
namespace {

class StreamTokens : public ::testing::Test {
  protected:
    // Runs before each test body, because signing with no secret set throws.
    void SetUp() override {
        std::array<std::uint8_t, 32> secret{};
        secret.fill(0x42);
        keys.set_proxy_secret(secret);
        keys.mint_transport_session_token(secret);
    }
    ProxyKeys keys;
};

TEST_F(StreamTokens, SignatureBindsSessionAndExpiry) {
    const std::uint64_t exp = 2'000'000'000;
    const auto t = keys.sign_stream_token("a", exp);
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t, keys.sign_stream_token("a", exp));
    EXPECT_NE(t, keys.sign_stream_token("b", exp));
    EXPECT_NE(t, keys.sign_stream_token("a", exp + 1));
    // The expiry goes in as text, as a URL carries it, and the last argument is the current time;
    // here both are the same second, which still passes.
    EXPECT_TRUE(keys.verify_stream_token("a", t, "2000000000", exp));
    EXPECT_FALSE(keys.verify_stream_token("b", t, "2000000000", exp));  // another session's path
}

TEST_F(StreamTokens, ExpiryBoundaryAndForms) {
    const std::uint64_t now = 1'800'000'000;
    const std::uint64_t exp = now + kStreamLifetimeSecs;
    const auto t = keys.sign_stream_token("s", exp);
    const std::string e = std::to_string(exp);
    EXPECT_TRUE(keys.verify_stream_token("s", t, e, now));
    EXPECT_TRUE(keys.verify_stream_token("s", t, e, exp));       // equal to now is still valid
    EXPECT_FALSE(keys.verify_stream_token("s", t, e, exp + 1));  // one second later it has expired
    // A plus sign or leading zeros spell the same number, so the token signed for that number
    // still matches.
    EXPECT_TRUE(keys.verify_stream_token("s", t, "+" + e, now));
    EXPECT_TRUE(keys.verify_stream_token("s", t, "000" + e, now));
    // The token is intact in each of these, so the expiry text alone causes the refusal. The last
    // one is 2^64, one more than 64 bits can hold.
    for (const char* bad : {"", "+", "-", "-5", "12a", "18446744073709551616"})
        EXPECT_FALSE(keys.verify_stream_token("s", t, bad, now)) << bad;
}

TEST_F(StreamTokens, TokenFormIsExact) {
    const std::uint64_t exp = 1'900'000'000;
    const auto t = keys.sign_stream_token("s", exp);
    std::string upper = t;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string e = std::to_string(exp);
    // A token made of digits alone would equal its upper-case form, and refusing it would then be
    // wrong.
    if (upper != t) {
        EXPECT_FALSE(keys.verify_stream_token("s", upper, e, exp));
    }
    // One character short (63), then one too many (65).
    EXPECT_FALSE(keys.verify_stream_token("s", t.substr(1), e, exp));
    EXPECT_FALSE(keys.verify_stream_token("s", t + "0", e, exp));
}

TEST_F(StreamTokens, SignedUrlCarriesTokenAndExpiry) {
    const auto url = keys.build_signed_stream_url("http://h:1/stream/abc", "abc");
    const std::string prefix = "http://h:1/stream/abc/";
    ASSERT_TRUE(url.starts_with(prefix));
    const auto rest = url.substr(prefix.size());
    const auto slash = rest.find('/');
    // The rest is token, slash, expiry, so a 64-character token puts the slash at index 64.
    ASSERT_EQ(slash, 64u);
    EXPECT_TRUE(keys.verify_stream_token("abc", rest.substr(0, slash), rest.substr(slash + 1)));
}

TEST(BearerToken, ParsesFirstQualifyingLine) {
    struct Case {
        const char* text;
        std::optional<std::string> want;
    };
    // Header name and scheme match in either case, and blanks around the token are dropped. A line
    // with an empty token is passed over for the next one, while a tab does not count as the space
    // after the scheme.
    const Case cases[] = {
        {"POST / HTTP/1.1\r\nAuthorization: Bearer abc\r\n\r\n", "abc"},
        {"AUTHORIZATION:bearer xyz", "xyz"},
        {"authorization: BEARER   spaced  \r\n", "spaced"},
        {"Authorization: Bearer \r\nAuthorization: Bearer later\r\n", "later"},
        {"Authorization: Basic dXNlcg==\r\n", std::nullopt},
        {"Authorization: Bearer\tabc\r\n", std::nullopt},
        {"X-Other: Bearer abc\r\n", std::nullopt},
        {"GET / HTTP/1.1\r\n\r\nAuthorization: Bearer inbody", "inbody"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_bearer_token(c.text), c.want) << c.text;
}

TEST_F(StreamTokens, TransportTokenOnlyExactPasses) {
    const auto token = keys.transport_session_token();
    ASSERT_EQ(token.size(), 64u);
    EXPECT_TRUE(keys.verify_transport_session_token(token));
    EXPECT_FALSE(keys.verify_transport_session_token(token.substr(0, 63)));
    std::string other = token;
    // Picks a letter that surely differs from the present one, so the length stays 64 and only the
    // content is wrong.
    other[0] = other[0] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(keys.verify_transport_session_token(other));
    std::array<std::uint8_t, 32> different{};
    keys.mint_transport_session_token(different);  // a later minting changes nothing
    EXPECT_EQ(keys.transport_session_token(), token);
}

TEST(ProxyKeys, EachServerSignsWithItsOwnSecret) {
    std::array<std::uint8_t, 32> one{}, two{};
    one.fill(1);
    two.fill(2);
    ProxyKeys a, b;
    EXPECT_THROW((void)a.sign_stream_token("s", 2'000'000'000), std::logic_error);
    a.set_proxy_secret(one);
    a.set_proxy_secret(two);  // the first secret stays
    b.set_proxy_secret(two);
    const auto t = a.sign_stream_token("s", 2'000'000'000);
    EXPECT_TRUE(a.verify_stream_token("s", t, "2000000000", 1'900'000'000));
    // This also proves that the first secret stayed: had the second call replaced it, both objects
    // would share a secret and this check would pass.
    EXPECT_FALSE(b.verify_stream_token("s", t, "2000000000", 1'900'000'000));
    const auto q = a.signed_cover_query("k");
    // The signature is the 64 characters after a four-character prefix, and 5 is the length of
    // "&exp=". The same slices pass for the other object below, so the refusal comes from the key
    // and not from the cutting.
    EXPECT_FALSE(b.verify_cover_signature("k", q.substr(4, 64), q.substr(q.find("&exp=") + 5)));
    EXPECT_TRUE(a.verify_cover_signature("k", q.substr(4, 64), q.substr(q.find("&exp=") + 5)));
}

}  // namespace
}  // namespace velmora::proxy
