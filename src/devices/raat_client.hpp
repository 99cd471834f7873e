#pragma once
// The RAAT control connection of Roon Ready players: every exchange opens a
// TCP connection, writes BEGIN_KEEPALIVE, writes one request frame, reads
// one reply frame and closes. Blocking calls (run them on the blocking
// pool); any thread may call, concurrently. Request frames of every client
// of the process take their sequence numbers from one counter.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/timings.hpp"
#include "renderers/device_connect.hpp"

namespace velmora::devices {

struct RaatTimings {
    core::Millis volume_connect{800};  // per get_volume script, and per set_volume connection
    core::Millis volume_read{2000};
    core::Millis info_connect{3000};
    core::Millis info_read{3000};
    core::Millis validate_connect{1000};
    core::Millis validate_read{2000};
};

inline constexpr std::uint32_t kRaatRequest = 0x80000001;
inline constexpr std::uint32_t kRaatReply = 0x80000002;
inline constexpr std::uint32_t kRaatNotice = 0x80000003;  // skipped while waiting for a reply
// Length 16, type 0x80000004, then 5000 and 30000: sent first on every connection.
inline constexpr std::array<std::uint8_t, 16> kBeginKeepalive{0x00, 0x00, 0x00, 0x10, 0x80, 0x00, 0x00, 0x04,
                                                              0x00, 0x00, 0x13, 0x88, 0x00, 0x00, 0x75, 0x30};

// A frame: length (payload + 12), type, sequence number, payload; big-endian.
std::vector<std::uint8_t> encode_raat_frame(std::uint32_t type, std::uint32_t sequence,
                                            std::span<const std::uint8_t> payload);

struct RaatFrame {
    std::uint32_t type = 0;
    std::string body;
};

// The codes of a failed exchange on a connection: no frame within the
// budget, the peer closed or reset the connection, another socket error,
// or a length field no frame can have. A send or receive the player's host
// refused, or whose address became unreachable, carries
// renderers::kConnectionRefused or kHostUnreachable instead. Last, the
// code of the update_volume form the player's script refused.
inline constexpr std::string_view kRaatReadTimeout = "raat_read_timeout";
inline constexpr std::string_view kRaatEarlyEof = "raat_early_eof";
inline constexpr std::string_view kRaatConnectionReset = "raat_connection_reset";
inline constexpr std::string_view kRaatSocketError = "raat_socket_error";
inline constexpr std::string_view kRaatInvalidFrame = "raat_invalid_frame";
inline constexpr std::string_view kRaatScriptRefused = "raat_script_refused";

// A connected TCP socket to a player, closed on destruction.
class RaatConnection {
  public:
    // Connects within `limit` through device_connect (the peer rules); a
    // time-out is the error with code renderers::kConnectTimedOut.
    static core::Result<RaatConnection> connect(const renderers::DeviceEndpoint& player, core::Millis limit);
    RaatConnection(RaatConnection&&) noexcept = default;
    RaatConnection& operator=(RaatConnection&&) = delete;

    // Errors carry kRaatConnectionReset, kRaatSocketError or the refused
    // and unreachable codes above.
    core::Status write_all(std::span<const std::uint8_t> bytes);
    // The first frame that is not a notice, within `budget`; an error
    // carries one of the codes above.
    core::Result<RaatFrame> read_frame(core::Millis budget);

  private:
    explicit RaatConnection(renderers::DeviceSocket sock) noexcept : sock_(std::move(sock)) {}
    core::Status read_exact(std::uint8_t* out, std::size_t n, std::chrono::steady_clock::time_point until,
                            std::string_view what);
    renderers::DeviceSocket sock_;
};

// The load_script request for a device-side script: the script verbatim
// and the lower-case hex SHA-256 of its bytes.
std::string raat_load_script_payload(std::string_view script);
// The volume a reply reports: "value", else a numeric "result", else the
// first numeric value found inside "result", else anywhere; rounded, 0..100.
std::optional<std::uint8_t> raat_reply_number(std::string_view body);

class RaatClient {
  public:
    explicit RaatClient(RaatTimings timings = {}) : t_(timings) {}

    // Tries the four get-volume scripts in turn; a refused, reset or
    // unreachable connect, or a connect time-out, ends the tries at once.
    // Here and in raat_set_volume an error keeps the code of its cause
    // (device_connect's, or a code above).
    core::Result<std::uint8_t> raat_get_volume(const std::string& ip, std::uint16_t port);
    // The set-volume script; when the device answers it with ScriptError or
    // a read error, the update_volume request on a second connection.
    core::Status raat_set_volume(const std::string& ip, std::uint16_t port, std::uint8_t volume);

    // The player's get_info reply as JSON; nothing on any failure (logged).
    std::optional<core::Json> get_device_info(const std::string& ip, std::uint16_t port);
    // True when get_info on the port is answered by a reply frame whose body
    // holds "Success" (quotes included): a connect alone proves nothing.
    bool validate_raat_port(const std::string& ip, std::uint16_t port);
    // The process-wide request counter: 1 first, wraps after 2^32 - 1.
    static std::uint32_t next_sequence() noexcept;

  private:
    std::vector<std::uint8_t> request(std::string_view payload);
    RaatTimings t_;
};

}  // namespace velmora::devices
