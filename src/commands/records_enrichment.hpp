#pragma once
// Answers of outside services, read only: the metadata mirror search, the
// encyclopedia page summary and the fleet-diagnostics poll. Each names only
// the members it uses; others are skipped.
#include <optional>
#include <string>
#include <string_view>

#include "commands/records_common.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::commands {

struct MirrorSearchResponse {
    std::optional<bool> success;  // absent is kept apart from true and false
    std::optional<std::string> error;
    std::optional<core::Json> results;  // generic JSON, handed on as it came
    std::optional<core::Json> artists;
    std::optional<core::Json> releases;

    static core::Result<MirrorSearchResponse> from_json(const core::Json& v);
    static core::Result<MirrorSearchResponse> from_text(std::string_view text);
};

struct WikiSummaryResponse {
    std::optional<std::string> type;
    std::optional<std::string> description;
    std::optional<std::string> extract;

    static core::Result<WikiSummaryResponse> from_json(const core::Json& v);
    static core::Result<WikiSummaryResponse> from_text(std::string_view text);
};

struct PollRequest {
    std::string request_id;
    std::string user_id;

    static core::Result<PollRequest> from_json(const core::Json& v);
};

struct PollResponse {
    std::optional<PollRequest> pending_request;  // absent when nothing is pending

    static core::Result<PollResponse> from_json(const core::Json& v);
    static core::Result<PollResponse> from_text(std::string_view text);
};

}  // namespace velmora::commands

VELMORA_RECORD_DECODE(velmora::commands::PollRequest)
