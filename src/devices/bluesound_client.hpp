#pragma once
// The BluOS HTTP interface of Bluesound players: plain GET requests on the
// player's port, answered with small XML documents read by text search.
// Every request goes through device_request (the peer rules) on the
// client's own HttpMulti, shared by its copies, with a total time-out; the
// client keeps no other state between calls, so any number of coroutines may
// use one client at once. Operations resume on the awaiting coroutine's
// executor and never block a thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/timings.hpp"
#include "renderers/device_url.hpp"

namespace velmora::core {
class HttpMulti;
}  // namespace velmora::core

namespace velmora::devices {

inline constexpr std::uint16_t kBluosPort = 11000;

struct BluesoundTimings {
    core::Millis probe{2000};    // presence probes
    core::Millis command{3000};  // commands and status reads
    // One /Status read after each wait, from the play command on.
    std::vector<core::Millis> confirm_delays{core::Millis{0}, core::Millis{500}, core::Millis{1000},
                                             core::Millis{2000}};
    core::Millis after_stop{300};   // FALLBACK-A: /Stop, then play the URL alone
    core::Millis after_queue{200};  // FALLBACK-B: /Clear, /Add, /Play
};

// What is read from a /Status reply.
struct BluesoundStatus {
    std::string state;  // "unknown" when absent
    std::uint64_t position_ms = 0;
    std::uint64_t duration_ms = 0;
    std::optional<std::uint8_t> volume;  // at most 100
};

// A–Z, a–z, 0–9, "-", ".", "_", "~" kept; every other byte as %XX.
std::string bluos_percent_encode(std::string_view value);
// The trimmed text between "<name>" and "</name>"; nothing when either tag
// is missing or the text is empty. Entities stay as they are.
std::optional<std::string> bluesound_tag_text(std::string_view body, std::string_view name);
// An attribute of the first start tag beginning with "<element".
std::optional<std::string> bluesound_attr_text(std::string_view body, std::string_view element,
                                               std::string_view attribute);
// One log line summing a /Status body up.
std::string parse_bluesound_status(std::string_view body);
// Scheme and authority of a URL followed by "/<redacted>".
std::string redact_url_for_log(std::string_view url);
BluesoundStatus read_bluesound_status(std::string_view body);

struct BluosReply {
    int status = 0;
    std::string reason;  // "OK"; "<unknown status code>" for a code without one
    std::string body;
    core::Millis head_after{0};  // from sending to the whole reply's arrival
};

class BluesoundClient {
  public:
    // A player's command URL: nothing when the address does not make one.
    using CommandUrl = std::optional<renderers::DeviceUrl>;

    // `port` is the players' BluOS port (a setting; 11000 outside tests).
    explicit BluesoundClient(std::uint16_t port = kBluosPort, BluesoundTimings timings = {});

    std::uint16_t port() const noexcept { return port_; }
    const BluesoundTimings& timings() const noexcept { return t_; }
    // "http://<ip>:<port>" followed by the path and query, checked on `ip`.
    CommandUrl command_url(std::string_view ip, std::string_view path_and_query) const;

    // One GET within `timeout`; any status is a reply. No URL is refused as
    // an invalid one.
    boost::asio::awaitable<core::Result<BluosReply>> get(CommandUrl url, core::Millis timeout) const;

    // A command that got no answer fails with the HTTP client's code
    // (connect, timeout, refused, ...); a reply outside 2xx with
    // "bluos_http_<status>" and the reports its body's words make
    // (upnp::with_peer_report), as a SOAP error answer does.
    boost::asio::awaitable<core::Status> bluesound_http_get(CommandUrl url) const;
    boost::asio::awaitable<bool> probe_bluesound_status(std::string ip) const;
    boost::asio::awaitable<core::Result<std::string>> fetch_bluesound_status_text(std::string ip) const;
    boost::asio::awaitable<core::Result<BluesoundStatus>> poll_bluesound_status(std::string ip,
                                                                                core::Millis timeout) const;
    boost::asio::awaitable<core::Result<std::uint8_t>> bluesound_get_volume(std::string ip) const;
    boost::asio::awaitable<core::Status> bluesound_set_volume(std::string ip, std::uint8_t level) const;
    boost::asio::awaitable<core::Status> bluesound_seek(std::string ip, std::uint32_t seconds) const;
    boost::asio::awaitable<core::Status> bluesound_pause(std::string ip) const;
    boost::asio::awaitable<core::Status> bluesound_resume(std::string ip) const;
    boost::asio::awaitable<core::Status> bluesound_stop(std::string ip) const;
    boost::asio::awaitable<core::Status> bluesound_clear_queue(std::string ip) const;

    // Plays the stream and watches /Status until the player really plays,
    // falling back to /Stop + /Play?url= and then /Clear + /Add + /Play.
    // Fails with "Bluesound did not play" when no attempt was confirmed.
    boost::asio::awaitable<core::Status> play_url(std::string ip, std::string stream_url, std::string title,
                                                  std::string artist, std::string album,
                                                  std::optional<std::string> image) const;
    // One play request, nothing watched (group starts).
    boost::asio::awaitable<core::Status> play_url_nowait(std::string ip, std::string stream_url,
                                                         std::string title, std::string artist,
                                                         std::string album, std::optional<std::string> image,
                                                         bool repeat) const;

  private:
    // A command without arguments, logged at debug as "[Bluesound] <what>: <url>".
    boost::asio::awaitable<core::Status> plain_command(std::string ip, std::string_view path,
                                                       std::string_view what) const;
    CommandUrl play_command(std::string_view ip, std::string_view url, std::string_view title,
                            std::string_view artist, std::string_view album,
                            const std::optional<std::string>& image, bool repeat) const;
    boost::asio::awaitable<bool> send_bluesound_attempt(std::string label, CommandUrl url) const;
    boost::asio::awaitable<bool> confirm_bluesound_playing(std::string ip, std::string label) const;
    boost::asio::awaitable<bool> bluesound_attempt_and_confirm(std::string ip, std::string label,
                                                               CommandUrl url) const;
    boost::asio::awaitable<void> status_line(std::string ip, std::string_view ok_prefix,
                                             std::string_view failed_prefix, bool as_warning) const;

    std::uint16_t port_;
    BluesoundTimings t_;
    std::shared_ptr<core::HttpMulti> http_;
};

}  // namespace velmora::devices
