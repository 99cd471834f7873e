/*
 * Finds and stops the background service that may hold the catalog, then gives the caller
 * exclusive use of it for a rebuild. The service is found by the pid in its lock file, and
 * signalled only after its user and executable name match. take_exclusive_catalog stops the
 * service, waits out a migration and returns the migration lock; require_catalog_closed is a
 * separate check, to be made while that lock is held.
 */
#include "library/catalog/catalog_peers.hpp"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"
#include "platform/process/proc.hpp"

namespace fs = std::filesystem;

namespace velmora::library {
namespace {
constexpr const char* kTarget = "velmora_connector_core::local_core_adapter";

// Liveness is tested before the deadline, so a process already gone counts as gone even with no
// time allowed.
bool wait_gone(pid_t pid, std::chrono::milliseconds total, std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + total;
    while (platform::is_pid_alive(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}
}  // namespace

ServiceCatalogPeers::ServiceCatalogPeers(fs::path support_dir, std::string service_executable_name,
                                         ServiceStopTimings timings)
    : support_dir_(std::move(support_dir)),
      exe_name_(std::move(service_executable_name)),
      timings_(timings) {}

// Accepts one positive decimal number with blanks around it: "4321\n" gives 4321, while "4321 x",
// "0" and an empty file give nullopt.
std::optional<pid_t> ServiceCatalogPeers::read_service_lock_pid() {
    auto text = core::read_file_text(service_lock_path());
    if (!text || !*text) return std::nullopt;
    const std::string& s = **text;
    std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::nullopt;
    std::size_t e = b;
    while (e < s.size() && s[e] >= '0' && s[e] <= '9') ++e;
    // Nine digits at most, so the value, up to 999999999, fits a 32-bit pid_t.
    if (e == b || e - b > 9) return std::nullopt;
    if (s.find_first_not_of(" \t\r\n", e) != std::string::npos) return std::nullopt;
    pid_t pid = core::parse_int<pid_t>(std::string_view(s).substr(b, e - b)).value_or(0);
    if (pid <= 0) return std::nullopt;
    return pid;
}

// Refuses this very process, and also answers false when the user or executable cannot be read, so
// an unknown process is not signalled.
bool ServiceCatalogPeers::is_our_service(pid_t pid) const {
    if (pid <= 0 || pid == ::getpid()) return false;
    auto uid = platform::process_uid(pid);
    if (!uid || *uid != ::getuid()) return false;
    auto exe = platform::process_exe(pid);
    return exe && exe->filename() == exe_name_;
}

PeerStopOutcome ServiceCatalogPeers::graceful_stop_service() {
    const auto start = std::chrono::steady_clock::now();
    // The default outcome has exited true: no lock, or a stale one, counts as a service already
    // stopped.
    PeerStopOutcome out;
    auto pid = read_service_lock_pid();
    if (!pid) return out;
    auto elapsed = [&] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count());
    };
    // A pid that is not our live service is a stale lock: nothing to signal.
    if (platform::is_pid_alive(*pid) && is_our_service(*pid)) {
        ::kill(*pid, SIGTERM);
        // With the defaults this waits up to about 10 s, and the forced stop adds about 2 s more.
        if (!wait_gone(*pid, timings_.polite_wait, timings_.poll)) {
            // The pid could have been reused meanwhile: re-check before SIGKILL.
            if (is_our_service(*pid)) {
                out.forced = true;
                ::kill(*pid, SIGKILL);
                // The result is not needed, because the check below asks again.
                wait_gone(*pid, timings_.forced_wait, timings_.poll);
            }
        }
        // A pid now used by another program also counts as exited.
        out.exited = !(platform::is_pid_alive(*pid) && is_our_service(*pid));
    }
    // The lock file is kept while the service still runs, so a later call can find it again.
    if (out.exited) {
        std::error_code ec;
        fs::remove(service_lock_path(), ec);
    }
    out.held_ms = elapsed();
    return out;
}

std::vector<pid_t> ServiceCatalogPeers::processes_with_open(const std::vector<fs::path>& files) {
    return platform::pids_with_open_file(files);
}

std::vector<fs::path> catalog_file_set(const fs::path& db_path) {
    // The suffixes are added to the full name, as SQLite does: catalog.db gives catalog.db-wal,
    // not catalog-wal.
    return {db_path, fs::path(db_path.string() + "-wal"), fs::path(db_path.string() + "-shm")};
}

core::Result<engine::db::MigrationLock> take_exclusive_catalog(const fs::path& db_path, CatalogPeers& peers,
                                                               const ExclusiveCatalogTimings& t) {
    // A service that does not exit is only logged here; the open-file check is what refuses the
    // rebuild.
    if (peers.read_service_lock_pid()) {
        VLOG_INFO(kTarget, "[local-core] stopping peer velmora-service for exclusive catalog rebuild");
        auto outcome = peers.graceful_stop_service();
        if (!outcome.exited)
            VLOG_WARN(kTarget, "[local-core] peer service did not exit before rebuild held_ms={} forced={}",
                      outcome.held_ms, outcome.forced);
    }
    if (auto w = engine::db::MigrationLock::wait_released_for_read(db_path, t.peer_migration_wait); !w)
        return core::fail(fmt::format("wait for peer migrations before rebuild: {}", w.error().message()));
    // Held, not just probed: nobody may start a migration while files move.
    engine::db::LockTimings probe = t.peer_migration_wait;
    // The copy keeps the other lock rules and changes only the wait: 100 probes of 50 ms make 5 s
    // by default.
    probe.wait = t.lock_probe_interval * t.lock_probes;
    probe.poll = t.lock_probe_interval;
    auto lock = engine::db::MigrationLock::acquire(db_path, probe);
    if (!lock) return core::fail("timed out waiting for peer migration lock before catalog rebuild");
    // Ownership of the lock passes to the caller, who must keep it while the files are moved.
    return std::move(*lock);
}

core::Status require_catalog_closed(const fs::path& db_path, CatalogPeers& peers) {
    // This process counts too, so its own catalog connections must be closed before the call.
    auto holders = peers.processes_with_open(catalog_file_set(db_path));
    if (holders.empty()) return {};
    std::string list;
    for (auto p : holders) list += (list.empty() ? "" : ", ") + std::to_string(p);
    return core::fail(fmt::format("catalog is still open (process {})", list));
}

}  // namespace velmora::library
