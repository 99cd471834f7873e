#pragma once
// Read governance of the catalog: the reader pool (at most 4 reads hold a
// slot, the rest queue in arrival order watching their cancel token), the governed read with
// its read-only connection per attempt and its lock-contention retries, the
// busy answer and the catalog read gates, and the diagnostics around album
// pages. One per library object; any thread may call.
//
// Read connections are kept open between reads (at most one per slot), so a
// read does not pay for opening the file, parsing the schema and compiling
// its statements each time. A kept connection is handed out again only when
// the catalog file is still the one it opened, no migration lock is present
// and the path was not forgotten since; one that ended in a failure, a
// cancelled read or an open transaction is closed instead.
//
// Every operation here blocks its caller: callers run it on the blocking
// pool. A cancel token carries the interrupt handle of the connection its
// own read is using, so abandoning a read interrupts that read and no other.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/catalog/catalog_connection.hpp"
#include "library/catalog/catalog_services.hpp"
#include "library/read/boot_snapshot.hpp"

struct sqlite3;

namespace velmora::library {

struct CatalogWriterState;

struct ReadGovernanceTimings {
    std::uint64_t max_running = 4;
    std::uint64_t busy_queue_length = 8;
    std::chrono::milliseconds admission_slice{50};
    std::chrono::milliseconds read_busy_timeout{250};
    int progress_interval = 64;  // SQLite virtual-machine instructions
    int attempts = 40;
    int attempts_during_scan = 5;
    std::chrono::milliseconds attempt_pause{25};
    std::chrono::seconds timeout_burst_window{30};
    std::uint64_t scan_read_sample_every = 10;
    std::chrono::milliseconds slow_album_page{1000};
    // Read connections kept open between reads.
    std::size_t idle_read_connections = 4;
};

// The shared flag by which the owner of a read gives it up. It also holds
// the interrupt handle of the connection the read is running on, so that
// the owner can stop that one statement.
class CancelToken {
  public:
    bool cancelled() const noexcept { return flag_.load(); }
    void cancel() noexcept { flag_.store(true); }
    // Interrupts the statement running on this token's connection, if any.
    void interrupt() noexcept;
    void register_connection(sqlite3* db) noexcept;
    // True when an interrupt reached the connection while it was registered.
    bool clear_connection() noexcept;

  private:
    std::atomic<bool> flag_{false};
    std::mutex m_;
    sqlite3* active_ = nullptr;
    bool interrupted_ = false;
};
using CancelHandle = std::shared_ptr<CancelToken>;
inline CancelHandle make_cancel_token() {
    return std::make_shared<CancelToken>();
}

inline constexpr const char* kCatalogReadCancelled = "catalog read cancelled";
inline constexpr std::string_view kCatalogReadCancelledCode = "catalog_read_cancelled";
// The codes of the busy answers (their texts are the JSON the page reads).
inline constexpr std::string_view kLibraryBusyScanning = "library_busy_scanning";
inline constexpr std::string_view kLibraryBusy = "library_busy";

// What the gates ask of the rest of the library.
class CatalogReadiness {
  public:
    virtual ~CatalogReadiness() = default;
    virtual std::filesystem::path catalog_db_path() = 0;
    // The engine readiness state: false from process start until the engine
    // has started, and again after it is released for a catalog reset.
    virtual bool engine_initialised() = 0;
    // Why the engine could not be opened, once that is known for certain
    // (a full disk under a pending upgrade); none while it may still open.
    virtual std::optional<std::string> engine_open_failure() { return std::nullopt; }
};

enum class BootMachineryPhase : std::uint8_t { NotStarted = 0, Running = 1, GateOpen = 2 };

// The row asked for is not there (the wrapper's missing row).
bool is_no_rows(const core::Error& error) noexcept;

using ReadBody = std::function<core::Status(Database&)>;

class ReadGovernance final : public CatalogReads, public ReadObserver {
  public:
    // With a boot snapshot state of its own, or the process's.
    ReadGovernance(ScanActivity& scan, CatalogReadiness& readiness, ReadGovernanceTimings t = {});
    ReadGovernance(ScanActivity& scan, CatalogReadiness& readiness, BootSnapshotState& snapshot,
                   ReadGovernanceTimings t = {});

    // Busy answer and gates.
    core::Error library_busy_answer();
    std::optional<core::Error> busy_answer_during_boot_warmup();
    std::optional<core::Error> busy_answer_if_catalog_unavailable();
    void set_boot_machinery_phase(BootMachineryPhase p) noexcept {
        phase_.store(static_cast<std::uint8_t>(p));
    }
    BootMachineryPhase boot_machinery_phase() const noexcept {
        return static_cast<BootMachineryPhase>(phase_.load());
    }

