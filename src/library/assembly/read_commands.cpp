/*
 * Answers the page's read commands, and lists folders for the picker. Album pages and statistics
 * are coroutines that read the live catalog through shared flights, with admitted_read() taking
 * and returning the reader slot; most other catalog reads pass through logged() and
 * open_catalog_read_entry() and return directly. Some commands first ask the boot snapshot and
 * touch the live catalog only when it gives no answer. Reads opened by the page also raise a
 * counter kept by the read governance while they run. Failures travel back as error results, and
 * the command wrappers log them with the elapsed time.
 */
#include "library/assembly/read_commands.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "core/boot_timing.hpp"
#include "core/diagnostic_log.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/sanitizer.hpp"
#include "engine/db/library_error.hpp"
#include "library/read/album_page.hpp"
#include "library/read/change_feed.hpp"
#include "library/sources/directory_paths.hpp"

namespace velmora::library {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "local_library::commands";

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
        .count();
}

// Raised for the life of one page read that the scan yields to.
struct InFlight {
    std::atomic<std::uint64_t>& n;
    explicit InFlight(std::atomic<std::uint64_t>& c) : n(c) { n.fetch_add(1); }
    ~InFlight() { n.fetch_sub(1); }
};
}  // namespace

LibraryReadCommands::LibraryReadCommands(core::Runtime& runtime, LibraryCatalog& catalog,
                                         ReadGovernance& governance, CatalogReadiness& readiness,
                                         PickerRoots roots, LibraryReadTimings t)
    : runtime_(runtime),
      catalog_(catalog),
      gov_(governance),
      readiness_(readiness),
      roots_(std::move(roots)),
      t_(t),
      flights_(runtime, governance) {}

// Passes the readiness gate, then lets the governance run the query under a new cancel token that
// nothing else here can cancel. The query's answer is moved out through a local, because the
// governed callback itself returns only a status.
core::Result<core::Json> LibraryReadCommands::open_catalog_read_entry(bool interactive, const Query& query) {
    if (auto r = catalog_.write_path().ensure_library_write_path(); !r) return std::unexpected(r.error());
    core::Json out;
    auto r = gov_.run_catalog_read(interactive, make_cancel_token(), [&](Database& db) -> core::Status {
        auto v = query(db);
        if (!v) return std::unexpected(v.error());
        out = std::move(*v);
        return {};
    });
    if (!r) return std::unexpected(r.error());
    return out;
}

// The body of a flight. Unlike open_catalog_read_entry() it takes the flight's own token and
// acquires the reader slot itself, and it does not pass the write path's readiness gate, so
// callers check the catalog's state beforehand.
core::Result<core::Json> LibraryReadCommands::admitted_read(const CancelHandle& token, bool interactive,
                                                            const Query& query) {
    if (auto busy = gov_.busy_answer_if_catalog_unavailable()) return std::unexpected(*busy);
    if (auto r = gov_.acquire_catalog_read_slot(interactive, *token); !r) return std::unexpected(r.error());
    // Declared only after the slot was acquired, so a failed acquire releases nothing. From here
    // on each way out, an exception included, gives the slot back exactly once.
    struct Release {
        ReadGovernance& g;
        ~Release() { g.release_catalog_read_slot(); }
    } release{gov_};
    core::Json out;
    auto r = gov_.run_catalog_read_admitted(token, [&](Database& db) -> core::Status {
        auto v = query(db);
        if (!v) return std::unexpected(v.error());
        out = std::move(*v);
        return {};
    });
    if (!r) return std::unexpected(r.error());
    return out;
}

