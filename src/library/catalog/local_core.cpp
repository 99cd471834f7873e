/*
 * Keeps one catalog engine in a locked slot and decides how it comes up: ready, read-only with a
 * message for the user, or failed with a remembered record. An ensure call on an empty slot runs
 * init_steps, which handles a wipe marker, a stale migration lock, legacy data and an aborted
 * migration before it opens the catalog. A failed open is sorted by cause: an unwritable but
 * current catalog is served for reading, a migration or schema fault goes through retry, heal and
 * rebuild, and other errors fail. Later calls get the stored state until a release or reset
 * empties the slot. Code that runs inside initialisation must not take the slot lock again.
 */
#include "library/catalog/local_core.hpp"

#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "core/boot_timing.hpp"
#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "engine/db/connection.hpp"
#include "engine/db/library_error.hpp"
#include "engine/db/migration_lock.hpp"
#include "engine/db/migration_state.hpp"
#include "engine/db/scan_skips.hpp"
#include "library/catalog/catalog_events.hpp"
#include "library/catalog/catalog_rebuild.hpp"
#include "library/catalog/enrichment_reclaim.hpp"
#include "library/catalog/write_path.hpp"

namespace fs = std::filesystem;

namespace velmora::library {
namespace {
constexpr const char* kTarget = "velmora_connector_core::local_core_adapter";
constexpr const char* kPoisoned = "local-core state lock poisoned: {}";

// Matched as case-sensitive substrings anywhere in the message, so a short marker such as "schema"
// catches a wide range of SQLite errors. Adding an entry here widens the set of open failures that
// may end in a catalog rebuild.
constexpr std::array<std::string_view, 7> kMigrationMarkers = {"database migration failed",
                                                               "migration 015",
                                                               "rebuild albums without title/artist unique",
                                                               "no such column",
                                                               "schema",
                                                               "timed out",
                                                               "Library repair"};

// An engine open failure that init heals rather than fails: a failed
// migration, or SQLite naming a marker (a missing column, a schema fault).
// SQLite's own text is read for the markers once, here, where it arrives.
constexpr std::string_view kMigrationMarkerCode = "migration_marker";

// Returns the marker code on the first hit, otherwise hands back the caller's code unchanged. For
// example "no such column: albums.x" gives "migration_marker", while "disk I/O error" keeps the
// code it came with.
std::string marker_code_of_sqlite_text(std::string_view sqlite_text, std::string code) {
    for (auto m : kMigrationMarkers)
        if (sqlite_text.find(m) != std::string_view::npos) return std::string(kMigrationMarkerCode);
    return code;
}

// Reduces the typed error to a text and a code; init_steps later compares that code with
// kMigrationMarkerCode to choose between healing and failing. A Migration error gets the marker
// code whatever its text says, a Sqlite error only if its message holds a marker, and other kinds
// keep their usual conversion.
core::Error open_failure(const engine::db::LibraryError& e) {
    if (e.is<engine::db::LibraryError::Migration>())
        return core::Error(e.text(), std::string(kMigrationMarkerCode));
    if (auto* s = std::get_if<engine::db::LibraryError::Sqlite>(&e.value))
        return core::Error(e.text(), marker_code_of_sqlite_text(s->error.message, e.code()));
    return engine::db::as_error(e);
}

// A path that is missing, cannot be examined or has zero bytes gives false. The legacy copy relies
// on this: an empty database file at the canonical path counts as no database and may be
// overwritten.
bool non_empty_file(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    if (ec || !fs::exists(st)) return false;
    auto size = fs::file_size(p, ec);
    return !ec && size > 0;
}

// Formats for log lines: {"a", "b"} becomes ["a", "b"] and an empty list becomes []. Items are not
// escaped, so the result is for reading, not for parsing.
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + items[i] + "\"";
    return out + "]";
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? std::string(sep) : "") + items[i];
    return out;
}

// Runs f when the scope ends, on early returns and exceptions alike. The destructor is implicitly
// noexcept, so an f that throws would terminate the program.
template <class F>
struct OnExit {
    F f;
    ~OnExit() { f(); }
};
// Lets a bare lambda in braces name the type F, which could not be written out by hand.
template <class F>
OnExit(F) -> OnExit<F>;
}  // namespace

// Stores its arguments and opens nothing; the engine comes with the first ensure call. The write
// path, events, latch and peers are kept as references and the wipe markers and artwork services
// as plain pointers, so all of them must outlive this object.
LocalCore::LocalCore(fs::path support_dir, Collaborators c, LocalCoreTimings timings)
    : support_(std::move(support_dir)),
      write_path_(c.write_path),
      events_(c.events),
      latch_(c.latch),
      peers_(c.peers),
      io_(std::move(c.io)),
      wipe_(c.wipe),
      services_(std::move(c.services)),
      artwork_(c.artwork),
      timings_(timings) {}

