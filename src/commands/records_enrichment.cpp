#include "commands/records_enrichment.hpp"

namespace velmora::commands {

core::Result<MirrorSearchResponse> MirrorSearchResponse::from_json(const core::Json& v) {
    auto rr = core::RecordReader::open(v, "struct MirrorSearchResponse",
                                       {"success", "error", "results", "artists", "releases"}, 0);
    if (!rr) return std::unexpected(rr.error());
    MirrorSearchResponse out;
    VELMORA_TRY_ASSIGN(out.success, rr->optional<bool>("success"));
    VELMORA_TRY_ASSIGN(out.error, rr->optional<std::string>("error"));
    VELMORA_TRY_ASSIGN(out.results, rr->optional<core::Json>("results"));
    VELMORA_TRY_ASSIGN(out.artists, rr->optional<core::Json>("artists"));
    VELMORA_TRY_ASSIGN(out.releases, rr->optional<core::Json>("releases"));
    return out;
}
core::Result<MirrorSearchResponse> MirrorSearchResponse::from_text(std::string_view text) {
    return record_from_text<MirrorSearchResponse>(text);
}

core::Result<WikiSummaryResponse> WikiSummaryResponse::from_json(const core::Json& v) {
    auto rr =
        core::RecordReader::open(v, "struct WikiSummaryResponse", {"type", "description", "extract"}, 0);
    if (!rr) return std::unexpected(rr.error());
    WikiSummaryResponse out;
    VELMORA_TRY_ASSIGN(out.type, rr->optional<std::string>("type"));
    VELMORA_TRY_ASSIGN(out.description, rr->optional<std::string>("description"));
    VELMORA_TRY_ASSIGN(out.extract, rr->optional<std::string>("extract"));
    return out;
}
core::Result<WikiSummaryResponse> WikiSummaryResponse::from_text(std::string_view text) {
    return record_from_text<WikiSummaryResponse>(text);
}

core::Result<PollRequest> PollRequest::from_json(const core::Json& v) {
    auto rr = core::RecordReader::open(v, "struct PollRequest", {"request_id", "user_id"});
    if (!rr) return std::unexpected(rr.error());
    PollRequest out;
    VELMORA_TRY_ASSIGN(out.request_id, rr->required<std::string>("request_id"));
    VELMORA_TRY_ASSIGN(out.user_id, rr->required<std::string>("user_id"));
    return out;
}

core::Result<PollResponse> PollResponse::from_json(const core::Json& v) {
    auto rr = core::RecordReader::open(v, "struct PollResponse", {"pending_request"}, 0);
    if (!rr) return std::unexpected(rr.error());
    PollResponse out;
    VELMORA_TRY_ASSIGN(out.pending_request, rr->optional<PollRequest>("pending_request"));
    return out;
}
core::Result<PollResponse> PollResponse::from_text(std::string_view text) {
    return record_from_text<PollResponse>(text);
}

}  // namespace velmora::commands
