// The page's hand edits of one track or one artist: one UPDATE of the
// fields the page sent, the row marked user-edited (an artist's enrichment
// mark alone excepted) and the catalog version raised. While a scan holds
// the catalog an edit is refused, not answered as done; an id that names no
// row is "not found". The artist edit retries a locked catalog from the
// blocking pool, never from a network thread.
#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/catalog_edit_rows.hpp"
#include "app/desktop_library.hpp"
#include "app/library_command_log.hpp"
#include "app/library_maintenance.hpp"
#include "engine/db/catalog_additions.hpp"
#include "engine/db/library_error.hpp"
#include "engine/identity/text_util.hpp"
#include "library/catalog/catalog_connection.hpp"

namespace velmora::app {

using engine::db::SqlValue;

namespace {
// Collects one UPDATE piece by piece. `sets` and `params` grow together, which keeps the
// placeholder numbers right. `fields` is filled by the caller and is what the page is told was
// changed; it can be shorter than `sets`, as a new title sets two columns but reports one.
struct EditPlan {
    std::vector<std::string> sets;
    std::vector<SqlValue> params;
    std::vector<std::string> fields;
    // The value is pushed first, so the new size is its placeholder number, counted from 1: the
    // first call gives "title = ?1", the second "sort_title = ?2". The column name goes into the
    // SQL as plain text, so it must be a fixed name from this code and never input from the page.
    void add(const std::string& column, SqlValue v) {
        params.push_back(std::move(v));
        sets.push_back(fmt::format("{} = ?{}", column, params.size()));
    }
    // "UPDATE <table> SET ... WHERE id = ?n"; none when nothing was given.
    std::optional<std::string> statement(std::string_view table, bool mark_user_edited, std::int64_t row) {
        // Returning before anything is appended leaves the plan untouched; the caller then skips
        // the UPDATE but still raises the catalog version.
        if (sets.empty()) return std::nullopt;
        auto all = sets;
        if (mark_user_edited) all.emplace_back("user_edited = 1");
        // SQLite computes the time itself, in UTC with milliseconds, so this entry takes no
        // parameter and does not shift the numbering.
        all.emplace_back("updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')");
        // The row id becomes the last parameter: after a title edit with two values the text ends
        // in "WHERE id = ?3". Because this changes `params`, call statement() once per plan, and
        // before the parameters are handed to the database.
        params.emplace_back(row);
        return fmt::format("UPDATE {} SET {} WHERE id = ?{}", table, fmt::join(all, ", "), params.size());
    }
};

}  // namespace

// Makes a single attempt at the UPDATE; a locked catalog is an error here, unlike in
// update_artist. The scan check comes before the write connection is opened, so a refused edit
// does not touch the catalog.
core::Result<core::Json> LibraryMaintenance::update_track(const commands::CallArgs& a) {
    LibraryCommandRun run("local_library_update_track");
    auto body = [&]() -> core::Result<core::Json> {
        if (library_.scan().state().scan_blocks_interactive_reads()) {
            VLOG_DEBUG(kLibraryCommandsTarget,
                       "[local_library] local_library_update_track skipped — scan active");
            return core::fail(std::string(kEditsDuringScan));
        }
        auto conn = library_.catalog().write_path().open_catalog_write_connection();
        if (!conn) return std::unexpected(conn.error());
        auto& db = *conn;
        const auto id_text = a.get<std::string>("id");
        auto row = existing_catalog_row(db, "tracks", "track", id_text);
        if (!row) return std::unexpected(row.error());
        EditPlan plan;
        // The sort title follows the title in lower case, so "Blue" also stores "blue". A key that
        // yields no value leaves its column as it was.
        if (auto t = a.opt<std::string>("title")) {
            plan.add("title", *t);
            plan.add("sort_title", engine::identity::unicode_lower(*t));
            plan.fields.emplace_back("title");
        }
        // Left is the key the page sends, right the column. The answer lists column names, so
        // "trackNumber" comes back as "track_number".
        const std::pair<const char*, const char*> numbers[] = {
            {"trackNumber", "track_number"}, {"discNumber", "disc_number"}, {"year", "year"}};
        for (const auto& [key, column] : numbers)
            if (auto v = a.opt<std::int32_t>(key)) {
                plan.add(column, static_cast<std::int64_t>(*v));
                plan.fields.emplace_back(column);
            }
        const std::pair<const char*, const char*> texts[] = {{"lyrics", "lyrics"},
                                                             {"lyricsSource", "lyrics_source"}};
        for (const auto& [key, column] : texts)
            if (auto v = a.opt<std::string>(key)) {
                plan.add(column, *v);
                plan.fields.emplace_back(column);
            }
        if (auto sql = plan.statement("tracks", true, *row)) {
            // The span is taken after statement() has run and so includes the row id.
            if (auto r = db.execute(*sql, std::span<const SqlValue>(plan.params)); !r)
                return engine::db::fail_step("update track", r.error());
        }
        auto version = engine::db::bump_catalog_version(db);
        if (!version) return std::unexpected(version.error());
        return core::Json(commands::EntityUpdateResult{*row, plan.fields, *version}.to_json());
    };
    return run.finish(body());
}

core::Result<core::Json> LibraryMaintenance::update_artist(const commands::CallArgs& a) {
    LibraryCommandRun run("local_library_update_artist");
    auto body = [&]() -> core::Result<core::Json> {
        if (library_.scan().state().scan_blocks_interactive_reads()) {
            VLOG_DEBUG(kLibraryCommandsTarget,
                       "[local_library] local_library_update_artist skipped — scan active");
            return core::fail(std::string(kEditsDuringScan));
        }
        auto conn = library_.catalog().write_path().open_catalog_write_connection();
        if (!conn) return std::unexpected(conn.error());
        auto& db = *conn;
        auto row = existing_catalog_row(db, "artists", "artist", a.get<std::string>("id"));
        if (!row) return std::unexpected(row.error());
        EditPlan plan;
        const std::pair<const char*, const char*> texts[] = {
            {"name", "name"},
            {"sortName", "sort_name"},
            {"imageUrl", "image_url"},
            {"imageSource", "image_source"},
            {"enrichmentAttemptedAt", "enrichment_attempted_at"}};
        for (const auto& [key, column] : texts)
            if (auto v = a.opt<std::string>(key)) {
                plan.add(column, *v);
                plan.fields.emplace_back(column);
            }
        // True only if this is the single field sent. With "image_url" beside it the list no
        // longer matches, and the row is marked as user-edited.
        const bool mark_only = plan.fields == std::vector<std::string>{"enrichment_attempted_at"};
        if (auto sql = plan.statement("artists", !mark_only, *row)) {
            // A locked catalog is tried again after a growing pause; the body
            // runs on the blocking pool, so the wait holds no network thread.
            for (std::uint32_t attempt = 1;; ++attempt) {
                auto r = db.execute(*sql, std::span<const SqlValue>(plan.params));
                if (r) break;
                auto failed = engine::db::fail_step("update artist", r.error());
                // The first try counts, so a limit of 3 allows at most two pauses. An error other
                // than a lock is returned at once, since waiting would not cure it.
                if (attempt >= t_.artist_attempts || !library::is_lock_contention(failed.error()))
                    return failed;
                // The pause doubles with each attempt up to 64 times the base, and the cap applies
                // on top. With a base of 50 ms, the pauses before the cap are 50, 100, 200 and so
                // on. Limiting the shift to 6 also keeps it in range however many attempts are
                // allowed.
                const auto shift = std::min<std::uint32_t>(attempt - 1, 6);
                const auto wait = std::min(t_.artist_backoff * (1u << shift), t_.artist_backoff_cap);
                VLOG_INFO(kLibraryCommandsTarget, "[library] update_artist db retry attempt={} sleep_ms={}",
                          attempt, wait.count());
                // pause() gives false once stop() has been called; the lock error is then returned
                // without another try.
                if (!pause(wait)) return failed;
            }
        }
        auto version = engine::db::bump_catalog_version(db);
        if (!version) return std::unexpected(version.error());
        return core::Json(commands::EntityUpdateResult{*row, plan.fields, *version}.to_json());
    };
    return run.finish(body());
}

}  // namespace velmora::app
