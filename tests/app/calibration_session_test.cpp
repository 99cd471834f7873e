// The calibration stream of multi-room group play: each calibration file
// is judged on its own bytes, so a later, different file is streamed (or
// refused) for what it holds, never for what the first one held; and the
// stream the proxy answers is that file's; each registration is a session of
// its own whose fetches the proxy times, so a member's stream request is its own.
#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "app/desktop_harness.hpp"
#include "app/desktop_playback.hpp"
#include "core/hash.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "proxy/local_server.hpp"
#include "proxy/routes.hpp"
#include "shell/app_state_lock.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;

TEST(IntegrationCalibrationSession, EachFileIsJudgedAndStreamedForItsOwnBytes) {
    velmora::test::TempEnv env;
    core::Runtime runtime{"calibration-rt", 2, 2};
    auto state = std::make_shared<shell::AppStateLock>(shell::AppState{});
    proxy::LocalServer server{runtime, test::any_port()};
    std::array<std::uint8_t, 32> secret{};
    core::random_bytes(secret);
    const auto port = server.start(secret, state->lock_or_terminate()->proxy_sessions,
                                   std::make_shared<proxy::TunnelUrlSlot>());
    ASSERT_NE(port, 0);
    AppStateProxyFields fields(*state);
    AppStateGroupStreams streams(*state, server, fields);

    const fs::path empty = env.root() / "empty.wav", b = env.root() / "b.wav", a = env.root() / "a.wav";
    std::ofstream(empty).close();
    std::ofstream(b) << "RIFF-bee";
    std::ofstream(a) << "RIFF-a-longer-one";
    struct Case {
        fs::path file;
        std::string served;  // empty: no calibration stream
    } cases[] = {
        {empty, ""},
        {b, "RIFF-bee"},
        {env.root() / "missing.wav", ""},
        {a, "RIFF-a-longer-one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string());
        const auto url = streams.register_calibration_session(c.file, "127.0.0.1", port);
        if (c.served.empty()) {
            EXPECT_FALSE(url) << *url;
            continue;
        }
        ASSERT_TRUE(url);
        // A second member's session of the same file, never fetched.
        const auto other = streams.register_calibration_session(c.file, "127.0.0.1", port);
        ASSERT_TRUE(other);
        EXPECT_NE(*other, *url);
        core::HttpRequest get;
        get.url = *url;
        get.decode_text = false;
        const auto sent = std::chrono::steady_clock::now();
        auto fetched = core::http_request(get);
        const auto answered = std::chrono::steady_clock::now();
        ASSERT_TRUE(fetched) << fetched.error().message;
        EXPECT_EQ(fetched->status, 200);
        EXPECT_EQ(fetched->body, c.served);
        const auto asked = streams.stream_requests(*url);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_GE(asked[0], sent);
        EXPECT_LE(asked[0], answered);
        EXPECT_TRUE(streams.stream_requests(*other).empty());
    }
    server.stop();
}

}  // namespace
}  // namespace velmora::app
