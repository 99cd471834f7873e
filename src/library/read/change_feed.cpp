/*
 * Answers which catalog rows changed after a version the client names, and trims the log those
 * answers come from. A diff is given only while the log still reaches back to the client's
 * version; otherwise the reply tells the client to reload everything. The two functions meet in
 * the table's lowest version: trimming raises it, which turns clients that lag further behind from
 * a diff to a full resync.
 */
#include "library/read/change_feed.hpp"

#include <fmt/format.h>

#include "engine/db/catalog_additions.hpp"
#include "engine/db/library_error.hpp"

namespace velmora::library {

namespace {
// The lists are empty here, so the reader has to go by the flag; a diff answer has no fullResync
// key at all.
core::Json full_resync(std::int64_t version) {
    return core::Json{{"added", core::Json::array()},
                      {"fullResync", true},
                      {"removed", core::Json::array()},
                      {"updated", core::Json::array()},
                      {"version", version}};
}
}  // namespace

core::Result<core::Json> catalog_changes_since(Database& db, std::optional<std::int64_t> since) {
    // Read before the rows: unless one transaction holds both reads, a change landing in between
    // is sent again next time instead of being missed.
    auto version = engine::db::read_catalog_version(db);
    if (!version) return std::unexpected(version.error());
    if (!since) return full_resync(*version);
    auto min = db.query_value("SELECT MIN(version) FROM catalog_changes");
    if (!min) return engine::db::fail_step("diff min version read failed", min.error());
    if (min->has_value()) {
        // With 50 as the oldest row, a client at 49 resyncs and one at 50 goes on. MIN over an
        // empty table is NULL, so this test is then passed over.
        if (auto* m = std::get_if<std::int64_t>(&**min); m && *since < *m) return full_resync(*version);
    }
    // A client ahead of the catalog holds versions of a catalog that was
    // replaced: it must reload rather than wait for numbers to catch up.
    if (*since > *version) return full_resync(*version);
    // Strictly greater, as a client at 7 already has change 7. Nothing is merged: an id changed
    // twice comes twice, in version order within a list.
    auto st = db.prepare(
        "SELECT version, entity_type, stable_id, op, at FROM catalog_changes WHERE version > ?1 ORDER BY "
        "version ASC");
    if (!st) return engine::db::fail_step("prepare diff query failed", st.error());
    if (auto b = st->bind(1, *since); !b) return engine::db::fail_step("query diff failed", b.error());
    core::Json added = core::Json::array(), removed = core::Json::array(), updated = core::Json::array();
    auto read = for_each_row(*st, [&](auto& row) -> engine::db::SqlStatus {
        auto v = row.req_int64(0);
        auto type = row.req_text(1);
        auto id = row.req_text(2);
        auto op = row.req_text(3);
        auto at = row.req_int64(4);
        // The values are dereferenced only once all five columns have been read; the first error
        // ends the walk and fails the whole answer.
        for (const engine::db::SqliteError* e :
             {v ? nullptr : &v.error(), type ? nullptr : &type.error(), id ? nullptr : &id.error(),
              op ? nullptr : &op.error(), at ? nullptr : &at.error()})
            if (e) return std::unexpected(*e);
        core::Json change{{"at", *at}, {"entityType", *type}, {"id", *id}, {"op", *op}, {"version", *v}};
        if (*op == "insert")
            added.push_back(std::move(change));
        else if (*op == "delete")
            removed.push_back(std::move(change));
        else
            updated.push_back(std::move(change));
        return {};
    });
    if (!read) return engine::db::fail_step("read diff row failed", read.error());
    return core::Json{{"added", std::move(added)},
                      {"removed", std::move(removed)},
                      {"updated", std::move(updated)},
                      {"version", *version}};
}

core::Status trim_catalog_changes(Database& db, std::int64_t bound) {
    auto count = db.query_int("SELECT COUNT(*) FROM catalog_changes");
    if (!count) return engine::db::fail_step("catalog_changes count failed", count.error());
    if (*count > bound) {
        // 10,250 rows under a bound of 10,000 give a limit of 250, taken from the lowest versions.
        auto r = db.execute(
            "DELETE FROM catalog_changes WHERE version IN (SELECT version FROM catalog_changes ORDER BY "
            "version ASC "
            "LIMIT ?1)",
            {*count - bound});
        if (!r) return engine::db::fail_step("catalog_changes trim failed", r.error());
    }
    return {};
}

}  // namespace velmora::library
