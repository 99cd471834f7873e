#pragma once
// The desktop program's library object over a test support folder, its
// commands bound in a dispatcher, and a page call that waits for the answer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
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

struct DesktopLibraryRig {
    explicit DesktopLibraryRig(const velmora::test::TempEnv& env, DesktopLibraryTimings t = {})
        : library(rt, env.support(), io, library_engine_services(artwork), artwork, std::move(t)) {
        library.bind_commands(bindings);
    }
    ~DesktopLibraryRig() { rt.stop(); }
    // Starts the engine and waits until the catalog gate is open.
    void boot() {
        library.start_boot_library_machinery(host, page, nullptr);
        ASSERT_TRUE(
            velmora::test::eventually([&] { return host.phases.load() >= 2; }, std::chrono::seconds(120)));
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
    DesktopLibrary library;
    commands::CommandBindings bindings;
    const shell::Dispatcher dispatcher{rt, bindings};
};

}  // namespace velmora::app::test
