// The background service's entry: answers the version query, or starts the
// text log and the panic hook, takes the single-instance lock, writes its
// pid file and runs until asked to stop.
#include <csignal>
#include <cstdio>
#include <string_view>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/exit_threads.hpp"
#include "app/service_app.hpp"
#include "core/command_line.hpp"
#include "core/log.hpp"
#include "core/panic_hook.hpp"
#include "core/paths.hpp"
#include "core/private_folders.hpp"
#include "core/process_exit.hpp"
#include "core/text_log.hpp"
#include "core/version.hpp"
#include "daemon/service_source.hpp"
#include "daemon/service_watch.hpp"
#include "service/service_instance_lock.hpp"
#include "service/service_lockfile.hpp"

#include <unistd.h>

namespace {

constexpr const char* kServiceTarget = "velmora_service";

constexpr std::string_view kUsage =
    "Usage: velmora-service [OPTION...]\n"
    "The Velmora background service, started by the Velmora desktop program.\n"
    "\n"
    "  -h, --help       show this help and exit\n"
    "  -V, --version    show the version and exit\n";

int answer_version() {
    std::string line = "velmora-service " + std::string(velmora::core::kVelmoraVersion) + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

// The start-up steps before the task runtime wait on timers of their own.
template <class T>
T run_on_main(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return result.get();
}

}  // namespace

int main(int argc, char** argv) {
    if (auto answered = velmora::core::answer_command_line(
            argc, argv, {.program = "velmora-service", .usage = kUsage, .answer_version = answer_version}))
        return *answered;

    // Stop requests are taken synchronously by the main thread; block them
    // before any other thread exists so that every thread inherits the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    using namespace velmora;
    using namespace velmora::core;
    // Before anything is created: the folders and every file in them are private.
    // A refused folder gets no log file: the line goes to the standard error.
    auto private_folders = make_support_folders_private();
    if (!private_folders) {
        VLOG_ERROR(kServiceTarget, "[Service] {}", private_folders.error().text());
        return 1;
    }
    init_logging(logs_dir(), kLogBaseName, LogRole::Service, false);
    for (const auto& warning : *private_folders) VLOG_WARN(kServiceTarget, "{}", warning);
    remove_stale_support_temp_files();
    install_panic_hook();
    if (daemon::retire_orphaned_service(current_exe())) return 0;
    VLOG_INFO(kServiceTarget, "[Service] Velmora v{} ({})", kVelmoraVersion, VELMORA_COMMIT);
    VLOG_INFO(kServiceTarget, "[Service] Background service pid={}", static_cast<long>(::getpid()));

    auto acquired = run_on_main(service::acquire_service_instance_lock());
    if (auto* status = std::get_if<int>(&acquired)) std::_Exit(*status);
    // Held until the process ends.
    auto& lock = std::get<service::ServiceInstanceLock>(acquired);
    (void)lock;
    {
        daemon::ServiceWatch watch;
        run_on_main(service::terminate_stale_service_instance(watch));
    }
    if (auto st = service::write_service_lockfile(); !st)
        VLOG_ERROR(kServiceTarget, "[Service] failed to write lockfile: {}", st.error().message);
    {
        app::ServiceApp app(VELMORA_COMMIT);
        app.run(stop);
    }
    service::remove_service_lockfile();
    VLOG_INFO(kServiceTarget, "[Service] shutdown complete");
    record_process_exit(ExitReason::ServiceNormalShutdown, "run_service_returned");
    app::write_threads_at_exit();
    std::_Exit(0);
}
