#pragma once
// Smaller command results and event payloads: playing a local file, the
// per-renderer outcome of a multi-room command, a stalled library source
// and the answer to a catalog wipe request. to_json() is the text form (keys
// in declared order); to_value() the value form embedded in larger answers
// (keys in ascending order). Omission rules are the same in both.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace velmora::commands {

struct StatusDetail {
    std::string status;                 // e.g. "ok"
    std::optional<std::string> detail;  // left out when absent

    core::OrderedJson to_json() const;
    core::Json to_value() const;
};

struct LocalFilePlayResult {
    bool success = false;
    std::string proxy_url;  // `proxyUrl`, may be empty
    std::string transport;  // "UPnP/AVTransport", "RAAT", "Bluesound", "ALSA Exclusive"
    std::optional<StatusDetail> set_av_transport_uri;  // `setAvTransportUri`, left out when absent
    std::optional<std::string> stream_host;            // `streamHost`, left out when absent
    std::optional<std::string> error;                  // left out when absent

    core::OrderedJson to_json() const;
    core::Json to_value() const;
};

struct RendererCommandResult {
    std::string renderer_id;
    bool success = false;
    std::optional<std::string> error;  // null when none

    core::OrderedJson to_json() const;
    core::Json to_value() const;
};
core::OrderedJson renderer_command_results_json(const std::vector<RendererCommandResult>& results);

// Value form only.
struct SourceStall {
    std::string source_id;
    std::uint32_t stall_count = 0;
    std::optional<std::string> message;  // null when none
    std::uint64_t backoff_remaining_secs = 0;

    core::Json to_value() const;
};

struct WipeRequestResponse {
    std::string status;      // e.g. "restarting_library"
    std::string request_id;  // `requestId`
    std::string scope;       // "full_wipe", "remove_all" or "remove_source"
    std::string message;

    core::OrderedJson to_json() const;
    core::Json to_value() const;
};

}  // namespace velmora::commands
