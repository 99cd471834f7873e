#pragma once
// The library's side of the maker's cloud: before a scan, how many tracks
// the cloud holds for each source (a source it knows nothing about is
// scanned in full); after a scan, and on the page's request for one source,
// a reconcile that sends the cloud the audio files found, whose reply the
// page receives as "library://reconcile-result". Requests carry the saved
// access token and have time limits.
//
// Owned by the desktop library; post-scan runs go one at a time on this
// object's own thread, joined by stop().
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/elastic_pool.hpp"
#include "core/error.hpp"
#include "core/event_sink.hpp"
#include "core/json.hpp"
#include "library/scan/app_scanner.hpp"

namespace velmora::app {

struct CloudLibrarySettings {
    std::string api_base_url;  // an https origin
    std::string ca_file;       // extra trust anchor (tests)
    std::chrono::milliseconds summary_timeout{10000};
    std::chrono::milliseconds manual_timeout{60000};
    std::chrono::milliseconds auto_timeout{30000};

    // The deployment's API origin (VELMORA_CLOUD_API_BASE_URL over it; in
    // testing builds VELMORA_CLOUD_CA_FILE adds a trust anchor).
    static CloudLibrarySettings from_deployment();
};

// The saved access token; one shorter than 4 characters counts as none.
std::optional<std::string> cloud_access_token();

// Audio files under `root` (links not followed, unreadable parts skipped),
// as path texts (case kept), in walk order.
std::vector<std::string> collect_source_audio_paths(const std::string& root);

class CloudLibrary final : public library::ScanAccount {
  public:
    explicit CloudLibrary(CloudLibrarySettings settings) : settings_(std::move(settings)) {}
    ~CloudLibrary() { stop(); }

    // ScanAccount: the saved token, and the cloud's track count of a source
    // (none when the cloud could not be asked: the source is then scanned in full).
    bool has_sign_in_token() override;
    std::optional<std::uint64_t> cloud_track_count(const std::string& source_id) override;

    // The cloud's reply for one source, also emitted to the page.
    core::Result<core::Json> reconcile_source_manual(const std::string& source_id,
                                                     const std::string& source_path,
                                                     library::SourceAccessCheck& access,
                                                     core::EventSink& events);
    // After a scan: one reconcile per scanned source not skipped, in the
    // map's order, one at a time; returns at once. `events` outlives stop().
    void start_post_scan_reconcile(std::vector<std::string> skipped,
                                   std::map<std::string, std::vector<std::string>> paths,
                                   core::EventSink& events);
    void post_scan_reconcile_task(const std::vector<std::string>& skipped,
                                  const std::map<std::string, std::vector<std::string>>& paths,
                                  core::EventSink& events);
    // Ends a post-scan run at its current request.
    void stop() {
        stopping_.store(true);
        pool_.stop();
    }

  private:
    CloudLibrarySettings settings_;
    std::atomic<bool> stopping_{false};
    core::ElasticPool pool_{"cloud-reconcile", 0, 1};
};

}  // namespace velmora::app
