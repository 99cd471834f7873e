/*
 * Runs a one-time setup behind a check that is first asked without the write lock, so a catalog
 * already built costs one probe and no write. Inside a caller's transaction the build sits in a
 * savepoint; otherwise an immediate transaction is opened and the check repeated, since another
 * connection may have built in between.
 */
#include "engine/db/schema_setup.hpp"

#include <fmt/format.h>

namespace velmora::engine::db {

namespace {
core::Status failed(std::string_view what, const std::string& error) {
    return core::fail(fmt::format("{} setup failed: {}", what, error));
}
}  // namespace

core::Status set_up_under_write_lock(Database& db, std::string_view what, std::string_view savepoint,
                                     const std::function<core::Result<bool>()>& needed,
                                     const std::function<core::Status()>& setup) {
    auto first = needed();
    if (!first) return std::unexpected(first.error());
    if (!*first) return {};
    // SQLite does not nest BEGIN, hence the savepoint; releasing it makes nothing durable until
    // the caller commits.
    if (db.in_transaction()) {
        auto sp = Savepoint::begin(db, savepoint);
        if (!sp) return failed(what, sp.error().message);
        if (auto st = setup(); !st) return st;
        if (auto r = sp->release(); !r) return failed(what, r.error().message);
        return {};
    }
    // A busy answer here is the other connection building: "try again".
    auto tx = Transaction::begin(db, Transaction::Mode::Immediate);
    if (!tx) return failed(what, tx.error().message);
    auto again = needed();
    if (!again) return std::unexpected(again.error());
    if (*again)
        if (auto st = setup(); !st) return st;
    // Reached also when the second check found the work done: the commit then just ends the
    // transaction and frees the lock.
    if (auto r = tx->commit(); !r) return failed(what, r.error().message);
    return {};
}

}  // namespace velmora::engine::db