fs::path LocalCore::local_core_root() const {
    return support_ / "local-core";
}
// The same file name is spelled out in migrate_legacy_data, both to find the legacy database and
// to skip it in the copy loop, so the two places must change together.
fs::path LocalCore::local_core_db_path() const {
    return local_core_root() / "velmora-local.sqlite";
}
fs::path LocalCore::local_core_artwork_dir() const {
    return local_core_root() / "artwork";
}
fs::path LocalCore::local_core_sources_path() const {
    return local_core_root() / "sources.json";
}

// Built afresh for each open. The normal open, the retries, the read-only opens and the rebuild
// all take their configuration from here, so they cannot drift apart in worker count or lock
// timings.
engine::db::LibraryConfig LocalCore::open_options() const {
    auto c = engine::db::LibraryConfig::for_support_dir(support_);
    c.default_scan_workers = 4;
    c.timings = timings_.library;
    return c;
}

LocalCoreInitFailure LocalCore::failure(std::string error, std::string code) const {
    return LocalCoreInitFailure{std::move(error), local_core_db_path().string(), true, std::move(code)};
}

// ---- slot ----

void LocalCore::record_local_core_init_failed(const LocalCoreInitFailure& f) {
    events_.emit_ordered("local_core_init_failed", f.to_json());
}

// Must be called with the slot lock held and the slot uninitialised. The state is stored before
// returning, so callers waiting on the lock find a finished outcome instead of starting a second
// initialisation.
core::Result<EngineHandle> LocalCore::initialise_slot(Slot& slot, bool overlay_latch) {
    auto outcome = init_local_core();
    if (!outcome) {
        // The event goes out while the slot lock is still held, so a handler that ran on this
        // thread and asked for the engine or its state would block on that lock.
        record_local_core_init_failed(outcome.error());
        slot = Failed{outcome.error()};
        return core::fail(outcome.error().error, outcome.error().code);
    }
    // Having no overlay message is what marks an engine as fully usable; a message, whatever its
    // text, makes the slot an Overlay.
    if (!outcome->overlay_message) {
        slot = Ready{outcome->engine};
        return outcome->engine;
    }
    LocalCoreInitFailure rec = failure(*outcome->overlay_message);
    events_.emit_ordered("local_core_migration_pending", rec.to_json());
    slot = Overlay{rec, outcome->engine};
    // Skipped when the caller is ensure_local_core. In that case the latch is set by the next
    // ensure_local_core_overlay call, which finds the Overlay already stored.
    if (overlay_latch) latch_.set(2);
    return outcome->engine;
}

// Gives out the engine for Ready and Overlay alike, so success does not mean the catalog can be
// written; callers that write have to check read_only() on the engine.
core::Result<EngineHandle> LocalCore::ensure_local_core() {
    auto g = slot_.lock_or_error();
    if (!g) return core::fail(fmt::format(kPoisoned, g.error().message));
    Slot& slot = **g;
    if (auto* r = std::get_if<Ready>(&slot)) return r->engine;
    if (auto* o = std::get_if<Overlay>(&slot)) return o->engine;
    // A failure is sticky: the recorded text and code are returned without another attempt.
    // Opening is tried again only after release_local_core or a reset has put the slot back to
    // Uninit.
    if (auto* f = std::get_if<Failed>(&slot)) return core::fail(f->record.error, f->record.code);
    return initialise_slot(slot, false);
}

// Shares the slot and its initialisation with ensure_local_core but reports the overlay text
// instead of the engine. The outer result carries failure; inside it, an empty optional means
// ready and a text means read-only.
core::Result<std::optional<std::string>> LocalCore::ensure_local_core_overlay() {
    auto g = slot_.lock_or_error();
    if (!g) return core::fail(fmt::format(kPoisoned, g.error().message));
    Slot& slot = **g;
    if (std::holds_alternative<Ready>(slot)) return std::optional<std::string>{};
    if (auto* o = std::get_if<Overlay>(&slot)) {
        latch_.set(2);
        return std::optional<std::string>{o->record.error};
    }
    if (auto* f = std::get_if<Failed>(&slot)) return core::fail(f->record.error, f->record.code);
    auto r = initialise_slot(slot, true);
    if (!r) return std::unexpected(r.error());
    // initialise_slot returns an engine for both Ready and Overlay, so the slot has to be looked
    // at again to tell them apart.
    if (auto* o = std::get_if<Overlay>(&slot)) return std::optional<std::string>{o->record.error};
    return std::optional<std::string>{};
}

// Drops the slot's reference to the engine first and then resets the latch and the write state,
// after the slot lock has been let go. If the lock is poisoned it returns early and leaves all of
// these as they were.
void LocalCore::release_local_core() {
    {
        auto g = slot_.lock_or_error();
        if (!g) return;
        **g = Uninit{};
    }
    release_local_core_in_init();
}

// Leaves the slot alone because its callers inside initialisation already hold the slot lock on
// this thread; going through release_local_core there would try to take it a second time.
void LocalCore::release_local_core_in_init() {
    latch_.set(0);
    write_path_.reset_library_write_state();
}

