#include "proxy/tokens.hpp"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <fmt/core.h>

#include "core/ascii.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/sanitizer.hpp"
#include "core/text.hpp"
#include "proxy/proxy_log.hpp"

namespace velmora::proxy {
namespace {

// Fixed 28-byte label mixed into the transport token.
constexpr std::string_view kTransportLabel = "velmora-transport-session-v1";
static_assert(kTransportLabel.size() == 28);

std::optional<std::uint64_t> now_secs() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    if (d.count() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

using core::trim;

}  // namespace

void ProxyKeys::set_proxy_secret(std::span<const std::uint8_t> secret) {
    std::lock_guard lk(mutex_);
    if (secret_set_) return;
    secret_.assign(secret.begin(), secret.end());
    secret_set_ = true;
}

bool ProxyKeys::proxy_secret_initialized() const {
    std::lock_guard lk(mutex_);
    return secret_set_;
}

void ProxyKeys::mint_transport_session_token(std::span<const std::uint8_t> secret) {
    {
        std::lock_guard lk(mutex_);
        if (!token_.empty()) return;
    }
    std::string token = core::to_hex(core::hmac_sha256(secret, core::as_bytes(kTransportLabel)));
    {
        std::lock_guard lk(mutex_);
        if (token_.empty()) token_ = token;
    }
    VLOG_INFO("velmora_connector_core::transport_session",
              "[Transport] session token minted at boot token_len={}", token.size());
}

std::string ProxyKeys::transport_session_token() const {
    std::lock_guard lk(mutex_);
    return token_;
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    unsigned char acc = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        acc |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    return acc == 0;
}

bool ProxyKeys::verify_transport_session_token(std::string_view presented) const noexcept {
    std::string stored = transport_session_token();
    if (stored.empty()) return false;
    return constant_time_equal(stored, presented);
}

std::optional<std::string> parse_bearer_token(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() < 14 || !core::iequals_ascii(line.substr(0, 14), "authorization:")) continue;
        std::string_view value = trim(line.substr(14));
        if (value.size() < 7 || !core::iequals_ascii(value.substr(0, 6), "bearer") || value[6] != ' ')
            continue;
        std::string_view token = trim(value.substr(7));
        if (token.empty()) continue;
        return std::string(token);
    }
    return std::nullopt;
}

std::string ProxyKeys::sign_stream_token(std::string_view session_id, std::uint64_t expiry) const {
    std::vector<std::uint8_t> key;
    {
        std::lock_guard lk(mutex_);
        if (!secret_set_) throw std::logic_error("proxy secret not initialized");
        key = secret_;
    }
    std::string msg = fmt::format("{}:{}", session_id, expiry);
    return core::to_hex(core::hmac_sha256(key, core::as_bytes(msg)));
}

std::string ProxyKeys::build_signed_stream_url(std::string_view base, std::string_view session_id) const {
    std::uint64_t expiry = now_secs().value_or(0) + kStreamLifetimeSecs;
    return fmt::format("{}/{}/{}", base, sign_stream_token(session_id, expiry), expiry);
}

namespace {
// Session ids never hold ':', so a cover signature cannot pass for a stream's.
std::string cover_signing_id(std::string_view cover_key) {
    return fmt::format("cover:{}", cover_key);
}

}  // namespace

std::string ProxyKeys::signed_cover_query(std::string_view cover_key) const {
    std::uint64_t expiry = now_secs().value_or(0) + kStreamLifetimeSecs;
    return fmt::format("sig={}&exp={}", sign_stream_token(cover_signing_id(cover_key), expiry), expiry);
}

bool ProxyKeys::verify_cover_signature(std::string_view cover_key, std::string_view sig,
                                       std::string_view expiry) const {
    if (cover_key.empty() || sig.empty() || !proxy_secret_initialized()) return false;
    return check_stream_token(cover_signing_id(cover_key), sig, expiry).verdict ==
           StreamTokenCheck::Verdict::Valid;
}

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) noexcept {
    return core::parse_int_plus<std::uint64_t>(text);
}

StreamTokenCheck ProxyKeys::check_stream_token(std::string_view session_id, std::string_view token,
                                               std::string_view expiry_text,
                                               std::optional<std::uint64_t> now_override) const {
    StreamTokenCheck c;
    if (expiry_text.empty()) return c;
    auto expiry = parse_u64_decimal(expiry_text);
    if (!expiry) return c;
    c.expiry = *expiry;
    auto now = now_override ? now_override : now_secs();
    if (now && *expiry < *now) {
        c.now = *now;
        c.verdict = StreamTokenCheck::Verdict::Expired;
        return c;
    }
    std::string expected;
    try {
        expected = sign_stream_token(session_id, *expiry);
    } catch (const std::logic_error&) {
        return c;
    }
    if (token.size() != expected.size()) return c;
    c.verdict = constant_time_equal(expected, token) ? StreamTokenCheck::Verdict::Valid
                                                     : StreamTokenCheck::Verdict::BadHmac;
    return c;
}

void log_stream_token_failure(const StreamTokenCheck& check, std::string_view session_id) {
    // The id comes from the request: a short, escaped prefix.
    const std::string shown = core::log_field(session_id, core::kLogIdPrefixBytes);
    if (check.verdict == StreamTokenCheck::Verdict::Expired)
        VLOG_WARN(kProxyTarget, "[Proxy] token expired for session {} (now={}, exp={})", shown, check.now,
                  check.expiry);
    else if (check.verdict == StreamTokenCheck::Verdict::BadHmac)
        VLOG_WARN(kProxyTarget, "[Proxy] invalid HMAC token for session {}", shown);
}

bool ProxyKeys::verify_stream_token(std::string_view session_id, std::string_view token,
                                    std::string_view expiry_text,
                                    std::optional<std::uint64_t> now_override) const {
    const auto check = check_stream_token(session_id, token, expiry_text, now_override);
    log_stream_token_failure(check, session_id);
    return check.verdict == StreamTokenCheck::Verdict::Valid;
}

}  // namespace velmora::proxy
