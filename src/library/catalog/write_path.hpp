#pragma once
// The one path of the program's own catalog writes and the readiness gate of
// every governed read: a one-time write initialisation (schema additions,
// then "catalog ready"), refusals while the library is rebuilt, busy at boot
// or served read-only from an upgrade overlay, and the reset that forgets it
// all before the database is replaced.
//
// Owned by the library object; any thread may call. Locks: the write-path
// text and the init slot, never nested (the bounded writer, when held, is
// taken before the slot).
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/guarded.hpp"
#include "library/catalog/catalog_services.hpp"

namespace velmora::library {

// How a catalog served for reading because its folder takes no write
// begins its notice; the rest names the cause.
inline constexpr const char* kCatalogReadOnlyNotice = "catalog read-only: ";

// {"code":"library_rebuilding","message":"Rebuilding library"}
std::string library_rebuilding_error();

class CatalogWritePath {
  public:
    CatalogWritePath(CatalogConnector& connector, LibraryEngineGate& engine)
        : connector_(connector), engine_(engine) {}

    // Opens its own read-write connection and applies the additions.
    core::Status ensure_catalog_schema_additions();
    core::Status require_writable_engine();
    core::Status prepare_catalog_writes();

    core::Status library_write_init();
    core::Result<Database> open_catalog_write_connection();
    core::Status ensure_library_write_path();
    // The rebuilding answer while a wipe is pending or running, else none:
    // a flag and two file checks, opening nothing.
    std::optional<std::string> rebuilding_refusal();
    std::optional<std::string> library_write_path();
    void set_library_write_path(std::optional<std::string> text);
    core::Status configure_library_write_path(const std::string& overlay_path);
    void reset_library_write_state();

    core::Status wal_checkpoint_passive();
    core::Status set_local_library_health(const std::string& status,
                                          const std::optional<std::string>& message,
                                          std::int64_t mapped_legacy_count,
                                          std::int64_t unresolved_legacy_count);

    CatalogConnector& connector() noexcept { return connector_; }

  private:
    struct NotRun {};
    struct Succeeded {};
    using Slot = std::variant<NotRun, Succeeded, core::Error>;

    std::optional<std::string> refusal();
    void store_slot(Slot s);

    CatalogConnector& connector_;
    LibraryEngineGate& engine_;
    core::Guarded<std::optional<std::string>> write_path_;
    core::Guarded<Slot> slot_{NotRun{}};
    std::atomic<bool> write_path_configured_{false};
    std::atomic<bool> write_init_done_{false};
};

}  // namespace velmora::library
