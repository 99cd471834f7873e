/*
 * Keeps a small JSON record beside the catalog that tells how far a migration run got, and decides
 * from it whether the next launch proceeds, resumes or gives up. A run starts the record, phase
 * reports and heartbeats refresh it, and an abort or timeout leaves it on disk with a reason,
 * while success deletes it. The functions that change the record take the writer mutex first and
 * then go through load and store, so the file itself is the shared state and no copy is cached in
 * memory. The resume check reads the status, attempt, version, pid and heartbeat that the earlier
 * run left behind.
 */
#include "engine/db/migration_state.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "core/engine_event.hpp"
#include "core/json.hpp"
#include "core/state_file.hpp"
#include "core/time_format.hpp"
#include "engine/db/lock_liveness.hpp"
#include "engine/db/path_key.hpp"

namespace velmora::engine::db {

namespace {

constexpr const char* kTarget = "velmora_local::db::migration_state";

// This mutex is not recursive, so code that already holds it must call the _unlocked helpers;
// calling a public record function from there would lock it twice. It orders threads of this
// process only, not other processes.
std::mutex& writer_mutex() {
    static std::mutex m;
    return m;
}

// These strings are the on-disk format and must match the ones status_from accepts, or a stored
// record no longer parses. The return after the switch covers a value outside the enum.
const char* status_name(MigrationStatus s) {
    switch (s) {
        case MigrationStatus::InProgress:
            return "in_progress";
        case MigrationStatus::Completed:
            return "completed";
        case MigrationStatus::Aborted:
            return "aborted";
        case MigrationStatus::TimedOut:
            return "timed_out";
    }
    return "in_progress";
}

// Accepts a plain string such as "aborted" and also an object with a single null member, such as
// {"aborted": null}, whose key is then the name. Any other shape or an unknown name gives nullopt,
// which makes parse reject the whole record.
std::optional<MigrationStatus> status_from(const core::Json& v) {
    std::string name;
    if (v.is_string()) {
        name = v.get<std::string>();
    } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
        name = v.begin().key();
    } else {
        return std::nullopt;
    }
    if (name == "in_progress") return MigrationStatus::InProgress;
    if (name == "completed") return MigrationStatus::Completed;
    if (name == "aborted") return MigrationStatus::Aborted;
    if (name == "timed_out") return MigrationStatus::TimedOut;
    return std::nullopt;
}

std::string now_text() {
    return core::format_rfc3339(std::chrono::system_clock::now(), true);
}

// Reads an integer without wrapping: the range is checked in 64 bits before the cast to T. With
// max UINT32_MAX, 4294967296 and -1 both give nullopt, and so does a number stored as floating
// point.
template <class T>
std::optional<T> as_unsigned(const core::Json& v, std::uint64_t max) {
    if (!v.is_number_integer()) return std::nullopt;
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > max) return std::nullopt;
        return static_cast<T>(u);
    }
    auto i = v.get<std::int64_t>();
    if (i < 0 || static_cast<std::uint64_t>(i) > max) return std::nullopt;
    return static_cast<T>(i);
}

// Load-modify-store of the record under the writer mutex (held by caller).
std::optional<MigrationState> load_unlocked(const std::filesystem::path& db_path) {
    return MigrationState::load(db_path);
}

