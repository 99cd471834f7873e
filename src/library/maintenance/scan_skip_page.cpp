/*
 * Builds the JSON answers for browsing and retrying scan skips. Both functions first bring up the
 * local core and return its error unchanged if that fails, then work on the library of its engine.
 * A page joins the total, the rows and the category summary, and an error in one of these reads
 * replaces the whole answer, so no partial page is returned.
 */
#include "library/maintenance/scan_skip_page.hpp"

#include "engine/db/library_error.hpp"
#include "engine/db/scan_skips.hpp"
#include "library/catalog/local_core.hpp"
#include "library/catalog/local_core_records.hpp"

namespace velmora::library {

core::Result<core::Json> list_scan_skip_page(LocalCore& core, std::uint32_t limit, std::uint32_t offset) {
    auto engine = core.ensure_local_core();
    if (!engine) return std::unexpected(engine.error());
    const auto& lib = (*engine)->library();
    auto total = engine::db::unresolved_scan_skip_count(lib);
    if (!total) return engine::db::fail_step("count scan skips failed", total.error());
    auto rows = engine::db::list_scan_skips(lib, limit, offset);
    if (!rows) return engine::db::fail_step("list scan skips failed", rows.error());
    auto summary = engine::db::scan_skip_category_counts(lib);
    if (!summary) return engine::db::fail_step("scan skip summary failed", summary.error());
    const std::uint64_t returned = rows->size();
    core::Json out = core::Json::object();
    out["skips"] = records_to_json(*rows);
    out["summary"] = to_page_json(*summary);
    out["total"] = *total;
    out["limit"] = limit;
    out["offset"] = offset;
    out["returned"] = returned;
    // The sum is made in 64 bits, so a large offset cannot wrap. With 120 skips, offset 100 and 20
    // rows returned, 120 < 120 is false and paging ends.
    out["has_more"] = returned + offset < *total;
    out["relinked_n"] = core.scan_progress().relinked_file_count();
    return out;
}

// The engine's answer fills both flags, so a skip that was not retried is not reported as waiting
// either.
core::Result<core::Json> retry_scan_skip(LocalCore& core, std::int64_t skip_id) {
    auto engine = core.ensure_local_core();
    if (!engine) return std::unexpected(engine.error());
    auto r = engine::db::retry_scan_skip((*engine)->library(), skip_id);
    if (!r) return std::unexpected(engine::db::as_error(r.error()));
    // The file's read is queued, not run here: the next scan's drain reads it.
    return core::Json{{"retried", *r}, {"skip_id", skip_id}, {"waits_for_next_scan", *r}};
}

}  // namespace velmora::library
