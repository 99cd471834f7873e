/*
 * Opens a file without following a final link, checks kind and owner on the open descriptor, and
 * then reads through that same descriptor. Because the checks and the reads share one descriptor,
 * another file put under the path after open changes nothing. Refusals carry a code of their own,
 * which is_excluded_file_error tests so that callers can tell a file left out from a failed open.
 */
#include "diagnostics/own_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::diagnostics {

namespace {
constexpr const char* kExcludedCode = "excluded";
}

core::Result<OwnFile> OwnFile::open(const std::filesystem::path& path) {
    // O_NONBLOCK: a FIFO put in place of a log must not hang the export.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) return core::fail("symbolic link", kExcludedCode);
        return core::fail(std::strerror(errno));
    }
    // Owns the descriptor from here on, so each early return below closes it.
    OwnFile file(fd, 0);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return core::fail(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return core::fail("not a regular file", kExcludedCode);
    if (st.st_uid != ::geteuid()) return core::fail("owned by another user", kExcludedCode);
    file.size_ = static_cast<std::uint64_t>(st.st_size);
    return file;
}

OwnFile::~OwnFile() {
    if (fd_ >= 0) ::close(fd_);
}

core::Result<std::string> OwnFile::read_at(std::uint64_t offset, std::uint64_t n) const {
    std::string out(n, '\0');
    std::uint64_t done = 0;
    while (done < n) {
        const auto got = ::pread(fd_, out.data() + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return core::fail(std::strerror(errno));
        // The range reaches past the end, as when a log was cut after open; without this the loop
        // would not end.
        if (got == 0) return core::fail("failed to fill whole buffer");
        done += static_cast<std::uint64_t>(got);
    }
    return out;
}

core::Result<std::string> OwnFile::read_all() const {
    std::string out;
    char buf[8192];
    for (off_t at = 0;;) {
        const auto got = ::pread(fd_, buf, sizeof buf, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return core::fail(std::strerror(errno));
        // Reads to the end as it is now and not to the size seen at open.
        if (got == 0) return out;
        out.append(buf, static_cast<std::size_t>(got));
        at += got;
    }
}

bool is_excluded_file_error(const core::Error& e) {
    return e.code == kExcludedCode;
}

}  // namespace velmora::diagnostics