// Tries the answers in a fixed order: busy during the boot warm-up, a snapshot page, a refusal
// while the catalog is rebuilt, then a flight on the live catalog. The snapshot comes before the
// rebuild check, so its page can still be shown during a rebuild. After a failure the flight's own
// error is returned, whatever the diagnostics find.
asio::awaitable<core::Result<core::Json>> LibraryReadCommands::get_albums(std::optional<ListParams> params) {
    constexpr std::string_view name = "local_library_get_albums";
    const auto started = std::chrono::steady_clock::now();
    VLOG_DEBUG(kTarget, "entry command={}", name);
    if (auto busy = gov_.busy_answer_during_boot_warmup()) co_return std::unexpected(*busy);
    auto& snapshot = gov_.boot_snapshot();
    // The held snapshot takes precedence over the provisional one. If this stays empty, the
    // command goes on to the live catalog.
    std::optional<core::Json> from_snapshot;
    if (gov_.held_snapshot_in_use())
        from_snapshot = snapshot.held_albums_answer(params);
    else if (snapshot.provisional_snapshot_active())
        from_snapshot = snapshot.provisional_albums_answer(params);
    if (from_snapshot) {
        VLOG_DEBUG(kTarget, "exit command={} duration_ms={}", name, elapsed_ms(started));
        core::mark_milestone_albums_visible();
        co_return std::move(*from_snapshot);
    }
    // As the statistics: the live catalog is not read while a wipe is pending or running.
    if (auto refused = catalog_.write_path().rebuilding_refusal()) co_return core::fail(*refused);

    // Lives in the coroutine frame, so the count stays raised across the waits below, including
    // the album count after a timeout.
    InFlight counted(gov_.interactive_reads_in_flight());
    const Paging paging = effective_paging(params, t_.default_album_page);
    // Named before the co_await: temporaries inside a co_await expression
    // are not safe with this compiler.
    std::string command = "get_albums";
    // Part of the flight's key, built from the effective paging rather than the raw parameters. A
    // call without parameters and a call that names the default page therefore share a key; limit
    // 50 with offset 100 gives "limit=50&offset=100".
    std::string params_text = fmt::format("limit={}&offset={}", paging.limit, paging.offset);
    // The parameters are captured by value, so the work does not depend on this coroutine's frame
    // while it runs elsewhere.
    FlightWork work = [this, params](const CancelHandle& token, bool interactive) {
        return admitted_read(token, interactive,
                             [&](Database& db) { return catalog_.queries().get_albums(db, params); });
    };
    auto result = co_await flights_.read(std::move(command), std::move(params_text), t_.flight_deadline,
                                         false, std::move(work));

    // Taken before the album count probe, so the logged duration covers the read alone.
    const auto ms = elapsed_ms(started);
    if (result) {
        VLOG_DEBUG(kTarget, "exit command={} duration_ms={}", name, ms);
        core::mark_milestone_albums_visible();
        co_return result;
    }
    // Refers into result, so result must not be moved from before the last log line below.
    const std::string& error = result.error().message;
    // Read before the probe is awaited, so the counters describe the pool at the time of the
    // failure.
    const auto [running, queued] = gov_.read_pool_counters();
    if (result.error().code == kLibraryBusyScanning) {
        core::write_diagnostic_event("warn", "library", "library_busy_scanning",
                                     core::Json{{"limit", paging.limit},
                                                {"offset", paging.offset},
                                                {"read_pool_queued", queued},
                                                {"read_pool_running", running},
                                                {"scan_active", gov_.scan_blocks_interactive_reads()}});
        VLOG_WARN(kTarget, "busy command={} duration_ms={} error={}", name, ms, error);
    } else if (result.error().code == kFlightTimedOut) {
        // Only a timeout pays for this extra count, which tells a slow read of a large catalog
        // from one of a small catalog. No count is written as null.
        auto count = co_await probe_album_count();
        // The deadline is cut to whole seconds: 1500 ms would be written as 1.
        core::write_diagnostic_event(
            "warn", "library", "get_albums_timeout",
            core::Json{{"album_count", count ? core::Json(*count) : core::Json(nullptr)},
                       {"limit", paging.limit},
                       {"offset", paging.offset},
                       {"read_pool_queued", queued},
                       {"read_pool_running", running},
                       {"scan_active", gov_.scan_blocks_interactive_reads()},
                       {"timeout_secs",
                        std::chrono::duration_cast<std::chrono::seconds>(t_.flight_deadline).count()}});
        VLOG_ERROR(kTarget, "failed command={} duration_ms={} error={}", name, ms,
                   core::log_field(error, core::kLogErrorTextMaxBytes));
    } else {
        VLOG_ERROR(kTarget, "failed command={} duration_ms={} error={}", name, ms,
                   core::log_field(error, core::kLogErrorTextMaxBytes));
    }
    co_return result;
}

