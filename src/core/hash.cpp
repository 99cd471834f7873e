/*
 * Turns bytes into digests, hex, base64 and random identifiers. The SHA functions fetch their
 * algorithm once and run it through a context owned by the calling thread, so threads hash at the
 * same time without a lock. A crypto failure aborts the process, which is why those functions
 * return plain values, while malformed base64 comes back as an error for the caller to handle.
 * Both base64 forms share one encoder and one decoder, told apart by alphabet and flags.
 */
#include "core/hash.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

namespace velmora::core {

namespace {

// The algorithm fetched once and a context kept per thread: a one-shot
// digest fetched the algorithm and made a context on every call, several
// times the cost of hashing a short text.
struct DigestCtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

template <std::size_t N>
std::array<std::uint8_t, N> evp_digest(const EVP_MD* md, std::span<const std::uint8_t> data) {
    // Each digest size has its own context per thread. The init call below resets it, so nothing
    // carries over from the previous digest.
    thread_local std::unique_ptr<EVP_MD_CTX, DigestCtxFree> ctx(EVP_MD_CTX_new());
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    // Digests only fail on allocation failure; nothing sensible to return then.
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != N)
        std::abort();
    return out;
}

// Never freed: it lives as long as the program's every thread may hash.
const EVP_MD* fetched(const char* name, const EVP_MD* fallback) {
    // A failed fetch is not fatal: the fallback describes the same algorithm, and OpenSSL then
    // looks up its implementation at init.
    const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    return md ? md : fallback;
}

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> data, const char* alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups of three: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters, enough
    // for the padded form.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // Three bytes become four 6-bit indexes: "Man" is 0x4D616E, which splits into 19, 22, 5,
        // 46 and gives "TWFu".
        std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    const std::size_t rest = data.size() - i;
    if (rest == 1) {
        // The 8 remaining bits fill two characters, the second ending in four zero bits: "M" gives
        // 19, 16, so "TQ==" when padded.
        std::uint32_t v = std::uint32_t{data[i]} << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (pad) out.append("==");
    } else if (rest == 2) {
        std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        if (pad) out.push_back('=');
    }
    return out;
}

// Gives -1 for characters outside the chosen alphabet, including the other form's two symbols and
// a '=' inside the body.
int sextet(char c, bool url) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (!url && c == '+') return 62;
    if (!url && c == '/') return 63;
    if (url && c == '-') return 62;
    if (url && c == '_') return 63;
    return -1;
}

// Standard form requires padding to a multiple of four; the URL form takes it
// or leaves it. Either way '=' may only close the text.
Result<std::vector<std::uint8_t>> decode(std::string_view text, bool url) {
    const char* name = url ? "base64url" : "base64";
    std::size_t body = text.size();
    while (body > 0 && text[body - 1] == '=') --body;
    const std::size_t padding = text.size() - body;
    if (!url && text.size() % 4 != 0)
        return fail(fmt::format("invalid {}: length is not a multiple of 4", name));
    if (padding > 2) return fail(fmt::format("invalid {}: too much padding", name));
    // Only the URL form can fail here, since the standard form's length was checked above: "TQ="
    // is refused, "TQ" and "TQ==" pass.
    if (padding > 0 && text.size() % 4 != 0) return fail(fmt::format("invalid {}: bad padding", name));
    // One leftover character carries 6 bits, too few for a byte.
    if (body % 4 == 1) return fail(fmt::format("invalid {}: truncated input", name));

    std::vector<std::uint8_t> out;
    out.reserve(body / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < body; ++i) {
        const int v = sextet(text[i], url);
        if (v < 0) return fail(fmt::format("invalid {}: unexpected character at offset {}", name, i));
        // acc holds the bits not yet written out, and bits counts them. For "TQ", 19 then 16 make
        // 1232 with 12 bits; shifting right by 4 yields 77, which is "M", and 4 bits stay behind.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    return out;
}

}  // namespace

Digest20 sha1(std::span<const std::uint8_t> data) {
    static const EVP_MD* const md = fetched("SHA1", EVP_sha1());
    return evp_digest<20>(md, data);
}

Digest32 sha256(std::span<const std::uint8_t> data) {
    static const EVP_MD* const md = fetched("SHA256", EVP_sha256());
    return evp_digest<32>(md, data);
}

// Unlike the digests above, this names its algorithms on each call and keeps no context between
// calls.
Digest32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    Digest32 out{};
    std::size_t len = 0;
    // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
    static const std::uint8_t kEmpty = 0;
    const std::uint8_t* k = key.empty() ? &kEmpty : key.data();
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, k, key.size(), data.data(), data.size(),
                   out.data(), out.size(), &len) ||
        len != out.size())
        std::abort();
    return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> data) {
    return encode(data, kStd, true);
}

std::string base64url_encode(std::span<const std::uint8_t> data) {
    return encode(data, kUrl, false);
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    return decode(text, false);
}

Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
    return decode(text, true);
}

void random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // RAND_bytes takes an int length, so large buffers are filled in pieces of at most 1 MiB.
        const std::size_t n = std::min<std::size_t>(out.size() - done, 1 << 20);
        if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) break;
        done += n;
    }
    // Runs only when OpenSSL stopped early, and continues after the bytes already filled.
    // getrandom may return fewer bytes than asked, hence the loop.
    while (done < out.size()) {
        const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Handing out predictable bytes as "random" would be worse than stopping.
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string uuid_v4() {
    std::array<std::uint8_t, 16> b{};
    random_bytes(b);
    // Fixes the version nibble to 4 and the top two bits of byte 8 to binary 10: 0xff becomes 0x4f
    // here and 0xbf below. The other 122 bits stay random.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    const std::string h = to_hex(b);
    return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                       h.substr(20));
}

}  // namespace velmora::core