    // Reader pool.
    core::Status acquire_catalog_read_slot(bool interactive, const CancelToken& token);
    void release_catalog_read_slot();
    std::pair<std::uint64_t, std::uint64_t> read_pool_counters();
    core::Result<std::filesystem::path> prepare_catalog_read_path();
    // Also closes the kept read connections; those in use are closed when
    // their read ends.
    void forget_catalog_read_path();
    core::Result<Database> open_catalog_read_connection(const std::filesystem::path& path);

    // The governed read, with admission and without (the caller holds a slot).
    core::Status run_catalog_read(bool interactive, const CancelHandle& token, const ReadBody& body);
    core::Status run_catalog_read_admitted(const CancelHandle& token, const ReadBody& body);
    // CatalogReads: a fresh token that nobody sets.
    core::Status run_catalog_read(const ReadBody& body, bool interactive) override {
        return run_catalog_read(interactive, make_cancel_token(), body);
    }

    std::uint64_t abandoned_catalog_reads() const noexcept { return abandoned_.load(); }
    void note_abandoned() noexcept { abandoned_.fetch_add(1); }
    std::atomic<std::uint64_t>& interactive_reads_in_flight() noexcept { return interactive_in_flight_; }
    bool scan_blocks_interactive_reads() { return scan_.scan_blocks_interactive_reads(); }

    // Diagnostics.
    void log_read_timeout_burst(std::string_view command, std::uint64_t seconds);
    void log_catalog_read_pressure(std::string_view context);
    void set_writer_state(CatalogWriterState* writer) noexcept { writer_ = writer; }
    // ReadObserver.
    void note_read_during_scan(std::string_view query, std::uint64_t duration_ms) override;
    void record_get_albums_latency(std::uint64_t duration_ms, std::size_t returned,
                                   std::int64_t total) override;
    void attach_snapshot_meta(core::Json& answer, std::int64_t version) override;

    const ReadGovernanceTimings& timings() const noexcept { return t_; }
    // The process's boot snapshot state, which the read gates consult.
    BootSnapshotState& boot_snapshot() noexcept { return snapshot_; }
    bool held_snapshot_in_use() { return snapshot_.held_snapshot_in_use(scan_); }

  private:
    // The device and inode of the catalog file: a replaced file is a new one.
    struct FileIdentity {
        std::uint64_t dev = 0, ino = 0;
        bool operator==(const FileIdentity&) const = default;
    };
    struct ReadConnection {
        Database db;
        FileIdentity file;
        std::uint64_t generation = 0;
        bool keep = true;
    };
    core::Result<ReadConnection> take_read_connection(const std::filesystem::path& path);
    void give_back_read_connection(ReadConnection c);

    ScanActivity& scan_;
    CatalogReadiness& readiness_;
    ReadGovernanceTimings t_;
    std::atomic<std::uint8_t> phase_{0};

    // Waiting reads in arrival order; a freed slot passes straight to the
    // first, so a read that arrives later never takes it ahead of them.
    struct SlotWaiter {
        std::condition_variable granted_cv;
        bool granted = false;
    };
    std::mutex admission_;
    std::deque<SlotWaiter*> waiters_;
    std::uint64_t running_ = 0;
    std::uint64_t queued_ = 0;

    std::mutex path_mutex_;
    std::optional<std::filesystem::path> read_path_;

    // Kept read connections, all on `idle_path_`; a new generation disowns
    // every connection handed out before it.
    std::mutex idle_mutex_;
    std::vector<ReadConnection> idle_;
    std::optional<std::filesystem::path> idle_path_;
    std::uint64_t idle_generation_ = 0;

    std::atomic<std::uint64_t> abandoned_{0};
    std::atomic<std::uint64_t> interactive_in_flight_{0};
    std::atomic<std::uint64_t> scan_read_samples_{0};

    std::mutex burst_mutex_;
    std::optional<std::chrono::steady_clock::time_point> burst_window_start_;
    std::uint64_t burst_count_ = 0;

    CatalogWriterState* writer_ = nullptr;
    std::optional<BootSnapshotState> own_snapshot_;
    BootSnapshotState& snapshot_;
};

// Latency bucket of an album page: "0-100ms" ... "5s+".
std::string_view album_latency_bucket(std::uint64_t duration_ms) noexcept;

}  // namespace velmora::library
