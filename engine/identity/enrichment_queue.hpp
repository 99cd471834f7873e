#pragma once
// The enrichment queue's counts and start-up repairs: rows keyed
// "enrich:album:<id>" and "enrich:artist:<id>". Queueing, removal, backfill
// and the purge of dead keys live with the album rows (album_rows.hpp).
// Every operation runs on a connection the caller holds (the write
// connection) and has no transaction of its own.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/db/library_error.hpp"

namespace velmora::engine::db {
class Database;
}

namespace velmora::engine::identity {

std::string album_enrichment_key(std::int64_t album_id);
std::string artist_enrichment_key(std::int64_t artist_id);

db::LibResult<std::uint64_t> pending_album_enrichment_count(db::Database& conn, std::int64_t album_id);
db::LibResult<std::uint64_t> pending_job_count_for_key(db::Database& conn, std::string_view key);
db::LibResult<std::uint32_t> requeue_running_enrichment_jobs(db::Database& conn);
db::LibResult<std::uint32_t> repair_historical_enrichment_failures(db::Database& conn);

}  // namespace velmora::engine::identity
