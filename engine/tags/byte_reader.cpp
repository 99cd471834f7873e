/*
 * Serves positioned reads from one of two sources: a stdio stream the object owns, or a borrowed
 * descriptor read with pread. The stream keeps its own offset, while the borrowed side keeps it in
 * pos_, which seek, skip and read_borrowed move. A short read still advances the position, so a
 * caller that wants to retry must seek first.
 */
#include "engine/tags/byte_reader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace velmora::engine::tags {

namespace {
// File offsets are signed, so a larger unsigned value would turn negative when cast to off_t.
constexpr std::uint64_t kOffMax = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
}  // namespace

std::uint64_t ByteFile::length() const noexcept {
    struct stat st {};
    const int fd = f_ ? fileno(f_) : fd_;
    if (fd < 0 || ::fstat(fd, &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

bool ByteFile::seek(std::uint64_t offset) noexcept {
    if (!ok() || offset > kOffMax) return false;
    if (!f_) {
        pos_ = offset;
        return true;
    }
    return ::fseeko(f_, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool ByteFile::skip(std::int64_t delta) noexcept {
    if (f_) return ::fseeko(f_, static_cast<off_t>(delta), SEEK_CUR) == 0;
    if (fd_ < 0) return false;
    // As a seek from the current offset: never before the start.
    if (delta < 0) {
        // Negating in unsigned arithmetic stays defined even for the smallest int64. With pos_ 2
        // and delta -3, back is 3 and the skip fails with pos_ unchanged.
        const std::uint64_t back = 0 - static_cast<std::uint64_t>(delta);
        if (back > pos_) return false;
        pos_ -= back;
    } else {
        const auto ahead = static_cast<std::uint64_t>(delta);
        if (ahead > kOffMax - pos_) return false;
        pos_ += ahead;
    }
    return true;
}

std::optional<std::uint64_t> ByteFile::tell() const noexcept {
    if (!f_) {
        if (fd_ < 0) return std::nullopt;
        return pos_;
    }
    off_t p = ::ftello(f_);
    if (p < 0) return std::nullopt;
    return static_cast<std::uint64_t>(p);
}

std::size_t ByteFile::read_borrowed(std::uint8_t* out, std::size_t n) noexcept {
    std::size_t got = 0;
    while (got < n && pos_ <= kOffMax) {
        const ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(pos_));
        // An interrupted read moved nothing and is repeated; end of file or another error keeps
        // the bytes already gathered.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
        pos_ += static_cast<std::uint64_t>(r);
    }
    return got;
}

bool ByteFile::read_exact(std::span<std::uint8_t> out) noexcept {
    if (!f_) return fd_ >= 0 && read_borrowed(out.data(), out.size()) == out.size();
    return std::fread(out.data(), 1, out.size(), f_) == out.size();
}

std::vector<std::uint8_t> ByteFile::read_up_to(std::size_t n) {
    std::vector<std::uint8_t> buf;
    if (!ok()) return buf;
    // The full n bytes are allocated before reading, so callers should bound n.
    buf.resize(n);
    buf.resize(read_some(buf));
    return buf;
}

std::size_t ByteFile::read_some(std::span<std::uint8_t> out) noexcept {
    if (f_) return std::fread(out.data(), 1, out.size(), f_);
    if (fd_ < 0) return 0;
    return read_borrowed(out.data(), out.size());
}

}  // namespace velmora::engine::tags
