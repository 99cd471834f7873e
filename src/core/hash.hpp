#pragma once
// Hashes and encodings. SHA-1/SHA-256/HMAC through OpenSSL EVP; BLAKE3 and
// SipHash-1-3 are our own (no Debian library has them).
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace velmora::core {

using Digest20 = std::array<std::uint8_t, 20>;
using Digest32 = std::array<std::uint8_t, 32>;

inline std::span<const std::uint8_t> as_bytes(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Digest20 sha1(std::span<const std::uint8_t> data);
Digest32 sha256(std::span<const std::uint8_t> data);
Digest32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
std::string to_hex(std::span<const std::uint8_t> bytes);  // lower case

// Incremental BLAKE3 (32-byte output).
class Blake3 {
  public:
    Blake3();
    ~Blake3();
    Blake3(Blake3&&) noexcept;
    Blake3& operator=(Blake3&&) noexcept;
    void update(std::span<const std::uint8_t> data) noexcept;
    Digest32 finalize() const noexcept;

  private:
    struct State;
    std::unique_ptr<State> s_;
};
Digest32 blake3(std::span<const std::uint8_t> data);
// Streams the file through BLAKE3 in chunks (flat memory).
Result<Digest32> blake3_file(const std::filesystem::path& path, std::size_t chunk = 1 << 16);
// Caps the vector width BLAKE3 uses (16, 8, 4 lanes, or 1 for scalar only);
// by default it uses the widest this CPU supports. For tests and benchmarks.
void blake3_limit_lanes(std::size_t lanes) noexcept;

// SipHash-1-3 with a 128-bit key (k0, k1 little-endian halves).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) noexcept;
// SipHash-2-4, same key layout.
std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) noexcept;

std::string base64_encode(std::span<const std::uint8_t> data);     // standard, padded
std::string base64url_encode(std::span<const std::uint8_t> data);  // URL alphabet, no padding
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);
Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text);  // padding optional

std::string uuid_v4();
// Cryptographically random bytes.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace velmora::core