// Replaces whatever record exists with a fresh one; only the attempt count can carry over. Version
// starts empty and stays so until a phase is recorded, which matters to assess_migration_resume
// because it never reports an attempt without a version as exhausted.
MigrationState start_unlocked(const std::filesystem::path& db_path) {
    auto previous = load_unlocked(db_path);
    MigrationState s;
    s.status = MigrationStatus::InProgress;
    s.phase = "migration:boot";
    s.pid = current_pid();
    s.started_at = s.heartbeat_at = now_text();
    s.attempt = 1;
    // Only a run recorded as aborted or timed out counts as a failed attempt: a previous attempt 1
    // that aborted gives 2 here, while a missing, unreadable or in_progress record gives 1. A dead
    // process leaves in_progress behind, so assess_migration_resume has to turn it into aborted
    // before this runs for the count to rise. The count stops at UINT32_MAX rather than wrapping
    // to 0.
    if (previous &&
        (previous->status == MigrationStatus::Aborted || previous->status == MigrationStatus::TimedOut))
        s.attempt = previous->attempt == UINT32_MAX ? UINT32_MAX : previous->attempt + 1;
    s.db_bytes = catalog_file_size(db_path);
    s.watchdog_timeout_secs = migration_watchdog_budget_secs(s.db_bytes);
    // A failed write is logged and the run goes on; the caller still gets the new record, while
    // the file keeps its previous content.
    if (auto st = s.store(db_path); !st) {
        VEVENT_WARN(kTarget, "[migration] failed writing migrate.state.json at run start",
                    {{"path", display_path(migrate_state_path(db_path))}, {"error", st.error().text()}});
    }
    VEVENT_INFO(kTarget, "[migration] run started",
                {{"attempt", std::to_string(s.attempt)},
                 {"watchdog_timeout_secs", std::to_string(s.watchdog_timeout_secs)},
                 {"db_bytes", opt_text(s.db_bytes)}});
    return s;
}

// Not a pure read: when the record is missing or does not parse, this writes a new one and logs a
// run start, so later updates have a record to change. The attempt is then 1 again.
MigrationState load_or_start(const std::filesystem::path& db_path) {
    if (auto s = load_unlocked(db_path)) return *s;
    return start_unlocked(db_path);
}

// Leaves version and phase as last recorded, so the stored record shows where the run stopped. The
// caller must hold the writer mutex.
void aborted_unlocked(const std::filesystem::path& db_path, std::string_view reason) {
    MigrationState s = load_or_start(db_path);
    s.status = MigrationStatus::Aborted;
    s.abort_reason = std::string(reason);
    s.heartbeat_at = now_text();
    if (auto st = s.store(db_path); !st)
        VEVENT_WARN(kTarget, "[migration] failed recording aborted state", {{"error", st.error().text()}});
    VEVENT_WARN(kTarget, "[migration] aborted",
                {{"version", s.version},
                 {"phase", s.phase},
                 {"attempt", std::to_string(s.attempt)},
                 {"reason", std::string(reason)}});
}

}  // namespace

std::filesystem::path migrate_state_path(const std::filesystem::path& db_path) {
    return lock_sibling_path(db_path, ".migrate.state.json");
}

