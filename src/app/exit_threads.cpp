/*
 * In testing builds, writes the name of each thread the process still has to a file chosen by the
 * environment; in other builds the function does nothing.
 */
#include "app/exit_threads.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/log.hpp"

namespace velmora::app {

void write_threads_at_exit() noexcept {
#ifdef VELMORA_TESTING_BUILD
    // The function is noexcept, so an exception leaving it would terminate the process.
    try {
        const char* path = std::getenv("VELMORA_TEST_EXIT_THREADS");
        if (!path || !*path) return;
        std::ofstream out(path, std::ios::trunc);
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            // A thread that ends after being listed fails to open here without throwing and leaves
            // an empty line.
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            out << name << '\n';
        }
    } catch (...) {
        // The thread list is a best-effort note at exit: what was read is kept.
        VLOG_DEBUG("velmora_connector_core::exit",
                   "[exit] thread list read threw; the names read so far are kept");
    }
#endif
}

}  // namespace velmora::app
