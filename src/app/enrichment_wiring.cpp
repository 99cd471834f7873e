#include "app/enrichment_wiring.hpp"

#include <cstdlib>
#include <string>

#include "auth/account.hpp"
#include "context/application_context.hpp"
#include "daemon/service_watch.hpp"

namespace velmora::app {

namespace {
void from_env(std::string& value, const char* name) {
    if (const char* v = std::getenv(name); v && *v) value = v;
}
}  // namespace

library::EnrichmentSettings enrichment_settings_from_environment() {
    library::EnrichmentSettings s;
    std::string origin = context::configured_api_origin();
    while (origin.ends_with('/')) origin.pop_back();
    if (!origin.empty()) s.mirror_endpoint = origin + "/api/mirror/search";
    from_env(s.mirror_endpoint, "VELMORA_ENRICHMENT_MIRROR_URL");
    from_env(s.streaming_endpoint, "VELMORA_STREAMING_CATALOG_URL");
    from_env(s.streaming_app_id, "VELMORA_STREAMING_APP_ID");
    from_env(s.wiki_endpoint, "VELMORA_WIKIPEDIA_SUMMARY_URL");
    from_env(s.cover_archive_endpoint, "VELMORA_COVER_ARCHIVE_URL");
#ifdef VELMORA_TESTING_BUILD
    from_env(s.ca_file, "VELMORA_ENRICHMENT_CA_FILE");
#endif
    return s;
}

bool EnrichmentOwnership::handoff_latch_raised() {
    return watch_.handoff_latch().active();
}
std::optional<pid_t> EnrichmentOwnership::read_service_lock_pid() {
    return watch_.read_service_lock_pid();
}
bool EnrichmentOwnership::is_pid_alive(pid_t pid) {
    return watch_.is_pid_alive(pid);
}
bool EnrichmentOwnership::is_service_pid(pid_t pid) {
    return watch_.is_service_pid(pid);
}
bool EnrichmentOwnership::session_expired() {
    return account_.session().session_expired();
}

}  // namespace velmora::app
