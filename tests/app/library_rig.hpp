#pragma once
// The desktop program's library object over a test support folder, its
// commands bound in a dispatcher, and a page call that waits for the answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "app/desktop_library.hpp"
#include "app/library_engine_services.hpp"
#include "commands/app_handle.hpp"
#include "commands/invocation.hpp"
#include "core/runtime.hpp"
#include "engine/tags/warn_session.hpp"
#include "shell/dispatcher.hpp"
#include "shell/setup_tasks.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

namespace velmora::app::test {

class SilentPage : public commands::AppHandle {
  public:
    void emit(std::string_view, const core::Json&) override {}
    void emit_to(std::string_view, std::string_view, const core::Json&) override {}
};

// Dispatches one command and waits for its answer; an answer that never
// comes fails the test instead of hanging it.
inline commands::Answer page_command(const shell::Dispatcher& dispatcher, commands::AppHandle& app,
                                     std::string name, core::Json payload, std::string window = "main") {
    auto p = std::make_shared<std::promise<commands::Answer>>();
    auto f = p->get_future();
    commands::CommandInvocation inv;
    inv.name = name;
    inv.window_label = std::move(window);
    inv.payload = std::move(payload);
    inv.answer = commands::AnswerChannel([p](commands::Answer a) { p->set_value(std::move(a)); });
    dispatcher.dispatch(app, std::move(inv));
    if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << name << " got no answer within 120 s";
        return commands::Answer::error("no answer");
    }
    return f.get();
}

// A set-up host that keeps nothing and accepts every boot phase.
struct QuietHost : shell::SetupHost {
    shell::SubsystemTable table;
    shell::SubsystemTable& subsystems() override { return table; }
    std::atomic<int> phases{0};
    void keep_thread(std::jthread) override {}
    bool emit_boot_status(commands::AppHandle&, std::string_view, std::string_view) override {
        ++phases;
        return true;
    }
};

// The background service's lock as a test sets it: by default a live
// service elsewhere owns the enrichment worker, so scans start none; a test
// of the worker clears it.
struct FakeServiceLock final : library::EnrichmentOwnerProbe {
    std::atomic<bool> expired{false};
    std::atomic<bool> service_alive{true};
    std::optional<pid_t> lock_pid = ::getpid() + 1;
    bool handoff_latch_raised() override { return false; }
    std::optional<pid_t> read_service_lock_pid() override { return lock_pid; }
    bool is_pid_alive(pid_t) override { return service_alive; }
    bool is_service_pid(pid_t) override { return service_alive; }
    bool session_expired() override { return expired; }
};

struct DesktopLibraryRig {
    explicit DesktopLibraryRig(const velmora::test::TempEnv& env, DesktopLibraryTimings t = {})
        : library(rt, env.support(), io, library_engine_services(artwork), artwork, owner, std::move(t)) {
        library.bind_commands(bindings);
    }
    ~DesktopLibraryRig() { rt.stop(); }
    // Starts the engine and waits until the catalog gate is open.
    void boot() {
        library.start_boot_library_machinery(host, page, nullptr);
        ASSERT_TRUE(
            velmora::test::eventually([&] { return host.phases.load() >= 2; }, std::chrono::seconds(120)));
        // Its last steps write the catalog too (stable ids): a test's own
        // rows written meanwhile met them on a loaded machine.
        ASSERT_TRUE(velmora::test::eventually([&] { return library.boot_machinery_finished(); },
                                              std::chrono::seconds(120)));
    }
    commands::Answer call(std::string name, core::Json payload, std::string window = "main") {
        return page_command(dispatcher, page, std::move(name), std::move(payload), std::move(window));
    }

    core::Runtime rt{"lib-app-rt", 2, 4};
    SilentPage page;
    QuietHost host;
    engine::scanner::HelperThreads io{engine::scanner::kIoHelperThreadName,
                                      engine::scanner::IoHelperTimings{}.stop_wait};
    std::shared_ptr<engine::tags::TagWarningSession> warnings =
        std::make_shared<engine::tags::TagWarningSession>();
    engine::artwork::ArtworkServices artwork{warnings, io};
    FakeServiceLock owner;
    DesktopLibrary library;
    commands::CommandBindings bindings;
    const shell::Dispatcher dispatcher{rt, bindings};
};

}  // namespace velmora::app::test
