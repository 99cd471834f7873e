#include "devices/raat_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/diagnostic_log.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace velmora::devices {

namespace {
constexpr const char* kTarget = "velmora_connector_core::raat";

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
std::uint32_t get_u32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
int millis_left(std::chrono::steady_clock::time_point until) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}
// A device that took the command often drops the connection at once: the
// read after the send timed out or met the end or a reset.
bool is_post_send_disconnect(const core::Error& error) noexcept {
    return error.code == kRaatReadTimeout || error.code == kRaatEarlyEof ||
           error.code == kRaatConnectionReset;
}
// A connect refused (by the peer rules or the player's host), reset or
// unroutable: the next script would meet the same.
bool ends_volume_tries(const core::Error& connect) noexcept {
    return connect.code == renderers::kPeerRefused || connect.code == renderers::kConnectionRefused ||
           connect.code == renderers::kConnectionReset || connect.code == renderers::kHostUnreachable;
}

// The socket's errno, read once where a read or write failed. A refusal or
// a lost route takes device_connect's code: the player is as gone as if
// the connect had failed.
std::string socket_errno_code(int err) {
    if (err == ECONNRESET || err == ENETRESET) return std::string(kRaatConnectionReset);
    if (err == ECONNREFUSED) return renderers::kConnectionRefused;
    if (err == EHOSTUNREACH || err == ENETUNREACH) return renderers::kHostUnreachable;
    return std::string(kRaatSocketError);
}
// A failure told in this client's words, with its cause's code.
std::unexpected<core::Error> fail_from(std::string text, const core::Error& cause) {
    return core::fail(std::move(text), cause.code);
}

// The player's address is checked where it enters; the connect goes
// through the peer rules.
core::Result<RaatConnection> connect_player(const std::string& ip, std::uint16_t port, core::Millis limit) {
    const auto player = renderers::DeviceEndpoint::at(ip, port);
    if (!player) return core::fail(fmt::format("invalid player address: {}:{}", ip, port));
    return RaatConnection::connect(*player, limit);
}
}  // namespace

std::vector<std::uint8_t> encode_raat_frame(std::uint32_t type, std::uint32_t sequence,
                                            std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    out.reserve(payload.size() + 12);
    put_u32(out, static_cast<std::uint32_t>(payload.size() + 12));
    put_u32(out, type);
    put_u32(out, sequence);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

core::Result<RaatConnection> RaatConnection::connect(const renderers::DeviceEndpoint& player,
                                                     core::Millis limit) {
    auto sock = renderers::device_connect(player, limit);
    if (!sock) return std::unexpected(sock.error());
    return RaatConnection(std::move(*sock));
}

core::Status RaatConnection::write_all(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(sock_.fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{sock_.fd(), POLLOUT, 0};
            if (::poll(&p, 1, 3000) == 1) continue;
        }
        // No progress counts as a write error.
        if (n == 0) return core::fail("write zero", std::string(kRaatSocketError));
        const int err = errno;
        return core::fail(std::strerror(err), socket_errno_code(err));
    }
    return {};
}

core::Status RaatConnection::read_exact(std::uint8_t* out, std::size_t n,
                                        std::chrono::steady_clock::time_point until, std::string_view what) {
    std::size_t got = 0;
    while (got < n) {
        pollfd p{sock_.fd(), POLLIN, 0};
        const int ready = ::poll(&p, 1, millis_left(until));
        if (ready == 0)
            return core::fail(fmt::format("RAAT read {} timeout", what), std::string(kRaatReadTimeout));
        if (ready < 0) {
            const int err = errno;
            return core::fail(fmt::format("RAAT read {}: {}", what, std::strerror(err)),
                              socket_errno_code(err));
        }
        const ssize_t r = ::recv(sock_.fd(), out + got, n - got, 0);
        if (r == 0)
            return core::fail(fmt::format("RAAT read {}: early eof", what), std::string(kRaatEarlyEof));
        if (r < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EINTR) continue;
            return core::fail(fmt::format("RAAT read {}: {}", what, std::strerror(err)),
                              socket_errno_code(err));
        }
        got += static_cast<std::size_t>(r);
    }
    return {};
}

