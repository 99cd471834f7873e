#pragma once
// Whether a library source can be reached: the key under which sources on
// one share are probed once, the system mount table, the file-system probe
// (the folder's listing opened and closed) bounded by its caller on a thread
// of its own, the server's echo request, and the scan's access check.
//
// A probe of a dead share can block in the kernel for good, so it never
// runs on a pool thread: it goes through the given deadline runner, counted
// against the file system that holds the path, and its thread is left to end
// on its own when its caller stops waiting. Free functions; any thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/deadline_runner.hpp"
#include "library/sources/source_health.hpp"
#include "platform/shares/mapped_drives.hpp"

namespace velmora::library {

// One source's reachability: the server's echo and the file-system probe
// (its time in whole milliseconds; the echo is not counted).
struct ProbeResult {
    std::uint64_t elapsed_ms = 0;
    bool ping_ok = false;
    bool fs_ok = false;
};

inline constexpr const char* kMountInfo = "/proc/self/mountinfo";

// The SMB server and share mounted exactly at `mount_point` ("/media/music"
// never takes the "/media/music2" line); none for another file system.
std::optional<ShareName> mount_table_lookup(std::string_view mount_point,
                                            const std::filesystem::path& mountinfo = kMountInfo);
// The deepest mount point that holds `path`, compared component by component.
using platform::mount_point_for_path;

// Names from the sources file before they reach a program's arguments:
// host-name or address characters, no leading '-'.
bool valid_server_name(std::string_view server) noexcept;
// No '/', no control character, no leading '-'.
bool valid_share_name(std::string_view share) noexcept;

// A source on a network share: its path names one ("//server/share/…"), or
// it records the SMB server its mount comes from.
bool is_share_source(const MonitoredSource& source);
// "unc:{server}\{share}" for a source on a share, else its path text.
std::string source_health_key(const MonitoredSource& source);

// The file-system probe: opens the folder's listing and closes it again
// (a file is answered with an error); the metadata form asks for the
// entry's metadata only (files too). No error: reachable.
enum class ProbeOp { OpenListing, Metadata };
std::error_code probe_source_path(const std::filesystem::path& path,
                                  ProbeOp op = ProbeOp::OpenListing) noexcept;

// How a bounded probe ended.
struct BoundedProbe {
    enum class End { Answered, TimedOut, Panicked, NotStarted };
    End end = End::NotStarted;
    std::error_code error;     // Answered only
    std::string failure_text;  // NotStarted: why the thread could not start
    bool ok() const noexcept { return end == End::Answered && !error; }
};

// Runs probe_source_path on a thread of `runner` and waits at most `bound`;
// a thread still running then is left to finish on its own. Refused
// (NotStarted) once the runner's bound of stuck probes of that file system
// is reached.
BoundedProbe run_bounded_probe(const core::IoHelpers& runner, std::filesystem::path path,
                               std::chrono::milliseconds bound, ProbeOp op = ProbeOp::OpenListing);
// The same, awaited without holding a thread of the caller's executor.
boost::asio::awaitable<BoundedProbe> await_bounded_probe(core::IoHelpers runner, std::filesystem::path path,
                                                         std::chrono::milliseconds bound,
                                                         ProbeOp op = ProbeOp::OpenListing);

struct ShareProbeSettings {
    // One echo request with a one-second reply wait; the server is appended.
    std::vector<std::string> ping_argv{"ping", "-c", "1", "-W", "1"};
    std::chrono::milliseconds fs_bound{5000};
};

// The server's echo (a share source with a valid SMB server; a share source
// without one is not reachable by name, any other source counts as
// reachable), then the bounded probe of the source's path. Never fails.
boost::asio::awaitable<ProbeResult> ping_smb_host(core::IoHelpers runner, const MonitoredSource& source,
                                                  const ShareProbeSettings& settings = {});

// The scan's check before and after it walks a source: true when the
// folder's listing opens within `bound`; each other end is logged.
// Blocks the caller for at most `bound`.
bool scan_access_check(const core::IoHelpers& runner, const std::string& path,
                       std::chrono::milliseconds bound);

}  // namespace velmora::library