// An empty optional is a success, not a failure: a held or provisional snapshot is in use and no
// text was made from the live catalog. The remaining gates match those of get_albums().
asio::awaitable<core::Result<std::optional<AlbumPageText>>> LibraryReadCommands::get_albums_text(
    std::optional<ListParams> params, AlbumPageStamp stamp) {
    if (auto busy = gov_.busy_answer_during_boot_warmup()) co_return std::unexpected(*busy);
    if (gov_.held_snapshot_in_use() || gov_.boot_snapshot().provisional_snapshot_active())
        co_return std::optional<AlbumPageText>();
    // As the statistics: the live catalog is not read while a wipe is pending or running.
    if (auto refused = catalog_.write_path().rebuilding_refusal()) co_return core::fail(*refused);
    InFlight counted(gov_.interactive_reads_in_flight());
    const Paging paging = effective_paging(params, t_.default_album_page);
    // The stamp is part of the answer: callers with another stamp fly apart.
    std::string command = "get_albums_text";
    // Control characters separate paging, machine id and cover base, so neighbouring fields do not
    // run together. A missing cover base becomes "local" with a leading control character, which
    // keeps it apart from a stamp whose cover base is the plain word "local".
    std::string params_text = fmt::format("limit={}&offset={}\x1e{}\x1e{}", paging.limit, paging.offset,
                                          stamp.machine_id, stamp.cover_base.value_or("\x1flocal"));
    // Only the reading holds a reader slot; the text is written after it is given back.
    PageTextFlightWork work = [this, params, stamp](const CancelHandle& token,
                                                    bool interactive) -> core::Result<AlbumPageText> {
        // Carries the page out of the query, whose JSON answer is only a null placeholder. The
        // query fills it before reporting success, so it holds a value whenever admitted_read()
        // succeeds.
        std::optional<AlbumPageRead> read;
        auto r = admitted_read(token, interactive, [&](Database& db) -> core::Result<core::Json> {
            auto page = catalog_.queries().read_albums_text(db, params, stamp);
            if (!page) return std::unexpected(page.error());
            read.emplace(std::move(*page));
            return core::Json(nullptr);
        });
        if (!r) return std::unexpected(r.error());
        return catalog_.queries().write_albums_text(*read, stamp);
    };
    auto result = co_await flights_.read(std::move(command), std::move(params_text), t_.flight_deadline,
                                         false, std::move(work));
    if (!result) {
        VLOG_ERROR(kTarget, "failed command=local_library_get_albums error={}",
                   core::log_field(result.error().message, core::kLogErrorTextMaxBytes));
        co_return std::unexpected(result.error());
    }
    core::mark_milestone_albums_visible();
    co_return std::optional<AlbumPageText>(std::move(*result));
}

// Only the held snapshot can answer here; a provisional one does not. Otherwise the readiness gate
// runs first on the blocking pool, and its error ends the command before a flight is started.
asio::awaitable<core::Result<core::Json>> LibraryReadCommands::get_stats() {
    constexpr std::string_view name = "local_library_get_stats";
    const auto started = std::chrono::steady_clock::now();
    VLOG_DEBUG(kTarget, "entry command={}", name);
    if (gov_.held_snapshot_in_use()) {
        VLOG_DEBUG(kTarget, "exit command={} duration_ms={}", name, elapsed_ms(started));
        core::write_diagnostic_event("info", "library", "get_stats_held_snapshot",
                                     core::Json{{"scan_active", gov_.scan_blocks_interactive_reads()}});
        co_return gov_.boot_snapshot().held_stats_answer();
    }
    // Held in a named std::function for the same reason as the strings in get_albums(): no
    // temporary is built inside the co_await expression.
    std::function<core::Status()> ready = [this] {
        return catalog_.write_path().ensure_library_write_path();
    };
    core::Status readiness = co_await on_blocking(std::move(ready));
    if (!readiness) co_return std::unexpected(readiness.error());
    std::string command = "get_stats";
    // The statistics take no parameters, so the text is constant and all callers have the same
    // flight key.
    std::string params_text = "stats";
    FlightWork work = [this](const CancelHandle& token, bool interactive) {
        return admitted_read(token, interactive,
                             [&](Database& db) { return catalog_.queries().compute_library_stats(db); });
    };
    auto result = co_await flights_.read(std::move(command), std::move(params_text), t_.flight_deadline,
                                         false, std::move(work));
    const auto ms = elapsed_ms(started);
    if (result) {
        VLOG_DEBUG(kTarget, "exit command={} duration_ms={}", name, ms);
        co_return result;
    }
    const std::string& error = result.error().message;
    // A busy answer during a scan is logged as a warning with the pool's counters; other failures,
    // a timeout among them, are logged as errors.
    if (result.error().code == kLibraryBusyScanning) {
        const auto [running, queued] = gov_.read_pool_counters();
        core::write_diagnostic_event("warn", "library", "library_busy_scanning",
                                     core::Json{{"command", "get_stats"},
                                                {"read_pool_queued", queued},
                                                {"read_pool_running", running},
                                                {"scan_active", gov_.scan_blocks_interactive_reads()}});
        VLOG_WARN(kTarget, "busy command={} duration_ms={} error={}", name, ms, error);
    } else {
        VLOG_ERROR(kTarget, "failed command={} duration_ms={} error={}", name, ms,
                   core::log_field(error, core::kLogErrorTextMaxBytes));
    }
    co_return result;
}

