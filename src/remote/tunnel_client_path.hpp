#pragma once
// The folders a configured tunnel client path goes through, as the kernel
// resolves it: every folder a name of the path, or of a link on the way, is
// looked up in. Each must be one that no one else can change (owned by root
// or this user, not writable by group or others unless sticky), since whoever
// can change one of them can put another program, or another link, there.
// Stateless; any thread.
#include <string>

#include "core/error.hpp"

namespace velmora::remote {

// Fails with "tunnel client refused: <path> lies in <folder>, which others
// can change", "tunnel client refused: <folder> cannot be inspected" or
// "tunnel client not found: <path>". The file itself is judged by the caller
// on its open descriptor.
core::Status check_tunnel_client_folders(const std::string& path);

}  // namespace velmora::remote