// Gives a text in two cases: a recorded failure, or an uninitialised slot while the latch is
// non-zero. Ready, Overlay and a poisoned lock give nothing. It never starts initialisation.
std::optional<std::string> LocalCore::engine_init_failure_hint() {
    auto g = slot_.lock_or_error();
    if (!g) return std::nullopt;
    if (std::holds_alternative<Uninit>(**g))
        return latch_.value() != 0 ? std::optional<std::string>("engine never initialized — Reset available")
                                   : std::nullopt;
    if (auto* f = std::get_if<Failed>(&**g)) return f->record.error;
    return std::nullopt;
}

LocalCoreStateKind LocalCore::state_kind() {
    auto g = slot_.lock_or_error();
    if (!g) return LocalCoreStateKind::Failed;
    // The numbers are positions in the Slot variant: 0 Uninit, 1 Ready, 2 Overlay, 3 Failed.
    // Reordering the variant's alternatives would silently change the reported state, as the
    // compiler cannot check the match.
    switch ((*g)->index()) {
        case 1:
            return LocalCoreStateKind::Ready;
        case 2:
            return LocalCoreStateKind::ReadOnlyOverlay;
        case 3:
            return LocalCoreStateKind::Failed;
        default:
            return LocalCoreStateKind::Uninitialised;
    }
}

std::optional<LocalCoreInitFailure> LocalCore::state_record() {
    auto g = slot_.lock_or_error();
    if (!g) return std::nullopt;
    if (auto* o = std::get_if<Overlay>(&**g)) return o->record;
    if (auto* f = std::get_if<Failed>(&**g)) return f->record;
    return std::nullopt;
}

// Boot-time entry that logs failures instead of returning them. The catalog is announced as ready
// on two paths: a usable engine whose schema additions succeeded, and a current catalog that
// merely cannot be written. A failed start or a pending upgrade ends without that event.
void LocalCore::warm_local_core_init() {
    auto span = core::boot_timing_span("warm_local_core_init");
    auto r = ensure_local_core_overlay();
    if (!r) {
        core::report_boot_e4_table("warm_local_core_init");
        VLOG_WARN(kTarget, "[local-core] library write init failed during warm start: {}", r.error().message);
        return;
    }
    if (*r) {
        core::report_boot_e4_table("warm_local_core_init");
        (void)write_path_.configure_library_write_path(**r);
        // By now initialisation has finished, so its exit step, which clears the library write
        // path, has already run and the configuration just made follows it.
        VLOG_WARN(kTarget, "[local-core] serving read-only catalog: {}", **r);
        // A current catalog that only cannot be written serves every read.
        if (r->value().starts_with(kCatalogReadOnlyNotice)) events_.emit_catalog_ready();
        return;
    }
    core::Status st;
    {
        auto build = core::boot_timing_span("overlay_catalog_build");
        // Reached only with a Ready slot. The additions come before the ready event, so listeners
        // do not start on a catalog that still lacks them.
        st = write_path_.ensure_catalog_schema_additions();
    }
    if (!st) {
        VLOG_WARN(kTarget, "[local-core] library overlay init failed during warm start: {}",
                  st.error().message);
        core::report_boot_e4_table("warm_local_core_init");
        return;
    }
    core::report_boot_e4_table("warm_local_core_init");
    events_.emit_catalog_ready();
    // Runs after the ready event, so listeners are told without waiting for this work.
    reclaim_enrichment_at_startup(write_path_);
}

// Retries by emptying the slot first; without that, a stored Failed or Overlay state would simply
// be returned again. A poisoned lock is left in place by the release and then surfaces as the
// error of the ensure call.
core::Status LocalCore::recover_local_core_init() {
    release_local_core();
    auto r = ensure_local_core_overlay();
    if (!r) return std::unexpected(r.error());
    // Stricter than the warm start: an engine that opened read-only still counts as not recovered,
    // so the caller gets an error although reads work.
    if (*r) {
        (void)write_path_.configure_library_write_path(**r);
        return core::fail(fmt::format("library upgrade still pending: {}", **r));
    }
    if (auto init = write_path_.library_write_init(); !init) return init;
    events_.emit("local_core_init_recovered", core::Json{{"db_path", local_core_db_path().string()}});
    return {};
}

// Empties the slot, deletes the catalog files under an exclusive hold, then opens a fresh catalog
// and sets up writing. If deletion is refused or fails, the slot stays uninitialised and the next
// ensure call opens whatever files remain.
core::Status LocalCore::reset_local_core_database() {
    const fs::path db = local_core_db_path();
    {
        auto g = slot_.lock_or_error();
        if (!g) return core::fail(fmt::format(kPoisoned, g.error().message));
        **g = Uninit{};
    }
    {
        // Deleting a catalog that another process or holder still has open
        // would leave them writing into an unlinked file: refuse instead.
        auto lock = take_exclusive_catalog(db, peers_, timings_.exclusive);
        if (!lock)
            return core::fail(fmt::format("failed deleting {}: {}", db.string(), lock.error().message));
        // Emptying the slot dropped just one reference, and engines handed out earlier keep the
        // catalog open, so holding the exclusive lock is not enough and closure is checked
        // separately before anything is deleted.
        if (auto closed = require_catalog_closed(db, peers_); !closed)
            return core::fail(fmt::format("failed deleting {}: {}", db.string(), closed.error().message));
        if (auto d = delete_catalog_files(db); !d) return d;
    }
    // Comes after the block that owned the exclusive lock, so the hold has ended before
    // ensure_local_core opens the new catalog.
    write_path_.reset_library_write_state();
    auto engine = ensure_local_core();
    if (!engine)
        return engine::db::fail_step("database reset completed but re-initialization failed", engine.error());
    if (auto init = write_path_.library_write_init(); !init)
        return engine::db::fail_step("database reset completed but library overlay init failed",
                                     init.error());
    events_.emit("local_core_reset_complete", core::Json{{"db_path", db.string()}});
    return {};
}