// Runs a status-only function through run_blocking_until(), which expects a JSON answer, by
// wrapping success as a null value. Of a failure only the message is passed on, not the error
// code.
asio::awaitable<core::Status> LibraryReadCommands::on_blocking(std::function<core::Status()> fn) {
    std::function<core::Result<core::Json>()> job = [fn = std::move(fn)]() -> core::Result<core::Json> {
        auto r = fn();
        if (!r) return std::unexpected(r.error());
        return core::Json(nullptr);
    };
    // The wait needs a deadline, and 24 * 365 = 8760 hours amounts to none in practice.
    auto out = co_await run_blocking_until(runtime_, std::chrono::hours(24 * 365), std::move(job));
    // Three outcomes are told apart: the wait itself failed, the job ended without a value, or the
    // job ran and returned its own error.
    if (out.failure) co_return core::fail(*out.failure);
    if (!out.value || !*out.value)
        co_return core::fail(out.value ? out.value->error().message : "task ended");
    co_return core::Status{};
}

// Opens its own read-only connection instead of asking the governance, so it needs no reader slot
// and can still count when a page read has just timed out waiting.
asio::awaitable<std::optional<std::int64_t>> LibraryReadCommands::probe_album_count() {
    const std::filesystem::path path = readiness_.catalog_db_path();
    std::error_code ec;
    // A database file that does not exist counts as 0 albums. A failed open, a failed query or an
    // expired wait gives no value instead, so the diagnostic can show the difference between 0 and
    // null.
    if (ec || !std::filesystem::exists(path, ec)) co_return 0;
    // The path is copied into the job, which may still be running when the wait has ended and this
    // frame is gone.
    std::function<core::Result<core::Json>()> job = [path]() -> core::Result<core::Json> {
        auto db = Database::open(path.string(), Database::kReadOnly | Database::kUri);
        if (!db) return std::unexpected(engine::db::as_error(db.error()));
        auto n = db->query_int("SELECT COUNT(*) FROM albums");
        if (!n) return std::unexpected(engine::db::as_error(n.error()));
        return core::Json(*n);
    };
    auto out = co_await run_blocking_until(runtime_, t_.album_count_probe, std::move(job));
    if (!out.value || !*out.value) co_return std::nullopt;
    co_return (*out.value)->get<std::int64_t>();
}

// Tells logged() how to treat one command. The defaults describe an interactive read with no
// snapshot gate, no warm-up refusal and no counting; gate_action is used only when page_read is
// set.
struct LibraryReadCommands::ReadCommand {
    std::string_view name;
    bool interactive = true;
    // A detail the page opens: counted among the page's reads in flight, and
    // refused by the provisional catalog's gate naming `gate_action`.
    bool page_read = false;
    std::string_view gate_action;
    // Answered busy during the boot warm-up while no snapshot tile is held.
    bool busy_during_boot_warmup = false;
};

namespace {
using ReadCommand = LibraryReadCommands::ReadCommand;
constexpr ReadCommand kGetAlbum{.name = "local_library_get_album",
                                .interactive = false,
                                .page_read = true,
                                .gate_action = "open album detail"};
constexpr ReadCommand kGetTrack{.name = "local_library_get_track",
                                .interactive = false,
                                .page_read = true,
                                .gate_action = "play track",
                                .busy_during_boot_warmup = true};
// From here on the commands keep the defaults and differ only in the name that is logged.
constexpr ReadCommand kGetTracks{.name = "local_library_get_tracks"};
constexpr ReadCommand kGetArtists{.name = "local_library_get_artists"};
constexpr ReadCommand kGetArtist{.name = "local_library_get_artist"};
constexpr ReadCommand kGetLabels{.name = "local_library_get_labels"};
constexpr ReadCommand kGetComposers{.name = "local_library_get_composers"};
constexpr ReadCommand kGetVersion{.name = "local_library_get_version"};
constexpr ReadCommand kGetDiff{.name = "local_library_get_diff"};
constexpr ReadCommand kGetCoverStats{.name = "local_library_get_cover_stats"};
constexpr ReadCommand kGetSourceSummary{.name = "local_library_get_source_summary"};
}  // namespace

