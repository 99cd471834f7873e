/*
 * Converts catalog status records into the JSON sent to the page, copying stored values without
 * computing or checking them. The choice of helper decides how a missing value appears, and the
 * choice of JSON type decides the member order.
 */
#include "library/catalog/local_core_records.hpp"

namespace velmora::library {

core::Json to_page_json(const SetAsideCounts& c) {
    return core::Json{{"unreadable", c.unreadable},
                      {"tag_error", c.tag_error},
                      {"timeout", c.timeout},
                      {"permission", c.permission},
                      {"other", c.other}};
}

core::Json to_page_json(const SourceAttention& a) {
    core::Json j = core::Json::object();
    j["folder_id"] = a.folder_id;
    core::put_nullable(j, "label", a.label);
    j["root_path"] = a.root_path;
    j["unresolved_skips"] = a.unresolved_skips;
    j["file_errors"] = a.file_errors;
    j["missing_files"] = a.missing_files;
    // A missing time drops the member altogether, so the reader has to test for its presence.
    core::put_optional(j, "last_verified_at", a.last_verified_at);
    return j;
}

core::Json to_page_json(const ScanSkipRow& r) {
    core::Json j = core::Json::object();
    j["id"] = r.id;
    core::put_nullable(j, "scan_run_id", r.scan_run_id);
    j["file_path"] = r.file_path;
    j["reason_code"] = r.reason_code;
    core::put_nullable(j, "reason_detail", r.reason_detail);
    j["category"] = r.category;
    j["first_seen_at"] = r.first_seen_at;
    j["last_seen_at"] = r.last_seen_at;
    return j;
}

// Members appear in the order of these assignments, so moving a line changes the text that
// to_json_text produces.
core::OrderedJson LocalCoreInitFailure::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["error"] = error;
    j["db_path"] = db_path;
    j["recoverable"] = recoverable;
    return j;
}

// Built from to_json, so the text and the object form cannot drift apart.
std::string LocalCoreInitFailure::to_json_text() const {
    return core::dump_compact(to_json());
}

// total_retried is copied from the record, not added up here from the two retry counts.
core::Json BulkRetryResult::to_json() const {
    return core::Json{{"timeout_retried", timeout_retried},
                      {"tag_error_retried", tag_error_retried},
                      {"total_retried", total_retried},
                      {"drain_processed", drain_processed},
                      {"drain_errors", drain_errors},
                      {"albums_after", albums_after},
                      {"relinked_n", relinked_n}};
}

}  // namespace velmora::library
