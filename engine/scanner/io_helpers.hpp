#pragma once
// Blocking file-system calls of the engine (the walk, hashing, artwork and
// tag reads), each run by the program's deadline runner (core/deadline_runner):
// the caller waits at most its time-out; a call that hangs (a dead share, a
// FIFO without writer) keeps its own thread until the kernel gives up. A
// folder walk runs its calls on a HelperThreads set of its own, tag reads on
// the tag subsystem's "io-probe" set; other callers run them on the
// "io-helper" set that the library's owner keeps and lends as IoHelpers.
//
// Any thread may call.
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/deadline_runner.hpp"
#include "core/error.hpp"
#include "core/hash.hpp"

namespace velmora::engine::scanner {

// The runner itself lives in core (one for the whole program); the engine
// names it as its own.
using core::CodedIoResult;
using core::HelperCall;
using core::HelperLimits;
using core::HelperThreads;
using core::IoHelpers;
using core::IoResult;
using core::IoTimeout;
using core::kFailedToSpawnThread;
using core::kIoRefusedCode;
using core::kIoSpawnFailedCode;
using core::kIoTimedOutCode;
using core::kIoWorkerDisconnected;
using core::kIoWorkerGoneCode;
using core::PendingIo;
using core::run_on_helpers;
using core::run_on_helpers_coded;
using core::start_on_helpers;
using core::timed_out_text;
using core::uncoded;

// The codes of a failed system call, taken from its errno where it fails:
// access refused (EACCES, EPERM), the system's own time-out (ETIMEDOUT,
// the same code as the runner's), anything else.
inline constexpr const char* kIoPermissionDeniedCode = "permission_denied";
inline constexpr const char* kIoUnreadableCode = "unreadable";
const char* io_errno_code(int err) noexcept;

inline constexpr const char* kIoHelperThreadName = "io-helper";

// The limits of a long-lived helper set.
struct IoHelperTimings {
    // How long a stop waits for a task still running, counted from its start.
    IoTimeout stop_wait{std::chrono::seconds(5)};
    // An idle helper ends after this long without a task.
    IoTimeout idle_exit{std::chrono::seconds(10)};
};

// File-system identity of a directory. On Linux a directory is identified by
// (st_dev, st_ino); `Path` stands in when the identity cannot be read.
struct DirIdentity {
    struct Inode {
        std::uint64_t dev = 0;
        std::uint64_t ino = 0;
        bool operator==(const Inode&) const = default;
    };
    struct Path {
        std::string key;
        bool operator==(const Path&) const = default;
    };
    std::variant<Inode, Path> value;
    bool operator==(const DirIdentity&) const = default;
    // "Inode { dev: 1, ino: 2 }" or "Path(\"/x\")".
    std::string debug() const;
};

struct DirIdentityHash {
    std::size_t operator()(const DirIdentity& id) const noexcept;
};

// One entry's own metadata (links not followed).
struct EntryMetadata {
    bool is_dir = false;
    bool is_symlink = false;
    // The entry's (st_dev, st_ino): a directory's identity without another call.
    std::optional<DirIdentity::Inode> identity;
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
};

// Last-write time as the catalog's RFC 3339 text (+00:00, 0/3/6/9 digits).
std::string file_time_text(std::int64_t sec, std::int64_t nsec);

// The bodies, run on a helper thread by the wrappers below; exposed so that
// tests and callers that are already on a helper thread can use them. A
// failure carries the code of its errno (io_errno_code) beside its text.
CodedIoResult<std::vector<std::string>> read_dir_body(const std::filesystem::path& dir,
                                                      const std::string& label);
CodedIoResult<EntryMetadata> entry_metadata_body(const std::filesystem::path& p, const std::string& label);
CodedIoResult<DirIdentity::Inode> dir_identity_body(const std::filesystem::path& dir,
                                                    const std::string& label);

// Caller-side calls, each on a thread of `io`.
DirIdentity read_dir_identity(const IoHelpers& io, const std::filesystem::path& dir, IoTimeout timeout);
IoResult<EntryMetadata> walk_io_entry_metadata(const IoHelpers& io, const std::filesystem::path& p,
                                               const std::string& label, IoTimeout timeout);
// File size, links followed.
IoResult<std::uint64_t> run_io_probe_with_timeout(const IoHelpers& io, const std::filesystem::path& p,
                                                  const std::string& label, IoTimeout timeout);
// True only when the path is known to be gone (no such entry, or a parent
// that is no longer a directory); a time-out or any other failure is false.
bool path_vanished(const IoHelpers& io, const std::filesystem::path& p, IoTimeout timeout);
IoResult<std::uint64_t> probe_walk_entry(const IoHelpers& io, const std::filesystem::path& p,
                                         IoTimeout timeout);
// Whole file bytes (the walk-preparation provider's read).
IoResult<std::vector<std::uint8_t>> read_file_bytes(const IoHelpers& io, const std::filesystem::path& p,
                                                    IoTimeout timeout);
// BLAKE3 of the whole file, streamed in chunks on the helper thread: memory
// stays flat whatever the file size. Failure: the I/O error's own text.
CodedIoResult<core::Digest32> hash_io_file(const IoHelpers& io, const std::filesystem::path& p,
                                           IoTimeout timeout);

}  // namespace velmora::engine::scanner
