#include <gtest/gtest.h>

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

}  // namespace velmora::core
