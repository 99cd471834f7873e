#pragma once
// Fixtures of the job queue tests: a real catalog with a walked folder of
// real files, and a job handler written for the tests that "reads" a file's
// size and stages it, so that drains can be compared row for row.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/db/local_library.hpp"
#include "engine/jobs/scan_job.hpp"
#include "engine/scanner/progress.hpp"
#include "support/engine_catalog/engine_catalog.hpp"
#include "support/engine_events.hpp"
#include "support/temp_env.hpp"

namespace velmora::engine::jobs::test {

using velmora::test::Events;

struct Catalog : velmora::test::EngineCatalog {
    // The progress the catalog's walks keep and the drains report to.
    scanner::ScanProgress progress;

    // `files` small audio-named files in folders of ten, walked into the catalog.
    void add_files(int files);
};

// Reads the file's size on the worker; persists {"size":N} as the file's staged tags.
class SizeHandler final : public JobHandler {
  public:
    HandlerResult work(const ScanJob& job) override;
    db::LibStatus persist(db::Database& conn, const ScanJob& job, const JobPayload& payload) override;
    // Called at the start of work (tests block or count there).
    std::function<void(const ScanJob&)> on_work;
    std::atomic<int> calls{0};
};

}  // namespace velmora::engine::jobs::test
