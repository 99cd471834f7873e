#pragma once
// Status records the library sends to the page. Their JSON forms are fixed:
// the page reads these member names. Value-built forms are key-ordered;
// LocalCoreInitFailure keeps its declared member order. The skip counts,
// attention entries and skip rows are the catalog's own rows.
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "engine/db/scan_skips.hpp"

namespace velmora::library {

using SetAsideCounts = engine::db::ScanSkipCategoryCounts;
using SourceAttention = engine::db::SourceAttention;
using ScanSkipRow = engine::db::ScanSkipRecord;

// Key-ordered page forms; a SourceAttention without last_verified_at leaves
// the member out.
core::Json to_page_json(const SetAsideCounts& c);
core::Json to_page_json(const SourceAttention& a);
core::Json to_page_json(const ScanSkipRow& r);

struct LocalCoreInitFailure {
    std::string error;
    std::string db_path;
    bool recoverable = true;
    std::string code{};  // the failure's code; not part of the record's JSON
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

// A list converts to an array of the elements' page forms, in list order.
template <class R>
core::Json records_to_json(const std::vector<R>& list) {
    core::Json out = core::Json::array();
    for (const auto& r : list) out.push_back(to_page_json(r));
    return out;
}

}  // namespace velmora::library
