#pragma once
// The page's account commands over the program's account object:
// ensure_fresh_token, seed_credentials, write_auth_json,
// begin_auth_seed_nonce and get_auth_health. They hand secrets to the page,
// so only the window's command bridge reaches them (the local HTTP API, the
// transport scheme and the relay do not dispatch page commands).
#include <array>
#include <chrono>

namespace velmora::auth {
class Account;
}
namespace velmora::commands {
class CommandBindings;
}

namespace velmora::app {

struct SeedCredentialsTimings {
    // Waits before attempts 2 to 8 of the service's auth_reload.
    std::array<std::chrono::milliseconds, 7> reload_waits{
        std::chrono::milliseconds(100), std::chrono::milliseconds(200),  std::chrono::milliseconds(400),
        std::chrono::milliseconds(800), std::chrono::milliseconds(1600), std::chrono::milliseconds(3200),
        std::chrono::milliseconds(3200)};
};

// `account` outlives the table.
void bind_auth_commands(commands::CommandBindings& bindings, auth::Account& account,
                        SeedCredentialsTimings timings = {});

}  // namespace velmora::app
