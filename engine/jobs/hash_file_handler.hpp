#pragma once
// The hash_file job on the parallel drain and the auxiliary drain: the
// worker side hashes the file (read connection, no write), the writer side
// stores the hash in its batch.
#include "engine/db/local_library.hpp"
#include "engine/jobs/scan_job.hpp"
#include "engine/scanner/io_helpers.hpp"
#include "engine/scanner/scanner_timings.hpp"

namespace velmora::engine::jobs {

class HashFileJobHandler final : public JobHandler {
  public:
    // The file is hashed on a thread of `io`.
    HashFileJobHandler(db::LocalLibrary lib, scanner::IoHelpers io, scanner::ScannerTimings t = {})
        : lib_(std::move(lib)), io_(std::move(io)), t_(t) {}
    HandlerResult work(const ScanJob& job) override;
    db::LibStatus persist(db::Database& conn, const ScanJob& job, const JobPayload& payload) override;

  private:
    db::LocalLibrary lib_;
    scanner::IoHelpers io_;
    scanner::ScannerTimings t_;
};

}  // namespace velmora::engine::jobs