// ---- initialisation ----

LocalCoreInitResult LocalCore::init_local_core() {
    auto span = core::boot_timing_span("init_local_core");
    const fs::path db = local_core_db_path();
    // Runs on each way out of init_steps, after its result has been built. While a wipe marker is
    // still pending it does nothing, so the rebuilding flag and the write path setting stay as
    // they are; otherwise both are cleared, for failed starts too.
    OnExit exit_step{[this] {
        if (wipe_ && wipe_->wipe_marker_pending()) return;
        rebuilding_.store(false);
        write_path_.set_library_write_path(std::nullopt);
    }};
    return init_steps(db);
}

// Takes ownership of the opened library and brings its folder rows in line with the disk. Trouble
// in either folder pass is logged and does not fail the start, since the engine itself is usable.
EngineHandle LocalCore::wrap_and_prune(engine::db::LocalLibrary lib) {
    auto handle = std::make_shared<LocalCoreEngine>(std::move(lib), scan_progress_, io_, artwork_);
    const auto& l = handle->library();
    // Both passes below update folder rows, which a read-only catalog cannot accept.
    if (l.read_only()) return handle;
    if (auto n = l.disable_missing_folders(); !n)
        VLOG_WARN(kTarget, "[local-core] folder prune at init failed: {}", n.error().text());
    else if (*n > 0)
        VLOG_INFO(kTarget, "[local-core] disabled {} folder row(s) with missing paths at init", *n);
    if (auto n = l.reenable_available_folders(); !n)
        VLOG_WARN(kTarget, "[local-core] folder re-enable at init failed: {}", n.error().text());
    else if (*n > 0)
        VLOG_INFO(kTarget, "[local-core] re-enabled {} folder row(s) whose paths are available", *n);
    return handle;
}

core::Result<engine::db::LocalLibrary> LocalCore::rebuild(std::string_view reason) {
    // Adapts this object to the rebuild's release callback. It uses the in-init release because
    // the slot lock is held by this thread for the whole of initialisation.
    struct Releaser final : EngineReleaser {
        LocalCore& core;
        explicit Releaser(LocalCore& c) : core(c) {}
        void release_for_rebuild() override { core.release_local_core_in_init(); }
    } releaser(*this);
    CatalogRebuildDeps deps{peers_, releaser, local_core_db_path(), timings_.exclusive};
    return rebuild_catalog_with_fossil_backup(local_core_db_path(), open_options(), reason, deps);
}

// Data of the legacy support folder copied to the canonical root when only
// the legacy catalog exists.
core::Status LocalCore::migrate_legacy_data(const fs::path& db) {
    const fs::path root = local_core_root();
    {
        auto span = core::boot_timing_span("legacy_data_migration");
        // The legacy folder is a sibling of the support folder: for a support folder /a/b/x it is
        // looked for under /a/b. The root "/" is its own parent, hence the second test. Without a
        // usable parent the path falls back to /dev/null, below which no file can exist, so the
        // step finds nothing to copy.
        const fs::path legacy_root = support_.has_parent_path() && support_.parent_path() != support_
                                         ? support_.parent_path() / "audio.Velmora.VelmoraLocalCore"
                                         : fs::path("/dev/null");
        // Guards against copying a folder onto itself. The comparison works on the path text after
        // removing parts such as "." and "..", and does not resolve symbolic links.
        if (legacy_root.lexically_normal() != root.lexically_normal()) {
            const fs::path legacy_db = legacy_root / "velmora-local.sqlite";
            if (non_empty_file(legacy_db)) {
                // A canonical database with content wins and the legacy one is ignored, which also
                // makes this step a no-op on starts after a successful copy.
                if (non_empty_file(db)) {
                    VLOG_WARN(
                        kTarget,
                        "[local-core] Both legacy ({}) and canonical ({}) local-core databases exist; using "
                        "canonical only.",
                        legacy_root.string(), root.string());
                } else {
                    VLOG_WARN(kTarget,
                              "[local-core] Migrating library data from legacy path {} to canonical {}",
                              legacy_root.string(), root.string());
                    // Despite its name it copies: the legacy files stay where they are. The first
                    // failing copy ends the work and becomes the initialisation error.
                    auto move = [&]() -> core::Status {
                        std::error_code ec;
                        fs::create_directories(root, ec);
                        if (ec)
                            return core::fail(fmt::format("failed creating canonical local-core dir {}: {}",
                                                          root.string(), ec.message()));
                        if (auto r = copy_legacy_file(legacy_db, db); !r) return r;
                        if (auto r = copy_legacy_tree(legacy_root / "artwork", local_core_artwork_dir()); !r)
                            return r;
                        std::error_code lec;
                        // Picks up what is left at the top level, such as a -wal file beside the
                        // database, whose contents belong to the catalog. The database and the
                        // artwork folder were copied above and are skipped.
                        for (fs::directory_iterator it(legacy_root, lec), end; !lec && it != end;
                             it.increment(lec)) {
                            auto name = it->path().filename();
                            if (name == "artwork" || name == "velmora-local.sqlite") continue;
                            std::error_code dec;
                            bool dir = it->is_directory(dec);
                            auto r = dir ? copy_legacy_tree(it->path(), root / name)
                                         : copy_legacy_file(it->path(), root / name);
                            if (!r) return r;
                        }
                        return {};
                    };
                    return move();
                }
            }
        }
    }
    return {};
}

