#pragma once
// Fixtures of the scanner tests: captured engine events, a real catalog in a
// TempEnv, folder trees and FIFOs that stand for a share that never answers.
#include <sys/stat.h>
#include "support/engine_events.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engine_event.hpp"
#include "engine/db/local_library.hpp"
#include "engine/scanner/io_helpers.hpp"
#include "engine/scanner/progress.hpp"
#include "support/engine_catalog/engine_catalog.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"

namespace velmora::engine::scanner::test {

using velmora::test::CapturedEvent;
using velmora::test::Events;

// A migrated catalog under a fresh TempEnv with one library folder.
struct Catalog : velmora::test::EngineCatalog {
    // What the catalog's walks keep their progress in.
    ScanProgress progress;

    explicit Catalog(std::chrono::milliseconds busy_timeout = std::chrono::milliseconds(15'000))
        : EngineCatalog(busy_timeout) {}
    // Inserts a running scan_runs row; its id.
    std::int64_t begin_run() const;
    // Marks every job done and stages every present file, as a drained scan leaves it.
    void simulate_drain() const;
};

void write_file(const std::filesystem::path& p, std::string_view content = "data");
// Sets a path's modification time (seconds since the epoch plus nanoseconds).
void set_mtime(const std::filesystem::path& p, std::int64_t sec, long nsec = 0);
// A FIFO: opening it for reading blocks until a writer comes.
std::filesystem::path make_fifo(const std::filesystem::path& p);
// Lets every reader blocked on the FIFO go (a non-blocking writer opens and closes it).
void release_fifo(const std::filesystem::path& p);
using velmora::test::run_command;
// Root lists every directory, so a permission case proves nothing as root:
// run as root, this runs the current test again in a child process as the
// unprivileged user `nobody` (setpriv), checks that it ran and passed, and
// answers true; otherwise it answers false and the caller runs the body.
bool rerun_as_nobody();

}  // namespace velmora::engine::scanner::test