// The refusals come first, then the counting, then the read. A refused command is therefore never
// counted as in flight, and it leaves only its entry line in the log, with no exit or failure
// line.
core::Result<core::Json> LibraryReadCommands::logged(const ReadCommand& command, const Query& query) {
    const auto started = std::chrono::steady_clock::now();
    VLOG_DEBUG(kTarget, "entry command={}", command.name);
    if (command.busy_during_boot_warmup)
        if (auto busy = gov_.busy_answer_during_boot_warmup()) return std::unexpected(*busy);
    if (command.page_read)
        if (auto refusal = gov_.boot_snapshot().provisional_catalog_gate(command.gate_action,
                                                                         readiness_.engine_open_failure()))
            return core::fail(*refusal);
    // Optional because only page reads are counted. When filled, it lowers the counter again on
    // return, whether the read succeeded or failed.
    std::optional<InFlight> counted;
    if (command.page_read) counted.emplace(gov_.interactive_reads_in_flight());
    auto r = open_catalog_read_entry(command.interactive, query);
    if (!r) {
        log_command_failure(command.name, started, r.error().message);
        return r;
    }
    log_command_exit(command.name, started);
    return r;
}

// Calls the given snapshot method when a held snapshot is in use, and logs the command as if it
// had been read live. With no held snapshot it logs nothing and returns empty, and the caller goes
// on to logged(), which writes the entry line itself.
std::optional<core::Json> LibraryReadCommands::held_answer(std::string_view command,
                                                           core::Json (BootSnapshotState::*answer)() const) {
    auto& snapshot = gov_.boot_snapshot();
    if (!gov_.held_snapshot_in_use()) return std::nullopt;
    const auto started = std::chrono::steady_clock::now();
    VLOG_DEBUG(kTarget, "entry command={}", command);
    auto out = (snapshot.*answer)();
    log_command_exit(command, started);
    return out;
}

// The query may refer to the caller's id because logged() runs it before returning. The same holds
// for the parameters of the reads below.
core::Result<core::Json> LibraryReadCommands::get_album(const std::string& id) {
    return logged(kGetAlbum, [&](Database& db) { return catalog_.queries().load_album_detail(db, id); });
}

core::Result<core::Json> LibraryReadCommands::get_track(const std::string& id) {
    return logged(kGetTrack, [&](Database& db) { return catalog_.queries().load_track_detail(db, id); });
}

core::Result<core::Json> LibraryReadCommands::get_tracks(const std::optional<ListParams>& p) {
    return logged(kGetTracks, [&](Database& db) { return catalog_.queries().list_catalog_tracks(db, p); });
}

core::Result<core::Json> LibraryReadCommands::get_artists(const std::optional<ListParams>& p) {
    return logged(kGetArtists, [&](Database& db) { return catalog_.queries().list_artists(db, p); });
}

core::Result<core::Json> LibraryReadCommands::get_artist(const std::string& id) {
    return logged(kGetArtist, [&](Database& db) { return catalog_.queries().load_artist_detail(db, id); });
}

core::Result<core::Json> LibraryReadCommands::get_labels(const std::optional<ListParams>& p) {
    return logged(kGetLabels, [&](Database& db) { return catalog_.queries().list_record_labels(db, p); });
}

core::Result<core::Json> LibraryReadCommands::get_composers(const std::optional<ListParams>& p) {
    return logged(kGetComposers, [&](Database& db) { return catalog_.queries().list_composers(db, p); });
}

core::Result<core::Json> LibraryReadCommands::get_version() {
    // A held answer skips the readiness gate and the catalog read altogether, as it does for the
    // cover statistics.
    if (auto held = held_answer(kGetVersion.name, &BootSnapshotState::held_version_answer)) return *held;
    return logged(kGetVersion,
                  [&](Database& db) { return catalog_.queries().read_catalog_version_once(db); });
}

core::Result<core::Json> LibraryReadCommands::get_diff(std::optional<std::int64_t> since) {
    return logged(kGetDiff, [&](Database& db) { return catalog_changes_since(db, since); });
}

core::Result<core::Json> LibraryReadCommands::get_cover_stats() {
    if (auto held = held_answer(kGetCoverStats.name, &BootSnapshotState::held_cover_stats_answer))
        return *held;
    return logged(kGetCoverStats, [&](Database& db) { return catalog_.queries().compute_cover_stats(db); });
}

