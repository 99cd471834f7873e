/*
 * Pins the exact JSON text of the catalog records, so a renamed key, a changed order or a lost
 * null fails a plain string comparison.
 */
#include "library/catalog/local_core_records.hpp"

#include <gtest/gtest.h>

namespace velmora::library {
namespace {

TEST(LocalCoreRecords, JsonFormsAreFixed) {
    struct Case {
        std::string got, want;
    };
    // The pair shows two rules for absent values: a missing label is written as null, while a
    // missing last_verified_at leaves its key out.
    SourceAttention bare{7, std::nullopt, "/music", 1, 2, 3, std::nullopt};
    SourceAttention full{7, "Main", "/music", 0, 0, 0, "2026-01-05T14:22:33+00:00"};
    ScanSkipRow skip{4, std::nullopt, "/m/a.flac", "tag_error", std::nullopt, "tag_error", "t1", "t2"};
    // 4294967295 is the largest unsigned 32-bit number; passed through a signed 32-bit type it
    // would print as -1.
    BulkRetryResult max{4294967295u, 4294967295u, 4294967295u, 1, 2, 4294967295u, 3};
    // Page records print their keys alphabetically, whatever the order of the values here: in the
    // last case the leading 1 is the unreadable count, which prints last.
    const Case cases[] = {
        {to_page_json(SetAsideCounts{}).dump(),
         R"({"other":0,"permission":0,"tag_error":0,"timeout":0,"unreadable":0})"},
        {to_page_json(bare).dump(),
         R"({"file_errors":2,"folder_id":7,"label":null,"missing_files":3,"root_path":"/music","unresolved_skips":1})"},
        {to_page_json(full).dump(),
         R"({"file_errors":0,"folder_id":7,"label":"Main","last_verified_at":"2026-01-05T14:22:33+00:00","missing_files":0,"root_path":"/music","unresolved_skips":0})"},
        {to_page_json(skip).dump(),
         R"({"category":"tag_error","file_path":"/m/a.flac","first_seen_at":"t1","id":4,"last_seen_at":"t2","reason_code":"tag_error","reason_detail":null,"scan_run_id":null})"},
        {max.to_json().dump(),
         R"({"albums_after":4294967295,"drain_errors":2,"drain_processed":1,"relinked_n":3,"tag_error_retried":4294967295,"timeout_retried":4294967295,"total_retried":4294967295})"},
        // Field order, not key order.
        {LocalCoreInitFailure{"zz", "/a", true}.to_json_text(),
         R"({"error":"zz","db_path":"/a","recoverable":true})"},
        {records_to_json(std::vector<SetAsideCounts>{{1, 0, 0, 0, 0}, {}}).dump(),
         R"([{"other":0,"permission":0,"tag_error":0,"timeout":0,"unreadable":1},{"other":0,"permission":0,"tag_error":0,"timeout":0,"unreadable":0}])"},
    };
    // A mismatch does not end the loop, so one run shows each form that changed.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace velmora::library
