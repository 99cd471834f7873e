/*
 * Keeps enrichment work as rows of scan_jobs and the outcome of failures as columns on albums and
 * artists. A job's file_path holds an entity key, which ties the job to one album or artist row.
 * Claiming, completing and recording failures go through admitted(), which checks for a catalog
 * reset, takes the writer, opens a connection, runs one body and rests before letting go. The
 * failure methods mark the entity first and then delete its pending jobs, because the claim query
 * looks only at scan_jobs and knows nothing of the terminal mark. The enqueue and counting methods
 * open connections of their own.
 */
#include "library/enrichment/enrichment_queue.hpp"

#include <fmt/format.h>

#include <limits>
#include <thread>

#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "engine/db/library_error.hpp"
#include "library/catalog/bounded_writer.hpp"
#include "library/catalog/write_path.hpp"
#include "library/covers/local_art_exists.hpp"

namespace velmora::library {

namespace {

constexpr const char* kTarget = "velmora_connector_core::local_library::enrichment";
constexpr std::string_view kAlbumPrefix = "enrich:album:";
constexpr std::string_view kArtistPrefix = "enrich:artist:";
constexpr std::size_t kReasonMax = 240;
// Both sizes are in bytes. The "…" that clip_reason_text appends takes three bytes in UTF-8, so
// 237 + 3 = 240 just fills the limit; a longer marker needs a smaller cut.
constexpr std::size_t kReasonCut = 237;

// Spliced as text into the counting SQL, while the claim query spells out the same types by hand.
// A new type has to go into both lists, and into the CASE of the claim order, where an unlisted
// type ranks last with 9.
constexpr const char* kEnrichTypes =
    "('enrich_artist', 'enrich_album', 'enrich_album_qobuz', 'enrich_artist_wiki', 'enrich_album_art')";
// Rank beats age: a pending enrich_album with id 9 is claimed before an enrich_artist_wiki with id
// 3, since 0 sorts before 2. Within a rank the lowest id wins, so artist and album look-ups, both
// rank 0, mix in id order.
constexpr const char* kClaimSql =
    "SELECT id, job_type, file_path FROM scan_jobs WHERE status = 'pending' AND job_type IN "
    "('enrich_artist', 'enrich_album', 'enrich_album_qobuz', 'enrich_artist_wiki', 'enrich_album_art') "
    "ORDER BY CASE job_type WHEN 'enrich_artist' THEN 0 WHEN 'enrich_album' THEN 0 "
    "WHEN 'enrich_album_qobuz' THEN 1 WHEN 'enrich_artist_wiki' THEN 2 WHEN 'enrich_album_art' THEN 3 "
    "ELSE 9 END, id ASC LIMIT 1";

// Accepts one optional sign and then digits up to the end; spaces, a second sign or trailing text
// give none. Leading zeros pass, so "+007" gives 7.
std::optional<std::int64_t> parse_signed(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulate negatively so the minimum value parses too.
    std::int64_t v = 0;
    constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const int d = c - '0';
        // Tests before multiplying, because signed overflow is undefined. Division truncates
        // toward zero, which rounds this negative bound up to the smallest v that still fits. With
        // v = -922337203685477580, the digit 8 gives a bound of -922337203685477580 and passes,
        // landing exactly on the minimum; the digit 9 gives -922337203685477579 and is refused.
        if (v < (lowest + d) / 10) return std::nullopt;
        v = v * 10 - d;
    }
    if (!negative) {
        // The minimum has no positive counterpart: "9223372036854775808" ends here, while the same
        // digits after a minus sign are returned.
        if (v == lowest) return std::nullopt;
        v = -v;
    }
    return v;
}

// A table name cannot be a bound parameter, so e.table() is formatted in; it yields one of two
// fixed names and the values stay bound. Calling this again overwrites the earlier reason and
// times. `context` is joined directly to the error text, so it must bring its own separator.
core::Status set_terminal(Database& conn, const EnrichmentEntity& e, const std::string& reason,
                          const std::string& now, std::string_view context) {
    auto r =
        conn.execute(fmt::format("UPDATE {} SET enrichment_terminal_reason = ?1, enrichment_attempted_at = "
                                 "?2, updated_at = ?2 WHERE id = ?3",
                                 e.table()),
                     {reason, now, e.id});
    if (!r) return core::fail(fmt::format("{}{}", context, r.error().message));
    return {};
}

// A failed query and a missing row both read as false, just like a NULL or empty column. `table`
// and `column` become part of the SQL text, so pass literals only, as both callers do.
bool has_identifier(Database& conn, const char* table, const char* column, std::int64_t id) {
    auto r =
        conn.query_int(fmt::format("SELECT COUNT(*) FROM {} WHERE id = ?1 AND {} IS NOT NULL AND {} <> ''",
                                   table, column, column),
                       {id});
    return r && *r > 0;
}

// With OR IGNORE, a row that would break a uniqueness constraint of the table is skipped and the
// call still succeeds, so success does not mean that a row was added.
core::Status insert_job(Database& conn, const std::string& key, const char* type, const std::string& now) {
    auto r = conn.execute(
        "INSERT OR IGNORE INTO scan_jobs(file_path, job_type, status, created_at, updated_at) "
        "VALUES (?1, ?2, 'pending', ?3, ?3)",
        {key, std::string(type), now});
    if (!r) return core::fail(fmt::format("enqueue {}: {}", type, r.error().message));
    return {};
}

// admitted() needs a value type, so bodies without a result return std::monostate; this turns that
// back into a plain Status and keeps the error.
core::Status status_of(core::Result<std::monostate> r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace

std::string EnrichmentEntity::key() const {
    return fmt::format("{}{}", kind == Kind::Album ? kAlbumPrefix : kArtistPrefix, id);
}

// Reads back what key() writes but is looser: "enrich:album:+7" also parses to album 7, whose
// key() is "enrich:album:7". Compare entities, not key texts, when the key may come from
// elsewhere.
std::optional<EnrichmentEntity> parse_enrichment_entity_key(std::string_view key) {
    for (auto [prefix, kind] : {std::pair{kAlbumPrefix, EnrichmentEntity::Kind::Album},
                                std::pair{kArtistPrefix, EnrichmentEntity::Kind::Artist}}) {
        if (!key.starts_with(prefix)) continue;
        auto id = parse_signed(key.substr(prefix.size()));
        if (!id) return std::nullopt;
        return EnrichmentEntity{kind, *id};
    }
    return std::nullopt;
}

std::string clip_reason_text(std::string_view text) {
    if (text.size() <= kReasonMax) return std::string(text);
    // text[cut] is the first byte dropped. If it is a continuation byte, its character began
    // earlier and must go whole: with a two-byte character at bytes 236 and 237, cut moves from
    // 237 to 236 and the result has 236 + 3 = 239 bytes.
    std::size_t cut = kReasonCut;
    // Never end inside a character: back up over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "…";
}

// Matches on the key and not on the job type, so one statement removes the pending jobs of every
// kind for the entity. Deleting no row counts as success.
core::Status purge_pending_enrichment_jobs(Database& conn, const EnrichmentEntity& entity) {
    const auto key = entity.key();
    auto r = conn.execute("DELETE FROM scan_jobs WHERE status = 'pending' AND file_path = ?1", {key});
    if (!r)
        return core::fail(fmt::format("purge pending enrichment jobs for {}: {}", key, r.error().message));
    return {};
}

// Keeps references to the writer and the write path, so both must outlive the queue. `now` is
// called on whichever thread calls the queue.
EnrichmentQueue::EnrichmentQueue(CatalogWriter& writer, CatalogWritePath& write_path,
                                 std::function<std::string()> now, EnrichmentQueueTimings t)
    : writer_(writer), write_path_(write_path), now_(std::move(now)), t_(t) {}

// The template's body is visible in this source file only; code elsewhere goes through
// run_admitted(). The body runs before this returns, which is why callers may capture their
// arguments by reference. No transaction is opened here, so a body that needs its statements to
// succeed or fail together must start one. The result must own its data, since the connection is
// closed before it is handed back.
template <class T>
core::Result<T> EnrichmentQueue::admitted(std::string_view operation,
                                          const std::function<core::Result<T>(Database&)>& body) {
    // Asked before the writer is requested, so a call during a reset fails at once.
    if (writer_.catalog_reset_parked()) return core::fail("parked for catalog reset");
    // Declared before the connection: locals are destroyed in reverse order, so the guard outlasts
    // the connection on the early return as well.
    auto guard = writer_.acquire_catalog_writer(operation);
    if (!guard) return std::unexpected(guard.error());
    auto conn = write_path_.open_catalog_write_connection();
    if (!conn) return std::unexpected(conn.error());
    auto out = body(*conn);
    // A failed body rests too; only a missing guard or connection skips this. The sleep blocks the
    // calling thread, so coroutines must call the queue from a pool.
    std::this_thread::sleep_for(t_.write_rest);
    conn->close();
    return out;
}

core::Status EnrichmentQueue::run_admitted(std::string_view operation,
                                           const std::function<core::Status(Database&)>& body) {
    return status_of(admitted<std::monostate>(operation, [&](Database& conn) -> core::Result<std::monostate> {
        if (auto st = body(conn); !st) return std::unexpected(st.error());
        return std::monostate{};
    }));
}

core::Result<std::optional<ClaimedEnrichmentJob>> EnrichmentQueue::claim_enrichment_job() {
    using Claim = std::optional<ClaimedEnrichmentJob>;
    return admitted<Claim>("claim_enrichment_job", [this](Database& conn) -> core::Result<Claim> {
        ClaimedEnrichmentJob job;
        {
            // The inner scope destroys the statement before the UPDATE, so no read is left open on
            // the connection when it writes and closes.
            auto st = conn.prepare(kClaimSql);
            if (!st) return engine::db::fail_step("enrichment claim query", st.error());
            // An error and an empty queue stay apart: the first fails the claim, the second is a
            // success that carries no job.
            auto found = one_row(*st, [&](auto& row) {
                job = {row.int64(0), row.text(1), row.text(2)};
                return true;
            });
            if (!found) return engine::db::fail_step("enrichment claim query", found.error());
            if (!*found) return Claim{};
        }
        // Another connection may have taken the row since the SELECT. Repeating the status test
        // lets the UPDATE decide: the loser changes 0 rows and returns an empty claim.
        auto n = conn.execute(
            "UPDATE scan_jobs SET status = 'running', updated_at = ?2 WHERE id = ?1 AND status = "
            "'pending'",
            {job.id, now_()});
        if (!n) return engine::db::fail_step("enrichment claim update", n.error());
        if (*n == 0) return Claim{};
        return Claim{std::move(job)};
    });
}

// Finds the row by id whatever its status, so a repeated call only renews updated_at, and an id
// without a row succeeds as well.
core::Status EnrichmentQueue::complete_enrichment_job(std::int64_t row_id) {
    return status_of(admitted<std::monostate>(
        "complete_enrichment_job", [&](Database& conn) -> core::Result<std::monostate> {
            auto r = conn.execute("UPDATE scan_jobs SET status = 'complete', updated_at = ?2 WHERE id = ?1",
                                  {row_id, now_()});
            if (!r) return engine::db::fail_step("complete enrichment job", r.error());
            return std::monostate{};
        }));
}

// The time and the clipped reason are settled before admission, which keeps that work out of the
// time the writer is held. The failure counter is not raised, so an entity made terminal here can
// show 0 failures.
core::Status EnrichmentQueue::mark_enrichment_terminal(const EnrichmentEntity& entity,
                                                       std::string_view reason) {
    const auto now = now_();
    const auto clipped = clip_reason_text(reason);
    return status_of(admitted<std::monostate>(
        "mark_enrichment_terminal", [&](Database& conn) -> core::Result<std::monostate> {
            const auto context = entity.kind == EnrichmentEntity::Kind::Album
                                     ? "album enrichment terminal: "
                                     : "artist enrichment terminal: ";
            if (auto r = set_terminal(conn, entity, clipped, now, context); !r)
                return std::unexpected(r.error());
            // The claim query would still hand out pending jobs of a terminal entity, so this
            // delete is what stops them. If it fails, the caller gets an error although the mark
            // has already been made.
            if (auto r = purge_pending_enrichment_jobs(conn, entity); !r) return std::unexpected(r.error());
            return std::monostate{};
        }));
}

// The failed job's own row is not changed here: it is 'running' while being worked on, and the
// purge matches 'pending' only. Closing it takes complete_enrichment_job().
core::Status EnrichmentQueue::record_enrichment_failure(const EnrichmentEntity& entity,
                                                        std::string_view failure) {
    const auto now = now_();
    const auto clipped = clip_reason_text(failure);
    return status_of(admitted<std::monostate>(
        "record_enrichment_failure", [&](Database& conn) -> core::Result<std::monostate> {
            // Adding inside the UPDATE, rather than writing back a number read earlier, means two
            // failures recorded close together both count.
            auto up = conn.execute(
                fmt::format("UPDATE {} SET enrichment_failure_count = enrichment_failure_count + 1, "
                            "updated_at = ?1 WHERE id = ?2",
                            entity.table()),
                {now, entity.id});
            if (!up) return engine::db::fail_step("increment enrichment failure count", up.error());
            auto count = conn.query_int(
                fmt::format("SELECT enrichment_failure_count FROM {} WHERE id = ?1", entity.table()),
                {entity.id});
            if (!count) return engine::db::fail_step("read enrichment failure count", count.error());
            // The count already includes this failure: the first and second leave 1 and 2 and
            // return here, while the third leaves 3, which is not below 3, and goes on to the
            // terminal mark. A later failure passes as well and replaces the stored reason.
            if (*count < kMaxEnrichmentFailuresBeforeTerminal) return std::monostate{};
            if (auto r = set_terminal(conn, entity, clipped, now, "mark enrichment terminal after budget: ");
                !r)
                return std::unexpected(r.error());
            if (auto r = purge_pending_enrichment_jobs(conn, entity); !r) return std::unexpected(r.error());
            VLOG_WARN(kTarget, "[enrichment] terminal failure budget exhausted for {} id={} reason={}",
                      entity.table(), entity.id, clipped);
            return std::monostate{};
        }));
}

core::Status EnrichmentQueue::enqueue_album_enrichment(std::int64_t album_id) {
    auto conn = write_path_.open_catalog_write_connection();
    if (!conn) return std::unexpected(conn.error());
    if (!has_identifier(*conn, "albums", "musicbrainz_release_id", album_id)) return {};
    // Looked up before the first insert, so a failed art check queues nothing. The two possible
    // jobs carry the same key and differ only in job_type.
    auto local = local_art_exists_for_album(*conn, album_id);
    if (!local) return std::unexpected(local.error());
    const auto key = EnrichmentEntity{EnrichmentEntity::Kind::Album, album_id}.key();
    const auto now = now_();
    if (auto r = insert_job(*conn, key, "enrich_album_qobuz", now); !r) return r;
    // If this insert fails, the error is returned while the enrich_album_qobuz row from the step
    // above stays queued.
    if (!*local) return insert_job(*conn, key, "enrich_album_art", now);
    return {};
}

core::Status EnrichmentQueue::enqueue_artist_wiki(std::int64_t artist_id) {
    auto conn = write_path_.open_catalog_write_connection();
    if (!conn) return std::unexpected(conn.error());
    if (!has_identifier(*conn, "artists", "musicbrainz_id", artist_id)) return {};
    return insert_job(*conn, EnrichmentEntity{EnrichmentEntity::Kind::Artist, artist_id}.key(),
                      "enrich_artist_wiki", now_());
}

EnrichmentQueue::JobCounts EnrichmentQueue::count_enrichment_jobs() {
    JobCounts out;
    auto conn = write_path_.open_catalog_write_connection();
    if (!conn) return out;
    // Each count falls back to 0 by itself, so one number may be real while the other stands for a
    // failed query.
    auto count = [&](const std::string& sql) -> std::uint64_t {
        auto r = conn->query_int(sql);
        return r && *r > 0 ? static_cast<std::uint64_t>(*r) : 0;
    };
    // substr counts from 1: "enrich:album:" has 13 characters, so the id starts at 14, and
    // "enrich:artist:" has 14, so it starts at 15. "enrich:artist:42" thus yields 42. Changing a
    // key prefix means changing the GLOB pattern and this offset too.
    out.retryable_pending = count(
        fmt::format("SELECT COUNT(*) FROM scan_jobs j WHERE j.status = 'pending' AND j.job_type IN {} AND ("
                    "(j.file_path GLOB 'enrich:album:*' AND EXISTS (SELECT 1 FROM albums a WHERE a.id = "
                    "CAST(substr(j.file_path, 14) AS INTEGER) AND a.enrichment_terminal_reason IS NULL)) OR "
                    "(j.file_path GLOB 'enrich:artist:*' AND EXISTS (SELECT 1 FROM artists r WHERE r.id = "
                    "CAST(substr(j.file_path, 15) AS INTEGER) AND r.enrichment_terminal_reason IS NULL)))",
                    kEnrichTypes));
    // Unlike the pending count, this one does not look at the entity, so a running job of a
    // terminal album still counts.
    out.running = count(fmt::format(
        "SELECT COUNT(*) FROM scan_jobs WHERE status = 'running' AND job_type IN {}", kEnrichTypes));
    return out;
}

std::uint64_t EnrichmentQueue::count_terminal_album_failures() {
    auto conn = write_path_.open_catalog_write_connection();
    if (!conn) return 0;
    // EXISTS rather than a join, so an album with twelve tracks counts once.
    auto r = conn->query_int(
        "SELECT COUNT(*) FROM albums a WHERE a.enrichment_terminal_reason IS NOT NULL AND EXISTS (SELECT 1 "
        "FROM tracks t WHERE t.album_id = a.id)");
    return r && *r > 0 ? static_cast<std::uint64_t>(*r) : 0;
}

void EnrichmentQueue::failure_tail_report(std::string_view mirror_endpoint) {
    auto conn = write_path_.open_catalog_write_connection();
    if (!conn) return;
    // This connection only proves that the catalog opens. It is closed first because each counter
    // below opens its own, and their 0 on failure would otherwise look like a clean catalog.
    conn->close();
    const auto terminal = count_terminal_album_failures();
    const auto pending = count_enrichment_jobs().retryable_pending;
    if (terminal == 0 && pending == 0) return;
    core::Json samples = core::Json::array();
    if (auto sample_conn = write_path_.open_catalog_write_connection()) {
        // The most failures come first and the lower id breaks ties. An album made terminal
        // without counted failures sorts after those with a count, so it may not appear among the
        // three.
        auto st = sample_conn->prepare(
            "SELECT a.id, a.title, COALESCE(ar.name, ''), a.enrichment_failure_count, "
            "COALESCE(a.enrichment_terminal_reason, '') FROM albums a LEFT JOIN artists ar ON ar.id = "
            "a.album_artist_id WHERE EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = a.id) AND "
            "(a.enrichment_failure_count > 0 OR a.enrichment_terminal_reason IS NOT NULL) ORDER BY "
            "a.enrichment_failure_count DESC, a.id ASC LIMIT 3");
        // Rows gather in a separate array and replace `samples` only after a complete read, so an
        // error halfway leaves no partial list.
        core::Json rows = core::Json::array();
        // Samples are best effort: a failed read leaves the list empty.
        if (st && for_each_row(*st, [&](auto& row) {
                rows.push_back(core::Json{{"album_id", row.int64(0)},
                                          {"title", row.text(1)},
                                          {"artist", row.text(2)},
                                          {"failure_count", row.int64(3)},
                                          {"terminal_reason", row.text(4)}});
            }))
            samples = std::move(rows);
    }
    VLOG_INFO(kTarget,
              "[enrichment] failure tail — terminal_albums={} retryable_pending={} mirror_endpoint={} "
              "samples={}",
              terminal, pending, mirror_endpoint, samples.dump());
    core::write_diagnostic_event(
        "info", "library", "enrichment_failure_tail",
        core::Json{{"terminal_album_failures", terminal},
                   {"retryable_pending_jobs", pending},
                   {"mirror_endpoint", std::string(mirror_endpoint)},
                   {"max_failures_before_terminal", kMaxEnrichmentFailuresBeforeTerminal},
                   {"sample_albums", samples}});
}

}  // namespace velmora::library
