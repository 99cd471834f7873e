#pragma once
// The share list of one SMB server through libsmbclient (anonymous login,
// or what the user's own ~/.smb/smb.conf and Kerberos ticket allow), and
// the checks a server or share name passes before it reaches the client
// library or a program's arguments.
//
// One lister per owner: calls are serialised (the client library keeps
// process state), each with a fresh client context. Blocks until the server
// answers or `timeout` passes; any thread but a runtime worker.
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace velmora::platform::shares {

struct SmbShare {
    std::string name;
    bool disk = false;  // a plain disk share (not a printer, IPC or device)
    bool operator==(const SmbShare&) const = default;
};

struct SmbShareListerSettings {
    std::chrono::milliseconds timeout{20000};
};

class SmbShareLister {
  public:
    explicit SmbShareLister(SmbShareListerSettings settings = {}) : settings_(settings) {}
    // Every share the server lists, in its order. The server must pass
    // is_valid_smb_server_name. Errors carry the system error number
    // (`code` holds it as text): "share list of <server> failed: <reason>".
    core::Result<std::vector<SmbShare>> list_shares(const std::string& server);

  private:
    SmbShareListerSettings settings_;
    std::mutex mutex_;
};

// A host name or IPv4 address: letters, digits, '.', '-' and '_', at most
// 253 bytes, not starting with '-' or '.'.
bool is_valid_smb_server_name(std::string_view server) noexcept;
// A share name: 1 to 80 characters, no control character, none of
// " / \ [ ] : | < > + = ; , * ? and not starting with '-'.
bool is_valid_smb_share_name(std::string_view share) noexcept;

}  // namespace velmora::platform::shares