core::Result<core::Json> LibraryReadCommands::get_source_summary(const std::string& source_id) {
    return logged(kGetSourceSummary,
                  [&](Database& db) { return catalog_.queries().summarize_source_catalog(db, source_id); });
}

// A fixed answer that reads nothing, so it is the same whether the catalog is ready, busy or being
// rebuilt.
core::Result<core::Json> LibraryReadCommands::get_capabilities() {
    constexpr std::string_view name = "local_library_get_capabilities";
    const auto started = std::chrono::steady_clock::now();
    VLOG_DEBUG(kTarget, "entry command={}", name);
    core::Json out{{"artworkManagement", true}, {"bulkRepair", false},      {"duplicateManagement", true},
                   {"enrichment", true},        {"folderManagement", true}, {"scanStatus", true}};
    log_command_exit(name, started);
    return out;
}

// Finds the artwork row, then takes the bytes from the row's file or, if it names none, from the
// covers by hash. The lookup uses a connection from the write path, not a governed read, so it
// takes no reader slot.
core::Result<core::OrderedJson> LibraryReadCommands::get_artwork_bytes(const std::string& artwork_id) {
    auto db = catalog_.write_path().open_catalog_write_connection();
    if (!db) return std::unexpected(db.error());
    // One parameter serves both kinds of identifier. The cast compares ids as text: "12" matches
    // the row with id 12, while "012" can match only a hash.
    auto st = db->prepare(
        "SELECT mime_type, file_path, hash FROM artwork WHERE CAST(id AS TEXT) = ?1 OR hash = ?1 LIMIT 1");
    if (!st) return engine::db::fail_step("artwork lookup failed", st.error());
    const engine::db::SqlValue params[] = {artwork_id};
    if (auto b = st->bind_all(params); !b) return engine::db::fail_step("artwork lookup failed", b.error());
    std::string mime_type, file_path, hash;
    auto found = one_row(*st, [&](auto& row) {
        mime_type = row.text(0);
        file_path = row.text(1);
        hash = row.text(2);
        return true;
    });
    // A failed query and an empty result are separate errors; only the second one says that the
    // artwork was not found.
    if (!found) return engine::db::fail_step("artwork lookup failed", found.error());
    if (!*found) return core::fail("artwork not found: " + artwork_id);
    std::vector<std::uint8_t> bytes;
    // A row that names a file relies on that file alone: if it cannot be opened, the command fails
    // and the covers are not asked.
    if (!file_path.empty()) {
        std::ifstream in(file_path, std::ios::binary);
        if (!in) return core::fail(fmt::format("read artwork file failed: {}", std::strerror(errno)));
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    } else if (auto image = catalog_.covers().resolve_artwork_file(hash)) {
        bytes = std::move(image->data);
    } else {
        return core::fail(fmt::format("artwork bytes missing for hash {}", hash));
    }
    // Catches a file or cover that was found but holds no data, so a success carries at least one
    // byte.
    if (bytes.empty()) return core::fail("artwork bytes are empty");
    return core::OrderedJson{{"mime", mime_type.empty() ? "application/octet-stream" : mime_type},
                             {"dataBase64", core::base64_encode(bytes)}};
}

