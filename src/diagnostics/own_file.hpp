#pragma once
// A file of the user's own folders opened for an export: a symbolic link is
// never followed and only a regular file owned by this user is read, so a
// link planted in the support or logs folder cannot pull another file (the
// credentials, a system file) into what leaves the machine.
//
// One owner at a time; not shared between threads.
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace velmora::diagnostics {

class OwnFile {
  public:
    // Errors: "symbolic link", "not a regular file", "owned by another
    // user", or the system's text for any other failure to open.
    static core::Result<OwnFile> open(const std::filesystem::path& path);
    OwnFile(OwnFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
    OwnFile& operator=(OwnFile&&) = delete;
    ~OwnFile();

    // The size when opened.
    std::uint64_t size() const noexcept { return size_; }
    // Exactly `n` bytes from `offset`; an error for a short read.
    core::Result<std::string> read_at(std::uint64_t offset, std::uint64_t n) const;
    core::Result<std::string> read_all() const;

  private:
    OwnFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    int fd_;
    std::uint64_t size_;
};

// Whether the error of OwnFile::open means the file was left out on purpose
// (a link, not a regular file, another owner's).
bool is_excluded_file_error(const core::Error& e);

}  // namespace velmora::diagnostics
