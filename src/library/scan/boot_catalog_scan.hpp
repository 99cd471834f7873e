#pragma once
// The boot catalog scan: a library scan of exactly those reachable sources
// that have no present file in the catalog (a new source, a share that was
// offline, a catalog just reset). Triggered by the source-health monitor and
// after a completed catalog reset; at most two triggers per process are
// honoured and two boot scans never overlap.
//
// SourceCoverage holds the coverage tests it shares with the quiet-open
// pass. Both are owned by the library object; the trigger touches two
// atomics and spawns, the task runs on the runtime and its collection and
// scan on the blocking pool.
#include <atomic>
#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "library/catalog/catalog_services.hpp"
#include "library/scan/scan_run.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::library {

class CatalogWritePath;
class SessionBackoffRegistry;

// The library scan command's body, as the boot passes start it. Blocking.
class LibraryScanStarter {
  public:
    virtual ~LibraryScanStarter() = default;
    virtual core::Status scan_library_sources(const std::vector<ScanSource>& sources) = 0;
};

class SourceCoverage {
  public:
    struct Collaborators {
        LibrarySourcesReader& sources;
        CatalogWritePath& write_path;
        // catalog_scan_active (a scan command runs) and the engine's own test.
        ScanActivity& scan;
        const SessionBackoffRegistry& backoffs;
        LibraryScanStarter& scanner;
    };
    explicit SourceCoverage(Collaborators c) : c_(c) {}

    // Blocking. Reachable sources without coverage (a failing test counts
    // as uncovered), in file order.
    core::Result<std::vector<ScanSource>> collect_uncovered_sources();
    // Blocking. Reachable sources that have coverage (a failing test leaves
    // the source out), in file order.
    core::Result<std::vector<ScanSource>> collect_covered_sources();
    // Blocking, on the collection's connection.
    core::Result<bool> source_needs_catalog_walk(Database& conn, const LibrarySourceEntry& source);

    bool scan_already_active();
    core::Status scan(const std::vector<ScanSource>& sources) {
        return c_.scanner.scan_library_sources(sources);
    }
    Collaborators& collaborators() noexcept { return c_; }

  private:
    core::Result<std::vector<ScanSource>> collect(bool uncovered);
    Collaborators c_;
};

class BootCatalogScan {
  public:
    static constexpr std::uint64_t kTriggerBudget = 2;

    BootCatalogScan(core::Runtime& runtime, SourceCoverage& coverage)
        : runtime_(runtime), coverage_(coverage) {}

    // Returns at once; never waits for the scan.
    void trigger_boot_catalog_scan();
    // The same scan after a completed catalog reset, outside the budget: a
    // reset after two source changes must still rebuild its catalog.
    void trigger_rebuild_scan();
    bool in_flight() const noexcept { return in_flight_.load(); }
    std::uint64_t triggers() const noexcept { return triggers_.load(); }

  private:
    boost::asio::awaitable<void> boot_catalog_scan_task();

    core::Runtime& runtime_;
    SourceCoverage& coverage_;
    std::atomic<std::uint64_t> triggers_{0};
    std::atomic<bool> in_flight_{false};
};

}  // namespace velmora::library
