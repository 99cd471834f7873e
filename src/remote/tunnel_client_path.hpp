#pragma once
// The folders a configured tunnel client path goes through, as the kernel
// resolves it: every folder a name of the path, or of a link on the way, is
// looked up in. Each must be one that no one else can change (owned by root
// or this user, not writable by group or others unless sticky), since whoever
// can change one of them can put another program, or another link, there.
// The walk holds each folder it judged open and looks the next name up in
// that descriptor, and the last name is opened (O_PATH) in the last folder
// judged: what it returns is the file the folders led to, even while a link
// on the way is being re-pointed. Stateless; any thread.
#include <string>
#include <utility>

#include "core/error.hpp"

namespace velmora::remote {

// An O_PATH descriptor the walk opened; closed on destruction.
class WalkedFile {
  public:
    explicit WalkedFile(int fd = -1) noexcept : fd_(fd) {}
    ~WalkedFile();
    WalkedFile(WalkedFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    WalkedFile& operator=(WalkedFile&& o) noexcept;
    int fd() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// Fails with "tunnel client refused: <path> lies in <folder>, which others
// can change", "tunnel client refused: <folder> cannot be inspected" or
// "tunnel client not found: <path>". The file itself is judged by the caller
// on the returned descriptor.
core::Result<WalkedFile> walk_tunnel_client_path(const std::string& path);

}  // namespace velmora::remote