core::Result<RaatFrame> RaatConnection::read_frame(core::Millis budget) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    for (;;) {
        if (millis_left(deadline) == 0) return core::fail("RAAT read timeout", std::string(kRaatReadTimeout));
        // Both reads of one frame share the time left when it began.
        const auto until = std::chrono::steady_clock::now() + core::Millis(millis_left(deadline));
        std::uint8_t head[4];
        if (auto st = read_exact(head, 4, until, "length"); !st) return std::unexpected(st.error());
        const std::uint32_t len = get_u32(head);
        if (len < 12 || len > 65536)
            return core::fail(fmt::format("RAAT invalid frame_len: {}", len), std::string(kRaatInvalidFrame));
        std::vector<std::uint8_t> rest(len - 4);
        if (auto st = read_exact(rest.data(), rest.size(), until, "payload"); !st)
            return std::unexpected(st.error());
        const std::uint32_t type = get_u32(rest.data());
        if (type == kRaatNotice) continue;
        RaatFrame f{type, {}};
        const std::size_t n = rest.size();
        if (n > 8) {
            const auto* p = rest.data() + 8;
            if (*p == '{')
                f.body.assign(reinterpret_cast<const char*>(p), n - 8);
            else if (n > 9)
                f.body.assign(reinterpret_cast<const char*>(p + 1), n - 9);
        }
        return f;
    }
}

bool RaatClient::validate_raat_port(const std::string& ip, std::uint16_t port) {
    const std::string addr = fmt::format("{}:{}", ip, port);
    auto conn = connect_player(ip, port, t_.validate_connect);
    if (!conn) return false;
    constexpr std::string_view kPayload = R"({"request":"get_info"})";
    const auto frame =
        encode_raat_frame(kRaatRequest, next_sequence(),
                          std::span(reinterpret_cast<const std::uint8_t*>(kPayload.data()), kPayload.size()));
    VLOG_DEBUG(kTarget, "[RAAT] validate: sending BEGIN_KEEPALIVE {} bytes to {}", kBeginKeepalive.size(),
               addr);
    if (!conn->write_all(kBeginKeepalive)) return false;
    VLOG_DEBUG(kTarget, "[RAAT] validate: sending get_info {} bytes to {}", frame.size(), addr);
    if (!conn->write_all(frame)) return false;
    auto reply = conn->read_frame(t_.validate_read);
    if (!reply) {
        VLOG_DEBUG(kTarget, "RAAT validate: port {} — {}", port, reply.error().message);
        return false;
    }
    if (reply->type == kRaatReply && reply->body.find("\"Success\"") != std::string::npos) {
        VLOG_DEBUG(kTarget, "RAAT validate: port {} confirmed (get_info → Success)", port);
        return true;
    }
    VLOG_DEBUG(kTarget, "RAAT validate: port {} — msg_type=0x{:08X} body={}", port, reply->type,
               core::utf8_lossy(reply->body));
    return false;
}

