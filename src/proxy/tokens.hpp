#pragma once
// Stream URL signatures (HMAC-SHA256 over "<session id>:<expiry>" keyed with
// the server's proxy secret) and the transport session bearer token.
// Secrets live in memory only.
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::proxy {

inline constexpr std::uint64_t kStreamLifetimeSecs = 28'800;

std::optional<std::string> parse_bearer_token(std::string_view request_text);

// The stream check without its log lines (the stream route records
// refusals per client at a bounded rate).
struct StreamTokenCheck {
    enum class Verdict { Valid, Malformed, Expired, BadHmac };
    Verdict verdict = Verdict::Malformed;
    std::uint64_t now = 0;     // Expired
    std::uint64_t expiry = 0;  // when it parsed
};
// "[Proxy] token expired for session …" or "[Proxy] invalid HMAC token for
// session …" (a short escaped id prefix); nothing for the other verdicts.
void log_stream_token_failure(const StreamTokenCheck& check, std::string_view session_id);

// The keys of one local HTTP server: PROXY_SECRET and the transport session
// token. Owned by the server; safe from any thread.
class ProxyKeys {
  public:
    // Fills PROXY_SECRET on first call; later calls keep the first value.
    void set_proxy_secret(std::span<const std::uint8_t> secret);
    bool proxy_secret_initialized() const;

    void mint_transport_session_token(std::span<const std::uint8_t> secret);
    // Empty until minted.
    std::string transport_session_token() const;
    bool verify_transport_session_token(std::string_view presented) const noexcept;

    // Throws std::logic_error("proxy secret not initialized") before the secret exists.
    std::string sign_stream_token(std::string_view session_id, std::uint64_t expiry) const;
    std::string build_signed_stream_url(std::string_view base, std::string_view session_id) const;
    StreamTokenCheck check_stream_token(std::string_view session_id, std::string_view token,
                                        std::string_view expiry,
                                        std::optional<std::uint64_t> now_override = std::nullopt) const;
    // check_stream_token and its log line. `now_override` is for tests; the
    // system clock otherwise.
    bool verify_stream_token(std::string_view session_id, std::string_view token, std::string_view expiry,
                             std::optional<std::uint64_t> now_override = std::nullopt) const;

    // Renderers fetch cover art without the bearer token, so a cover URL
    // handed to one carries "sig=<hmac>&exp=<expiry>" over its key instead.
    std::string signed_cover_query(std::string_view cover_key) const;
    bool verify_cover_signature(std::string_view cover_key, std::string_view sig,
                                std::string_view expiry) const;

  private:
    mutable std::mutex mutex_;
    bool secret_set_ = false;
    std::vector<std::uint8_t> secret_;
    std::string token_;
};

bool constant_time_equal(std::string_view a, std::string_view b) noexcept;
// Unsigned decimal with one optional leading '+', digits only, no overflow.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) noexcept;

}  // namespace velmora::proxy