// Runs the artist, album, track and version reads one after another, and the first failure ends
// the whole search with that error. Each is a catalog read of its own, and the artist and track
// reads also log under their own command names.
core::Result<core::Json> LibraryReadCommands::search(const std::string& query,
                                                     std::optional<std::uint32_t> limit) {
    constexpr std::string_view name = "local_library_search";
    const auto started = std::chrono::steady_clock::now();
    VLOG_DEBUG(kTarget, "entry command={}", name);
    // Every return after this point goes through here, so the search logs exactly one exit or
    // failure line of its own.
    auto finish = [&](core::Result<core::Json> r) {
        if (r)
            log_command_exit(name, started);
        else
            log_command_failure(name, started, r.error().message);
        return r;
    };
    const std::string_view ws = " \t\r\n\v\f";
    // A query that is empty or only whitespace has no first character to find and gets the empty
    // answer, which is still a catalog read and can fail like one.
    const auto b = query.find_first_not_of(ws);
    if (b == std::string::npos)
        return finish(open_catalog_read_entry(
            true, [&](Database& db) { return catalog_.queries().empty_search_answer(db); }));
    // For two spaces, "Bach" and a space, the first kept index is 2 and the last is 5, so 5 - 2 +
    // 1 = 4 characters remain, which the loop below turns into "bach".
    std::string needle = query.substr(b, query.find_last_not_of(ws) - b + 1);
    // Only A to Z are lowered. Bytes of other letters stay as typed, because changing single bytes
    // would damage UTF-8 text.
    for (char& c : needle)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The limit applies to each list separately: 20 asks for up to 20 artists, 20 albums and 20
    // tracks. Without one the defaults are 200, 200 and 500.
    auto params = [&](std::uint32_t default_limit) {
        return ListParams{.limit = limit.value_or(default_limit), .offset = 0, .contains = needle};
    };
    auto artists = get_artists(params(200));
    if (!artists) return finish(std::unexpected(artists.error()));
    // The album overview's flight is keyed by page only, so a filtered album
    // read goes straight to the back end through the read entry.
    const auto album_params = std::optional<ListParams>(params(200));
    auto albums = open_catalog_read_entry(
        true, [&](Database& db) { return catalog_.queries().get_albums(db, album_params); });
    if (!albums) return finish(std::unexpected(albums.error()));
    auto tracks = get_tracks(params(500));
    if (!tracks) return finish(std::unexpected(tracks.error()));
    auto version = open_catalog_read_entry(
        true, [&](Database& db) { return catalog_.queries().read_catalog_version_once(db); });
    if (!version) return finish(std::unexpected(version.error()));
    // A missing key or a value of another type becomes an empty array, so the page can walk all
    // three lists without checking them.
    auto list = [](const core::Json& answer, const char* key) {
        if (answer.is_object() && answer.contains(key) && answer[key].is_array()) return answer[key];
        return core::Json::array();
    };
    return finish(core::Json{{"albums", list(*albums, "albums")},
                             {"artists", list(*artists, "artists")},
                             {"tracks", list(*tracks, "tracks")},
                             {"version", (*version)["version"]}});
}

namespace {
// Carries the same keys in the same order as a row of list_directory(), with null for what is not
// measured on a drive or network location.
core::OrderedJson location_entry(const std::string& name, const std::string& path) {
    return core::OrderedJson{{"name", name},
                             {"path", path},
                             {"isDirectory", true},
                             {"sizeBytes", nullptr},
                             {"modifiedUnix", nullptr},
                             {"albumCount", nullptr},
                             {"trackCount", nullptr}};
}

// Lowers A to Z so that capitals do not sort first: compared by bytes "Beatles" comes before
// "abba", with these keys after it.
std::string sort_key(const std::string& name) {
    std::string k = name;
    for (char& c : k)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return k;
}
}  // namespace

