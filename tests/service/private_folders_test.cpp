// The background service's first start in a fresh account: the support
// folder and the roaming data folder are its user's alone, and so is every
// file it puts in them (the catalog, machine_id, logs). A support folder
// that others may write is made private with a warning; one that another
// user owns is refused before anything is written into it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "service_rig.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
}

// Every entry under `dir` that others may read, write or enter, with its mode.
std::string open_to_others(const fs::path& dir) {
    std::string out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
         ++it) {
        if (it->is_symlink()) continue;
        if (const unsigned m = mode_of(it->path()); (m & 077) != 0)
            out += fmt::format("{} {:o}\n", it->path().string(), m);
    }
    return out;
}

struct FreshAccount {
    test::TempEnv env;
    test::HttpServer cloud;
    fs::path support = env.root() / "fresh" / "Velmora";
    FreshAccount() {
        cloud.route("DELETE", "/api/peers/unregister",
                    [](const test::HttpServerRequest&) { return test::HttpServerResponse::json(200, "{}"); });
        ::setenv("VELMORA_CLOUD_API_BASE", cloud.base_url().c_str(), 1);
        ::setenv("VELMORA_HOSTED_AUTH_BASE_URL", cloud.url("/auth").c_str(), 1);
        // Not made by the test: the program's first start creates it.
        ::setenv("VELMORA_SUPPORT_DIR", support.c_str(), 1);
    }
    ~FreshAccount() {
        ::unsetenv("VELMORA_CLOUD_API_BASE");
        ::unsetenv("VELMORA_HOSTED_AUTH_BASE_URL");
    }
};

TEST(IntegrationPrivateFolders, AFirstStartCreatesTheFoldersAndTheirFilesForItsUserAlone) {
    FreshAccount a;
    ASSERT_FALSE(fs::exists(a.support));
    ASSERT_FALSE(fs::exists(core::roaming_data_dir()));
    test::ServiceProcess service;
    ASSERT_TRUE(service.log_shows("[local-core] service catalog init ready")) << service.own_log();
    // The whole first run: the stop unregisters the peer under its machine_id.
    ::kill(service.pid(), SIGTERM);
    EXPECT_EQ(service.wait_exit(), 0) << service.own_log();
    const fs::path catalog = a.support / "local-core" / "velmora-local.sqlite";
    const fs::path machine_id = core::roaming_data_dir() / "machine_id";
    ASSERT_TRUE(fs::exists(catalog));
    ASSERT_TRUE(fs::exists(machine_id)) << service.own_log();
    EXPECT_EQ(mode_of(a.support), 0700u);
    EXPECT_EQ(mode_of(core::roaming_data_dir()), 0700u);
    EXPECT_EQ(mode_of(catalog), 0600u);
    EXPECT_EQ(mode_of(machine_id), 0600u);
    EXPECT_EQ(open_to_others(a.support), "");
    EXPECT_EQ(open_to_others(core::roaming_data_dir()), "");
}

TEST(IntegrationPrivateFolders, AFolderOthersMayWriteIsMadePrivateAndOneOfAnotherUserIsRefused) {
    FreshAccount a;
    fs::create_directories(a.support);
    ASSERT_EQ(::chmod(a.support.c_str(), 0777), 0);
    // An old device-state folder, readable by everyone.
    fs::create_directories(core::state_dir());
    ASSERT_EQ(::chmod(core::state_dir().c_str(), 0755), 0);
    {
        test::ServiceProcess service;
        ASSERT_TRUE(service.log_shows("[Service] all services running")) << service.own_log();
        EXPECT_NE(service.own_log().find("[Setup] support folder " + a.support.string() +
                                         " was writable by other users (mode 777); made private"),
                  std::string::npos)
            << service.own_log();
        EXPECT_EQ(mode_of(a.support), 0700u);
        EXPECT_EQ(mode_of(core::state_dir()), 0700u);
    }

    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    const fs::path foreign = a.env.root() / "foreign";
    fs::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    ::setenv("VELMORA_SUPPORT_DIR", foreign.c_str(), 1);
    test::ServiceProcess refused;
    EXPECT_EQ(refused.wait_exit(), 1);
    EXPECT_TRUE(fs::is_empty(foreign));
}

}  // namespace
}  // namespace velmora
