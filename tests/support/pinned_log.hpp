#pragma once
// A catalog's write-ahead log grown past `bytes` while a reader held its
// snapshot (so the log could not start again), then let go and copied whole:
// the size of the log file after the commit that starts it again. -1 when a
// step failed (the failure is reported).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "engine/db/sqlite.hpp"

namespace velmora::test {

inline std::int64_t log_size_after_restart(engine::db::Database& writer, engine::db::Database& reader,
                                           const std::filesystem::path& db, std::int64_t bytes) {
    constexpr std::int64_t kMiB = 1 << 20;
    const std::filesystem::path wal = db.string() + "-wal";
    auto ok = [](const auto& r) {
        EXPECT_TRUE(r) << r.error().message;
        return static_cast<bool>(r);
    };
    if (!ok(writer.execute_batch(
            "CREATE TABLE IF NOT EXISTS pinned_log(id INTEGER PRIMARY KEY, body BLOB);")))
        return -1;
    if (!ok(reader.execute_batch("BEGIN; SELECT COUNT(*) FROM pinned_log;"))) return -1;
    for (std::int64_t i = 0; i * kMiB <= bytes; ++i)
        if (!ok(writer.execute("INSERT INTO pinned_log(body) VALUES (zeroblob(?1))", {kMiB}))) return -1;
    EXPECT_GT(static_cast<std::int64_t>(std::filesystem::file_size(wal)), bytes);
    if (!ok(reader.execute_batch("COMMIT;"))) return -1;
    auto busy = writer.query_int("PRAGMA wal_checkpoint(PASSIVE)");
    if (!ok(busy) || *busy != 0) return -1;
    if (!ok(writer.execute_batch("INSERT INTO pinned_log(body) VALUES (x'00');"))) return -1;
    return static_cast<std::int64_t>(std::filesystem::file_size(wal));
}

}  // namespace velmora::test
