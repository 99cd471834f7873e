/*
 * Checks the permission table, the application context, the embedded start page with its content
 * policy, and URL pattern matching against fixed expectations. Most permission tests go through
 * one shared authority built with the flag set to true; the release test builds its own with false
 * and expects fewer origins. The embedded file test recomputes script hashes itself, using the two
 * text helpers, and compares them with what the asset table and the policy builder report. Most
 * cases are table rows, so a new case is usually one more row.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>

#include "commands/registry.hpp"
#include "context/application_context.hpp"
#include "context/permissions.hpp"

namespace velmora::context {
namespace {

// Built on the first call and then shared by the tests, so the table is resolved once; the const
// reference keeps one test from changing it for the next.
const PermissionAuthority& authority() {
    static const PermissionAuthority a = build_permission_authority(true);
    return a;
}

// Flattens both outcomes into one string, so a row can state either "allowed" or the exact error
// text. The window name fills both window arguments, and whether the page counts as local is
// worked out from the same URL that is passed on.
std::string check(std::string_view cmd, std::string_view window, std::string_view url) {
    PageOrigin page{is_local_asset_url(url), std::string(url)};
    auto r = authority().check(cmd, window, window, page);
    return r ? "allowed" : r.error().text();
}

// Gives the base64 form that a policy's 'sha256-…' source uses, computed with OpenSSL directly so
// that the expected value does not come from the code under test.
std::string sha256_b64(const std::string& text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
    std::string out(64, '\0');
    // The 32-byte digest encodes to 44 characters, and EVP_EncodeBlock adds a terminating NUL, so
    // the 64-byte buffer has room; shrinking to the returned length drops the NUL and the unused
    // tail.
    out.resize(
        static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), md, len)));
    return out;
}

// Drops a CR only when an LF follows directly; a lone or final CR stays. For example "a\r\nb\r"
// becomes "a\nb\r".
std::string crlf_to_lf(std::string s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
    return out;
}

// The refused rows are near misses of allowed ones: another scheme, an explicit port, a trusted
// name used as the prefix of a longer host, a window label in different case. The pages host is
// granted for a subdomain such as pr-12 but not bare. The staging and pr-12 rows pass only because
// the shared authority was built with true.
TEST(PermissionSet, ChecksEveryCallerAsTheCapabilityGrants) {
    struct Row {
        const char* cmd;
        const char* window;
        const char* url;
        const char* expected;
    } rows[] = {
        {"play", "main", "velmora://localhost/index.html", "allowed"},
        {"play", "main", "https://app.velmora.example/library/albums?x=1#top", "allowed"},
        {"play", "main", "https://app.velmora.example", "allowed"},
        {"play", "main", "https://velmora-music.example", "allowed"},
        {"play", "main", "https://staging.velmora.example/x", "allowed"},
        {"play", "main", "https://pr-12.velmora-web.pages.example/", "allowed"},
        {"play", "main", "https://velmora-web.pages.example/", "Command play not allowed by ACL"},
        {"play", "main", "https://evil.example/", "Command play not allowed by ACL"},
        {"play", "main", "https://app.velmora.example.evil.example/", "Command play not allowed by ACL"},
        {"play", "main", "http://app.velmora.example/", "Command play not allowed by ACL"},
        {"play", "main", "https://app.velmora.example:8443/", "Command play not allowed by ACL"},
        {"play", "main", "velmora://localhost.evil/index.html", "Command play not allowed by ACL"},
        {"play", "settings", "velmora://localhost/index.html", "Command play not allowed by ACL"},
        {"play", "Main", "velmora://localhost/index.html", "Command play not allowed by ACL"},
        {"clear_credentials", "main", "velmora://localhost/index.html", "allowed"},
        {"local_library_get_source_summary", "main", "velmora://localhost/", "allowed"},
        {"local_library_retry_scan_skip", "main", "https://app.velmora.example/", "allowed"},
        {"local_library_list_scan_skips", "settings", "velmora://localhost/",
         "Command local_library_list_scan_skips not allowed by ACL"},
        {"local_library_force_retry_source", "main", "https://evil.example/",
         "Command local_library_force_retry_source not allowed by ACL"},
        {"get_zones", "main", "velmora://localhost/index.html", "allowed"},
        {"get_sign_in_service_state", "main", "velmora://localhost/index.html", "allowed"},
        {"repair_background_service", "main", "velmora://localhost/index.html", "allowed"},
        {"plugin:window|inner_size", "main", "velmora://localhost/index.html", "allowed"},
        {"plugin:shell|open", "main", "https://app.velmora.example/", "allowed"},
        {"plugin:event|listen", "main", "https://velmora-music.example/a", "allowed"},
        {"plugin:window|set_size", "main", "velmora://localhost/",
         "Command plugin:window|set_size not allowed by ACL"},
        {"plugin:shell|execute", "main", "velmora://localhost/",
         "Command plugin:shell|execute not allowed by ACL"},
        {"plugin:window-state|save_window_state", "main", "velmora://localhost/",
         "Command plugin:window-state|save_window_state not allowed by ACL"},
        {"no_such_command", "main", "velmora://localhost/", "Command no_such_command not allowed by ACL"},
    };
    for (const auto& r : rows) EXPECT_EQ(check(r.cmd, r.window, r.url), r.expected) << r.cmd << " " << r.url;
}

// The main window may call every command of the table, from the local page
// and from the application's own origin.
TEST(PermissionSet, MainWindowIsGrantedEveryTableCommand) {
    // Refusals are gathered and compared once, so a failure prints the whole list of missing
    // grants together.
    std::vector<std::string> refused;
    for (const auto& c : commands::command_table())
        for (auto url : {"velmora://localhost/index.html", "https://app.velmora.example/library"})
            if (check(c.name, "main", url) != "allowed") refused.push_back(std::string(c.name) + " " + url);
    EXPECT_EQ(refused, std::vector<std::string>{});
}

// These totals are exact, so adding or removing a command, a grant or a permission means updating
// them here.
TEST(PermissionSet, ResolvedTableHasTheDocumentedShape) {
    const auto& t = authority().table();
    EXPECT_EQ(t.allowed.size(), 269u);
    EXPECT_TRUE(t.denied.empty());
    std::size_t grants = 0, program = 0, double_blocks = 0;
    // Sums the grants over the keys. The totals agree with each other: 34 keys with 28 grants make
    // 952, and the other 235 keys share the remaining 3290, 14 each on average. Of the 269 keys,
    // 155 lack the "plugin:" prefix, which leaves 114 plugin commands.
    for (const auto& [k, g] : t.allowed) {
        grants += g.size();
        if (!k.starts_with("plugin:")) ++program;
        if (g.size() == 28) ++double_blocks;
    }
    EXPECT_EQ(grants, 4242u);
    EXPECT_EQ(program, 155u);
    EXPECT_EQ(double_blocks, 34u);
    EXPECT_EQ(t.allowed.at("set_playback_active").size(), 28u);
    EXPECT_EQ(authority().manifests().size(), 15u);
    std::size_t perms = 0;
    for (const auto& [n, m] : authority().manifests()) perms += m.permissions.size();
    EXPECT_EQ(perms, 525u);
    EXPECT_EQ(authority().manifests().at("__app-acl__").default_set.size(), 132u);
}

TEST(PermissionSet, ReleaseBuildsGrantNoStagingOrPreviewOrigin) {
    // The shared authority cannot serve here, since it was built with true and grants the staging
    // origin.
    PermissionAuthority release = build_permission_authority(false);
    auto allowed = [&](std::string_view url) {
        return release.check("play", "main", "main", PageOrigin{false, std::string(url)}).has_value();
    };
    EXPECT_TRUE(allowed("https://app.velmora.example/x"));
    EXPECT_TRUE(allowed("https://velmora-music.example/x"));
    EXPECT_FALSE(allowed("https://staging.velmora.example/x"));
    EXPECT_FALSE(allowed("https://velmora-sandbox.pages.example/x"));
    EXPECT_FALSE(allowed("https://next.velmora-sandbox.pages.example/x"));
    EXPECT_FALSE(allowed("https://pr-1.velmora-web.pages.example/x"));
}

TEST(ApplicationContext, HoldsOneMainWindowAndTheStartPage) {
    auto ctx = build_application_context(EmbeddedAssetTable::from_build());
    // Stops the test unless there is exactly one window, because the next line indexes it.
    ASSERT_EQ(ctx.config.windows.size(), 1u);
    const auto& w = ctx.config.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Velmora");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.width, 1280);
    EXPECT_EQ(w.height, 800);
    EXPECT_EQ(ctx.config.product_name, "Velmora");
    EXPECT_EQ(ctx.package.version.major, 11u);
    EXPECT_EQ(ctx.package.version.patch, 280u);
    EXPECT_FALSE(ctx.config.csp.has_value());
    ASSERT_TRUE(ctx.config.plugins.contains("updater"));
    std::vector<std::string> keys;
    for (auto& [k, v] : ctx.config.plugins["updater"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"dialog", "endpoints", "pubkey", "windows"}));
    EXPECT_EQ(ctx.config.plugins["updater"]["pubkey"].get<std::string>().size(), 152u);
    EXPECT_EQ(ctx.global_scripts.size(), 5u);
    EXPECT_EQ(ctx.default_window_icon.size(), 1024u);
    // The CRLF is part of the searched text, so the capability must be embedded with its line
    // endings untouched.
    EXPECT_NE(ctx.default_capability_text.find("\"identifier\": \"default\",\r\n"), std::string_view::npos);
}

TEST(EmbeddedFiles, ServeTheStartPageUnderAStrictPolicy) {
    auto assets = EmbeddedAssetTable::from_build();
    EXPECT_EQ(assets.paths(), (std::vector<std::string>{"/index.html", "/installer-download-url.js"}));
    EXPECT_FALSE(assets.read("/missing.html").has_value());
    auto page = assets.read("/index.html");
    // The result has two layers, and both must hold a value before the double dereference below.
    ASSERT_TRUE(page && *page);
    const std::string& html = **page;
    EXPECT_NE(html.find("<title>Velmora</title>\r\n"), std::string::npos);
    EXPECT_NE(html.find("id=\"boot-status-message\">Starting…</p>"), std::string::npos);

    auto js = assets.read("/installer-download-url.js");
    ASSERT_TRUE(js && *js);
    ASSERT_EQ(assets.script_hashes().size(), 1u);
    // The expected hash is taken over the LF form of the script, so hashing the stored text with
    // CRLF endings would not match.
    EXPECT_EQ(assets.script_hashes()[0], "'sha256-" + sha256_b64(crlf_to_lf(**js)) + "'");

    // The page's own inline script is admitted by its hash, nothing inline else.
    std::string lf = crlf_to_lf(html);
    // An HTML parser turns CRLF into LF before a script's text is hashed, so the search runs on
    // the converted page. "<script>" is 8 characters long, so the cut starts at the newline after
    // the tag, which belongs to the hashed text.
    auto open = lf.find("<script>\n");
    auto close = lf.find("</script>", open);
    std::string inline_script = lf.substr(open + 8, close - open - 8);
    std::string csp = content_security_policy(assets, "/index.html", DeploymentSettings{});
    EXPECT_NE(csp.find("script-src 'self' 'sha256-" + sha256_b64(inline_script) + "'"), std::string::npos)
        << csp;
    // Searched in the whole policy, so neither keyword may appear under another directive, such as
    // the one for styles.
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos);
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
    EXPECT_NE(csp.find("object-src 'none'"), std::string::npos);
}

TEST(UrlPatterns, FollowTheConstructorStringDefaults) {
    struct Row {
        const char* pattern;
        const char* url;
        bool match;
    } rows[] = {
        {"https://a.example", "https://a.example/any/path?q#f", true},
        {"https://a.example/*", "https://a.example/", true},
        {"https://a.example/*", "https://a.example", true},
        {"https://a.example/*", "https://a.example?q=1", true},
        {"https://a.example/*", "https://b.example/", false},
        {"https://*.a.example/*", "https://x.y.a.example/p", true},
        {"https://*.a.example/*", "https://a.example/p", false},
        {"https://*.a.example/*", "https://xa.example/p", false},
        {"velmora-transport://localhost", "velmora-transport://localhost/invoke", true},
        {"https://a.example/app/*", "https://a.example/other", false},
    };
    for (const auto& r : rows) {
        auto p = UrlPattern::compile(r.pattern);
        // A pattern that fails to compile ends the test here, before it is dereferenced.
        ASSERT_TRUE(p) << r.pattern;
        EXPECT_EQ(p->matches(r.url), r.match) << r.pattern << " " << r.url;
    }
    EXPECT_FALSE(UrlPattern::compile("no-scheme"));
}

}  // namespace
}  // namespace velmora::context
