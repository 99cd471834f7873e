#pragma once
// The small interfaces through which the catalog back ends and the write path
// reach the rest of the program. The application object implements them
// (engine adapter, scan run, remote access, sources file) and passes them to
// the library's constructors; tests pass fakes.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "engine/db/sqlite.hpp"

namespace velmora::library {

using engine::db::Database;

// Opens a fresh catalog connection: read-write (created when missing, WAL
// pragmas) or read-only (query_only).
class CatalogConnector {
  public:
    virtual ~CatalogConnector() = default;
    virtual core::Result<Database> open_catalog_connection(bool read_only) = 0;
};

// The engine adapter's view of the library's readiness.
class LibraryEngineGate {
  public:
    virtual ~LibraryEngineGate() = default;
    virtual bool library_rebuild_active() = 0;
    virtual bool wipe_marker_pending() = 0;
    // The busy answer while the boot machinery has not finished and no boot
    // snapshot with albums is loaded; none otherwise.
    virtual std::optional<std::string> boot_catalog_busy() = 0;
    // Starts the engine on first use: its error, the read-only overlay
    // catalog path while an upgrade is pending, or none when ready.
    virtual core::Result<std::optional<std::string>> ensure_local_core_overlay() = 0;
    virtual void emit_catalog_ready() = 0;
    virtual void clear_catalog_ready() = 0;
    virtual void close_catalog_connections() = 0;
};

// What the scan run and the engine's scanner tell the catalog writers.
class ScanActivity {
  public:
    virtual ~ScanActivity() = default;
    virtual bool scan_command_in_flight() = 0;
    virtual bool scan_blocks_interactive_reads() = 0;
    virtual std::uint32_t interactive_batch_cap(std::uint32_t n) = 0;
    virtual void scan_backoff_pause() = 0;
};

// This machine's identifier (created on first use by its owner).
class MachineIdSource {
  public:
    virtual ~MachineIdSource() = default;
    virtual std::string get_or_create_machine_id() = 0;
};

// One configured library folder, as the catalog side reads and adds them.
struct LibrarySourceEntry {
    std::string id;
    std::string path;
    std::string label;
    std::string status = "online";
    std::optional<std::string> smb_server;
    std::optional<std::string> smb_share;
    std::optional<std::string> last_walk_at;
    std::optional<std::string> last_walk_outcome;
    std::optional<std::int64_t> last_walk_folder_mtime;
    bool operator==(const LibrarySourceEntry&) const = default;
};

class LibrarySourcesReader {
  public:
    virtual ~LibrarySourcesReader() = default;
    // File order; an absent file gives an empty list.
    virtual core::Result<std::vector<LibrarySourceEntry>> load_library_sources() = 0;
};

// The sources file with its writer: the whole list is written through a
// temporary file and a rename; an empty list is refused unless `allow_empty`.
// Every change of this process goes through update(), which holds the
// store's one lock across the read, the change and the write, so a change
// never writes back a list that another change has moved on from (a walk's
// record bringing back a source the page just removed).
class LibrarySourcesStore : public LibrarySourcesReader {
  public:
    virtual core::Status write_sources_json(const std::vector<LibrarySourceEntry>& list,
                                            bool allow_empty) = 0;
    // Edits the list it is handed and answers whether to write it.
    using SourcesChange = std::function<bool(std::vector<LibrarySourceEntry>&)>;
    // The list read afresh, changed and written under the lock; a failed
    // read is logged under `context` and nothing is written.
    core::Status update(std::string_view context, const SourcesChange& change, bool allow_empty = false);
    // The same lock, for a caller that checks more than the list first.
    std::unique_lock<std::recursive_mutex> hold() { return std::unique_lock(change_m_); }

  private:
    std::recursive_mutex change_m_;
};

// The governed catalog read: runs the body on a fresh read-only connection,
// again (whole) after lock contention, and answers its error or success.
class CatalogReads {
  public:
    virtual ~CatalogReads() = default;
    virtual core::Status run_catalog_read(const std::function<core::Status(Database&)>& body,
                                          bool interactive) = 0;
};

// The list commands' parameters (all optional).
struct ListParams {
    std::optional<std::string> filter;
    std::optional<std::string> sort;
    std::optional<std::uint32_t> limit;
    std::optional<std::uint32_t> offset;
    std::optional<std::string> source_id;
    // The catalog search's needle, ASCII lower-case: only rows whose searched
    // text fields contain it are listed (the page's list commands never set it).
    std::optional<std::string> contains;
};

struct Paging {
    std::int64_t limit = 0;
    std::int64_t offset = 0;
};
// Absent limit: the default; 0 becomes 1; no upper bound.
Paging effective_paging(const std::optional<ListParams>& p, std::int64_t default_limit) noexcept;

}  // namespace velmora::library

namespace velmora::library {

// What the read commands' governance does around an album page: the
// read-during-scan note, the latency histogram and the boot-snapshot keys.
class ReadObserver {
  public:
    virtual ~ReadObserver() = default;
    virtual void note_read_during_scan(std::string_view query, std::uint64_t duration_ms) = 0;
    virtual void record_get_albums_latency(std::uint64_t duration_ms, std::size_t returned,
                                           std::int64_t total) = 0;
    // Adds provisional, catalog_live, snapshot_stale, updating (and
    // snapshot_captured_at) to an album overview answer.
    virtual void attach_snapshot_meta(core::Json& answer, std::int64_t version) = 0;
};

}  // namespace velmora::library
