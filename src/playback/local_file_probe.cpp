/*
 * Opens a local file to learn whether playback can read it, sorts the failures into file trouble
 * and share trouble, and closes a network-renderer start with its follow-ups and report. A failed
 * open turns its errno into an error code through file_access_code. is_source_offline_error and
 * map_share_error_message then read that code together with the path, because the same code points
 * to an offline share only on a share path.
 */
#include "playback/local_file_probe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/diagnostic_log.hpp"
#include "core/http_client.hpp"

namespace velmora::playback {

namespace {
core::Json nullable(const std::optional<std::string>& v) {
    return v ? core::Json(*v) : core::Json(nullptr);
}
}  // namespace

// ETIMEDOUT, for example, gives "file_access_unreachable", while ENOENT and EACCES fall to the
// default "file_access". The path plays no part here; callers combine the code with is_unc_path.
const char* file_access_code(int os_error) noexcept {
    switch (os_error) {
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENETDOWN:
        case ENETUNREACH:
        case ENONET:
        case ENOLINK:
        case ENOTCONN:
        case ETIMEDOUT:
        case ECONNREFUSED:
        case ECONNRESET:
        case ECONNABORTED:
            return kShareHostUnreachable;
        default:
            return kFileAccessError;
    }
}

// The open decides the outcome: a failed stat only leaves exists false, while a failed open
// returns an error and drops the partly filled probe. A returned probe therefore has readable set
// to true.
core::Result<LocalFileProbe> probe_local_file_blocking(const std::string& path) {
    const auto started = std::chrono::steady_clock::now();
    LocalFileProbe out;
    struct stat st {};
    out.exists = ::stat(path.c_str(), &st) == 0;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_CLOEXEC keeps the
    // descriptor out of programs started meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Saved at once, since the calls that build the message may overwrite errno.
        const int err = errno;
        return core::fail(fmt::format("File access error: {} (os error {})", std::strerror(err), err),
                          file_access_code(err));
    }
    out.readable = true;
    // Asks the open descriptor, so the size belongs to the file that was opened even if the path
    // has been replaced since. On failure size_bytes stays empty, which is different from a size
    // of 0.
    if (::fstat(fd, &st) == 0) out.size_bytes = static_cast<std::uint64_t>(st.st_size);
    ::close(fd);
    out.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count());
    return out;
}

// A first failure ends the probe without a second run. Otherwise the second result replaces the
// first whole, so elapsed_ms covers the second run alone.
core::Result<LocalFileProbe> probe_local_file(const std::string& path) {
    auto first = probe_local_file_blocking(path);
    if (!first) return first;
    return probe_local_file_blocking(path);
}

bool is_unc_path(std::string_view p) noexcept {
    return p.size() >= 2 && ((p[0] == '\\' && p[1] == '\\') || (p[0] == '/' && p[1] == '/'));
}

bool is_source_offline_error(std::string_view path, const core::Error& e) noexcept {
    if (!is_unc_path(path)) return false;
    // The view makes the comparisons below go by text and gives access to ends_with.
    const std::string_view code = e.code;
    return code == kFileAccessError || code == kShareHostUnreachable || code == kFileNotFound ||
           code == kSourceOffline || code == kNetworkShareUnreachable || code.ends_with("not_found");
}

std::string map_share_error_message(std::string_view path, const core::Error& e) {
    if (is_unc_path(path) && e.code == kShareHostUnreachable) return kNetworkShareUnreachable;
    return e.message;
}

// With limit 10 and 26 bytes of ASCII, from is 26 - 7 = 19, so "..." and the last 7 bytes come
// back. A limit of 3 or less puts from at the end of the text and leaves just "...".
std::string truncate_tail(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t from = text.size() - (limit > 3 ? limit - 3 : 0);
    // Step over continuation bytes so the tail starts on a whole character.
    while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    return "..." + std::string(text.substr(from));
}

std::string fault_status_label(const core::Error& e) {
    return core::is_timeout(e) ? "timeout" : "soap_error";
}

void record_local_file_play_result(bool ok, const std::optional<std::string>& url,
                                   const std::optional<std::string>& error) {
    std::optional<std::string> host;
    if (url) host = proxy::parse_url_host(*url);
    core::diag_info("playback", "play_local_file result",
                    core::Json{{"ok", ok},
                               {"proxy_url_present", url.has_value() && !url->empty()},
                               {"stream_uri_host", nullable(host)},
                               {"error_reason_if_err", nullable(error)}});
}

// A failed start skips both follow-ups but is still logged and answered.
LocalFilePlayResult finish_network_renderer_play(StreamSessionFollowUp& follow_up, std::string url,
                                                 std::string transport, std::optional<SetUriOutcome> outcome,
                                                 const std::string& renderer_ip, bool success,
                                                 std::optional<std::string> error,
                                                 std::optional<proxy::ProxiedStreamSpec> spec) {
    // Taken before url is moved into the result; the follow-up, the event and the result all use
    // it.
    auto host = proxy::parse_url_host(url);
    if (success) {
        // A URL without a session id gets no follow-up. The renderer is noted before the fetch
        // check starts, and the check also needs a spec.
        if (auto session = proxy::session_id_from_proxy_url(url)) {
            follow_up.note_stream_session_renderer(*session, renderer_ip);
            if (spec) follow_up.network_renderer_fetch_check(*session, renderer_ip, host, std::move(*spec));
        }
    }
    core::diag_info(
        "playback", "network renderer play dispatch",
        core::Json{{"success", success},
                   {"transport", transport},
                   {"stream_uri_host", nullable(host)},
                   {"renderer_ip", renderer_ip},
                   {"set_av_transport_uri", outcome ? core::Json(outcome->status) : core::Json(nullptr)},
                   {"set_av_detail", outcome ? nullable(outcome->detail) : core::Json(nullptr)},
                   {"error", nullable(error)}});
    // The moves come last because the event above still reads these values.
    return LocalFilePlayResult{success,         std::move(url),  std::move(transport), std::move(outcome),
                               std::move(host), std::move(error)};
}

}  // namespace velmora::playback