// Serves two listings in one shape: the drives and network locations for an empty path, or the
// entries of one folder. Catalog counts are added for subfolders only, each through a read of its
// own, so a folder with many subfolders costs as many reads.
core::Result<core::OrderedJson> LibraryReadCommands::list_directory(const std::string& raw) {
    namespace fs = std::filesystem;
    constexpr const char* kDirTarget = "local_library_list_directory";
    VLOG_INFO(kDirTarget, "raw path from frontend: {:?}", raw);
    // Checked on the raw text before normalisation, so a picker marker is refused and not treated
    // as a path.
    if (is_picker_sentinel(raw)) {
        VLOG_ERROR(kDirTarget, "virtual volume sentinel reached IPC");
        return core::fail(sentinel_error_text("list_directory"));
    }
    const std::string n = normalize_input_path(raw);
    // The top level has an empty path and a null parent. Its entries keep the order of the
    // enumeration, drives before network locations, and are not sorted.
    if (n.empty()) {
        VLOG_INFO(kDirTarget, "enumerating drives (empty/root sentinel)");
        auto locations = enumerate_local_drives(roots_.home, roots_.user, roots_.mountinfo, roots_.media_root,
                                                roots_.mnt_root);
        core::OrderedJson entries = core::OrderedJson::array();
        for (const auto& d : locations.drives) entries.push_back(location_entry(d.label, d.path));
        for (const auto& d : locations.network) entries.push_back(location_entry(d.label, d.path));
        return core::OrderedJson{{"path", ""}, {"parent", nullptr}, {"entries", std::move(entries)}};
    }
    auto io = resolve_directory(n);
    if (!io) return std::unexpected(io.error());
    // Two forms are kept from here on: the resolved path for file system calls, and the display
    // form for messages, the answer's path and its parent.
    const std::string display = strip_verbatim_prefix(*io);
    VLOG_INFO(kDirTarget, "resolved io_path={:?} display={:?}", io->string(), display);
    std::error_code ec;
    // With an error code passed in, a path that is missing or cannot be examined also yields
    // false, so it gets this message too.
    if (!fs::is_directory(*io, ec)) return core::fail(fmt::format("Not a directory: {}", display));
    VLOG_INFO("windows_paths", "read_dir: io_path={:?} display={:?}", io->string(), display);
    fs::directory_iterator it(*io, ec);
    if (ec) {
        VLOG_ERROR("windows_paths", "read_dir FAILED: io_path={:?} display={:?} error={:?} os_error=Some({})",
                   io->string(), display, ec.message(), ec.value());
        return core::fail(fmt::format("Cannot read directory '{}': {} (os error Some({}))", display,
                                      ec.message(), ec.value()));
    }
    struct Row {
        bool dir;
        std::string key;
        core::OrderedJson json;
    };
    std::vector<Row> rows;
    std::set<std::string> seen;
    // The error code overload is used so that a failing step does not throw. An error midway ends
    // the loop, and the rows gathered so far are still returned.
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        // Names that begin with a dot, such as ".cache", are left out, folders and files alike.
        if (name.starts_with('.')) continue;
        const fs::path full = *io / name;
        std::error_code me;
        // status() follows links, so a link to a folder is listed as a folder, and a link whose
        // target is gone is skipped. A failure here concerns this entry only.
        const auto st = fs::status(full, me);
        if (me || !fs::exists(st)) continue;
        // When two entries share a canonical display path, the first one met is kept.
        if (!seen.insert(canonicalize_display_path(full)).second) continue;
        const bool dir = fs::is_directory(st);
        core::OrderedJson modified = nullptr;
        // Stays null when the time cannot be read or lies before 1970: ten seconds after the epoch
        // gives 10, five seconds before it gives -5 and therefore null.
        if (auto t = fs::last_write_time(full, me); !me) {
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::file_clock::to_sys(t).time_since_epoch())
                                  .count();
            if (secs >= 0) modified = secs;
        }
        core::OrderedJson row{{"name", name}, {"path", full.string()}, {"isDirectory", dir}};
        // Both branches set the same keys in the same order. Null marks a value that does not
        // apply, a size for a folder or counts for a file.
        if (dir) {
            std::uint64_t albums = 0, tracks = 0;
            // A folder whose count cannot be read (catalog not ready, busy)
            // shows 0 rather than failing the listing.
            auto counts = open_catalog_read_entry(true, [&](Database& db) -> core::Result<core::Json> {
                auto c = count_catalog_under_path(db, full.string());
                if (!c) return std::unexpected(c.error());
                return core::Json::array({c->first, c->second});
            });
            if (counts) {
                albums = (*counts)[0].get<std::uint64_t>();
                tracks = (*counts)[1].get<std::uint64_t>();
            }
            row["sizeBytes"] = nullptr;
            row["modifiedUnix"] = modified;
            row["albumCount"] = albums;
            row["trackCount"] = tracks;
        } else {
            // A size that cannot be read becomes null, and the file stays in the listing.
            const auto size = fs::file_size(full, me);
            row["sizeBytes"] = me ? core::OrderedJson(nullptr) : core::OrderedJson(size);
            row["modifiedUnix"] = modified;
            row["albumCount"] = nullptr;
            row["trackCount"] = nullptr;
        }
        rows.push_back({dir, sort_key(name), std::move(row)});
    }
    // Folders come before files, and each group is ordered by its lowered name: folders "Zappa"
    // and "bach" with file "a.flac" give bach, Zappa, a.flac. Names that differ only in case, such
    // as "Live" and "live", keep the order in which they were read.
    std::ranges::stable_sort(rows, [](const Row& a, const Row& b) {
        if (a.dir != b.dir) return a.dir;
        return a.key < b.key;
    });
    core::OrderedJson entries = core::OrderedJson::array();
    for (auto& r : rows) entries.push_back(std::move(r.json));
    // Derived from the display form, so it matches the path returned beside it. A folder with no
    // parent gets null.
    auto parent = parent_display_path(display);
    return core::OrderedJson{{"path", display},
                             {"parent", parent ? core::OrderedJson(*parent) : core::OrderedJson(nullptr)},
                             {"entries", std::move(entries)}};
}

}  // namespace velmora::library