// A catalog migration an earlier start left: resumed by the open, or (its
// attempts used up) the catalog rebuilt, which ends the initialisation.
std::optional<LocalCoreInitResult> LocalCore::resume_or_rebuild_migration(const fs::path& db) {
    {
        auto span = core::boot_timing_span("prepare_migration_boot");
        // Proceed and Resume both fall through to an empty return, and the caller goes on to its
        // normal open; they differ only in what is logged. Exhausted is the one case that produces
        // a final result here.
        auto resume = engine::db::assess_migration_resume(db, timings_.library.locks.wedged_heartbeat_age);
        switch (resume.kind) {
            case engine::db::MigrationResume::Proceed:
                core::record_boot_e4_phase("migration_resume", "action=fresh");
                break;
            case engine::db::MigrationResume::Resume:
                core::record_boot_e4_phase(
                    "migration_resume",
                    fmt::format("action=resume attempt={} version={}", resume.attempt, resume.version));
                VLOG_INFO(kTarget, "[local-core] resuming catalog migration attempt={} pending_version={}",
                          resume.attempt, resume.version);
                core::write_diagnostic_event(
                    "info", "library", "resuming local catalog migration after prior abort",
                    core::Json{
                        {"db_path", db.string()}, {"attempt", resume.attempt}, {"version", resume.version}});
                break;
            case engine::db::MigrationResume::Exhausted: {
                core::record_boot_e4_phase(
                    "migration_resume",
                    fmt::format("action=rebuild version={} reason={}", resume.version, resume.reason));
                VLOG_WARN(kTarget,
                          "[local-core] migration resume exhausted — rebuilding catalog version={} reason={}",
                          resume.version, resume.reason);
                core::write_diagnostic_event(
                    "warn", "library", "migration resume exhausted — rebuilding local catalog",
                    core::Json{
                        {"db_path", db.string()}, {"version", resume.version}, {"reason", resume.reason}});
                // Ends the timing span now, so the rebuild is not counted as part of preparing the
                // migration.
                span.finish();
                auto rebuilt = rebuild(
                    fmt::format("migration resume exhausted at {}: {}", resume.version, resume.reason));
                if (!rebuilt) return LocalCoreInitResult(std::unexpected(failure(rebuilt.error().message)));
                return LocalCoreInitResult(
                    LocalCoreInitOutcome{wrap_and_prune(std::move(*rebuilt)), std::nullopt});
            }
        }
    }
    return std::nullopt;
}

