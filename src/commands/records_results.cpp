#include "commands/records_results.hpp"

namespace velmora::commands {

namespace {
// Fills either form: the order of insertion is kept by OrderedJson and
// replaced by key order in Json.
template <class J>
J status_detail(const StatusDetail& s) {
    J j = J::object();
    j["status"] = s.status;
    core::put_optional(j, "detail", s.detail);
    return j;
}

template <class J>
J local_file_play(const LocalFilePlayResult& r) {
    J j = J::object();
    j["success"] = r.success;
    j["proxyUrl"] = r.proxy_url;
    j["transport"] = r.transport;
    if (r.set_av_transport_uri) j["setAvTransportUri"] = status_detail<J>(*r.set_av_transport_uri);
    core::put_optional(j, "streamHost", r.stream_host);
    core::put_optional(j, "error", r.error);
    return j;
}

template <class J>
J renderer_command(const RendererCommandResult& r) {
    J j = J::object();
    j["renderer_id"] = r.renderer_id;
    j["success"] = r.success;
    core::put_nullable(j, "error", r.error);
    return j;
}

template <class J>
J wipe_response(const WipeRequestResponse& r) {
    J j = J::object();
    j["status"] = r.status;
    j["requestId"] = r.request_id;
    j["scope"] = r.scope;
    j["message"] = r.message;
    return j;
}
}  // namespace

core::OrderedJson StatusDetail::to_json() const {
    return status_detail<core::OrderedJson>(*this);
}
core::Json StatusDetail::to_value() const {
    return status_detail<core::Json>(*this);
}
core::OrderedJson LocalFilePlayResult::to_json() const {
    return local_file_play<core::OrderedJson>(*this);
}
core::Json LocalFilePlayResult::to_value() const {
    return local_file_play<core::Json>(*this);
}
core::OrderedJson RendererCommandResult::to_json() const {
    return renderer_command<core::OrderedJson>(*this);
}
core::Json RendererCommandResult::to_value() const {
    return renderer_command<core::Json>(*this);
}
core::OrderedJson WipeRequestResponse::to_json() const {
    return wipe_response<core::OrderedJson>(*this);
}
core::Json WipeRequestResponse::to_value() const {
    return wipe_response<core::Json>(*this);
}

core::OrderedJson renderer_command_results_json(const std::vector<RendererCommandResult>& results) {
    core::OrderedJson a = core::OrderedJson::array();
    for (const auto& r : results) a.push_back(r.to_json());
    return a;
}

core::Json SourceStall::to_value() const {
    core::Json j = core::Json::object();
    j["source_id"] = source_id;
    j["stall_count"] = stall_count;
    core::put_nullable(j, "message", message);
    j["backoff_remaining_secs"] = backoff_remaining_secs;
    return j;
}

}  // namespace velmora::commands
