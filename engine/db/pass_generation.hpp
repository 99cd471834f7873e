#pragma once
// The catalog's generation: a counter that triggers raise in the same
// transaction as any insert, update or delete of the tables the whole-catalog
// repair passes read (albums, artists, tracks, files, their links and the
// artwork rows), whichever connection or command writes. A pass that ran to
// its end when the counter stood at G, and finds it still at G, would read
// the same rows again: it may be skipped.
//
// To keep the triggers cheap on a scan's many writes, only the first write
// after a pass looked at the counter raises it (the counter is "armed" by
// that look and disarmed by the raise); every later look sees a higher value
// either way.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace velmora::engine::db {

class Database;

// Tables, seed row and triggers; idempotent. Raises the counter when a
// trigger had to be (re)created, since rows may have changed unseen while it
// was missing (a table rebuilt by an upgrade). Tables not present yet are
// left out until the next call.
core::Status ensure_catalog_generation(Database& db);

// The counter's value; none when the catalog has no generation (then
// nothing may be skipped).
core::Result<std::optional<std::int64_t>> read_catalog_generation(Database& db);

// Makes the next write raise the counter. A pass reads the value first, then
// arms, then reads the catalog: a write in between is one it sees.
core::Status arm_catalog_generation(Database& db);

// The generation at which the named pass last ran to its end, if any.
core::Result<std::optional<std::int64_t>> catalog_pass_generation(Database& db, std::string_view pass);

// Records that the named pass, started when the counter stood at
// `generation`, ran to its end.
core::Status record_catalog_pass(Database& db, std::string_view pass, std::int64_t generation);

// A read kept beside the generation it was made at. A reader reads the
// value, arms, then reads the catalog and keeps the result under the value:
// while the counter still stands there, the kept result is the catalog's.
struct KeptRead {
    std::int64_t generation = 0;
    std::string body;
};
core::Result<std::optional<KeptRead>> read_kept_read(Database& db, std::string_view name);
core::Status keep_read(Database& db, std::string_view name, std::int64_t generation, std::string_view body);

}  // namespace velmora::engine::db
