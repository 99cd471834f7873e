// The guarded credentials writer and the dead-token markers, on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "auth/access_token_file.hpp"
#include "auth/dead_markers.hpp"
#include "auth_rig.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"

namespace velmora::auth {
namespace {
namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::string status_text(const core::Status& st) {
    return st ? "ok" : st.error().text();
}

TEST(CredentialsWriter, PrivateFilesAndNoTemporaryLeft) {
    velmora::test::TempEnv env;
    const fs::path support = env.root() / "fresh" / "support";
    ::setenv("VELMORA_SUPPORT_DIR", support.c_str(), 1);
    ::umask(022);
    test::Rig rig;
    auto& writer = rig.account.writer();

    ASSERT_EQ(
        status_text(rig.run([&] {
            return writer.write_auth_json({"v1.first-token", "u1", "a@b"}, WriteSource::SeedCredentials);
        })),
        "ok");
    rig.account.markers().invalidate_auth_json(sha256_hex("v1.old-token"));
    EXPECT_EQ(mode_of(support / "auth.json.revoked"), 0600u);
    save_auth_token("access-1");
    ASSERT_EQ(
        status_text(rig.run([&] {
            return writer.write_auth_json({"v1.second-token", "u1", "a@b"}, WriteSource::DaemonRotation);
        })),
        "ok");
    rig.account.markers().add_refused_fp("0badf00d");

    EXPECT_EQ(mode_of(support), 0700u);
    EXPECT_EQ(mode_of(support.parent_path()), 0700u);
    for (const char* f : {"auth.json", "auth.refresh.lock", "auth.refused_fps"})
        EXPECT_EQ(mode_of(support / f), 0600u) << f;
    EXPECT_EQ(mode_of(tunnel_app_data_dir() / "auth_token"), 0600u);
    for (const auto& e : fs::directory_iterator(support))
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
    for (const auto& e : fs::directory_iterator(tunnel_app_data_dir()))
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
    EXPECT_EQ(load_auth_credentials()->refresh_token, "v1.second-token");
}

// A write that fails midway (the disk full) leaves each sign-in file as it
// was, whole, and no temporary beside it.
TEST(CredentialsWriter, AFailedWriteLeavesTheOldFileWholeAndNoTemporary) {
    velmora::test::TempEnv env;
    test::Rig rig;
    auto& writer = rig.account.writer();
    auto& markers = rig.account.markers();
    const struct {
        std::string file;
        std::function<void()> first, second;
    } cases[] = {
        {"auth.json",
         [&] {
             ASSERT_TRUE(writer.guarded_write_auth_json({"v1.first-token", "u1", "a@b"},
                                                        WriteSource::SeedCredentials));
         },
         [&] {
             EXPECT_FALSE(writer.guarded_write_auth_json({"v1.second-token", "u1", "a@b"},
                                                         WriteSource::DaemonRotation));
         }},
        {"auth.refused_fps", [&] { markers.add_refused_fp("aaaa1111"); },
         [&] { markers.add_refused_fp("bbbb2222"); }},
        {"auth.json.revoked", [&] { markers.invalidate_auth_json("cccc3333"); },
         [&] { markers.invalidate_auth_json("dddd4444"); }},
    };
    for (const auto& c : cases) {
        c.first();
        const std::string before = velmora::test::read_text(env.support() / c.file);
        ASSERT_GT(before.size(), 8u) << c.file;
        {
            velmora::test::FileSizeLimit full(8);
            c.second();
        }
        EXPECT_EQ(velmora::test::read_text(env.support() / c.file), before) << c.file;
        for (const auto& e : fs::directory_iterator(env.support()))
            EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos)
                << c.file << ": " << e.path();
    }
}

TEST(CredentialsWriter, DeadTokensAreNeverWrittenBackUntilANewSignIn) {
    velmora::test::TempEnv env;
    test::Rig rig;
    auto& writer = rig.account.writer();
    auto& markers = rig.account.markers();
    ASSERT_TRUE(
        writer.guarded_write_auth_json({"v1.revoked-token", "u1", "a@b"}, WriteSource::SeedCredentials));
    save_auth_token("access-1");

    markers.refuse_repeat_fingerprint(sha256_hex("v1.revoked-token"));
    EXPECT_FALSE(fs::exists(env.support() / "auth.json"));
    EXPECT_FALSE(load_auth_token());
    EXPECT_TRUE(rig.account.session().session_expired());
    const std::string dead = "refresh fp=" + sha256_hex("v1.revoked-token") +
                             " is dead this boot — sign in again to restore remote access";
    EXPECT_EQ(status_text(writer.guarded_write_auth_json({"v1.revoked-token", "u1", "a@b"},
                                                         WriteSource::DaemonRotation)),
              dead);
    // Another process sees the same refusal through the marker files alone.
    markers.clear_memory();
    EXPECT_TRUE(markers.is_refused_refresh_fp(sha256_hex("v1.revoked-token")));
    EXPECT_EQ(status_text(writer.guarded_write_auth_json({"v1.revoked-token", "u1", "a@b"},
                                                         WriteSource::DaemonRotation)),
              dead);
    EXPECT_EQ(
        status_text(writer.guarded_write_auth_json({"short", "u1", "a@b"}, WriteSource::DaemonRotation)),
        "invalid refresh token (len=5), refusing to write auth.json");

    ASSERT_EQ(status_text(writer.guarded_write_auth_json({"v1.new-sign-in", "u1", "a@b"},
                                                         WriteSource::SeedCredentials)),
              "ok");
    EXPECT_FALSE(fs::exists(env.support() / "auth.refused_fps"));
    EXPECT_FALSE(fs::exists(env.support() / "auth.json.revoked"));
    EXPECT_FALSE(rig.account.session().session_expired());
    EXPECT_FALSE(markers.is_refused_refresh_fp(sha256_hex("v1.revoked-token")));
    EXPECT_EQ(rig.account.health().current_auth_health().status, AuthHealthStatus::Healthy);
}

TEST(DeadMarkers, RefusedListFormsAndErrorTexts) {
    velmora::test::TempEnv env;
    const struct {
        std::string content;
        std::set<std::string> fps;
    } lists[] = {{"[\"aaaa1111\",\"bbbb2222\"]", {"aaaa1111", "bbbb2222"}},
                 {"aaaa1111\n\n  bbbb2222 \n", {"aaaa1111", "bbbb2222"}},
                 {" \n\t", {}}};
    for (const auto& l : lists) {
        std::ofstream(env.support() / "auth.refused_fps") << l.content;
        EXPECT_EQ(load_refused_fps(), l.fps) << l.content;
    }
    std::ofstream(env.support() / "auth.json.revoked") << R"({"fp":"cccc3333","reason":"x"})";
    test::Rig rig;
    EXPECT_TRUE(rig.account.markers().is_refused_refresh_fp("cccc3333"));
    EXPECT_FALSE(rig.account.markers().is_refused_refresh_fp("dddd4444"));

    // A refusal's body is read into its code once, where the answer arrives.
    const struct {
        const char* body;
        bool used;
        const char* code;
    } bodies[] = {{"{\"error_code\":\"refresh_token_already_used\"}", true, "refresh_token_already_used"},
                  {"Invalid Refresh Token: Already Used", true, "refresh_token_already_used"},
                  {"{\"error_code\":\"already_used\"}", true, "refresh_token_already_used"},
                  {"token Family was REVOKED", false, "auth_family_revoked"},
                  {"{\"error\":\"invalid_grant\"}", false, "invalid_grant"},
                  {"{\"error\":\"refresh_token_not_found\"}", false, "refresh_token_not_found"},
                  {"token revoked", false, ""},
                  {"refresh failed (500 Internal Server Error): ", false, ""}};
    for (const auto& b : bodies) {
        EXPECT_EQ(is_already_used_error(b.body), b.used) << b.body;
        EXPECT_EQ(refresh_failure_code(b.body), b.code) << b.body;
    }
    // The branches follow the code: any text with a code goes one way, and a
    // text that names a code without carrying it goes the other.
    const struct {
        core::Error error;
        bool revoked, permanent;
    } failures[] = {
        {{"refresh fp=ab is dead", "refresh_token_already_used"}, true, true},
        {{"reworded", "auth_family_revoked"}, true, false},
        {{"reworded", "invalid_grant"}, false, true},
        {{"reworded", "refresh_token_not_found"}, false, true},
        {core::Error("refresh_token_already_used auth_family_revoked invalid_grant"), false, false},
        {{"refresh failed (500 Internal Server Error): ", "session_expired"}, false, false}};
    for (const auto& f : failures) {
        EXPECT_EQ(is_family_revoked(f.error), f.revoked) << f.error.message;
        EXPECT_EQ(is_permanent_refresh_failure(f.error), f.permanent) << f.error.message;
    }
}

TEST(CredentialsWriter, ClearingRemovesFilesAndEndsTheSession) {
    velmora::test::TempEnv env;
    test::Rig rig;
    ASSERT_TRUE(rig.account.writer().guarded_write_auth_json({"v1.some-token", "u", "e"},
                                                             WriteSource::SeedCredentials));
    save_auth_token("access");
    ASSERT_TRUE(rig.account.writer().clear_credentials("test"));
    EXPECT_FALSE(fs::exists(env.support() / "auth.json"));
    EXPECT_FALSE(load_auth_token());
    EXPECT_TRUE(rig.account.session().session_expired());
    auto events = rig.page.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "auth:health");
    EXPECT_EQ(events[0].second["status"], "reauth_required");
}

}  // namespace
}  // namespace velmora::auth
