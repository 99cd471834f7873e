#pragma once
// The enrichment worker's view of the program: the outside services' addresses
// from the environment, and who owns the worker (the background service's
// lock and process, the hand-off latch, the account's session).
#include "library/enrichment/enrichment_support.hpp"
#include "library/enrichment/enrichment_worker.hpp"

namespace velmora::daemon {
class ServiceWatch;
}
namespace velmora::auth {
class Account;
}

namespace velmora::app {

// VELMORA_ENRICHMENT_MIRROR_URL (default: the API origin's mirror search),
// VELMORA_STREAMING_CATALOG_URL, VELMORA_STREAMING_APP_ID,
// VELMORA_WIKIPEDIA_SUMMARY_URL, VELMORA_COVER_ARCHIVE_URL; in testing builds
// VELMORA_ENRICHMENT_CA_FILE.
library::EnrichmentSettings enrichment_settings_from_environment();

// Built before the members it reads, which it asks only once a scan has run.
class EnrichmentOwnership final : public library::EnrichmentOwnerProbe {
  public:
    EnrichmentOwnership(daemon::ServiceWatch& watch, auth::Account& account)
        : watch_(watch), account_(account) {}
    bool handoff_latch_raised() override;
    std::optional<pid_t> read_service_lock_pid() override;
    bool is_pid_alive(pid_t pid) override;
    bool is_service_pid(pid_t pid) override;
    bool session_expired() override;

  private:
    daemon::ServiceWatch& watch_;
    auth::Account& account_;
};

}  // namespace velmora::app
