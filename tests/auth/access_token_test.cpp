// The saved access token and the machine name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <fstream>

#include "auth/access_token_file.hpp"
#include "support/temp_env.hpp"

namespace velmora::auth {
namespace {
namespace fs = std::filesystem;

TEST(AccessTokenFile, SaveLoadRemove) {
    velmora::test::TempEnv env;
    // The support folder's override does not move this file.
    EXPECT_EQ(tunnel_app_data_dir(), env.root() / "data" / "Velmora");
    EXPECT_FALSE(load_auth_token());
    // The trailing newline is dropped by the time the token is loaded.
    save_auth_token("tok-1\n");
    EXPECT_EQ(load_auth_token(), "tok-1");
    // Saving an empty token still leaves a file, but loading it gives no token, just as if there
    // were none.
    save_auth_token("");
    EXPECT_TRUE(fs::exists(tunnel_app_data_dir() / "auth_token"));
    EXPECT_FALSE(load_auth_token());
    // These bytes are not valid UTF-8, and the content counts as no token instead of being
    // returned.
    std::ofstream(tunnel_app_data_dir() / "auth_token", std::ios::binary) << "\xff\xfe";
    EXPECT_FALSE(load_auth_token());
    remove_auth_token();
    EXPECT_FALSE(fs::exists(tunnel_app_data_dir() / "auth_token"));
    // Removing a file that is already gone must not throw.
    remove_auth_token();
}

TEST(AccessTokenFile, MachineNameIsTheHostName) {
    // The extra zeroed byte keeps the longest permitted name terminated.
    char host[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(::gethostname(host, sizeof host), 0);
    EXPECT_EQ(get_machine_name(), host);
}

}  // namespace
}  // namespace velmora::auth
