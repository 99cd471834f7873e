// What a build grants the page: a testing build admits the staging and
// preview origins and turns developer tools on; the build a user starts
// refuses those origins and has developer tools off.
#include <gtest/gtest.h>

#include "context/application_context.hpp"
#include "context/permissions.hpp"

namespace velmora::context {
namespace {

constexpr bool kExpectTestingBuild = VELMORA_EXPECT_TESTING_BUILD;

std::string check(const ApplicationContext& ctx, std::string_view url) {
    auto r =
        ctx.permissions->check("ipc_transport_probe", "main", "main", PageOrigin{false, std::string(url)});
    return r ? "allowed" : r.error().text();
}

TEST(BuildKind, PreviewOriginsAndDeveloperToolsFollowTheBuildKind) {
    const auto ctx = build_application_context(EmbeddedAssetTable::from_build());
    EXPECT_EQ(testing_build(), kExpectTestingBuild);
    const std::string refused = "Command ipc_transport_probe not allowed by ACL";
    const std::string when_testing = kExpectTestingBuild ? "allowed" : refused;
    EXPECT_EQ(check(ctx, "https://app.velmora.example/library"), "allowed");
    EXPECT_EQ(check(ctx, "https://velmora-music.example/x"), "allowed");
    EXPECT_EQ(check(ctx, "https://feature-7.velmora-web.pages.example/app"), when_testing);
    EXPECT_EQ(check(ctx, "https://velmora-sandbox.pages.example/"), when_testing);
    EXPECT_EQ(check(ctx, "https://staging.velmora.example/"), when_testing);
}

}  // namespace
}  // namespace velmora::context