// The order of steps matters. A wipe must be carried out before anything opens the catalog, a
// stale lock must be gone before a migration needs it, and the legacy copy must precede an open
// that could create a new database, because a non-empty canonical file makes the copy skip itself.
LocalCoreInitResult LocalCore::init_steps(const fs::path& db) {
    // 1. wipe marker
    if (wipe_) {
        if (auto w = wipe_->execute_wipe_marker(*this); !w) {
            VLOG_ERROR(kTarget, "[local-core] wipe marker execution failed: {}", w.error().message);
            return std::unexpected(
                failure(fmt::format("wipe marker execution failed: {}", w.error().message)));
        }
    }
    // 2. stale migration lock
    if (engine::db::break_stale_migrate_lock(db, timings_.library.locks)) {
        VLOG_WARN(kTarget, "[local-core] broke stale migrate.lock before init path={}", db.string());
        core::write_diagnostic_event("warn", "library", "broke stale migrate.lock before library init",
                                     core::Json{{"db_path", db.string()}});
    }
    // 3. legacy data
    if (auto r = migrate_legacy_data(db); !r)
        return std::unexpected(failure(fmt::format("legacy data migration failed: {}", r.error().message)));
    // 4. root
    const fs::path root = local_core_root();
    {
        std::error_code ec;
        // The legacy step creates this folder only when it has something to copy. An existing
        // folder is not an error for create_directories.
        fs::create_directories(root, ec);
        if (ec)
            return std::unexpected(
                failure(fmt::format("failed to create local-core root {}: {}", root.string(), ec.message())));
    }
    // 5, 6. options and migration resume
    if (auto rebuilt = resume_or_rebuild_migration(db)) return std::move(*rebuilt);
    // 7. first open
    core::Result<engine::db::LocalLibrary> opened = core::fail("");
    // Kept beside `opened` because the conversion to a core::Error leaves a text and a code, while
    // serve_unwritable needs the errno or SQLite result held by the typed error.
    std::optional<engine::db::LibraryError> open_error;
    {
        auto span = core::boot_timing_span("local_library_new");
        auto r = engine::db::LocalLibrary::create(open_options(), services_);
        if (r) {
            span.finish();
            auto hygiene = core::boot_timing_span("post_open_folder_hygiene");
            return LocalCoreInitOutcome{wrap_and_prune(std::move(*r)), std::nullopt};
        }
        opened = std::unexpected(open_failure(r.error()));
        open_error = r.error();
    }
    // 8. triage
    const std::string t = opened.error().message;
    // Asked before the marker check, since a full or read-only disk can make a migration fail as
    // well, and the heals below would need to write to that same folder.
    if (auto served = serve_unwritable(db, *open_error, t)) return std::move(*served);
    const std::string w = fmt::format("failed to init LocalLibrary: {}", t);
    // Failures without the marker code, such as an ordinary I/O error, end here with their own
    // code preserved. They say nothing about the schema, so the catalog is neither retried nor
    // rebuilt.
    if (opened.error().code != kMigrationMarkerCode) {
        VLOG_ERROR(kTarget, "[local-core] database initialization failed path={} error={}", db.string(), w);
        core::write_diagnostic_event("error", "library", "local core database initialization failed",
                                     core::Json{{"db_path", db.string()}, {"error", w}});
        return std::unexpected(failure(w, opened.error().code));
    }
    // 9. schema check
    VLOG_ERROR(kTarget, "[local-core] database migration failed path={} error={}", db.string(), w);
    // Three outcomes follow: a healthy report leads to one plain retry, an unhealthy one to a
    // migration heal, and no report at all, when the file is missing or cannot be opened for
    // reading, straight to the rebuild.
    auto report = verify_catalog_schema(db);
    if (report && report->healthy) {
        VLOG_INFO(kTarget, "[local-core] schema integrity OK — retrying LocalLibrary::new");
        auto r = engine::db::LocalLibrary::create(open_options(), services_);
        if (r) return settle(std::move(*r), w, true);
        // With an intact schema a failed retry does not lead to a rebuild; settle falls back to
        // opening the existing catalog read-only.
        return settle(engine::db::fail_step("retry after schema verify failed", r.error()), w, true);
    }
    // 10. migration heal
    if (report) {
        const std::string u = engine::db::schema_integrity_message(*report);
        VLOG_WARN(
            kTarget,
            "[local-core] schema integrity failed missing={} migrations={}/{} — attempting migration heal",
            quoted_list(report->missing), report->applied_migrations, report->expected_migrations);
        core::record_boot_e4_phase(
            "schema_verify", fmt::format("action=migrate_heal missing={}", joined(report->missing, ",")));
        core::write_diagnostic_event("warn", "library",
                                     "local library schema self-heal — retrying migrations before rebuild",
                                     core::Json{{"missing", report->missing},
                                                {"applied_migrations", report->applied_migrations},
                                                {"expected_migrations", report->expected_migrations},
                                                {"user_message", u}});
        // Opening again is the heal: it gives the migrations another run over the incomplete
        // schema. The result is checked below, because an open that succeeds does not prove the
        // missing parts are back.
        auto healed = engine::db::LocalLibrary::create(open_options(), services_);
        if (healed) {
            auto again = verify_catalog_schema(db);
            // An empty second report means the check could not be made; since the engine did open,
            // that is accepted. Only a report that names the schema unhealthy sends the catalog on
            // to the rebuild.
            if (!again || again->healthy) {
                VLOG_INFO(kTarget, "[local-core] schema migration heal succeeded");
                core::record_boot_e4_phase("schema_verify", "action=migrate_heal_ok");
                return settle(std::move(*healed), w, true);
            }
            VLOG_WARN(kTarget, "[local-core] schema still incomplete after migration heal");
        } else {
            VLOG_WARN(kTarget, "[local-core] migration heal failed: {}", healed.error().text());
        }
    }
    // 11. self-heal rebuild (the heal's engine, if any, is closed by now)
    write_path_.set_library_write_path(std::string(kRepairNotice));
    auto rebuilt = rebuild("schema integrity self-heal");
    // Cleared before the result is looked at, so a failed rebuild does not leave the repair notice
    // behind. The exit step of init_local_core cannot stand for this, as it does nothing while a
    // wipe is pending.
    write_path_.set_library_write_path(std::nullopt);
    if (rebuilt) return settle(std::move(*rebuilt), w, true);
    return settle(std::unexpected(engine::db::as_error(rebuilt.error())), w, true);
}

