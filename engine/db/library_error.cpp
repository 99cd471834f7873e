/*
 * Gives each LibraryError its display text and its code, and carries both over into core::Error.
 * text() and code() visit the variant with one overload per kind, so a new kind does not compile
 * until both handle it. as_error passes the pair on as it is, while fail_step puts the name of the
 * step before the text and leaves the code alone, so decisions based on the code survive added
 * context.
 */
#include "engine/db/library_error.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include "engine/db/path_key.hpp"

namespace velmora::engine::db {

// The low byte of an SQLite code is its primary code, so extended codes count too: 269 & 0xff is
// 13, SQLITE_FULL. Only the Sqlite kind is looked at; an Io error from a full disk answers false.
bool LibraryError::is_disk_full() const noexcept {
    auto* s = std::get_if<Sqlite>(&value);
    return s && (s->error.code & 0xff) == SQLITE_FULL;
}

LibraryError LibraryError::io(std::filesystem::path p, const std::error_code& ec) {
    // Only these two categories carry the system's own error numbers. A number from another
    // category still appears in the text, but os_error stays 0 so that nobody compares it with an
    // errno. On Linux a missing file gives "(os error 2)" in the text and 2 in os_error.
    const bool os = ec.category() == std::generic_category() || ec.category() == std::system_category();
    return {Io{std::move(p), fmt::format("{} (os error {})", ec.message(), ec.value()), os ? ec.value() : 0}};
}

std::string LibraryError::text() const {
    struct Visitor {
        std::string operator()(const AppDataDirUnavailable&) const {
            return "could not determine OS app-data directory";
        }
        std::string operator()(const Io& e) const {
            return fmt::format("I/O error at {}: {}", display_path(e.path), e.source);
        }
        std::string operator()(const Sqlite& e) const { return e.error.message; }
        std::string operator()(const Migration& e) const { return "database migration failed: " + e.text; }
        std::string operator()(const TomlRead& e) const { return e.text; }
        std::string operator()(const TomlWrite& e) const { return e.text; }
        std::string operator()(const FolderNotFound& e) const {
            return fmt::format("folder not found: {}", e.id);
        }
        std::string operator()(const InvalidPath& e) const { return "invalid path: " + display_path(e.path); }
        std::string operator()(const InvalidJobType& e) const { return "invalid job type: " + e.text; }
        std::string operator()(const ForcedJobFailure&) const { return "forced job failure"; }
        std::string operator()(const TagRead& e) const {
            return fmt::format("failed to read tags from {}: {}", display_path(e.path), e.message);
        }
        std::string operator()(const NotFound& e) const {
            return fmt::format("{} not found: {}", e.kind, e.id);
        }
        std::string operator()(const InvalidPlaybackPosition& e) const {
            return fmt::format("invalid playback position: {}", e.position);
        }
        // A context replaces the standard phrase instead of adding to it, so the text alone does
        // not identify this kind; is_busy() and code() do.
        std::string operator()(const WriteMutexBusy& e) const {
            return e.context.empty() ? "SQLite write mutex busy" : e.context;
        }
    };
    return std::visit(Visitor{}, value);
}

std::string LibraryError::code() const {
    struct Visitor {
        std::string operator()(const AppDataDirUnavailable&) const { return "app_data_dir_unavailable"; }
        // A timed-out call answers the helper runner's own code.
        std::string operator()(const Io& e) const { return e.timed_out ? "timed_out" : "io_error"; }
        // A code set by the caller wins over SQLite's name for the failure. is_busy() and
        // is_disk_full() read the SQLite number instead, so setting one does not change their
        // answers.
        std::string operator()(const Sqlite& e) const {
            return e.code.empty() ? e.error.code_name() : e.code;
        }
        std::string operator()(const Migration&) const { return "migration_failed"; }
        std::string operator()(const TomlRead&) const { return "toml_read_failed"; }
        std::string operator()(const TomlWrite&) const { return "toml_write_failed"; }
        std::string operator()(const FolderNotFound&) const { return "folder_not_found"; }
        std::string operator()(const InvalidPath&) const { return "invalid_path"; }
        std::string operator()(const InvalidJobType& e) const {
            return e.code.empty() ? "invalid_job_type" : e.code;
        }
        std::string operator()(const ForcedJobFailure&) const { return "forced_job_failure"; }
        // The reader's code, such as tag_parse, comes through when there is one; an empty one
        // falls back to the general code, so the result is never empty.
        std::string operator()(const TagRead& e) const {
            return e.code.empty() ? std::string(kTagReadFailedCode) : e.code;
        }
        std::string operator()(const NotFound&) const { return "not_found"; }
        std::string operator()(const InvalidPlaybackPosition&) const { return "invalid_playback_position"; }
        std::string operator()(const WriteMutexBusy&) const { return std::string(kWriteMutexBusyCode); }
    };
    return std::visit(Visitor{}, value);
}

// Sees only the SQLite failure itself. A code set beside it in LibraryError::Sqlite is kept only
// by passing the whole LibraryError to the overload below.
core::Error as_error(const SqliteError& cause) {
    return core::Error(cause.message, cause.code_name());
}

core::Error as_error(const LibraryError& cause) {
    return core::Error(cause.text(), cause.code());
}

// With the step "open catalog" and the message "database is locked" the text becomes "open
// catalog: database is locked", under SQLite's code name.
std::unexpected<core::Error> fail_step(std::string_view step, const SqliteError& cause) {
    return core::fail(fmt::format("{}: {}", step, cause.message), cause.code_name());
}

std::unexpected<core::Error> fail_step(std::string_view step, const LibraryError& cause) {
    return core::fail(fmt::format("{}: {}", step, cause.text()), cause.code());
}

// Steps can be stacked: passing on an error that already reads "open catalog: database is locked"
// with the step "scan" gives "scan: open catalog: database is locked", the outermost step first
// and the first code unchanged.
std::unexpected<core::Error> fail_step(std::string_view step, const core::Error& cause) {
    return core::fail(fmt::format("{}: {}", step, cause.message), cause.code);
}

}  // namespace velmora::engine::db
