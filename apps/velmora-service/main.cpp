// The background service's entry: answers the version query, or starts the
// text log and the panic hook and runs until asked to stop.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "app/exit_threads.hpp"
#include "app/service_app.hpp"
#include "core/log.hpp"
#include "core/panic_hook.hpp"
#include "core/paths.hpp"
#include "core/process_exit.hpp"
#include "core/text_log.hpp"
#include "core/version.hpp"

#include <unistd.h>

namespace {

constexpr const char* kServiceTarget = "velmora_service";

int answer_version() {
    std::string line = "velmora-service " + std::string(velmora::core::kVelmoraVersion) + "\n";
    std::fputs(line.c_str(), stdout);
    std::fputs(line.c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i)
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0)
            return answer_version();

    // Stop requests are taken synchronously by the main thread; block them
    // before any other thread exists so that every thread inherits the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    using namespace velmora::core;
    init_logging(logs_dir(), kLogBaseName, LogRole::Service, false);
    install_panic_hook();
    VLOG_INFO(kServiceTarget, "[Service] Velmora v{} ({})", velmora::core::kVelmoraVersion, VELMORA_COMMIT);
    VLOG_INFO(kServiceTarget, "[Service] Background service pid={}", static_cast<long>(::getpid()));
    {
        velmora::app::ServiceApp app;
        app.run();
    }
    VLOG_INFO(kServiceTarget, "[Service] shutdown complete");
    record_process_exit(ExitReason::ServiceNormalShutdown, "run_service_returned");
    velmora::app::write_threads_at_exit();
    std::_Exit(0);
}
