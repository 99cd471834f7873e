#pragma once
// Status records the library sends to the page. Their JSON forms are fixed:
// the page reads these member names. Value-built forms are key-ordered;
// LocalCoreInitFailure keeps its declared member order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace velmora::library {

struct SetAsideCounts {
    std::uint64_t unreadable = 0;
    std::uint64_t tag_error = 0;
    std::uint64_t timeout = 0;
    std::uint64_t permission = 0;
    std::uint64_t other = 0;
    core::Json to_json() const;
};

struct SourceAttention {
    std::int64_t folder_id = 0;
    std::optional<std::string> label;
    std::string root_path;
    std::int64_t unresolved_skips = 0;
    std::int64_t file_errors = 0;
    std::int64_t missing_files = 0;
    std::optional<std::string> last_verified_at;
    core::Json to_json() const;
};

struct ScanSkipRow {
    std::int64_t id = 0;
    std::optional<std::int64_t> scan_run_id;
    std::string file_path;
    std::string reason_code;
    std::optional<std::string> reason_detail;
    std::string category;
    std::string first_seen_at;
    std::string last_seen_at;
    core::Json to_json() const;
};

struct LocalCoreInitFailure {
    std::string error;
    std::string db_path;
    bool recoverable = true;
    core::OrderedJson to_json() const;
    std::string to_json_text() const;
    bool operator==(const LocalCoreInitFailure&) const = default;
};

struct BulkRetryResult {
    std::uint32_t timeout_retried = 0;
    std::uint32_t tag_error_retried = 0;
    std::uint32_t total_retried = 0;
    std::uint64_t drain_processed = 0;
    std::uint64_t drain_errors = 0;
    std::uint32_t albums_after = 0;
    std::uint64_t relinked_n = 0;
    core::Json to_json() const;
};

// A list converts to an array of the elements' forms, in list order.
template <class R>
auto records_to_json(const std::vector<R>& list) {
    using J = decltype(list.front().to_json());
    J out = J::array();
    for (const auto& r : list) out.push_back(r.to_json());
    return out;
}

}  // namespace velmora::library
