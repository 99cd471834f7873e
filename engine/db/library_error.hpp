#pragma once
// The one error type of the library engine. Its display texts are part of the
// interface: callers search them for fixed phrases to decide on repairs.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

#include "core/error.hpp"
#include "engine/db/path_key.hpp"
#include "engine/db/sqlite.hpp"

namespace velmora::engine::db {

inline constexpr std::string_view kWriteMutexBusyCode = "write_mutex_busy";
// A tag read's failure without a code of the reader's own, and one whose
// reader text names a malformed tag (it fails the same way every time).
inline constexpr std::string_view kTagReadFailedCode = "tag_read_failed";
inline constexpr std::string_view kTagParseCode = "tag_parse";
// An artwork row whose hash another row already has (the table's UNIQUE hash).
inline constexpr std::string_view kArtworkHashConflictCode = "artwork_hash_conflict";

struct LibraryError {
    struct AppDataDirUnavailable {};
    struct Io {
        std::filesystem::path path;
        std::string source;  // the I/O error's own text
        // Its errno when it came with one (0: none), for a caller that
        // tells a refused access from other failures.
        int os_error = 0;
        // The call ran past its helper thread's time-out.
        bool timed_out = false;
    };
    struct Sqlite {
        SqliteError error;
        std::string code{};  // what the failing write means, where its caller knows
    };
    struct Migration {
        std::string text;
    };
    struct TomlRead {
        std::string text;
    };
    struct TomlWrite {
        std::string text;
    };
    struct FolderNotFound {
        std::int64_t id;
    };
    struct InvalidPath {
        std::filesystem::path path;
    };
    struct InvalidJobType {
        std::string text;
        std::string code{};  // where the refusal has a code of its own
    };
    struct ForcedJobFailure {};
    struct TagRead {
        std::filesystem::path path;
        std::string message;
        std::string code{};  // what the reader met, where it has a code
    };
    struct NotFound {
        std::string kind;
        std::int64_t id;
    };
    struct InvalidPlaybackPosition {
        std::int64_t position;
    };
    // The write lock stayed with another holder past a bounded wait: the
    // work is deferred, not wrong. `context` says what waited.
    struct WriteMutexBusy {
        std::string context;
    };

    using Variant = std::variant<AppDataDirUnavailable, Io, Sqlite, Migration, TomlRead, TomlWrite,
                                 FolderNotFound, InvalidPath, InvalidJobType, ForcedJobFailure, TagRead,
                                 NotFound, InvalidPlaybackPosition, WriteMutexBusy>;
    Variant value;

    // The display text.
    std::string text() const;
    // The snake_case code: the SQLite failure's (SqliteError::code_name),
    // else one per kind ("migration_failed", "write_mutex_busy", ...); a tag
    // read answers the reader's own code.
    std::string code() const;
    // Another holder has the lock: an SQLite failure with SQLITE_BUSY or
    // SQLITE_LOCKED (any extended code), or the write lock's bounded wait.
    bool is_busy() const noexcept {
        auto* s = std::get_if<Sqlite>(&value);
        return (s && s->error.is_busy()) || std::holds_alternative<WriteMutexBusy>(value);
    }

    // SQLite could not grow the catalog: its disk (or its size limit) is full.
    bool is_disk_full() const noexcept;

    template <class V>
    bool is() const noexcept {
        return std::holds_alternative<V>(value);
    }

    static LibraryError sqlite(SqliteError e) { return {Sqlite{std::move(e)}}; }
    static LibraryError io(std::filesystem::path p, const std::error_code& ec);
    static LibraryError io(std::filesystem::path p, std::string source) {
        return {Io{std::move(p), std::move(source)}};
    }
    static LibraryError migration(std::string t) { return {Migration{std::move(t)}}; }
    static LibraryError invalid_job_type(std::string t) { return {InvalidJobType{std::move(t)}}; }
    static LibraryError write_mutex_busy(std::string context) { return {WriteMutexBusy{std::move(context)}}; }
};

// Where an engine failure becomes the program's core::Error: its code goes
// with it, so callers decide on the code and only show the text.
core::Error as_error(const SqliteError& cause);
core::Error as_error(const LibraryError& cause);
inline core::Error as_error(const core::Error& cause) {
    return cause;
}
// "{step}: {cause's text}", with the cause's code.
std::unexpected<core::Error> fail_step(std::string_view step, const SqliteError& cause);
std::unexpected<core::Error> fail_step(std::string_view step, const LibraryError& cause);
std::unexpected<core::Error> fail_step(std::string_view step, const core::Error& cause);

template <class T>
using LibResult = std::expected<T, LibraryError>;
using LibStatus = std::expected<void, LibraryError>;

inline std::unexpected<LibraryError> lib_fail(LibraryError e) {
    return std::unexpected(std::move(e));
}
inline std::unexpected<LibraryError> sql_fail(SqliteError e) {
    return std::unexpected(LibraryError::sqlite(std::move(e)));
}

}  // namespace velmora::engine::db
