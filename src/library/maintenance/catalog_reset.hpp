#pragma once
// The catalog reset: hand the scope to the wipe-marker lifecycle, announce
// the reset and start its thread; on that thread, restart the engine so the
// marker executes and wait until the fresh catalog is ready and empty.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/json.hpp"
#include "library/catalog/catalog_services.hpp"
#include "library/read/catalog_queries.hpp"

namespace velmora::library {

struct CatalogResetTimings {
    std::chrono::seconds deadline{28};
    std::chrono::milliseconds marker_poll{100};
    std::chrono::milliseconds service_confirm{400};
    std::chrono::milliseconds service_retry{150};
    std::chrono::milliseconds not_ready_retry{200};
};

// WipeScope as the marker lifecycle names it.
struct ResetScope {
    enum Kind { FullWipe, RemoveAll, RemoveSource } kind = FullWipe;
    std::string source_id;
};

struct WipeRequestResponse {
    std::string status, request_id, scope, message;
    core::Json to_json() const;
};

struct CatalogDeleteCountsValue {
    std::int64_t catalog_version = 1;  // the five counts are always 0 here
    core::Json to_json() const;
};

// The marker lifecycle, engine restart and service probes the reset uses.
class CatalogResetHost {
  public:
    virtual ~CatalogResetHost() = default;
    struct NewRequest {
        WipeRequestResponse response;
    };
    struct Coalesced {
        WipeRequestResponse response;
    };
    virtual core::Result<std::variant<NewRequest, Coalesced>> request_catalog_reset(
        const ResetScope& scope) = 0;
    virtual void emit(std::string_view event, const core::Json& payload) = 0;
    // Starts the (unnamed, joined by its owner) reset thread.
    virtual void start_reset_thread(const std::string& request_id, const ResetScope& scope) = 0;
    virtual void release_local_core() = 0;
    virtual core::Status restart_engine_for_wipe_marker() = 0;
    virtual bool wipe_marker_pending() = 0;
    virtual std::optional<int> read_service_lock_pid() = 0;
    virtual bool is_pid_alive(int pid) = 0;
    virtual std::optional<int> wait_for_service_lockfile(std::chrono::milliseconds deadline) = 0;
    virtual core::Status ensure_library_write_path() = 0;
    virtual core::Result<CatalogStats> read_catalog_counts() = 0;
    virtual core::Result<std::int64_t> read_catalog_version() = 0;
    virtual core::Result<std::vector<LibrarySourceEntry>> load_library_sources() = 0;
    virtual void sleep_for(std::chrono::milliseconds d) = 0;
    virtual std::chrono::steady_clock::time_point now() = 0;
};

core::Result<WipeRequestResponse> begin_catalog_reset(CatalogResetHost& host, const ResetScope& scope);
core::Result<CatalogDeleteCountsValue> wait_catalog_ready_after_marker(CatalogResetHost& host,
                                                                       const ResetScope& scope,
                                                                       const CatalogResetTimings& t = {});

}  // namespace velmora::library
