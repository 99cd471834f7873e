/*
 * Decides whether the catalog may be written and runs the schema additions before the first write
 * connection is handed out. Writers go through open_catalog_write_connection, which calls
 * library_write_init, and that answers from the flags, the overlay text and the slot.
 * ensure_library_write_path sets up the same state from the engine's overlay. The outcome stays in
 * force until reset_library_write_state clears it.
 */
#include "library/catalog/write_path.hpp"

#include <ctime>

#include <fmt/format.h>

#include "core/json.hpp"
#include "engine/db/catalog_additions.hpp"
#include "engine/db/library_error.hpp"

namespace velmora::library {

namespace {
// A catalog served read-only names its own cause; any other overlay is an
// upgrade that is pending.
std::string overlay_refusal(const std::string& overlay) {
    // With overlay text "abc" the caller sees "library upgrade pending: abc", while a text that
    // starts with the read-only notice passes through unchanged.
    if (overlay.starts_with(kCatalogReadOnlyNotice)) return overlay;
    return fmt::format("library upgrade pending: {}", overlay);
}
}  // namespace

std::string library_rebuilding_error() {
    return core::dump_compact(core::Json{{"code", "library_rebuilding"}, {"message", "Rebuilding library"}});
}

core::Status CatalogWritePath::ensure_catalog_schema_additions() {
    auto db = connector_.open_catalog_connection(false);
    if (!db) return std::unexpected(db.error());
    auto r = engine::db::apply_catalog_schema_additions(*db);
    db->close();
    return r;
}

// Three outcomes: the overlay check itself failed, an overlay is present and writes are refused,
// or there is none and writes may go on.
core::Status CatalogWritePath::require_writable_engine() {
    auto overlay = engine_.ensure_local_core_overlay();
    if (!overlay) return std::unexpected(overlay.error());
    if (*overlay) return core::fail(overlay_refusal(**overlay));
    return {};
}

core::Status CatalogWritePath::prepare_catalog_writes() {
    if (auto r = require_writable_engine(); !r) return r;
    return ensure_catalog_schema_additions();
}

std::optional<std::string> CatalogWritePath::rebuilding_refusal() {
    if (engine_.library_rebuild_active() || engine_.wipe_marker_pending()) return library_rebuilding_error();
    return std::nullopt;
}

// Rebuilding is tested first, so its JSON answer wins when the catalog is also busy at boot.
std::optional<std::string> CatalogWritePath::refusal() {
    if (auto r = rebuilding_refusal()) return r;
    return engine_.boot_catalog_busy();
}

// A poisoned slot keeps its old content and the new outcome is dropped without an error.
void CatalogWritePath::store_slot(Slot s) {
    if (slot_.poisoned()) return;
    auto lk = slot_.lock_or_error();
    if (lk) **lk = std::move(s);
}

core::Status CatalogWritePath::library_write_init() {
    if (auto r = refusal()) return core::fail(*r);
    if (write_init_done_.load()) return {};
    // Read before the slot is locked, because the text has its own lock and the two are not
    // nested.
    if (auto p = library_write_path()) return core::fail(overlay_refusal(*p));
    auto lk = slot_.lock_or_error();
    if (!lk) return engine::db::fail_step("library write init lock poisoned", lk.error());
    // The slot stays locked while the additions run, so concurrent callers wait and then find the
    // result instead of running them again. A failure is stored too: later calls return the same
    // error without a new attempt until the slot is replaced.
    if (std::holds_alternative<NotRun>(**lk)) {
        auto r = prepare_catalog_writes();
        **lk = r ? Slot{Succeeded{}} : Slot{r.error()};
    }
    if (auto* failed = std::get_if<core::Error>(&**lk)) return std::unexpected(*failed);
    // Both flags are set before the ready signal, so a call made in response to it takes the early
    // return above.
    write_init_done_.store(true);
    write_path_configured_.store(true);
    engine_.emit_catalog_ready();
    return {};
}

// On success the caller receives the open connection. The gate is passed on every call, so a
// rebuild that starts later still refuses new connections.
core::Result<Database> CatalogWritePath::open_catalog_write_connection() {
    if (auto r = library_write_init(); !r) return std::unexpected(r.error());
    auto db = connector_.open_catalog_connection(false);
    if (!db) return db;
    if (auto r = engine::db::ensure_artist_image_columns(*db); !r) {
        db->close();
        return std::unexpected(r.error());
    }
    return db;
}

// Success here does not mean that writes are allowed. When an overlay is found it is recorded and
// the call still succeeds; library_write_init then refuses with the recorded text.
core::Status CatalogWritePath::ensure_library_write_path() {
    if (auto r = refusal()) return core::fail(*r);
    if (write_path_configured_.load() || write_init_done_.load()) return {};
    auto overlay = engine_.ensure_local_core_overlay();
    if (!overlay) return std::unexpected(overlay.error());
    if (*overlay) {
        auto st = configure_library_write_path(**overlay);
        // Only a read-only catalog is announced as ready here; with any other overlay the signal
        // is not sent.
        if (overlay->value().starts_with(kCatalogReadOnlyNotice)) engine_.emit_catalog_ready();
        return st;
    }
    // A failure here is not stored, so the next call tries the additions again.
    if (auto r = ensure_catalog_schema_additions(); !r) return r;
    write_init_done_.store(true);
    write_path_configured_.store(true);
    store_slot(Succeeded{});
    engine_.emit_catalog_ready();
    return {};
}

// A poisoned lock reads the same as no overlay text.
std::optional<std::string> CatalogWritePath::library_write_path() {
    if (write_path_.poisoned()) return std::nullopt;
    auto lk = write_path_.lock_or_error();
    if (!lk) return std::nullopt;
    return **lk;
}

void CatalogWritePath::set_library_write_path(std::optional<std::string> text) {
    if (write_path_.poisoned()) return;
    auto lk = write_path_.lock_or_error();
    if (lk) **lk = std::move(text);
}

core::Status CatalogWritePath::configure_library_write_path(const std::string& overlay_path) {
    write_path_configured_.store(true);
    set_library_write_path(overlay_path);
    store_slot(core::Error(overlay_refusal(overlay_path)));
    return {};
}

// Returns everything to the state before the first initialisation, so the next write checks the
// overlay and applies the additions again.
void CatalogWritePath::reset_library_write_state() {
    write_init_done_.store(false);
    write_path_configured_.store(false);
    set_library_write_path(std::nullopt);
    engine_.close_catalog_connections();
    engine_.clear_catalog_ready();
    store_slot(NotRun{});
}

// A passive checkpoint does not wait for readers or writers, so success does not prove that the
// whole log was copied.
core::Status CatalogWritePath::wal_checkpoint_passive() {
    auto db = open_catalog_write_connection();
    if (!db) return std::unexpected(db.error());
    if (auto r = db->execute_batch("PRAGMA wal_checkpoint(PASSIVE);"); !r)
        return engine::db::fail_step("wal_checkpoint(PASSIVE) failed", r.error());
    return {};
}

core::Status CatalogWritePath::set_local_library_health(const std::string& status,
                                                        const std::optional<std::string>& message,
                                                        std::int64_t mapped, std::int64_t unresolved) {
    auto db = open_catalog_write_connection();
    if (!db) return std::unexpected(db.error());
    engine::db::SqlValue msg = message ? engine::db::SqlValue{*message} : engine::db::SqlValue{};
    // The table's row with id 1 is inserted once and overwritten afterwards. Every column is
    // replaced, so a call without a message does not keep the previous one.
    auto r = db->execute(
        "INSERT INTO local_library_health(id, status, message, last_run_at, mapped_legacy_count, "
        "unresolved_legacy_count) VALUES (1, ?1, ?2, ?3, ?4, ?5) ON CONFLICT(id) DO UPDATE SET "
        "status = excluded.status, message = excluded.message, last_run_at = excluded.last_run_at, "
        "mapped_legacy_count = excluded.mapped_legacy_count, unresolved_legacy_count = "
        "excluded.unresolved_legacy_count",
        {status, msg, static_cast<std::int64_t>(std::time(nullptr)), mapped, unresolved});
    if (!r) return engine::db::fail_step("set health status failed", r.error());
    return {};
}

}  // namespace velmora::library