namespace {
// The cause when the catalog's folder takes no write at all, from the
// failure's errno or SQLite's result code.
std::optional<std::string> unwritable_cause(const engine::db::LibraryError& e) {
    // Zero matches none of the codes below, so an error that is neither Io nor Sqlite ends with no
    // cause.
    int os = 0;
    if (auto* io = std::get_if<engine::db::LibraryError::Io>(&e.value)) os = io->os_error;
    std::string sqlite;
    if (auto* s = std::get_if<engine::db::LibraryError::Sqlite>(&e.value)) sqlite = s->error.code_name();
    // An exhausted disk quota (EDQUOT) is treated like a full disk. Other errors, EIO for example,
    // give no cause and leave the failure to the normal triage.
    if (os == ENOSPC || os == EDQUOT || sqlite == "sqlite_full") return "no space left on its disk";
    if (os == EROFS || os == EACCES || sqlite == "sqlite_readonly") return "its folder cannot be written";
    return std::nullopt;
}
}  // namespace

// A catalog whose folder takes no write (a full disk, a read-only file
// system) but whose schema is current is served for reading; writes and
// scans are refused with the cause. One an upgrade is pending for is not:
// its old schema cannot serve this build's reads.
std::optional<LocalCoreInitResult> LocalCore::serve_unwritable(const fs::path& db,
                                                               const engine::db::LibraryError& failure,
                                                               const std::string& error) {
    const auto cause = unwritable_cause(failure);
    if (!cause) return std::nullopt;
    // Requires a healthy schema and no outstanding migrations: with 14 applied of 15 expected the
    // catalog is refused, with 15 of 15 it is served. The health test alone is not enough, as the
    // counts can still show an upgrade pending.
    auto current = [](const engine::db::LocalLibrary& lib) {
        auto conn = lib.read_conn();
        const auto r = engine::db::inspect_schema_integrity(*conn);
        return r.healthy && r.applied_migrations >= r.expected_migrations;
    };
    auto ro = engine::db::LocalLibrary::open_read_only(open_options(), services_);
    if (!ro || !current(*ro)) {
        // A full disk refuses even the lock files a reader of a logged
        // catalog needs; with no log left the file alone is the catalog.
        std::error_code ec;
        const auto log = fs::file_size(fs::path(db.native() + "-wal"), ec);
        // A log with content may hold committed changes that are not yet in the main file, so
        // reading the file alone could show an outdated catalog. A missing or empty log lets the
        // second attempt go ahead.
        if (!ec && log > 0) return std::nullopt;
        ro = engine::db::LocalLibrary::open_read_only(open_options(), services_, true);
        if (!ro || !current(*ro)) return std::nullopt;
    }
    // The text must start with kCatalogReadOnlyNotice: warm_local_core_init recognises this kind
    // of overlay by that prefix and only then announces the catalog as ready.
    std::string message =
        fmt::format("{}{} — free disk space or make the folder writable, then restart Velmora ({})",
                    kCatalogReadOnlyNotice, *cause, error);
    VLOG_WARN(kTarget, "[local-core] serving catalog read-only path={}: {}", db.string(), message);
    core::write_diagnostic_event(
        "warn", "library", "local catalog cannot be written — catalog read-only",
        core::Json{{"db_path", db.string()}, {"error", error}, {"user_message", message}});
    return LocalCoreInitResult(
        LocalCoreInitOutcome{std::make_shared<LocalCoreEngine>(std::move(*ro), scan_progress_, io_, artwork_),
                             std::move(message)});
}

// Last step of the heal paths. A usable engine gives a normal start; an error gives a read-only
// engine with a message, which becomes an Overlay; and if even that open fails, the result is a
// failure naming both errors. `w` is the text of the first open failure, not of the later
// attempts.
LocalCoreInitResult LocalCore::settle(core::Result<engine::db::LocalLibrary> engine, const std::string& w,
                                      bool log_heal) {
    const fs::path db = local_core_db_path();
    if (engine) {
        if (log_heal)
            VLOG_WARN(kTarget, "[local-core] schema self-heal succeeded — catalog reopened path={}",
                      db.string());
        return LocalCoreInitOutcome{wrap_and_prune(std::move(*engine)), std::nullopt};
    }
    auto ro = engine::db::LocalLibrary::open_read_only(open_options(), services_);
    if (!ro)
        return std::unexpected(failure(fmt::format(
            "database migration failed ({}) and degraded read-only open failed: {}", w, ro.error().text())));
    VLOG_WARN(kTarget, "[local-core] serving catalog read-only on prior schema — library upgrade pending");
    // Prefers the notice worked out from the catalog; without one the user sees the technical text
    // `w`, which goes to the diagnostic event in either case.
    std::string message = engine::db::migration_repair_notice(db).value_or(w);
    core::write_diagnostic_event(
        "warn", "library", "local core migration pending — catalog read-only",
        core::Json{{"db_path", db.string()}, {"error", w}, {"user_message", message}, {"state", "degraded"}});
    return LocalCoreInitOutcome{
        std::make_shared<LocalCoreEngine>(std::move(*ro), scan_progress_, io_, artwork_), message};
}

