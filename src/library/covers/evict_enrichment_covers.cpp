/*
 * Counts the matching albums and then, unless it is a dry run, blanks their cover URL in one
 * UPDATE and announces the change. The count and the UPDATE share the kSelection condition, so a
 * dry run reports on the same rows a real run would clear.
 */
#include "library/covers/evict_enrichment_covers.hpp"

#include <fmt/core.h>

#include "core/log.hpp"
#include "engine/db/library_error.hpp"
#include "library/catalog/catalog_events.hpp"
#include "library/catalog/write_path.hpp"

namespace velmora::library {
namespace {
constexpr const char* kTarget = "velmora_connector_core::local_library::evict_enrichment_covers";
// An album whose artwork_id points at no row also matches, and so does one whose embedded or
// folder artwork has an empty hash. An external row protects its album even without a hash.
constexpr const char* kSelection =
    "cover_art_url IS NOT NULL AND TRIM(cover_art_url) != '' AND (artwork_id IS NULL OR NOT EXISTS ("
    "SELECT 1 FROM artwork aw WHERE aw.id = albums.artwork_id AND ((aw.source IN ('embedded', 'folder') AND "
    "COALESCE(aw.hash, '') <> '') OR aw.source = 'external')))";
}  // namespace

core::OrderedJson EnrichmentCoverEvictionResult::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["success"] = success;
    j["dry_run"] = dry_run;
    j["cleared"] = cleared;
    j["message"] = message;
    return j;
}

core::Result<EnrichmentCoverEvictionResult> evict_enrichment_covers(CatalogWritePath& write_path,
                                                                    CatalogEvents& events, bool dry_run) {
    auto conn = write_path.open_catalog_write_connection();
    if (!conn) return std::unexpected(conn.error());
    auto count = conn->query_int(fmt::format("SELECT COUNT(*) FROM albums WHERE {}", kSelection));
    if (!count) return engine::db::fail_step("evict enrichment count", count.error());
    const std::uint64_t pending = *count < 0 ? 0 : static_cast<std::uint64_t>(*count);
    if (dry_run) {
        VLOG_INFO(kTarget, "[ArtGate] eviction dry_run pending={} (artwork_source=enrichment only)", pending);
        return EnrichmentCoverEvictionResult{
            true, true, pending, fmt::format("{} enrichment-only cover(s) would be cleared", pending)};
    }
    // Nothing to clear ends here, with neither an UPDATE nor a change event.
    if (pending == 0)
        return EnrichmentCoverEvictionResult{true, false, 0, "No enrichment-only covers to clear"};
    // The attempt stamp goes with the URL, so the row no longer says that enrichment was tried.
    // Cleared rows stop matching kSelection, so a repeated run does not count them again.
    auto changed = conn->execute(
        fmt::format("UPDATE albums SET cover_art_url = NULL, enrichment_attempted_at = NULL, updated_at = "
                    "strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE {}",
                    kSelection));
    if (!changed) return engine::db::fail_step("evict enrichment update", changed.error());
    const std::uint64_t n = *changed < 0 ? 0 : static_cast<std::uint64_t>(*changed);
    // Listeners are told after the UPDATE succeeded, and not when it changed no row.
    if (n > 0) events.notify_catalog_changed("evict_enrichment_covers");
    VLOG_INFO(kTarget, "[ArtGate] eviction cleared={} enrichment-only cover_art_url rows", n);
    return EnrichmentCoverEvictionResult{true, false, n,
                                         fmt::format("Cleared {} enrichment-only cover(s)", n)};
}

}  // namespace velmora::library
