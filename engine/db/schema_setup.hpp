#pragma once
// One-time catalog setup that two connections may attempt at once (two
// programs starting on a new catalog): the check is asked again under the
// write lock, so only one of them builds and the other finds it built. A
// caller already inside a transaction holds or will take the lock itself: a
// savepoint then keeps the setup whole.
#include <functional>
#include <string_view>

#include "core/error.hpp"
#include "engine/db/sqlite.hpp"

namespace velmora::engine::db {

// `needed` answers whether setup must run (its error fails the call);
// `setup` builds. `savepoint` is a plain SQL identifier chosen by the
// caller; the lock's own failures read "<what> setup failed: <error>".
core::Status set_up_under_write_lock(Database& db, std::string_view what, std::string_view savepoint,
                                     const std::function<core::Result<bool>()>& needed,
                                     const std::function<core::Status()>& setup);

}  // namespace velmora::engine::db