// ---- files ----

core::Status delete_catalog_files(const fs::path& path) {
    // Stops at the first file that cannot be deleted, so files handled earlier are already gone
    // when an error is returned.
    for (const auto& f : catalog_file_set(path)) {
        std::error_code ec;
        // Looks at the entry itself without following links, so a symbolic link whose target is
        // gone is still found and removed.
        if (auto st = fs::symlink_status(f, ec); ec || st.type() == fs::file_type::not_found) continue;
        // remove also returns false, without an error code, when the file has vanished since the
        // check above; that counts as deleted.
        if (!fs::remove(f, ec) && ec)
            return core::fail(fmt::format("failed deleting {}: {}", f.string(), ec.message()));
        VLOG_INFO(kTarget, "[local-core] deleted database file {}", f.string());
    }
    return {};
}

// A missing source is success, so optional files need no check by the caller. Missing parent
// folders of the target are created, and an existing target is replaced.
core::Status copy_legacy_file(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    if (auto st = fs::status(source, ec); ec || !fs::exists(st)) return {};
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec)
            return core::fail(
                fmt::format("failed creating {}: {}", target.parent_path().string(), ec.message()));
    }
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec)
        return core::fail(
            fmt::format("failed copying {} -> {}: {}", source.string(), target.string(), ec.message()));
    return {};
}

// Copies depth first, merging into a target folder that already exists. A source that is missing
// or not a folder is success, which lets the caller pass an artwork folder that may never have
// been made.
core::Status copy_legacy_tree(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    if (!fs::is_directory(source, ec)) return {};
    fs::create_directories(target, ec);
    if (ec) return core::fail(fmt::format("failed creating {}: {}", target.string(), ec.message()));
    fs::directory_iterator it(source, ec), end;
    if (ec) return core::fail(fmt::format("read_dir {}: {}", source.string(), ec.message()));
    for (; it != end; it.increment(ec)) {
        if (ec) return core::fail(fmt::format("read_dir entry {}: {}", source.string(), ec.message()));
        std::error_code dec;
        // is_directory follows symbolic links, so a link to a folder is copied as a real folder
        // with its contents.
        auto r = it->is_directory(dec) ? copy_legacy_tree(it->path(), target / it->path().filename())
                                       : copy_legacy_file(it->path(), target / it->path().filename());
        if (!r) return r;
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop, so without
    // this test a listing that broke off halfway would pass for a complete copy.
    if (ec) return core::fail(fmt::format("read_dir entry {}: {}", source.string(), ec.message()));
    return {};
}

// Inspects the catalog over a read connection of its own, which works when the engine failed to
// open. An empty result means "could not look", not "unhealthy", and callers decide what that
// implies.
std::optional<engine::db::SchemaIntegrityReport> verify_catalog_schema(const fs::path& db) {
    std::error_code ec;
    auto st = fs::status(db, ec);
    if (ec || !fs::exists(st)) return std::nullopt;
    auto conn = engine::db::open_read_connection(db);
    if (!conn) return std::nullopt;
    auto span = core::boot_timing_span("schema_verify");
    auto report = engine::db::inspect_schema_integrity(*conn);
    // Closed explicitly, so that no reader of this check is open when the caller goes on to
    // migrate or rebuild the catalog.
    conn->close();
    return report;
}

// Works by subtraction: with 10 expected and a first count of 3, the difference 7 is below 10 and
// reads are pending. With a first count of 0 the difference stays 10, and the second count
// decides, which catches a read queued in between.
bool tag_reads_pending_counted(const std::function<engine::db::LibResult<std::int64_t>()>& count,
                               std::int64_t expected) {
    auto first = count();
    const std::int64_t c1 = first && *first > 0 ? *first : 0;
    std::int64_t diff;
    // Signed overflow is undefined behaviour, so the subtraction is checked and a result below the
    // 64-bit range is held at the minimum.
    if (__builtin_sub_overflow(expected, c1, &diff)) diff = std::numeric_limits<std::int64_t>::min();
    if (diff < expected) return true;
    auto second = count();
    return second && *second > 0;
}

bool tag_reads_pending(const engine::db::LocalLibrary& engine, const std::vector<std::int64_t>& folder_ids,
                       std::int64_t expected) {
    return tag_reads_pending_counted(
        [&] { return engine::db::pending_read_tags_files_for_folders(engine, folder_ids); }, expected);
}

// Rethrows the stored exception to learn its type, since an exception_ptr cannot be inspected
// directly. Standard exceptions, strings and C strings give their own text; a null pointer skips
// the rethrow and gets the fixed text, as other types do.
std::string failure_payload_message(std::exception_ptr payload) {
    try {
        if (payload) std::rethrow_exception(payload);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s;
    } catch (...) {
        // A payload of another type is reported by the fixed text below.
    }
    return "non-string panic payload";
}

}  // namespace velmora::library
