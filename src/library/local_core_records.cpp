/*
 * Turns the library's record structs into JSON objects, copying the fields under their own names
 * without checking them or deriving new values.
 */
#include "library/local_core_records.hpp"

namespace velmora::library {

// No total is written; a reader that wants one adds the five counts.
core::Json SetAsideCounts::to_json() const {
    return core::Json{{"unreadable", unreadable},
                      {"tag_error", tag_error},
                      {"timeout", timeout},
                      {"permission", permission},
                      {"other", other}};
}

// label goes through put_nullable and last_verified_at through put_optional; keep each with its
// own helper, as readers may depend on how an absent value appears.
core::Json SourceAttention::to_json() const {
    core::Json j = core::Json::object();
    j["folder_id"] = folder_id;
    core::put_nullable(j, "label", label);
    j["root_path"] = root_path;
    j["unresolved_skips"] = unresolved_skips;
    j["file_errors"] = file_errors;
    j["missing_files"] = missing_files;
    core::put_optional(j, "last_verified_at", last_verified_at);
    return j;
}

core::Json ScanSkipRow::to_json() const {
    core::Json j = core::Json::object();
    j["id"] = id;
    core::put_nullable(j, "scan_run_id", scan_run_id);
    j["file_path"] = file_path;
    j["reason_code"] = reason_code;
    core::put_nullable(j, "reason_detail", reason_detail);
    j["category"] = category;
    j["first_seen_at"] = first_seen_at;
    j["last_seen_at"] = last_seen_at;
    return j;
}

core::OrderedJson LocalCoreInitFailure::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["error"] = error;
    j["db_path"] = db_path;
    j["recoverable"] = recoverable;
    return j;
}

// Built from to_json, so a field added there reaches the text as well.
std::string LocalCoreInitFailure::to_json_text() const {
    return core::dump_compact(to_json());
}

// total_retried is copied, not summed: with timeout_retried 3 and tag_error_retried 2 it reads 5
// only if whoever filled the struct set it so.
core::Json BulkRetryResult::to_json() const {
    return core::Json{{"timeout_retried", timeout_retried},   {"tag_error_retried", tag_error_retried},
                      {"total_retried", total_retried},       {"drain_processed", drain_processed},
                      {"drain_errors", drain_errors},         {"albums_after", albums_after},
                      {"relinked_n", relinked_n}};
}

}  // namespace velmora::library
