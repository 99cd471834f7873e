#pragma once
// For benchmarks of the library: a live background service elsewhere owns
// the enrichment worker, so no enrichment runs beside what is measured.
#include <unistd.h>

#include <optional>

#include "library/enrichment/enrichment_worker.hpp"

namespace velmora::bench {

struct EnrichmentElsewhere final : library::EnrichmentOwnerProbe {
    bool handoff_latch_raised() override { return true; }
    std::optional<pid_t> read_service_lock_pid() override { return ::getpid() + 1; }
    bool is_pid_alive(pid_t) override { return true; }
    bool is_service_pid(pid_t) override { return true; }
    bool session_expired() override { return false; }
};

}  // namespace velmora::bench
