#pragma once
// One program's account side, built as the application object builds it,
// over a private support folder, a test runtime and a recording page.
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "auth/account.hpp"
#include "commands/app_handle.hpp"
#include "core/runtime.hpp"
#include "daemon/pipe_client.hpp"
#include "daemon/service_watch.hpp"
#include "relay/baton_bridge_wake.hpp"

namespace velmora::auth::test {

// Records every event sent to the page.
class RecordingPage : public commands::AppHandle {
  public:
    void emit(std::string_view event, const core::Json& payload) override {
        std::lock_guard lk(mutex_);
        events_.emplace_back(std::string(event), payload);
    }
    void emit_to(std::string_view, std::string_view event, const core::Json& payload) override {
        emit(event, payload);
    }
    std::vector<std::pair<std::string, core::Json>> events() const {
        std::lock_guard lk(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, core::Json>> events_;
};

struct Rig {
    explicit Rig(AuthSettings settings = {}, const core::Clock& clock = core::default_clock(),
                 AccountTimings timings = {}, std::filesystem::path endpoint = {})
        : daemon(std::move(endpoint), daemon::PipeClientTimings{}),
          account(runtime, service, daemon, wake, std::move(settings), clock, timings) {
        account.session().set_auth_app_handle(page);
    }

    // Runs a coroutine of the account on the test runtime and waits for it.
    template <class F>
    auto run(F make) {
        return boost::asio::co_spawn(runtime.io(), make(), boost::asio::use_future).get();
    }

    core::Runtime runtime{"auth-test-rt", 2, 2};
    daemon::ServiceWatch service;
    daemon::DaemonClient daemon;
    relay::BatonWakeSignal wake;
    RecordingPage page;
    Account account;
};

inline AuthSettings stub_settings(const std::string& base_url, const std::filesystem::path& ca) {
    AuthSettings s;
    s.hosted_auth_base_url = base_url;
    s.hosted_auth_api_key = "test-key";
    s.ca_file = ca.string();
    return s;
}

}  // namespace velmora::auth::test
