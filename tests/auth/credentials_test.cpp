// The credentials file, the fingerprint and the plausibility rule.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "auth/credentials.hpp"
#include "core/paths.hpp"
#include "support/temp_env.hpp"

namespace velmora::auth {
namespace {
namespace fs = std::filesystem;

TEST(Credentials, PlausibleRefreshTokens) {
    struct Case {
        std::string token;
        bool plausible;
    };
    // The rows sit on both sides of each limit. Twelve letters with digits pass, but twelve
    // letters without a digit (refreshToken) or with a hyphen do not; a "v1." token needs 10
    // bytes; from 20 bytes on even plain hyphens pass, while 19 times x fails.
    const Case cases[] = {
        {"", false},
        {"refresh_token", false},
        {"refreshToken", false},
        {"abcDEF123456", true},   // 12 letters and digits
        {"abcDEF-23456", false},  // 12 with a hyphen
        {"v1.abcdefg", true},     // 10 bytes starting v1.
        {"v1.abcdef", false},     // 9 bytes
        {std::string(19, 'x') + "", false},
        {std::string(20, '-'), true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_plausible_refresh_token(c.token), c.plausible) << c.token;
}

TEST(Credentials, FingerprintIsTheFirstFourDigestBytes) {
    // Eight hex digits are four bytes, so sha256_hex gives a short fingerprint and not the full
    // 64-digit digest. Refused-token markers and log lines are matched by this form.
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf");
    EXPECT_EQ(sha256_hex(""), "e3b0c442");
}

TEST(Credentials, SupportFolderOverrideIsTrimmedAndBlankIgnored) {
    test::TempEnv env;
    ::setenv("VELMORA_SUPPORT_DIR", "  /tmp/velmora-elsewhere \n", 1);
    EXPECT_EQ(support_dir(), fs::path("/tmp/velmora-elsewhere"));
    ::setenv("VELMORA_SUPPORT_DIR", " \t ", 1);
    // A value that trims to nothing counts as unset, so the default folder under the temporary
    // root applies.
    EXPECT_EQ(support_dir(), env.root() / "data" / "Velmora");
}

TEST(Credentials, ReadingTheFile) {
    struct Case {
        std::optional<std::string> content;  // none: no file
        std::string error_prefix;            // empty: read succeeds
    };
    // A missing email and a numeric one both count as parse errors, while key order and unknown
    // keys do not matter. The token "short" parses but is refused for its content, with its 5
    // bytes reported as len=5.
    const Case cases[] = {
        {std::nullopt, "read auth.json: "},
        {"{not json", "parse auth.json: "},
        {R"({"refresh_token":"v1.abcdefgh","user_id":"u"})", "parse auth.json: "},
        {R"({"refresh_token":"v1.abcdefgh","user_id":"u","email":7})", "parse auth.json: "},
        {R"({"refresh_token":"short","user_id":"u","email":"e"})",
         "invalid refresh token (len=5), daemon cannot authenticate"},
        {R"({"extra":1,"email":"e@x","user_id":"u","refresh_token":"v1.abcdefgh"})", ""},
    };
    for (const auto& c : cases) {
        // A fresh folder for each row keeps an earlier row's auth.json from being found by a later
        // one.
        test::TempEnv env;
        // The stream is a temporary, so the file is flushed and closed before the load reads it.
        if (c.content) std::ofstream(env.support() / "auth.json") << *c.content;
        auto creds = load_auth_credentials();
        if (c.error_prefix.empty()) {
            ASSERT_TRUE(creds) << creds.error().text();
            EXPECT_EQ(creds->refresh_token, "v1.abcdefgh");
            EXPECT_EQ(creds->user_id, "u");
            EXPECT_EQ(creds->email, "e@x");
        } else {
            ASSERT_FALSE(creds);
            EXPECT_TRUE(creds.error().text().starts_with(c.error_prefix)) << creds.error().text();
        }
    }
}

TEST(Credentials, FileFormatIsPrettyInDeclaredOrder) {
    // The exact bytes are fixed: two-space indent, keys in struct order and not sorted, no newline
    // at the end.
    EXPECT_EQ(serialize_credentials({"v1.abcdefgh", "u1", "a@b"}),
              "{\n  \"refresh_token\": \"v1.abcdefgh\",\n  \"user_id\": \"u1\",\n  \"email\": \"a@b\"\n}");
}

}  // namespace
}  // namespace velmora::auth
