#pragma once
// A read-only file for the header parsers: positioned reads that report a
// short read as failure. Owned by one call; never shared. Either it opens the
// file itself, or it reads a descriptor its caller keeps open (from offset
// 0, with positioned reads that leave the descriptor's own offset alone).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace velmora::engine::tags {

class ByteFile {
  public:
    explicit ByteFile(const std::filesystem::path& path) : f_(std::fopen(path.c_str(), "rb")) {
        // Header walks seek between small reads: buffering would read 4 KiB
        // per seek for a few bytes.
        if (f_) std::setvbuf(f_, nullptr, _IONBF, 0);
    }
    struct Borrowed {
        int fd = -1;
    };
    explicit ByteFile(Borrowed b) noexcept : fd_(b.fd) {}
    ~ByteFile() {
        if (f_) std::fclose(f_);
    }
    ByteFile(const ByteFile&) = delete;
    ByteFile& operator=(const ByteFile&) = delete;

    bool ok() const noexcept { return f_ != nullptr || fd_ >= 0; }
    // File length from the open file's metadata; 0 when unknown.
    std::uint64_t length() const noexcept;
    bool seek(std::uint64_t offset) noexcept;
    bool skip(std::int64_t delta) noexcept;
    std::optional<std::uint64_t> tell() const noexcept;
    // Exactly out.size() bytes or false.
    bool read_exact(std::span<std::uint8_t> out) noexcept;
    // Up to n bytes (what one read returned; empty on failure).
    std::vector<std::uint8_t> read_up_to(std::size_t n);
    // Up to out.size() bytes into `out`, as read_up_to; how many.
    std::size_t read_some(std::span<std::uint8_t> out) noexcept;

  private:
    // Up to n bytes at the borrowed descriptor's position, which moves past them.
    std::size_t read_borrowed(std::uint8_t* out, std::size_t n) noexcept;

    std::FILE* f_ = nullptr;
    int fd_ = -1;
    std::uint64_t pos_ = 0;
};

inline std::uint32_t le32(const std::uint8_t* p) noexcept {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint16_t le16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint64_t le64(const std::uint8_t* p) noexcept {
    return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}
inline std::uint32_t be32(const std::uint8_t* p) noexcept {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
inline std::uint16_t be16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint64_t be64(const std::uint8_t* p) noexcept {
    return (static_cast<std::uint64_t>(be32(p)) << 32) | be32(p + 4);
}
// Four bytes of seven bits each, top bits not cleared.
inline std::uint32_t syncsafe32(const std::uint8_t* p) noexcept {
    return (static_cast<std::uint32_t>(p[0]) << 21) | (static_cast<std::uint32_t>(p[1]) << 14) |
           (static_cast<std::uint32_t>(p[2]) << 7) | p[3];
}
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace velmora::engine::tags
