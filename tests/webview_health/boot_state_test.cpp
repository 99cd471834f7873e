// The boot-retry flag of the command line and the boot paths.
#include "webview_health/boot_state.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velmora::webview_health {
namespace {

TEST(BootRetryFlag, FirstArgumentThatParsesGivesTheCount) {
    const std::string p(kBootRetryPrefix);
    struct Row {
        std::vector<std::string> args;
        std::uint8_t count;
        // The argument exactly as written, so "+1" and "007" keep their form while the count is 1
        // and 7. It is empty when no argument parses, which tells that case from a count of 0.
        std::optional<std::string> argument;
    };
    // The number must be decimal, fill the rest of the argument and fit in eight bits; a plus sign
    // and leading zeros are accepted. An argument that fails is skipped and the search goes on:
    // 256 does not fit, so the following 1 is taken. With two valid ones the first wins. The last
    // row shows that position 0 is searched as well.
    const Row rows[] = {
        {{"velmora"}, 0, std::nullopt},
        {{"velmora", p + "2"}, 2, p + "2"},
        {{"velmora", p + "+1"}, 1, p + "+1"},
        {{"velmora", p + "007"}, 7, p + "007"},
        {{"velmora", p + "255"}, 255, p + "255"},
        {{"velmora", p}, 0, std::nullopt},
        {{"velmora", p + "+"}, 0, std::nullopt},
        {{"velmora", p + "-"}, 0, std::nullopt},
        {{"velmora", p + "-1", p + "1"}, 1, p + "1"},
        {{"velmora", p + "256", p + "1"}, 1, p + "1"},
        {{"velmora", p + "1x"}, 0, std::nullopt},
        {{"velmora", p + "2", p + "1"}, 2, p + "2"},
        {{"velmora", "--velmora-webview-boot-retry1"}, 0, std::nullopt},
        {{"velmora", "x" + p + "1"}, 0, std::nullopt},
        {{p + "1"}, 1, p + "1"},
    };
    for (const auto& r : rows) {
        std::string shown;
        for (const auto& a : r.args) shown += a + " ";
        SCOPED_TRACE(shown);
        EXPECT_EQ(boot_retry_count(r.args), r.count);
        EXPECT_EQ(boot_retry_argument(r.args), r.argument);
    }
}

TEST(BootPaths, MarkerAndDataFolderLiveInTheLocalDataFolderOrNowhere) {
    BootPaths paths(std::filesystem::path("/home/u/.local/share/com.velmora.connector"));
    EXPECT_EQ(
        paths.pending_webview_cache_clear_path(),
        std::filesystem::path("/home/u/.local/share/com.velmora.connector/pending_webview_cache_clear"));
    EXPECT_EQ(paths.webview2_user_data_text(), "/home/u/.local/share/com.velmora.connector");

    // Byte FF is never valid UTF-8, so the text form shows U+FFFD (EF BF BD) in its place. The
    // literal is split because the b would otherwise be read as a further digit of the hex escape.
    BootPaths odd(
        std::filesystem::path("/tmp/a\xff"
                              "b"));
    EXPECT_EQ(odd.webview2_user_data_text(),
              "/tmp/a\xEF\xBF\xBD"
              "b");

    // Without a local data folder both results are empty, not a path relative to the working
    // directory.
    BootPaths none(std::nullopt);
    EXPECT_EQ(none.pending_webview_cache_clear_path(), std::nullopt);
    EXPECT_EQ(none.webview2_user_data_text(), std::nullopt);
}

TEST(OnceInstant, OneOfTwoConcurrentFirstWritersSurvives) {
    OnceInstant once;
    EXPECT_EQ(once.get(), std::nullopt);
    const auto a = std::chrono::steady_clock::now();
    // The five seconds make the two values distinct, so the survivor can be matched to one writer;
    // either may win.
    const auto b = a + std::chrono::seconds(5);
    std::atomic<int> won{0};
    // set_once returns whether it stored the value, so adding the results up counts the winners.
    std::thread t1([&] { won += once.set_once(a); });
    std::thread t2([&] { won += once.set_once(b); });
    t1.join();
    t2.join();
    EXPECT_EQ(won.load(), 1);
    ASSERT_TRUE(once.get());
    EXPECT_TRUE(*once.get() == a || *once.get() == b);
    // A later write is refused too, so the first value stays for good.
    EXPECT_FALSE(once.set_once(b + std::chrono::seconds(1)));
}

}  // namespace
}  // namespace velmora::webview_health