std::optional<core::Json> RaatClient::get_device_info(const std::string& ip, std::uint16_t port) {
    const std::string addr = fmt::format("{}:{}", ip, port);
    auto conn = connect_player(ip, port, t_.info_connect);
    if (!conn) {
        if (conn.error().code == renderers::kConnectTimedOut)
            VLOG_DEBUG(kTarget, "RAAT get_device_info: connect timeout {}", addr);
        else
            VLOG_DEBUG(kTarget, "RAAT get_device_info: connect failed {}: {}", addr, conn.error().message);
        return std::nullopt;
    }
    constexpr std::string_view kPayload = R"({"request":"get_info"})";
    const auto frame =
        encode_raat_frame(kRaatRequest, next_sequence(),
                          std::span(reinterpret_cast<const std::uint8_t*>(kPayload.data()), kPayload.size()));
    if (!conn->write_all(kBeginKeepalive) || !conn->write_all(frame)) return std::nullopt;
    auto reply = conn->read_frame(t_.info_read);
    if (!reply) {
        if (is_post_send_disconnect(reply.error()))
            VLOG_DEBUG(kTarget, "RAAT get_device_info {}: post-send disconnect (normal): {}", addr,
                       reply.error().message);
        else
            VLOG_DEBUG(kTarget, "RAAT get_device_info {}: read failed: {}", addr, reply.error().message);
        return std::nullopt;
    }
    const std::string body = core::utf8_lossy(reply->body);
    VLOG_DEBUG(kTarget, "RAAT get_device_info {} → {}", addr, body);
    auto json = core::Json::parse(body, nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    return json;
}

namespace {
constexpr std::string_view kVolumeScripts[] = {
    "return raat.volume.state.value",
    "return raat.volume.get_volume()",
    "return raat.get_volume()",
    "return raat.volume.state",
};

// Depth first: an object's own numeric "value" first, then its members in
// key order; arrays element by element.
const core::Json* find_numeric_value_member(const core::Json& v) {
    if (v.is_object()) {
        if (auto it = v.find("value"); it != v.end() && it->is_number()) return &*it;
        for (const auto& [key, member] : v.items())
            if (auto* found = find_numeric_value_member(member)) return found;
    } else if (v.is_array()) {
        for (const auto& e : v)
            if (auto* found = find_numeric_value_member(e)) return found;
    }
    return nullptr;
}

std::uint8_t clamp_volume(double v) {
    return static_cast<std::uint8_t>(std::clamp(v, 0.0, 100.0));
}
}  // namespace

std::string raat_load_script_payload(std::string_view script) {
    const auto digest =
        core::sha256(std::span(reinterpret_cast<const std::uint8_t*>(script.data()), script.size()));
    return fmt::format(R"({{"request":"load_script","script":"{}","sha256":"{}"}})", script,
                       core::to_hex(digest));
}

std::optional<std::uint8_t> raat_reply_number(std::string_view body) {
    auto json = core::Json::parse(body, nullptr, false);
    if (json.is_discarded() || (!json.is_object() && !json.is_array())) return std::nullopt;
    if (json.is_object()) {
        for (const char* key : {"value", "result"})
            if (auto it = json.find(key); it != json.end() && it->is_number()) {
                if (it->is_number_float()) return clamp_volume(std::round(it->get<double>()));
                if (it->is_number_unsigned())
                    return clamp_volume(static_cast<double>(it->get<std::uint64_t>()));
                return clamp_volume(static_cast<double>(it->get<std::int64_t>()));
            }
        if (auto it = json.find("result"); it != json.end())
            if (auto* found = find_numeric_value_member(*it))
                return clamp_volume(std::round(found->get<double>()));
    }
    if (auto* found = find_numeric_value_member(json)) return clamp_volume(std::round(found->get<double>()));
    return std::nullopt;
}

std::uint32_t RaatClient::next_sequence() noexcept {
    // Players see one sequence from the program, whichever client sends.
    static std::atomic<std::uint32_t> counter{1};
    return counter.fetch_add(1);
}

std::vector<std::uint8_t> RaatClient::request(std::string_view payload) {
    return encode_raat_frame(
        kRaatRequest, next_sequence(),
        std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

core::Result<std::uint8_t> RaatClient::raat_get_volume(const std::string& ip, std::uint16_t port) {
    const std::string addr = fmt::format("{}:{}", ip, port);
    for (std::size_t i = 0; i < std::size(kVolumeScripts); ++i) {
        const auto script = kVolumeScripts[i];
        auto conn = connect_player(ip, port, t_.volume_connect);
        if (!conn) {
            if (conn.error().code == renderers::kConnectTimedOut)
                return core::fail(fmt::format("RAAT connect timeout: {}", addr), renderers::kConnectTimedOut);
            auto text = fmt::format("RAAT connect failed ({}): {}", addr, conn.error().message);
            if (ends_volume_tries(conn.error())) return fail_from(std::move(text), conn.error());
            VLOG_DEBUG(kTarget, "RAAT: get_volume[{}] connect error: {}", i, conn.error().message);
            continue;
        }
        if (auto st = conn->write_all(kBeginKeepalive); !st) {
            VLOG_DEBUG(kTarget, "RAAT: get_volume[{}] keepalive write failed: {}", i, st.error().message);
            continue;
        }
        if (auto st = conn->write_all(request(raat_load_script_payload(script))); !st) {
            VLOG_DEBUG(kTarget, "RAAT: get_volume[{}] write failed: {}", i, st.error().message);
            continue;
        }
        auto reply = conn->read_frame(t_.volume_read);
        if (!reply) {
            if (is_post_send_disconnect(reply.error()))
                VLOG_DEBUG(kTarget, "RAAT: get_volume[{}] post-send disconnect (normal): {}", i,
                           reply.error().message);
            else
                VLOG_DEBUG(kTarget, "RAAT: get_volume[{}] read failed: {}", i, reply.error().message);
            continue;
        }
        const auto body = core::utf8_lossy(reply->body);
        VLOG_DEBUG(kTarget, "RAAT: get_volume[{}] '{}' → {} body={}", i, script, addr, body);
        if (body.find("ScriptError") != std::string::npos) {
            VLOG_DEBUG(kTarget, "RAAT: script '{}' returned ScriptError, trying next", script);
            continue;
        }
        if (auto v = raat_reply_number(body)) return *v;
    }
    return core::fail(fmt::format("RAAT: all get_volume scripts failed for {}", addr));
}

core::Status RaatClient::raat_set_volume(const std::string& ip, std::uint16_t port, std::uint8_t volume) {
    const unsigned v = std::min<unsigned>(volume, 100);
    const std::string addr = fmt::format("{}:{}", ip, port);
    core::write_diagnostic_event("info", "volume", fmt::format("RAAT set_volume({}) → {}", v, addr),
                                 core::Json{{"host", ip}, {"port", port}, {"volume", v}});
    {
        auto conn = connect_player(ip, port, t_.volume_connect);
        if (!conn) {
            if (conn.error().code == renderers::kConnectTimedOut)
                return core::fail(fmt::format("RAAT connect timeout: {}", addr), renderers::kConnectTimedOut);
            return fail_from(fmt::format("RAAT connect failed ({}): {}", addr, conn.error().message),
                             conn.error());
        }
        if (auto st = conn->write_all(kBeginKeepalive); !st)
            return fail_from(fmt::format("RAAT write keepalive: {}", st.error().message), st.error());
        VLOG_INFO(kTarget, "RAAT: set_volume({}) → {} via load_script", v, addr);
        if (auto st = conn->write_all(
                request(raat_load_script_payload(fmt::format("raat.volume.set_volume({})", v))));
            !st)
            return fail_from(fmt::format("RAAT write load_script: {}", st.error().message), st.error());
        auto reply = conn->read_frame(t_.volume_read);
        if (!reply) {
            if (is_post_send_disconnect(reply.error())) {
                VLOG_DEBUG(kTarget, "RAAT: post-send disconnect (expected — command accepted): {}",
                           reply.error().message);
                return {};
            }
            VLOG_INFO(kTarget, "RAAT: load_script response error: {} — trying update_volume fallback",
                      reply.error().message);
        } else {
            const auto body = core::utf8_lossy(reply->body);
            VLOG_INFO(kTarget, "RAAT: load_script {} → {} msg_type=0x{:08X} body={}", v, addr, reply->type,
                      body);
            if (body.find("ScriptError") == std::string::npos) return {};
            VLOG_INFO(kTarget, "RAAT: load_script returned ScriptError — trying update_volume fallback");
        }
    }  // the first connection closes before the second opens
    auto conn = connect_player(ip, port, t_.volume_connect);
    if (!conn) {
        if (conn.error().code == renderers::kConnectTimedOut)
            return core::fail(fmt::format("RAAT reconnect timeout: {}", addr), renderers::kConnectTimedOut);
        return fail_from(fmt::format("RAAT reconnect failed ({}): {}", addr, conn.error().message),
                         conn.error());
    }
    if (auto st = conn->write_all(kBeginKeepalive); !st)
        return fail_from(fmt::format("RAAT write keepalive (fallback): {}", st.error().message), st.error());
    VLOG_INFO(kTarget, "RAAT: set_volume({}) → {} via update_volume fallback", v, addr);
    if (auto st = conn->write_all(request(fmt::format(R"({{"request":"update_volume","value":{}}})", v)));
        !st)
        return fail_from(fmt::format("RAAT write update_volume: {}", st.error().message), st.error());
    auto reply = conn->read_frame(t_.volume_read);
    if (!reply) {
        if (is_post_send_disconnect(reply.error())) {
            VLOG_DEBUG(kTarget, "RAAT: post-send disconnect (expected): {}", reply.error().message);
            return {};
        }
        VLOG_WARN(kTarget, "RAAT: read response failed: {}", reply.error().message);
        // Neither form was taken: the caller must not count the volume as set.
        return fail_from(fmt::format("RAAT read response failed: {}", reply.error().message), reply.error());
    }
    const auto body = core::utf8_lossy(reply->body);
    VLOG_INFO(kTarget, "RAAT: update_volume {} → {} msg_type=0x{:08X} body={}", v, addr, reply->type, body);
    if (body.find("ScriptError") != std::string::npos)
        return core::fail(fmt::format("RAAT update_volume refused: {}", body),
                          std::string(kRaatScriptRefused));
    return {};
}

}  // namespace velmora::devices
