#include "proxy/registered_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/core.h>

namespace velmora::proxy {

FileHandle::FileHandle(FileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

std::string FileHandle::proc_path() const {
    return fmt::format("/proc/self/fd/{}", fd_);
}

core::Result<RegisteredFile> open_registered_file(const std::string& registered_path) {
    RegisteredFile out;
    out.file = FileHandle(::open(registered_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (out.file.get() < 0) {
        const int err = errno;
        return core::fail(fmt::format("{} (os error {})", std::strerror(err), err));
    }
    struct stat st {};
    if (::fstat(out.file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return core::fail("not a regular file");
    // The kernel's name of the opened file: the real path after every link.
    std::error_code ec;
    const auto opened = std::filesystem::read_symlink(out.file.proc_path(), ec);
    if (ec || opened != std::filesystem::path(registered_path).lexically_normal())
        return core::fail(kFileMovedBehindLink);
    // Reads of a regular file block as usual.
    ::fcntl(out.file.get(), F_SETFL, ::fcntl(out.file.get(), F_GETFL) & ~O_NONBLOCK);
    out.size = static_cast<std::uint64_t>(st.st_size);
    return out;
}

}  // namespace velmora::proxy
