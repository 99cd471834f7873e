/*
 * Pins the redaction rules as tables of input and exact output, so a change to a rule shows up as
 * a changed row. Single log lines go through sanitize_log_line, which has a stricter fleet mode
 * and marks cuts with "[redacted]". Configuration lines go through sanitize_config_line, which
 * marks them "[REDACTED]" and also finds secrets behind URL, HTML and JSON escapes. The
 * support-log function works on a whole text, drops lines and limits their number, and both
 * markers can occur in its results. The remaining tests cover the helpers, the length limits and
 * large inputs.
 */
#include "core/sanitizer.hpp"

#include <gtest/gtest.h>

namespace velmora::core {
namespace {

struct LineCase {
    std::string in;
    // Fleet mode also hides IPv4 addresses and whole URLs with a /stream/ path; without it such a
    // URL just loses its query.
    bool fleet;
    std::string out;
};

TEST(Sanitizer, LineRulesTable) {
    const LineCase cases[] = {
        // home folders
        {"/Users/user/Music/a.flac", false, "~Music/a.flac"},
        {"/home/user", false, "~"},
        {"open /home/anna/x and /home/bob/y", false, "open ~x and ~y"},
        {"C:\\Users\\user\\AppData\\Roaming\\Velmora\\logs", false, "~AppData\\Roaming\\[app]\\logs"},
        {"c:\\USERS\\Bob\\file", false, "~file"},
        {"C:/Users/user/x", false, "C:~x"},
        // application-data folder
        {"Library/Application Support/Velmora/db", false, "Library/Application Support/[app]/db"},
        {"AppData/Roaming/Velmora/x", false, "AppData/Roaming/[app]/x"},
        {"appdata\\roaming\\velmora", false, "appdata\\roaming\\velmora"},
        // e-mail
        {"user a.b+c@mail.example.com said", false, "user [redacted] said"},
        {"mail to x@ab.c.", false, "mail to [redacted]"},
        {"@example.com", false, "@example.com"},
        {"a@b.c", false, "[redacted]"},
        {"a@b.", false, "a@b."},
        {"a@localhost", false, "a@localhost"},
        // IPv4, fleet only
        {"peer 192.168.1.20 up", true, "peer [ip] up"},
        {"1.2.3.4.5", true, "[ip].5"},
        {"x10.0.0.1", true, "x[ip]"},
        {"256.1.1.1", true, "2[ip]"},
        {"v 11.0.280", true, "v 11.0.280"},
        {"peer 192.168.1.20 up", false, "peer 192.168.1.20 up"},
        {"256.1.1.1", false, "256.1.1.1"},
        // URLs
        {"GET https://Foo.TryCloudflare.com/x?y=1 ok", false, "GET [tunnel] ok"},
        {"see http://lib.cfargotunnel.com/a", false, "see [tunnel]"},
        {"api https://api.velmora.app/v1/x", false, "api [tunnel]"},
        {"url http://10.0.0.2:8888/stream/abc?sig=1 done", false, "url http://10.0.0.2:8888/stream/abc done"},
        {"url http://h:8888/stream/abc?sig=1 done", true, "url [tunnel] done"},
        {"(http://h/a?q=1)", false, "(http://h/a)"},
        {"HTTP://h/a?q=1", false, "HTTP://h/a?q=1"},
        {"x https://h/p?token=abc\xc2\xa0next", false, "x https://h/p\xc2\xa0next"},
        // quoted secrets
        {"{\"refresh_token\": \"abc\"}", false, "{\"refresh_token\": \"[redacted]\"}"},
        {"{\"access_token\":\"\"}", false, "{\"access_token\":\"[redacted]\"}"},
        {"{'Authorization': 'Basic x'}", false, "{'Authorization': '[redacted]'}"},
        {"{\"refresh_token\": \"abc", false, "{\"refresh_token\": \"abc"},
        // bearer tokens
        {"Authorization: Bearer abcdefgh", false, "Authorization: Bearer abcdefgh"},
        {"Authorization: Bearer abcdefghi, next", false, "Authorization: Bearer [redacted], next"},
        {"bearer 123456789", false, "bearer [redacted]"},
        {"BEARER 123456789", false, "BEARER 123456789"},
        // long identifiers
        {std::string(23, 'a'), false, std::string(23, 'a')},
        {std::string(24, 'a'), false, "[redacted]"},
        {"id=123e4567-e89b-12d3-a456-426614174000;", false, "id=[redacted];"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_log_line(c.in, c.fleet), c.out) << c.in;
}

TEST(Sanitizer, HomeRuleRunsBeforeTheUrlRule) {
    // The home folder is also found inside a URL's path: "/home/user/" turns into "~", and the
    // query "?x=1" is dropped.
    EXPECT_EQ(sanitize_log_line("http://h/home/user/a?x=1", false), "http://h~a");
}

TEST(Sanitizer, LinesAreCutAt2000BytesOnACharacterBoundary) {
    // 1999 spaces and one letter are exactly 2000 bytes, the longest line that stays whole.
    std::string exact(1999, ' ');
    exact += "x";
    EXPECT_EQ(sanitize_log_line(exact, false), exact);
    // The two bytes of é have the indexes 1999 and 2000, so a cut at 2000 would split it. The cut
    // moves back to 1999, and the character goes entirely.
    std::string longer = std::string(1999, ' ') + "é" + "y";  // é straddles byte 2000
    auto cut = sanitize_log_line(longer, false);
    EXPECT_EQ(cut, std::string(1999, ' ') + "…");
    std::string plus_one = std::string(2001, ' ');
    // The ellipsis comes on top of the limit: 2000 bytes are kept and its 3 are added, 2003 in
    // all.
    EXPECT_EQ(sanitize_log_line(plus_one, false), std::string(2000, ' ') + "…");
}

TEST(Sanitizer, FleetLineUsesFleetMode) {
    // The address goes by the IPv4 rule and the URL, for its /stream/ path, as a whole.
    EXPECT_EQ(sanitize_fleet_log_line("from 10.1.2.3 https://h/stream/x"), "from [ip] [tunnel]");
}

TEST(Sanitizer, SupportLogFiltersCapsAndSanitises) {
    // Two of the four lines disappear completely, whatever the case of their letters: the one with
    // auth.json and refresh_token, and the one about returning credentials. The others are joined
    // with plain line feeds, without the carriage return or the final line break.
    std::string text =
        "keep a@b.co\r\nwrote AUTH.JSON with Refresh_Token\nreturning credentials refresh_token\nlast\n";
    EXPECT_EQ(sanitize_support_log(text), std::optional<std::string>("keep [redacted]\nlast"));
    std::string many;
    // One line over the cap of 800: line0 goes and line1 to line800 stay, as the end of a log is
    // the part that is kept.
    for (int i = 0; i < 801; ++i) many += "line" + std::to_string(i) + "\n";
    auto out = sanitize_support_log(many);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->starts_with("line1\n"));
    EXPECT_TRUE(out->ends_with("\nline800"));
    // The support log does not use fleet mode, so an address stays readable.
    EXPECT_EQ(sanitize_support_log("10.0.0.1"), std::optional<std::string>("10.0.0.1"));
}

TEST(Sanitizer, ConfigLinesTable) {
    const std::pair<std::string, std::string> cases[] = {
        {"PASSWORD=hunter2", "PASSWORD=[REDACTED]"},
        {"password: a, api_key=b]", "password: [REDACTED], api_key=[REDACTED]]"},
        {"{token:abc} token=def", "{token:[REDACTED]} token=[REDACTED]"},
        {"refresh_token=abc", "refresh_token=[REDACTED]"},
        {"password=" + std::string(30, 'x'), "password=[REDACTED]"},
        {"{\"client_secret\": \"s e c\"}", "{\"client_secret\": \"[REDACTED]\"}"},
        {"mail a@b.co", "mail [REDACTED]"},
        {"password=", "password="},
        {"go https://h/to/https%3A%2F%2Fa%2Fcb%3Faccess_token%3DATw3x4 next",
         "go https://h/to/https%3A%2F%2Fa%2Fcb%3Faccess_token%3D[REDACTED] next"},
        {"r https://h/r/x%253Ftoken%253DTKa7b8", "r https://h/r/x%253Ftoken%253D[REDACTED]"},
        // Short secrets in the other shapes they travel in.
        {"Cookie: sid=CKa1b2c3d4e5f6g7h8i9; theme=dark", "Cookie: sid=[REDACTED]; theme=[REDACTED]"},
        {"set-cookie: session=SSa1b2c3d4e5f6g7h8i9; Path=/",
         "set-cookie: session=[REDACTED]; Path=[REDACTED]"},
        {"f=Authorization%3A+Bearer+BFa1b2c3d4e5f6g7h8i9&x=1", "f=Authorization%3A+Bearer+[REDACTED]&x=1"},
        {"access_token = ASs9i6d1i3w7x4w7a5e7 next", "access_token = [REDACTED] next"},
        {"access_token&#61;AEa1b2c3d4e5f6g7h8i9", "access_token&#61;[REDACTED]"},
        {R"(msg {\"access_token\":\"AJi3o2s5i5u7r1m7q3r3\"})", R"(msg {\"access_token\":\"[REDACTED]\"})"},
        {"q apikey%3DAKa1b2c3d4e5f6g7h8i9", "q apikey%3D[REDACTED]"},
        // Across white space as the logs escape it.
        {"token:\\n  TNa1b2c3d4e5f6g7h8i9", "token:\\n  [REDACTED]"},
        {"password=\\x09PWa1b2c3d4e5f6g7h8i9", "password=\\x09[REDACTED]"},
        {R"({\"refresh_token\":\n  \"RJa1b2c3d4e5f6g7h8i9\"})", R"({\"refresh_token\":\n  \"[REDACTED]\"})"},
        // Short secrets behind escapes: found in the decoded form, cut from the line as written.
        {R"(q access_token\u003dAUa1b2c3 next)", R"(q access_token\u003d[REDACTED] next)"},
        {R"(r {"access\u005ftoken":"AXa1b2c3"})", R"(r {"access\u005ftoken":"[REDACTED]"})"},
        {R"(m {\\\"refresh_token\\\":\\\"RDa1b2c3\\\"})", R"(m {\\\"refresh_token\\\":\\\"[REDACTED]\\\"})"},
        {R"(m {\\\"access\\u005ftoken\\\":\\\"AYa1b2c3\\\"})",
         R"(m {\\\"access\\u005ftoken\\\":\\\"[REDACTED]\\\"})"},
        // Authorization: every scheme's credentials; a bearer token keeps the 8-byte rule.
        {"Authorization: Basic QmFzaWMx", "Authorization: Basic [REDACTED]"},
        {"authorization: Digest username=DGa1b2c3", "authorization: Digest [REDACTED]"},
        {"Authorization: OneWord1", "Authorization: [REDACTED]"},
        {"Authorization: Bearer abcdefgh", "Authorization: Bearer abcdefgh"},
        {"Authorization: Bearer abcdefghi", "Authorization: Bearer [REDACTED]"},
        {"f=Authorization%3A+Basic+QmFzaWMx&x=1", "f=Authorization%3A+Basic+[REDACTED]&x=1"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_config_line(in), out) << in;
    // Line ends are normalised as well: the CRLF becomes a line feed, and the last line break is
    // dropped.
    EXPECT_EQ(sanitize_config_text("a=1\r\npassword=x\n"), "a=1\npassword=[REDACTED]");
    // A value on the line after its secret's name.
    EXPECT_EQ(sanitize_config_text("{\"access_token\":\n    \"AVa1b2c3d4e5f6g7h8i9\", \"n\": 1}"),
              "{\"access_token\":\n    \"[REDACTED]\", \"n\": 1}");
    // The name reaches its value across an empty line too, and the line breaks between them
    // survive. The short "AVa1" on the last line has no secret's name before it and stays.
    EXPECT_EQ(sanitize_support_log("{\"access_token\":\n\n  AVa1b2c3d4e5f6g7h8i9\nnext AVa1"),
              "{\"access_token\":\n\n  [REDACTED]\nnext AVa1");
}

// Runs of 24 characters or more go, except JSON member names and the
// program's own file and migration names, which support needs to read.
TEST(Sanitizer, LongRunsThatNameSomethingOfOursStay) {
    // The position decides, not the text alone: post_scan_gated_unstable_count has 30 characters
    // and stays before a colon, but goes as a value. A colon is not enough either, since
    // "0123456789abcdefghijklmnop: 1" still loses its run. Migration names stay only in lower
    // case; with capitals the same name is cut. allow_permission_entries has exactly 24
    // characters, the shortest length at which the rule applies.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"post_scan_gated_unstable_count":0})", R"({"post_scan_gated_unstable_count":0})"},
        {R"({"post_scan_gated_unstable_count" : 1})", R"({"post_scan_gated_unstable_count" : 1})"},
        {R"({"k":"post_scan_gated_unstable_count"})", R"({"k":"[REDACTED]"})"},
        {"--- velmora-diagnostic.jsonl ---", "--- velmora-diagnostic.jsonl ---"},
        {"--- velmora-diagnostic.1.jsonl ---", "--- velmora-diagnostic.1.jsonl ---"},
        {"open VelmoraConnector_rCURRENT.log", "open VelmoraConnector_rCURRENT.log"},
        {"migrating version=032_album_full_text_held_inserts",
         "migrating version=032_album_full_text_held_inserts"},
        {"id=velmora-0123456789abcdefABCDEF", "id=[REDACTED]"},
        {"version=032_Album_Full_Text_Held_Inserts", "version=[REDACTED]"},
        {"sid=0123456789abcdefghijklmnop", "sid=[REDACTED]"},
        // A label of ours before its value, as the bundle's summaries write them.
        {"allow_permission_entries: 141", "allow_permission_entries: 141"},
        {"[gui:1] post_scan_gated_unstable_count: 2", "[gui:1] post_scan_gated_unstable_count: 2"},
        {"k: post_scan_gated_unstable_count", "k: [REDACTED]"},
        {"0123456789abcdefghijklmnop: 1", "[REDACTED]: 1"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_config_line(in), out) << in;
}

TEST(Sanitizer, QuotedValuesHelper) {
    // Every occurrence of a listed key is handled, not just the first, and single quotes work like
    // double ones.
    EXPECT_EQ(redact_quoted_values("'k': 'v' and 'k': 'w'", {"k"}),
              "'k': '[redacted]' and 'k': '[redacted]'");
    // Without a separator after the user name, the match runs to the end of the text.
    EXPECT_EQ(redact_home_prefix("/Users/u", "/Users/"), "~");
    EXPECT_EQ(redact_urls("a http://x/y?z b", false), "a http://x/y b");
    EXPECT_EQ(redact_urls("httphttp://a?b httpsx https://c.velmora.app/s x", false),
              "httphttp://a httpsx [tunnel] x");
}

// An empty search string is found at every position, so this prefix needs an answer of its own:
// the text unchanged.
TEST(Sanitizer, EmptyHomePrefixLeavesTheTextAlone) {
    EXPECT_EQ(redact_home_prefix("/home/user/a", ""), "/home/user/a");
    EXPECT_EQ(redact_home_prefix("", ""), "");
}

// Renderer SOAP bodies of up to a few MiB reach the support-log export; a
// pass that rescans the line per URL does not finish on them.
TEST(Sanitizer, UrlRedactionStaysLinearOnManyUrls) {
    std::string line;
    // 524,288 copies of 8 bytes make 4 MiB of schemes with no host behind them. None of them is a
    // URL to redact, so the line must come back as it was.
    for (int i = 0; i < (4 << 20) / 8; ++i) line += "http:// ";
    std::string out = redact_urls(line, false);
    EXPECT_EQ(out, line);
    std::string query;
    for (int i = 0; i < (1 << 20) / 16; ++i) query += "https://h/p?q=1 ";
    out = redact_urls(query, true);
    // Each 16-byte entry loses "?q=1" and shrinks to 12 bytes. Fleet mode is on, but the path is
    // not /stream/, so the rest of the URL stays.
    ASSERT_EQ(out.size(), query.size() / 16 * 12);
    EXPECT_TRUE(out.starts_with("https://h/p https://h/p ")) << out.substr(0, 40);
}

}  // namespace
}  // namespace velmora::core

namespace velmora::core {

// Control bytes become \x and two hex digits, so a field can neither break a log line nor send
// terminal sequences.
TEST(LogField, EscapesControlBytesAndCutsLongFields) {
    struct Case {
        std::string in;
        // Limits the bytes kept from the text; the ellipsis is added to them. With 3, "abéz" would
        // be cut inside é, so only "ab" remains before the ellipsis.
        std::size_t max;
        std::string out;
    };
    // The second row gives its length, 8, explicitly, because a string built from the bare literal
    // would end at the NUL after "a".
    const Case cases[] = {
        {"plain /stream/abc", 256, "plain /stream/abc"},
        {std::string("a\0b\r\nc\x7f\t", 8), 256, "a\\x00b\\x0d\\x0ac\\x7f\\x09"},
        {std::string(8000, 'x'), 8, "xxxxxxxx…"},
        {"ab\xC3\xA9z", 3, "ab…"},  // not inside é
        {"\x1b[31mred", 256, "\\x1b[31mred"},
    };
    // Reports the size instead of the text, which may hold control bytes or thousands of
    // characters.
    for (const auto& c : cases) EXPECT_EQ(log_field(c.in, c.max), c.out) << c.in.size();
}

}  // namespace velmora::core
