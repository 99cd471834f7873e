#include "engine/tags/byte_reader.hpp"

#include <sys/stat.h>

#include <limits>

namespace velmora::engine::tags {

std::uint64_t ByteFile::length() const noexcept {
    struct stat st {};
    if (!f_ || ::fstat(fileno(f_), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

bool ByteFile::seek(std::uint64_t offset) noexcept {
    if (!f_ || offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
    return ::fseeko(f_, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool ByteFile::skip(std::int64_t delta) noexcept {
    return f_ && ::fseeko(f_, static_cast<off_t>(delta), SEEK_CUR) == 0;
}

std::optional<std::uint64_t> ByteFile::tell() const noexcept {
    if (!f_) return std::nullopt;
    off_t p = ::ftello(f_);
    if (p < 0) return std::nullopt;
    return static_cast<std::uint64_t>(p);
}

bool ByteFile::read_exact(std::span<std::uint8_t> out) noexcept {
    if (!f_) return false;
    return std::fread(out.data(), 1, out.size(), f_) == out.size();
}

std::vector<std::uint8_t> ByteFile::read_up_to(std::size_t n) {
    std::vector<std::uint8_t> buf;
    if (!f_) return buf;
    buf.resize(n);
    std::size_t got = std::fread(buf.data(), 1, n, f_);
    buf.resize(got);
    return buf;
}

}  // namespace velmora::engine::tags
