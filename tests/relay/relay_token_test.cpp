// The relay token: minted once per process, and the harness file only
// while the verification switch is on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "core/machine_id.hpp"
#include "core/paths.hpp"
#include "relay/relay_token.hpp"
#include "support/temp_env.hpp"

namespace velmora::relay {
namespace {

TEST(RelayToken, MintedOnceWithTheHarnessFileOnlyWhenVerifying) {
    for (const char* verify : {"0", "1"}) {
        test::TempEnv env;
        ::setenv("VELMORA_IPC_VERIFY", verify, 1);
        RelayToken relay;
        EXPECT_FALSE(relay.current_relay_token());
        relay.init_relay_token_at_process_start();
        auto token = relay.current_relay_token();
        ASSERT_TRUE(token);
        EXPECT_EQ(token->size(), 42u);
        EXPECT_TRUE(token->starts_with("relay_"));
        EXPECT_EQ((*token)[20], '4');
        relay.init_relay_token_at_process_start();
        EXPECT_EQ(relay.current_relay_token(), token);

        const auto file = *core::runtime_dir() / kHarnessRelayFileName;
        if (std::string_view(verify) == "1") {
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            std::stringstream ss;
            ss << std::ifstream(file).rdbuf();
            core::OrderedJson expected;
            expected["machine_id"] = core::get_or_create_machine_id();
            expected["relay_token"] = *token;
            EXPECT_EQ(ss.str(), core::dump_compact(expected));
        } else {
            EXPECT_FALSE(std::filesystem::exists(file));
        }
        ::unsetenv("VELMORA_IPC_VERIFY");
    }
}

}  // namespace
}  // namespace velmora::relay