// Uses the error_code overload, so a missing or inaccessible catalog gives nullopt instead of an
// exception, and the budget falls back to its fixed value.
std::optional<std::uint64_t> catalog_file_size(const std::filesystem::path& db_path) {
    std::error_code ec;
    auto n = std::filesystem::file_size(db_path, ec);
    if (ec) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

std::uint64_t migration_watchdog_budget_secs(std::optional<std::uint64_t> db_bytes) {
    if (!db_bytes) return 1200;
    // The shift drops the partial GiB and the max lifts small files to one. A file of 5.9 GiB
    // counts as 5 and gets 900 + 300 * 5 = 2400 s; one of 200 MiB shifts to 0, counts as 1 and
    // gets 1200 s.
    std::uint64_t gib = std::max<std::uint64_t>(1, *db_bytes >> 30);
    return 900 + 300 * gib;
}

// Absent optionals are left out rather than written as null; parse treats both alike, so a record
// survives the round trip.
std::string MigrationState::to_json_text() const {
    core::OrderedJson j;
    j["status"] = status_name(status);
    j["phase"] = phase;
    j["version"] = version;
    j["pid"] = pid;
    j["started_at"] = started_at;
    j["heartbeat_at"] = heartbeat_at;
    j["attempt"] = attempt;
    j["watchdog_timeout_secs"] = watchdog_timeout_secs;
    if (abort_reason) j["abort_reason"] = *abort_reason;
    if (db_bytes) j["db_bytes"] = *db_bytes;
    return core::dump_pretty(j);
}

// All or nothing: a missing or mistyped required field rejects the record instead of leaving a
// default in place. Empty strings pass, since a run that has not reached its first phase has an
// empty version.
std::optional<MigrationState> MigrationState::parse(std::string_view text) {
    auto parsed = core::parse_json(text);
    if (!parsed) return std::nullopt;
    const core::Json& j = *parsed;
    // Positions of the fields when the record is an array instead of an object. Reordering or
    // inserting names here would assign such values to the wrong fields.
    static const char* kOrder[] = {"status",       "phase",        "version", "pid",
                                   "started_at",   "heartbeat_at", "attempt", "watchdog_timeout_secs",
                                   "abort_reason", "db_bytes"};
    // Looks a field up by key in an object or by position in an array, and returns nullptr for
    // both absent and null. In an array of 8 elements, abort_reason (index 8) and db_bytes (index
    // 9) count as absent.
    auto member = [&](const char* name) -> const core::Json* {
        if (j.is_object()) {
            auto it = j.find(name);
            if (it == j.end() || it->is_null()) return nullptr;
            return &*it;
        }
        for (std::size_t i = 0; i < std::size(kOrder); ++i) {
            if (std::string_view(kOrder[i]) == name) {
                if (i < j.size() && !j[i].is_null()) return &j[i];
                return nullptr;
            }
        }
        return nullptr;
    };
    // Must come before the first member call, because the lambda treats whatever is not an object
    // as an array.
    if (!j.is_object() && !j.is_array()) return std::nullopt;
    MigrationState s;
    const core::Json* v = member("status");
    if (!v) return std::nullopt;
    auto st = status_from(*v);
    if (!st) return std::nullopt;
    s.status = *st;
    for (auto [name, out] :
         {std::pair{"phase", &s.phase}, std::pair{"version", &s.version},
          std::pair{"started_at", &s.started_at}, std::pair{"heartbeat_at", &s.heartbeat_at}}) {
        v = member(name);
        if (!v || !v->is_string()) return std::nullopt;
        *out = v->get<std::string>();
    }
    v = member("pid");
    auto pid = v ? as_unsigned<std::uint32_t>(*v, UINT32_MAX) : std::nullopt;
    if (!pid) return std::nullopt;
    s.pid = *pid;
    v = member("attempt");
    auto attempt = v ? as_unsigned<std::uint32_t>(*v, UINT32_MAX) : std::nullopt;
    if (!attempt) return std::nullopt;
    s.attempt = *attempt;
    v = member("watchdog_timeout_secs");
    auto wd = v ? as_unsigned<std::uint64_t>(*v, UINT64_MAX) : std::nullopt;
    if (!wd) return std::nullopt;
    s.watchdog_timeout_secs = *wd;
    // The optional fields may be absent, but one that is present with the wrong type still rejects
    // the record.
    if ((v = member("abort_reason"))) {
        if (!v->is_string()) return std::nullopt;
        s.abort_reason = v->get<std::string>();
    }
    if ((v = member("db_bytes"))) {
        auto b = as_unsigned<std::uint64_t>(*v, UINT64_MAX);
        if (!b) return std::nullopt;
        s.db_bytes = *b;
    }
    return s;
}

// A file that is missing, cannot be opened or does not parse gives the same nullopt, so callers
// treat a damaged record as no record. Takes no lock itself.
std::optional<MigrationState> MigrationState::load(const std::filesystem::path& db_path) {
    std::ifstream in(migrate_state_path(db_path), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return parse(ss.str());
}

core::Status MigrationState::store(const std::filesystem::path& db_path) const {
    // Beside the catalog a kill or a full disk must leave the last record whole.
    return core::write_file_atomic(migrate_state_path(db_path), to_json_text());
}

MigrationState record_migration_run_started(const std::filesystem::path& db_path) {
    std::lock_guard lk(writer_mutex());
    return start_unlocked(db_path);
}

// Also puts the status back to in_progress and takes over the pid, so the record names the process
// now doing the work. The attempt and start time stay as loaded.
void record_migration_phase(const std::filesystem::path& db_path, std::string_view version,
                            std::string_view phase) {
    std::lock_guard lk(writer_mutex());
    MigrationState s = load_or_start(db_path);
    s.status = MigrationStatus::InProgress;
    s.version = std::string(version);
    s.phase = std::string(phase);
    s.pid = current_pid();
    s.heartbeat_at = now_text();
    if (auto st = s.store(db_path); !st)
        VEVENT_WARN(kTarget, "[migration] failed writing phase heartbeat",
                    {{"version", s.version}, {"phase", s.phase}, {"error", st.error().text()}});
    VEVENT_INFO(kTarget, "[migration] phase",
                {{"version", s.version}, {"phase", s.phase}, {"attempt", std::to_string(s.attempt)}});
}

void write_migration_heartbeat(const std::filesystem::path& db_path) {
    std::lock_guard lk(writer_mutex());
    auto s = load_unlocked(db_path);
    // A late beat must not revive or recreate a record: once the run has been aborted, timed out
    // or completed, this returns without writing. That is why it uses load_unlocked and not
    // load_or_start.
    if (!s || s->status != MigrationStatus::InProgress) return;
    s->heartbeat_at = now_text();
    (void)s->store(db_path);
}

void record_migration_aborted(const std::filesystem::path& db_path, std::string_view reason) {
    std::lock_guard lk(writer_mutex());
    aborted_unlocked(db_path, reason);
}

void record_migration_timed_out(const std::filesystem::path& db_path, std::string_view version,
                                std::string_view phase) {
    std::lock_guard lk(writer_mutex());
    MigrationState s = load_or_start(db_path);
    s.status = MigrationStatus::TimedOut;
    s.version = std::string(version);
    s.phase = std::string(phase);
    // The limit quoted is the one stored in the record at run start, not one computed from the
    // present file size. The elapsed time is not checked here; the caller has already decided that
    // the run timed out.
    s.abort_reason = fmt::format("migration watchdog exceeded {}s", s.watchdog_timeout_secs);
    s.heartbeat_at = now_text();
    if (auto st = s.store(db_path); !st)
        VEVENT_WARN(kTarget, "[migration] failed recording timed-out state", {{"error", st.error().text()}});
    VEVENT_WARN(kTarget, "[migration] timed out",
                {{"version", s.version},
                 {"phase", s.phase},
                 {"attempt", std::to_string(s.attempt)},
                 {"watchdog_timeout_secs", std::to_string(s.watchdog_timeout_secs)}});
}

void record_migration_completed(const std::filesystem::path& db_path) {
    std::lock_guard lk(writer_mutex());
    auto path = migrate_state_path(db_path);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return;
    // remove also returns false without an error when the file has vanished since the exists
    // check; only a real error is reported, and the record then stays on disk.
    if (!std::filesystem::remove(path, ec) && ec) {
        VEVENT_WARN(kTarget, "[migration] failed removing migrate.state.json after success",
                    {{"path", display_path(path)}, {"error", ec.message()}});
        return;
    }
    VEVENT_INFO(kTarget, "[migration] completed — removed migrate.state.json");
}

bool heartbeat_is_fresh(const std::string& heartbeat_at, std::chrono::seconds max_age) {
    auto t = core::parse_rfc3339(heartbeat_at);
    if (!t) return false;
    auto now = std::chrono::system_clock::now();
    // A timestamp ahead of the clock, for instance after the clock was set back, would give a
    // negative age and pass the comparison below for as long as it lies ahead.
    if (*t > now) return false;
    return now - *t < max_age;
}

// Proceed, the default result, means there is nothing to recover: no record, a completed one, or a
// run that is alive and beating. The lock is held throughout, so no heartbeat or phase report of
// this process can slip in between the load and the abort.
MigrationResume assess_migration_resume(const std::filesystem::path& db_path,
                                        std::chrono::seconds wedged_age) {
    std::unique_lock lk(writer_mutex());
    auto s = load_unlocked(db_path);
    if (!s) return {};
    // The first failure may be resumed and a second one at a known version is final. Attempt 1
    // gives Resume; attempt 2 with a version gives Exhausted; attempt 2 with an empty version
    // still gives Resume, as no step can be named.
    auto verdict = [](const MigrationState& st, std::string reason) -> MigrationResume {
        if (st.attempt > 1 && !st.version.empty())
            return {MigrationResume::Exhausted, st.version, st.attempt, std::move(reason)};
        return {MigrationResume::Resume, st.version, st.attempt, {}};
    };
    switch (s->status) {
        case MigrationStatus::Aborted:
        case MigrationStatus::TimedOut:
            return verdict(*s, s->abort_reason.value_or("migration resume attempts exhausted"));
        // A finished run normally leaves no file, so a record marked completed is just removed. A
        // failure to remove it is ignored, and the next check comes through here again.
        case MigrationStatus::Completed: {
            std::error_code ec;
            std::filesystem::remove(migrate_state_path(db_path), ec);
            return {};
        }
        case MigrationStatus::InProgress:
            break;
    }
    // A live pid alone proves little, since the system may have given the number to another
    // process, and a hung run stays alive too. The heartbeat must be recent as well.
    bool alive = process_is_alive(s->pid);
    if (alive && heartbeat_is_fresh(s->heartbeat_at, wedged_age)) return {};
    std::string reason =
        alive ? "previous migration heartbeat stale (wedged)" : "previous migration holder PID dead";
    // Stores the abort before answering, so that the next run start sees an aborted record and
    // raises the attempt. Calls the _unlocked form because the mutex is already held.
    aborted_unlocked(db_path, reason);
    // If the reload fails, the earlier copy serves: the abort changes neither version nor attempt,
    // the two fields used below.
    if (auto again = load_unlocked(db_path)) s = again;
    if (s->attempt > 1 && !s->version.empty())
        return {MigrationResume::Exhausted, s->version, s->attempt,
                fmt::format("{} — resume attempts exhausted for {}", reason, s->version)};
    return {MigrationResume::Resume, s->version, s->attempt, {}};
}

std::string migration_repair_notice_text(const MigrationState& s) {
    switch (s.status) {
        case MigrationStatus::Completed:
            return {};
        case MigrationStatus::InProgress:
            if (s.version.empty())
                return "Library repair in progress — upgrading your local catalog. Browse is read-only until "
                       "this "
                       "finishes.";
            return fmt::format(
                "Library repair in progress — upgrading catalog (step {}). Browse is read-only until this "
                "finishes.",
                s.version);
        case MigrationStatus::Aborted:
            // Uses the same threshold as the resume check: attempt 1 announces a retry, attempt 2
            // and above a rebuild. Unlike that check, it does not look at whether the version is
            // empty.
            if (s.attempt < 2)
                return fmt::format(
                    "Library repair needed — a prior catalog upgrade did not finish ({}). Retrying…",
                    s.version);
            return fmt::format(
                "Library repair needed — catalog upgrade failed repeatedly at {}. Rebuilding the library "
                "index.",
                s.version);
        case MigrationStatus::TimedOut:
            return fmt::format(
                "Library repair needed — catalog upgrade timed out at {} ({}). Retrying on next launch.",
                s.version, s.phase);
    }
    return {};
}

// Reads without the writer mutex; as the file is replaced atomically, it sees either the old or
// the new record. A completed record gives an engaged optional holding an empty string, which is
// distinct from nullopt for no record.
std::optional<std::string> migration_repair_notice(const std::filesystem::path& db_path) {
    auto s = MigrationState::load(db_path);
    if (!s) return std::nullopt;
    return migration_repair_notice_text(*s);
}

}  // namespace velmora::engine::db
