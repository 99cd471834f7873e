#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/paths.hpp"
#include "support/temp_env.hpp"

namespace velmora::core {

TEST(Paths, FollowTheEnvironment) {
    test::TempEnv env;
    EXPECT_EQ(support_dir(), env.support());
    EXPECT_EQ(state_dir(), env.home() / ".velmora");
    EXPECT_EQ(roaming_data_dir(), env.root() / "data" / "Velmora");
    EXPECT_EQ(logs_dir(), env.root() / "data" / "Velmora" / "logs");
    ::unsetenv("VELMORA_SUPPORT_DIR");
    EXPECT_EQ(support_dir(), env.root() / "data" / "Velmora");
}

// The /tmp fallback: anyone may create the name first, and then the
// program still starts, with a private folder in the user's own home.
TEST(Paths, RuntimeFolderMustBeAPrivateFolderOfThisUser) {
    namespace fs = std::filesystem;
    test::TempEnv env;
    const char* tmp = std::getenv("TMPDIR");
    const std::optional<std::string> saved_tmp = tmp ? std::optional<std::string>(tmp) : std::nullopt;
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", env.root().c_str(), 1);
    const fs::path dir = env.root() / ("velmora-" + std::to_string(::getuid()));
    const fs::path own = env.home() / ".velmora" / "run";
    auto mode = [&](const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 0777;
    };

    auto fresh = runtime_dir();
    ASSERT_TRUE(fresh) << fresh.error().text();
    EXPECT_EQ(*fresh, dir);
    EXPECT_EQ(mode(dir), 0700u);

    ::chmod(dir.c_str(), 0777);
    ASSERT_TRUE(runtime_dir());
    EXPECT_EQ(mode(dir), 0700u);

    // Taken first by a link to elsewhere, or by another account's folder.
    fs::remove(dir);
    fs::create_directory(env.root() / "elsewhere");
    fs::create_directory_symlink(env.root() / "elsewhere", dir);
    auto link = runtime_dir();
    ASSERT_TRUE(link) << link.error().text();
    EXPECT_EQ(*link, own);
    EXPECT_EQ(mode(own), 0700u);
    if (::getuid() == 0) {
        fs::remove(dir);
        fs::create_directory(dir);
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        EXPECT_EQ(runtime_dir().value_or(fs::path()), own);
    }

    // The home's folder is judged alike: a link there is refused.
    fs::remove(own);
    fs::create_directory_symlink(env.root() / "elsewhere", own);
    auto refused = runtime_dir();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "runtime folder " + own.string() + " is not a private folder of this user");

    // With a runtime folder of the session's, that one and only that one.
    fs::create_directory(env.root() / "xdg-run");
    ::setenv("XDG_RUNTIME_DIR", (env.root() / "xdg-run").c_str(), 1);
    EXPECT_EQ(runtime_dir().value_or(fs::path()), env.root() / "xdg-run" / "velmora");
    if (saved_tmp)
        ::setenv("TMPDIR", saved_tmp->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

}  // namespace velmora::core
