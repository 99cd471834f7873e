#include "engine/tags/file_read_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora::engine::tags {

namespace {
// Large enough for a run of atom, frame or block headers; a larger read
// goes straight into its own buffer.
constexpr std::size_t kWindow = 16 * 1024;

// A thread's window outlives its stream for the next file's: a fresh one for
// every file made the allocator sort its freed small blocks each time.
thread_local std::unique_ptr<char[]> t_spare_window;
}  // namespace

FileReadStream::FileReadStream(const std::filesystem::path& path, int fd, long size)
    : path_(path.native()), fd_(fd), size_(fd >= 0 ? size : 0) {}

FileReadStream::~FileReadStream() {
    if (window_ && !t_spare_window) t_spare_window = std::move(window_);
}

std::size_t FileReadStream::read_at(char* out, std::size_t n, long at) const {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(at) + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

TagLib::ByteVector FileReadStream::readBlock(unsigned long length) {
    if (fd_ < 0 || length == 0 || pos_ >= size_) return {};
    const auto n =
        static_cast<std::size_t>(std::min<unsigned long>(length, static_cast<unsigned long>(size_ - pos_)));
    if (n > kWindow) {
        TagLib::ByteVector out(static_cast<unsigned int>(n));
        const std::size_t got = read_at(out.data(), n, pos_);
        out.resize(static_cast<unsigned int>(got));
        pos_ += static_cast<long>(got);
        return out;
    }
    const bool held = pos_ >= window_at_ && static_cast<std::size_t>(pos_ - window_at_) + n <= window_len_;
    if (!held) {
        if (!window_)
            window_ =
                t_spare_window ? std::move(t_spare_window) : std::make_unique_for_overwrite<char[]>(kWindow);
        window_at_ = pos_;
        window_len_ = read_at(window_.get(), kWindow, pos_);
    }
    const std::size_t from = static_cast<std::size_t>(pos_ - window_at_);
    const std::size_t take = std::min(n, window_len_ - std::min(from, window_len_));
    TagLib::ByteVector out(window_.get() + from, static_cast<unsigned int>(take));
    pos_ += static_cast<long>(take);
    return out;
}

void FileReadStream::seek(long offset, Position p) {
    long base = 0;
    if (p == Current) base = pos_;
    if (p == End) base = size_;
    const long to = base + offset;
    if (to >= 0) pos_ = to;
}

}  // namespace velmora::engine::tags
