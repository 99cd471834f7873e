/*
 * Checks which addresses shell_open_allowed lets through: http, https and mailto pass, while other
 * schemes, plain paths and a web address without a host are refused.
 */
#include "shell/facility_commands.hpp"

#include <gtest/gtest.h>

namespace velmora::shell {
namespace {

TEST(ShellOpen, OnlyWebAndMailAddressesLeaveTheProgram) {
    EXPECT_TRUE(shell_open_allowed("https://velmora.example/signin"));
    EXPECT_TRUE(shell_open_allowed("http://example.org/"));
    EXPECT_TRUE(shell_open_allowed("mailto:support@velmora.example"));
    EXPECT_FALSE(shell_open_allowed("file:///etc/passwd"));
    EXPECT_FALSE(shell_open_allowed("javascript:alert(1)"));
    EXPECT_FALSE(shell_open_allowed("/usr/bin/xterm"));
    EXPECT_FALSE(shell_open_allowed("smb://nas/share"));
    // The third slash follows an empty host, so a permitted scheme is not enough.
    EXPECT_FALSE(shell_open_allowed("https:///nohost"));
}

}  // namespace
}  // namespace velmora::shell
