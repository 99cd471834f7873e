#pragma once
// Opening a local file that a stream session registered by its real path.
// Registration resolved every link and checked the result against the
// library; a file or folder swapped for a link afterwards must not lead the
// open anywhere else. So every open checks that the file it got is named by
// the kernel exactly as registered before a byte of it is sent.
//
// Blocking (open, fstat, readlink): callers run it on the blocking pool.
#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace velmora::proxy {

inline constexpr const char* kFileMovedBehindLink = "file moved behind a link";

// Owns one descriptor; closed on destruction.
class FileHandle {
  public:
    FileHandle() = default;
    explicit FileHandle(int fd) noexcept : fd_(fd) {}
    FileHandle(FileHandle&& o) noexcept;
    FileHandle& operator=(FileHandle&& o) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();
    int get() const noexcept { return fd_; }
    // A path that opens this same file again while the handle lives.
    std::string proc_path() const;

  private:
    int fd_ = -1;
};

struct RegisteredFile {
    FileHandle file;
    std::uint64_t size = 0;
};

// The regular file at `registered_path`, opened for reading. Fails with the
// system's text when it cannot be opened, "not a regular file" for FIFOs,
// devices and folders (opened without waiting for a FIFO writer), and
// kFileMovedBehindLink when the opened file's own path differs from the
// registered one.
core::Result<RegisteredFile> open_registered_file(const std::string& registered_path);

}  // namespace velmora::proxy
