#pragma once
// The checks a local file passes before it is handed to the stream proxy:
// the open probe, the classification of its failures as an unreachable
// network share, and the play-path diagnostic reports of play_local_file.
// Pure functions except the probe (file system) and the reports (the
// diagnostic log); any thread, no state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "proxy/sessions.hpp"

namespace velmora::playback {

struct LocalFileProbe {
    std::optional<std::uint64_t> size_bytes;
    std::uint64_t elapsed_ms = 0;
    bool exists = false;
    bool readable = false;
};

// Codes of a local file that cannot be read: the probe's own failure, and
// the kinds a share that went away is reported with.
inline constexpr const char* kFileAccessError = "file_access";
inline constexpr const char* kFileNotFound = "file_not_found";
inline constexpr const char* kSourceOffline = "source_offline";
inline constexpr const char* kNetworkShareUnreachable = "network_share_unreachable";
// The probe's open failed with a system error that says the share's host,
// network or link cannot be reached (EHOSTDOWN, ENOTCONN, ENOLINK, …).
inline constexpr const char* kShareHostUnreachable = "file_access_unreachable";

// The probe's code for an open that failed with `os_error` (an errno).
const char* file_access_code(int os_error) noexcept;

// One metadata query, open for reading, second metadata query. Blocking.
// Failure: "File access error: <system text> (os error N)", code
// file_access_code(N).
core::Result<LocalFileProbe> probe_local_file_blocking(const std::string& path);
// Two runs of the blocking probe; the second run's answer counts (a share
// that answered the first open from a stale cache fails the second).
core::Result<LocalFileProbe> probe_local_file(const std::string& path);

// At least two characters, both backslashes or both slashes.
bool is_unc_path(std::string_view path) noexcept;
// A share path (see is_unc_path) that failed with one of the codes above,
// or any "…not_found" code: the share is offline, not the file wrong.
bool is_source_offline_error(std::string_view path, const core::Error& error) noexcept;
// "network_share_unreachable" for a share path whose probe found the share's
// host unreachable (kShareHostUnreachable), else the error's text.
std::string map_share_error_message(std::string_view path, const core::Error& error);

// Longer than `limit` bytes: "..." and the last limit - 3 bytes (never
// splitting a UTF-8 sequence, so it may come out shorter).
std::string truncate_tail(std::string_view text, std::size_t limit);
// "timeout" for a failure that timed out (the HTTP client's time-outs, by
// code), else "soap_error".
std::string fault_status_label(const core::Error& error);

struct SetUriOutcome {
    std::string status;  // "ok", "timeout", "soap_error"
    std::optional<std::string> detail;
};

struct LocalFilePlayResult {
    bool success = false;
    std::string proxy_url;
    std::string transport;
    std::optional<SetUriOutcome> set_av_transport_uri;
    std::optional<std::string> stream_host;
    std::optional<std::string> error;
};

// The "play_local_file result" event.
void record_local_file_play_result(bool ok, const std::optional<std::string>& url,
                                   const std::optional<std::string>& error);

// Where a successful network start hands its session: the renderer the
// proxy expects to fetch it, and the fetch check.
class StreamSessionFollowUp {
  public:
    virtual ~StreamSessionFollowUp() = default;
    virtual void note_stream_session_renderer(const std::string& session_id,
                                              const std::string& renderer_ip) = 0;
    virtual void network_renderer_fetch_check(const std::string& session_id, const std::string& renderer_ip,
                                              std::optional<std::string> stream_host,
                                              proxy::ProxiedStreamSpec spec) = 0;
};

// Ends every network-renderer path: follow-ups after a success, the
// "network renderer play dispatch" event, and the answer.
LocalFilePlayResult finish_network_renderer_play(StreamSessionFollowUp& follow_up, std::string url,
                                                 std::string transport, std::optional<SetUriOutcome> outcome,
                                                 const std::string& renderer_ip, bool success,
                                                 std::optional<std::string> error,
                                                 std::optional<proxy::ProxiedStreamSpec> spec);

}  // namespace velmora::playback
